// The kernel half of the GPU stand-in (include/krel_gpu_kernels.h): a launch runs its blocks on a few
// lanes at once, each lane a pool of host threads, one per thread of a block, that take the blocks in an
// order drawn from a seed. Barriers and warp exchanges wait under their block's lock, with a watchdog;
// shared memory is the block's own and starts poisoned; and a fault ends the process at once with a line
// that names it, so that a test sees which kernel went wrong rather than a hang or a wrong number.
#include <cxxabi.h>
#include <dlfcn.h>
#include <pthread.h>

#include <algorithm>
#include <bit>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cuda_runtime.h"
#include "hip/hip_runtime.h"
#include "kernel_state.h"
#include "krel_gpu_emulation.h"
#include "krel_gpu_kernels.h"
#include "runtime_records.h"

namespace krel::gpu_emulation {

thread_local ThreadState* running_thread __attribute__((tls_model("initial-exec"))) = nullptr;

namespace {

constexpr unsigned int kMaxThreadsPerBlock = 1024;
// What a launch may ask of dynamic shared memory without opting in to more.
constexpr std::size_t kMaxDynamicSharedBytes = 48 * 1024;
// More blocks than one launch of a test could run in its time.
constexpr std::uint64_t kMaxBlocks = std::uint64_t{1} << 24;
// Blocks at a time, and host threads a launch should not go far beyond: each lane is a host thread per
// thread of a block, and on two cores every thread more costs its creation and its turns at the barriers.
constexpr unsigned int kMaxLanes = 3;
constexpr unsigned int kLaneThreads = 512;

// The block orders' seed and the number of the next launch.
std::mutex seed_mutex;
bool seed_chosen = false;
bool seed_printed = false;
std::uint64_t order_seed = 0;
unsigned long long next_launch = 0;

void choose_seed() {
    if (seed_chosen) {
        return;
    }
    const char* text = std::getenv("KREL_GPU_EMULATION_SEED");
    if (text != nullptr && *text != '\0') {
        order_seed = std::strtoull(text, nullptr, 10);
    } else {
        std::random_device device;
        order_seed = (std::uint64_t{device()} << 32) ^ device();
    }
    seed_chosen = true;
}

// How long a barrier or an exchange waits for the threads it needs before it reports them missing:
// KREL_GPU_EMULATION_WATCHDOG_SECONDS when positive, else 60 (sanitized runs are slow).
std::chrono::seconds watchdog() {
    const char* text = std::getenv("KREL_GPU_EMULATION_WATCHDOG_SECONDS");
    const long seconds = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
    return std::chrono::seconds(seconds > 0 ? seconds : 60);
}

ThreadState& running(const char* what) {
    if (running_thread == nullptr) {
        fault("%s outside a kernel", what);
    }
    return *running_thread;
}

std::string block_text(const Block& block) {
    char text[64];
    std::snprintf(text, sizeof(text), "block (%u, %u, %u)", block.index.x, block.index.y, block.index.z);
    return text;
}

// The kernel's name from its symbol, without its parameters; "a kernel" when none is known.
std::string kernel_name(const void* address) {
    Dl_info info{};
    if (address == nullptr || dladdr(address, &info) == 0 || info.dli_sname == nullptr) {
        return "a kernel";
    }
    int status = 0;
    char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    std::string name = status == 0 && demangled != nullptr ? demangled : info.dli_sname;
    std::free(demangled);
    return "kernel " + name.substr(0, name.find('('));
}

// What the device refuses of a launch's configuration; null when it takes it.
const char* refused_configuration(const char* api, dim3 grid, dim3 block, std::size_t shared_bytes) {
    const unsigned long long threads = 1ULL * block.x * block.y * block.z;
    if (grid.x == 0 || grid.y == 0 || grid.z == 0 || threads == 0) {
        return "an empty grid or block";
    }
    if (threads > kMaxThreadsPerBlock) {
        return "more than 1024 threads per block";
    }
    if (shared_bytes > kMaxDynamicSharedBytes) {
        return "more than 48 KiB of dynamic shared memory";
    }
    if (std::strcmp(api, "HIP") == 0) {
        if (block.x > 1024 || block.y > 1024 || block.z > 1024) {
            return "a block above 1024 along an axis";
        }
        // HIP takes any number of blocks along an axis, as long as its threads along it fit 32 bits.
        constexpr unsigned long long kMostThreadsAlongAnAxis = 0xffffffffULL;
        if (1ULL * grid.x * block.x > kMostThreadsAlongAnAxis ||
            1ULL * grid.y * block.y > kMostThreadsAlongAnAxis ||
            1ULL * grid.z * block.z > kMostThreadsAlongAnAxis) {
            return "more than 2^32 - 1 threads along an axis";
        }
        return nullptr;
    }
    if (block.x > 1024 || block.y > 1024 || block.z > 64) {
        return "a block above 1024 along x or y or above 64 along z";
    }
    if (grid.x > 0x7fffffffU || grid.y > 65535 || grid.z > 65535) {
        return "a grid above 2^31 - 1 along x or 65535 along y or z";
    }
    return nullptr;
}

void free_shared(Block& block) {
    block.region_count.store(0, std::memory_order_release);
    block.arrays.clear();
    block.dynamic_region.reset();
    block.dynamic.reset();
    block.dynamic_typed = false;
}

// Fills `bytes` with the poison of `kind`.
void poison(unsigned char* bytes, std::size_t size, int kind) {
    if (kind == krel_gpu_emulation_poison_float || kind == krel_gpu_emulation_poison_double) {
        // Signalling NaNs: exponent all ones, the quiet bit clear, a payload.
        const std::uint64_t pattern =
            kind == krel_gpu_emulation_poison_float ? 0x7FA5A5A57FA5A5A5ULL : 0x7FF4A5A5A5A5A5A5ULL;
        const std::size_t width = kind == krel_gpu_emulation_poison_float ? 4 : 8;
        std::size_t at = 0;
        for (; at + width <= size; at += width) {
            std::memcpy(bytes + at, &pattern, width);
        }
        std::memset(bytes + at, 0xA5, size - at);
        return;
    }
    std::memset(bytes, 0xA5, size);
}

// The lane's next block, or the end of the lane when the launch has none left; the caller holds the
// lane's lock (or no thread runs yet). Every thread of the lane has left the previous block, which
// `ended` says there was.
void start_block(Block& lane, bool ended) {
    Launch& launch = *lane.launch;
    free_shared(lane);
    count_block_traffic(lane);
    const std::uint64_t ordinal = launch.next.fetch_add(1);
    if (ordinal >= launch.order.size()) {
        lane.finished = true;
    } else {
        lane.ordinal = ordinal;
        lane.index = launch.block_index(ordinal);
        lane.running = launch.threads;
        lane.arrived = 0;
        lane.barrier_file = nullptr;
        lane.barrier_loops.clear();
        lane.phase = 0;
        lane.departed.assign(launch.threads, false);
        lane.departed_count = 0;
        std::fill(lane.warps.begin(), lane.warps.end(), WarpExchange{});
        if (launch.shared_bytes > 0) {
            // Exactly the launch's bytes, so that the address sanitizer sees a read past them.
            lane.dynamic = std::make_unique<unsigned char[]>(launch.shared_bytes);
            poison(lane.dynamic.get(), launch.shared_bytes, krel_gpu_emulation_poison_bytes);
            const auto begin = reinterpret_cast<std::uintptr_t>(lane.dynamic.get());
            lane.dynamic_region =
                std::make_unique<Region>(begin, begin + launch.shared_bytes, "dynamic shared memory");
            add_shared_region(lane, lane.dynamic_region.get());
        }
    }
    ++lane.generation;
    lane.next_block.notify_all();
    const std::lock_guard<std::mutex> lock(launch.progress_mutex);
    launch.ended_blocks += ended ? 1 : 0;
    launch.finished_lanes += lane.finished ? 1 : 0;
    launch.progress.notify_all();
}

// Waits until every lane is done; a launch in which no block ends within twice the watchdog's time (a
// thread that never leaves the kernel) is reported with the blocks that still run. Twice, so that the
// barrier's own watchdog names a deadlock at a barrier first.
void await_lanes(Launch& launch) {
    const std::chrono::seconds patience = 2 * launch.patience;
    std::unique_lock<std::mutex> lock(launch.progress_mutex);
    const auto done = [&] {
        return launch.finished_lanes == launch.lanes.size();
    };
    while (!done()) {
        const unsigned long long seen = launch.ended_blocks;
        if (!launch.progress.wait_for(lock, patience,
                                      [&] { return done() || launch.ended_blocks != seen; })) {
            // A lane takes its own lock before this one.
            lock.unlock();
            std::string running;
            for (const std::unique_ptr<Block>& lane : launch.lanes) {
                const std::lock_guard<std::mutex> lane_lock(lane->mutex);
                if (!lane->finished) {
                    running += (running.empty() ? "" : ", ") + block_text(*lane);
                }
            }
            fault("%s: no block ended within %lld s; still running: %s", launch.kernel.c_str(),
                  static_cast<long long>(patience.count()), running.c_str());
        }
    }
}

// Waits for `done` under the lock; the watchdog reports `what` when it does not come.
template <class Done>
void wait_for(Block& block, std::unique_lock<std::mutex>& lock, Done done, const char* what) {
    if (!block.changed.wait_for(lock, block.launch->patience, done)) {
        fault("%s of %s: not every thread came within %lld s", what, block_text(block).c_str(),
              static_cast<long long>(block.launch->patience.count()));
    }
}

void barrier_left_behind(const Block& block) {
    fault("the barrier at %s:%d of %s is reached by %u of its %u threads; the others left the kernel",
          block.barrier_file, block.barrier_line, block_text(block).c_str(), block.arrived,
          block.launch->threads);
}

// A thread left the kernel: a barrier or an exchange that waits for it can never complete.
void depart(Block& block, unsigned int linear) {
    const std::unique_lock<std::mutex> lock(block.mutex);
    const Launch& launch = *block.launch;
    block.departed[linear] = true;
    ++block.departed_count;
    if (block.arrived > 0 && block.arrived + block.departed_count == launch.threads) {
        barrier_left_behind(block);
    }
    const unsigned int warp = linear / launch.warp_size;
    const WarpExchange& exchange = block.warps[warp];
    // Only while its warp still gathers values: once every lane has given its own, each reads and goes.
    if (exchange.arrived > 0 && exchange.read == 0 &&
        (exchange.mask >> (linear % launch.warp_size) & 1ULL) != 0) {
        fault("lane %u of warp %u of %s left the kernel while its warp exchanges values with it",
              linear % launch.warp_size, warp, block_text(block).c_str());
    }
    block.changed.notify_all();
}

void thread_stack(ThreadState& state) {
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) {
        return;
    }
    void* low = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attributes, &low, &size) == 0) {
        state.stack_low = reinterpret_cast<std::uintptr_t>(low);
        state.stack_high = state.stack_low + size;
    }
    pthread_attr_destroy(&attributes);
}

