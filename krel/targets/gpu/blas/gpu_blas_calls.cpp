/*
 * Prints host code that calls a GPU BLAS library for dot, GEMM and strided batched GEMM nodes,
 * with the vendor record supplying the prefixes, constants and handle name. Each node kind has a
 * refusing function that throws for unsupported nodes without printing, and a writer. A writer
 * registers includes and the shared handle, opens a guard against empty extents, prints the 32-bit
 * checks, wraps the call in device allocations and copies when transfers are asked for, and closes
 * the guard. The generated names, such as the buffers and the status variables, are the link
 * between these pieces, so statements must be printed in declaration-before-use order.
 */
#include "krel/targets/gpu/blas/gpu_blas_calls.h"

#include <ostream>
#include <stdexcept>
#include <vector>

#include "krel/codegen/code_snippet_factory.h"
#include "krel/codegen/int32_argument_guard.h"
#include "krel/codegen/language_extensions/language_extension.h"
#include "krel/codegen/library_node_dispatcher.h"
#include "krel/ir/traced_exception.h"
#include "krel/library_nodes/blas/batched_gemm_node.h"
#include "krel/library_nodes/blas/dot_node.h"
#include "krel/library_nodes/blas/gemm_node.h"
#include "krel/library_nodes/blas/matrix_product.h"
#include "krel/targets/gpu/gpu_memory_statements.h"
#include "krel/text/pretty_printer.h"

