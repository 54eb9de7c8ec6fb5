// Every access an emulated kernel makes, checked as a device would punish it. The emulated build compiles
// kernel files with the compiler's thread-sanitizer instrumentation, which calls the __tsan_* hooks below
// before each load, store, atomic operation and memory copy; no sanitizer runtime is linked: the hooks are
// this file's. Outside a kernel they do nothing. Inside one, an access must lie within a device allocation
// of the launch's runtime that was live when the launch began, the block's shared memory, the device heap,
// the thread's own stack or the kernel library's writable data; anything else (a host pointer, a freed
// buffer, a byte past an allocation) ends the process with a line that names the kernel, the thread and the
// address.
//
// Device and shared memory keep, per byte and per launch, a record of the last plain write and summaries
// of the plain reads and atomic updates since. Two threads of one block are ordered by a barrier between
// them; threads of different blocks never are. An access that meets an unordered one of another thread, a
// write on either side (an atomic update counting as a write against plain accesses), is a race, reported
// with both threads and the address. The record does not depend on the order the threads ran in, so a lost
// atomic fails on every run, not only when the threads happen to interleave.
#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "device_memory.h"
#include "kernel_state.h"

namespace krel::gpu_emulation {

namespace {

enum class Access { read, write, atomic_read, atomic_update };

const char* verb(Access access) {
    switch (access) {
    case Access::read:
        return "reads";
    case Access::write:
        return "writes";
    case Access::atomic_read:
        return "atomically reads";
    default:
        return "atomically updates";
    }
}

// Who made an access: the block's place in the launch's order (plus one, so that 0 is nobody), the thread's
// linear index in its block and the block's phase then. A summary of several threads' reads or updates
// adds kSeveral (several threads of that block, in that phase) or kSeveralBlocks.
constexpr std::uint64_t kPhaseBits = 22;
constexpr std::uint64_t kThreadBits = 10;
constexpr std::uint64_t kSeveral = 1ULL << 62;
constexpr std::uint64_t kSeveralBlocks = 1ULL << 63;
constexpr std::uint64_t kWho = kSeveral - 1;

std::uint64_t accessor(const ThreadState& thread) {
    const std::uint64_t phase = std::min<std::uint64_t>(thread.phase, (1ULL << kPhaseBits) - 1);
    return (thread.block->ordinal + 1) << (kPhaseBits + kThreadBits) |
           std::uint64_t{thread.linear} << kPhaseBits | phase;
}

std::uint64_t block_of(std::uint64_t who) {
    return (who & kWho) >> (kPhaseBits + kThreadBits);
}
unsigned int thread_of(std::uint64_t who) {
    return static_cast<unsigned int>(who >> kPhaseBits & ((1ULL << kThreadBits) - 1));
}
std::uint64_t phase_of(std::uint64_t who) {
    return who & ((1ULL << kPhaseBits) - 1);
}
bool same_thread(std::uint64_t a, std::uint64_t b) {
    return (a & kWho) >> kPhaseBits == (b & kWho) >> kPhaseBits;
}
// A barrier of their block lies between an earlier access and a later one.
bool ordered(std::uint64_t earlier, std::uint64_t later) {
    return block_of(earlier) == block_of(later) && phase_of(earlier) < phase_of(later);
}

// The earlier accessor (or accessors) that `now` races with: not itself and not ordered before it.
bool conflicts(std::uint64_t summary, std::uint64_t now) {
    if (summary == 0) {
        return false;
    }
    if ((summary & kSeveralBlocks) != 0) {
        return true;
    }
    if ((summary & kSeveral) != 0) {
        return !ordered(summary, now);
    }
    return !same_thread(summary, now) && !ordered(summary, now);
}

// The summary with `now` added: several threads of one block and phase, or of several blocks, are kept
// as such; earlier accessors ordered before `now` are forgotten.
std::uint64_t merge(std::uint64_t summary, std::uint64_t now) {
    if (summary == 0 || ((summary & kSeveralBlocks) == 0 && ordered(summary, now))) {
        return now;
    }
    if ((summary & kSeveralBlocks) != 0) {
        return summary;
    }
    if ((summary & kSeveral) == 0 && same_thread(summary, now)) {
        return now;
    }
    return (block_of(summary) == block_of(now) ? kSeveral : kSeveralBlocks) | now;
}

std::string offset_text(const Region& region, std::uintptr_t address) {
    char text[160];
    std::snprintf(text, sizeof(text), "byte %llu of the %s of %llu bytes at 0x%llx",
                  static_cast<unsigned long long>(address - region.begin), region.kind,
                  static_cast<unsigned long long>(region.end - region.begin),
                  static_cast<unsigned long long>(region.begin));
    return text;
}

[[noreturn]] void race(const ThreadState& thread, Access access, std::size_t size, const void* address,
                       const Region& region, std::uintptr_t byte, std::uint64_t other,
                       const char* other_did) {
    const Launch& launch = *thread.launch;
    std::string others = describe(launch, block_of(other) - 1, thread_of(other));
    if ((other & kSeveralBlocks) != 0) {
        others = "threads of several blocks, " + others + " among them,";
    } else if ((other & kSeveral) != 0) {
        others = "several threads of its block, " + others + " among them,";
    }
    fault("%s: %s %s %zu bytes at %p (%s) that %s %s with no barrier between them: a data race",
          launch.kernel.c_str(), describe(thread).c_str(), verb(access), size, address,
          offset_text(region, byte).c_str(), others.c_str(), other_did);
}

// The record of one byte updated by one access; a race ends the process.
void record_byte(Cell& cell, std::uint64_t now, Access access, const ThreadState& thread, std::size_t size,
                 const void* address, const Region& region, std::uintptr_t byte) {
    const bool written = cell.write != 0 && !same_thread(cell.write, now) && !ordered(cell.write, now);
    if (written) {
        race(thread, access, size, address, region, byte, cell.write, "wrote");
    }
    if (access != Access::atomic_read && access != Access::read && conflicts(cell.read, now)) {
        race(thread, access, size, address, region, byte, cell.read, "read");
    }
    if ((access == Access::read || access == Access::write) && conflicts(cell.atomic, now)) {
        race(thread, access, size, address, region, byte, cell.atomic, "updated atomically");
    }
    switch (access) {
    case Access::read:
        cell.read = merge(cell.read, now);
        break;
    case Access::write:
        cell.write = now;
        cell.read = 0;
        cell.atomic = 0;
        break;
    case Access::atomic_update:
        cell.atomic = merge(cell.atomic, now);
        break;
    case Access::atomic_read:
        break;
    }
}

// Records of neighbouring bytes share a lock.
constexpr std::size_t kStripes = 1024;
constexpr unsigned int kStripeShift = 6;
std::mutex stripes[kStripes];

void record(Region& region, const ThreadState& thread, Access access, const void* address, std::size_t size) {
    Cell* cells = region.record();
    const std::uint64_t now = accessor(thread);
    const auto begin = reinterpret_cast<std::uintptr_t>(address);
    const std::uintptr_t end = begin + size;
    for (std::uintptr_t at = begin; at < end;) {
        const std::uintptr_t granule_end = std::min(end, ((at >> kStripeShift) + 1) << kStripeShift);
        const std::lock_guard<std::mutex> lock(stripes[(at >> kStripeShift) % kStripes]);
        for (; at < granule_end; ++at) {
            record_byte(cells[at - region.begin], now, access, thread, size, address, region, at);
        }
    }
}

// The region of `regions` (sorted by their beginnings in `begins`) that holds `address`, else null.
Region* device_region(const Launch& launch, std::uintptr_t address) {
    const auto after = std::upper_bound(launch.device_begins.begin(), launch.device_begins.end(), address);
    if (after == launch.device_begins.begin()) {
        return nullptr;
    }
    Region* region = launch.device[static_cast<std::size_t>(after - launch.device_begins.begin()) - 1].get();
    return address < region->end ? region : nullptr;
}

Region* shared_region(const Block& block, std::uintptr_t address) {
    const unsigned int count = block.region_count.load(std::memory_order_acquire);
    for (unsigned int r = 0; r < count; ++r) {
        Region* region = block.regions[r];
        if (address >= region->begin && address < region->end) {
            return region;
        }
    }
    return nullptr;
}

bool module_data(const Launch& launch, std::uintptr_t begin, std::uintptr_t end) {
    return std::any_of(launch.module_data.begin(), launch.module_data.end(),
                       [&](const auto& range) { return begin >= range.first && end <= range.second; });
}

// A plain load or store of device memory, kept for its warp's count of segments.
void note_global(ThreadState& thread, const void* site, Access access, std::uintptr_t begin,
                 std::uintptr_t end) {
    constexpr unsigned int kSegmentShift = 7;
    const std::uint32_t occurrence = thread.occurrences[site]++;
    for (std::uintptr_t segment = begin >> kSegmentShift; segment <= (end - 1) >> kSegmentShift; ++segment) {
        thread.global_accesses.push_back({site, occurrence, access == Access::write, segment});
    }
}

void check(const void* address, std::size_t size, Access access, const void* site = nullptr) {
    ThreadState* thread = running_thread;
    if (thread == nullptr || size == 0) {
        return;
    }
    const Launch& launch = *thread->launch;
    const auto begin = reinterpret_cast<std::uintptr_t>(address);
    const std::uintptr_t end = begin + size;
    Region* region = shared_region(*thread->block, begin);
    if (region == nullptr) {
        region = device_region(launch, begin);
        if (region != nullptr && end <= region->end && (access == Access::read || access == Access::write)) {
            note_global(*thread, site, access, begin, end);
        }
    }
    if (region != nullptr) {
        if (end > region->end || end < begin) {
            fault("%s: %s %s %zu bytes at %p, past the end of the %s of %llu bytes at 0x%llx",
                  launch.kernel.c_str(), describe(*thread).c_str(), verb(access), size, address, region->kind,
                  static_cast<unsigned long long>(region->end - region->begin),
                  static_cast<unsigned long long>(region->begin));
        }
        record(*region, *thread, access, address, size);
        return;
    }
    if ((begin >= thread->stack_low && end <= thread->stack_high) || module_data(launch, begin, end) ||
        krel_gpu_emulation::HostDevice::instance().on_device_heap(address, size)) {
        return;
    }
    fault("%s: %s %s %zu bytes at %p, which is not inside a live device allocation of the %s runtime, the "
          "block's shared memory or the device heap",
          launch.kernel.c_str(), describe(*thread).c_str(), verb(access), size, address, launch.api);
}

// The writable segments of the library that holds `address`.
struct ModuleSearch {
    const void* base;
    std::vector<std::pair<std::uintptr_t, std::uintptr_t>>* ranges;
};

int collect_segments(dl_phdr_info* info, std::size_t, void* data) {
    auto* search = static_cast<ModuleSearch*>(data);
    if (reinterpret_cast<const void*>(info->dlpi_addr) != search->base) {
        return 0;
    }
    for (int h = 0; h < info->dlpi_phnum; ++h) {
        const ElfW(Phdr)& header = info->dlpi_phdr[h];
        if (header.p_type == PT_LOAD && (header.p_flags & PF_W) != 0) {
            const std::uintptr_t start = info->dlpi_addr + header.p_vaddr;
            search->ranges->emplace_back(start, start + header.p_memsz);
        }
    }
    return 1;
}

}  // namespace

Region::~Region() {
    std::free(cells.load());
}

Cell* Region::record() {
    Cell* current = cells.load(std::memory_order_acquire);
    if (current != nullptr) {
        return current;
    }
    auto* made = static_cast<Cell*>(std::calloc(std::max<std::uintptr_t>(end - begin, 1), sizeof(Cell)));
    if (made == nullptr) {
        fault("no memory for the access record of a %s of %llu bytes", kind,
              static_cast<unsigned long long>(end - begin));
    }
    if (!cells.compare_exchange_strong(current, made, std::memory_order_acq_rel)) {
        std::free(made);
        return current;
    }
    return made;
}

void hand_over_accesses(ThreadState& thread) {
    std::vector<GlobalAccess>& warp = thread.block->warp_accesses[thread.linear / thread.launch->warp_size];
    warp.insert(warp.end(), thread.global_accesses.begin(), thread.global_accesses.end());
    thread.global_accesses.clear();
    thread.occurrences.clear();
}

void count_block_traffic(Block& block) {
    long counts[kTrafficCounters] = {};
    for (std::vector<GlobalAccess>& accesses : block.warp_accesses) {
        std::sort(accesses.begin(), accesses.end());
        for (std::size_t a = 0; a < accesses.size(); ++a) {
            const GlobalAccess& access = accesses[a];
            const bool first_of_warp_access = a == 0 || accesses[a - 1].site != access.site ||
                                              accesses[a - 1].occurrence != access.occurrence ||
                                              accesses[a - 1].store != access.store;
            if (first_of_warp_access) {
                ++counts[access.store ? kWarpStores : kWarpLoads];
            }
            if (first_of_warp_access || accesses[a - 1].segment != access.segment) {
                ++counts[access.store ? kStoreSegments : kLoadSegments];
            }
        }
        accesses.clear();
    }
    for (int c = 0; c < kTrafficCounters; ++c) {
        block.launch->traffic[c] += counts[c];
    }
}

void prepare_checks(Launch& launch, const void* kernel_address) {
    for (const auto& [base, size] : krel_gpu_emulation::HostDevice::instance().regions(launch.api)) {
        const auto begin = reinterpret_cast<std::uintptr_t>(base);
        launch.device.push_back(std::make_unique<Region>(begin, begin + size, "device allocation"));
        launch.device_begins.push_back(begin);
    }
    Dl_info info{};
    if (kernel_address != nullptr && dladdr(kernel_address, &info) != 0) {
        ModuleSearch search{info.dli_fbase, &launch.module_data};
        dl_iterate_phdr(collect_segments, &search);
    }
}

}  // namespace krel::gpu_emulation

