// Linked into every unit-test executable: after the last test and fixture have finished, no thread but
// the main one may be left. The leak checker stops every thread to scan memory when the process exits,
// and a thread still running there, or still being torn down, can crash it after every test passed; a
// thread the project starts ends before its owner, so one left here is a fault, named by this check.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace krel::testing::no_thread_left {
namespace {

// Every thread of this process but the calling one, by its id and name.
std::vector<std::string> other_threads() {
    const std::string self = std::to_string(::syscall(SYS_gettid));
    std::vector<std::string> threads;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        const std::string id = task.path().filename().string();
        if (id == self) {
            continue;
        }
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        threads.push_back(id + " (" + name + ")");
    }
    return threads;
}

class NoThreadLeft : public ::testing::Environment {
public:
    void TearDown() override {
        // A thread that was just joined may still be leaving the kernel for a moment.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        std::vector<std::string> threads = other_threads();
        while (!threads.empty() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            threads = other_threads();
        }
        std::string names;
        for (const std::string& thread : threads) {
            names += (names.empty() ? "" : ", ") + thread;
        }
        EXPECT_TRUE(threads.empty()) << "threads still running after the last test: " << names;
    }
};

const ::testing::Environment* const registered = ::testing::AddGlobalTestEnvironment(new NoThreadLeft);

}  // namespace
}  // namespace krel::testing::no_thread_left
