/*
 * Binds the shared GPU BLAS code generators to hipBLAS by passing kHIPBLAS, so the text they print
 * uses that library's names. The functions hold no state: they write to the stream or factory they
 * are given. The handle functions and the guard-clause functions come in pairs, and the caller has
 * to place the generated call between the two halves.
 */
#include "krel/targets/rocm/blas/rocm_blas.h"

namespace krel::rocm::blas {

void rocmblas_error_checking(codegen::PrettyPrinter& stream,
                             const codegen::LanguageExtension& language_extension,
                             const std::string& status_variable) {
    gpu::blas::print_blas_status_check(stream, language_extension, kHIPBLAS, status_variable);
}

void create_blas_handle(codegen::PrettyPrinter& stream,
                        const codegen::LanguageExtension& language_extension) {
    gpu::blas::print_create_blas_handle(stream, language_extension, kHIPBLAS);
}

void destroy_blas_handle(codegen::PrettyPrinter& stream,
                         const codegen::LanguageExtension& language_extension) {
    gpu::blas::print_destroy_blas_handle(stream, language_extension, kHIPBLAS);
}

// Takes the snippet factory instead of a stream, unlike the create and destroy functions, which
// print where the caller stands.
void setup_blas_handle(codegen::CodeSnippetFactory& factory,
                       const codegen::LanguageExtension& language_extension) {
    gpu::blas::setup_blas_handle(factory, language_extension, kHIPBLAS);
}

// Opens what remove_guard_clause closes on the same stream. Neither takes kHIPBLAS, as the guard
// depends on the node and not on the library.
void add_guard_clause(codegen::PrettyPrinter& stream, codegen::LanguageExtension& language_extension,
                      const math::blas::GEMMNode& node) {
    gpu::blas::add_gemm_guard_clause(stream, language_extension, node);
}

void remove_guard_clause(codegen::PrettyPrinter& stream) {
    gpu::blas::remove_gemm_guard_clause(stream);
}

// The last argument is true just for ROCMWithTransfers; a node of another implementation type gets
// the call without transfers.
void generate_kernel_gemm(codegen::PrettyPrinter& stream, codegen::LanguageExtension& language_extension,
                          const math::blas::GEMMNode& node) {
    gpu::blas::generate_gemm_call(stream, language_extension, node, kHIPBLAS,
                                  node.implementation_type() == ImplementationType_ROCMWithTransfers);
}

// The caller supplies the operand names, and no transfer flag is derived from the node here, in
// contrast to generate_kernel_gemm.
void generate_kernel_batched_gemm(codegen::PrettyPrinter& stream,
                                  codegen::LanguageExtension& language_extension,
                                  const math::blas::BatchedGEMMNode& node, const std::string& a,
                                  const std::string& b, const std::string& c, const std::string& alpha,
                                  const std::string& beta) {
    gpu::blas::generate_batched_gemm_call(stream, language_extension, node, kHIPBLAS, a, b, c, alpha, beta);
}

// kHIPBLAS is a template argument here, so it has to remain a compile-time constant.
void register_rocm_blas_dispatchers() {
    gpu::blas::register_gpu_blas_dispatchers<kHIPBLAS>(ImplementationType_ROCMWithTransfers,
                                                       ImplementationType_ROCMWithoutTransfers);
}

}  // namespace krel::rocm::blas
