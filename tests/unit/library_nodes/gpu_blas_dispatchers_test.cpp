// The cuBLAS and hipBLAS dispatchers of dot and GEMM nodes as texts: the handle's set-up and tear-down
// for both vendors, the exact statements with and without transfers, the call's arguments for every
// layout and transposition (the node's own leading dimensions, ConjTrans as T), the refusals that leave
// every printer and the factory untouched, the extents the device copies move, and the records of every
// dispatcher; nvcc and hipcc compile them. tests/python/test_gpu_blas.py runs them end to end.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "../codegen/dispatch_fixture.h"
#include "../codegen/generated_code.h"
#include "../compile/compile_fixture.h"
#include "gemm_fixture.h"
#include "krel/codegen/code_snippet_factory.h"
#include "krel/codegen/dispatcher_registries.h"
#include "krel/codegen/language_extensions/cpp_language_extension.h"
#include "krel/library_nodes/blas/batched_gemm_node.h"
#include "krel/library_nodes/blas/dot_node.h"
#include "krel/library_nodes/blas/matrix_product.h"
#include "krel/library_nodes/vocabulary.h"
#include "krel/platform/process_runner.h"
#include "krel/targets/cuda/blas/cuda_blas.h"
#include "krel/targets/rocm/blas/rocm_blas.h"
#include "krel/targets/rocm/blas/rocm_handtuned_sgemm.h"
#include "krel/testing/gpu_emulation.h"
#include "krel/testing/gpu_kernel_build.h"
#include "krel/testing/loaded_library.h"
#include "krel/testing/thrown_message.h"
#include "krel/text/pretty_printer.h"

