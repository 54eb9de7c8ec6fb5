#include "krel/platform/process_runner.h"

#include "krel/ir/traced_exception.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace vexo::compile {

namespace {

bool is_bare_shell_word(const std::string& word) {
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

[[noreturn]] void throw_not_startable(const std::vector<std::string>& words,
                                      const std::string& failure_prefix, ToolKind tool, int error) {
    const std::string program = words.empty() ? std::string() : words.front();
    const std::string what = tool == ToolKind::Compiler ? "compiler" : "linker";
    std::string message = failure_prefix;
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

// The words as the argument vector of a spawn; it points into `words`, which must outlive it.
std::vector<char*> argument_vector(const std::vector<std::string>& words) {
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (const std::string& word : words) {
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);
    return argv;
}

// Waits for the child, retrying when a signal interrupts the wait; false (with errno) when it is lost.
bool wait_for_child(pid_t pid, int& status) {
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

// Closes a descriptor when it goes out of scope.
class OwnedFd {
public:
    explicit OwnedFd(int fd = -1) : fd_(fd) {}
    ~OwnedFd() { reset(); }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_;
};

// File actions of a spawn, destroyed with the object.
class SpawnFileActions {
public:
    SpawnFileActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
    ~SpawnFileActions() {
        if (ok_) {
            posix_spawn_file_actions_destroy(&actions_);
        }
    }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;
    bool ok() const { return ok_; }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
    bool ok_ = false;
};

}  // namespace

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
    if (words.empty() || words.front().empty()) {
        throw_not_startable(words, failure_prefix, tool, ENOENT);
    }
    std::vector<char*> argv = argument_vector(words);
    pid_t pid = 0;
    // glibc reports a failed exec of the child as the result of the call, so a missing or non-executable
    // program is told apart from one that ran and failed.
    const int spawned = posix_spawnp(&pid, argv.front(), nullptr, nullptr, argv.data(), environ);
    if (spawned != 0) {
        throw_not_startable(words, failure_prefix, tool, spawned);
    }
    int status = 0;
    if (!wait_for_child(pid, status)) {
        throw krel::Traced<std::runtime_error>(failure_prefix + "lost track of the started process (" +
                                               std::error_code(errno, std::generic_category()).message() +
                                               "): " + shell_quoted_line(words));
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

std::optional<std::string> read_command_output(const std::vector<std::string>& words) {
    if (words.empty() || words.front().empty()) {
        return std::nullopt;
    }
    int ends[2];
    // Close-on-exec, so that programs other threads start meanwhile do not keep the pipe open.
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    OwnedFd read_end(ends[0]);
    OwnedFd write_end(ends[1]);
    SpawnFileActions actions;
    if (!actions.ok() ||
        posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0) != 0 ||
        posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), STDOUT_FILENO) != 0 ||
        posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0) != 0) {
        return std::nullopt;
    }
    std::vector<char*> argv = argument_vector(words);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv.front(), actions.get(), nullptr, argv.data(), environ) != 0) {
        return std::nullopt;
    }
    // Only the child writes now: the read below ends when it closes its end.
    write_end.reset();
    std::string output;
    bool read_failed = false;
    int status = 0;
    try {
        char buffer[4096];
        for (;;) {
            const ssize_t got = read(read_end.get(), buffer, sizeof buffer);
            if (got > 0) {
                output.append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0) {
                break;
            } else if (errno != EINTR) {
                read_failed = true;
                break;
            }
        }
    } catch (...) {
        // Out of memory: still reap the child before the failure leaves.
        read_end.reset();
        wait_for_child(pid, status);
        throw;
    }
    // Closed before the wait, so that a child still writing gets a broken pipe rather than blocking.
    read_end.reset();
    if (!wait_for_child(pid, status) || read_failed) {
        return std::nullopt;
    }
    return output;
}

}  // namespace vexo::compile