void run_thread(Block& lane, unsigned int linear) {
    const Launch& launch = *lane.launch;
    ThreadState state;
    state.launch = lane.launch;
    state.block = &lane;
    state.linear = linear;
    state.index = {linear % launch.block.x, linear / launch.block.x % launch.block.y,
                   linear / (launch.block.x * launch.block.y)};
    thread_stack(state);
    running_thread = &state;
    unsigned long long seen = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(lane.mutex);
            lane.next_block.wait(lock, [&] { return lane.generation != seen; });
            seen = lane.generation;
            if (lane.finished) {
                break;
            }
        }
        state.phase = 0;
        state.loops = nullptr;
        (*launch.body)();
        {
            const std::lock_guard<std::mutex> lock(lane.mutex);
            hand_over_accesses(state);
        }
        depart(lane, linear);
        const std::lock_guard<std::mutex> lock(lane.mutex);
        if (--lane.running == 0) {
            start_block(lane, true);
        }
    }
    running_thread = nullptr;
}

// The launch's blocks in the order drawn from the seed and the launch's number.
void draw_order(Launch& launch, std::uint64_t blocks) {
    {
        const std::lock_guard<std::mutex> lock(seed_mutex);
        choose_seed();
        launch.seed = order_seed;
        launch.number = next_launch++;
        if (blocks > 1 && !seed_printed) {
            seed_printed = true;
            std::fprintf(
                stderr,
                "krel_gpu_emulation: block order seed %llu (KREL_GPU_EMULATION_SEED=%llu repeats it)\n",
                static_cast<unsigned long long>(order_seed), static_cast<unsigned long long>(order_seed));
        }
    }
    launch.order.resize(blocks);
    for (std::uint64_t b = 0; b < blocks; ++b) {
        launch.order[b] = b;
    }
    std::mt19937_64 random(launch.seed + 0x9E3779B97F4A7C15ULL * (launch.number + 1));
    std::shuffle(launch.order.begin(), launch.order.end(), random);
}

}  // namespace