namespace {

using krel::gpu_emulation::Access;
using krel::gpu_emulation::check;

template <class T> T atomic_load(const volatile T* address) {
    check(const_cast<const T*>(address), sizeof(T), Access::atomic_read);
    return __atomic_load_n(address, __ATOMIC_SEQ_CST);
}

template <class T> void atomic_update(volatile T* address) {
    check(const_cast<const T*>(address), sizeof(T), Access::atomic_update);
}

}  // namespace

extern "C" {

// Module set-up and function entry and exit: nothing to do (the emulated build leaves the latter out).
void __tsan_init() {}
void __tsan_func_entry(void*) {}
void __tsan_func_exit() {}
void __tsan_vptr_read(void**) {}
void __tsan_vptr_update(void**, void*) {}

#define KREL_ACCESS_HOOKS(size)                                                                              \
    void __tsan_read##size(void* address) {                                                                  \
        check(address, size, Access::read, __builtin_return_address(0));                                     \
    }                                                                                                        \
    void __tsan_write##size(void* address) {                                                                 \
        check(address, size, Access::write, __builtin_return_address(0));                                    \
    }
#define KREL_UNALIGNED_HOOKS(size)                                                                           \
    void __tsan_unaligned_read##size(void* address) {                                                        \
        check(address, size, Access::read, __builtin_return_address(0));                                     \
    }                                                                                                        \
    void __tsan_unaligned_write##size(void* address) {                                                       \
        check(address, size, Access::write, __builtin_return_address(0));                                    \
    }
