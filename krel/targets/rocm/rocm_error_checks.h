// The status checks of generated HIP host code (krel/targets/gpu/gpu_status_checks.h says what they
// print), switched by VEXO_ROCM_DEBUG, and the names of the HIP runtime that the ROCm dispatchers write.
#pragma once

#include <string>

#include "krel/targets/gpu/gpu_status_checks.h"

namespace krel::rocm {

inline constexpr gpu::GPURuntimeNames kHIPRuntime{"VEXO_ROCM_DEBUG", "ROCM", "hip",
                                                  "#include <hip/hip_runtime.h>"};

// VEXO_ROCM_DEBUG is set and, lower-cased, exactly "1" or "true"; read anew at every call.
bool do_rocm_error_checking();

// The four-line check of a hipError_t variable, written whatever the switch says.
void rocm_error_checking(codegen::PrettyPrinter& stream, const codegen::LanguageExtension& language_extension,
                         const std::string& error_variable);

// The checks after a kernel launch: with the switch on a synchronisation and two checks, else one check of
// hipGetLastError().
void check_rocm_kernel_launch_errors(codegen::PrettyPrinter& stream,
                                     const codegen::LanguageExtension& language_extension);

}  // namespace krel::rocm
