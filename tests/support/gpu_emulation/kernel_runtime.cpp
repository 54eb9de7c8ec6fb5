// The kernel half of the GPU stand-in (include/krel_gpu_kernels.h): a launch runs on a pool of host
// threads, one per thread of a block; the blocks of the grid run one after another, every pool thread
// taking its place in each. Barriers and warp exchanges wait under one lock per launch, with a watchdog,
// and a fault ends the process at once with a line that names it, so that a test sees which kernel went
// wrong rather than a hang or a wrong number.
#include <algorithm>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cuda_runtime.h"
#include "hip/hip_runtime.h"
#include "krel_gpu_emulation.h"
#include "krel_gpu_kernels.h"
#include "runtime_records.h"

namespace {

constexpr unsigned int kMaxThreadsPerBlock = 1024;
// What a launch may ask of dynamic shared memory without opting in to more.
constexpr std::size_t kMaxDynamicSharedBytes = 48 * 1024;

[[noreturn]] __attribute__((format(printf, 1, 2))) void fault(const char* format, ...) {
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    std::fprintf(stderr, "GPU emulation: %s\n", text);
    std::fflush(stderr);
    std::_Exit(3);
}

// How long a barrier or an exchange waits for the threads it needs before it reports them missing:
// KREL_GPU_EMULATION_WATCHDOG_SECONDS when positive, else 60 (sanitized runs are slow).
std::chrono::seconds watchdog() {
    const char* text = std::getenv("KREL_GPU_EMULATION_WATCHDOG_SECONDS");
    const long seconds = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
    return std::chrono::seconds(seconds > 0 ? seconds : 60);
}

// One warp's exchange in progress.
struct WarpExchange {
    unsigned long long mask = 0;
    unsigned int arrived = 0;
    unsigned int read = 0;
    unsigned long long generation = 0;
    unsigned char slots[64][16] = {};
};

struct Launch {
    dim3 grid, block;
    unsigned int warp_size;
    unsigned int threads;
    std::function<void()> kernel;
    // Exactly the launch's bytes, so that the address sanitizer sees a read past them.
    std::unique_ptr<unsigned char[]> dynamic_shared;

    std::mutex mutex;
    std::condition_variable changed;
    std::chrono::seconds patience = watchdog();

    // The block running now (by generation), and how many pool threads still run it.
    unsigned long long block_generation = 0;
    uint3 block_index{0, 0, 0};
    unsigned int running = 0;

    // The block's barrier: where it is, who waits, who left the kernel.
    const char* barrier_file = nullptr;
    int barrier_line = 0;
    unsigned int arrived = 0;
    unsigned long long barrier_generation = 0;
    std::vector<bool> departed;
    unsigned int departed_count = 0;
    std::vector<WarpExchange> warps;

    unsigned int lanes_in_warp(unsigned int warp) const {
        return std::min(warp_size, threads - warp * warp_size);
    }
};

struct ThreadState {
    Launch* launch = nullptr;
    unsigned int linear = 0;
    uint3 thread_index{0, 0, 0};
};

thread_local ThreadState current;

Launch& running_launch(const char* what) {
    if (current.launch == nullptr) {
        fault("%s outside a kernel", what);
    }
    return *current.launch;
}

void describe_block(const Launch& launch, char* text, std::size_t size) {
    std::snprintf(text, size, "block (%u, %u, %u)", launch.block_index.x, launch.block_index.y,
                  launch.block_index.z);
}

// Waits for `done` under the lock; the watchdog reports `what` when it does not come.
template <class Done>
void wait_for(Launch& launch, std::unique_lock<std::mutex>& lock, Done done, const char* what) {
    if (!launch.changed.wait_for(lock, launch.patience, done)) {
        char block[64];
        describe_block(launch, block, sizeof(block));
        fault("%s of %s: not every thread came within %lld s", what, block,
              static_cast<long long>(launch.patience.count()));
    }
}

// A thread left the kernel: a barrier or an exchange that waits for it can never complete.
void depart(Launch& launch, unsigned int linear) {
    const std::unique_lock<std::mutex> lock(launch.mutex);
    launch.departed[linear] = true;
    ++launch.departed_count;
    char block[64];
    describe_block(launch, block, sizeof(block));
    if (launch.arrived > 0 && launch.arrived + launch.departed_count == launch.threads) {
        fault("the barrier at %s:%d of %s is reached by %u of its %u threads; the others left the kernel",
              launch.barrier_file, launch.barrier_line, block, launch.arrived, launch.threads);
    }
    const unsigned int warp = linear / launch.warp_size;
    const WarpExchange& exchange = launch.warps[warp];
    // Only while its warp still gathers values: once every lane has given its own, each reads and goes.
    if (exchange.arrived > 0 && exchange.read == 0 &&
        (exchange.mask >> (linear % launch.warp_size) & 1ULL) != 0) {
        fault("lane %u of warp %u of %s left the kernel while its warp exchanges values with it",
              linear % launch.warp_size, warp, block);
    }
    launch.changed.notify_all();
}

void run_thread(Launch& launch, unsigned int linear) {
    current.launch = &launch;
    current.linear = linear;
    current.thread_index = {linear % launch.block.x, linear / launch.block.x % launch.block.y,
                            linear / (launch.block.x * launch.block.y)};
    unsigned long long seen = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(launch.mutex);
            launch.changed.wait(lock, [&] { return launch.block_generation != seen; });
            seen = launch.block_generation;
            if (seen == 0) {
                break;
            }
        }
        launch.kernel();
        depart(launch, linear);
        {
            const std::lock_guard<std::mutex> lock(launch.mutex);
            if (--launch.running == 0) {
                launch.changed.notify_all();
            }
        }
    }
    current = ThreadState{};
}