[[noreturn]] void fault(const char* format, ...) {
    // The first fault is the one reported; a thread that finds another meanwhile waits for the end.
    static std::mutex reporting;
    reporting.lock();
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    const ThreadState* thread = running_thread;
    if (thread != nullptr && thread->launch->order.size() > 1) {
        std::fprintf(stderr, "GPU emulation: %s (block order seed %llu, launch %llu)\n", text,
                     static_cast<unsigned long long>(thread->launch->seed), thread->launch->number);
    } else {
        std::fprintf(stderr, "GPU emulation: %s\n", text);
    }
    std::fflush(stderr);
    std::_Exit(3);
}

uint3 Launch::block_index(std::uint64_t ordinal) const {
    const std::uint64_t linear = order[ordinal];
    return {static_cast<unsigned int>(linear % grid.x), static_cast<unsigned int>(linear / grid.x % grid.y),
            static_cast<unsigned int>(linear / (1ULL * grid.x * grid.y))};
}

std::string describe(const Launch& launch, std::uint64_t ordinal, unsigned int linear) {
    const uint3 block = launch.block_index(ordinal);
    char text[128];
    std::snprintf(text, sizeof(text), "thread (%u, %u, %u) of block (%u, %u, %u)", linear % launch.block.x,
                  linear / launch.block.x % launch.block.y, linear / (launch.block.x * launch.block.y),
                  block.x, block.y, block.z);
    return text;
}

