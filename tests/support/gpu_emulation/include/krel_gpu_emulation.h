/* What a test asks the GPU host stand-in (tests/support/gpu_emulation): how often each runtime function
   ran and how many device allocations are live. Test support only; never installed. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Calls of the runtime function of that name ("cudaMalloc", "hipMemcpy", ...) since the last reset, the
   failing ones included. */
long krel_gpu_emulation_calls(const char* function);
/* Device allocations of both runtimes made and not yet freed. */
long krel_gpu_emulation_live_allocations(void);
/* Blocks that kernels allocated with malloc and have not freed. Kernel launches count as
   "cudaLaunchKernel" and "hipLaunchKernel", device mallocs and frees as "deviceMalloc" and "deviceFree". */
long krel_gpu_emulation_live_device_allocations(void);
/* Every counter back to 0 and every live allocation forgotten (not freed): the numbering of allocations
   that KREL_GPU_EMULATION_FAIL_ALLOCATION and KREL_GPU_EMULATION_FAIL_DEVICE_MALLOC count starts again. */
void krel_gpu_emulation_reset(void);

#ifdef __cplusplus
}
#endif
