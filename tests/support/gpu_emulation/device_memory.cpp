/*
 * Tells device pointers from host pointers by address, although both are host memory. An
 * allocation enters a map from start address to requested size and leaves it on release; the
 * operand checks search that map and the one of adopted regions, and report a misplaced operand on
 * stderr. One process-wide HostDevice holds these maps, the handles and the counters behind a
 * single mutex. That mutex is not recursive, so a method that holds it must touch the maps
 * directly instead of calling another locking method. Environment variables choose the allocation
 * or routine that is to fail.
 */
#include "device_memory.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace krel_gpu_emulation {

namespace {

// The variable as a positive number, read at each allocation; 0 for none.
long numbered_setting(const char* variable) {
    const char* text = std::getenv(variable);
    if (text == nullptr) {
        return 0;
    }
    // Text without a leading number gives 0 and so does a negative one, both meaning none: "3"
    // yields 3, "abc" and "-2" yield 0.
    const long number = std::strtol(text, nullptr, 10);
    return number > 0 ? number : 0;
}

long failing_allocation() {
    return numbered_setting("KREL_GPU_EMULATION_FAIL_ALLOCATION");
}

// Where device allocations begin: the alignment of both runtimes' allocators.
constexpr std::size_t kAllocationAlignment = 256;

// The object a library handle points to: its address is all that counts.
struct Handle {
    int unused = 0;
};

}  // namespace

HostDevice& HostDevice::instance() {
    // Built on the first call, with initialisation that the language makes thread-safe, so no
    // other static object has to be constructed before it.
    static HostDevice device;
    return device;
}

void HostDevice::count(const char* function) {
    const std::lock_guard<std::mutex> lock(mutex_);
    ++calls_[function];
}

Outcome HostDevice::allocate(void** pointer, std::size_t bytes, const char* runtime) {
    if (pointer == nullptr) {
        return Outcome::invalid_value;
    }
    *pointer = nullptr;
    const std::lock_guard<std::mutex> lock(mutex_);
    // Counted before the comparison, so numbers start at 1 and the 0 of an unset variable matches
    // none. With the variable at 2, the second call fails and still uses up its number, and the
    // third goes through. A call with a null `pointer` returned earlier and takes no number.
    ++allocations_;
    if (allocations_ == failing_allocation()) {
        return Outcome::out_of_memory;
    }
    // Exactly the bytes asked for, so that the address sanitizer sees a byte past them.
    void* memory = nullptr;
    if (posix_memalign(&memory, kAllocationAlignment, bytes == 0 ? 1 : bytes) != 0) {
        return Outcome::out_of_memory;
    }
    // The requested size is kept, not the byte really taken for an empty request: a 0-byte
    // allocation is on record, yet no operand of 1 byte or more fits inside it.
    live_.emplace(static_cast<const char*>(memory), bytes);
    runtimes_[static_cast<const char*>(memory)] = runtime;
    *pointer = memory;
    // Written directly because add() would lock the mutex that is already held. Failed allocations
    // have returned by now and leave no traffic.
    ++traffic_["allocations"];
    traffic_["allocated_bytes"] += static_cast<long>(bytes);
    return Outcome::success;
}

Outcome HostDevice::release(void* pointer) {
    if (pointer == nullptr) {
        return Outcome::success;
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    // The erase is also the check: an address that is not the start of a live allocation, such as
    // an interior pointer or one already released, is refused before it can reach free().
    if (live_.erase(static_cast<const char*>(pointer)) == 0) {
        return Outcome::invalid_value;
    }
    runtimes_.erase(static_cast<const char*>(pointer));
    std::free(pointer);
    return Outcome::success;
}

void HostDevice::adopt(const void* pointer, std::size_t bytes) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Adopting the same address again replaces its size.
    adopted_[static_cast<const char*>(pointer)] = bytes;
}

void HostDevice::forget(const void* pointer) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Matches only the exact address given to adopt(); any other leaves the map as it was.
    adopted_.erase(static_cast<const char*>(pointer));
}

namespace {

// [pointer, pointer + bytes) inside one region of the map (address to size).
bool inside(const std::map<const char*, std::size_t>& regions, const void* pointer, std::size_t bytes) {
    // Integers, because the distance between pointers into unrelated objects is undefined. The
    // caller must hold the mutex that guards the map.
    const auto begin = reinterpret_cast<std::uintptr_t>(pointer);
    // The last region that starts at or before the operand.
    auto found = regions.upper_bound(static_cast<const char*>(pointer));
    // Nothing starts at or before the operand, or the map is empty; stepping back from begin()
    // would be undefined.
    if (found == regions.begin()) {
        return false;
    }
    --found;
    const auto base = reinterpret_cast<std::uintptr_t>(found->first);
    // Compares the bytes left after the offset instead of adding, so a huge `bytes` cannot wrap
    // around. For a region of 100 bytes at 1000, an operand at 1060 has offset 60 and 40 bytes
    // left: 40 pass, 41 do not.
    return begin - base <= found->second && bytes <= found->second - (begin - base);
}

}  // namespace

