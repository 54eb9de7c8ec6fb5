// The kernel emulation held to what a device demands, on small hand-written kernels built into one emulated
// library: a fault a device would punish ends the run with its "GPU emulation: " line (a race between two
// blocks or two threads of a block, memory no launch may reach, a barrier one thread skips, a trap, a
// deadlock, a launch from a kernel), shared memory starts poisoned and belongs to one block, blocks run at
// the same time, and the launch refuses the shapes each runtime refuses. Every failing kernel has a twin
// that does it right and runs through.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hand_written_kernels.h"
#include "krel/testing/gpu_emulation.h"

namespace krel::codegen::testing::kernel_emulation {
namespace {

// The invalid-configuration error of both runtimes.
constexpr int kInvalidConfiguration = 9;

// The kernels, as a kernel file of a generated program would hold them.
constexpr const char* kKernels = R"(#include "cases.h"

#include <chrono>

// The leader of every block adds one to the slot.
__global__ void merge_atomic(double* slot) {
    if (threadIdx.x == 0) {
        atomicAdd(slot, 1.0);
    }
}
__global__ void merge_plain(double* slot) {
    if (threadIdx.x == 0) {
        *slot = *slot + 1.0;
    }
}

// Every thread of the block writes one word; a barrier, then the leader reads it.
__global__ void one_word(int* out) {
    __shared__ int word;
    word = threadIdx.x;
    __syncthreads();
    if (threadIdx.x == 0) {
        out[0] = word;
    }
}

// Each thread writes its own word and reads its neighbour's, with or without a barrier between.
__global__ void neighbour_unordered(int* out) {
    __shared__ int words[64];
    words[threadIdx.x] = threadIdx.x;
    out[threadIdx.x] = words[(threadIdx.x + 1) % 64];
}
__global__ void neighbour_ordered(int* out) {
    __shared__ int words[64];
    words[threadIdx.x] = threadIdx.x;
    __syncthreads();
    out[threadIdx.x] = words[(threadIdx.x + 1) % 64];
}

// Shared memory read before it is written, then written: what every block reads is the poison.
__global__ void shared_first(float* f, double* d, int* i) {
    __shared__ float fs[32];
    __shared__ double ds[32][1];
    __shared__ int is[32];
    const int at = blockIdx.x * 32 + threadIdx.x;
    f[at] = fs[threadIdx.x];
    d[at] = ds[threadIdx.x][0];
    i[at] = is[threadIdx.x];
    fs[threadIdx.x] = 7;
    ds[threadIdx.x][0] = 7;
    is[threadIdx.x] = 7;
}
__global__ void dynamic_first(float* f) {
    extern __shared__ float dynamic[];
    const int at = blockIdx.x * 32 + threadIdx.x;
    f[at] = dynamic[threadIdx.x];
    dynamic[threadIdx.x] = 7;
}

// Doubles each element the thread owns, one per thread.
__global__ void twice(double* x) {
    x[threadIdx.x] = 2 * x[threadIdx.x];
}

// A device heap block used and freed, or used after its free.
__global__ void heap(double* out, int after_free) {
    double* local = static_cast<double*>(malloc(2 * sizeof(double)));
    local[1] = threadIdx.x;
    if (after_free == 0) {
        out[threadIdx.x] = local[1];
    }
    free(local);
    if (after_free != 0) {
        out[threadIdx.x] = local[1];
    }
}

// Three barriers each: every thread in the same passes, or thread 0 skipping the first pass's and making
// up for it with a pass more.
__global__ void barriers_in_step(int* out) {
    for (int pass = 0; pass < 3; ++pass) {
        __syncthreads();
    }
    out[threadIdx.x] = 1;
}
__global__ void barrier_skipped(int* out) {
    const int passes = threadIdx.x == 0 ? 4 : 3;
    for (int pass = 0; pass < passes; ++pass) {
        if (pass != 0 || threadIdx.x != 0) {
            __syncthreads();
        }
    }
    out[threadIdx.x] = 1;
}

// Block b raises its flag and waits, ten seconds at most, for the other block's: only blocks running at
// the same time both see the other's. (The clock is the host's: this kernel is the emulation's alone.)
__global__ void hand_off(int* flags, int* seen) {
    if (threadIdx.x == 0) {
        atomicAdd(&flags[blockIdx.x], 1);
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        int other = 0;
        while (other == 0 && std::chrono::steady_clock::now() < give_up) {
            other = atomicAdd(&flags[1 - blockIdx.x], 0);
        }
        seen[blockIdx.x] = other;
    }
}

__global__ void trapping() {
    if (threadIdx.x == 3) {
        __trap();
    }
}

// Thread 0 waits for a flag nobody raises; the others wait at the barrier for it.
__global__ void deadlock(int* flag) {
    if (threadIdx.x == 0) {
        while (atomicAdd(flag, 0) == 0) {
        }
    }
    __syncthreads();
}

// Thread 0 waits for a flag nobody raises; the others leave the kernel.
__global__ void spinning(int* flag) {
    if (threadIdx.x == 0) {
        while (atomicAdd(flag, 0) == 0) {
        }
    }
}

__global__ void nothing() {}
__global__ void launching() {
    krel_cuda_launch(nothing, dim3(1), dim3(1), 0);
}
)";

// Both other texts include this one as cases.h. The host entries launch through these
// declarations, so each must match its definition in kKernels. A new kernel needs a definition
// there, a declaration here and, to be launched by a test, an entry in kMain.
constexpr const char* kHeader = R"(#pragma once
#include <cstdint>
__global__ void merge_atomic(double* slot);
__global__ void merge_plain(double* slot);
__global__ void one_word(int* out);
__global__ void neighbour_unordered(int* out);
__global__ void neighbour_ordered(int* out);
__global__ void shared_first(float* f, double* d, int* i);
__global__ void dynamic_first(float* f);
__global__ void twice(double* x);
__global__ void heap(double* out, int after_free);
__global__ void barriers_in_step(int* out);
__global__ void barrier_skipped(int* out);
__global__ void hand_off(int* flags, int* seen);
__global__ void trapping();
__global__ void deadlock(int* flag);
__global__ void spinning(int* flag);
__global__ void nothing();
__global__ void launching();
)";