// Starts every pool thread on the block and waits until each has left the kernel.
void run_block(Launch& launch, const uint3& index) {
    std::unique_lock<std::mutex> lock(launch.mutex);
    launch.block_index = index;
    launch.running = launch.threads;
    launch.arrived = 0;
    launch.barrier_file = nullptr;
    launch.departed.assign(launch.threads, false);
    launch.departed_count = 0;
    std::fill(launch.warps.begin(), launch.warps.end(), WarpExchange{});
    ++launch.block_generation;
    if (launch.block_generation == 0) {
        ++launch.block_generation;
    }
    launch.changed.notify_all();
    launch.changed.wait(lock, [&] { return launch.running == 0; });
}

}  // namespace

void krel_gpu_emulation_run(const char* api, unsigned int warp_size, dim3 grid, dim3 block,
                            std::size_t shared_bytes, const std::function<void()>& kernel) {
    const unsigned long long threads = 1ULL * block.x * block.y * block.z;
    krel::gpu_emulation::count_launch(api);
    krel::gpu_emulation::record_launch_shape(
        {grid.x, grid.y, grid.z, block.x, block.y, block.z, static_cast<unsigned long>(shared_bytes)});
    if (grid.x == 0 || grid.y == 0 || grid.z == 0 || threads == 0 || threads > kMaxThreadsPerBlock ||
        shared_bytes > kMaxDynamicSharedBytes) {
        krel::gpu_emulation::fail_launch(api);
        return;
    }
    if (current.launch != nullptr) {
        fault("a kernel launches a kernel");
    }
    Launch launch;
    launch.grid = grid;
    launch.block = block;
    launch.warp_size = warp_size;
    launch.threads = static_cast<unsigned int>(threads);
    launch.kernel = kernel;
    if (shared_bytes > 0) {
        launch.dynamic_shared = std::make_unique<unsigned char[]>(shared_bytes);
    }
    launch.warps.resize((launch.threads + warp_size - 1) / warp_size);
    std::vector<std::thread> pool;
    pool.reserve(launch.threads);
    for (unsigned int linear = 0; linear < launch.threads; ++linear) {
        pool.emplace_back(run_thread, std::ref(launch), linear);
    }
    for (unsigned int z = 0; z < grid.z; ++z) {
        for (unsigned int y = 0; y < grid.y; ++y) {
            for (unsigned int x = 0; x < grid.x; ++x) {
                run_block(launch, uint3{x, y, z});
            }
        }
    }
    {
        const std::lock_guard<std::mutex> lock(launch.mutex);
        launch.block_generation = 0;
        launch.changed.notify_all();
    }
    for (std::thread& thread : pool) {
        thread.join();
    }
}

const uint3& krel_gpu_emulation_thread_idx() {
    running_launch("threadIdx");
    return current.thread_index;
}

const uint3& krel_gpu_emulation_block_idx() {
    // Written only between blocks, while no pool thread runs the kernel.
    return running_launch("blockIdx").block_index;
}

const dim3& krel_gpu_emulation_block_dim() {
    return running_launch("blockDim").block;
}

const dim3& krel_gpu_emulation_grid_dim() {
    return running_launch("gridDim").grid;
}

void* krel_gpu_emulation_dynamic_shared() {
    return running_launch("dynamic shared memory").dynamic_shared.get();
}

unsigned int krel_gpu_emulation_warp_size() {
    return running_launch("warpSize").warp_size;
}

