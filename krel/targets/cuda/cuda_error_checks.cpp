/*
 * Ties the shared GPU status checks to the CUDA runtime names in kCUDARuntime.
 */
#include "krel/targets/cuda/cuda_error_checks.h"

namespace krel::cuda {

bool do_cuda_error_checking() {
    return gpu::gpu_debug_switch_on(kCUDARuntime);
}

void cuda_error_checking(codegen::PrettyPrinter& stream, const codegen::LanguageExtension& language_extension,
                         const std::string& error_variable) {
    gpu::print_gpu_status_check(stream, language_extension, kCUDARuntime, error_variable);
}

// Its address fills the launch_check slot of cuda_kernel_target(), so the parameter list has to
// fit that slot, unused bool included.
void check_cuda_kernel_launch_errors(codegen::PrettyPrinter& stream,
                                     const codegen::LanguageExtension& language_extension, bool) {
    gpu::print_gpu_launch_check(stream, language_extension, kCUDARuntime);
}

}  // namespace krel::cuda