// The entries: each launches its kernel as generated host code does and returns the launch's error.
constexpr const char* kMain = R"(#include "cases.h"
#include <hip/hip_runtime.h>
extern "C" {
int run_merge_atomic(double* slot) { merge_atomic<<<dim3(8), dim3(32)>>>(slot); return cudaGetLastError(); }
int run_merge_plain(double* slot) { merge_plain<<<dim3(8), dim3(32)>>>(slot); return cudaGetLastError(); }
int run_one_word(int* out) { one_word<<<dim3(1), dim3(64)>>>(out); return cudaGetLastError(); }
int run_neighbour_unordered(int* out) { neighbour_unordered<<<dim3(1), dim3(64)>>>(out); return cudaGetLastError(); }
int run_neighbour_ordered(int* out) { neighbour_ordered<<<dim3(1), dim3(64)>>>(out); return cudaGetLastError(); }
int run_shared_first(float* f, double* d, int* i) {
    shared_first<<<dim3(8), dim3(32)>>>(f, d, i);
    return cudaGetLastError();
}
int run_dynamic_first(float* f) { dynamic_first<<<dim3(8), dim3(32), 32 * sizeof(float)>>>(f); return cudaGetLastError(); }
int run_twice(double* x, int threads) { twice<<<dim3(1), dim3(threads)>>>(x); return cudaGetLastError(); }
int run_heap(double* out, int after_free, int threads) {
    heap<<<dim3(1), dim3(threads)>>>(out, after_free);
    return cudaGetLastError();
}
void* allocate(size_t bytes) {
    void* buffer = nullptr;
    return cudaMalloc(&buffer, bytes) == cudaSuccess ? buffer : nullptr;
}
int release(void* buffer) { return cudaFree(buffer); }
void* allocate_hip(size_t bytes) {
    void* buffer = nullptr;
    return hipMalloc(&buffer, bytes) == hipSuccess ? buffer : nullptr;
}
int run_barriers_in_step(int* out) { barriers_in_step<<<dim3(1), dim3(64)>>>(out); return cudaGetLastError(); }
int run_barrier_skipped(int* out) { barrier_skipped<<<dim3(1), dim3(64)>>>(out); return cudaGetLastError(); }
int run_hand_off(int* flags, int* seen) { hand_off<<<dim3(2), dim3(1)>>>(flags, seen); return cudaGetLastError(); }
int run_trapping() { trapping<<<dim3(2), dim3(8)>>>(); return cudaGetLastError(); }
int run_deadlock(int* flag) { deadlock<<<dim3(1), dim3(8)>>>(flag); return cudaGetLastError(); }
int run_spinning(int* flag) { spinning<<<dim3(1), dim3(8)>>>(flag); return cudaGetLastError(); }
int run_launching() { launching<<<dim3(1), dim3(1)>>>(); return cudaGetLastError(); }
int cuda_shape(unsigned gx, unsigned gy, unsigned gz, unsigned bx, unsigned by, unsigned bz) {
    nothing<<<dim3(gx, gy, gz), dim3(bx, by, bz)>>>();
    return cudaGetLastError();
}
int hip_shape(unsigned gx, unsigned gy, unsigned gz, unsigned bx, unsigned by, unsigned bz) {
    hipLaunchKernelGGL(nothing, dim3(gx, gy, gz), dim3(bx, by, bz), 0, 0);
    return hipGetLastError();
}
}
)";