std::string describe(const ThreadState& thread) {
    return describe(*thread.launch, thread.block->ordinal, thread.linear);
}

void add_shared_region(Block& block, Region* region) {
    const unsigned int count = block.region_count.load(std::memory_order_relaxed);
    if (count == Block::kMaxRegions) {
        fault("%s declares more than %u shared arrays", block.launch->kernel.c_str(), Block::kMaxRegions);
    }
    block.regions[count] = region;
    block.region_count.store(count + 1, std::memory_order_release);
}

}  // namespace krel::gpu_emulation

using krel::gpu_emulation::Block;
using krel::gpu_emulation::fault;
using krel::gpu_emulation::Launch;
using krel::gpu_emulation::LoopPass;
using krel::gpu_emulation::running_thread;
using krel::gpu_emulation::ThreadState;

void krel_gpu_emulation_run(const char* api, unsigned int warp_size, dim3 grid, dim3 block,
                            std::size_t shared_bytes, const std::function<void()>& kernel,
                            const void* kernel_address) {
    if (running_thread != nullptr) {
        fault("%s launches a kernel", running_thread->launch->kernel.c_str());
    }
    krel::gpu_emulation::count_launch(api);
    const long number = krel::gpu_emulation::record_launch_shape(
        {grid.x, grid.y, grid.z, block.x, block.y, block.z, static_cast<unsigned long>(shared_bytes)});
    if (krel::gpu_emulation::refused_configuration(api, grid, block, shared_bytes) != nullptr) {
        krel::gpu_emulation::fail_launch(api);
        return;
    }
    const std::uint64_t blocks = std::uint64_t{grid.x} * grid.y * grid.z;
    Launch launch;
    launch.api = api;
    launch.kernel = krel::gpu_emulation::kernel_name(kernel_address);
    if (blocks > krel::gpu_emulation::kMaxBlocks) {
        fault("%s: a grid of %llu blocks is more than the emulation runs", launch.kernel.c_str(),
              static_cast<unsigned long long>(blocks));
    }
    launch.grid = grid;
    launch.block = block;
    launch.warp_size = warp_size;
    launch.threads = block.x * block.y * block.z;
    launch.shared_bytes = shared_bytes;
    launch.body = &kernel;
    launch.patience = krel::gpu_emulation::watchdog();
    krel::gpu_emulation::draw_order(launch, blocks);
    krel::gpu_emulation::prepare_checks(launch, kernel_address);
    const unsigned int lanes = static_cast<unsigned int>(std::min<std::uint64_t>(
        blocks, std::max(2U, std::min(krel::gpu_emulation::kMaxLanes,
                                      krel::gpu_emulation::kLaneThreads / launch.threads))));
    std::vector<std::thread> pool;
    pool.reserve(std::size_t{lanes} * launch.threads);
    for (unsigned int l = 0; l < lanes; ++l) {
        launch.lanes.push_back(std::make_unique<Block>());
        Block& lane = *launch.lanes.back();
        lane.launch = &launch;
        lane.warps.resize((launch.threads + warp_size - 1) / warp_size);
        lane.warp_accesses.resize(lane.warps.size());
        krel::gpu_emulation::start_block(lane, false);
    }
    for (const std::unique_ptr<Block>& lane : launch.lanes) {
        for (unsigned int linear = 0; linear < launch.threads; ++linear) {
            pool.emplace_back(krel::gpu_emulation::run_thread, std::ref(*lane), linear);
        }
    }
    krel::gpu_emulation::await_lanes(launch);
    for (std::thread& thread : pool) {
        thread.join();
    }
    long traffic[krel::gpu_emulation::kTrafficCounters];
    for (int c = 0; c < krel::gpu_emulation::kTrafficCounters; ++c) {
        traffic[c] = launch.traffic[c].load();
    }
    krel::gpu_emulation::record_launch_traffic(number, traffic);
}

