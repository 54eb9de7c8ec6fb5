// What the Tenstorrent DOT and GEMM dispatchers print: the brace block of every node and the constants
// made variables, the DOT's handles, result buffer, host-vector copies and close, the GEMM's padded sizes,
// buffers and the three beta states, their refusals before any line, the six fixed kernel texts, and one
// compile of the two compute texts against the stand-in's declaration-only compute headers.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "krel/codegen/c_string_literal.h"
#include "krel/ir/exceptions.h"
#include "krel/library_nodes/blas/dot_node.h"
#include "krel/library_nodes/blas/gemm_node.h"
#include "krel/targets/tenstorrent/blas/tt_dot_dispatcher.h"
#include "krel/targets/tenstorrent/blas/tt_dot_kernels.h"
#include "krel/targets/tenstorrent/blas/tt_gemm_dispatcher.h"
#include "krel/targets/tenstorrent/blas/tt_gemm_kernels.h"
#include "krel/targets/tenstorrent/tenstorrent_vocabulary.h"
#include "krel/testing/thrown_message.h"
#include "tenstorrent_fixture.h"

namespace krel::tenstorrent::testing::blas_dispatch {
namespace {

using krel::testing::thrown_message;
using math::blas::BLAS_Layout;
using math::blas::BLAS_Precision;
using math::blas::BLAS_Transpose;
using math::blas::DotNode;
using math::blas::GEMMNode;

// dx and dy have this type: the storage type and the spelled C++ type both name a device buffer.
// The DOT tests depend on that to tell them from the float pointers x and y, which have to be
// copied to the device first.
const types::Structure kDram(StorageType_Tenstorrent_DRAM, 8, "", "std::shared_ptr<tt::tt_metal::Buffer>");
const types::Scalar kDouble(types::PrimitiveType::Double);
// Built from kDouble, so it has to stay below it: constants of one file are initialized in the
// order they are defined.
const types::Pointer kDoublePointer(kDouble);

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The search resumes one character after each hit, so overlapping matches count: "aa" is found
// twice in "aaa". The parts counted in this file cannot overlap themselves, so there the result is
// the plain number of occurrences.
std::size_t count(const std::string& text, const std::string& part) {
    std::size_t found = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++found;
    }
    return found;
}

// A function with host vectors x, y, device buffers dx, dy, a result r, matrices A, B, C and scalars.
struct BlasFunction {
    // Names matter here: the tests expect them back in the printed text, and scalar() looks them
    // up to choose between a container and a constant. A new container must not take a name the
    // dispatchers declare themselves, such as num_cores or m_tt, or the clash refusal would hit
    // unrelated tests.
    BlasFunction() : builder("b", FunctionType_CPU) {
        for (const char* name : {"n", "M", "N", "K", "inc"}) {
            builder.add_container(name, kInt64, true);
        }
        for (const char* name : {"x", "y", "A", "B", "C", "beta_ptr"}) {
            builder.add_container(name, kFloatPointer, true);
        }
        builder.add_container("dxd", kDoublePointer, true);
        builder.add_container("rd", kDouble, true);
        builder.add_container("r", kFloat, true);
        for (const char* name : {"alpha", "beta", "s"}) {
            builder.add_container(name, kFloat, true);
        }
        builder.add_container("dx", kDram);
        builder.add_container("dy", kDram);
    }
    StructuredKREL& function() { return builder.subject(); }

