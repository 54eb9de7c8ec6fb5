/* The kernel half of the GPU stand-in, test support only (tests/support/gpu_emulation/README.md): what
   generated CUDA and HIP kernels use of the device, so that their files compile as plain C++ and run on
   the host. A launch runs the blocks of its grid one after another and the threads of a block as host
   threads; threadIdx, blockIdx, blockDim and gridDim are each thread's own; __shared__ storage is the
   block's; __syncthreads() is a barrier of the block that reports a barrier not every thread reaches;
   __shfl_xor_sync exchanges values within a warp of consecutive threads; atomicAdd and atomicCAS are atomic
   read-modify-writes. A fault of the kernel (a divergent barrier, a mask naming absent lanes, a trap) is
   reported on standard error with "GPU emulation: " and ends the process with status 3.

   Kernel files are compiled with KREL_GPU_EMULATION_DEVICE defined: there malloc and free are the
   device's (host memory, counted apart), __trap() and __builtin_trap() report a trap, and max and min
   exist as on the device. Included by cuda_runtime.h and hip/hip_runtime.h; C++ only. */
#pragma once

#ifdef __cplusplus

/* Everything a generated file includes comes first: the device's malloc and free below are macros. */
#include <alloca.h>
#include <malloc.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

struct uint3 {
    unsigned int x, y, z;
};

struct dim3 {
    unsigned int x, y, z;
    constexpr dim3(unsigned int x_ = 1, unsigned int y_ = 1, unsigned int z_ = 1) : x(x_), y(y_), z(z_) {}
};

/* The launch: the kernel call for every thread of every block. `api` ("CUDA", "HIP") names the runtime
   whose last error an invalid configuration sets (a dimension of 0, more than 1024 threads per block,
   more than 48 KiB of dynamic shared memory); `warp_size` is the number of consecutive threads that
   __shfl_xor_sync exchanges among; `shared_bytes` sizes the block's dynamic shared memory. */
void krel_gpu_emulation_run(const char* api, unsigned int warp_size, dim3 grid, dim3 block,
                            std::size_t shared_bytes, const std::function<void()>& kernel);

/* The running block's dynamic shared memory, exactly the launch's byte count (null for 0), which an
   `extern __shared__ T name[];` of a kernel file names (tests/support/krel/testing/gpu_kernel_build.h
   rewrites that declaration, which is no C++, into a pointer to it); outside a kernel a fault. */
void* krel_gpu_emulation_dynamic_shared();

/* The running thread's indices and the launch's extents; outside a kernel a fault. */
const uint3& krel_gpu_emulation_thread_idx();
const uint3& krel_gpu_emulation_block_idx();
const dim3& krel_gpu_emulation_block_dim();
const dim3& krel_gpu_emulation_grid_dim();
unsigned int krel_gpu_emulation_warp_size();

void krel_gpu_emulation_syncthreads(const char* file, int line);
/* The value of lane (own lane ^ lane_mask) into `out`, `size` bytes (at most 16), among the lanes of `mask`.
 */
void krel_gpu_emulation_shuffle_xor(unsigned long long mask, const void* in, void* out, std::size_t size,
                                    int lane_mask, int width);
[[noreturn]] void krel_gpu_emulation_trap(const char* file, int line);

extern "C" {
/* Device malloc and free: host memory, counted as "deviceMalloc" and "deviceFree";
   KREL_GPU_EMULATION_FAIL_DEVICE_MALLOC=n makes the n-th since the last reset return null. */
void* krel_gpu_emulation_device_malloc(std::size_t bytes);
void krel_gpu_emulation_device_free(void* pointer);
}

/* The warp size of a HIP launch: VEXO_ROCM_WAVEFRONT_SIZE when it is 32 or 64, as the code generator reads
   it, else 64. */
unsigned int krel_gpu_emulation_hip_warp_size();

#define threadIdx (krel_gpu_emulation_thread_idx())
#define blockIdx (krel_gpu_emulation_block_idx())
#define blockDim (krel_gpu_emulation_block_dim())
#define gridDim (krel_gpu_emulation_grid_dim())
#define warpSize (static_cast<int>(krel_gpu_emulation_warp_size()))