// Hands the three texts to the fixture template. The right-hand sides are qualified with the
// namespace because the members have the same names and would otherwise hide the constants they
// are set from.
struct KernelEmulationCases {
    // This name also stands in the texts' include of cases.h and in the file pattern of the fault
    // lines (cases_kernels.cu.emulated.cpp), so a change here has to be made there too.
    static constexpr const char* kName = "cases";
    static constexpr const char* kHeader = kernel_emulation::kHeader;
    static constexpr const char* kMain = kernel_emulation::kMain;
    static constexpr const char* kKernels = kernel_emulation::kKernels;
};

// The base class builds the library in SetUp when no earlier test of the suite has done so, resets
// the emulation before each test, and drops the library after the last one.
class KernelEmulation : public HandWrittenKernels<KernelEmulationCases> {
protected:
    // Looks up one of kMain's extern "C" entries by name. Such a symbol carries no parameter
    // types, so the caller must spell the same signature as kMain. It may be called only after
    // SetUp has filled `library_`.
    template <class Function> static Function* entry(const std::string& name) {
        return library_->entry<Function>(name);
    }
};

// A faulting case ends the process with its line (an extended regular expression) and status 3.
struct Fault {
    const char* name;
    // Runs in the child process of a death test, so an environment variable it sets or memory it
    // leaves allocated does not reach the other cases.
    std::function<void()> run;
    // Without the "GPU emulation: " prefix, which the loop over the cases puts in front.
    std::string line;
};

// The entry run on `array`, adopted as the caller's device memory; the array as the kernel left it.
template <class T, class... Rest>
std::vector<T> on_device(const krel::testing::LoadedLibrary& library, const char* name, std::vector<T> array,
                         Rest... rest) {
    // The kernel works directly on the vector's storage, so the vector must not grow or be
    // reassigned between the adoption and the launch. `device` stays in scope over the launch.
    krel::testing::AdoptedDeviceArrays device;
    device.adopt(array);
    // The entry's type is deduced from the trailing arguments: passing 4 to run_twice forms
    // int(double*, int). An argument of another type, such as 4u, would call the entry through a
    // type it does not have. A launch error is recorded as a failure, and the array is still
    // returned.
    EXPECT_EQ(library.entry<int(T*, Rest...)>(name)(array.data(), rest...), 0) << name;
    return array;
}