KREL_ACCESS_HOOKS(1)
KREL_ACCESS_HOOKS(2)
KREL_ACCESS_HOOKS(4)
KREL_ACCESS_HOOKS(8)
KREL_ACCESS_HOOKS(16)
KREL_UNALIGNED_HOOKS(2)
KREL_UNALIGNED_HOOKS(4)
KREL_UNALIGNED_HOOKS(8)
KREL_UNALIGNED_HOOKS(16)
#undef KREL_ACCESS_HOOKS
#undef KREL_UNALIGNED_HOOKS

void __tsan_read_range(void* address, unsigned long size) {
    check(address, size, Access::read, __builtin_return_address(0));
}
void __tsan_write_range(void* address, unsigned long size) {
    check(address, size, Access::write, __builtin_return_address(0));
}

void* __tsan_memcpy(void* destination, const void* source, unsigned long size) {
    check(source, size, Access::read, __builtin_return_address(0));
    check(destination, size, Access::write, __builtin_return_address(0));
    return std::memcpy(destination, source, size);
}
void* __tsan_memmove(void* destination, const void* source, unsigned long size) {
    check(source, size, Access::read, __builtin_return_address(0));
    check(destination, size, Access::write, __builtin_return_address(0));
    return std::memmove(destination, source, size);
}
void* __tsan_memset(void* destination, int value, unsigned long size) {
    check(destination, size, Access::write, __builtin_return_address(0));
    return std::memset(destination, value, size);
}

