/* The kernel half of the GPU stand-in, test support only (tests/support/gpu_emulation/README.md): what
   generated CUDA and HIP kernels use of the device, so that their files compile as plain C++ and run on
   the host, and are held to what a device demands. A launch runs several blocks of its grid at a time, in
   an order drawn from a seed, and the threads of each block as host threads; threadIdx, blockIdx, blockDim
   and gridDim are each thread's own; __shared__ storage belongs to one block and starts poisoned;
   __syncthreads() is a barrier of the block that every thread must reach in the same instance (the same
   line in the same pass of every loop around it); __shfl_xor_sync exchanges values within a warp of
   consecutive threads; atomicAdd and atomicCAS are atomic read-modify-writes. In an emulated build every
   access a kernel makes is checked (kernel_checks.cpp): it must lie in a live device allocation, the
   block's shared memory, the device heap or the thread's own stack, and two threads may not touch one
   byte, one of them writing, without a barrier of their block between them. A fault of the kernel is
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
   whose last error a configuration that its devices refuse sets (a dimension of 0; a CUDA block above
   1024 threads along x or y, 64 along z or 1024 in all, a CUDA grid above 65535 blocks along y or z; a HIP
   block above 1024 threads along any axis or in all; more than 48 KiB of dynamic shared memory);
   `warp_size` is the number of consecutive threads that __shfl_xor_sync exchanges among; `shared_bytes`
   sizes each block's dynamic shared memory; `kernel_address`, the kernel function, names it in faults. */
void krel_gpu_emulation_run(const char* api, unsigned int warp_size, dim3 grid, dim3 block,
                            std::size_t shared_bytes, const std::function<void()>& kernel,
                            const void* kernel_address = nullptr);

/* How shared memory starts, so that a read before a write shows: signalling-NaN bytes under float and
   double elements, 0xA5 under every other. */
enum krel_gpu_emulation_poison {
    krel_gpu_emulation_poison_bytes,
    krel_gpu_emulation_poison_float,
    krel_gpu_emulation_poison_double
};

template <class T> constexpr int krel_gpu_emulation_poison_of() {
    using Element = std::remove_cv_t<std::remove_all_extents_t<T>>;
    return std::is_same_v<Element, float>    ? krel_gpu_emulation_poison_float
           : std::is_same_v<Element, double> ? krel_gpu_emulation_poison_double
                                             : krel_gpu_emulation_poison_bytes;
}

/* The running block's dynamic shared memory, exactly the launch's byte count (null for 0), which an
   `extern __shared__ T name[];` of a kernel file names (tests/support/krel/testing/gpu_kernel_build.h
   rewrites that declaration, which is no C++, into a pointer to it); the first declaration of a block
   poisons it for its element type; outside a kernel a fault. */
void* krel_gpu_emulation_dynamic_shared(int poison = krel_gpu_emulation_poison_bytes);
template <class T> T* krel_gpu_emulation_typed_dynamic_shared() {
    return static_cast<T*>(krel_gpu_emulation_dynamic_shared(krel_gpu_emulation_poison_of<T>()));
}

/* The running block's storage of the `__shared__` declaration that `key` stands for (the emulated build
   rewrites `__shared__ T name[N];` into a reference to it, keyed by a static of the declaration): made
   and poisoned when the first thread of the block reaches the declaration, gone with the block. */
void* krel_gpu_emulation_static_shared(const void* key, std::size_t bytes, int poison);
template <class T> T& krel_gpu_emulation_shared(const void* key) {
    return *static_cast<T*>(
        krel_gpu_emulation_static_shared(key, sizeof(T), krel_gpu_emulation_poison_of<T>()));
}

/* A braced loop of a kernel file, as the emulated build rewrites it: the scope around the loop holds one,
   and each pass of the body counts, so that a barrier inside is told apart pass by pass. Outside a kernel
   it counts nothing. */
class krel_gpu_emulation_loop {
public:
    krel_gpu_emulation_loop(const char* file, int line);
    ~krel_gpu_emulation_loop();
    krel_gpu_emulation_loop(const krel_gpu_emulation_loop&) = delete;
    krel_gpu_emulation_loop& operator=(const krel_gpu_emulation_loop&) = delete;
    void pass() { ++passes; }

    const char* file;
    int line;
    unsigned long passes = 0;
    krel_gpu_emulation_loop* outer = nullptr;
    bool counted = false;
};

/* The running thread's indices and the launch's extents, by value, so that reading them is no access of
   the kernel; outside a kernel a fault. */
uint3 krel_gpu_emulation_thread_idx();
uint3 krel_gpu_emulation_block_idx();
dim3 krel_gpu_emulation_block_dim();
dim3 krel_gpu_emulation_grid_dim();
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
/* The emulated build rewrites every `__shared__` declaration of a kernel file into its block's storage
   (krel_gpu_emulation_shared); one it left would be storage of the whole process. */
#define __shared__                                                                                           \
    static_assert(krel_gpu_emulation_poison_bytes < 0,                                                       \
                  "a __shared__ declaration the emulated build did not rewrite");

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
    krel_gpu_emulation_run(
        "CUDA", 32, grid, block, shared_bytes, [&] { std::apply(kernel, values); },
        reinterpret_cast<const void*>(kernel));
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
    krel_gpu_emulation_run(
        "HIP", krel_gpu_emulation_hip_warp_size(), grid, block, 0, [&] { std::apply(kernel, values); },
        reinterpret_cast<const void*>(kernel));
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
