// The host code of GPU BLAS calls, written once for cuBLAS and hipBLAS over the vendor table: the library
// handle of the entry function, the status check after every library call, and the statements of dot and
// GEMM nodes with and without transfers.
//
// Every name this code declares begins with the generated code's "__tavio_" (the handles
// "__tavio_cublas_handle" and "__tavio_hipblas_handle", the library status "__tavio_blas_err", the runtime
// status "__tavio_err", the device buffers "__tavio_dx", "__tavio_dA", ...), which no container of a program
// may carry, so none of them shadows an operand or a destination. Status checks are written after every call
// whatever the debug switch says: a failed call must never pass for success. Sizes, strides and leading
// dimensions pass the 32-bit guard of krel/codegen/int32_argument_guard.h with the library's name, since both
// libraries take them as int.
#pragma once

#include <string>
#include <vector>

#include "krel/library_nodes/blas/blas_node.h"
#include "krel/targets/gpu/blas/gpu_blas_vendor.h"

namespace krel::codegen {
struct CodegenOutput;
struct DispatchInput;
class CodeSnippetFactory;
class LanguageExtension;
class PrettyPrinter;
}  // namespace krel::codegen

namespace krel::math::blas {
class BatchedGEMMNode;
class DotNode;
class GEMMNode;
}  // namespace krel::math::blas

