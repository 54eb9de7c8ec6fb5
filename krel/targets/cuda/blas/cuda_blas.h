// cuBLAS calls of generated CUDA host code: the vendor row of krel/targets/gpu/blas/gpu_blas_vendor.h, the
// handle and status-check emitters, the GEMM pieces and the dot and GEMM dispatchers of the two CUDA
// implementation types, all over the one implementation in krel/targets/gpu/blas/.
#pragma once

#include <string>

#include "krel/codegen/instrumentation_info.h"
#include "krel/library_nodes/blas/batched_gemm_node.h"
#include "krel/library_nodes/blas/dot_node.h"
#include "krel/library_nodes/blas/gemm_node.h"
#include "krel/library_nodes/vocabulary.h"
#include "krel/targets/cuda/cuda_error_checks.h"
#include "krel/targets/gpu/blas/gpu_blas_dispatchers.h"

namespace krel::cuda::blas {

inline constexpr gpu::blas::GPUBLASVendor kCUBLAS{&kCUDARuntime,
                                                  "cuBLAS",
                                                  "CUBLAS",
                                                  "cublas",
                                                  "CUBLAS",
                                                  "__tavio_cublas_handle",
                                                  "#include <cublas_v2.h>",
                                                  &TargetType_CUDA};

// The status check of a cublasStatus_t variable, written whatever the debug switch says.
void cublas_error_checking(codegen::PrettyPrinter& stream,
                           const codegen::LanguageExtension& language_extension,
                           const std::string& status_variable);
// The handle "__tavio_cublas_handle" declared and created, and destroyed.
void create_blas_handle(codegen::PrettyPrinter& stream, const codegen::LanguageExtension& language_extension);
void destroy_blas_handle(codegen::PrettyPrinter& stream,
                         const codegen::LanguageExtension& language_extension);
// Both as the entry function's set-up and tear-down texts.
void setup_blas_handle(codegen::CodeSnippetFactory& factory,
                       const codegen::LanguageExtension& language_extension);

// The guard of a GEMM node's block (m and n not 0), its end, and the call with its checks on the device
// buffers when the node's implementation type is "CUDAWithTransfers", else on the connectors' locals.
void add_guard_clause(codegen::PrettyPrinter& stream, codegen::LanguageExtension& language_extension,
                      const math::blas::GEMMNode& node);
void remove_guard_clause(codegen::PrettyPrinter& stream);
void generate_kernel_gemm(codegen::PrettyPrinter& stream, codegen::LanguageExtension& language_extension,
                          const math::blas::GEMMNode& node);
// The strided-batched call with its checks on the operand texts and scalar addresses given.
void generate_kernel_batched_gemm(codegen::PrettyPrinter& stream,
                                  codegen::LanguageExtension& language_extension,
                                  const math::blas::BatchedGEMMNode& node, const std::string& a,
                                  const std::string& b, const std::string& c, const std::string& alpha,
                                  const std::string& beta);

using DotNodeDispatcher_CUBLASWithTransfers =
    gpu::blas::GPUBLASDispatcher<math::blas::DotNode, kCUBLAS, true>;
using DotNodeDispatcher_CUBLASWithoutTransfers =
    gpu::blas::GPUBLASDispatcher<math::blas::DotNode, kCUBLAS, false>;
using GEMMNodeDispatcher_CUBLASWithTransfers =
    gpu::blas::GPUBLASDispatcher<math::blas::GEMMNode, kCUBLAS, true>;
using GEMMNodeDispatcher_CUBLASWithoutTransfers =
    gpu::blas::GPUBLASDispatcher<math::blas::GEMMNode, kCUBLAS, false>;
using BatchedGEMMNodeDispatcher_CUBLASWithTransfers = gpu::blas::GPUBLASBatchedGEMMDispatcher<kCUBLAS, true>;
using BatchedGEMMNodeDispatcher_CUBLASWithoutTransfers =
    gpu::blas::GPUBLASBatchedGEMMDispatcher<kCUBLAS, false>;

// The six under "DOT::", "GEMM::" and "BatchedGEMM::" + "CUDAWithTransfers" or "CUDAWithoutTransfers"; a key
// already registered keeps its dispatcher.
void register_cuda_blas_dispatchers();

}  // namespace krel::cuda::blas
