/* Stand-in for the host interface of cuBLAS, test support only (tests/support/gpu_emulation/README.md):
   what generated host code calls, written from the BLAS definition, nothing more. The routines run on the
   host as plain column-major reference loops; every device operand must lie inside a live allocation of
   the runtime stand-in and every host operand (scalars, the dot result) outside all of them, or the call
   reports the operand on stderr and returns CUBLAS_STATUS_INVALID_VALUE. C and C++. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef struct krel_gpu_emulation_blas_context* cublasHandle_t;

typedef enum cublasStatus_t {
    CUBLAS_STATUS_SUCCESS = 0,
    CUBLAS_STATUS_NOT_INITIALIZED = 1,
    CUBLAS_STATUS_ALLOC_FAILED = 3,
    CUBLAS_STATUS_INVALID_VALUE = 7,
    CUBLAS_STATUS_EXECUTION_FAILED = 13,
} cublasStatus_t;

typedef enum cublasOperation_t {
    CUBLAS_OP_N = 0,
    CUBLAS_OP_T = 1,
    CUBLAS_OP_C = 2,
} cublasOperation_t;

/* A handle of its own; CUBLAS_STATUS_INVALID_VALUE for a null pointer. */
cublasStatus_t cublasCreate(cublasHandle_t* handle);
/* CUBLAS_STATUS_NOT_INITIALIZED for a handle that cublasCreate did not give or that is destroyed. */
cublasStatus_t cublasDestroy(cublasHandle_t handle);

/* *result = sum of x[i·incx]·y[i·incy], i < n, a negative stride walking from the end of its vector's
   span as BLAS defines it; 0 for n <= 0. The result is a host pointer. */
cublasStatus_t cublasSdot(cublasHandle_t handle, int n, const float* x, int incx, const float* y, int incy,
                          float* result);
cublasStatus_t cublasDdot(cublasHandle_t handle, int n, const double* x, int incx, const double* y, int incy,
                          double* result);

/* C = alpha·op(A)·op(B) + beta·C, column-major, C m × n; C is not read when beta is 0, A and B not when
   alpha is 0 or k is 0. alpha and beta are host pointers. CUBLAS_STATUS_INVALID_VALUE for a negative size,
   a leading dimension below its matrix's rows (at least 1) or an operation outside the enumeration. */
cublasStatus_t cublasSgemm(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m,
                           int n, int k, const float* alpha, const float* A, int lda, const float* B, int ldb,
                           const float* beta, float* C, int ldc);
cublasStatus_t cublasDgemm(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m,
                           int n, int k, const double* alpha, const double* A, int lda, const double* B,
                           int ldb, const double* beta, double* C, int ldc);

/* batchCount products of the gemm form, the i-th on A + i·strideA, B + i·strideB and C + i·strideC; a
   stride of 0 shares one matrix. CUBLAS_STATUS_INVALID_VALUE for a negative batch count besides the gemm
   refusals. */
cublasStatus_t cublasSgemmStridedBatched(cublasHandle_t handle, cublasOperation_t transa,
                                         cublasOperation_t transb, int m, int n, int k, const float* alpha,
                                         const float* A, int lda, long long strideA, const float* B, int ldb,
                                         long long strideB, const float* beta, float* C, int ldc,
                                         long long strideC, int batchCount);
cublasStatus_t cublasDgemmStridedBatched(cublasHandle_t handle, cublasOperation_t transa,
                                         cublasOperation_t transb, int m, int n, int k, const double* alpha,
                                         const double* A, int lda, long long strideA, const double* B,
                                         int ldb, long long strideB, const double* beta, double* C, int ldc,
                                         long long strideC, int batchCount);

#ifdef __cplusplus
}
#endif
