/* Stand-in for the host interface of hipBLAS, test support only (tests/support/gpu_emulation/README.md):
   the twin of the cuBLAS stand-in in cublas_v2.h, with the same behaviour under hipBLAS's names. It
   declares its own types and includes nothing, so that Debian's hipcc, which has no hipBLAS, compiles
   generated ROCm host code against these declarations beside the real HIP runtime. C and C++. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct krel_gpu_emulation_blas_context* hipblasHandle_t;
typedef int64_t hipblasStride;

typedef enum hipblasStatus_t {
    HIPBLAS_STATUS_SUCCESS = 0,
    HIPBLAS_STATUS_NOT_INITIALIZED = 1,
    HIPBLAS_STATUS_ALLOC_FAILED = 2,
    HIPBLAS_STATUS_INVALID_VALUE = 3,
    HIPBLAS_STATUS_EXECUTION_FAILED = 5,
} hipblasStatus_t;

typedef enum hipblasOperation_t {
    HIPBLAS_OP_N = 111,
    HIPBLAS_OP_T = 112,
    HIPBLAS_OP_C = 113,
} hipblasOperation_t;

hipblasStatus_t hipblasCreate(hipblasHandle_t* handle);
hipblasStatus_t hipblasDestroy(hipblasHandle_t handle);

hipblasStatus_t hipblasSdot(hipblasHandle_t handle, int n, const float* x, int incx, const float* y, int incy,
                            float* result);
hipblasStatus_t hipblasDdot(hipblasHandle_t handle, int n, const double* x, int incx, const double* y,
                            int incy, double* result);

hipblasStatus_t hipblasSgemm(hipblasHandle_t handle, hipblasOperation_t transA, hipblasOperation_t transB,
                             int m, int n, int k, const float* alpha, const float* A, int lda, const float* B,
                             int ldb, const float* beta, float* C, int ldc);
hipblasStatus_t hipblasDgemm(hipblasHandle_t handle, hipblasOperation_t transA, hipblasOperation_t transB,
                             int m, int n, int k, const double* alpha, const double* A, int lda,
                             const double* B, int ldb, const double* beta, double* C, int ldc);

hipblasStatus_t hipblasSgemmStridedBatched(hipblasHandle_t handle, hipblasOperation_t transA,
                                           hipblasOperation_t transB, int m, int n, int k, const float* alpha,
                                           const float* A, int lda, hipblasStride strideA, const float* B,
                                           int ldb, hipblasStride strideB, const float* beta, float* C,
                                           int ldc, hipblasStride strideC, int batchCount);
hipblasStatus_t hipblasDgemmStridedBatched(hipblasHandle_t handle, hipblasOperation_t transA,
                                           hipblasOperation_t transB, int m, int n, int k,
                                           const double* alpha, const double* A, int lda,
                                           hipblasStride strideA, const double* B, int ldb,
                                           hipblasStride strideB, const double* beta, double* C, int ldc,
                                           hipblasStride strideC, int batchCount);

#ifdef __cplusplus
}
#endif