    // Appends a new block to the root on each call, so two DOTs in one function never share access
    // nodes. The length is the symbol n throughout. incx is parsed, so "1" becomes a number while
    // "inc" stays symbolic. For doubles the containers, precision, vector_type and out_type must
    // all be switched together.
    DotNode& dot(const std::string& x, const std::string& y, const std::string& out = "r",
                 BLAS_Precision precision = BLAS_Precision::s, const std::string& incx = "1",
                 const types::IType& vector_type = kFloatPointer, const types::IType& out_type = kFloat) {
        auto& block = builder.add_block(function().root());
        auto& node = builder.add_library_node<DotNode>(
            block, DebugInfo(), ImplementationType_Tenstorrent_WithTransfers, precision,
            symbolic::symbol("n"), symbolic::parse(incx));
        // The connector names are how operands are told apart: a further input under another name,
        // such as __z, makes find_dot_access_nodes throw.
        builder.add_computational_memlet(block, builder.add_access(block, x), node, "__x", {}, vector_type);
        builder.add_computational_memlet(block, builder.add_access(block, y), node, "__y", {}, vector_type);
        builder.add_computational_memlet(block, node, "__out", builder.add_access(block, out), {}, out_type);
        return node;
    }

    // A name the function knows becomes an access to that container, and other text becomes a
    // float constant spelled exactly as given. So "beta" is read at run time while "0.5" is a
    // constant, and a misspelled container name would silently turn into a constant too.
    data_flow::AccessNode& scalar(structured_control_flow::Block& block, const std::string& text) {
        if (function().exists(text)) {
            return builder.add_access(block, text);
        }
        return builder.add_constant(block, text, kFloat);
    }

    // The leading dimensions are derived from the sizes as k, n and n, which is tight row-major
    // storage: for M=100, N=64, K=50 they are 50 for A, 64 for B and 64 for C. They stay the same
    // for column-major or transposed rows, where only the refusal is looked at. B is never
    // transposed.
    GEMMNode& gemm(const std::string& alpha, const std::string& beta, const std::string& m = "M",
                   const std::string& n = "N", const std::string& k = "K",
                   BLAS_Layout layout = BLAS_Layout::RowMajor,
                   BLAS_Transpose trans_a = BLAS_Transpose::NoTrans,
                   BLAS_Precision precision = BLAS_Precision::s) {
        auto& block = builder.add_block(function().root());
        return math::blas::add_gemm_node(
            builder, block, "A", "B", "C", scalar(block, alpha), scalar(block, beta), precision, layout,
            trans_a, BLAS_Transpose::NoTrans, symbolic::parse(m), symbolic::parse(n), symbolic::parse(k),
            symbolic::parse(k), symbolic::parse(n), symbolic::parse(n), kFloatPointer, kFloat, DebugInfo(),
            ImplementationType_Tenstorrent_WithTransfers);
    }

