/*
 * Starts a compiler or linker directly from a list of words, waits for it to end and turns a
 * failure into an exception whose text shows the command. The words are passed on as they are,
 * without a shell parsing them; the quoting serves the messages, so that a reader can paste the
 * command into a shell. A tool that cannot be started is reported differently from one that ran
 * and failed.
 */
#include "krel/compile/process_runner.h"

#include "krel/ir/traced_exception.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace vexo::compile {

namespace {

// Lists the characters that need no quoting rather than those that do, so an unlisted one, such as
// a blank or a non-ASCII byte, just leads to quotes.
bool is_bare_shell_word(const std::string& word) {
    // An empty word has to be quoted, or it would vanish from the line.
    if (word.empty()) {
        return false;
    }
    for (const char c : word) {
        const bool harmless = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                              c == '_' || c == '-' || c == '.' || c == '/' || c == ',' || c == '+' ||
                              c == '=' || c == ':' || c == '@' || c == '%';
        if (!harmless) {
            return false;
        }
    }
    return true;
}

// The program's name as the message shows it: between double quotes, so that blanks and the empty text
// are visible.
std::string quoted_program_name(const std::string& name) {
    std::string text = "\"";
    for (const char c : name) {
        if (c == '"' || c == '\\') {
            text += '\\';
        }
        text += c;
    }
    return text + "\"";
}

[[noreturn]] void throw_not_startable(const std::vector<std::string>& words, const std::string& failure_prefix,
                                      ToolKind tool, int error) {
    const std::string program = words.empty() ? std::string() : words.front();
    const std::string what = tool == ToolKind::Compiler ? "compiler" : "linker";
    std::string message = failure_prefix;
    // An empty name gets its own wording, and `error` is then left out of the text.
    if (program.empty()) {
        message += "the " + what + " to run is the empty text";
    } else {
        message += "cannot start the " + what + " " + quoted_program_name(program) + " (" +
                   std::error_code(error, std::generic_category()).message() + ")";
    }
    if (tool == ToolKind::Compiler) {
        message += std::string("; set ") + kBackendCompilerVariable + " to a C++ compiler that can be run";
    }
    message += ". Command: " + shell_quoted_line(words);
    throw krel::Traced<std::runtime_error>(message);
}

}  // namespace

std::string backend_compiler() {
    // A variable that is set but empty yields the empty text, not the default; run_command refuses
    // that as a program name.
    const char* value = std::getenv(kBackendCompilerVariable);
    return value != nullptr ? std::string(value) : std::string(kDefaultBackendCompiler);
}

std::string shell_quoted_line(const std::vector<std::string>& words) {
    std::string line;
    for (const std::string& word : words) {
        if (!line.empty()) {
            line += ' ';
        }
        if (is_bare_shell_word(word)) {
            line += word;
            continue;
        }
        // Nothing can be escaped inside single quotes, so a quote in the word closes the text,
        // adds an escaped quote and opens it again: it's becomes 'it'\''s'.
        line += '\'';
        for (const char c : word) {
            if (c == '\'') {
                line += "'\\''";
            } else {
                line += c;
            }
        }
        line += '\'';
    }
    return line;
}

void run_command(const std::vector<std::string>& words, const std::string& failure_prefix, ToolKind tool) {
    // Checked first because argv.front() below would be the null terminator for an empty list.
    if (words.empty() || words.front().empty()) {
        throw_not_startable(words, failure_prefix, tool, ENOENT);
    }
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (const std::string& word : words) {
        // The pointers refer to the strings in `words`, which outlive the call; the cast is needed
        // because the spawn interface takes char*, though it does not change the text.
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);

    pid_t pid = 0;
    // glibc reports a failed exec of the child as the result of the call, so a missing or non-executable
    // program is told apart from one that ran and failed.
    const int spawned = posix_spawnp(&pid, argv.front(), nullptr, nullptr, argv.data(), environ);
    if (spawned != 0) {
        throw_not_startable(words, failure_prefix, tool, spawned);
    }
    int status = 0;
    // A signal handled by this process can interrupt the wait with EINTR; giving up then would
    // leave the child unreaped.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            throw krel::Traced<std::runtime_error>(failure_prefix + "lost track of the started process (" +
                                                   std::error_code(errno, std::generic_category()).message() +
                                                   "): " + shell_quoted_line(words));
        }
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        return;
    }
    std::string message = failure_prefix + shell_quoted_line(words);
    if (WIFSIGNALED(status)) {
        message += " (killed by signal " + std::to_string(WTERMSIG(status)) + ")";
    }
    throw krel::Traced<std::runtime_error>(message);
}

}  // namespace vexo::compile
