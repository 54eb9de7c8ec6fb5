/* What a test asks the GPU host stand-in (tests/support/gpu_emulation): how often each runtime function
   ran and how many device allocations are live. Test support only; never installed. */
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Calls of the runtime or BLAS function of that name ("cudaMalloc", "hipMemcpy", "cublasSgemm", ...)
   since the last reset, the failing ones included. */
long krel_gpu_emulation_calls(const char* function);
/* Device allocations of both runtimes made and not yet freed. */
long krel_gpu_emulation_live_allocations(void);
/* BLAS handles of both libraries created and not yet destroyed. */
long krel_gpu_emulation_live_handles(void);
/* Blocks that kernels allocated with malloc and have not freed. Kernel launches count as
   "cudaLaunchKernel" and "hipLaunchKernel", device mallocs and frees as "deviceMalloc" and "deviceFree". */
long krel_gpu_emulation_live_device_allocations(void);
/* The configuration of the n-th kernel launch since the last reset, from 0, refused ones included:
   shape[0..2] the grid, shape[3..5] the block, shape[6] the dynamic shared bytes. 0 when there was none
   (shape unchanged), else 1. */
int krel_gpu_emulation_launch_shape(long n, unsigned long shape[7]);
/* What a program moved and ran since the last reset (-1 for a name not among these):
   "launches"          kernel launches that ran (not those refused for their configuration);
   "allocations", "allocated_bytes"  device allocations of both runtimes that succeeded, and their bytes;
   "copies_to_device", "bytes_to_device", "copies_to_host", "bytes_to_host", "copies_on_device",
   "bytes_on_device"   copies of both runtimes that succeeded, by direction (a default-kind copy by where
                       its operands lie; one between host buffers is none), and their bytes;
   "warp_loads", "load_segments", "warp_stores", "store_segments"  the kernels' warp-wide plain loads
                       and stores of device allocations (adopted memory included) and the distinct 128-byte
                       segments each touched, summed: the coalescing a device's memory system sees. The
                       lanes of a warp access together when they make the same execution of one access of
                       the kernel (its n-th by each lane); a lane that skips it is absent from it. Atomics,
                       shared memory and the device heap are not counted, nor is a kernel built with a
                       sanitizer (it has no access hooks). Allocations start on a boundary
                       of 256 bytes; adopted memory has its host alignment. */
long krel_gpu_emulation_count(const char* counter);
/* The warp counters ("warp_loads", "load_segments", "warp_stores", "store_segments") of the n-th kernel
   launch since the last reset, from 0 (a refused one has zeros); -1 when there was none or for another
   name. */
long krel_gpu_emulation_launch_count(long n, const char* counter);
/* Every counter back to 0 and every live allocation and handle forgotten (not freed): the numbering of
   allocations that KREL_GPU_EMULATION_FAIL_ALLOCATION and KREL_GPU_EMULATION_FAIL_DEVICE_MALLOC count
   starts again. */
void krel_gpu_emulation_reset(void);
/* Host memory that a test hands to generated code as a caller's device buffer: [pointer, pointer + bytes)
   counts as device memory (and no longer as host memory) until it is forgotten or the next reset. It is
   neither an allocation nor counted as one, and nothing frees it. */
void krel_gpu_emulation_adopt_device_memory(void* pointer, size_t bytes);
void krel_gpu_emulation_forget_device_memory(void* pointer);
/* The blocks of a launch run several at a time in an order drawn from this seed and the launch's number:
   KREL_GPU_EMULATION_SEED when it is set at the first launch, else a random one, which the first launch of
   more than one block prints on standard error ("krel_gpu_emulation: block order seed ..."). Setting it
   numbers the launches from 0 again, so that a run repeats a printed one. */
unsigned long long krel_gpu_emulation_seed(void);
void krel_gpu_emulation_set_seed(unsigned long long seed);

#ifdef __cplusplus
}
#endif