    // The references returned by dot() and gemm() point into the function held here, so the
    // BlasFunction has to outlive their use.
    builder::StructuredKRELBuilder builder;
};

// The node's text with begin_node and end_node around it, as the data-flow dispatcher prints it.
template <class Dispatcher, class Node>
std::string print_in_block(const Function& function, const Node& node, codegen::CodeSnippetFactory& factory,
                           int indent = 0) {
    codegen::CPPLanguageExtension language(function, "");
    codegen::PrettyPrinter main(indent, false);
    codegen::PrettyPrinter globals(0, false);
    Dispatcher dispatcher(language, function, node.get_parent(), node);
    // end_node must be given what begin_node returned, since it closes a brace only when one was
    // opened.
    const bool opened = dispatcher.begin_node(main);
    dispatcher.dispatch(main, globals, factory);
    dispatcher.end_node(main, opened);
    return main.str();
}

// The node's dispatch throws a message holding `message` and prints nothing.
template <class Dispatcher, class Node>
void expect_refused_before_any_line(BlasFunction& f, const Node& node, const std::string& message) {
    codegen::CodeSnippetFactory factory(nullptr);
    codegen::CPPLanguageExtension language(f.function(), "");
    codegen::PrettyPrinter main(0, false);
    codegen::PrettyPrinter globals(0, false);
    Dispatcher dispatcher(language, f.function(), node.get_parent(), node);
    const std::string thrown =
        thrown_message<std::exception>([&] { dispatcher.dispatch(main, globals, factory); });
    EXPECT_TRUE(has(thrown, message)) << thrown;
    EXPECT_EQ(main.str(), "");
}

TEST(TTBlasBase, BlockAndConstantParameters) {
    BlasFunction f;
    GEMMNode& node = f.gemm("1.0", "beta");
    codegen::CPPLanguageExtension language(f.function(), "");
    blas::GEMMNodeDispatcher_Tenstorrent dispatcher(language, f.function(), node.get_parent(), node);
    // Starting at indent 8 shows that the block adds to the surrounding indent: the brace lands at
    // 8, the body at 12, and the text after it is back at 8.
    codegen::PrettyPrinter stream(8, false);
    EXPECT_TRUE(dispatcher.begin_node(stream));
    stream << "body" << std::endl;
    dispatcher.end_node(stream, true);
    // With false nothing may be printed and the indent may not move; otherwise a second brace
    // would appear or "after" would shift.
    dispatcher.end_node(stream, false);
    stream << "after" << std::endl;
    EXPECT_EQ(stream.str(), "        {\n            body\n        }\n        after\n");

    // Positions 3 and 4 hold alpha and beta. Positions 2 and 5 are the same access node, because
    // the single C is both read and written.
    const std::vector<const data_flow::AccessNode*> operands =
        blas::find_gemm_access_nodes(node.get_parent(), node);
    codegen::PrettyPrinter params(0, false);
    // The constant 1.0 needs a declaration under the proposed name before it can be used as a
    // variable. The container beta already is one, so its own name comes back and the second call
    // must leave the stream as it was.
    EXPECT_EQ(dispatcher.require_param_as_var_equivalent(params, operands[3], "alpha"), "alpha");
    EXPECT_EQ(params.str(), "float alpha = 1.0;\n");
    EXPECT_EQ(dispatcher.require_param_as_var_equivalent(params, operands[4], "beta"), "beta");
    EXPECT_EQ(params.str(), "float alpha = 1.0;\n");
    EXPECT_EQ(operands[5], operands[2]);
}

TEST(TTBlasDot, PrintsTheLaunchTheResultSumAndTheStore) {
    BlasFunction f;
    DotNode& host = f.dot("x", "y");
    DotNode& device = f.dot("dx", "dy", "r", BLAS_Precision::s, "1", kFloatPointer);
    // One factory serves both nodes; the count of kernel files at the end depends on it.
    codegen::CodeSnippetFactory factory(nullptr);
    const std::string first =
        print_in_block<blas::DotNodeDispatcher_Tenstorrent>(f.function(), host, factory);
    const std::string second =
        print_in_block<blas::DotNodeDispatcher_Tenstorrent>(f.function(), device, factory);
    for (const std::string& text : {first, second}) {
        EXPECT_TRUE(text.starts_with("{\n    // TT Dot goes here\n")) << text;
        EXPECT_TRUE(text.ends_with("}\n")) << text;
        for (const char* line :
             {"auto kernel_movRd_1_0 = tt::tt_metal::CreateKernel(",
              "auto kernel_movWr_2_1 = tt::tt_metal::CreateKernel(",
              "auto kernel_compute_0_2 = tt::tt_metal::CreateKernel(", "uint32_t resBytes = 16*num_cores;",
              "if (!remainder_cores.ranges().empty()) {", "++core_idx;", "res_tt_acc += res_tt_host[i];",
              "delete[] res_tt_host;", "r = res_tt_acc;", "double tt_cores_used_rel = 0;",
              "tt_cores_used_rel = tt_num_cores_used / tt_num_cores_available;"}) {
            EXPECT_TRUE(has(text, line)) << line << "\n" << text;
        }
        EXPECT_TRUE(has(text, "if (ceiling(n/1024) > 0) {") || has(text, "> 0) {")) << text;
        // The store follows the launch's block: with no tiles the total is 0.
        EXPECT_LT(text.find("float res_tt_acc = 0.0;"), text.find("tt::tt_metal::EnqueueProgram"));
        // Searching from the back compares the last store with the last read of results, so the
        // store cannot sit ahead of the read it depends on.
        EXPECT_GT(text.rfind("r = res_tt_acc;"), text.rfind("EnqueueReadBuffer"));
        EXPECT_FALSE(has(text, "tt_num_cores_used_primary")) << text;
    }
    // Host vectors go into buffers of whole tiles through the page-safe copy; device buffers are read as
    // they are.
    EXPECT_TRUE(has(first, "std::shared_ptr<tt::tt_metal::Buffer> x_tt;")) << first;
    // One copy each for x and y. The second node works on dx and dy directly and must have none.
    EXPECT_EQ(count(first, "__tavio_tt_h2d_transfer("), 2u) << first;
    EXPECT_TRUE(has(first, "TensorAccessorArgs(x_tt).append_to(compile_args_k1, rt_common_args_k1);"))
        << first;
    EXPECT_FALSE(has(second, "__tavio_tt_h2d_transfer(")) << second;
    EXPECT_TRUE(has(second, "TensorAccessorArgs(dx).append_to(compile_args_k1, rt_common_args_k1);"))
        << second;
    // The order is a contract with the reader kernel, which fetches arguments by position:
    // units_on_core is the fourth value here and is read there as argument 3.
    EXPECT_TRUE(has(second,
                    "SetRuntimeArgs(tt_program, kernel_movRd_1_0, core, {dx->address(), dy->address(), "
                    "units_done, units_on_core});"))
        << second;
    // The writer places its result at core_idx * sizeof(float) * 4, that is 16 bytes per core,
    // which has to agree with resBytes = 16*num_cores. With 3 cores the buffer has 48 bytes and
    // core 2 writes from byte 32.
    EXPECT_TRUE(has(second,
                    "SetRuntimeArgs(tt_program, kernel_movWr_2_1, core, {res_tt->address(), core_idx, "
                    "resBytes});"))
        << second;
    EXPECT_TRUE(has(second, "SetRuntimeArgs(tt_program, kernel_compute_0_2, main_cores, {units_per_main});"))
        << second;
    // Two nodes, one set of kernel files, no close without the switch.
    std::size_t kernel_files = 0;
    for (const auto& [name, snippet] : factory.snippets()) {
        kernel_files += snippet.is_as_file() && snippet.extension() == "tt.cpp" ? 1 : 0;
    }
    // Reader, compute and writer. Without sharing, the two nodes would leave six.
    EXPECT_EQ(kernel_files, 3u);
    EXPECT_EQ(factory.find("deinit_once"), factory.snippets().end());
}

TEST(TTBlasDot, CloseSwitchClosesOnceAtTheEndAfterReleasingTheFunctionsBuffers) {
    BlasFunction f;
    DotNode& first = f.dot("x", "y");
    DotNode& second = f.dot("dx", "dy");
    codegen::CodeSnippetFactory factory(nullptr);
    // Both switches are global and would change the text printed by later tests, so they are put
    // back on the normal path and in the catch block before rethrowing.
    tt_force_close_devices_after_kernel = true;
    tt_emit_full_metrics = true;
    std::string text;
    try {
        text = print_in_block<blas::DotNodeDispatcher_Tenstorrent>(f.function(), first, factory);
        // The text is not needed; this second dispatch shows that another node adds no second
        // close to the shared snippet.
        print_in_block<blas::DotNodeDispatcher_Tenstorrent>(f.function(), second, factory);
    } catch (...) {
        tt_force_close_devices_after_kernel = false;
        tt_emit_full_metrics = false;
        throw;
    }
    tt_force_close_devices_after_kernel = false;
    tt_emit_full_metrics = false;
    EXPECT_FALSE(has(text, "tavio_force_close_tt_device")) << text;
    EXPECT_TRUE(has(text, "tt_work_units_primary = static_cast<double>(units_per_main);")) << text;
    // ASSERT rather than EXPECT, because the next check dereferences the iterator.
    ASSERT_NE(factory.find("deinit_once"), factory.snippets().end());
    // The buffers are released before the device they live on is closed. dx and dy are listed
    // although the first node uses only host vectors, and the block's own x_tt and y_tt do not
    // appear.
    EXPECT_EQ(factory.find("deinit_once")->second.stream().str(),
              "dx.reset();\ndy.reset();\ntavio::tenstorrent::tavio_force_close_tt_device(tt_device);\n");
}

TEST(TTBlasDot, RefusalsComeBeforeAnyLine) {
    struct Row {
        const char* what;
        std::string message;
        // A callback instead of a ready node, because some rows must first add a clashing
        // container to the same function.
        std::function<DotNode&(BlasFunction&)> add;
    };
    const std::vector<Row> rows{
        {"double", "Tenstorrent only supports float for now. Attempted type: Double.",
         [](BlasFunction& f) -> DotNode& {
             return f.dot("dxd", "dxd", "rd", BLAS_Precision::d, "1", kDoublePointer, kDouble);
         }},
        {"symbolic increment", "Tenstorrent only supports Dot incx=1 for now.",
         [](BlasFunction& f) -> DotNode& {
             // inc is a container, so its value is unknown when the text is printed and it cannot
             // be taken as 1.
             return f.dot("x", "y", "r", BLAS_Precision::s, "inc");
         }},
        {"result clashes", "Container res_tt_acc clashes",
         [](BlasFunction& f) -> DotNode& {
             // The printed text declares its own res_tt_acc and ends by storing it into the
             // output. With an output of that name the store would assign the local variable to
             // itself and the caller's result would be lost.
             f.builder.add_container("res_tt_acc", kFloat);
             return f.dot("x", "y", "res_tt_acc");
         }},
        {"vector clashes", "Container num_cores clashes",
         [](BlasFunction& f) -> DotNode& {
             // The text uses num_cores for its own core count, as in 16*num_cores, so a vector of
             // that name would be hidden inside the block.
             f.builder.add_container("num_cores", kFloatPointer);
             return f.dot("num_cores", "y");
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A fresh function per row keeps one row's clashing container from refusing the next.
        BlasFunction f;
        expect_refused_before_any_line<blas::DotNodeDispatcher_Tenstorrent>(f, row.add(f), row.message);
    }
    // A third input.
    BlasFunction f;
    DotNode& node = f.dot("x", "y");
    // The function is new and dot() was called once, so the block at index 0 is the one that holds
    // the node.
    auto& block = static_cast<structured_control_flow::Block&>(f.function().root().at(0));
    f.builder.add_computational_memlet(block, f.builder.add_access(block, "A"), node, "__z", {},
                                       kFloatPointer);
    EXPECT_EQ(
        thrown_message<InvalidKRELException>([&] { blas::find_dot_access_nodes(node.get_parent(), node); }),
        "DotNode has unexpected input: __z");
}

// Dispatches without begin_node and end_node, so the text has no surrounding brace. Each call has
// its own factory, and the kernel snippets are discarded with it.
std::string gemm_text(BlasFunction& f, GEMMNode& node) {
    codegen::CodeSnippetFactory factory(nullptr);
    codegen::CPPLanguageExtension language(f.function(), "");
    codegen::PrettyPrinter main(0, false);
    codegen::PrettyPrinter globals(0, false);
    blas::GEMMNodeDispatcher_Tenstorrent(language, f.function(), node.get_parent(), node)
        .dispatch(main, globals, factory);
    return main.str();
}

TEST(TTBlasGemm, WorkedExampleSizesAndBuffers) {
    BlasFunction f;
    // Sizes are rounded up to whole tiles of 32: 100 becomes 128, 64 stays, 50 becomes 64, which
    // is 4, 2 and 2 tiles. The work is split by output tile, 4 * 2 = 8. K is absent from the guard
    // because C must still be scaled by beta when K is 0. The address of the input C is the
    // reader's thirteenth value, matching argument 12 in its kernel.
    const std::string text = gemm_text(f, f.gemm("1.0", "beta", "100", "64", "50"));
    for (const char* line :
         {"if (100 > 0 && 64 > 0) {",
          "uint64_t m_tt = 128;",
          "uint64_t n_tt = 64;",
          "uint64_t k_tt = 64;",
          "float alpha = 1.0;",
          "bool beta_is_zero = beta == static_cast<float >(0.0);",
          "float *A_tt_tilized = new float [k_tt*m_tt];",
          "tilized_padded_copy<float>(A, 100, 50, 50, A_tt_tilized, m_tt, k_tt, 32, 32, 16, 16);",
          "if (!beta_is_zero) {",
          "auto kernel_movRd_1_0 = ",
          "auto kernel_movWr_2_1 = ",
          "auto kernel_compute_0_2 = ",
          "split_work_to_cores(tt_full_grid, 8);",
          "{1, 1, 2, units_per_main, __tavio_float_bits(alpha), (beta_is_zero ? 0 : "
          "__tavio_float_bits(beta))}",
          "{A_tt->address(), B_tt->address(), 4, 2, 2, 8, 4, 1, 0, units_done, units_on_core, 8, "
          "(beta_is_zero ? 0 : C_in_tt->address())}",
          "{C_out_tt->address(), units_on_core, units_done}",
          "tt::tt_metal::WriterDataMovementConfig({3, 1}, {})",
          "untilized_unpadded_copy<float>(C, 100, 64, 64, C_tt_tilized, m_tt, n_tt, 32, 32, 16, 16);",
          "delete[] A_tt_tilized;",
          "delete[] C_tt_tilized;"}) {
        EXPECT_TRUE(has(text, line)) << line << "\n" << text;
    }
    // One page is one tile: 32 * 32 floats of 4 bytes make 4096. The four buffers are A, B, the
    // input C and the output C.
    EXPECT_EQ(count(text, ".page_size = static_cast<tt::tt_metal::DeviceAddr>(4096)"), 4u) << text;
    // A, B and the input C are uploaded; the output buffer is only read back.
    EXPECT_EQ(count(text, "tt::tt_metal::EnqueueWriteBuffer"), 3u) << text;
}

TEST(TTBlasGemm, BetaStatesAndSmallSizes) {
    struct Row {
        const char* beta;
        bool run_time_test;
    };
    // Only the constant spelled "0.0" is settled while printing: the test on beta disappears and
    // the reader gets a literal 0 in place of the address of C. "0" and "0.0f" are zero as well,
    // but they take the run-time test just like the container beta.
    for (const Row& row : std::vector<Row>{{"0.0", false}, {"beta", true}, {"0", true}, {"0.0f", true}}) {
        SCOPED_TRACE(row.beta);
        BlasFunction f;
        const std::string text = gemm_text(f, f.gemm("alpha", row.beta));
        EXPECT_EQ(has(text, "bool beta_is_zero"), row.run_time_test) << text;
        EXPECT_EQ(has(text, "if (!beta_is_zero) {"), row.run_time_test) << text;
        EXPECT_EQ(has(text, ", 0});"), !row.run_time_test) << text;
        // alpha is a container here, so declaring a variable of that name would hide it.
        EXPECT_FALSE(has(text, "float alpha")) << text;
        // The padded sizes are uint64_t while the kernels read uint32_t arguments. With symbolic
        // M, N and K the values are unknown at print time, so the narrowing has to go through the
        // checked helper.
        EXPECT_TRUE(has(text, "__tavio_u32_checked(")) << text;
    }
    BlasFunction f;
    // Rounding 0 up to a multiple of 32 would give 0; the padded size is held at one tile instead,
    // so the A and B buffers are never empty.
    const std::string empty_k = gemm_text(f, f.gemm("alpha", "beta", "M", "N", "0"));
    EXPECT_TRUE(has(empty_k, "uint64_t k_tt = 32;")) << empty_k;
}

TEST(TTBlasGemm, RefusalsComeBeforeAnyLine) {
    struct Row {
        const char* what;
        std::string message;
        std::function<GEMMNode&(BlasFunction&)> add;
    };
    // Messages are matched in part, so the layout rows can stop at "(node" and leave out the
    // detail that belongs to the particular node.
    const std::vector<Row> rows{
        {"column-major", "Tenstorrent GEMM needs row-major operands without transposes (node",
         [](BlasFunction& f) -> GEMMNode& {
             return f.gemm("alpha", "beta", "M", "N", "K", BLAS_Layout::ColMajor);
         }},
        {"transposed", "Tenstorrent GEMM needs row-major operands without transposes (node",
         [](BlasFunction& f) -> GEMMNode& {
             return f.gemm("alpha", "beta", "M", "N", "K", BLAS_Layout::RowMajor, BLAS_Transpose::Trans);
         }},
        {"double", "Tenstorrent only supports float for now. Attempted type: Double.",
         [](BlasFunction& f) -> GEMMNode& {
             // The containers are still float here, so the precision alone has to bring about the
             // refusal.
             return f.gemm("alpha", "beta", "M", "N", "K", BLAS_Layout::RowMajor, BLAS_Transpose::NoTrans,
                           BLAS_Precision::d);
         }},
        // A constant beta declares "beta": an alpha container of that name would read it.
        {"alpha named beta", "Container beta clashes",
         [](BlasFunction& f) -> GEMMNode& {
             return f.gemm("beta", "0.5");
         }},
        {"size clashes", "Container m_tt clashes",
         [](BlasFunction& f) -> GEMMNode& {
             // The text declares its own m_tt for the padded size. With M named m_tt, that
             // declaration would read the new variable in its own initializer instead of the
             // caller's size.
             f.builder.add_container("m_tt", kInt64, true);
             return f.gemm("alpha", "beta", "m_tt");
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        BlasFunction f;
        expect_refused_before_any_line<blas::GEMMNodeDispatcher_Tenstorrent>(f, row.add(f), row.message);
    }
    BlasFunction f;
    GEMMNode& node = f.gemm("alpha", "beta");
    auto& block = static_cast<structured_control_flow::Block&>(f.function().root().at(0));
    f.builder.add_computational_memlet(block, f.builder.add_access(block, "s"), node, "__gamma", {}, kFloat);
    EXPECT_EQ(
        thrown_message<InvalidKRELException>([&] { blas::find_gemm_access_nodes(node.get_parent(), node); }),
        "GEMMNode has unexpected input: __gamma");
}

TEST(TTBlasKernels, TextsIncludeEnterAndUseTheirBuffers) {
    struct Row {
        const char* name;
        // Held by reference, so a row may name only a text that outlives it, as the kernel
        // constants do.
        const std::string& text;
        std::vector<std::string> parts;
    };
    // The kernels are separate texts that meet only through buffer numbers and argument positions,
    // which no compiler compares. The DOT compute and writer must both use buffer 2 for the
    // result. The GEMM compute writes to buffer 3, and its writer gets that 3 as compile-time
    // argument 0 from the {3, 1} in the dispatched text.
    const std::vector<Row> rows{
        {"dot reader",
         blas::reader_kernel_2_tile_streams,
         {"#include \"dataflow_api.h\"", "void kernel_main() {", "\"WaitingForCbSpace\"", "\"FetchingTiles\"",
          "constexpr uint32_t cb_x = 0;", "constexpr uint32_t cb_y = 1;", "get_arg_val<uint32_t>(3)",
          "x_args.next_compile_time_args_offset()"}},
        {"dot compute",
         blas::compute_kernel_dot,
         {"#include \"compute_kernel_api/eltwise_binary_sfpu.h\"", "void MAIN {", "\"WaitingForTiles\"",
          "\"CustomVecMath\"", "\"WritingResult\"", "constexpr uint32_t cb_res = 2;", "pack_tile(2, cb_res);",
          "#ifdef TRISC_MATH", "subvec_shflror1"}},
        {"dot writer",
         blas::writer_kernel_1_scalar,
         {"void kernel_main() {", "\"WaitingForData\"", "\"SoftFloat\"", "constexpr uint32_t cb_res = 2;",
          "core_idx * sizeof(float) * 4"}},
        {"gemm reader",
         blas::reader_kernel_gemm_simple,
         {"#include <stdint.h>", "void kernel_main() {", "get_arg_val<uint32_t>(12)", "cb_id_in_c = 2;",
          "noc_async_read_tile(itileB, s1, get_write_ptr(cb_id_b));", "itileA -= Kt;"}},
        {"gemm compute",
         blas::compute_kernel_gemm_simple,
         {"#include \"compute_kernel_api/matmul.h\"", "void MAIN {", "cb_out_c = 3;", "0x3f800000u",
          "matmul_tiles(cb_a, cb_b, 0, 0, 0, false);", "add_binary_tile(0, 2, 0);"}},
        {"gemm writer",
         blas::generic_tt_writer_unary_interleaved,
         {"void kernel_main() {", "get_compile_time_arg_val(0)", "#ifdef OUT_SHARDED", "#ifdef BACKWARDS",
          "noc_async_write_tile(i, s, l1_read_addr);"}},
    };
    for (const Row& row : rows) {
        for (const std::string& part : row.parts) {
            EXPECT_TRUE(has(row.text, part)) << row.name << ": " << part;
        }
    }
}

// The compute texts are spelled as the compute interface expects (they never run from it).
TEST(TTBlasKernels, ComputeTextsCompileAgainstTheComputeHeaders) {
    KREL_REQUIRE_BACKEND_COMPILER();
    vexo::compile::testing::TempDir dir;
    // The kernel texts carry their own #include lines, which end up inside the namespaces below.
    // Including the headers out here first leaves those repeats empty through the include guards;
    // a header missing from this list would have its declarations land in dot or gemm.
    std::string source =
        "#include <cstdint>\n#include <compute_kernel_api.h>\n#include <compute_kernel_api/matmul.h>\n"
        "#include <compute_kernel_api/eltwise_unary/eltwise_unary.h>\n"
        "#include <compute_kernel_api/eltwise_unary/binop_with_scalar.h>\n"
        "#include <compute_kernel_api/eltwise_binary_sfpu.h>\n"
        "#include <compute_kernel_api/tile_move_copy.h>\n#include <debug/dprint.h>\n"
        "#include <tools/profiler/kernel_profiler.hpp>\n";
    // Both texts define MAIN, so each needs its own namespace to fit into one source.
    source += "namespace dot {\n" + blas::compute_kernel_dot + "}\nnamespace gemm {\n" +
              blas::compute_kernel_gemm_simple + "}\n";
    const fs::path file = dir.path() / "compute.cpp";
    // The temporary stream is closed at the end of this statement, so the source is completely
    // written before the compiler opens it.
    std::ofstream(file) << source;
    // -fsyntax-only stops before code generation and linking, which is why headers with
    // declarations alone are enough. -Werror makes a mere warning in a kernel text fail the test.
    // The include macro must expand to a string literal, since it is joined to "-I" by the
    // compiler.
    vexo::compile::run_command({vexo::compile::testing::real_compiler(), "-std=c++20", "-fsyntax-only",
                                "-Wall", "-Werror", "-I" KREL_TT_STANDIN_KERNEL_INCLUDE, file.string()},
                               "the compute texts do not build: ", vexo::compile::ToolKind::Compiler);
}

}  // namespace
}  // namespace krel::tenstorrent::testing::blas_dispatch
