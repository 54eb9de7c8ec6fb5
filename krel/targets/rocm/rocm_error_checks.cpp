/*
 * Forwards the HIP status checks to the shared GPU printers with kHIPRuntime, which supplies the
 * debug switch and the runtime names. The three functions keep no state of their own.
 */
#include "krel/targets/rocm/rocm_error_checks.h"

namespace krel::rocm {

bool do_rocm_error_checking() {
    return gpu::gpu_debug_switch_on(kHIPRuntime);
}

void rocm_error_checking(codegen::PrettyPrinter& stream, const codegen::LanguageExtension& language_extension,
                         const std::string& error_variable) {
    gpu::print_gpu_status_check(stream, language_extension, kHIPRuntime, error_variable);
}

void check_rocm_kernel_launch_errors(codegen::PrettyPrinter& stream,
                                     const codegen::LanguageExtension& language_extension) {
    gpu::print_gpu_launch_check(stream, language_extension, kHIPRuntime);
}

}  // namespace krel::rocm
