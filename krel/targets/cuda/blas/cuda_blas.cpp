/*
 * Binds the shared GPU BLAS emitters to cuBLAS by forwarding to krel::gpu::blas, in most cases
 * with the vendor row kCUBLAS added, so a change in the printed text belongs in the shared code or
 * in that row. Generated code names a single handle, so the text that creates it has to run before
 * the library calls, and the text that destroys it after them.
 */
#include "krel/targets/cuda/blas/cuda_blas.h"

namespace krel::cuda::blas {

void cublas_error_checking(codegen::PrettyPrinter& stream,
                           const codegen::LanguageExtension& language_extension,
                           const std::string& status_variable) {
    gpu::blas::print_blas_status_check(stream, language_extension, kCUBLAS, status_variable);
}

void create_blas_handle(codegen::PrettyPrinter& stream,
                        const codegen::LanguageExtension& language_extension) {
    gpu::blas::print_create_blas_handle(stream, language_extension, kCUBLAS);
}

void destroy_blas_handle(codegen::PrettyPrinter& stream,
                         const codegen::LanguageExtension& language_extension) {
    gpu::blas::print_destroy_blas_handle(stream, language_extension, kCUBLAS);
}

void setup_blas_handle(codegen::CodeSnippetFactory& factory,
                       const codegen::LanguageExtension& language_extension) {
    gpu::blas::setup_blas_handle(factory, language_extension, kCUBLAS);
}

// Opens a block that remove_guard_clause() has to close on the same stream, with the GEMM call
// printed in between. The vendor row is not passed, as the guard only concerns the node's sizes.
void add_guard_clause(codegen::PrettyPrinter& stream, codegen::LanguageExtension& language_extension,
                      const math::blas::GEMMNode& node) {
    gpu::blas::add_gemm_guard_clause(stream, language_extension, node);
}

void remove_guard_clause(codegen::PrettyPrinter& stream) {
    gpu::blas::remove_gemm_guard_clause(stream);
}

void generate_kernel_gemm(codegen::PrettyPrinter& stream, codegen::LanguageExtension& language_extension,
                          const math::blas::GEMMNode& node) {
    // True selects the device buffers. Every other implementation type gives false, so the call
    // then works on the connectors' locals.
    gpu::blas::generate_gemm_call(stream, language_extension, node, kCUBLAS,
                                  node.implementation_type() == ImplementationType_CUDAWithTransfers);
}

void generate_kernel_batched_gemm(codegen::PrettyPrinter& stream,
                                  codegen::LanguageExtension& language_extension,
                                  const math::blas::BatchedGEMMNode& node, const std::string& a,
                                  const std::string& b, const std::string& c, const std::string& alpha,
                                  const std::string& beta) {
    // No transfer flag here: the caller settles which pointers are used through the texts it
    // passes.
    gpu::blas::generate_batched_gemm_call(stream, language_extension, node, kCUBLAS, a, b, c, alpha, beta);
}

void register_cuda_blas_dispatchers() {
    // The type with transfers comes first, then the one without.
    gpu::blas::register_gpu_blas_dispatchers<kCUBLAS>(ImplementationType_CUDAWithTransfers,
                                                      ImplementationType_CUDAWithoutTransfers);
}

}  // namespace krel::cuda::blas