namespace krel::gpu::blas {

namespace {

namespace mb = math::blas;

constexpr const char* kHandleCreateStatus = "__tavio_blas_status_create";
constexpr const char* kHandleDestroyStatus = "__tavio_blas_status_destroy";

std::string status_type(const GPUBLASVendor& vendor) {
    return std::string(vendor.api) + "Status_t";
}

// "(" count ") * sizeof(" element ")": the byte size of a device buffer of `count` elements.
std::string buffer_bytes(codegen::LanguageExtension& language, const symbolic::Expression& count,
                         const char* element) {
    // The parentheses matter for a symbolic count: n + 1 without them would multiply only the 1 by
    // the element size.
    return "(" + language.expression(count) + ") * sizeof(" + element + ")";
}

// The include lines of the runtime and the library, and the handle, which every node registers.
void require_library(codegen::CodeSnippetFactory& factory, const codegen::LanguageExtension& language,
                     const GPUBLASVendor& vendor) {
    factory.add_global(vendor.runtime->include_line);
    factory.add_global(vendor.include_line);
    setup_blas_handle(factory, language, vendor);
}

// "cublasStatus_t __tavio_blas_err;" and "__tavio_blas_err = " call ";", then the library status check
// and the launch check.
void print_library_call(codegen::PrettyPrinter& stream, const codegen::LanguageExtension& language,
                        const GPUBLASVendor& vendor, const std::string& call) {
    // Declares the status variable in the current scope, so a second library call in the same
    // generated block would redeclare it. The writers here print one call inside each guard.
    stream << status_type(vendor) << " " << kBLASStatus << ";" << std::endl;
    stream << kBLASStatus << " = " << call << ";" << std::endl;
    print_blas_status_check(stream, language, vendor, kBLASStatus);
    print_gpu_launch_check(stream, language, *vendor.runtime);
}

// "__tavio_err = cudaMalloc((void**) &" buffer ", " bytes ");" and its check.
void allocate(const GPUMemoryStatements& statements, const std::string& buffer, const std::string& bytes) {
    statements.call(std::string(statements.runtime.api) + "Malloc((void**) &" + buffer + ", " + bytes + ")");
}

void release(const GPUMemoryStatements& statements, const std::string& buffer) {
    statements.call(std::string(statements.runtime.api) + "Free(" + buffer + ")");
}

std::vector<codegen::Int32Argument> dot_int_arguments(const mb::DotNode& node) {
    // One list feeds both the refusal of constants and the run-time checks, so the two cover the
    // same arguments under the same names.
    return {{"n", node.n()}, {"incx", node.incx()}, {"incy", node.incy()}};
}

// Shared by plain and batched GEMM nodes, which offer the same six accessors.
template <class Node> std::vector<codegen::Int32Argument> gemm_int_arguments(const Node& node) {
    return {{"m", node.m()},     {"n", node.n()},     {"k", node.k()},
            {"lda", node.lda()}, {"ldb", node.ldb()}, {"ldc", node.ldc()}};
}

std::vector<codegen::Int32Argument> batched_gemm_int_arguments(const mb::BatchedGEMMNode& node) {
    std::vector<codegen::Int32Argument> arguments = gemm_int_arguments(node);
    // The strides are left out on purpose of this list: the strided batched entry points take them
    // as 64-bit integers, while the batch count is an int.
    arguments.emplace_back("batchCount", node.batch_count());
    return arguments;
}

// The three matrices as the with-transfers road copies them.
struct GEMMOperand {
    // The host side of the copy in plain GEMM. The batched writer takes its host texts from the
    // dispatch inputs by position instead.
    const char* connector;
    const char* buffer;
    // Counted in elements, not bytes; the writers multiply by the element size.
    symbolic::Expression extent;
};

std::vector<GEMMOperand> batched_gemm_operands(const mb::BatchedGEMMNode& node) {
    // Rows and columns are those of the factor after its operation, so A is m by k and B is k by n
    // even when transposed; the flag lets the extent account for the stored shape. The batch count
    // and stride then stretch one matrix to the whole batch.
    const auto span = [&](const symbolic::Expression& stride, mb::BLAS_Transpose trans,
                          const symbolic::Expression& rows, const symbolic::Expression& cols,
                          const symbolic::Expression& ld) {
        return mb::strided_batch_extent(node.batch_count(), stride,
                                        mb::stored_matrix_extent(node.layout(), trans, rows, cols, ld));
    };
    // The order A, B, C is relied on by the writer, which pairs entry i with dispatch input i and
    // takes entry 2 as C.
    return {{"__A", "__tavio_dA", span(node.stride_a(), node.trans_a(), node.m(), node.k(), node.lda())},
            {"__B", "__tavio_dB", span(node.stride_b(), node.trans_b(), node.k(), node.n(), node.ldb())},
            {"__C", "__tavio_dC",
             span(node.stride_c(), mb::BLAS_Transpose::NoTrans, node.m(), node.n(), node.ldc())}};
}

std::vector<GEMMOperand> gemm_operands(const mb::GEMMNode& node) {
    // Same order as in the batched case: the writer copies back entry 2, the result. C has no
    // operation of its own, hence NoTrans.
    return {{"__A", "__tavio_dA",
             mb::stored_matrix_extent(node.layout(), node.trans_a(), node.m(), node.k(), node.lda())},
            {"__B", "__tavio_dB",
             mb::stored_matrix_extent(node.layout(), node.trans_b(), node.k(), node.n(), node.ldb())},
            {"__C", "__tavio_dC",
             mb::stored_matrix_extent(node.layout(), mb::BLAS_Transpose::NoTrans, node.m(), node.n(),
                                      node.ldc())}};
}

}  // namespace

void print_blas_status_check(codegen::PrettyPrinter& stream,
                             const codegen::LanguageExtension& language_extension,
                             const GPUBLASVendor& vendor, const std::string& variable) {
    // The prefix goes in front of the C library functions so that the printed names resolve in the
    // target language.
    const std::string& prefix = language_extension.externals_prefix();
    stream << "if (" << variable << " != " << vendor.constants << "_STATUS_SUCCESS) {" << std::endl;
    stream.changeIndent(4);
    // The doubled backslash leaves an escaped newline in the generated string. __FILE__ and
    // __LINE__ expand in the generated source, so the message points at the generated code.
    stream << prefix << "fprintf(stderr, \"" << vendor.label << " error: %d File: %s, Line: %d\\n\", "
           << variable << ", __FILE__, __LINE__);" << std::endl;
    // A failed library status ends the generated program; nothing after the check runs with a
    // failed call behind it.
    stream << prefix << "exit(EXIT_FAILURE);" << std::endl;
    stream.changeIndent(-4);
    stream << "}" << std::endl;
}

void print_create_blas_handle(codegen::PrettyPrinter& stream,
                              const codegen::LanguageExtension& language_extension,
                              const GPUBLASVendor& vendor) {
    // The handle is declared outside the braces because the library calls need it later, while the
    // status variable inside them stays local.
    stream << vendor.api << "Handle_t " << vendor.handle << ";" << std::endl;
    stream << "{" << std::endl;
    stream.changeIndent(4);
    stream << status_type(vendor) << " " << kHandleCreateStatus << " = " << vendor.api << "Create(&"
           << vendor.handle << ");" << std::endl;
    print_blas_status_check(stream, language_extension, vendor, kHandleCreateStatus);
    stream.changeIndent(-4);
    stream << "}" << std::endl;
}

void print_destroy_blas_handle(codegen::PrettyPrinter& stream,
                               const codegen::LanguageExtension& language_extension,
                               const GPUBLASVendor& vendor) {
    // The block keeps the destroy status out of the surrounding teardown code.
    stream << "{" << std::endl;
    stream.changeIndent(4);
    stream << status_type(vendor) << " " << kHandleDestroyStatus << " = " << vendor.api << "Destroy("
           << vendor.handle << ");" << std::endl;
    print_blas_status_check(stream, language_extension, vendor, kHandleDestroyStatus);
    stream.changeIndent(-4);
    stream << "}" << std::endl;
}

void setup_blas_handle(codegen::CodeSnippetFactory& factory,
                       const codegen::LanguageExtension& language_extension, const GPUBLASVendor& vendor) {
    // Creation and destruction are printed to separate buffers because they go to different
    // places, setup and teardown. Their text depends on the vendor and the language prefix but not
    // on the node, so nodes sharing these produce identical snippets.
    codegen::PrettyPrinter creation(0, false);
    print_create_blas_handle(creation, language_extension, vendor);
    factory.add_setup(creation.str());
    codegen::PrettyPrinter destruction(0, false);
    print_destroy_blas_handle(destruction, language_extension, vendor);
    factory.add_teardown(destruction.str());
}

GPUBLASPrecision gpu_blas_precision(mb::BLAS_Precision precision, const GPUBLASVendor& vendor,
                                    const char* node_kind) {
    // Yields the C element type and the letter in the routine name: with the prefix "cublas",
    // single precision leads to cublasSdot and double to cublasDdot. Other precisions throw, and
    // node_kind serves just the message.
    switch (precision) {
    case mb::BLAS_Precision::s:
        return {"float", "S"};
    case mb::BLAS_Precision::d:
        return {"double", "D"};
    default:
        throw Traced<std::runtime_error>(std::string("Invalid precision for ") + vendor.label + " " +
                                         node_kind + " node");
    }
}

std::string gpu_blas_operation(mb::BLAS_Transpose transpose, const GPUBLASVendor& vendor) {
    // The CBLAS rendering refuses a value outside the table with the enumeration's message.
    mb::cblas_transpose(transpose);
    // Any accepted value other than NoTrans becomes "_OP_T". For the real element types supported
    // here, a conjugate transpose is the same as a plain one.
    return std::string(vendor.constants) + (transpose == mb::BLAS_Transpose::NoTrans ? "_OP_N" : "_OP_T");
}

void refuse_gpu_blas(const mb::DotNode& node, const GPUBLASVendor& vendor) {
    // The result is dropped; the call is made for its exception.
    gpu_blas_precision(node.precision(), vendor, "DOT");
    codegen::refuse_int32_constants(node, dot_int_arguments(node), vendor.library);
}

void write_gpu_blas(codegen::PrettyPrinter& main, codegen::CodeSnippetFactory& factory,
                    codegen::LanguageExtension& language, const mb::DotNode& node,
                    const GPUBLASVendor& vendor, bool with_transfers) {
    // Comes before the factory and the stream are touched, so an unsupported precision throws with
    // nothing registered or printed.
    const GPUBLASPrecision precision = gpu_blas_precision(node.precision(), vendor, "DOT");
    require_library(factory, language, vendor);
    const std::string n = language.expression(node.n());
    // For n of zero or less the generated code skips the library and takes the else branch, which
    // sets the empty sum, 0.
    main << "if (" << n << " > 0) {" << std::endl;
    main.changeIndent(4);
    // Placed inside the guard, so the checks run only when the call is about to be made, and
    // before the arguments reach the library's int parameters.
    codegen::print_int32_checks(main, language, node, dot_int_arguments(node), vendor.library);
    const GPUMemoryStatements statements{main, language, *vendor.runtime};
    std::string x = "__x";
    std::string y = "__y";
    std::string x_bytes;
    std::string y_bytes;
    if (with_transfers) {
        // Has to precede the first allocation or copy, because each of those statements assigns
        // the status variable.
        statements.declare_status();
        x = "__tavio_dx";
        y = "__tavio_dy";
        // The extent depends on the increment as well as on n, since a strided vector spans more
        // memory than the n elements that are read.
        x_bytes = buffer_bytes(language, mb::strided_vector_extent(node.n(), node.incx()), precision.element);
        y_bytes = buffer_bytes(language, mb::strided_vector_extent(node.n(), node.incy()), precision.element);
        main << precision.element << " *" << x << ", *" << y << ";" << std::endl;
        allocate(statements, x, x_bytes);
        allocate(statements, y, y_bytes);
        statements.call(statements.memcpy_call(x, "__x", x_bytes, "HostToDevice"));
        statements.call(statements.memcpy_call(y, "__y", y_bytes, "HostToDevice"));
    }
    // With single precision this prints cublasSdot(handle, n, x, incx, y, incy, &__out) for
    // cuBLAS. The result goes to a host variable, so even the road with transfers has no copy
    // back.
    print_library_call(main, language, vendor,
                       std::string(vendor.api) + precision.letter + "dot(" + vendor.handle + ", " + n + ", " +
                           x + ", " + language.expression(node.incx()) + ", " + y + ", " +
                           language.expression(node.incy()) + ", &__out)");
    if (with_transfers) {
        // The buffers are declared inside the guard, so they have to be freed before it closes.
        release(statements, x);
        release(statements, y);
    }
    main.changeIndent(-4);
    main << "} else {" << std::endl;
    main.changeIndent(4);
    main << "__out = 0;" << std::endl;
    main.changeIndent(-4);
    main << "}" << std::endl;
}

void refuse_gpu_blas(const mb::GEMMNode& node, const GPUBLASVendor& vendor) {
    gpu_blas_precision(node.precision(), vendor, "GEMM");
    // Called for the exception on a layout it does not accept; the returned value is not needed.
    // The operation calls below serve the same purpose.
    mb::cblas_layout(node.layout());
    gpu_blas_operation(node.trans_a(), vendor);
    gpu_blas_operation(node.trans_b(), vendor);
    codegen::refuse_int32_constants(node, gemm_int_arguments(node), vendor.library);
}

void add_gemm_guard_clause(codegen::PrettyPrinter& stream, codegen::LanguageExtension& language,
                           const mb::GEMMNode& node) {
    // Tests m and n but not k: an empty C needs no work, whereas k = 0 still requires C to be
    // scaled by beta. The block is left open with the indentation raised, so each use must be
    // paired with remove_gemm_guard_clause.
    stream << "if (" << language.expression(node.m()) << " != 0 && " << language.expression(node.n())
           << " != 0) {" << std::endl;
    stream.changeIndent(4);
}

void remove_gemm_guard_clause(codegen::PrettyPrinter& stream) {
    // Closes any block opened with one indentation step; the batched writer uses it for its own,
    // wider guard.
    stream.changeIndent(-4);
    stream << "}" << std::endl;
}

namespace {

// The leading dimension the library is given for a factor. With an empty inner extent k the product adds
// nothing and C becomes beta·C, but the factor's own leading dimension may then be 0 (the k of a packed
// row-major A), which the GPU libraries refuse although they read no element of it: it is then the least
// they take, max(1, the factor's stored rows), `rows` null where those rows are k.
std::string empty_inner_leading_dimension(codegen::LanguageExtension& language, const std::string& k,
                                          const std::string& ld, const symbolic::Expression* rows) {
    // Null stands for stored rows equal to k, which are 0 in this case, so the minimum is the
    // constant 1. For a factor with m stored rows, the result reads (k == 0 ? max(1, m) : lda),
    // decided at run time because k may be symbolic.
    const std::string least =
        rows == nullptr ? "1" : language.expression(symbolic::max(symbolic::one(), *rows));
    return "(" + k + " == 0 ? " + least + " : " + ld + ")";
}

}  // namespace

void generate_gemm_call(codegen::PrettyPrinter& stream, codegen::LanguageExtension& language,
                        const mb::GEMMNode& node, const GPUBLASVendor& vendor, bool device_buffers) {
    const GPUBLASPrecision precision = gpu_blas_precision(node.precision(), vendor, "GEMM");
    mb::cblas_layout(node.layout());
    // The GPU libraries read matrices as column-major. A row-major product is therefore expressed
    // as its transpose: B comes first, A second, and m and n trade places. The operations stay as
    // they are, because reading row-major storage by columns already transposes each factor.
    const bool row_major = node.layout() == mb::BLAS_Layout::RowMajor;
    // Yields __A or __tavio_dA, the names the writer declares; both must stay in step.
    const std::string prefix = device_buffers ? "__tavio_d" : "__";
    // Keeps what belongs to one factor together, so that a single swap moves matrix, leading
    // dimension and operation at once.
    struct Operand {
        std::string matrix;
        std::string ld;
        std::string operation;
    };
    Operand first{prefix + "A", language.expression(node.lda()), gpu_blas_operation(node.trans_a(), vendor)};
    Operand second{prefix + "B", language.expression(node.ldb()), gpu_blas_operation(node.trans_b(), vendor)};
    std::string rows = language.expression(node.m());
    std::string columns = language.expression(node.n());
    bool first_transposed = node.trans_a() != mb::BLAS_Transpose::NoTrans;
    bool second_transposed = node.trans_b() != mb::BLAS_Transpose::NoTrans;
    symbolic::Expression row_count = node.m();
    symbolic::Expression column_count = node.n();
    // Example with m = 2, n = 3, k = 4 and packed untransposed factors: lda is 4, ldb 3 and ldc 3.
    // The call becomes gemm with sizes 3, 2, 4, then B with 3, A with 4, and C with 3.
    if (row_major) {
        std::swap(first, second);
        std::swap(rows, columns);
        std::swap(first_transposed, second_transposed);
        std::swap(row_count, column_count);
    }
    const std::string k = language.expression(node.k());
    // Runs after the swap, because the stored rows are those of the column-major view. The first
    // factor is rows by k, so it stores k rows when transposed; the second is k by columns, so it
    // stores k rows when not transposed.
    first.ld = empty_inner_leading_dimension(language, k, first.ld, first_transposed ? nullptr : &row_count);
    second.ld =
        empty_inner_leading_dimension(language, k, second.ld, second_transposed ? &column_count : nullptr);
    // The leading dimension of C is passed unchanged, since C has no side of length k. The scalars
    // go by address, as the library expects.
    print_library_call(stream, language, vendor,
                       std::string(vendor.api) + precision.letter + "gemm(" + vendor.handle + ", " +
                           first.operation + ", " + second.operation + ", " + rows + ", " + columns + ", " +
                           k + ", &__alpha, " + first.matrix + ", " + first.ld + ", " + second.matrix + ", " +
                           second.ld + ", &__beta, " + prefix + "C, " + language.expression(node.ldc()) +
                           ")");
}

void write_gpu_blas(codegen::PrettyPrinter& main, codegen::CodeSnippetFactory& factory,
                    codegen::LanguageExtension& language, const mb::GEMMNode& node,
                    const GPUBLASVendor& vendor, bool with_transfers) {
    const GPUBLASPrecision precision = gpu_blas_precision(node.precision(), vendor, "GEMM");
    require_library(factory, language, vendor);
    // Opens the block that holds everything printed up to remove_gemm_guard_clause, including the
    // buffer declarations.
    add_gemm_guard_clause(main, language, node);
    codegen::print_int32_checks(main, language, node, gemm_int_arguments(node), vendor.library);
    const GPUMemoryStatements statements{main, language, *vendor.runtime};
    const std::vector<GEMMOperand> operands = gemm_operands(node);
    std::vector<std::string> bytes;
    if (with_transfers) {
        statements.declare_status();
        main << precision.element << " *__tavio_dA, *__tavio_dB, *__tavio_dC;" << std::endl;
        // Fills bytes in step with operands, so that equal indices in the two vectors describe the
        // same matrix.
        for (const GEMMOperand& operand : operands) {
            bytes.push_back(buffer_bytes(language, operand.extent, precision.element));
            allocate(statements, operand.buffer, bytes.back());
        }
        // C is uploaded too, although it is the result. The product adds beta times its old
        // values, and the copy back covers the whole extent, so padding between the rows or
        // columns of C would otherwise be overwritten with whatever the new buffer held.
        for (std::size_t i = 0; i < operands.size(); ++i) {
            statements.call(
                statements.memcpy_call(operands[i].buffer, operands[i].connector, bytes[i], "HostToDevice"));
        }
    }
    generate_gemm_call(main, language, node, vendor, with_transfers);
    if (with_transfers) {
        // Index 2 is C; A and B are unchanged by the product and need no copy back.
        statements.call(statements.memcpy_call("__C", "__tavio_dC", bytes[2], "DeviceToHost"));
        for (const GEMMOperand& operand : operands) {
            release(statements, operand.buffer);
        }
    }
    remove_gemm_guard_clause(main);
}

void refuse_gpu_blas(const mb::BatchedGEMMNode& node, const GPUBLASVendor& vendor) {
    // The checks throw in this order, so a node with several unsupported properties is reported by
    // its precision first.
    gpu_blas_precision(node.precision(), vendor, "batched GEMM");
    mb::cblas_layout(node.layout());
    gpu_blas_operation(node.trans_a(), vendor);
    gpu_blas_operation(node.trans_b(), vendor);
    codegen::refuse_int32_constants(node, batched_gemm_int_arguments(node), vendor.library);
}

void generate_batched_gemm_call(codegen::PrettyPrinter& stream, codegen::LanguageExtension& language,
                                const mb::BatchedGEMMNode& node, const GPUBLASVendor& vendor,
                                const std::string& a, const std::string& b, const std::string& c,
                                const std::string& alpha, const std::string& beta) {
    const GPUBLASPrecision precision = gpu_blas_precision(node.precision(), vendor, "batched GEMM");
    mb::cblas_layout(node.layout());
    // As in the plain call, but the stride joins the group: a swap that left it behind would step
    // through one factor's batch with the other's distance.
    struct Operand {
        std::string matrix;
        std::string ld;
        std::string stride;
        std::string operation;
    };
    Operand first{a, language.expression(node.lda()), language.expression(node.stride_a()),
                  gpu_blas_operation(node.trans_a(), vendor)};
    Operand second{b, language.expression(node.ldb()), language.expression(node.stride_b()),
                   gpu_blas_operation(node.trans_b(), vendor)};
    std::string rows = language.expression(node.m());
    std::string columns = language.expression(node.n());
    bool first_transposed = node.trans_a() != mb::BLAS_Transpose::NoTrans;
    bool second_transposed = node.trans_b() != mb::BLAS_Transpose::NoTrans;
    symbolic::Expression row_count = node.m();
    symbolic::Expression column_count = node.n();
    // The same transposition as for a single matrix. The strides count elements between
    // consecutive matrices, which does not depend on the layout, so they move with their factors
    // unchanged.
    if (node.layout() == mb::BLAS_Layout::RowMajor) {
        std::swap(first, second);
        std::swap(rows, columns);
        std::swap(first_transposed, second_transposed);
        std::swap(row_count, column_count);
    }
    const std::string k = language.expression(node.k());
    // The adjustment for k = 0 is the same for each matrix of the batch, since they all share one
    // leading dimension.
    first.ld = empty_inner_leading_dimension(language, k, first.ld, first_transposed ? nullptr : &row_count);
    second.ld =
        empty_inner_leading_dimension(language, k, second.ld, second_transposed ? &column_count : nullptr);
    print_library_call(stream, language, vendor,
                       std::string(vendor.api) + precision.letter + "gemmStridedBatched(" + vendor.handle +
                           ", " + first.operation + ", " + second.operation + ", " + rows + ", " + columns +
                           ", " + k + ", " + alpha + ", " + first.matrix + ", " + first.ld + ", " +
                           first.stride + ", " + second.matrix + ", " + second.ld + ", " + second.stride +
                           ", " + beta + ", " + c + ", " + language.expression(node.ldc()) + ", " +
                           language.expression(node.stride_c()) + ", " +
                           language.expression(node.batch_count()) + ")");
}

void write_gpu_blas_batched(codegen::CodegenOutput& output, const std::vector<codegen::DispatchInput>& inputs,
                            const mb::BatchedGEMMNode& node, const GPUBLASVendor& vendor,
                            bool with_transfers) {
    // The inputs are A, B, C, alpha and beta, at positions 0 to 4. Reading the last one first
    // makes a list that is too short throw before anything is registered or printed.
    const std::string& beta_text = inputs.at(4).expression;
    const GPUBLASPrecision precision = gpu_blas_precision(node.precision(), vendor, "batched GEMM");
    codegen::LanguageExtension& language = output.language_extension;
    codegen::PrettyPrinter& main = output.main;
    require_library(output.factory, language, vendor);
    // An empty batch is skipped along with an empty C; k is left out because the scaling by beta
    // must still happen.
    main << "if (" << language.expression(node.m()) << " != 0 && " << language.expression(node.n())
         << " != 0 && " << language.expression(node.batch_count()) << " != 0) {" << std::endl;
    main.changeIndent(4);
    codegen::print_int32_checks(main, language, node, batched_gemm_int_arguments(node), vendor.library);
    // The precision was validated above, so anything that is not single is double here.
    const std::string scalar =
        language.primitive_type(node.precision() == mb::BLAS_Precision::s ? types::PrimitiveType::Float
                                                                          : types::PrimitiveType::Double);
    // The library takes the scalars by pointer, while the input text may be a literal such as 2.0,
    // which has no address. Named variables give it one.
    main << scalar << " __tavio_alpha = " << inputs.at(3).expression << ";" << std::endl;
    main << scalar << " __tavio_beta = " << beta_text << ";" << std::endl;
    if (!with_transfers) {
        generate_batched_gemm_call(main, language, node, vendor, inputs.at(0).expression,
                                   inputs.at(1).expression, inputs.at(2).expression, "&__tavio_alpha",
                                   "&__tavio_beta");
        // This road returns early, so it has to close the guard itself.
        remove_gemm_guard_clause(main);
        return;
    }
    const GPUMemoryStatements statements{main, language, *vendor.runtime};
    statements.declare_status();
    main << precision.element << " *__tavio_dA, *__tavio_dB, *__tavio_dC;" << std::endl;
    const std::vector<GEMMOperand> operands = batched_gemm_operands(node);
    std::vector<std::string> bytes;
    for (const GEMMOperand& operand : operands) {
        // The byte count covers the whole batch, including gaps between matrices, so one
        // allocation and one copy serve each operand.
        bytes.push_back(buffer_bytes(language, operand.extent, precision.element));
        allocate(statements, operand.buffer, bytes.back());
    }
    // Relies on operand i and input i being the same matrix. C is copied in as well, for beta and
    // for the gaps that the copy back will write again.
    for (std::size_t i = 0; i < operands.size(); ++i) {
        statements.call(
            statements.memcpy_call(operands[i].buffer, inputs.at(i).expression, bytes[i], "HostToDevice"));
    }
    generate_batched_gemm_call(main, language, node, vendor, "__tavio_dA", "__tavio_dB", "__tavio_dC",
                               "&__tavio_alpha", "&__tavio_beta");
    // Must come after the call and before the buffers are released below.
    statements.call(statements.memcpy_call(inputs.at(2).expression, "__tavio_dC", bytes[2], "DeviceToHost"));
    for (const GEMMOperand& operand : operands) {
        release(statements, operand.buffer);
    }
    remove_gemm_guard_clause(main);
}

}  // namespace krel::gpu::blas
