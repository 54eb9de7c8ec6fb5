// What the two halves of the kernel emulation share: kernel_runtime.cpp runs launches, blocks, barriers
// and warp exchanges; kernel_checks.cpp checks every access an emulated kernel makes against the memory
// the launch may reach and against the other threads' accesses. Private to the library.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "krel_gpu_kernels.h"

namespace krel::gpu_emulation {

// One byte's record in a launch: the last plain write, and summaries of the plain reads and the atomic
// updates since (see kernel_checks.cpp).
struct Cell {
    std::uint64_t write = 0;
    std::uint64_t read = 0;
    std::uint64_t atomic = 0;
};

// Memory a kernel may reach, with its record of accesses: a device allocation (live when the launch
// began), or a shared array or the dynamic shared memory of a block.
struct Region {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
    const char* kind = "";
    // One cell per byte: a device allocation's is made at its first access, a shared region's with it.
    std::atomic<Cell*> cells{nullptr};

    Region(std::uintptr_t begin_, std::uintptr_t end_, const char* kind_)
        : begin(begin_), end(end_), kind(kind_) {}
    ~Region();
    Region(const Region&) = delete;
    Region& operator=(const Region&) = delete;
    Cell* record();
};

// One warp's exchange in progress.
struct WarpExchange {
    unsigned long long mask = 0;
    unsigned int arrived = 0;
    unsigned int read = 0;
    unsigned long long generation = 0;
    unsigned char slots[64][16] = {};
};

// A loop around a barrier and the pass it is in.
struct LoopPass {
    const char* file;
    int line;
    unsigned long pass;
    bool operator==(const LoopPass& other) const {
        return line == other.line && pass == other.pass && std::strcmp(file, other.file) == 0;
    }
};

// One global load or store of a thread, one record per 128-byte segment it touches: a warp's accesses are
// its lanes' accesses of one instruction (`site`, where the kernel made it) in the same execution of it
// (`occurrence`, the thread's count of that site), which a device's lanes make together.
struct GlobalAccess {
    const void* site = nullptr;
    std::uint32_t occurrence = 0;
    bool store = false;
    std::uintptr_t segment = 0;
    auto operator<=>(const GlobalAccess&) const = default;
};

// A launch's or a block's warp accesses to device memory: the warp-wide loads and the segments they
// touched, the same for stores.
enum Traffic { kWarpLoads, kLoadSegments, kWarpStores, kStoreSegments, kTrafficCounters };

struct Launch;

// One lane of a launch: the block its threads run now and everything the block's threads share.
struct Block {
    Launch* launch = nullptr;
    std::mutex mutex;
    // Barriers and warp exchanges wait on `changed`; threads that left the block wait on `next_block` for
    // the next one apart, so that every thread leaving a block does not wake all that left before it.
    std::condition_variable changed;
    std::condition_variable next_block;

    // The block running now: its generation (a new one starts every block), its place in the launch's
    // order and its index. `finished` once the launch has no block left for this lane.
    unsigned long long generation = 0;
    bool finished = false;
    std::uint64_t ordinal = 0;
    uint3 index{0, 0, 0};
    unsigned int running = 0;

    // The barrier instance being gathered: its line, the loop passes around it and the first thread there.
    const char* barrier_file = nullptr;
    int barrier_line = 0;
    std::vector<LoopPass> barrier_loops;
    unsigned int barrier_first = 0;
    unsigned int arrived = 0;
    // Barriers the block has completed.
    std::uint32_t phase = 0;
    std::vector<bool> departed;
    unsigned int departed_count = 0;
    std::vector<WarpExchange> warps;
    // The global accesses of each warp's threads that left the running block.
    std::vector<std::vector<GlobalAccess>> warp_accesses;

    // Shared memory: the arrays by their declaration's key, the dynamic bytes, and every region of the
    // block for the access checks (appended under the mutex, read without it).
    std::map<const void*, std::pair<std::unique_ptr<unsigned char[]>, std::unique_ptr<Region>>> arrays;
    std::unique_ptr<unsigned char[]> dynamic;
    std::unique_ptr<Region> dynamic_region;
    bool dynamic_typed = false;
    static constexpr unsigned int kMaxRegions = 64;
    std::array<Region*, kMaxRegions> regions{};
    std::atomic<unsigned int> region_count{0};
};

struct Launch {
    const char* api = "";
    std::string kernel;
    dim3 grid, block;
    unsigned int warp_size = 32;
    unsigned int threads = 0;
    std::size_t shared_bytes = 0;
    const std::function<void()>* body = nullptr;
    std::chrono::seconds patience{60};

    // Blocks by their linear index, in the order they are handed out, and the next to hand out.
    std::vector<std::uint64_t> order;
    std::atomic<std::uint64_t> next{0};
    std::uint64_t seed = 0;
    unsigned long long number = 0;

    // What the kernel may reach besides shared memory and its stack: the device allocations live when
    // it began (by address), and the writable data of the kernel's own library.
    std::vector<std::unique_ptr<Region>> device;
    std::vector<std::uintptr_t> device_begins;
    std::vector<std::pair<std::uintptr_t, std::uintptr_t>> module_data;

    std::vector<std::unique_ptr<Block>> lanes;
    // Blocks ended and lanes done, which the launching thread's watchdog waits on.
    std::mutex progress_mutex;
    std::condition_variable progress;
    unsigned long long ended_blocks = 0;
    unsigned int finished_lanes = 0;
    // Summed over the blocks as they end.
    std::atomic<long> traffic[kTrafficCounters] = {};

    unsigned int lanes_in_warp(unsigned int warp) const {
        return std::min(warp_size, threads - warp * warp_size);
    }
    uint3 block_index(std::uint64_t ordinal) const;
};

// The host thread that runs one thread of a block.
struct ThreadState {
    Launch* launch = nullptr;
    Block* block = nullptr;
    unsigned int linear = 0;
    uint3 index{0, 0, 0};
    // The block's phase as this thread last saw it: barriers passed in the running block.
    std::uint32_t phase = 0;
    std::uintptr_t stack_low = 0;
    std::uintptr_t stack_high = 0;
    krel_gpu_emulation_loop* loops = nullptr;
    // Its global accesses in the running block, and its executions of each access site.
    std::vector<GlobalAccess> global_accesses;
    std::unordered_map<const void*, std::uint32_t> occurrences;
};

// The calling thread's state while it runs a kernel, else null.
extern thread_local ThreadState* running_thread __attribute__((tls_model("initial-exec")));

// Ends the process: "GPU emulation: " and the text on standard error, status 3.
[[noreturn]] __attribute__((format(printf, 1, 2))) void fault(const char* format, ...);

// "thread (x, y, z) of block (a, b, c)" of the running thread.
std::string describe(const ThreadState& thread);
// The same for a thread of a block of the launch, by their numbers.
std::string describe(const Launch& launch, std::uint64_t ordinal, unsigned int linear);

// Takes what the launch's kernel may reach, before its first block: the live device allocations and the
// data of the kernel's library.
void prepare_checks(Launch& launch, const void* kernel_address);
// The thread's global accesses handed to its block's warp (under the block's lock) as it leaves the block.
void hand_over_accesses(ThreadState& thread);
// The warp accesses of the block whose threads all left, counted into its launch.
void count_block_traffic(Block& block);
// A region of shared memory the running block made.
void add_shared_region(Block& block, Region* region);

}  // namespace krel::gpu_emulation