namespace krel::gpu::blas {

// The status variable of a library call.
inline constexpr const char* kBLASStatus = "__tavio_blas_err";

// Four lines at the printer's indentation, which is the same afterwards:
//   if (V != CUBLAS_STATUS_SUCCESS) {
//       Pfprintf(stderr, "CUBLAS error: %d File: %s, Line: %d\n", V, __FILE__, __LINE__);
//       Pexit(EXIT_FAILURE);
//   }
// with P the extension's externals prefix.
void print_blas_status_check(codegen::PrettyPrinter& stream,
                             const codegen::LanguageExtension& language_extension,
                             const GPUBLASVendor& vendor, const std::string& variable);

// "cublasHandle_t __tavio_cublas_handle;", then in braces the creation's status and its check.
void print_create_blas_handle(codegen::PrettyPrinter& stream,
                              const codegen::LanguageExtension& language_extension,
                              const GPUBLASVendor& vendor);
// In braces the destruction's status and its check.
void print_destroy_blas_handle(codegen::PrettyPrinter& stream,
                               const codegen::LanguageExtension& language_extension,
                               const GPUBLASVendor& vendor);
// The creation as a set-up text and the destruction as a tear-down text of the entry function, each
// built at indentation 0; the factory keeps each text once, so a program declares the handle once however
// many nodes ask.
void setup_blas_handle(codegen::CodeSnippetFactory& factory,
                       const codegen::LanguageExtension& language_extension, const GPUBLASVendor& vendor);

// What a precision is called in the generated code.
struct GPUBLASPrecision {
    // "float" or "double".
    const char* element;
    // "S" or "D".
    const char* letter;
};
// s and d; std::runtime_error "Invalid precision for <label> <kind> node" for every other letter.
GPUBLASPrecision gpu_blas_precision(math::blas::BLAS_Precision precision, const GPUBLASVendor& vendor,
                                    const char* node_kind);
// "CUBLAS_OP_N" for NoTrans, "CUBLAS_OP_T" for Trans and ConjTrans (the real routines conjugate nothing);
// std::runtime_error "Invalid BLAS_Transpose value: <n>" for a value outside the table.
std::string gpu_blas_operation(math::blas::BLAS_Transpose transpose, const GPUBLASVendor& vendor);

// Everything a dot node is refused for, before anything is written: the precision ("Invalid precision for
// <label> DOT node"), a constant n, incx or incy outside int.
void refuse_gpu_blas(const math::blas::DotNode& node, const GPUBLASVendor& vendor);
// Inside the base's block, whose locals "__x", "__y" and "__out" hold the operands and the result: the
// include lines and the handle registered, then a block guarded by n > 0 (BLAS gives 0 for an empty
// vector: the else branch assigns it). With transfers the vectors are copied from their first element in
// memory, (n - 1)·|inc| + 1 elements each (BLAS addresses a negative stride from the end), into
// "__tavio_dx" and "__tavio_dy", which are freed after the call. The result returns through "&__out".
void write_gpu_blas(codegen::PrettyPrinter& main, codegen::CodeSnippetFactory& factory,
                    codegen::LanguageExtension& language, const math::blas::DotNode& node,
                    const GPUBLASVendor& vendor, bool with_transfers);

// Everything a GEMM node is refused for, before anything is written: the precision ("Invalid precision for
// <label> GEMM node"), a layout or transpose outside the tables (the CBLAS renderings' messages), a
// constant m, n, k, lda, ldb or ldc outside int.
void refuse_gpu_blas(const math::blas::GEMMNode& node, const GPUBLASVendor& vendor);
// "if (m != 0 && n != 0) {" and the indentation raised by 4. k is not tested: with k = 0 the library
// still computes C = beta·C.
void add_gemm_guard_clause(codegen::PrettyPrinter& stream, codegen::LanguageExtension& language,
                           const math::blas::GEMMNode& node);
// The indentation lowered by 4 and "}".
void remove_gemm_guard_clause(codegen::PrettyPrinter& stream);
// The library status declaration, the call and its two checks. A row-major node runs as the column-major
// product Cᵀ = op(B)ᵀ·op(A)ᵀ: first operand B with ldb under trans_b's operation, second A with lda under
// trans_a's, rows n, columns m; a column-major node passes A with lda first. ldc is the node's in both.
// The operands are the device buffers "__tavio_dA", "__tavio_dB", "__tavio_dC" or the base's locals "__A",
// "__B", "__C".
void generate_gemm_call(codegen::PrettyPrinter& stream, codegen::LanguageExtension& language,
                        const math::blas::GEMMNode& node, const GPUBLASVendor& vendor, bool device_buffers);
// Inside the base's block, whose locals are named after the connectors: the include lines and the handle
// registered, then the guarded block, in which the 32-bit checks, with transfers the device buffers
// (each operand's stored extent, krel/library_nodes/blas/matrix_product.h, copied from its first
// element), the call, and with transfers C copied back and the buffers freed.
void write_gpu_blas(codegen::PrettyPrinter& main, codegen::CodeSnippetFactory& factory,
                    codegen::LanguageExtension& language, const math::blas::GEMMNode& node,
                    const GPUBLASVendor& vendor, bool with_transfers);

// Everything a batched GEMM node is refused for, before anything is written: the precision ("Invalid
// precision for <label> batched GEMM node"), a layout or transpose outside the tables, a constant m, n,
// k, lda, ldb, ldc or batch count outside int (the strides are 64-bit in both libraries).
void refuse_gpu_blas(const math::blas::BatchedGEMMNode& node, const GPUBLASVendor& vendor);
// The library status declaration, the one strided-batched call and its two checks, on the operand texts
// a, b, c and the scalar addresses alpha, beta. A row-major node runs as the column-major product with B
// first (ldb, stride_b), A second (lda, stride_a), rows n, columns m; ldc and stride_c are the node's.
void generate_batched_gemm_call(codegen::PrettyPrinter& stream, codegen::LanguageExtension& language,
                                const math::blas::BatchedGEMMNode& node, const GPUBLASVendor& vendor,
                                const std::string& a, const std::string& b, const std::string& c,
                                const std::string& alpha, const std::string& beta);
// The node's statements on the inputs as the base resolved them (no local copies): the include lines and
// the handle registered, a block guarded by m, n and the batch count not 0 (k = 0 still gives
// C = beta·C), the 32-bit checks, the scalars in "__tavio_alpha" and "__tavio_beta", with transfers the
// device buffers "__tavio_dA", "__tavio_dB", "__tavio_dC" of (batch − 1)·stride + one matrix's stored
// extent each, C copied back and the buffers freed. std::out_of_range for fewer than five inputs, before
// anything is written.
void write_gpu_blas_batched(codegen::CodegenOutput& output, const std::vector<codegen::DispatchInput>& inputs,
                            const math::blas::BatchedGEMMNode& node, const GPUBLASVendor& vendor,
                            bool with_transfers);

}  // namespace krel::gpu::blas
