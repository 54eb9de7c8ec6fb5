// Hands a DOT text to Graphviz's `dot -Tsvg` and tells whether it was accepted without a word: a
// syntax error, a dangling cluster name in ltail/lhead or any other warning counts against the text.
// dot is started directly with its arguments as separate words, never through a shell; without it the
// check skips the test and says so.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace krel::testing {

struct DotVerdict {
    bool dot_found = false;
    int exit_status = -1;
    // What dot wrote on standard error.
    std::string diagnostics;
};

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline DotVerdict run_dot(const std::string& text) {
    char input[] = "/tmp/krel_dot_check_XXXXXX";
    const int fd = mkstemp(input);
    if (fd < 0) {
        ADD_FAILURE() << "cannot create a temporary file";
        return {};
    }
    close(fd);
    const std::string input_path = input;
    const std::string errors_path = input_path + ".err";
    std::ofstream(input_path, std::ios::binary) << text;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> words = {"dot", "-Tsvg", input_path};
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    DotVerdict verdict;
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "dot", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned == 0) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        verdict.dot_found = true;
        verdict.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        verdict.diagnostics = read_file(errors_path);
    } else if (spawned != ENOENT) {
        ADD_FAILURE() << "cannot start dot: error " << spawned;
    }
    std::remove(input_path.c_str());
    std::remove(errors_path.c_str());
    return verdict;
}

// Fails the test unless dot accepts the text silently; skips it when dot is not installed.
inline void expect_valid_dot(const std::string& text) {
    const DotVerdict verdict = run_dot(text);
    if (!verdict.dot_found) {
        GTEST_SKIP() << "Graphviz's dot is not on PATH: DOT texts are not checked";
    }
    EXPECT_EQ(verdict.exit_status, 0) << verdict.diagnostics << "\n" << text;
    EXPECT_EQ(verdict.diagnostics, "") << text;
}

}  // namespace krel::testing