uint3 krel_gpu_emulation_thread_idx() {
    return krel::gpu_emulation::running("threadIdx").index;
}

uint3 krel_gpu_emulation_block_idx() {
    // Written only between blocks, while no thread of the lane runs the kernel.
    return krel::gpu_emulation::running("blockIdx").block->index;
}

dim3 krel_gpu_emulation_block_dim() {
    return krel::gpu_emulation::running("blockDim").launch->block;
}

dim3 krel_gpu_emulation_grid_dim() {
    return krel::gpu_emulation::running("gridDim").launch->grid;
}

unsigned int krel_gpu_emulation_warp_size() {
    return krel::gpu_emulation::running("warpSize").launch->warp_size;
}

void* krel_gpu_emulation_dynamic_shared(int poison) {
    Block& block = *krel::gpu_emulation::running("dynamic shared memory").block;
    const std::lock_guard<std::mutex> lock(block.mutex);
    // The first declaration of the block names the element type; no thread has written before it.
    if (!block.dynamic_typed && block.dynamic != nullptr) {
        krel::gpu_emulation::poison(block.dynamic.get(), block.launch->shared_bytes, poison);
    }
    block.dynamic_typed = true;
    return block.dynamic.get();
}

void* krel_gpu_emulation_static_shared(const void* key, std::size_t bytes, int poison) {
    Block& block = *krel::gpu_emulation::running("a __shared__ array").block;
    const std::lock_guard<std::mutex> lock(block.mutex);
    auto found = block.arrays.find(key);
    if (found == block.arrays.end()) {
        auto storage = std::make_unique<unsigned char[]>(std::max<std::size_t>(bytes, 1));
        krel::gpu_emulation::poison(storage.get(), bytes, poison);
        const auto begin = reinterpret_cast<std::uintptr_t>(storage.get());
        auto region = std::make_unique<krel::gpu_emulation::Region>(begin, begin + bytes, "shared array");
        krel::gpu_emulation::add_shared_region(block, region.get());
        found = block.arrays.emplace(key, std::make_pair(std::move(storage), std::move(region))).first;
    }
    return found->second.first.get();
}