bool HostDevice::on_device(const void* pointer, std::size_t bytes) {
    if (bytes == 0) {
        return true;
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    return inside(live_, pointer, bytes) || inside(adopted_, pointer, bytes);
}

std::vector<std::pair<const char*, std::size_t>> HostDevice::regions(const char* runtime) {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::pair<const char*, std::size_t>> all;
    for (const auto& [base, size] : live_) {
        // Compares the text of the name, not its address. The lookup inserts nothing, since live_
        // and runtimes_ gain and lose their entries together.
        if (runtimes_[base] == runtime) {
            all.emplace_back(base, size);
        }
    }
    all.insert(all.end(), adopted_.begin(), adopted_.end());
    // The adopted regions were appended behind the live ones, so the combined list has to be
    // ordered again.
    std::sort(all.begin(), all.end());
    return all;
}

bool HostDevice::on_device_heap(const void* pointer, std::size_t bytes) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // No shortcut for 0 bytes here, unlike on_device(): an empty operand must still start within a
    // block or exactly at its end.
    return inside(device_live_, pointer, bytes);
}

bool HostDevice::on_host(const void* pointer, std::size_t bytes) {
    if (bytes == 0) {
        return true;
    }
    const auto begin = reinterpret_cast<std::uintptr_t>(pointer);
    const std::uintptr_t end = begin + bytes;
    const std::lock_guard<std::mutex> lock(mutex_);
    for (const auto* regions : {&live_, &adopted_}) {
        for (const auto& [base, size] : *regions) {
            const auto start = reinterpret_cast<std::uintptr_t>(base);
            // An empty allocation still holds its one byte.
            const std::uintptr_t stop = start + (size == 0 ? 1 : size);
            // Two half-open ranges meet when each starts before the other ends. Against an
            // allocation at [1000, 1100), 10 bytes at 990 end at 1000 and are host memory; 11
            // bytes touch it and are not.
            if (start < end && begin < stop) {
                return false;
            }
        }
    }
    return true;
}

void* HostDevice::create_handle() {
    auto* handle = new (std::nothrow) Handle;
    // A failed allocation returns null and is not recorded, so null never becomes a valid handle.
    if (handle != nullptr) {
        const std::lock_guard<std::mutex> lock(mutex_);
        handles_.insert(handle);
    }
    return handle;
}

bool HostDevice::destroy_handle(void* handle) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Whoever erases the entry owns the delete. Of two threads destroying one handle, the
        // second finds nothing and gets false; an unknown pointer is never deleted.
        if (handles_.erase(handle) == 0) {
            return false;
        }
    }
    delete static_cast<Handle*>(handle);
    return true;
}

bool HostDevice::valid_handle(const void* handle) {
    const std::lock_guard<std::mutex> lock(mutex_);
    return handles_.count(handle) != 0;
}

long HostDevice::calls(const char* function) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // find() rather than operator[], so that asking about a function adds no entry for it.
    const auto found = calls_.find(function);
    return found == calls_.end() ? 0 : found->second;
}

void HostDevice::add(const char* counter, long amount) {
    const std::lock_guard<std::mutex> lock(mutex_);
    traffic_[counter] += amount;
}

long HostDevice::traffic(const char* counter) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = traffic_.find(counter);
    return found == traffic_.end() ? 0 : found->second;
}

long HostDevice::live_allocations() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<long>(live_.size());
}

long HostDevice::live_handles() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<long>(handles_.size());
}

void* HostDevice::device_allocate(std::size_t bytes) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Incremented in place, as count() would lock the mutex again. The call counts even if it is
    // made to fail below.
    ++calls_["deviceMalloc"];
    ++device_allocations_;
    if (device_allocations_ == numbered_setting("KREL_GPU_EMULATION_FAIL_DEVICE_MALLOC")) {
        return nullptr;
    }
    void* memory = std::malloc(bytes == 0 ? 1 : bytes);
    if (memory != nullptr) {
        device_live_.emplace(static_cast<const char*>(memory), bytes);
    }
    return memory;
}

bool HostDevice::device_release(void* pointer) {
    if (pointer == nullptr) {
        return true;
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    ++calls_["deviceFree"];
    // Freed only if the start address is on record, so a second free of a block is refused rather
    // than passed to free().
    if (device_live_.erase(static_cast<const char*>(pointer)) == 0) {
        return false;
    }
    std::free(pointer);
    return true;
}

long HostDevice::device_live() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<long>(device_live_.size());
}

void HostDevice::reset() {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Pointers and handles from before the reset are unknown afterwards, so release(),
    // device_release() and destroy_handle() refuse them. With both allocation counts at 0, the
    // next allocation is again number 1 for the failure variables.
    calls_.clear();
    traffic_.clear();
    live_.clear();
    runtimes_.clear();
    adopted_.clear();
    handles_.clear();
    device_live_.clear();
    allocations_ = 0;
    device_allocations_ = 0;
}

bool device_operand(const char* routine, const char* operand, const void* pointer, std::size_t bytes) {
    // The lookup takes and drops the mutex by itself, so this must not be called with the mutex
    // held.
    if (HostDevice::instance().on_device(pointer, bytes)) {
        return true;
    }
    std::fprintf(stderr,
                 "krel_gpu_emulation: %s: %s (%zu bytes at %p) is not inside a live device allocation\n",
                 routine, operand, bytes, pointer);
    return false;
}

bool host_operand(const char* routine, const char* operand, const void* pointer, std::size_t bytes) {
    if (HostDevice::instance().on_host(pointer, bytes)) {
        return true;
    }
    std::fprintf(stderr, "krel_gpu_emulation: %s: %s (%zu bytes at %p) lies in device memory\n", routine,
                 operand, bytes, pointer);
    return false;
}

bool routine_fails(const char* routine) {
    const char* named = std::getenv("KREL_GPU_EMULATION_FAIL_ROUTINE");
    // The whole name must match, case included, so the variable selects one routine at a time.
    return named != nullptr && std::strcmp(named, routine) == 0;
}

}  // namespace krel_gpu_emulation