// Each fault runs in a child process of its own, because it ends the process; the twins then run
// in the test process itself, where their results can be compared.
TEST_F(KernelEmulation, WhatADeviceWouldPunishEndsTheRunWithItsLine) {
    const krel::testing::LoadedLibrary& l = *library_;
    // Parentheses are escaped because the text is a regular expression. Which thread is caught
    // first depends on scheduling, so the x coordinates stay open. The y and z coordinates are
    // always 0, since the faulting launches spread blocks and threads along x alone.
    const std::string thread = "thread \\([0-9]+, 0, 0\\) of block \\([0-9]+, 0, 0\\)";
    // The file is the emulated form of the kernel text. Its line number is left open, so adding
    // lines to kKernels does not break the patterns.
    const std::string file = ".*cases_kernels.cu.emulated.cpp:[0-9]+";
    const std::string race = "with no barrier between them: a data race";
    // Shared by the cases in which a kernel touches memory it has no right to: host memory, freed
    // memory, the other runtime's memory, or an address past the end.
    const std::string outside = ", which is not inside a live device allocation of the CUDA runtime, the "
                                "block's shared memory or the "
                                "device heap";
    // Where two threads clash, the patterns accept either order of discovery. In barrier_skipped,
    // for example, thread 0 first waits in its second loop pass while the others wait in their
    // first, so passes 1 and 2 may be named either way round.
    const std::vector<Fault> faults{
        {"a lost atomic between blocks", [&] { on_device(l, "run_merge_plain", std::vector<double>{0}); },
         "kernel merge_plain: " + thread +
             " (reads|writes) 8 bytes at 0x[0-9a-f]+ \\(byte 0 of the device "
             "allocation of 8 bytes at 0x[0-9a-f]+\\) that (threads of several blocks, )?" +
             thread + "( among them,)? (read|wrote) " + race},
        {"two threads of a block writing one word between barriers",
         [&] { on_device(l, "run_one_word", std::vector<int>(1)); },
         "kernel one_word: " + thread +
             " writes 4 bytes at 0x[0-9a-f]+ \\(byte 0 of the shared array of 4 bytes "
             "at 0x[0-9a-f]+\\) that " +
             thread + " wrote " + race},
        {"a write and another thread's read with no barrier between",
         [&] { on_device(l, "run_neighbour_unordered", std::vector<int>(64)); },
         "kernel neighbour_unordered: " + thread +
             " (reads|writes) 4 bytes .* of the shared array of 256 bytes .* "
             "that " +
             thread + " (wrote|read) " + race},
        {"a host pointer as kernel argument",
         [&] {
             // This vector is deliberately not adopted, so the emulation does not know it as
             // device memory. The kernel reads its element before writing it, which is why the
             // line says "reads".
             std::vector<double> host(4, 1.0);
             entry<int(double*, int)>("run_twice")(host.data(), 4);
         },
         "kernel twice: " + thread + " reads 8 bytes at 0x[0-9a-f]+" + outside},
        {"a freed device buffer",
         [&] {
             // Allocates 32 bytes, frees them and launches on the stale pointer. Should the
             // release fail, ASSERT_EQ leaves the lambda, the child exits with status 0 and the
             // case fails on its status.
             void* buffer = entry<void*(std::size_t)>("allocate")(4 * sizeof(double));
             ASSERT_EQ(entry<int(void*)>("release")(buffer), 0);
             entry<int(double*, int)>("run_twice")(static_cast<double*>(buffer), 4);
         },
         "kernel twice: " + thread + " reads 8 bytes at 0x[0-9a-f]+" + outside},
        {"a buffer of the other runtime",
         [&] {
             // The buffer is live, but it came from hipMalloc while the kernel is launched through
             // CUDA. The expected line shows that each runtime's allocations are looked up
             // separately.
             void* buffer = entry<void*(std::size_t)>("allocate_hip")(4 * sizeof(double));
             entry<int(double*, int)>("run_twice")(static_cast<double*>(buffer), 4);
         },
         "kernel twice: " + thread + " reads 8 bytes at 0x[0-9a-f]+" + outside},
        {"a read past the buffer",
         [&] {
             // The buffer holds four doubles, bytes 0 to 31, but five threads run. Threads 0 to 3
             // stay inside and thread 4 reads bytes 32 to 39, so this pattern can name the exact
             // thread.
             void* buffer = entry<void*(std::size_t)>("allocate")(4 * sizeof(double));
             entry<int(double*, int)>("run_twice")(static_cast<double*>(buffer), 5);
         },
         "kernel twice: thread \\(4, 0, 0\\) of block \\(0, 0, 0\\) reads 8 bytes at 0x[0-9a-f]+" + outside},
        // One thread, so that no other thread's malloc takes the freed block again meanwhile.
        {"a device heap block used after its free",
         [&] { on_device(l, "run_heap", std::vector<double>(8), 1, 1); },
         "kernel heap: thread \\(0, 0, 0\\) of block \\(0, 0, 0\\) reads 8 bytes at 0x[0-9a-f]+" + outside},
        {"a barrier skipped in one loop pass",
         [&] { on_device(l, "run_barrier_skipped", std::vector<int>(64)); },
         "kernel barrier_skipped: " + thread + " and " + thread + " wait at the barrier at " + file +
             " in passes [12] and [12] of the loop at " + file + ": one of them skipped it"},
        {"a trap", [&] { entry<int()>("run_trapping")(); },
         "device trap at " + file + " in kernel trapping, thread \\(3, 0, 0\\) of block \\([01], 0, 0\\)"},
        {"a deadlock at a barrier",
         [&] {
             // Shortens the watchdog so that the case ends quickly. The flag starts at 0 and stays
             // there: thread 0 polls it forever while the other seven threads wait at the barrier,
             // which the expected line reports after 1 s.
             setenv("KREL_GPU_EMULATION_WATCHDOG_SECONDS", "1", 1);
             on_device(l, "run_deadlock", std::vector<int>(1));
         },
         "the barrier at " + file + " of block \\(0, 0, 0\\): not every thread came within 1 s"},
        {"a thread that never leaves the kernel",
         [&] {
             // Here nobody waits at a barrier: seven threads leave the kernel and thread 0 keeps
             // polling, so what is missing is the end of the block. With the same setting of 1,
             // the expected line names 2 s for this limit.
             setenv("KREL_GPU_EMULATION_WATCHDOG_SECONDS", "1", 1);
             on_device(l, "run_spinning", std::vector<int>(1));
         },
         "kernel spinning: no block ended within 2 s; still running: block \\(0, 0, 0\\)"},
        {"a kernel that launches a kernel", [&] { entry<int()>("run_launching")(); },
         "kernel launching launches a kernel"},
    };
    // `fault` and the library reference captured by the lambdas both outlive the loop, so each
    // child process can run its case straight from the list.
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        // The exit with status 0 is reached only when the kernel ran through without a fault; it
        // turns a missed fault into a wrong status. The pattern is searched for within the child's
        // stderr, so other output around the line does no harm.
        EXPECT_EXIT(
            {
                fault.run();
                std::exit(0);
            },
            ::testing::ExitedWithCode(3), std::string("GPU emulation: ") + fault.line);
    }
    // Their twins, which do it right.
    EXPECT_EQ(on_device(l, "run_merge_atomic", std::vector<double>{3}), std::vector<double>{11});
    // What each thread should read once the barrier has ordered the writes: thread 0 gets 1,
    // thread 62 gets 63, and thread 63 wraps round to 0.
    std::vector<int> neighbours(64);
    for (int t = 0; t < 64; ++t) {
        neighbours[t] = (t + 1) % 64;
    }
    EXPECT_EQ(on_device(l, "run_neighbour_ordered", std::vector<int>(64)), neighbours);
    // Four threads for four elements, each turning 1.5 into 3; this is the kernel of the memory
    // faults above, now on an adopted array with a matching thread count.
    EXPECT_EQ(on_device(l, "run_twice", std::vector<double>(4, 1.5), 4), std::vector<double>(4, 3));
    // With after_free 0 each of the eight threads reads its heap block before freeing it. Every
    // thread has its own block, so element t holds t and no thread sees another's value.
    EXPECT_EQ(on_device(l, "run_heap", std::vector<double>(8), 0, 8),
              (std::vector<double>{0, 1, 2, 3, 4, 5, 6, 7}));
    // The ones are written after the loop, so 64 of them show that each thread passed all three
    // barriers.
    EXPECT_EQ(on_device(l, "run_barriers_in_step", std::vector<int>(64)), std::vector<int>(64, 1));
}