krel_gpu_emulation_loop::krel_gpu_emulation_loop(const char* file_, int line_) : file(file_), line(line_) {
    ThreadState* thread = running_thread;
    if (thread != nullptr) {
        outer = thread->loops;
        thread->loops = this;
        counted = true;
    }
}

krel_gpu_emulation_loop::~krel_gpu_emulation_loop() {
    if (counted) {
        running_thread->loops = outer;
    }
}

namespace krel::gpu_emulation {
namespace {

std::vector<LoopPass> loop_passes(const ThreadState& thread) {
    std::vector<LoopPass> passes;
    for (const krel_gpu_emulation_loop* loop = thread.loops; loop != nullptr; loop = loop->outer) {
        passes.push_back({loop->file, loop->line, loop->passes});
    }
    return passes;
}

// The first loop around the barrier whose pass differs between the instance and the arriving thread.
std::string pass_difference(const std::vector<LoopPass>& gathered, const std::vector<LoopPass>& arriving) {
    for (std::size_t k = 0; k < std::max(gathered.size(), arriving.size()); ++k) {
        if (k >= gathered.size() || k >= arriving.size()) {
            return "inside different loops";
        }
        if (!(gathered[k] == arriving[k])) {
            char text[512];
            std::snprintf(text, sizeof(text), "in passes %lu and %lu of the loop at %s:%d", gathered[k].pass,
                          arriving[k].pass, arriving[k].file, arriving[k].line);
            return text;
        }
    }
    return "";
}

}  // namespace
}  // namespace krel::gpu_emulation

void krel_gpu_emulation_syncthreads(const char* file, int line) {
    ThreadState& thread = krel::gpu_emulation::running("__syncthreads");
    Block& block = *thread.block;
    const Launch& launch = *thread.launch;
    std::vector<LoopPass> passes = krel::gpu_emulation::loop_passes(thread);
    std::unique_lock<std::mutex> lock(block.mutex);
    if (block.arrived == 0) {
        block.barrier_file = file;
        block.barrier_line = line;
        block.barrier_loops = std::move(passes);
        block.barrier_first = thread.linear;
    } else if (block.barrier_line != line || std::strcmp(block.barrier_file, file) != 0) {
        fault("threads of %s wait at two barriers, %s:%d and %s:%d",
              krel::gpu_emulation::block_text(block).c_str(), block.barrier_file, block.barrier_line, file,
              line);
    } else if (!(block.barrier_loops == passes)) {
        fault("%s: %s and %s wait at the barrier at %s:%d %s: one of them skipped it", launch.kernel.c_str(),
              krel::gpu_emulation::describe(launch, block.ordinal, block.barrier_first).c_str(),
              krel::gpu_emulation::describe(thread).c_str(), file, line,
              krel::gpu_emulation::pass_difference(block.barrier_loops, passes).c_str());
    }
    ++block.arrived;
    if (block.arrived + block.departed_count == launch.threads) {
        if (block.departed_count > 0) {
            krel::gpu_emulation::barrier_left_behind(block);
        }
        block.arrived = 0;
        ++block.phase;
        thread.phase = block.phase;
        block.changed.notify_all();
        return;
    }
    const std::uint32_t phase = block.phase;
    char what[320];
    std::snprintf(what, sizeof(what), "the barrier at %s:%d", file, line);
    krel::gpu_emulation::wait_for(
        block, lock, [&] { return block.phase != phase; }, what);
    thread.phase = block.phase;
}