// The atomic operations, done as asked (at the strongest order) after their check.
#define KREL_ATOMIC_HOOKS(bits, T)                                                                           \
    T __tsan_atomic##bits##_load(const volatile T* address, int) {                                           \
        return atomic_load(address);                                                                         \
    }                                                                                                        \
    void __tsan_atomic##bits##_store(volatile T* address, T value, int) {                                    \
        atomic_update(address);                                                                              \
        __atomic_store_n(address, value, __ATOMIC_SEQ_CST);                                                  \
    }                                                                                                        \
    T __tsan_atomic##bits##_exchange(volatile T* address, T value, int) {                                    \
        atomic_update(address);                                                                              \
        return __atomic_exchange_n(address, value, __ATOMIC_SEQ_CST);                                        \
    }                                                                                                        \
    T __tsan_atomic##bits##_fetch_add(volatile T* address, T value, int) {                                   \
        atomic_update(address);                                                                              \
        return __atomic_fetch_add(address, value, __ATOMIC_SEQ_CST);                                         \
    }                                                                                                        \
    T __tsan_atomic##bits##_fetch_sub(volatile T* address, T value, int) {                                   \
        atomic_update(address);                                                                              \
        return __atomic_fetch_sub(address, value, __ATOMIC_SEQ_CST);                                         \
    }                                                                                                        \
    T __tsan_atomic##bits##_fetch_and(volatile T* address, T value, int) {                                   \
        atomic_update(address);                                                                              \
        return __atomic_fetch_and(address, value, __ATOMIC_SEQ_CST);                                         \
    }                                                                                                        \
    T __tsan_atomic##bits##_fetch_or(volatile T* address, T value, int) {                                    \
        atomic_update(address);                                                                              \
        return __atomic_fetch_or(address, value, __ATOMIC_SEQ_CST);                                          \
    }                                                                                                        \
    T __tsan_atomic##bits##_fetch_xor(volatile T* address, T value, int) {                                   \
        atomic_update(address);                                                                              \
        return __atomic_fetch_xor(address, value, __ATOMIC_SEQ_CST);                                         \
    }                                                                                                        \
    T __tsan_atomic##bits##_fetch_nand(volatile T* address, T value, int) {                                  \
        atomic_update(address);                                                                              \
        return __atomic_fetch_nand(address, value, __ATOMIC_SEQ_CST);                                        \
    }                                                                                                        \
    int __tsan_atomic##bits##_compare_exchange_strong(volatile T* address, T* expected, T value, int, int) { \
        atomic_update(address);                                                                              \
        return __atomic_compare_exchange_n(address, expected, value, false, __ATOMIC_SEQ_CST,                \
                                           __ATOMIC_SEQ_CST);                                                \
    }                                                                                                        \
    int __tsan_atomic##bits##_compare_exchange_weak(volatile T* address, T* expected, T value, int, int) {   \
        atomic_update(address);                                                                              \
        return __atomic_compare_exchange_n(address, expected, value, true, __ATOMIC_SEQ_CST,                 \
                                           __ATOMIC_SEQ_CST);                                                \
    }                                                                                                        \
    T __tsan_atomic##bits##_compare_exchange_val(volatile T* address, T expected, T value, int, int) {       \
        atomic_update(address);                                                                              \
        __atomic_compare_exchange_n(address, &expected, value, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);   \
        return expected;                                                                                     \
    }
KREL_ATOMIC_HOOKS(8, char)
KREL_ATOMIC_HOOKS(16, short)
KREL_ATOMIC_HOOKS(32, int)
KREL_ATOMIC_HOOKS(64, long)
#undef KREL_ATOMIC_HOOKS

void __tsan_atomic_thread_fence(int) {
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}
void __tsan_atomic_signal_fence(int) {
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
}

}  // extern "C"
