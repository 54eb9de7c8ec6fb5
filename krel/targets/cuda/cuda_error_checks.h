// The status checks of generated CUDA host code (krel/targets/gpu/gpu_status_checks.h says what they
// print), switched by VEXO_CUDA_DEBUG, and the names of the CUDA runtime that the CUDA dispatchers write.
#pragma once

#include <string>

#include "krel/targets/gpu/gpu_status_checks.h"

namespace krel::cuda {

inline constexpr gpu::GPURuntimeNames kCUDARuntime{"VEXO_CUDA_DEBUG", "CUDA", "cuda", "#include <cuda.h>"};

// VEXO_CUDA_DEBUG is set and, lower-cased, exactly "1" or "true"; read anew at every call.
bool do_cuda_error_checking();

// The four-line check of a cudaError_t variable, written whatever the switch says.
void cuda_error_checking(codegen::PrettyPrinter& stream, const codegen::LanguageExtension& language_extension,
                         const std::string& error_variable);

// The checks after a kernel launch: with the switch on a synchronisation and two checks, else one check of
// cudaGetLastError(). The flag has no effect.
void check_cuda_kernel_launch_errors(codegen::PrettyPrinter& stream,
                                     const codegen::LanguageExtension& language_extension, bool flag);

}  // namespace krel::cuda