void krel_gpu_emulation_shuffle_xor(unsigned long long mask, const void* in, void* out, std::size_t size,
                                    int lane_mask, int width) {
    ThreadState& thread = krel::gpu_emulation::running("__shfl_xor_sync");
    Block& block = *thread.block;
    const Launch& launch = *thread.launch;
    const unsigned int warp = thread.linear / launch.warp_size;
    const unsigned int lane = thread.linear % launch.warp_size;
    const unsigned int lanes = launch.lanes_in_warp(warp);
    const std::string where = krel::gpu_emulation::block_text(block);
    if (width <= 0 || static_cast<unsigned int>(width) > launch.warp_size ||
        !std::has_single_bit(static_cast<unsigned int>(width))) {
        fault("__shfl_xor_sync with width %d in warps of %u lanes", width, launch.warp_size);
    }
    const unsigned long long present = lanes >= 64 ? ~0ULL : (1ULL << lanes) - 1;
    if ((mask & ~present) != 0) {
        fault("__shfl_xor_sync mask 0x%llx of warp %u of %s names lanes it does not have (it has %u)", mask,
              warp, where.c_str(), lanes);
    }
    if ((mask >> lane & 1ULL) == 0) {
        fault("lane %u of warp %u of %s calls __shfl_xor_sync with mask 0x%llx, which leaves it out", lane,
              warp, where.c_str(), mask);
    }
    unsigned int source = lane ^ static_cast<unsigned int>(lane_mask);
    if (source / width != lane / width || source >= lanes) {
        source = lane;
    }
    if ((mask >> source & 1ULL) == 0) {
        fault("lane %u of warp %u of %s reads lane %u, which mask 0x%llx leaves out", lane, warp,
              where.c_str(), source, mask);
    }
    std::unique_lock<std::mutex> lock(block.mutex);
    krel::gpu_emulation::WarpExchange& exchange = block.warps[warp];
    for (unsigned int other = 0; other < lanes; ++other) {
        if ((mask >> other & 1ULL) != 0 && block.departed[warp * launch.warp_size + other]) {
            fault("__shfl_xor_sync mask 0x%llx of warp %u of %s names lane %u, which left the kernel", mask,
                  warp, where.c_str(), other);
        }
    }
    // A lane that is quicker than the others waits until the last exchange has been read.
    krel::gpu_emulation::wait_for(
        block, lock, [&] { return exchange.read == 0; }, "a warp exchange");
    if (exchange.arrived == 0) {
        exchange.mask = mask;
    } else if (exchange.mask != mask) {
        fault("lanes of warp %u of %s exchange with masks 0x%llx and 0x%llx at once", warp, where.c_str(),
              exchange.mask, mask);
    }
    std::memcpy(exchange.slots[lane], in, size);
    const unsigned int participants = static_cast<unsigned int>(std::popcount(mask));
    const unsigned long long generation = exchange.generation;
    if (++exchange.arrived == participants) {
        ++exchange.generation;
        exchange.read = participants;
        block.changed.notify_all();
    } else {
        krel::gpu_emulation::wait_for(
            block, lock, [&] { return exchange.generation != generation; }, "a warp exchange");
    }
    std::memcpy(out, exchange.slots[source], size);
    if (--exchange.read == 0) {
        exchange.arrived = 0;
        block.changed.notify_all();
    }
}

void krel_gpu_emulation_trap(const char* file, int line) {
    if (running_thread == nullptr) {
        fault("device trap at %s:%d outside a kernel", file, line);
    }
    fault("device trap at %s:%d in %s, %s", file, line, running_thread->launch->kernel.c_str(),
          krel::gpu_emulation::describe(*running_thread).c_str());
}

unsigned int krel_gpu_emulation_hip_warp_size() {
    const char* text = std::getenv("VEXO_ROCM_WAVEFRONT_SIZE");
    const long size = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
    return size == 32 || size == 64 ? static_cast<unsigned int>(size) : 64;
}

unsigned long long krel_gpu_emulation_seed(void) {
    const std::lock_guard<std::mutex> lock(krel::gpu_emulation::seed_mutex);
    krel::gpu_emulation::choose_seed();
    return krel::gpu_emulation::order_seed;
}

void krel_gpu_emulation_set_seed(unsigned long long seed) {
    const std::lock_guard<std::mutex> lock(krel::gpu_emulation::seed_mutex);
    krel::gpu_emulation::order_seed = seed;
    krel::gpu_emulation::seed_chosen = true;
    krel::gpu_emulation::next_launch = 0;
}