namespace krel::gpu::blas::dispatchers_test {
namespace {

namespace mb = math::blas;
using mb::BLAS_Layout;
using mb::BLAS_Precision;
using mb::BLAS_Transpose;
using mb::gemm_testing::GemmFunction;
using mb::gemm_testing::GemmShape;
using symbolic::parse;

// The types of the memlets that the helpers below attach. The pointer types are built from the
// scalars defined just above them, so this order of definition has to stay.
const types::Scalar kF64(types::PrimitiveType::Double);
const types::Pointer kF64Pointer(kF64);
const types::Scalar kF32(types::PrimitiveType::Float);
const types::Pointer kF32Pointer(kF32);

// Fills the dispatcher registry for both vendors before a test looks a node up by code and
// implementation type. print() calls this for every node it prints, so both registration functions
// have to accept being run again in the same process.
void register_gpu_blas() {
    cuda::blas::register_cuda_blas_dispatchers();
    rocm::blas::register_rocm_blas_dispatchers();
}

// What differs between the vendors, as the expected texts spell it.
struct Vendor {
    // The vendor's table that setup_blas_handle() takes. The handle test also reads the name of
    // the debug environment variable from it.
    const GPUBLASVendor* table;
    // The two implementation types as pointers to the global enum objects, so the type a node is
    // built with and the value the registry key is made from come from one place.
    const StringEnum* with_transfers;
    const StringEnum* without_transfers;
    // Prefix of the runtime's functions and types, as in cudaMalloc or hipError_t. It cannot be
    // turned into runtime_label: "hip" goes with "ROCM".
    std::string runtime;        // "cuda"
    std::string runtime_label;  // "CUDA"
    std::string api;            // "cublas"
    // Prefix of the library's constants, as in CUBLAS_OP_N or HIPBLAS_STATUS_SUCCESS.
    std::string constants;      // "CUBLAS"
    // The word in error texts, both in the generated checks and in the refusals. For hipBLAS it
    // differs from the constants' prefix: the check compares with HIPBLAS_STATUS_SUCCESS but
    // prints "ROCMBLAS error".
    std::string label;          // "CUBLAS"
    std::string library;        // "cuBLAS"
    // The includes a node of this vendor adds to the factory. The tests compare them as a set, so
    // their order here does not matter.
    std::vector<std::string> globals;
};

// Built on the first call and shared by the tests, which loop over it so that one expected text
// serves both vendors. CUDA comes first, and the test of the batched buffers relies on that
// through front().
const std::vector<Vendor>& vendors() {
    static const std::vector<Vendor> both{
        {&cuda::blas::kCUBLAS,
         &cuda::ImplementationType_CUDAWithTransfers,
         &cuda::ImplementationType_CUDAWithoutTransfers,
         "cuda",
         "CUDA",
         "cublas",
         "CUBLAS",
         "CUBLAS",
         "cuBLAS",
         {"#include <cublas_v2.h>", "#include <cuda.h>"}},
        {&rocm::blas::kHIPBLAS,
         &rocm::ImplementationType_ROCMWithTransfers,
         &rocm::ImplementationType_ROCMWithoutTransfers,
         "hip",
         "ROCM",
         "hipblas",
         "HIPBLAS",
         "ROCMBLAS",
         "hipBLAS",
         {"#include <hip/hip_runtime.h>", "#include <hipblas/hipblas.h>"}},
    };
    return both;
}

// Lines as written, each runtime call ("__tavio_err = ", "__tavio_launch_err") and library call
// ("__tavio_blas_err = ", "__tavio_blas_status_...") followed by its four-line check at its own
// indentation.
std::string with_checks(const std::vector<std::string>& lines, const Vendor& vendor,
                        const std::string& prefix = "") {
    // Builds the expected text line by line. A line that assigns or initialises one of the known
    // error variables gets a check of that variable behind it; declarations without a value,
    // braces and empty lines pass unchanged. The prefix goes before fprintf and exit but not
    // before the vendor's own names, which is how a language extension with an external prefix
    // prints them.
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
        // An empty line has no first non-blank character, so it is copied and skipped here;
        // substr() with npos as its start would throw.
        const std::size_t indent = line.find_first_not_of(' ');
        if (indent == std::string::npos) {
            continue;
        }
        const std::string pad(indent, ' ');
        const std::string statement = line.substr(indent);
        std::string variable;
        bool library = false;
        // rfind(word, 0) == 0 asks whether the statement starts with the word. Cutting three
        // characters drops " = ": "__tavio_err = " has 14 characters and leaves the 11 of
        // "__tavio_err".
        for (const char* runtime_variable : {"__tavio_err = ", "__tavio_launch_err = "}) {
            if (statement.rfind(runtime_variable, 0) == 0) {
                variable = std::string(runtime_variable).substr(0, std::string(runtime_variable).size() - 3);
            }
        }
        // The launch error is declared and set in one statement, as in "cudaError_t
        // __tavio_launch_err = cudaGetLastError();". That line starts with the type, so the loop
        // above does not find it. A bare "cudaError_t __tavio_err;" matches neither form and gets
        // no check.
        if (statement.find(vendor.runtime + "Error_t __tavio_launch_err = ") == 0) {
            variable = "__tavio_launch_err";
        }
        // A library status comes in two forms: a plain assignment such as "__tavio_blas_err =
        // cublasDgemm(...)", and a declaration with a value such as "cublasStatus_t
        // __tavio_blas_status_create = cublasCreate(...)". Both end in the variable's name without
        // " = ". "cublasStatus_t __tavio_blas_err;" holds no value yet and is left without a
        // check.
        for (const char* library_variable :
             {"__tavio_blas_err = ", "__tavio_blas_status_create = ", "__tavio_blas_status_destroy = "}) {
            const std::string word = std::string(library_variable);
            if (statement.find(word) != std::string::npos && statement.find(vendor.api + "Status_t") != 0 &&
                statement.rfind(word, 0) == 0) {
                variable = word.substr(0, word.size() - 3);
                library = true;
            }
            if (statement.rfind(vendor.api + "Status_t " + word, 0) == 0) {
                variable = word.substr(0, word.size() - 3);
                library = true;
            }
        }
        if (variable.empty()) {
            continue;
        }
        // A library status is printed as a number with %d, while a runtime error goes through the
        // runtime's GetErrorString and %s. The two checks also compare with different success
        // constants, so the kind of call has to be known here.
        if (library) {
            text += pad + "if (" + variable + " != " + vendor.constants + "_STATUS_SUCCESS) {\n" + pad +
                    "    " + prefix + "fprintf(stderr, \"" + vendor.label +
                    " error: %d File: %s, Line: %d\\n\", " + variable + ", __FILE__, __LINE__);\n";
        } else {
            text += pad + "if (" + variable + " != " + vendor.runtime + "Success) {\n" + pad + "    " +
                    prefix + "fprintf(stderr, \"" + vendor.runtime_label +
                    " error: %s File: %s, Line: %d\\n\", " + vendor.runtime + "GetErrorString(" + variable +
                    "), __FILE__, __LINE__);\n";
        }
        // The closing lines are the same for both kinds. They reuse the indentation of the checked
        // statement, so the check stays in line with it inside nested blocks.
        text += pad + "    " + prefix + "exit(EXIT_FAILURE);\n" + pad + "}\n";
    }
    return text;
}

// What one dispatch leaves behind: the node's text and copies of the factory's three snippet
// collections. With a shared factory the copies also hold what earlier nodes added.
struct Printed {
    std::string main;
    std::set<std::string> globals;
    std::set<std::string> setup;
    std::set<std::string> teardown;
};

Printed print(const Function& function, const data_flow::LibraryNode& node,
              codegen::CodeSnippetFactory* shared = nullptr) {
    // Dispatches one node the way generated programs do, through the registry. The registration
    // has to come before the lookup, whose key joins the node's code with its implementation type.
    register_gpu_blas();
    // With an empty prefix the generated checks call plain fprintf and exit, which matches the
    // default prefix of with_checks().
    codegen::CPPLanguageExtension extension(function, "");
    const auto factory = codegen::LibraryNodeDispatcherRegistry::instance().get_library_node_dispatcher(
        codegen::library_node_key(node.code().value(), node.implementation_type().value()));
    // A private factory keeps the node's snippets apart from those of other nodes. A caller that
    // wants to see what several nodes add together passes its own.
    codegen::CodeSnippetFactory own(nullptr);
    codegen::CodeSnippetFactory& snippets = shared != nullptr ? *shared : own;
    codegen::PrettyPrinter main(0, false);
    codegen::PrettyPrinter globals(0, false);
    factory(extension, function, node.get_parent(), node)->dispatch(main, globals, snippets);
    // The includes travel through the factory's globals snippets, so the printer for globals has
    // to stay empty for the dispatchers printed here.
    EXPECT_EQ(globals.str(), "");
    return {main.str(),
            {snippets.globals_snippets().begin(), snippets.globals_snippets().end()},
            {snippets.setup_snippets().begin(), snippets.setup_snippets().end()},
            {snippets.teardown_snippets().begin(), snippets.teardown_snippets().end()}};
}

// The base's block around the node's statements: the connectors' locals, an empty line, the statements,
// the base's empty line, the copies of the outputs.
std::string node_block(const std::vector<std::string>& locals, const std::string& statements,
                       const std::vector<std::string>& copies = {}) {
    // The statements are expected to end with a newline, as with_checks() leaves them. The newline
    // before them therefore makes the empty line after the locals, and the one after them makes
    // the empty line before the copies.
    std::string text = "{\n";
    for (const std::string& local : locals) {
        text += "    " + local + "\n";
    }
    text += "\n" + statements + "\n";
    for (const std::string& copy : copies) {
        text += "    " + copy + "\n";
    }
    return text + "}\n";
}

// The locals of a double-precision GEMM node in the order its block declares them. The matrices
// are cast pointers, while alpha and beta are copied by value, which gives the library call an
// address to take in &__alpha and &__beta.
const std::vector<std::string> kGemmLocals{
    "double *__A = (reinterpret_cast<double *>(A));", "double *__B = (reinterpret_cast<double *>(B));",
    "double *__C = (reinterpret_cast<double *>(C));", "double __alpha = alpha;", "double __beta = beta;"};

// A dot node of x = A, y = B into alpha.
mb::DotNode& add_dot(GemmFunction& g, const StringEnum& type, BLAS_Precision precision, const char* n,
                     const char* incx = "1", const char* incy = "1") {
    // Borrows the GEMM fixture's containers: the matrices A and B serve as vectors. The memlets
    // stay double whatever the precision, so a refused precision can be tested without other
    // containers.
    auto& node = g.builder.add_library_node<mb::DotNode>(*g.block, DebugInfo(), type, precision, parse(n),
                                                         parse(incx), parse(incy));
    g.builder.add_computational_memlet(*g.block, g.builder.add_access(*g.block, "A"), node, "__x", {},
                                       kF64Pointer);
    g.builder.add_computational_memlet(*g.block, g.builder.add_access(*g.block, "B"), node, "__y", {},
                                       kF64Pointer);
    // The result is an output, so here the node is the source of the memlet and the access to
    // alpha its destination.
    g.builder.add_computational_memlet(*g.block, node, "__out", g.builder.add_access(*g.block, "alpha"), {},
                                       kF64);
    return node;
}

// A batched GEMM node on A, B, C, alpha, beta: batch Q, m M, n N, k K, lda LA, ldb LB, ldc LC, strides SA,
// SB, SC (containers added here).
mb::BatchedGEMMNode& add_batched(GemmFunction& g, const StringEnum& type, BLAS_Layout layout,
                                 BLAS_Transpose a, BLAS_Transpose b,
                                 BLAS_Precision precision = BLAS_Precision::d,
                                 const std::vector<std::string>& sizes = {"Q", "M", "N", "K", "LA", "LB",
                                                                          "LC", "SA", "SB", "SC"}) {
    // The containers are added when they are missing, so several batched nodes can be added to one
    // function, as the device compile does for both implementation types.
    for (const char* name : {"Q", "LA", "LB", "LC", "SA", "SB", "SC"}) {
        if (!g.function().exists(name)) {
            g.builder.add_container(name, mb::gemm_testing::kGemmInt64, true);
        }
    }
    // The sizes are taken by position: batch, m, n, k, the three leading dimensions, then the
    // three strides. A caller's own list needs all ten entries, as operator[] does not check the
    // index.
    auto& node = g.builder.add_library_node<mb::BatchedGEMMNode>(
        *g.block, DebugInfo(), type, precision, layout, a, b, parse(sizes[0]), parse(sizes[1]),
        parse(sizes[2]), parse(sizes[3]), parse(sizes[4]), parse(sizes[5]), parse(sizes[6]), parse(sizes[7]),
        parse(sizes[8]), parse(sizes[9]));
    // The three matrices go in through pointer memlets and the two scalars below through scalar
    // ones, which makes five inputs. The refusal test further down relies on that number when it
    // passes four.
    for (const auto& [container, connector] : {std::pair{"A", "__A"}, {"B", "__B"}, {"C", "__C"}}) {
        g.builder.add_computational_memlet(*g.block, g.builder.add_access(*g.block, container), node,
                                           connector, {}, kF64Pointer);
    }
    g.builder.add_computational_memlet(*g.block, g.builder.add_access(*g.block, "alpha"), node, "__alpha", {},
                                       kF64);
    g.builder.add_computational_memlet(*g.block, g.builder.add_access(*g.block, "beta"), node, "__beta", {},
                                       kF64);
    return node;
}

// Checks the whole text of the set-up and the tear-down, and that repeated requests leave one copy
// of each.
TEST(GPUBLASDispatchers, TheHandleIsSetUpAndTornDownOnceWhateverTheDebugSwitch) {
    for (const Vendor& vendor : vendors()) {
        SCOPED_TRACE(vendor.library);
        // The handle is declared outside the braces so that it stays visible to the calls of the
        // nodes, while the status of the create call lives inside them and cannot clash with
        // another name. The prefix is expected before fprintf and exit alone.
        const std::string setup =
            with_checks({vendor.api + "Handle_t __tavio_" + vendor.api + "_handle;", "{",
                         "    " + vendor.api + "Status_t __tavio_blas_status_create = " + vendor.api +
                             "Create(&__tavio_" + vendor.api + "_handle);",
                         "}"},
                        vendor, "__ext_");
        const std::string teardown =
            with_checks({"{",
                         "    " + vendor.api + "Status_t __tavio_blas_status_destroy = " + vendor.api +
                             "Destroy(__tavio_" + vendor.api + "_handle);",
                         "}"},
                        vendor, "__ext_");
        GemmFunction g;
        codegen::CPPLanguageExtension extension(g.function(), "__ext_");
        // The same texts are expected with the debug variable at 0 and at 1. It is unset after
        // each round so that no later test in this process sees it.
        for (const char* debug : {"0", "1"}) {
            setenv(vendor.table->runtime->debug_variable, debug, 1);
            codegen::CodeSnippetFactory factory(nullptr);
            // Ten requests stand for ten nodes. The factory keeps its snippets in a set of texts,
            // so they collapse into one entry as long as the text does not vary from request to
            // request.
            for (int node = 0; node < 10; ++node) {
                setup_blas_handle(factory, extension, *vendor.table);
            }
            EXPECT_EQ(factory.setup_snippets(), (std::unordered_set<std::string>{setup})) << debug;
            EXPECT_EQ(factory.teardown_snippets(), (std::unordered_set<std::string>{teardown})) << debug;
            unsetenv(vendor.table->runtime->debug_variable);
        }
    }
    // The per-vendor entry points print the same texts.
    GemmFunction g;
    // Here the prefix is empty, unlike in the loop above. The CUDA entry point is compared with
    // the common printer run on the cuBLAS table, and for ROCm the destroy call on the hipBLAS
    // handle is searched for.
    codegen::CPPLanguageExtension extension(g.function(), "");
    codegen::PrettyPrinter created(0, false);
    cuda::blas::create_blas_handle(created, extension);
    codegen::PrettyPrinter expected(0, false);
    print_create_blas_handle(expected, extension, cuda::blas::kCUBLAS);
    EXPECT_EQ(created.str(), expected.str());
    codegen::PrettyPrinter destroyed(0, false);
    rocm::blas::destroy_blas_handle(destroyed, extension);
    EXPECT_NE(destroyed.str().find("hipblasDestroy(__tavio_hipblas_handle)"), std::string::npos);
}

// Where the test above calls the set-up directly, this one goes through whole nodes. The ten nodes
// alternate between the two implementation types, five of each, so both have to ask for the same
// handle text.
TEST(GPUBLASDispatchers, TenNodesOfAProgramShareOneHandleAndOneSetOfIncludes) {
    for (const Vendor& vendor : vendors()) {
        GemmFunction g;
        codegen::CodeSnippetFactory factory(nullptr);
        for (int k = 0; k < 10; ++k) {
            const StringEnum& type = k % 2 == 0 ? *vendor.with_transfers : *vendor.without_transfers;
            print(g.function(),
                  g.add("alpha", "beta", BLAS_Layout::ColMajor, BLAS_Transpose::NoTrans,
                        BLAS_Transpose::NoTrans, GemmShape(), BLAS_Precision::d, type),
                  &factory);
        }
        // One set-up without one matching tear-down would leak the handle or destroy it twice, so
        // both counts are checked.
        EXPECT_EQ(factory.setup_snippets().size(), 1u) << vendor.library;
        EXPECT_EQ(factory.teardown_snippets().size(), 1u) << vendor.library;
        EXPECT_EQ(std::set<std::string>(factory.globals_snippets().begin(), factory.globals_snippets().end()),
                  std::set<std::string>(vendor.globals.begin(), vendor.globals.end()));
    }
}

// m = 2, n = 3, k = 4, lda = 5, ldb = 6, ldc = 7: every extent and size is a constant, so no 32-bit
// check is printed and the byte counts are the stored extents 9, 21 and 10 of the row-major operands.
TEST(GPUBLASDispatchers, GemmStatementsWithAndWithoutTransfers) {
    // In row-major order A is 2 × 4 with ld 5, which gives 1·5 + 4 = 9 elements; B is 4 × 3 with
    // ld 6, 3·6 + 3 = 21; C is 2 × 3 with ld 7, 1·7 + 3 = 10.
    const GemmShape shape{"2", "3", "4", "5", "6", "7"};
    for (const Vendor& vendor : vendors()) {
        SCOPED_TRACE(vendor.library);
        const std::string r = vendor.runtime;
        // The library reads column-major matrices, so a row-major product is computed as its
        // transpose: B comes first, then A, and the sizes are n = 3, m = 2, k = 4. The conditional
        // leading dimensions cover k = 0, where a factor has no elements but its ld must still be
        // one the library accepts. "@" marks where the operand's prefix goes.
        const std::string call =
            "    __tavio_blas_err = " + vendor.api + "Dgemm(__tavio_" + vendor.api + "_handle, " +
            vendor.constants + "_OP_N, " + vendor.constants +
            "_OP_N, 3, 2, 4, &__alpha, @B, (4 == 0 ? 3 : 6), @A, (4 == 0 ? 1 : 5), &__beta, @C, 7);";
        // Puts the prefix before the three operands: "__tavio_d" gives the device buffer
        // __tavio_dB, "__" the node's local __B. The search starts from the front each time and
        // ends because no prefix holds an "@".
        const auto call_on = [&](const std::string& prefix) {
            std::string line = call;
            for (std::size_t at = line.find('@'); at != std::string::npos; at = line.find('@')) {
                line.replace(at, 1, prefix);
            }
            return line;
        };
        const std::vector<std::string> library_call{"    " + vendor.api + "Status_t __tavio_blas_err;", ""};
        // The expected order is the guard, the declarations, three allocations, three uploads, the
        // call, the download and the releases. C is uploaded as well: beta scales its old values,
        // and the copy back writes the whole extent. Its 10 elements hold two lines of 3 and a gap
        // of 4, and without the upload the gap on the host would be overwritten with undefined
        // data.
        std::vector<std::string> with{"    if (2 != 0 && 3 != 0) {", "        " + r + "Error_t __tavio_err;",
                                      "        double *__tavio_dA, *__tavio_dB, *__tavio_dC;"};
        for (const auto& [buffer, extent] : {std::pair{"A", "9"}, {"B", "21"}, {"C", "10"}}) {
            with.push_back("        __tavio_err = " + r + "Malloc((void**) &__tavio_d" + buffer + ", (" +
                           extent + ") * sizeof(double));");
        }
        for (const auto& [buffer, extent] : {std::pair{"A", "9"}, {"B", "21"}, {"C", "10"}}) {
            with.push_back("        __tavio_err = " + r + "Memcpy(__tavio_d" + buffer + ", __" + buffer +
                           ", (" + extent + ") * sizeof(double), " + r + "MemcpyHostToDevice);");
        }
        // call_on() already indents by four spaces and gets four more here, as the call sits
        // inside the guard. The runtime's last error is read after the call in addition to the
        // library's own status.
        const std::vector<std::string> call_lines{
            "        " + vendor.api + "Status_t __tavio_blas_err;", "    " + call_on("__tavio_d"),
            "        " + r + "Error_t __tavio_launch_err = " + r + "GetLastError();"};
        with.insert(with.end(), call_lines.begin(), call_lines.end());
        // C alone is copied back, since A and B are inputs. The download has to stand before the
        // release of its buffer.
        with.insert(with.end(),
                    {"        __tavio_err = " + r + "Memcpy(__C, __tavio_dC, (10) * sizeof(double), " + r +
                         "MemcpyDeviceToHost);",
                     "        __tavio_err = " + r + "Free(__tavio_dA);",
                     "        __tavio_err = " + r + "Free(__tavio_dB);",
                     "        __tavio_err = " + r + "Free(__tavio_dC);", "    }"});
        // Without transfers the node's pointers go straight to the library, so there is no
        // allocation, no copy and no __tavio_err variable. The guard and both checks around the
        // call stay.
        const std::vector<std::string> without{
            "    if (2 != 0 && 3 != 0) {", "        " + vendor.api + "Status_t __tavio_blas_err;",
            "    " + call_on("__"), "        " + r + "Error_t __tavio_launch_err = " + r + "GetLastError();",
            "    }"};
        // The complete text of the block is compared, not parts of it, so a change of a space or
        // of the order of statements shows up here. A new function per variant keeps the nodes
        // apart.
        for (const bool transfers : {true, false}) {
            GemmFunction g;
            const Printed printed =
                print(g.function(), g.add("alpha", "beta", BLAS_Layout::RowMajor, BLAS_Transpose::NoTrans,
                                          BLAS_Transpose::NoTrans, shape, BLAS_Precision::d,
                                          transfers ? *vendor.with_transfers : *vendor.without_transfers));
            EXPECT_EQ(printed.main, node_block(kGemmLocals, with_checks(transfers ? with : without, vendor)))
                << transfers;
            EXPECT_EQ(printed.globals, std::set<std::string>(vendor.globals.begin(), vendor.globals.end()));
            EXPECT_EQ(printed.setup.size(), 1u);
        }
    }
}

// The operation words, the sizes and the leading dimensions of the call for every layout and
// transposition; the node's own ld values, swapped with the operands for row-major nodes.
TEST(GPUBLASDispatchers, GemmCallsFollowTheLayoutAndTheTranspositions) {
    // One layout with one pair of transpositions, and the arguments that the call has to show for
    // them up to and including the second factor's leading dimension.
    struct Case {
        BLAS_Layout layout;
        BLAS_Transpose a, b;
        std::string arguments;  // after "(__tavio_<api>_handle, "; "@" is the vendor's constant prefix
    };
    using T = BLAS_Transpose;
    // With an empty inner extent a factor's leading dimension is the least the library takes: the rows
    // it stores (max(1, M) or max(1, N) for an untransposed first or transposed second factor), else 1.
    const std::string a_rows = "__A, (K == 0 ? __tavio_max(1, M) : LA)", a_one = "__A, (K == 0 ? 1 : LA)";
    // For B the stored line length is n when it is untransposed in row-major order or transposed
    // in column-major order; otherwise it is k. With k = 0 the least valid ld is thus max(1, N) in
    // the first case and 1 in the second.
    const std::string b_rows = "__B, (K == 0 ? __tavio_max(1, N) : LB)", b_one = "__B, (K == 0 ? 1 : LB)";
    // In the column-major cases the operation words follow the node's a and b. In the row-major
    // ones the first word is b's and the second a's: Trans, NoTrans becomes OP_N, OP_T with the
    // sizes N, M, K. No word is inverted, since exchanging the factors already accounts for the
    // transposed product. ConjTrans turns into OP_T, which means the same for real numbers.
    const std::vector<Case> cases{
        {BLAS_Layout::ColMajor, T::NoTrans, T::NoTrans,
         "@_OP_N, @_OP_N, M, N, K, &__alpha, " + a_rows + ", " + b_one},
        {BLAS_Layout::ColMajor, T::Trans, T::NoTrans,
         "@_OP_T, @_OP_N, M, N, K, &__alpha, " + a_one + ", " + b_one},
        {BLAS_Layout::ColMajor, T::NoTrans, T::ConjTrans,
         "@_OP_N, @_OP_T, M, N, K, &__alpha, " + a_rows + ", " + b_rows},
        {BLAS_Layout::ColMajor, T::ConjTrans, T::Trans,
         "@_OP_T, @_OP_T, M, N, K, &__alpha, " + a_one + ", " + b_rows},
        {BLAS_Layout::RowMajor, T::NoTrans, T::NoTrans,
         "@_OP_N, @_OP_N, N, M, K, &__alpha, " + b_rows + ", " + a_one},
        {BLAS_Layout::RowMajor, T::Trans, T::NoTrans,
         "@_OP_N, @_OP_T, N, M, K, &__alpha, " + b_rows + ", " + a_rows},
        {BLAS_Layout::RowMajor, T::NoTrans, T::Trans,
         "@_OP_T, @_OP_N, N, M, K, &__alpha, " + b_one + ", " + a_one},
        {BLAS_Layout::RowMajor, T::ConjTrans, T::ConjTrans,
         "@_OP_T, @_OP_T, N, M, K, &__alpha, " + b_one + ", " + a_rows},
    };
    for (const Vendor& vendor : vendors()) {
        for (const Case& c : cases) {
            GemmFunction g;
            // The leading dimensions get three separate symbols, so a mix-up of LA and LB shows in
            // the text. They are added before the node that names them.
            for (const char* ld : {"LA", "LB", "LC"}) {
                g.builder.add_container(ld, mb::gemm_testing::kGemmInt64, true);
            }
            const Printed printed = print(g.function(), g.add("alpha", "beta", c.layout, c.a, c.b,
                                                              GemmShape{"M", "N", "K", "LA", "LB", "LC"},
                                                              BLAS_Precision::s, *vendor.without_transfers));
            // Turns "@_OP_N" into CUBLAS_OP_N or HIPBLAS_OP_N. The loop ends because the inserted
            // word contains no "@".
            std::string arguments = c.arguments;
            for (std::size_t at = arguments.find('@'); at != std::string::npos; at = arguments.find('@')) {
                arguments.replace(at, 1, vendor.constants);
            }
            // The end of the call does not depend on the case: C and LC stay last in both layouts.
            // Precision s has to select the Sgemm function here, while the test above covers
            // Dgemm.
            const std::string line = "        __tavio_blas_err = " + vendor.api + "Sgemm(__tavio_" +
                                     vendor.api + "_handle, " + arguments + ", &__beta, __C, LC);\n";
            EXPECT_NE(printed.main.find(line), std::string::npos) << vendor.library << "\n" << printed.main;
            // k is no part of the guard, and every symbolic size and leading dimension is checked.
            EXPECT_NE(printed.main.find("    if (M != 0 && N != 0) {\n"), std::string::npos);
            // The ": " before the name and the words after it pin down the whole name, so the
            // search for "n" or "k" cannot be met by a longer one.
            for (const char* name : {"m", "n", "k", "lda", "ldb", "ldc"}) {
                const std::string words = std::string(": ") + name + " does not fit the 32-bit int that " +
                                          vendor.library + " takes";
                EXPECT_NE(printed.main.find(words), std::string::npos) << name;
            }
        }
    }
}

// x and y by pointer, symbolic n and increments: the buffers span (n - 1)·|inc| + 1 elements.
TEST(GPUBLASDispatchers, DotStatementsWithAndWithoutTransfers) {
    // Each vendor is printed with and without transfers. A function of its own is built rather
    // than the GEMM fixture, because the vectors and the result have their own names in the
    // expected text.
    for (const Vendor& vendor : vendors()) {
        SCOPED_TRACE(vendor.library);
        const std::string r = vendor.runtime;
        for (const bool transfers : {true, false}) {
            builder::StructuredKRELBuilder builder("f", FunctionType_CPU);
            for (const char* name : {"N", "IX"}) {
                builder.add_container(name, mb::gemm_testing::kGemmInt64, true);
            }
            for (const char* name : {"x", "y"}) {
                builder.add_container(name, kF64Pointer, true);
            }
            builder.add_container("err", kF64, true);
            auto& block = builder.add_block(builder.subject().root());
            // The increment of x is a symbol and that of y the constant -2, so one node covers
            // both the run-time form and the folded form of the sizes.
            auto& node = builder.add_library_node<mb::DotNode>(
                block, DebugInfo(), transfers ? *vendor.with_transfers : *vendor.without_transfers,
                BLAS_Precision::d, parse("N"), parse("IX"), parse("-2"));
            builder.add_computational_memlet(block, builder.add_access(block, "x"), node, "__x", {},
                                             kF64Pointer);
            builder.add_computational_memlet(block, builder.add_access(block, "y"), node, "__y", {},
                                             kF64Pointer);
            builder.add_computational_memlet(block, node, "__out", builder.add_access(block, "err"), {},
                                             kF64);
            const std::string id = std::to_string(node.element_id());
            // The value is widened to long long before the comparison, so nothing is cut off
            // before the range is checked. "\\012" leaves the escape \012, a newline, in the
            // generated string. The element id in the message tells which node failed.
            const auto guard = [&](const std::string& value, const char* name) {
                return "        if ((long long)(" + value + ") < -2147483647LL - 1 || (long long)(" + value +
                       ") > 2147483647LL) { fputs(\"DOT node #" + id + ": " + name +
                       " does not fit the 32-bit int that " + vendor.library +
                       " takes\\012\", stderr); abort(); }";
            };
            // The dot product is guarded by N > 0, not by != 0, so a negative n also skips the
            // call. N and IX get a range check, but the constant -2 needs none at run time as its
            // value is known while the code is generated.
            std::vector<std::string> lines{"    if (N > 0) {", guard("N", "n"), guard("IX", "incx")};
            std::string x = "__x";
            std::string y = "__y";
            // With transfers the call reads the device copies, so the two names are exchanged here
            // and the call below is written once for both variants.
            if (transfers) {
                lines.push_back("        " + r + "Error_t __tavio_err;");
                x = "__tavio_dx";
                y = "__tavio_dy";
                // A vector reaches over (n - 1)·|inc| + 1 elements whichever way it is walked. For
                // x the absolute value has to be computed at run time, hence the conditional. For
                // y the factor is folded to 2: with N = 5 the buffer holds 1 + 2·4 = 9 elements.
                const std::string x_bytes = "(1 + (-1 + N)*((IX) < 0 ? -(IX) : (IX))) * sizeof(double)";
                const std::string y_bytes = "(1 + 2*(-1 + N)) * sizeof(double)";
                lines.insert(lines.end(),
                             {"        double *__tavio_dx, *__tavio_dy;",
                              "        __tavio_err = " + r + "Malloc((void**) &__tavio_dx, " + x_bytes + ");",
                              "        __tavio_err = " + r + "Malloc((void**) &__tavio_dy, " + y_bytes + ");",
                              "        __tavio_err = " + r + "Memcpy(__tavio_dx, __x, " + x_bytes + ", " + r +
                                  "MemcpyHostToDevice);",
                              "        __tavio_err = " + r + "Memcpy(__tavio_dy, __y, " + y_bytes + ", " + r +
                                  "MemcpyHostToDevice);"});
            }
            // Both variants pass the address of the host local __out, so the result needs neither
            // a device buffer nor a copy back. The increments keep their sign in the call,
            // although the sizes use their absolute value.
            lines.insert(lines.end(),
                         {"        " + vendor.api + "Status_t __tavio_blas_err;",
                          "        __tavio_blas_err = " + vendor.api + "Ddot(__tavio_" + vendor.api +
                              "_handle, N, " + x + ", IX, " + y + ", -2, &__out);",
                          "        " + r + "Error_t __tavio_launch_err = " + r + "GetLastError();"});
            // The vectors are inputs, so their buffers are released without a copy back.
            if (transfers) {
                lines.insert(lines.end(), {"        __tavio_err = " + r + "Free(__tavio_dx);",
                                           "        __tavio_err = " + r + "Free(__tavio_dy);"});
            }
            // __out is declared without a value and copied to err behind the block in any case.
            // The else branch gives it the value of an empty sum when the call is skipped.
            lines.insert(lines.end(), {"    } else {", "        __out = 0;", "    }"});
            const Printed printed = print(builder.subject(), node);
            EXPECT_EQ(printed.main,
                      node_block({"double *__x = (reinterpret_cast<double *>(x));",
                                  "double *__y = (reinterpret_cast<double *>(y));", "double __out;"},
                                 with_checks(lines, vendor), {"err = __out;"}))
                << transfers;
        }
    }
}

// Each refusal comes before the base opens the node's block: no text, no include, no handle.
TEST(GPUBLASDispatchers, RefusalsLeaveThePrintersAndTheFactoryUntouched) {
    // A case carries a function that adds its node rather than a node, since the node has to live
    // in a new function for each vendor and implementation type. The message has marks because the
    // vendor's words and the node's id are known only at that point.
    struct Case {
        std::string what;
        std::function<const data_flow::LibraryNode&(GemmFunction&, const StringEnum&)> add;
        std::string message;  // "@" is the vendor's label, "%" its library, "$" the node's id
    };
    // Both helpers return a closure that captures by value, since their parameters are gone when
    // the case runs. The return type is spelled out so that a reference to the node in the
    // function comes back; a deduced type would be a value.
    const auto gemm = [](BLAS_Precision precision, BLAS_Layout layout, BLAS_Transpose a, GemmShape shape) {
        return [=](GemmFunction& g, const StringEnum& type) -> const data_flow::LibraryNode& {
            return g.add("alpha", "beta", layout, a, BLAS_Transpose::NoTrans, shape, precision, type);
        };
    };
    // The pointer to the text is what gets copied into the closure. This works because the callers
    // pass string literals, which live as long as the program.
    const auto dot = [](BLAS_Precision precision, const char* n) {
        return [=](GemmFunction& g, const StringEnum& type) -> const data_flow::LibraryNode& {
            return add_dot(g, type, precision, n);
        };
    };
    const auto L = BLAS_Layout::RowMajor;
    const auto N = BLAS_Transpose::NoTrans;
    std::vector<Case> cases;
    // Three precisions for two kinds of node give six cases. The dot and GEMM messages differ in
    // one word, so each kind of node is checked for naming itself.
    for (const BLAS_Precision p : {BLAS_Precision::h, BLAS_Precision::c, BLAS_Precision::z}) {
        cases.push_back({"gemm precision", gemm(p, L, N, GemmShape()), "Invalid precision for @ GEMM node"});
        cases.push_back({"dot precision", dot(p, "M"), "Invalid precision for @ DOT node"});
    }
    // The casts make values outside the enumerators. The expected message shows the number itself,
    // as such a value has no name.
    cases.push_back({"layout", gemm(BLAS_Precision::d, static_cast<BLAS_Layout>(7), N, GemmShape()),
                     "Invalid BLAS_Layout value: 7"});
    cases.push_back({"transpose", gemm(BLAS_Precision::d, L, static_cast<BLAS_Transpose>(200), GemmShape()),
                     "Invalid BLAS_Transpose value: 200"});
    // The three range cases are constants, which are refused while the code is generated; symbols
    // get a check in the generated code instead. The int range ends at 2147483647 and -2147483648,
    // so 2147483648 and -2147483649 lie one step outside on either side.
    cases.push_back({"k over int",
                     gemm(BLAS_Precision::s, L, N, GemmShape{"M", "N", "3000000000", "K", "N", "N"}),
                     "GEMM node #$: k = 3000000000 does not fit the 32-bit int that % takes"});
    cases.push_back({"ldc under int",
                     gemm(BLAS_Precision::d, L, N, GemmShape{"M", "N", "K", "K", "N", "-2147483649"}),
                     "GEMM node #$: ldc = -2147483649 does not fit the 32-bit int that % takes"});
    cases.push_back({"n over int", dot(BLAS_Precision::d, "2147483648"),
                     "DOT node #$: n = 2147483648 does not fit the 32-bit int that % takes"});
    // Eleven cases for two vendors and two implementation types make 44 refused nodes, each in a
    // function of its own.
    for (const Vendor& vendor : vendors()) {
        for (const Case& c : cases) {
            for (const StringEnum* type : {vendor.with_transfers, vendor.without_transfers}) {
                SCOPED_TRACE(vendor.library + " " + type->value() + " " + c.what);
                GemmFunction g;
                const data_flow::LibraryNode& node = c.add(g, *type);
                std::string message = c.message;
                // Replaces the marks one after the other. The first pair spells out its type
                // because the other entries of the list take theirs from it. No inserted word
                // contains the mark it replaces, so each inner loop ends.
                for (const auto& [mark, word] : {std::pair<char, std::string>{'@', vendor.label},
                                                 {'%', vendor.library},
                                                 {'$', std::to_string(node.element_id())}}) {
                    for (std::size_t at = message.find(mark); at != std::string::npos;
                         at = message.find(mark)) {
                        message.replace(at, 1, word);
                    }
                }
                register_gpu_blas();
                // print() cannot serve here: its printers would be lost with the exception, and
                // what they hold after the throw is the point of the test.
                codegen::CPPLanguageExtension extension(g.function(), "");
                const auto factory =
                    codegen::LibraryNodeDispatcherRegistry::instance().get_library_node_dispatcher(
                        codegen::library_node_key(node.code().value(), type->value()));
                codegen::CodeSnippetFactory snippets(nullptr);
                codegen::PrettyPrinter main(0, false);
                codegen::PrettyPrinter globals(0, false);
                // The dispatcher is created inside the lambda, so a refusal raised while it is
                // constructed would be caught as well. The message is compared as a whole.
                EXPECT_EQ(testing::thrown_message<std::runtime_error>([&] {
                              factory(extension, g.function(), node.get_parent(), node)
                                  ->dispatch(main, globals, snippets);
                          }),
                          message);
                // A dispatcher that printed first and checked later would leave half a block or a
                // handle nobody uses. All of these have to be as empty as they were before the
                // call.
                EXPECT_EQ(main.str(), "");
                EXPECT_EQ(globals.str(), "");
                EXPECT_TRUE(snippets.globals_snippets().empty());
                EXPECT_TRUE(snippets.setup_snippets().empty());
            }
        }
    }
}

TEST(GPUBLASDispatchers, TheExtentsTheDeviceCopiesMove) {
    using T = BLAS_Transpose;
    // rows and cols describe op(X), the factor as the product uses it, not the matrix as it is
    // stored. The extent is (lines - 1)·ld + length of a line, taken on the stored matrix.
    struct Case {
        BLAS_Layout layout;
        T trans;
        const char* rows;
        const char* cols;
        const char* ld;
        const char* extent;
    };
    // For the column-major cases with ld 5: untransposed there are 4 columns of 3, so 3·5 + 3 =
    // 18; with ConjTrans the stored matrix is 4 × 3, so there are 3 columns of 4 and 2·5 + 4 = 14.
    // A zero or negative dimension gives 0. In the last case max(0, min(1, K)) is 1 for K ≥ 1 and
    // 0 below, which switches the span K + L off for an empty matrix.
    const std::vector<Case> cases{
        // Row-major 3 × 4 with ld 6: the last element is 2·6 + 3.
        {BLAS_Layout::RowMajor, T::NoTrans, "3", "4", "6", "16"},
        // op(X) 3 × 4 transposed: X is 4 × 3 stored, last element 3·6 + 2.
        {BLAS_Layout::RowMajor, T::Trans, "3", "4", "6", "21"},
        {BLAS_Layout::ColMajor, T::NoTrans, "3", "4", "5", "18"},
        {BLAS_Layout::ColMajor, T::ConjTrans, "3", "4", "5", "14"},
        {BLAS_Layout::RowMajor, T::NoTrans, "0", "4", "6", "0"},
        {BLAS_Layout::ColMajor, T::NoTrans, "3", "0", "5", "0"},
        {BLAS_Layout::ColMajor, T::NoTrans, "3", "-1", "5", "0"},
        // A dimension that is a symbol: nothing when it is 0 at run time.
        {BLAS_Layout::RowMajor, T::NoTrans, "2", "K", "L", "max(0, min(1, K))*(K + L)"},
    };
    for (const Case& c : cases) {
        const symbolic::Expression extent =
            mb::stored_matrix_extent(c.layout, c.trans, parse(c.rows), parse(c.cols), parse(c.ld));
        // Both sides are compared as expressions, not as texts, so the way a sum is printed does
        // not matter.
        EXPECT_TRUE(symbolic::eq(extent, parse(c.extent)))
            << c.rows << " x " << c.cols << ": " << extent->__str__();
    }
    // For a layout or a transposition outside the enumerators the function returns a null
    // expression instead of throwing. A caller has to test for that before it uses the extent; the
    // same holds for the transposition below.
    EXPECT_TRUE(
        mb::stored_matrix_extent(static_cast<BLAS_Layout>(3), T::NoTrans, parse("1"), parse("1"), parse("1"))
            .is_null());
    EXPECT_TRUE(
        mb::stored_matrix_extent(BLAS_Layout::RowMajor, static_cast<T>(9), parse("1"), parse("1"), parse("1"))
            .is_null());
    // A vector needs (n - 1)·|inc| + 1 elements: 5 with step 2 gives 9, 5 with step -3 gives 13.
    // With step 0 the same element is read each time, so one is enough. With a symbolic step the
    // absolute value stays in the expression as iabs.
    for (const auto& [n, inc, extent] : {std::tuple{"N", "1", "N"},
                                         {"N", "-1", "N"},
                                         {"5", "2", "9"},
                                         {"5", "-3", "13"},
                                         {"5", "0", "1"},
                                         {"N", "S", "1 + (-1 + N)*iabs(S)"}}) {
        EXPECT_TRUE(symbolic::eq(mb::strided_vector_extent(parse(n), parse(inc)), parse(extent)))
            << n << ", " << inc;
    }
}

// The strided-batched call for every layout and transposition (the node's own ld values and strides,
// swapped with the operands for row-major nodes), on the resolved inputs without transfers and on the
// device buffers with transfers; the scalars in prefixed locals; the guard leaves k out.
TEST(GPUBLASDispatchers, BatchedGemmCallsFollowTheLayoutAndTheTranspositions) {
    // As in the GEMM test, but the text runs to the end of the call. The operands are marked with
    // "%" and their letter because their spelling depends on the transfers.
    struct Case {
        BLAS_Layout layout;
        BLAS_Transpose a, b;
        std::string arguments;  // after the handle; "@" is the vendor's constant prefix, "%X" an operand
    };
    using T = BLAS_Transpose;
    // With an empty inner extent a factor's leading dimension is the least the library takes: the rows
    // it stores (max(1, M) or max(1, N) for an untransposed first or transposed second factor), else 1.
    const std::string a_rows = "(K == 0 ? __tavio_max(1, M) : LA)",
                      b_rows = "(K == 0 ? __tavio_max(1, N) : LB)";
    // Kept apart from the operand names, unlike in the GEMM test, since these are replaced per
    // variant.
    const std::string a_one = "(K == 0 ? 1 : LA)", b_one = "(K == 0 ? 1 : LB)";
    // Each operand is followed by its leading dimension and its stride, and the three move
    // together when a row-major node exchanges its factors: B, its ld and SB come first, then A,
    // its ld and SA. C stays behind beta, and the batch count Q is last.
    const std::vector<Case> cases{
        {BLAS_Layout::ColMajor, T::NoTrans, T::NoTrans,
         "@_OP_N, @_OP_N, M, N, K, &__tavio_alpha, %A, " + a_rows + ", SA, %B, " + b_one +
             ", SB, &__tavio_beta, %C, LC, SC, Q"},
        {BLAS_Layout::RowMajor, T::NoTrans, T::NoTrans,
         "@_OP_N, @_OP_N, N, M, K, &__tavio_alpha, %B, " + b_rows + ", SB, %A, " + a_one +
             ", SA, &__tavio_beta, %C, LC, SC, Q"},
        {BLAS_Layout::RowMajor, T::Trans, T::NoTrans,
         "@_OP_N, @_OP_T, N, M, K, &__tavio_alpha, %B, " + b_rows + ", SB, %A, " + a_rows +
             ", SA, &__tavio_beta, %C, LC, SC, Q"},
        {BLAS_Layout::RowMajor, T::NoTrans, T::ConjTrans,
         "@_OP_T, @_OP_N, N, M, K, &__tavio_alpha, %B, " + b_one + ", SB, %A, " + a_one +
             ", SA, &__tavio_beta, %C, LC, SC, Q"},
        {BLAS_Layout::ColMajor, T::ConjTrans, T::Trans,
         "@_OP_T, @_OP_T, M, N, K, &__tavio_alpha, %A, " + a_one + ", SA, %B, " + b_rows +
             ", SB, &__tavio_beta, %C, LC, SC, Q"},
    };
    // Five cases, two vendors and two variants give 20 nodes, each added to a function of its own.
    for (const Vendor& vendor : vendors()) {
        for (const Case& c : cases) {
            for (const bool transfers : {false, true}) {
                SCOPED_TRACE(vendor.library + (transfers ? " with transfers" : " without transfers"));
                GemmFunction g;
                const auto& node = add_batched(
                    g, transfers ? *vendor.with_transfers : *vendor.without_transfers, c.layout, c.a, c.b);
                const Printed printed = print(g.function(), node);
                std::string arguments = c.arguments;
                for (std::size_t at = arguments.find('@'); at != std::string::npos;
                     at = arguments.find('@')) {
                    arguments.replace(at, 1, vendor.constants);
                }
                // A mark takes two characters, "%" and the letter. With transfers "%A" becomes
                // __tavio_dA. Without them it becomes the cast of the container itself, since the
                // batched node writes its resolved inputs into the call instead of declaring
                // locals for them.
                for (std::size_t at = arguments.find('%'); at != std::string::npos;
                     at = arguments.find('%')) {
                    const std::string matrix = arguments.substr(at + 1, 1);
                    arguments.replace(at, 2,
                                      transfers ? "__tavio_d" + matrix
                                                : "(reinterpret_cast<double *>(" + matrix + "))");
                }
                const std::string line = "        __tavio_blas_err = " + vendor.api +
                                         "DgemmStridedBatched(__tavio_" + vendor.api + "_handle, " +
                                         arguments + ");\n";
                EXPECT_NE(printed.main.find(line), std::string::npos) << line << printed.main;
                // The batch count is part of the guard, as an empty batch leaves nothing to do. k
                // is not: with k = 0 each C still has to be scaled by beta.
                EXPECT_NE(printed.main.find("    if (M != 0 && N != 0 && Q != 0) {\n"), std::string::npos);
                // The call takes the scalars by address, so they are copied into locals that have
                // one. The input expression need not be something whose address can be taken.
                EXPECT_NE(printed.main.find("        double __tavio_alpha = alpha;\n"), std::string::npos);
                EXPECT_NE(printed.main.find("        double __tavio_beta = beta;\n"), std::string::npos);
                EXPECT_NE(
                    printed.main.find(": batchCount does not fit the 32-bit int that " + vendor.library),
                    std::string::npos);
                // Without transfers nothing is allocated; with transfers C goes back to the resolved input.
                EXPECT_EQ(printed.main.find("Malloc") != std::string::npos, transfers);
                // The download goes to the same cast expression that the variant without transfers
                // passes to the call, so C is written back to where the node read it from.
                if (transfers) {
                    EXPECT_NE(printed.main.find(vendor.runtime +
                                                "Memcpy((reinterpret_cast<double *>(C)), __tavio_dC, "),
                              std::string::npos);
                }
                EXPECT_EQ(printed.globals,
                          std::set<std::string>(vendor.globals.begin(), vendor.globals.end()));
            }
        }
    }
}

// Constant sizes: each device buffer spans (batch - 1)·stride + one stored matrix, so a stride of 0 copies
// one matrix and a padded stride no more than the batch reaches; the node states the same spans.
TEST(GPUBLASDispatchers, BatchedGemmBuffersSpanTheBatchFromItsFirstMatrix) {
    // The first vendor is CUDA, which is why the expected text below spells cudaMalloc out.
    const Vendor& vendor = vendors().front();
    GemmFunction g;
    // Row-major, batch 3, m 2, n 4, k 3, lda 3, ldb 5, ldc 4, strides 0, 20, 8.
    auto& node = add_batched(g, *vendor.with_transfers, BLAS_Layout::RowMajor, BLAS_Transpose::NoTrans,
                             BLAS_Transpose::NoTrans, BLAS_Precision::d,
                             {"3", "2", "4", "3", "3", "5", "4", "0", "20", "8"});
    const Printed printed = print(g.function(), node);
    // A: one matrix of 2 lines of 3; B: 2·20 + 2·5 + 4; C: 2·8 + 1·4 + 4.
    for (const auto& [buffer, extent] : {std::pair{"A", "6"}, {"B", "54"}, {"C", "24"}}) {
        // B is 3 × 4 with ld 5, so one matrix spans 2·5 + 4 = 14 elements, and the third starts at
        // 2·20 = 40: together 54. Three whole strides would be 60 and would read past the end of a
        // buffer that stops with the last matrix. For A the stride 0 leaves the 6 elements of one
        // matrix.
        const std::string text =
            std::string("cudaMalloc((void**) &__tavio_d") + buffer + ", (" + extent + ") * sizeof(double));";
        EXPECT_NE(printed.main.find(text), std::string::npos) << text << "\n" << printed.main;
    }
    // The analyses' ranges of A and B: lines·ld per matrix, from the first matrix to the end of the last.
    for (const auto& [input, size] : {std::pair{0, "\"size\":\"6\""}, {1, "\"size\":\"55\""}}) {
        // The access type's range counts whole lines, so it can be larger than the copied span:
        // for B it is 2·20 + 3·5 = 55, one more than the 54 above, since the last line is taken
        // with its full ld. For A, where ld equals the line length, both give 6. The size is
        // looked up in the serialised form.
        nlohmann::json meta;
        node.pointer_access_type(input)->serialize_to_json(meta);
        EXPECT_NE(meta.dump().find(size), std::string::npos) << meta.dump();
    }
}

// Each refusal comes before the base opens the node's block; fewer than five inputs fail before the
// node's own statements.
TEST(GPUBLASDispatchers, BatchedGemmRefusalsWriteNothing) {
    // Three precisions per vendor are refused, each without a trace in the printers or the
    // factory.
    for (const Vendor& vendor : vendors()) {
        for (const BLAS_Precision precision : {BLAS_Precision::h, BLAS_Precision::c, BLAS_Precision::z}) {
            SCOPED_TRACE(vendor.library);
            GemmFunction g;
            const auto& node = add_batched(g, *vendor.without_transfers, BLAS_Layout::RowMajor,
                                           BLAS_Transpose::NoTrans, BLAS_Transpose::NoTrans, precision);
            register_gpu_blas();
            codegen::CPPLanguageExtension extension(g.function(), "");
            const auto factory =
                codegen::LibraryNodeDispatcherRegistry::instance().get_library_node_dispatcher(
                    codegen::library_node_key(node.code().value(), vendor.without_transfers->value()));
            codegen::CodeSnippetFactory snippets(nullptr);
            codegen::PrettyPrinter main(0, false);
            codegen::PrettyPrinter globals(0, false);
            // The dispatcher is created outside the lambda because it is used a second time below,
            // where its code is requested directly.
            auto dispatcher = factory(extension, g.function(), node.get_parent(), node);
            EXPECT_EQ(testing::thrown_message<std::runtime_error>(
                          [&] { dispatcher->dispatch(main, globals, snippets); }),
                      "Invalid precision for " + vendor.label + " batched GEMM node");
            EXPECT_EQ(main.str(), "");
            EXPECT_TRUE(snippets.globals_snippets().empty());
            EXPECT_TRUE(snippets.setup_snippets().empty());
            // A batched node has five inputs: three matrices and two scalars. Four are passed, and
            // the call goes past dispatch() straight to the part that writes the node's
            // statements.
            std::vector<codegen::DispatchInput> inputs(4);
            std::vector<codegen::DispatchOutput> outputs;
            codegen::CodegenOutput output{main, globals, snippets, extension};
            // The precision is still one that dispatch() refuses, and yet std::out_of_range is
            // expected, which is no runtime_error. So in this method the inputs have to be fetched
            // before the precision is looked at and before anything is printed.
            EXPECT_THROW(dispatcher->dispatch_code_with_edges(output, inputs, outputs), std::out_of_range);
            EXPECT_EQ(main.str(), "");
            EXPECT_TRUE(snippets.globals_snippets().empty());
        }
    }
}

// A function "h" with float matrices A, B, C, float scalars alpha, beta and the sizes M, N, K and L.
struct FloatGemm {
    // Adds the sizes, the matrices, the scalars and one block that takes all the nodes. The GEMM
    // fixture used above holds doubles, while the hand-tuned kernel works on floats.
    FloatGemm() : builder("h", FunctionType_CPU) {
        for (const char* name : {"M", "N", "K", "L"}) {
            builder.add_container(name, mb::gemm_testing::kGemmInt64, true);
        }
        for (const char* name : {"A", "B", "C"}) {
            builder.add_container(name, kF32Pointer, true);
        }
        for (const char* name : {"alpha", "beta"}) {
            builder.add_container(name, kF32, true);
        }
        block = &builder.add_block(builder.subject().root());
    }
    // The precision can be set apart from the containers, which stay float; the refusal test uses
    // that to ask for d and h. The node's implementation type is the one of the hipBLAS call
    // without transfers, which does no harm here because print_hand_tuned() builds the hand-tuned
    // dispatcher itself and does not ask the registry.
    mb::GEMMNode& add(BLAS_Layout layout, BLAS_Transpose a, BLAS_Transpose b, const GemmShape& shape,
                      BLAS_Precision precision = BLAS_Precision::s) {
        return mb::add_gemm_node(builder, *block, "A", "B", "C", builder.add_access(*block, "alpha"),
                                 builder.add_access(*block, "beta"), precision, layout, a, b, parse(shape.m),
                                 parse(shape.n), parse(shape.k), parse(shape.lda), parse(shape.ldb),
                                 parse(shape.ldc), kF32Pointer, kF32, DebugInfo(),
                                 rocm::ImplementationType_ROCMWithoutTransfers);
    }
    builder::StructuredKRELBuilder builder;
    // Points into the function that the builder holds, so it is usable for as long as this object
    // lives.
    structured_control_flow::Block* block;
};

// The three places a hand-tuned node writes to: the block that launches the kernel, the kernel's
// declaration, and the kernel's own source text.
struct HandTuned {
    std::string main;
    std::string globals;
    std::string kernel;
};

HandTuned print_hand_tuned(FloatGemm& h, const mb::GEMMNode& node, codegen::CodeSnippetFactory& factory) {
    // The dispatcher is constructed directly, so neither the registration nor the node's
    // implementation type plays a part.
    codegen::CPPLanguageExtension extension(h.builder.subject(), "");
    rocm::blas::GEMMNodeDispatcher_ROCMHandTuned dispatcher(extension, h.builder.subject(), node.get_parent(),
                                                            node);
    codegen::PrettyPrinter main(0, false);
    codegen::PrettyPrinter globals(0, false);
    dispatcher.dispatch(main, globals, factory);
    // The kernel's source is kept in the factory under a name made from the node. If the
    // dispatcher has not stored one, the kernel text comes back empty and the searches in it fail.
    // The text is copied, so it does not depend on the factory afterwards.
    const auto found = factory.snippets().find(rocm::blas::handtuned_sgemm_kernel_name(node));
    return {main.str(), globals.str(), found == factory.snippets().end() ? "" : found->second.stream().str()};
}

// The output directory and the generated header that the kernel file includes. The quote in the
// header's name shows whether it is escaped in the #include line. The factory gets the address of
// this pair.
const std::pair<std::filesystem::path, std::filesystem::path> kGeneratedPaths{"/tmp/out", "/tmp/out/h\"q.h"};

// Both layouts × the four transpositions: the operands in their kernel slots with the node's own ld values,
// each slot's load variant (ConjTrans as Trans), two barriers per k step, 64-bit offsets, the declaration
// equal to the kernel head, the launch geometry and the guard that leaves k out.
TEST(GPUBLASDispatchers, HandTunedSgemmKernelFollowsTheLayoutAndTheTranspositions) {
    using T = BLAS_Transpose;
    // The four ways the kernel reads an element of its factors, in column-major terms. The cast to
    // size_t comes before the multiplication: a column 50000 with ld 50000 gives an offset of
    // 2500000000, which an int cannot hold.
    const std::string first_plain = "first[gm + (size_t)gk * ld_first]";
    const std::string first_transposed = "first[gk + (size_t)gm * ld_first]";
    const std::string second_plain = "second[gk + (size_t)gn * ld_second]";
    const std::string second_transposed = "second[gn + (size_t)gk * ld_second]";
    // Two layouts and four pairs of transpositions. ConjTrans takes the place of Trans in one of
    // them and has to give the same load variant.
    for (const BLAS_Layout layout : {BLAS_Layout::RowMajor, BLAS_Layout::ColMajor}) {
        for (const auto& [a, b] : {std::pair{T::NoTrans, T::NoTrans},
                                   {T::Trans, T::NoTrans},
                                   {T::NoTrans, T::ConjTrans},
                                   {T::Trans, T::Trans}}) {
            FloatGemm h;
            for (const char* ld : {"LA", "LB", "LC"}) {
                h.builder.add_container(ld, mb::gemm_testing::kGemmInt64, true);
            }
            const auto& node = h.add(layout, a, b, GemmShape{"M", "N", "K", "LA", "LB", "LC"});
            codegen::CodeSnippetFactory factory(&kGeneratedPaths);
            const HandTuned printed = print_hand_tuned(h, node, factory);
            const bool row_major = layout == BLAS_Layout::RowMajor;
            // In row-major order the node's B is the kernel's first factor, so b decides how the
            // first one is read. Row-major Trans, NoTrans thus gives a plain first factor and a
            // transposed second one.
            const bool first_t = (row_major ? b : a) != T::NoTrans;
            const bool second_t = (row_major ? a : b) != T::NoTrans;
            SCOPED_TRACE(std::string(row_major ? "row-major " : "column-major ") +
                         std::to_string(static_cast<int>(a)) + " " + std::to_string(static_cast<int>(b)));
            EXPECT_NE(printed.kernel.find(first_t ? first_transposed : first_plain), std::string::npos);
            EXPECT_NE(printed.kernel.find(second_t ? second_transposed : second_plain), std::string::npos);
            // A tile is loaded through one running index that is split by % and /. The coordinate
            // taken by % changes fastest and has to be the one that is contiguous in memory: the
            // row for a plain first factor, k for a transposed one. The second factor follows the
            // same rule with k and the column.
            EXPECT_NE(
                printed.kernel.find(first_t ? "int lk = load % TILE_K;\n            int lm = load / TILE_K;"
                                            : "int lm = load % TILE_M;\n            int lk = load / TILE_M;"),
                std::string::npos);
            EXPECT_NE(printed.kernel.find(
                          second_t ? "int ln = load % TILE_N;\n            int lk = load / TILE_N;"
                                   : "int lk = load % TILE_K;\n            int ln = load / TILE_K;"),
                      std::string::npos);
            // Counts the barriers in the source text, where the loop over k is written once.
            std::size_t barriers = 0;
            for (std::size_t at = printed.kernel.find("__syncthreads();"); at != std::string::npos;
                 at = printed.kernel.find("__syncthreads();", at + 1)) {
                ++barriers;
            }
            EXPECT_EQ(barriers, 2u);
            // With beta = 0 the old C must not be read at all: it may be uninitialised, and 0 ·
            // NaN would still be NaN. The offset is computed in 64 bits here too.
            EXPECT_NE(printed.kernel.find("if (beta != 0.0f) val += beta * C[row + (size_t)col * ldc];"),
                      std::string::npos);
            // The quote of the header's file name has to appear as \" in the include. The position
            // 0 asserts that nothing stands before the two includes.
            EXPECT_EQ(printed.kernel.rfind("#include \"h\\\"q.h\"\n#include <hip/hip_runtime.h>\n\n", 0), 0u)
                << printed.kernel.substr(0, 80);
            // The declaration is the kernel's head.
            ASSERT_FALSE(printed.globals.empty());
            // Drops the last two characters of the declaration and opens a body instead, which has
            // to give the head of the definition. The assertion above ends the test on an empty
            // declaration, where size() - 2 would wrap around to a huge value.
            const std::string head = printed.globals.substr(0, printed.globals.size() - 2) + " {\n";
            EXPECT_NE(printed.kernel.find(head), std::string::npos) << printed.globals;
            const std::string id = std::to_string(node.element_id());
            // The element id is part of the kernel's name, so the kernels of several nodes can
            // live in one program.
            EXPECT_EQ(printed.globals.rfind("__global__ void sgemm_handtuned_" + id + "(int cm_M, ", 0), 0u);
            // The factors are exchanged for row-major nodes together with their leading
            // dimensions. The casts to int are covered by the range checks that the block prints
            // before the launch.
            const std::string launch =
                "        hipLaunchKernelGGL(sgemm_handtuned_" + id +
                ", __tavio_grid, __tavio_block, 0, 0, __tavio_cm_M, __tavio_cm_N, __tavio_K, __alpha, " +
                (row_major ? "__B, (int)(LB), __A, (int)(LA)" : "__A, (int)(LA), __B, (int)(LB)") +
                ", __beta, __C, (int)(LC));\n";
            EXPECT_NE(printed.main.find(launch), std::string::npos) << printed.main;
            // The grid is rounded up to whole tiles of 64 × 64: 64 rows need (64 + 63) / 64 = 1
            // block, 65 need 2. In row-major order the kernel's row count is the node's n, as the
            // product is computed transposed.
            for (const std::string& line : std::vector<std::string>{
                     "    if (M != 0 && N != 0) {\n",
                     std::string("        int __tavio_cm_M = (int)(") + (row_major ? "N" : "M") + ");\n",
                     "        dim3 __tavio_grid((__tavio_cm_M + 63) / 64, (__tavio_cm_N + 63) / 64, 1);\n",
                     "        dim3 __tavio_block(16, 16, 1);\n",
                     "        hipError_t __tavio_launch_err = hipGetLastError();\n"}) {
                EXPECT_NE(printed.main.find(line), std::string::npos) << line << printed.main;
            }
            EXPECT_NE(
                printed.main.find(": ldc does not fit the 32-bit int that the hand-tuned SGEMM kernel takes"),
                std::string::npos);
            // The hand-tuned node calls no library, so the runtime's header is the single include
            // it asks for.
            EXPECT_EQ(factory.globals_snippets(),
                      (std::unordered_set<std::string>{"#include <hip/hip_runtime.h>"}));
        }
    }
}

TEST(GPUBLASDispatchers, HandTunedSgemmRefusalsWriteNothing) {
    struct Case {
        BLAS_Precision precision;
        GemmShape shape;
        bool header;
        std::string message;  // "$" is the node's id
    };
    // 4294967296 is 2 to the power of 32. Cut down to an int it would become 0 and the product
    // would look empty, so it has to be refused, not cast.
    const std::vector<Case> cases{
        {BLAS_Precision::d, GemmShape(), true, "Hand-tuned GEMM only supports single precision"},
        {BLAS_Precision::h, GemmShape(), true, "Hand-tuned GEMM only supports single precision"},
        {BLAS_Precision::s, GemmShape{"M", "4294967296", "K", "K", "N", "N"}, true,
         "GEMM node #$: n = 4294967296 does not fit the 32-bit int that the hand-tuned SGEMM kernel takes"},
    };
    for (const Case& c : cases) {
        FloatGemm h;
        const auto& node = h.add(BLAS_Layout::RowMajor, BLAS_Transpose::NoTrans, BLAS_Transpose::NoTrans,
                                 c.shape, c.precision);
        std::string message = c.message;
        // The id is known once the node exists. The mark stands at most once in a message, so one
        // replacement is enough.
        if (message.find('$') != std::string::npos) {
            message.replace(message.find('$'), 1, std::to_string(node.element_id()));
        }
        // The factory has its output paths, so an empty snippet list below comes from the refusal
        // and not from a factory that could not hold a kernel file.
        codegen::CodeSnippetFactory factory(c.header ? &kGeneratedPaths : nullptr);
        codegen::CPPLanguageExtension extension(h.builder.subject(), "");
        rocm::blas::GEMMNodeDispatcher_ROCMHandTuned dispatcher(extension, h.builder.subject(),
                                                                node.get_parent(), node);
        codegen::PrettyPrinter main(0, false);
        codegen::PrettyPrinter globals(0, false);
        EXPECT_EQ(
            testing::thrown_message<std::runtime_error>([&] { dispatcher.dispatch(main, globals, factory); }),
            message);
        EXPECT_EQ(main.str(), "");
        EXPECT_EQ(globals.str(), "");
        // The kernel's source must not be registered either, or a file without a launch would be
        // written for a node that was refused.
        EXPECT_TRUE(factory.snippets().empty());
        EXPECT_TRUE(factory.globals_snippets().empty());
        // The record is the hipBLAS dispatchers' one.
        const codegen::InstrumentationInfo info = dispatcher.instrumentation_info();
        // The record does not depend on a successful dispatch: it is read from the same dispatcher
        // that has just thrown. The target is ROCM while the event set is the CUDA one.
        EXPECT_EQ(info.target_type().value(), "ROCM");
        EXPECT_EQ(info.element_desc(), "library_node:::GEMM");
        EXPECT_EQ(info.event_type(), codegen::InstrumentationEventType::CUDA);
    }
}

// The hand-tuned kernels run on the kernel emulation, one library for every case: sizes 1×1×1, 65×33×17,
// 64×64×16 and 130×7×40 for both layouts and every transposition, leading dimensions above dense, beta 0
// with NaN in C, and k = 0, against a double-precision reference.
TEST(GPUBLASDispatchers, HandTunedSgemmRunsOnTheKernelEmulation) {
    KREL_REQUIRE_GENERATED_CODE();
    // A type of its own for this test. It puts the hand-tuned dispatcher into the registry, so the
    // nodes below reach it through ordinary code generation and not through print_hand_tuned().
    const StringEnum hand_tuned{"ROCMHandTunedTest"};
    codegen::register_library_node_dispatcher<mb::GEMMNode, rocm::blas::GEMMNodeDispatcher_ROCMHandTuned>(
        mb::LibraryNodeType_GEMM, hand_tuned);
    // One product with its sizes. The methods derive the storage of a matrix from them, and both
    // the node's leading dimensions and the reference loop use the same methods, so the two cannot
    // disagree.
    struct Case {
        BLAS_Layout layout;
        BLAS_Transpose a, b;
        int m, n, k;
        float beta;
        // Stored lines and line lengths (ld = length + 1) of A, B, C.
        int lines(char matrix) const {
            // The number of rows in row-major order, of columns in column-major order. For a
            // row-major 65 × 33 × 17 case with A transposed, A is stored as 17 × 65: 17 lines of
            // 65 elements, ld 66.
            const auto [rows, cols] = shape(matrix);
            return layout == BLAS_Layout::RowMajor ? rows : cols;
        }
        int length(char matrix) const {
            const auto [rows, cols] = shape(matrix);
            return layout == BLAS_Layout::RowMajor ? cols : rows;
        }
        // The stored shape of a matrix. A transposed factor is stored with its dimensions
        // exchanged, so that op(A) is m × k and op(B) is k × n in either case. C is never
        // transposed.
        std::pair<int, int> shape(char matrix) const {
            if (matrix == 'A') {
                return a == BLAS_Transpose::NoTrans ? std::pair{m, k} : std::pair{k, m};
            }
            if (matrix == 'B') {
                return b == BLAS_Transpose::NoTrans ? std::pair{k, n} : std::pair{n, k};
            }
            return {m, n};
        }
        // Takes the last line with its full ld, so there is one spare element behind each line: 17
        // lines of 66 give 1122. The cast makes the product 64 bits wide.
        std::size_t size(char matrix) const {
            return static_cast<std::size_t>(lines(matrix)) * (length(matrix) + 1);
        }
        // Element (i, j) of the stored matrix.
        std::size_t at(char matrix, int i, int j) const {
            // The stored row i and column j, not those of op(X); the caller exchanges them for a
            // transposed factor. With ld 66 in row-major order element (2, 3) is at 2·66 + 3 =
            // 135.
            const int ld = length(matrix) + 1;
            return layout == BLAS_Layout::RowMajor ? static_cast<std::size_t>(i) * ld + j
                                                   : static_cast<std::size_t>(j) * ld + i;
        }
    };
    using T = BLAS_Transpose;
    std::vector<Case> cases;
    // The sizes cover a single element, one row more than a 64-wide tile, exactly full tiles, and
    // a k larger than both n and a whole tile of 16.
    const std::vector<std::array<int, 3>> sizes{{1, 1, 1}, {65, 33, 17}, {64, 64, 16}, {130, 7, 40}};
    int turn = 0;
    for (const BLAS_Layout layout : {BLAS_Layout::RowMajor, BLAS_Layout::ColMajor}) {
        for (const auto& [a, b] : {std::pair{T::NoTrans, T::NoTrans},
                                   {T::Trans, T::NoTrans},
                                   {T::NoTrans, T::ConjTrans},
                                   {T::Trans, T::Trans}}) {
            for (const auto& [m, n, k] : sizes) {
                // Two layouts, four pairs and four sizes give 32 cases. Each third one has beta =
                // 0; as 3 and 4 share no factor, the zero moves through the four sizes instead of
                // sticking to one.
                cases.push_back({layout, a, b, m, n, k, turn++ % 3 == 0 ? 0.0f : -0.5f});
            }
        }
    }
    // With k = 0 the sum is empty and the result is beta·C: the first case scales C by -0.5, the
    // second has to write zeros over NaN. B of the first case has no stored lines at all.
    cases.push_back({BLAS_Layout::RowMajor, T::NoTrans, T::NoTrans, 5, 3, 0, -0.5f});
    cases.push_back({BLAS_Layout::ColMajor, T::Trans, T::NoTrans, 4, 6, 0, 0.0f});

    builder::StructuredKRELBuilder builder("hand_tuned", FunctionType_CPU);
    // The order A0, B0, C0, A1 and so on becomes the order of the entry's parameters, and the
    // buffers below are filled in the same order.
    for (std::size_t c = 0; c < cases.size(); ++c) {
        for (const char* matrix : {"A", "B", "C"}) {
            builder.add_container(matrix + std::to_string(c), kF32Pointer, true);
        }
    }
    for (std::size_t c = 0; c < cases.size(); ++c) {
        const Case& x = cases[c];
        auto& block = builder.add_block(builder.subject().root());
        const std::string id = std::to_string(c);
        const auto number = [](int value) {
            return symbolic::integer(value);
        };
        // Each case is a node in a block of its own. The scalars are constants in text form: alpha
        // is 1.5, which the reference repeats, and beta is written as either 0.0 or -0.5, so a
        // case with another value would need its own text here. Each ld is one above the line
        // length.
        mb::add_gemm_node(
            builder, block, "A" + id, "B" + id, "C" + id, builder.add_constant(block, "1.5", kF32),
            builder.add_constant(block, x.beta == 0.0f ? "0.0" : "-0.5", kF32), BLAS_Precision::s, x.layout,
            x.a, x.b, number(x.m), number(x.n), number(x.k), number(x.length('A') + 1),
            number(x.length('B') + 1), number(x.length('C') + 1), kF32Pointer, kF32, DebugInfo(), hand_tuned);
    }
    builder.subject().validate();
    const vexo::compile::testing::TempDir dir;
    const auto sources = krel::testing::write_program_sources(builder.subject(), dir.path(), "hand_tuned");
    // One kernel file per node is expected. The assertion stops the test before a library with
    // missing kernels is built.
    ASSERT_EQ(sources.kernels.size(), cases.size());
    // The library is built in the temporary directory and stays loaded until the test ends. The
    // trampoline below is linked against the same file.
    const krel::testing::LoadedLibrary library(krel::testing::build_emulated_library(sources, "hand_tuned"));

    std::vector<std::vector<float>> buffers;
    std::vector<void*> pointers;
    // The fixed seed gives the same numbers on each run, so a failure can be repeated.
    std::mt19937 random(3);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    for (const Case& x : cases) {
        for (const char matrix : {'A', 'B', 'C'}) {
            // At least one element, so an operand without storage, as B in the first k = 0 case,
            // still has a valid address to pass.
            std::vector<float> values(std::max<std::size_t>(x.size(matrix), 1));
            for (float& value : values) {
                // With beta = 0 the whole of C is NaN, including the gaps between its lines. A
                // kernel that reads C would carry the NaN into its result.
                value = matrix == 'C' && x.beta == 0.0f ? std::nanf("") : uniform(random);
            }
            buffers.push_back(std::move(values));
        }
    }
    // The inputs as they were before the run. The call overwrites C, and the reference needs its
    // old values for beta and for the gaps.
    const std::vector<std::vector<float>> before = buffers;
    for (auto& buffer : buffers) {
        pointers.push_back(buffer.data());
    }
    using Entry = void(void**);
    // The entry takes the matrices one by one; a trampoline over the pointer array keeps this test short.
    const std::filesystem::path trampoline = dir.path() / "call.cpp";
    {
        // The braces end the stream's life and so flush the file before the compiler reads it. The
        // entry has three parameters for each of the 34 cases, 102 in all; the written function
        // takes one array and unpacks it.
        std::ofstream out(trampoline);
        out << "#include <cstdint>\nextern \"C\" void hand_tuned(";
        for (std::size_t i = 0; i < pointers.size(); ++i) {
            out << (i == 0 ? "" : ", ") << "float*";
        }
        out << ");\nextern \"C\" void call(void** p) { hand_tuned(";
        for (std::size_t i = 0; i < pointers.size(); ++i) {
            out << (i == 0 ? "" : ", ") << "static_cast<float*>(p[" << i << "])";
        }
        out << "); }\n";
    }
    const std::filesystem::path call_library = dir.path() / "libcall.so";
    // The trampoline is linked with the generated library, and the rpath lets the loader find that
    // library in the temporary directory when the trampoline is opened.
    vexo::compile::run_command({codegen::testing::test_compiler(), "-shared", "-fPIC", trampoline.string(),
                                "-o", call_library.string(), dir.path().string() + "/libhand_tuned.so",
                                "-Wl,-rpath," + dir.path().string()},
                               "the trampoline does not build: ", vexo::compile::ToolKind::Compiler);
    const krel::testing::LoadedLibrary caller(call_library);
    {
        // The hand-tuned nodes copy nothing and pass their pointers straight to the kernels, so
        // the host buffers have to be made known as device arrays before the call. The block ends
        // that adoption before the results are read.
        krel::testing::AdoptedDeviceArrays device;
        device.adopt(buffers);
        caller.entry<Entry>("call")(pointers.data());
    }

    for (std::size_t c = 0; c < cases.size(); ++c) {
        const Case& x = cases[c];
        // The operands of case c stand at 3c, 3c + 1 and 3c + 2. A, B and the old C come from the
        // copy, the result from the buffers that the call has written.
        const std::vector<float>& a = before[3 * c];
        const std::vector<float>& b = before[3 * c + 1];
        const std::vector<float>& old_c = before[3 * c + 2];
        const std::vector<float>& got = buffers[3 * c + 2];
        SCOPED_TRACE("case " + std::to_string(c) + ": " + std::to_string(x.m) + "x" + std::to_string(x.n) +
                     "x" + std::to_string(x.k));
        // Starting from the old C leaves the gaps at their former values, so the comparison below
        // also finds a kernel that writes between the lines.
        std::vector<float> expected = old_c;
        for (int i = 0; i < x.m; ++i) {
            for (int j = 0; j < x.n; ++j) {
                // The sum is kept in double, so the rounding of the reference is small beside that
                // of the kernel. A transposed factor is read with its indices exchanged: op(A)(i,
                // l) is A(l, i).
                double sum = 0;
                for (int l = 0; l < x.k; ++l) {
                    const float av = x.a == T::NoTrans ? a[x.at('A', i, l)] : a[x.at('A', l, i)];
                    const float bv = x.b == T::NoTrans ? b[x.at('B', l, j)] : b[x.at('B', j, l)];
                    sum += static_cast<double>(av) * bv;
                }
                // beta = 0 is a case of its own here as well, since multiplying the NaN in C by
                // zero would spoil the reference.
                const double beta_c =
                    x.beta == 0.0f ? 0.0 : x.beta * static_cast<double>(old_c[x.at('C', i, j)]);
                expected[x.at('C', i, j)] = static_cast<float>(1.5 * sum + beta_c);
            }
        }
        for (std::size_t e = 0; e < got.size(); ++e) {
            // NaN is expected in the gaps of C in the beta = 0 cases; the elements of the product
            // are finite. NaN equals nothing, so it needs this branch.
            if (std::isnan(expected[e])) {
                EXPECT_TRUE(std::isnan(got[e])) << e;
            } else {
                // The tolerance is absolute for small values and relative for large ones: an
                // expected 3 allows a difference of 4e-4.
                EXPECT_NEAR(got[e], expected[e], 1e-4f * (1.0f + std::fabs(expected[e]))) << e;
            }
        }
    }
}

TEST(GPUBLASDispatchers, EveryDispatcherRecordsItsTargetWithTheCUDAEventSet) {
    register_gpu_blas();
    for (const Vendor& vendor : vendors()) {
        for (const StringEnum* type : {vendor.with_transfers, vendor.without_transfers}) {
            GemmFunction g;
            // The three kinds of node go into one function, and each is asked for its record
            // without being dispatched.
            const data_flow::LibraryNode& gemm =
                g.add("alpha", "beta", BLAS_Layout::RowMajor, BLAS_Transpose::NoTrans,
                      BLAS_Transpose::NoTrans, GemmShape(), BLAS_Precision::d, *type);
            auto& dot = g.builder.add_library_node<mb::DotNode>(*g.block, DebugInfo(), *type,
                                                                BLAS_Precision::d, parse("M"));
            const auto& batched = add_batched(g, *type, BLAS_Layout::RowMajor, BLAS_Transpose::NoTrans,
                                              BLAS_Transpose::NoTrans);
            // The elements of the list need one common type, hence the casts to the base class
            // beside the GEMM node, which is already held as one.
            for (const data_flow::LibraryNode* node :
                 {&gemm, static_cast<const data_flow::LibraryNode*>(&dot),
                  static_cast<const data_flow::LibraryNode*>(&batched)}) {
                codegen::CPPLanguageExtension extension(g.function(), "");
                const auto factory =
                    codegen::LibraryNodeDispatcherRegistry::instance().get_library_node_dispatcher(
                        codegen::library_node_key(node->code().value(), type->value()));
                const codegen::InstrumentationInfo info =
                    factory(extension, g.function(), node->get_parent(), *node)->instrumentation_info();
                SCOPED_TRACE(node->code().value() + "::" + type->value());
                EXPECT_EQ(info.element_id(), node->element_id());
                EXPECT_EQ(info.element_desc(), "library_node:::" + node->code().value());
                // The target names the vendor, CUDA or ROCM, whereas the event type below is CUDA
                // for both.
                EXPECT_EQ(info.target_type().value(), vendor.runtime_label);
                EXPECT_EQ(info.event_type(), codegen::InstrumentationEventType::CUDA);
                // A library node is no loop, which the record expresses by the loop nest index -1
                // and a loop count of 0.
                EXPECT_EQ(info.loop_info().loopnest_index, -1);
                EXPECT_EQ(info.loop_info().num_loops, 0);
                EXPECT_TRUE(info.metrics().empty());
            }
        }
    }
}

// One program per vendor holding dot, GEMM and batched GEMM nodes of both implementation types, both layouts
// and both transpositions: nvcc compiles it and links it with the real cuBLAS and CUDA runtime into a library
// that is never loaded (there is no driver here); hipcc compiles it against the real HIP runtime and the
// stand-in's hipBLAS declarations, as hipBLAS is not in Debian.
TEST(GPUBLASDispatchers, DeviceCompileBLASCallsAndTheHandTunedSgemmPassNvccAndHipcc) {
    KREL_REQUIRE_GENERATED_CODE();
    register_gpu_blas();
    const vexo::compile::testing::TempDir dir;
    for (const Vendor& vendor : vendors()) {
        // One function per vendor takes eight nodes: for each implementation type two GEMMs, one
        // dot product and one batched GEMM. Their blocks reuse the same local names, so this also
        // shows that each node's scope is closed.
        GemmFunction g;
        for (const StringEnum* type : {vendor.with_transfers, vendor.without_transfers}) {
            for (const BLAS_Layout layout : {BLAS_Layout::RowMajor, BLAS_Layout::ColMajor}) {
                g.add("alpha", "beta", layout, BLAS_Transpose::Trans, BLAS_Transpose::NoTrans,
                      GemmShape{"M", "N", "K", "L", "L", "L"}, BLAS_Precision::d, *type);
            }
            // A negative constant and a symbol as increments bring both forms of the buffer size
            // in front of the real compilers.
            add_dot(g, *type, BLAS_Precision::d, "N", "-2", "K");
            add_batched(g, *type, BLAS_Layout::RowMajor, BLAS_Transpose::NoTrans, BLAS_Transpose::Trans);
        }
        g.function().validate();
        // The vendor's runtime name goes into the file name, so the two sources do not overwrite
        // each other in the shared directory.
        const std::filesystem::path source =
            codegen::testing::write_generated_sources(g.function(), dir.path(), vendor.runtime);
        if (vendor.runtime == "cuda") {
            // The object becomes part of a shared library, so the host compiler has to produce
            // position-independent code.
            codegen::testing::device_compile_cuda(source, {"-Xcompiler", "-fPIC"});
            // The link step reads the object file of the compile step, so it is tied to the switch
            // that says whether device compiles run.
            if (codegen::testing::kDeviceCompilesRun) {
                vexo::compile::run_command(
                    {codegen::testing::kNvcc, "-shared", source.string() + ".o", "-o",
                     (dir.path() / "libcuda_blas.so").string(), "-L/usr/local/cuda/lib64", "-lcublas",
                     "-lcudart"},
                    "the generated cuBLAS code does not link: ", vexo::compile::ToolKind::Linker);
            }
        } else {
            // -idirafter puts the emulation's headers behind the system's own, so the real HIP
            // headers win and the emulation supplies what they lack.
            codegen::testing::device_compile_hip(
                source, {"-idirafter", krel::testing::gpu_emulation_include_dir().string()});
        }
    }
    // The hand-tuned kernels of both layouts and all transpositions and their launches in one HIP file:
    // each kernel file as written (they include an empty stand-in of the generated header), then a host
    // function around the launch blocks.
    const std::pair<std::filesystem::path, std::filesystem::path> paths{dir.path(), dir.path() / "h.h"};
    // The kernel files include this header by name, so it has to exist before they are compiled.
    // Opening and closing the stream creates it empty.
    std::ofstream(dir.path() / "h.h").close();
    // One factory and one function serve all eight nodes. Their element ids differ, so the kernel
    // names do too, and the kernels can share a file.
    codegen::CodeSnippetFactory factory(&paths);
    FloatGemm h;
    std::string kernels;
    std::string launches;
    for (const BLAS_Layout layout : {BLAS_Layout::RowMajor, BLAS_Layout::ColMajor}) {
        for (const auto& [a, b] : {std::pair{BLAS_Transpose::NoTrans, BLAS_Transpose::NoTrans},
                                   {BLAS_Transpose::Trans, BLAS_Transpose::NoTrans},
                                   {BLAS_Transpose::NoTrans, BLAS_Transpose::Trans},
                                   {BLAS_Transpose::Trans, BLAS_Transpose::Trans}}) {
            const HandTuned printed =
                print_hand_tuned(h, h.add(layout, a, b, GemmShape{"M", "N", "K", "L", "L", "L"}), factory);
            // The kernel texts and the launch blocks are gathered apart, because the kernels have
            // to stand at file scope and the launches inside a function.
            kernels += printed.kernel;
            launches += printed.main;
        }
    }
    const std::filesystem::path source = dir.path() / "handtuned.hip.cpp";
    // The kernels come before launch(), so their names are declared where they are used. The
    // parameters carry the names of the containers the launch blocks read, and <cstdio> and
    // <cstdlib> supply what the printed checks call. The temporary stream is destroyed at the end
    // of this statement, which writes the file out before it is compiled.
    std::ofstream(source) << "#include <cstdio>\n#include <cstdlib>\n"
                          << kernels << "void launch(float* A, float* B, float* C, float alpha, float beta, "
                          << "long long M, long long N, long long K, long long L) {\n"
                          << launches << "}\n";
    codegen::testing::device_compile_hip(source);
}

}  // namespace
}  // namespace krel::gpu::blas::dispatchers_test
