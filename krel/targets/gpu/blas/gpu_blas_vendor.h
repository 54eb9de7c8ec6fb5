// How generated host code names one GPU BLAS library: cuBLAS beside the CUDA runtime, hipBLAS beside the
// HIP runtime. The two libraries differ only in these words, so every BLAS dispatcher of both targets is
// written once over this table (krel/targets/cuda/blas/cuda_blas.h and krel/targets/rocm/blas/rocm_blas.h
// hold the two rows).
#pragma once

#include "krel/ir/function.h"
#include "krel/targets/gpu/gpu_status_checks.h"

namespace krel::gpu::blas {

struct GPUBLASVendor {
    // The runtime beside the library: allocations, copies, the runtime status checks, the launch check.
    const GPURuntimeNames* runtime;
    // "cuBLAS": the library as the messages of the 32-bit guard name it.
    const char* library;
    // "CUBLAS": the word that opens the library's status message and names it in the precision refusals.
    const char* label;
    // "cublas": the prefix of its types and routines ("cublasStatus_t", "cublasHandle_t", "cublasCreate",
    // "cublasSgemm").
    const char* api;
    // "CUBLAS": the prefix of its constants ("CUBLAS_STATUS_SUCCESS", "CUBLAS_OP_N").
    const char* constants;
    // "__tavio_cublas_handle": the handle that the entry function creates once and every call of this
    // library uses. Each library names its own, since one program may call both.
    const char* handle;
    // The global line that declares the library: "#include <cublas_v2.h>".
    const char* include_line;
    // The target of the dispatchers' instrumentation records.
    const StringEnum* target_type;
};

}  // namespace krel::gpu::blas