void krel_gpu_emulation_syncthreads(const char* file, int line) {
    Launch& launch = running_launch("__syncthreads");
    std::unique_lock<std::mutex> lock(launch.mutex);
    char block[64];
    describe_block(launch, block, sizeof(block));
    if (launch.arrived == 0) {
        launch.barrier_file = file;
        launch.barrier_line = line;
    } else if (launch.barrier_line != line || std::strcmp(launch.barrier_file, file) != 0) {
        fault("threads of %s wait at two barriers, %s:%d and %s:%d", block, launch.barrier_file,
              launch.barrier_line, file, line);
    }
    ++launch.arrived;
    if (launch.arrived + launch.departed_count == launch.threads) {
        if (launch.departed_count > 0) {
            fault("the barrier at %s:%d of %s is reached by %u of its %u threads; the others left the kernel",
                  file, line, block, launch.arrived, launch.threads);
        }
        launch.arrived = 0;
        ++launch.barrier_generation;
        launch.changed.notify_all();
        return;
    }
    const unsigned long long generation = launch.barrier_generation;
    char what[320];
    std::snprintf(what, sizeof(what), "the barrier at %s:%d", file, line);
    wait_for(
        launch, lock, [&] { return launch.barrier_generation != generation; }, what);
}

void krel_gpu_emulation_shuffle_xor(unsigned long long mask, const void* in, void* out, std::size_t size,
                                    int lane_mask, int width) {
    Launch& launch = running_launch("__shfl_xor_sync");
    const unsigned int warp = current.linear / launch.warp_size;
    const unsigned int lane = current.linear % launch.warp_size;
    const unsigned int lanes = launch.lanes_in_warp(warp);
    char block[64];
    describe_block(launch, block, sizeof(block));
    if (width <= 0 || static_cast<unsigned int>(width) > launch.warp_size ||
        !std::has_single_bit(static_cast<unsigned int>(width))) {
        fault("__shfl_xor_sync with width %d in warps of %u lanes", width, launch.warp_size);
    }
    const unsigned long long present = lanes >= 64 ? ~0ULL : (1ULL << lanes) - 1;
    if ((mask & ~present) != 0) {
        fault("__shfl_xor_sync mask 0x%llx of warp %u of %s names lanes it does not have (it has %u)", mask,
              warp, block, lanes);
    }
    if ((mask >> lane & 1ULL) == 0) {
        fault("lane %u of warp %u of %s calls __shfl_xor_sync with mask 0x%llx, which leaves it out", lane,
              warp, block, mask);
    }
    unsigned int source = lane ^ static_cast<unsigned int>(lane_mask);
    if (source / width != lane / width || source >= lanes) {
        source = lane;
    }
    if ((mask >> source & 1ULL) == 0) {
        fault("lane %u of warp %u of %s reads lane %u, which mask 0x%llx leaves out", lane, warp, block,
              source, mask);
    }
    std::unique_lock<std::mutex> lock(launch.mutex);
    WarpExchange& exchange = launch.warps[warp];
    for (unsigned int other = 0; other < lanes; ++other) {
        if ((mask >> other & 1ULL) != 0 && launch.departed[warp * launch.warp_size + other]) {
            fault("__shfl_xor_sync mask 0x%llx of warp %u of %s names lane %u, which left the kernel", mask,
                  warp, block, other);
        }
    }
    // A lane that is quicker than the others waits until the last exchange has been read.
    wait_for(
        launch, lock, [&] { return exchange.read == 0; }, "a warp exchange");
    if (exchange.arrived == 0) {
        exchange.mask = mask;
    } else if (exchange.mask != mask) {
        fault("lanes of warp %u of %s exchange with masks 0x%llx and 0x%llx at once", warp, block,
              exchange.mask, mask);
    }
    std::memcpy(exchange.slots[lane], in, size);
    const unsigned int participants = static_cast<unsigned int>(std::popcount(mask));
    const unsigned long long generation = exchange.generation;
    if (++exchange.arrived == participants) {
        ++exchange.generation;
        exchange.read = participants;
        launch.changed.notify_all();
    } else {
        wait_for(
            launch, lock, [&] { return exchange.generation != generation; }, "a warp exchange");
    }
    std::memcpy(out, exchange.slots[source], size);
    if (--exchange.read == 0) {
        exchange.arrived = 0;
        launch.changed.notify_all();
    }
}

void krel_gpu_emulation_trap(const char* file, int line) {
    if (current.launch == nullptr) {
        fault("device trap at %s:%d outside a kernel", file, line);
    }
    const Launch& launch = *current.launch;
    fault("device trap at %s:%d in block (%u, %u, %u), thread (%u, %u, %u)", file, line, launch.block_index.x,
          launch.block_index.y, launch.block_index.z, current.thread_index.x, current.thread_index.y,
          current.thread_index.z);
}

unsigned int krel_gpu_emulation_hip_warp_size() {
    const char* text = std::getenv("VEXO_ROCM_WAVEFRONT_SIZE");
    const long size = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
    return size == 32 || size == 64 ? static_cast<unsigned int>(size) : 64;
}