// Reading shared memory before writing it gives the poison, in every block and launch: each block has its
// own, made when it starts (more blocks than run at a time, so that blocks follow others on their threads).
void expect_poisoned_shared_memory(const krel::testing::LoadedLibrary& library) {
    // Must match the launches in kMain, 8 blocks of 32 threads: the kernels write element block *
    // 32 + thread, so block 7, thread 31 fills the last one, 255.
    constexpr std::size_t kThreads = 8 * 32;
    // The arrays start as zeros, which are neither NaN nor the integer poison, so an element that
    // no thread wrote fails the checks below.
    std::vector<float> f(kThreads);
    std::vector<double> d(kThreads);
    std::vector<int> i(kThreads);
    std::vector<float> dynamic(kThreads);
    krel::testing::AdoptedDeviceArrays device;
    // All four arrays are adopted up front, as the two kernels launched in each round write to
    // them.
    device.adopt(f).adopt(d).adopt(i).adopt(dynamic);
    // The kernels store 7 in shared memory after reading it. A block that inherited memory from an
    // earlier block or from the first launch would therefore report 7 instead of the poison.
    for (int launch = 0; launch < 2; ++launch) {
        SCOPED_TRACE("launch " + std::to_string(launch));
        // A failed ASSERT returns from this helper only, so the calling test goes on with its next
        // part.
        ASSERT_EQ(library.entry<int(float*, double*, int*)>("run_shared_first")(f.data(), d.data(), i.data()),
                  0);
        ASSERT_EQ(library.entry<int(float*)>("run_dynamic_first")(dynamic.data()), 0);
        for (std::size_t t = 0; t < kThreads; ++t) {
            std::uint32_t f_bits = 0, dynamic_bits = 0;
            std::uint64_t d_bits = 0;
            // The bits are copied out because comparing values says nothing about a NaN, which is
            // unequal even to itself, and reading a float through an integer pointer would break
            // the aliasing rules.
            std::memcpy(&f_bits, &f[t], sizeof(f_bits));
            std::memcpy(&d_bits, &d[t], sizeof(d_bits));
            std::memcpy(&dynamic_bits, &dynamic[t], sizeof(dynamic_bits));
            // Signalling NaNs under floating elements: the quiet bit clear.
            EXPECT_TRUE(std::isnan(f[t]) && (f_bits & 0x00400000U) == 0) << t << ": " << std::hex << f_bits;
            // The quiet bit is the top bit of the mantissa: bit 22 in a float, bit 51 in a double,
            // hence the different masks.
            EXPECT_TRUE(std::isnan(d[t]) && (d_bits & 0x0008000000000000ULL) == 0)
                << t << ": " << std::hex << d_bits;
            EXPECT_TRUE(std::isnan(dynamic[t]) && (dynamic_bits & 0x00400000U) == 0)
                << t << ": " << std::hex << dynamic_bits;
            // Integers have a pattern of their own. Read as a float, 0xA5A5A5A5 would be an
            // ordinary number and not a NaN, so it could not serve for the floating arrays. The
            // cast avoids comparing a negative int with an unsigned constant.
            EXPECT_EQ(static_cast<std::uint32_t>(i[t]), 0xA5A5A5A5U) << t;
        }
    }
}

