/* Stand-in for the host interface of the CUDA runtime, test support only (tests/support/gpu_emulation/
   README.md): generated host code compiled as plain C or C++ against it runs on the host, where device
   memory is host memory. Declares what the generated code calls, nothing more; in C++ also the kernel
   half (krel_gpu_kernels.h). */
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum cudaError {
    cudaSuccess = 0,
    cudaErrorInvalidValue = 1,
    cudaErrorMemoryAllocation = 2,
    cudaErrorInvalidDevice = 3,
    cudaErrorInvalidConfiguration = 9,
} cudaError_t;

typedef enum cudaMemcpyKind {
    cudaMemcpyHostToHost = 0,
    cudaMemcpyHostToDevice = 1,
    cudaMemcpyDeviceToHost = 2,
    cudaMemcpyDeviceToDevice = 3,
    cudaMemcpyDefault = 4,
} cudaMemcpyKind;

/* malloc; cudaErrorMemoryAllocation (and *pointer null) for the allocation that
   KREL_GPU_EMULATION_FAIL_ALLOCATION names. */
cudaError_t cudaMalloc(void** pointer, size_t bytes);
/* free of a pointer cudaMalloc gave (null is accepted); cudaErrorInvalidValue for any other. */
cudaError_t cudaFree(void* pointer);
/* memcpy whatever the kind; cudaErrorInvalidValue for a kind outside the enumeration. */
cudaError_t cudaMemcpy(void* dst, const void* src, size_t bytes, cudaMemcpyKind kind);
/* memset. */
cudaError_t cudaMemset(void* pointer, int value, size_t bytes);
/* The error of the last failed call of this thread, which is reset to cudaSuccess. */
cudaError_t cudaGetLastError(void);
/* Nothing runs asynchronously here: cudaSuccess. */
cudaError_t cudaDeviceSynchronize(void);
/* Device 0 is the only one; cudaErrorInvalidDevice for another. */
cudaError_t cudaSetDevice(int device);
/* A text naming the error. */
const char* cudaGetErrorString(cudaError_t error);

#ifdef __cplusplus
}

/* Generated code allocates into typed pointers. */
template <class T> inline cudaError_t cudaMalloc(T** pointer, size_t bytes) {
    return cudaMalloc(reinterpret_cast<void**>(pointer), bytes);
}

/* Kernels and their launches (a launch line rewritten as krel_cuda_launch). */
#include "krel_gpu_kernels.h"
#endif
