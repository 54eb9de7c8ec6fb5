/* Stand-in for the host interface of the HIP runtime, test support only (tests/support/gpu_emulation/
   README.md): the twin of the CUDA stand-in, independent of it, so that one translation unit may hold
   both. Device memory is host memory. In C++ also the kernel half (krel_gpu_kernels.h). */
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum hipError_t {
    hipSuccess = 0,
    hipErrorInvalidValue = 1,
    hipErrorOutOfMemory = 2,
    hipErrorInvalidDevice = 3,
    hipErrorInvalidConfiguration = 9,
} hipError_t;

typedef enum hipMemcpyKind {
    hipMemcpyHostToHost = 0,
    hipMemcpyHostToDevice = 1,
    hipMemcpyDeviceToHost = 2,
    hipMemcpyDeviceToDevice = 3,
    hipMemcpyDefault = 4,
} hipMemcpyKind;

/* As their CUDA twins in cuda_runtime.h, with hipErrorOutOfMemory for a failed allocation. */
hipError_t hipMalloc(void** pointer, size_t bytes);
hipError_t hipFree(void* pointer);
hipError_t hipMemcpy(void* dst, const void* src, size_t bytes, hipMemcpyKind kind);
hipError_t hipMemset(void* pointer, int value, size_t bytes);
hipError_t hipGetLastError(void);
hipError_t hipDeviceSynchronize(void);
hipError_t hipSetDevice(int device);
const char* hipGetErrorString(hipError_t error);

#ifdef __cplusplus
}

template <class T> inline hipError_t hipMalloc(T** pointer, size_t bytes) {
    return hipMalloc(reinterpret_cast<void**>(pointer), bytes);
}

/* Kernels and their launches (hipLaunchKernelGGL is a macro there). */
#include "krel_gpu_kernels.h"
#endif
