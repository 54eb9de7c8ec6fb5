/*
 * Runs real child processes to pin down how commands are quoted for display, started, reported on
 * failure and read back, and how the backend compiler is chosen. Commands travel as word lists
 * straight to the program; the shell-quoted line serves messages, and one test pastes it into a
 * shell to prove it reads back to the same words. Compiler choice depends on VEXO_BACKEND_COMPILER
 * and PATH, which are process-wide, so the tests change them through scoped overrides. Error texts
 * are compared in full, so any rewording of a message has to be matched here.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "compile_fixture.h"
#include "krel/platform/process_runner.h"

namespace vexo::compile {
namespace {

using testing::TempDir;

// Turns the outcome of run_command into text that can be compared. A command that succeeds gives a
// marker no real message equals, so an unexpected success shows up as a mismatch. Exceptions other
// than std::runtime_error pass through and fail the test.
std::string failure_of(const std::vector<std::string>& words, const std::string& prefix, ToolKind tool) {
    try {
        run_command(words, prefix, tool);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no failure)";
}

TEST(ShellQuotedLine, QuotesWhatAShellWouldReadOtherwise) {
    struct Case {
        std::vector<std::string> words;
        std::string line;
    };
    // Words without special characters stay bare; others go in single quotes. A single quote
    // cannot appear inside such quotes, so it's becomes 'it'\''s': close, an escaped quote,
    // reopen. An empty word must become '' or it would vanish from the line, while an empty list
    // gives an empty line.
    const std::vector<Case> cases = {
        {{"clang++-22", "-c", "-O3", "/tmp/out/f.cpp", "-o", "/tmp/out/f.o"},
         "clang++-22 -c -O3 /tmp/out/f.cpp -o /tmp/out/f.o"},
        {{"cc", "-Wl,-rpath,/a b"}, "cc '-Wl,-rpath,/a b'"},
        {{"cc", ""}, "cc ''"},
        {{"cc", "it's"}, "cc 'it'\\''s'"},
        {{"cc", "$HOME", "`id`", "a\"b", "a\\b", "a;b|c&d", "*"},
         "cc '$HOME' '`id`' 'a\"b' 'a\\b' 'a;b|c&d' '*'"},
        {{"cc", "line\nbreak"}, "cc 'line\nbreak'"},
        {{}, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(shell_quoted_line(c.words), c.line);
    }
}

TEST(ShellQuotedLine, AShellSplitsTheLineBackIntoTheSameWords) {
    TempDir dir;
    // Covers characters that act only in some positions, such as a leading ~ or #, besides blanks,
    // quotes, globs and the empty word.
    const std::vector<std::string> words = {"plain", "with blank", "it's", "$HOME",         "`id`",
                                            "a\"b",  "a\\b",       "",     "-Wl,-rpath,/x", "~user",
                                            "#hash", "!bang",      "a*b?"};
    const std::string out = (dir / "words").string();
    // $0 is the output file; the line itself is pasted after printf.
    run_command({"/bin/sh", "-c", "printf '%s\\n' " + shell_quoted_line(words) + " > \"$0\"", out},
                "Run failed: ", ToolKind::Compiler);
    // printf repeats its format for every argument, so each word ends up on a line of its own and
    // the empty word gives an empty line. A word split in two or dropped would change the number
    // of lines.
    std::string expected;
    for (const std::string& word : words) {
        expected += word + "\n";
    }
    EXPECT_EQ(testing::read_text(out), expected);
}

// The tool is a script that logs its arguments, placed in a folder whose name is itself awkward,
// so the program path is tested along with the words.
TEST(RunCommand, PassesEveryWordUnchangedWithoutAShell) {
    TempDir dir(testing::kAwkwardFolderName);
    const auto tool = testing::make_recording_tool(dir.path());
    const std::vector<std::string> words = {tool.string(), "a b", "$(touch pwned)", "`id`", "\"", "\\",
                                            "x;y",         ""};
    run_command(words, "Compilation failed: ", ToolKind::Compiler);
    const auto calls = testing::recorded_calls(tool);
    // Must stop here on a wrong count, since the next line indexes the first call.
    ASSERT_EQ(calls.size(), 1u);
    // The log holds the arguments without the program name, hence the comparison from the second
    // word on.
    EXPECT_EQ(calls[0], std::vector<std::string>(words.begin() + 1, words.end()));
    EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
}

// A plain failing status adds nothing after the command line; death by a signal adds the signal's
// number. In the second case the shell kills itself, as $$ is its own process id.
TEST(RunCommand, AToolThatFailsIsReportedByThePrefixAndTheQuotedLine) {
    EXPECT_EQ(failure_of({"/bin/false", "-c", "/tmp/a b.cpp"}, "Compilation failed: ", ToolKind::Compiler),
              "Compilation failed: /bin/false -c '/tmp/a b.cpp'");
    EXPECT_EQ(failure_of({"/bin/sh", "-c", "kill -9 $$"}, "Link failed: ", ToolKind::Linker),
              "Link failed: /bin/sh -c 'kill -9 $$' (killed by signal 9)");
}

// Failing to start is reported differently from failing while running: the message names the tool,
// the system's reason and, for a compiler, the variable to set.
TEST(RunCommand, AToolThatCannotStartIsNamedWithTheVariableThatChoosesIt) {
    TempDir dir;
    const auto not_executable = dir / "cc";
    testing::write_text(not_executable, "not a program");
    const std::string hint = "; set VEXO_BACKEND_COMPILER to a C++ compiler that can be run. Command: ";
    struct Case {
        std::string compiler;
        std::string message;
    };
    // The second entry shows that the compiler text is one program name and is never split at
    // blanks, so options cannot be smuggled into it. A folder and a file without execute
    // permission both give "Permission denied". The temporary path is expected unquoted in the
    // command, so it must hold no character that needs quoting.
    const std::vector<Case> cases = {
        {"no-such-compiler-x",
         "Compilation failed: cannot start the compiler \"no-such-compiler-x\" (No such file or "
         "directory)" +
             hint + "no-such-compiler-x -c f.cpp"},
        {"clang++-22 -O2",
         "Compilation failed: cannot start the compiler \"clang++-22 -O2\" (No such file or "
         "directory)" +
             hint + "'clang++-22 -O2' -c f.cpp"},
        {"", "Compilation failed: the compiler to run is the empty text" + hint + "'' -c f.cpp"},
        {dir.path().string(), "Compilation failed: cannot start the compiler \"" + dir.path().string() +
                                  "\" (Permission denied)" + hint + dir.path().string() + " -c f.cpp"},
        {not_executable.string(), "Compilation failed: cannot start the compiler \"" +
                                      not_executable.string() + "\" (Permission denied)" + hint +
                                      not_executable.string() + " -c f.cpp"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(failure_of({c.compiler, "-c", "f.cpp"}, "Compilation failed: ", ToolKind::Compiler),
                  c.message);
    }
    // The linker's message carries no hint, because that variable chooses only the compiler.
    EXPECT_EQ(failure_of({"no-such-linker", "f.o"}, "Link failed: ", ToolKind::Linker),
              "Link failed: cannot start the linker \"no-such-linker\" (No such file or directory). Command: "
              "no-such-linker f.o");
}

// Being set is what counts: an empty value is returned as it is and does not fall back to a
// search. With PATH empty the second value still comes back word for word, so nothing is looked up
// or checked here; a bad value fails later, when the command is run.
TEST(BackendCompiler, IsTheVariableWhenSetEvenEmpty) {
    {
        testing::ScopedEnv empty("VEXO_BACKEND_COMPILER", "");
        EXPECT_EQ(backend_compiler(), "");
    }
    {
        testing::ScopedEnv other("VEXO_BACKEND_COMPILER", "/usr/bin/c++ x");
        testing::ScopedEnv no_path("PATH", "");
        EXPECT_EQ(backend_compiler(), "/usr/bin/c++ x");
    }
}

TEST(BackendCompiler, UnsetTakesTheDefaultElseTheNewestClangElseClangOnPath) {
    struct Case {
        std::string what;
        std::vector<std::string> first, second;  // executables in the two folders of PATH
        // Empty when no compiler may be found and the call has to throw.
        std::string chosen;
    };
    // clang++-21 wins even over clang++-22. Without it the largest number wins wherever its folder
    // stands in PATH: 18 beats 13 and 9, although as text "9" would sort last. Suffixes that are
    // not purely digits (x, nothing, 22.1, +5) do not count as versions, so plain clang++ is
    // taken.
    const std::vector<Case> cases = {
        {"the default first", {"clang++-22", "clang++"}, {"clang++-21"}, "clang++-21"},
        {"newest by number, over both folders",
         {"clang++-9", "clang++-13", "clang++"},
         {"clang++-18"},
         "clang++-18"},
        {"no versioned one", {"clang++-x", "clang++-", "clang++-22.1", "clang++-+5"}, {"clang++"}, "clang++"},
        {"nothing at all", {"g++", "clang-22"}, {}, ""},
    };
    for (const Case& c : cases) {
        TempDir first, second;
        // The pairs hold pointers so that the loop works on the folders and lists themselves, not
        // on copies.
        for (const auto& [folder, names] : {std::pair{&first, &c.first}, std::pair{&second, &c.second}}) {
            for (const std::string& name : *names) {
                testing::write_text(*folder / name, "#!/bin/sh\n");
                std::filesystem::permissions(*folder / name, std::filesystem::perms::owner_all);
            }
        }
        // Neither a file that cannot be run nor a folder counts.
        testing::write_text(first / "clang++-40", "#!/bin/sh\n");
        std::filesystem::create_directories(second / "clang++-41");
        testing::ScopedEnv unset("VEXO_BACKEND_COMPILER", nullptr);
        // PATH holds just these two folders, so compilers installed on the machine cannot affect
        // the result.
        testing::ScopedEnv path("PATH", (first.path().string() + ":" + second.path().string()).c_str());
        if (!c.chosen.empty()) {
            EXPECT_EQ(backend_compiler(), c.chosen) << c.what;
            continue;
        }
        try {
            backend_compiler();
            ADD_FAILURE() << c.what << ": no failure";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(
                std::string(e.what()),
                "No backend compiler: VEXO_BACKEND_COMPILER is not set and PATH holds none of clang++-21, "
                "clang++-<N> (any N) and clang++; set VEXO_BACKEND_COMPILER to a C++ compiler that can be "
                "run");
        }
    }
}

// The expected text is built from the script's parts: 11 bytes with the NUL, 70000 times x, the
// newline of echo, then each argument followed by a bar. The empty last argument is what gives the
// second bar at the end.
TEST(ReadCommandOutput, ReturnsAllOfStandardOutputWhateverTheStatusAndNothingElse) {
    TempDir dir;
    const std::string script = (dir / "talk").string();
    // More than a pipe buffer of output with a NUL byte, chatter on standard error, an attempt to read
    // standard input (which must end at once) and a failing status.
    testing::write_text(script, "#!/bin/sh\n"
                                "printf 'first\\000line\\n'\n"
                                "head -c 70000 /dev/zero | tr '\\000' x\n"
                                "echo 'to stderr' >&2\n"
                                "read unused\n"
                                "echo; printf '%s|' \"$@\"\n"
                                "exit 3\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);

    ::testing::internal::CaptureStderr();
    const std::optional<std::string> output = read_command_output({script, "a b", "$HOME", ""});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(output.has_value());
    // The explicit length 11 is needed: built from the literal alone, the string would end at the
    // NUL after "first".
    EXPECT_EQ(*output, std::string("first\0line\n", 11) + std::string(70000, 'x') + "\na b|$HOME||");
}

// No value means the program never ran, which callers can tell apart from a program that ran and
// printed nothing or failed. An empty word list and an empty program name are accepted as input
// and give the same result.
TEST(ReadCommandOutput, AProgramThatCannotStartGivesNothing) {
    TempDir dir;
    const std::string not_executable = (dir / "plain").string();
    testing::write_text(not_executable, "echo hi\n");
    for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
             {}, {""}, {(dir / "absent").string()}, {not_executable}, {"krel-no-such-program-on-path"}}) {
        EXPECT_EQ(read_command_output(words), std::nullopt) << shell_quoted_line(words);
    }
}

}  // namespace
}  // namespace vexo::compile
