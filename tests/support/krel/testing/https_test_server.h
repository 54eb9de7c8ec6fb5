// The HTTPS test server of tests/support/krel_testing/https_test_server.py for C++ tests: started through
// Debian's python3 (found via KREL_SOURCE_DIR) in a process of its own on 127.0.0.1, answering from a JSON
// script, logging every request, and ended by its process id when the object goes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "krel/ir/traced_exception.h"
#include "krel/platform/process_runner.h"

extern char** environ;

namespace krel::testing {

// One request as the server logged it.
struct LoggedRequest {
    std::string method;
    std::string path;
    std::vector<std::string> header_lines;  // "Name: value", in the order received
    std::string body;
};

class HttpsTestServer {
public:
    // The script maps a path to an answer {"status", "body", "headers", "delay"} or a list of them.
    // certificate: "good" (names 127.0.0.1 and localhost) or "wrong" (names neither).
    explicit HttpsTestServer(const nlohmann::json& script, const std::string& certificate = "good",
                             int requests = 100)
        : folder_(fresh_folder()) {
        const std::filesystem::path script_path = folder_ / "script.json";
        std::ofstream(script_path) << script.dump();
        const std::filesystem::path certificates = certificate_folder();
        start({"/usr/bin/python3", script_file(), "serve", "--cert",
               (certificates / (certificate + ".pem")).string(), "--key",
               (certificates / (certificate + ".key")).string(), "--script", script_path.string(), "--log",
               log_path().string(), "--requests", std::to_string(requests)});
    }

    ~HttpsTestServer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    HttpsTestServer(const HttpsTestServer&) = delete;
    HttpsTestServer& operator=(const HttpsTestServer&) = delete;

    int port() const { return port_; }

    // "https://127.0.0.1:<port>" + path.
    std::string url(const std::string& path = "") const {
        return "https://127.0.0.1:" + std::to_string(port_) + path;
    }

    // Every request logged so far.
    std::vector<LoggedRequest> requests() const {
        std::vector<LoggedRequest> requests;
        std::ifstream log(log_path());
        for (std::string line; std::getline(log, line);) {
            if (line.empty()) {
                continue;
            }
            const nlohmann::json entry = nlohmann::json::parse(line);
            requests.push_back({entry.at("method").get<std::string>(), entry.at("path").get<std::string>(),
                                entry.at("headers").get<std::vector<std::string>>(),
                                entry.at("body").get<std::string>()});
        }
        return requests;
    }

    // The certificate that names 127.0.0.1, as a CA file a client can trust.
    static std::string ca_file() { return (certificate_folder() / "good.pem").string(); }

    // The one-day certificates of this process, made on first use and removed at exit.
    static const std::filesystem::path& certificate_folder() {
        static const CertificateFolder folder;
        return folder.path;
    }

private:
    struct CertificateFolder {
        std::filesystem::path path = fresh_folder();
        CertificateFolder() {
            vexo::compile::run_command(
                {"/usr/bin/python3", script_file(), "certificates", path.string()},
                "cannot make the test certificates: ", vexo::compile::ToolKind::Compiler);
        }
        ~CertificateFolder() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    };

    static std::string script_file() {
        const char* source = std::getenv("KREL_SOURCE_DIR");
        if (source == nullptr || *source == '\0') {
            krel::fail("KREL_SOURCE_DIR is not set: run the test through ctest");
        }
        return (std::filesystem::path(source) / "tests/support/krel_testing/https_test_server.py").string();
    }

    static std::filesystem::path fresh_folder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "krel_https_XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            krel::fail("cannot make a temporary folder");
        }
        return pattern;
    }

    std::filesystem::path log_path() const { return folder_ / "requests.log"; }

    // Spawns the server with its standard output on a pipe and reads the port from its first line.
    void start(const std::vector<std::string>& words) {
        int pipe_ends[2];
        if (pipe2(pipe_ends, O_CLOEXEC) != 0) {
            krel::fail("cannot make a pipe for the test server");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
        std::vector<char*> argv;
        for (const std::string& word : words) {
            argv.push_back(const_cast<char*>(word.c_str()));
        }
        argv.push_back(nullptr);
        const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(pipe_ends[1]);
        if (spawned != 0) {
            close(pipe_ends[0]);
            pid_ = 0;
            krel::fail("cannot start /usr/bin/python3 for the test server");
        }
        std::string line;
        pollfd readable{pipe_ends[0], POLLIN, 0};
        char c = 0;
        while (line.find('\n') == std::string::npos && poll(&readable, 1, 30000) == 1 &&
               read(pipe_ends[0], &c, 1) == 1) {
            line += c;
        }
        close(pipe_ends[0]);
        port_ = std::atoi(line.c_str());
        if (port_ <= 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
            pid_ = 0;
            std::error_code ignored;
            std::filesystem::remove_all(folder_, ignored);
            krel::fail("the HTTPS test server did not start");
        }
    }

    std::filesystem::path folder_;
    pid_t pid_ = 0;
    int port_ = 0;
};

}  // namespace krel::testing