// The shapes each runtime's devices refuse, as the invalid-configuration error of the launch check.
void expect_refused_shapes(const krel::testing::LoadedLibrary& library) {
    struct Shape {
        // Also the first half of the entry's name: "cuda" leads to cuda_shape, "hip" to hip_shape.
        const char* api;  // "cuda", "hip"
        // The number of blocks along x, y and z.
        unsigned grid[3];
        // The number of threads in one block along x, y and z; their product is limited as well as
        // each extent.
        unsigned block[3];
        bool accepted;
    };
    // HIP takes any number of blocks along an axis but counts the threads along it in 32 bits: 2^22
    // blocks of 1024 are one too many.
    const std::vector<Shape> shapes{
        {"cuda", {1, 1, 1}, {1024, 1, 1}, true},       {"hip", {1, 1, 1}, {1024, 1, 1}, true},
        {"cuda", {1, 1, 1}, {1, 1024, 1}, true},       {"hip", {1, 1, 1}, {1, 1024, 1}, true},
        {"cuda", {1, 1, 1}, {1, 1, 64}, true},         {"cuda", {1, 1, 1}, {1, 1, 65}, false},
        {"cuda", {1, 1, 1}, {1, 1, 128}, false},       {"hip", {1, 1, 1}, {1, 1, 128}, true},
        {"hip", {1, 1, 1}, {1, 1, 1024}, true},        {"cuda", {1, 1, 1}, {1025, 1, 1}, false},
        {"hip", {1, 1, 1}, {1025, 1, 1}, false},       {"cuda", {1, 1, 1}, {1, 1025, 1}, false},
        {"hip", {1, 1, 1}, {1, 1025, 1}, false},       {"hip", {1, 1, 1}, {1, 1, 1025}, false},
        {"cuda", {1, 1, 1}, {32, 32, 1}, true},        {"cuda", {1, 1, 1}, {32, 33, 1}, false},
        {"hip", {1, 1, 1}, {32, 33, 1}, false},        {"cuda", {1, 1, 1}, {0, 1, 1}, false},
        {"hip", {0, 1, 1}, {1, 1, 1}, false},          {"cuda", {1, 2, 1}, {1, 1, 1}, true},
        {"cuda", {1, 65536, 1}, {1, 1, 1}, false},     {"cuda", {1, 1, 65536}, {1, 1, 1}, false},
        {"hip", {1, 65536, 1}, {1, 1, 1}, true},       {"hip", {4194304, 1, 1}, {1024, 1, 1}, false},
        {"hip", {1, 4194304, 1}, {1, 1024, 1}, false}, {"hip", {1, 1, 16777216}, {1, 1, 256}, false},
    };
    using Launch = int(unsigned, unsigned, unsigned, unsigned, unsigned, unsigned);
    // Accepted rows follow refused ones for both runtimes, so the table also demands that the
    // error of one launch does not show up in the result of the next.
    for (const Shape& s : shapes) {
        SCOPED_TRACE(std::string(s.api) + ": grid (" + std::to_string(s.grid[0]) + ", " +
                     std::to_string(s.grid[1]) + ", " + std::to_string(s.grid[2]) + "), block (" +
                     std::to_string(s.block[0]) + ", " + std::to_string(s.block[1]) + ", " +
                     std::to_string(s.block[2]) + ")");
        // Passes the grid before the block, in the order of kMain's parameters. The launched
        // kernel is empty and takes no arguments, so the result depends on the shape alone.
        EXPECT_EQ(library.entry<Launch>(std::string(s.api) + "_shape")(s.grid[0], s.grid[1], s.grid[2],
                                                                       s.block[0], s.block[1], s.block[2]),
                  s.accepted ? 0 : kInvalidConfiguration);
    }
}

