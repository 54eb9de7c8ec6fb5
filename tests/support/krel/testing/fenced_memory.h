// Arrays that end where an inaccessible page begins, so that a read or a write one byte past an array
// (a copy sized beyond what the caller allocated, say) stops the process with SIGSEGV instead of passing
// unseen through the heap. Run code that may overrun in a forked child and judge its status.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace krel::testing {

class FencedArray {
public:
    // `bytes` of zeros; an empty array's pointer is the start of the inaccessible page itself.
    explicit FencedArray(std::size_t bytes) : bytes_(bytes) {
        const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        mapped_ = (bytes + page - 1) / page * page + page;
        void* base = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED) {
            throw std::runtime_error("FencedArray: mmap of " + std::to_string(mapped_) + " bytes failed");
        }
        base_ = static_cast<char*>(base);
        if (mprotect(base_ + mapped_ - page, page, PROT_NONE) != 0) {
            munmap(base_, mapped_);
            throw std::runtime_error("FencedArray: mprotect failed");
        }
        data_ = base_ + mapped_ - page - bytes;
    }
    FencedArray(const FencedArray&) = delete;
    FencedArray& operator=(const FencedArray&) = delete;
    FencedArray(FencedArray&& other) noexcept
        : base_(std::exchange(other.base_, nullptr)), data_(other.data_), bytes_(other.bytes_),
          mapped_(other.mapped_) {}
    FencedArray& operator=(FencedArray&&) = delete;
    ~FencedArray() {
        if (base_ != nullptr) {
            munmap(base_, mapped_);
        }
    }

    void* data() const { return data_; }
    std::size_t bytes() const { return bytes_; }

private:
    char* base_;
    char* data_;
    std::size_t bytes_;
    std::size_t mapped_;
};

}  // namespace krel::testing
