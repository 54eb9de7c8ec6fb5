// The bytes of each raw constant file, read on first use and kept in a table for the process. The
// table is keyed by file name and byte count: generated code names both at every call.
#include "tavio_rtl/arg_capture_io.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <utility>

namespace {

struct FreeBuffer {
    void operator()(void* p) const noexcept { std::free(p); }
};
using Buffer = std::unique_ptr<void, FreeBuffer>;

std::mutex table_mutex;
std::map<std::pair<std::string, unsigned long long>, Buffer> table;

// The program cannot go on without its constants. _Exit rather than exit: the caller may be one thread
// of many, and running the static destructors under their feet would crash them instead.
[[noreturn]] void stop(const std::string& message) {
    std::fprintf(stderr, "[ERROR] tavio_rtl: %s\n", message.c_str());
    std::fflush(nullptr);
    std::_Exit(EXIT_FAILURE);
}

// Fills buffer with the first num_bytes bytes of the file; the error text when it cannot.
std::string read_file(const char* file_name, void* buffer, unsigned long long num_bytes) {
    const int fd = ::open(file_name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "cannot read " + std::to_string(num_bytes) + " bytes from raw file '" + file_name +
               "': " + std::strerror(errno);
    char* p = static_cast<char*>(buffer);
    unsigned long long got = 0;
    std::string error;
    while (got < num_bytes) {
        const unsigned long long chunk = num_bytes - got > (1ull << 30) ? (1ull << 30) : num_bytes - got;
        const ssize_t n = ::read(fd, p + got, chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = "cannot read " + std::to_string(num_bytes) + " bytes from raw file '" + file_name +
                    "': " + std::strerror(errno);
            break;
        }
        if (n == 0) {
            error = "raw file '" + std::string(file_name) + "' holds " + std::to_string(got) + " bytes, " +
                    std::to_string(num_bytes) + " expected";
            break;
        }
        got += static_cast<unsigned long long>(n);
    }
    ::close(fd);
    return error;
}

}  // namespace

extern "C" const void* __tavio_raw_file_data(const char* file_name, unsigned long long num_bytes) noexcept {
    if (file_name == nullptr)
        stop("raw constant file without a name");
    try {
        std::lock_guard<std::mutex> lock(table_mutex);
        auto key = std::make_pair(std::string(file_name), num_bytes);
        auto found = table.find(key);
        if (found != table.end())
            return found->second.get();
        // Never an empty allocation: every load gets a distinct, valid address, also for zero bytes.
        Buffer buffer(std::malloc(num_bytes > 0 ? num_bytes : 1));
        if (!buffer)
            stop("cannot hold " + std::to_string(num_bytes) + " bytes of raw file '" + file_name + "'");
        const std::string error = read_file(file_name, buffer.get(), num_bytes);
        if (!error.empty())
            stop(error);
        return table.emplace(std::move(key), std::move(buffer)).first->second.get();
    } catch (const std::exception& e) {
        stop(std::string("cannot read raw file '") + file_name + "': " + e.what());
    }
}