#define __global__
#define __device__
#define __host__
#define __forceinline__ inline
/* One block runs at a time, so storage of the function is the running block's. */
#define __shared__ static

#define __syncthreads() krel_gpu_emulation_syncthreads(__FILE__, __LINE__)

/* Fused multiply-add rounding once to nearest, as the device's is. */
inline float __fmaf_rn(float a, float b, float c) {
    return std::fma(a, b, c);
}

template <class T> T __shfl_xor_sync(unsigned long long mask, T value, int lane_mask, int width = warpSize) {
    static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= 16, "a shuffle exchanges registers");
    T result;
    krel_gpu_emulation_shuffle_xor(mask, &value, &result, sizeof(T), lane_mask, width);
    return result;
}

/* Compare-and-swap loops on the value's bytes, so that floating-point elements work too; generated code
   is compiled as C++17, which has no std::atomic_ref. */
template <class T, class V> T atomicAdd(T* address, V value) {
    T old;
    __atomic_load(address, &old, __ATOMIC_SEQ_CST);
    for (;;) {
        T desired = static_cast<T>(old + static_cast<T>(value));
        if (__atomic_compare_exchange(address, &old, &desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
            return old;
        }
    }
}

template <class T, class V> T atomicCAS(T* address, V compare, V value) {
    T expected = static_cast<T>(compare);
    T desired = static_cast<T>(value);
    __atomic_compare_exchange(address, &expected, &desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return expected;
}

/* kernel<<<grid, block>>>(arguments...) and kernel<<<grid, block, shared_bytes>>>(arguments...) as the
   tests rewrite them, the byte count 0 for the first. The arguments become the parameters' types once, as
   a launch copies them; every thread calls the kernel on those copies. */
template <class... Parameters, class... Arguments>
void krel_cuda_launch(void (*kernel)(Parameters...), dim3 grid, dim3 block, std::size_t shared_bytes,
                      Arguments&&... arguments) {
    std::tuple<std::decay_t<Parameters>...> values(std::forward<Arguments>(arguments)...);
    krel_gpu_emulation_run("CUDA", 32, grid, block, shared_bytes, [&] { std::apply(kernel, values); });
}

/* hipLaunchKernelGGL's function: no dynamic shared memory and the default stream only. */
template <class... Parameters, class... Arguments>
void krel_hip_launch(void (*kernel)(Parameters...), dim3 grid, dim3 block, unsigned int shared_bytes,
                     void* stream, Arguments&&... arguments) {
    if (shared_bytes != 0 || stream != nullptr) {
        std::fprintf(stderr, "GPU emulation: hipLaunchKernelGGL with dynamic shared memory or a stream\n");
        std::_Exit(3);
    }
    std::tuple<std::decay_t<Parameters>...> values(std::forward<Arguments>(arguments)...);
    krel_gpu_emulation_run("HIP", krel_gpu_emulation_hip_warp_size(), grid, block, 0,
                           [&] { std::apply(kernel, values); });
}

#define hipLaunchKernelGGL(kernel, grid, block, shared_bytes, stream, ...)                                   \
    krel_hip_launch(kernel, grid, block, shared_bytes, stream, ##__VA_ARGS__)

#ifdef KREL_GPU_EMULATION_DEVICE

template <class A, class B> std::common_type_t<A, B> max(A a, B b) {
    return a < b ? b : a;
}
template <class A, class B> std::common_type_t<A, B> min(A a, B b) {
    return b < a ? b : a;
}

#define malloc(bytes) krel_gpu_emulation_device_malloc(bytes)
#define free(pointer) krel_gpu_emulation_device_free(pointer)
#define __trap() krel_gpu_emulation_trap(__FILE__, __LINE__)
#define __builtin_trap() krel_gpu_emulation_trap(__FILE__, __LINE__)
/* The run-time library's device functions (tavio_rtl/tavio_device.h) as host functions over host atomics. */
#define __TAVIO_DEVICE_ON_HOST 1

#endif /* KREL_GPU_EMULATION_DEVICE */

#endif /* __cplusplus */