// What runs through: poisoned shared memory, blocks that hand off to each other, the launch shapes.
TEST_F(KernelEmulation, SharedMemoryIsPoisonedBlocksRunAtOnceAndLaunchesTakeTheRuntimesShapes) {
    {
        // Each part has its own braces so that its trace text ends with it and does not label
        // failures of the next part.
        SCOPED_TRACE("shared memory");
        expect_poisoned_shared_memory(*library_);
    }
    {
        SCOPED_TRACE("blocks at the same time");
        // Both vectors start at zero: a flag of 0 means that its block has not arrived, and a 0
        // left in `seen` means that a block gave up waiting.
        std::vector<int> flags(2), seen(2);
        krel::testing::AdoptedDeviceArrays device;
        device.adopt(flags).adopt(seen);
        // Launches two blocks of one thread each. Each raises its own flag and then polls the
        // other's by atomically adding 0, which reads the flag without a data race.
        ASSERT_EQ(entry<int(int*, int*)>("run_hand_off")(flags.data(), seen.data()), 0);
        // Had the blocks run one after the other, the first would have given up after ten seconds
        // and stored 0, while the second would have found the flag already raised; so one of the
        // two elements would be 0.
        EXPECT_EQ(seen, (std::vector<int>{1, 1}));
    }
    // Needs no trace here, since the helper labels each shape itself.
    expect_refused_shapes(*library_);
}

}  // namespace
}  // namespace krel::codegen::testing::kernel_emulation
