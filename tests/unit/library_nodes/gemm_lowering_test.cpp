// The two lowerings of a GEMM node: the loop nest its expansion builds (shape, element indices of both
// layouts, the shortcuts for alpha = 1 and beta = 0, unique names, the refusals that leave the IR as it
// was) and the CBLAS call its dispatcher prints (text, refused precisions and values, the record).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "gemm_fixture.h"
#include "krel/codegen/code_snippet_factory.h"
#include "krel/codegen/language_extensions/cpp_language_extension.h"
#include "krel/ir/data_flow/constant_node.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/library_nodes/blas/gemm_dispatcher.h"
#include "krel/library_nodes/math_node.h"
#include "krel/library_nodes/vocabulary.h"
#include "matrix_product_fixture.h"
#include "stdlib_fixture.h"

namespace krel::math::blas::gemm_testing {
namespace {

namespace scf = structured_control_flow;
using symbolic::parse;

// Empty when the node stays; otherwise whether its block was removed.
std::optional<bool> expand(GemmFunction& g, GEMMNode& node) {
    // After a result of true the block no longer exists, so node and g.block must not be used
    // again; the tests go on through g.function().
    return passes::expansion::expand_single_math_node(g.builder, *g.block, node);
}

using product_testing::memlets_of;
using product_testing::normalized;
using product_testing::sorted;

// The nest an expansion put after the (removed) block of the node.
struct Nest : product_testing::ProductNest {
    // ProductNest takes the outermost map and gives access to the parts under it: rows, cols,
    // inner and the blocks init, body and store.
    explicit Nest(StructuredKREL& function) : ProductNest(rows_of(function)) {}

    // Static because it runs to produce the argument of the base constructor, when there is no
    // object yet.
    static scf::Map& rows_of(StructuredKREL& function) {
        EXPECT_EQ(function.root().size(), 1u) << "the node's block is removed";
        // The expansion leaves a sequence in the root with the map over the rows as its first
        // child. The casts are to references, so another shape throws std::bad_cast and fails the
        // test.
        return dynamic_cast<scf::Map&>(dynamic_cast<scf::Sequence&>(function.root().at(0)).at(0));
    }
};

// The sizes 2, 3 and 4 differ from one another, so a swapped bound or stride shows up in the
// comparison. Without transposes A is 2 by 4, B is 4 by 3 and C is 2 by 3, which gives the leading
// dimensions 4, 3 and 3.
TEST(GEMMExpansion, ARowMajorNodeBecomesTwoSequentialMapsAndAForOverRowMajorElements) {
    GemmFunction g;
    GEMMNode& node = g.add("alpha", "beta", BLAS_Layout::RowMajor, BLAS_Transpose::NoTrans,
                           BLAS_Transpose::NoTrans, GemmShape{"2", "3", "4", "4", "3", "3"});
    ASSERT_EQ(expand(g, node), std::optional<bool>(true));
    g.function().validate();
    Nest nest(g.function());
    // The three loops from the outside in, with the index and upper bound expected for each; they
    // start at 0 and stop before the bound.
    const struct {
        scf::StructuredLoop* loop;
        const char* index;
        const char* bound;
    } loops[] = {{nest.rows, "_i0", "2"}, {nest.cols, "_j0", "3"}, {nest.inner, "_k0", "4"}};
    for (const auto& loop : loops) {
        EXPECT_EQ(loop.loop->indvar()->get_name(), loop.index);
        EXPECT_TRUE(symbolic::eq(loop.loop->condition(),
                                 symbolic::Lt(symbolic::symbol(loop.index), parse(loop.bound))));
        EXPECT_TRUE(symbolic::eq(loop.loop->init(), symbolic::zero()));
        // The new indices are unsigned, although the size symbols of the function are Int64.
        EXPECT_EQ(g.function().type(loop.index), types::Scalar(types::PrimitiveType::UInt64));
    }
    EXPECT_EQ(nest.rows->schedule_type().value(), "SEQUENTIAL");
    EXPECT_EQ(nest.cols->schedule_type().value(), "SEQUENTIAL");
    // The temporaries take the scalar type of the node, double here.
    for (const char* temporary : {"_sum0", "scaled_sum_temp0", "scaled_input_temp0"}) {
        EXPECT_EQ(g.function().type(temporary), kGemmDouble) << temporary;
    }

    // The sum is set to zero in a block of its own before the inner loop, so it starts afresh for
    // each element of C. Quotes mark a constant in these texts.
    EXPECT_EQ(memlets_of(*nest.init), sorted({"'0.0' -> assign._in", "assign._out -> _sum0"}));
    // One step is _sum0 = A * B + _sum0. In row-major order the element is row times leading
    // dimension plus column: for _i0 = 1 and _k0 = 2, A is read at 4*1 + 2 = 6; for _k0 = 2 and
    // _j0 = 1, B is read at 3*2 + 1 = 7.
    EXPECT_EQ(memlets_of(*nest.body), sorted({"A -> fma._in1 [" + normalized("4*_i0 + _k0") + "]",
                                              "B -> fma._in2 [" + normalized("3*_k0 + _j0") + "]",
                                              "_sum0 -> fma._in3", "fma._out -> _sum0"}));
    // C is read and written at the same element. The last one, _i0 = 1 and _j0 = 2, is 3*1 + 2 =
    // 5, the end of six elements.
    const std::string c = " [" + normalized("3*_i0 + _j0") + "]";
    // The store block computes _sum0 * alpha and C * beta into a temporary each and adds them. The
    // texts name the operation and not the tasklet, so both products appear as mul and their
    // connectors occur twice.
    EXPECT_EQ(
        memlets_of(*nest.store),
        sorted({"_sum0 -> mul._in1", "alpha -> mul._in2", "mul._out -> scaled_sum_temp0", "C -> mul._in1" + c,
                "beta -> mul._in2", "mul._out -> scaled_input_temp0", "scaled_sum_temp0 -> add._in1",
                "scaled_input_temp0 -> add._in2", "add._out -> C" + c}));
}

// A transpose swaps the roles of the two indices of its own matrix, and column-major order swaps
// which of them is multiplied by the leading dimension. C has no transpose, so its element depends
// on the layout alone.
TEST(GEMMExpansion, ElementIndicesFollowTheLayoutAndTheTransposes) {
    struct Case {
        BLAS_Layout layout;
        BLAS_Transpose trans_a, trans_b;
        GemmShape shape;
        const char *a, *b, *c;
    };
    const GemmShape row{"2", "3", "4", "4", "3", "3"};
    // The first case stores A as 4 by 2 with leading dimension 2, so _k0 = 3 and _i0 = 1 give 2*3
    // + 1 = 7, the last of eight elements. In the final case ldc is 5 although C has two rows: the
    // stride has to come from ldc and not from the row count, and _i0 = 1 with _j0 = 2 gives 1 +
    // 5*2 = 11.
    const std::vector<Case> cases{
        {BLAS_Layout::RowMajor,
         BLAS_Transpose::Trans,
         BLAS_Transpose::NoTrans,
         {"2", "3", "4", "2", "3", "3"},
         "2*_k0 + _i0",
         "3*_k0 + _j0",
         "3*_i0 + _j0"},
        {BLAS_Layout::RowMajor,
         BLAS_Transpose::NoTrans,
         BLAS_Transpose::Trans,
         {"2", "3", "4", "4", "4", "3"},
         "4*_i0 + _k0",
         "4*_j0 + _k0",
         "3*_i0 + _j0"},
        // Column-major: lines are columns, so the row index runs fastest.
        {BLAS_Layout::ColMajor,
         BLAS_Transpose::NoTrans,
         BLAS_Transpose::NoTrans,
         {"2", "3", "4", "2", "4", "2"},
         "_i0 + 2*_k0",
         "_k0 + 4*_j0",
         "_i0 + 2*_j0"},
        {BLAS_Layout::ColMajor,
         BLAS_Transpose::Trans,
         BLAS_Transpose::Trans,
         {"2", "3", "4", "4", "3", "5"},
         "_k0 + 4*_i0",
         "_j0 + 3*_k0",
         "_i0 + 5*_j0"},
    };
    for (const Case& c : cases) {
        GemmFunction g;
        // With beta 0, C is written and not read, so the store block has a single memlet on C to
        // look for.
        GEMMNode& node = g.add("alpha", "0", c.layout, c.trans_a, c.trans_b, c.shape);
        ASSERT_EQ(expand(g, node), std::optional<bool>(true));
        Nest nest(g.function());
        EXPECT_EQ(memlets_of(*nest.body), sorted({"A -> fma._in1 [" + normalized(c.a) + "]",
                                                  "B -> fma._in2 [" + normalized(c.b) + "]",
                                                  "_sum0 -> fma._in3", "fma._out -> _sum0"}))
            << c.a;
        const auto store = memlets_of(*nest.store);
        // Looks for the write to C alone; the complete store block is compared in the tests around
        // this one.
        EXPECT_NE(std::find(store.begin(), store.end(), "assign._out -> C [" + normalized(c.c) + "]"),
                  store.end())
            << c.c;
    }
}

// The factors are recognised by their literal. A container such as alpha has no known value during
// the expansion, so its product stays.
TEST(GEMMExpansion, AlphaOneSkipsItsProductAndBetaZeroNeverReadsC) {
    struct Case {
        const char *alpha, *beta;
        std::vector<std::string> store;
        bool scaled_sum, scaled_input;
    };
    // The default shape has ldc = N, hence the symbolic stride here.
    const std::string c = " [" + normalized("N*_i0 + _j0") + "]";
    // Both spellings 1.0 and 1 drop the product with alpha, and 0.0 and 0 drop the term with C.
    // The literal 2.5 keeps its product. With beta zero, C is overwritten by assign: multiplying
    // it by 0 instead would let a NaN in C through to the result.
    const std::vector<Case> cases{
        {"1.0",
         "beta",
         {"_sum0 -> add._in1", "C -> mul._in1" + c, "beta -> mul._in2", "mul._out -> scaled_input_temp0",
          "scaled_input_temp0 -> add._in2", "add._out -> C" + c},
         false,
         true},
        {"1",
         "beta",
         {"_sum0 -> add._in1", "C -> mul._in1" + c, "beta -> mul._in2", "mul._out -> scaled_input_temp0",
          "scaled_input_temp0 -> add._in2", "add._out -> C" + c},
         false,
         true},
        {"alpha",
         "0.0",
         {"_sum0 -> mul._in1", "alpha -> mul._in2", "mul._out -> scaled_sum_temp0",
          "scaled_sum_temp0 -> assign._in", "assign._out -> C" + c},
         true,
         false},
        {"2.5",
         "0",
         {"_sum0 -> mul._in1", "'2.5' -> mul._in2", "mul._out -> scaled_sum_temp0",
          "scaled_sum_temp0 -> assign._in", "assign._out -> C" + c},
         true,
         false},
        {"1.0", "0", {"_sum0 -> assign._in", "assign._out -> C" + c}, false, false},
    };
    for (const Case& k : cases) {
        GemmFunction g;
        GEMMNode& node = g.add(k.alpha, k.beta);
        ASSERT_EQ(expand(g, node), std::optional<bool>(true)) << k.alpha << " " << k.beta;
        g.function().validate();
        Nest nest(g.function());
        EXPECT_EQ(memlets_of(*nest.store), sorted(k.store)) << k.alpha << " " << k.beta;
        // A skipped product must not leave its temporary behind as an unused container.
        EXPECT_EQ(g.function().exists("scaled_sum_temp0"), k.scaled_sum) << k.alpha;
        EXPECT_EQ(g.function().exists("scaled_input_temp0"), k.scaled_input) << k.beta;
    }
}

// The containers already there must not be reused, whatever their type: _i0 is Int64 here while
// the expansion makes UInt64 indices. The number at the end is raised until the name is free.
TEST(GEMMExpansion, TakenNamesGiveTheNextFreeOnes) {
    GemmFunction g;
    g.builder.add_container("_sum0", kGemmDouble);
    g.builder.add_container("_i0", kGemmInt64);
    GEMMNode& node = g.add();
    ASSERT_EQ(expand(g, node), std::optional<bool>(true));
    Nest nest(g.function());
    EXPECT_EQ(nest.rows->indvar()->get_name(), "_i1");
    EXPECT_EQ(memlets_of(*nest.init), sorted({"'0.0' -> assign._in", "assign._out -> _sum1"}));
}

// A node the expansion cannot lower is a normal result and not an error: expand gives nullopt, and
// the function's JSON text is the same before and after.
TEST(GEMMExpansion, RefusalsLeaveTheProgramAsItWas) {
    struct Case {
        const char* name;
        std::function<GEMMNode&(GemmFunction&)> build;
    };
    const auto with = [](BLAS_Layout layout, BLAS_Transpose a, BLAS_Transpose b, BLAS_Precision precision) {
        // Captures by value, because the function returned here is called later, when the
        // parameters of with are gone.
        return [=](GemmFunction& g) -> GEMMNode& {
            return g.add("alpha", "beta", layout, a, b, GemmShape(), precision);
        };
    };
    using L = BLAS_Layout;
    using T = BLAS_Transpose;
    using P = BLAS_Precision;
    const std::vector<Case> cases{
        {"ConjTrans of A", with(L::RowMajor, T::ConjTrans, T::NoTrans, P::d)},
        {"ConjTrans of B", with(L::ColMajor, T::NoTrans, T::ConjTrans, P::d)},
        {"double complex", with(L::RowMajor, T::NoTrans, T::NoTrans, P::z)},
        {"single complex", with(L::RowMajor, T::NoTrans, T::NoTrans, P::c)},
        {"layout outside the table", with(static_cast<L>(103), T::NoTrans, T::NoTrans, P::d)},
        {"transpose outside the table", with(L::RowMajor, static_cast<T>(114), T::NoTrans, P::d)},
        {"C written before in the block",
         [](GemmFunction& g) -> GEMMNode& {
             // The node is complete at first. Its access node for C then gets an incoming write,
             // B[0] copied to C[0], so that in the same block C is computed before the node reads
             // it.
             GEMMNode& node = g.add();
             for (data_flow::Memlet& memlet : g.block->dataflow().in_edges(node)) {
                 if (memlet.dst_conn() == "__C") {
                     auto& c = dynamic_cast<data_flow::AccessNode&>(memlet.src());
                     auto& tasklet =
                         g.builder.add_tasklet(*g.block, data_flow::TaskletCode::assign, "_out", {"_in"});
                     g.builder.add_computational_memlet(*g.block, g.builder.add_access(*g.block, "B"),
                                                        tasklet, "_in", {parse("0")});
                     g.builder.add_computational_memlet(*g.block, tasklet, "_out", c, {parse("0")});
                     // Leaves the loop at once, since the statements above added edges to the
                     // graph whose edges are being walked.
                     break;
                 }
             }
             return node;
         }},
        {"alpha selected by a subset",
         [](GemmFunction& g) -> GEMMNode& {
             // Uses the pointer container A as the scalar, so the matrices are taken from B and C
             // instead.
             auto& alpha = g.builder.add_access(*g.block, "A");
             auto& beta = g.builder.add_access(*g.block, "beta");
             GEMMNode& node = add_gemm_node(
                 g.builder, *g.block, "B", "C", "C", alpha, beta, P::d, L::RowMajor, T::NoTrans, T::NoTrans,
                 parse("M"), parse("N"), parse("K"), parse("K"), parse("N"), parse("N"), kGemmDoublePointer,
                 kGemmDouble, DebugInfo(), data_flow::ImplementationType_NONE);
             // The node is added with a plain scalar memlet, which is then changed into a read of
             // element 0 through a pointer. The expansion takes scalars without a subset and has
             // to leave this node alone.
             for (data_flow::Memlet& memlet : g.block->dataflow().in_edges(node)) {
                 if (memlet.dst_conn() == "__alpha") {
                     memlet.set_subset({parse("0")});
                     memlet.set_base_type(kGemmDoublePointer);
                 }
             }
             return node;
         }},
    };
    for (const Case& c : cases) {
        GemmFunction g;
        GEMMNode& node = c.build(g);
        // Taken after build, so the changes a case makes to the graph belong to the state that
        // must be kept.
        const std::string before = stdlib::testing::json_text(g.function());
        EXPECT_EQ(expand(g, node), std::nullopt) << c.name;
        EXPECT_EQ(stdlib::testing::json_text(g.function()), before) << c.name;
    }
}

// Unlike the refusals above, an unknown connector means the node itself is malformed, so the
// expansion throws instead of returning nullopt.
TEST(GEMMExpansion, AMemletOnAnotherConnectorIsAnErrorBeforeAnythingChanges) {
    GemmFunction g;
    GEMMNode& node = g.add();
    // The extra memlet goes to __D, which is not a connector of a GEMM node.
    g.builder.add_computational_memlet(*g.block, g.builder.add_access(*g.block, "L"), node, "__D", {},
                                       kGemmInt64);
    const std::string before = stdlib::testing::json_text(g.function());
    try {
        expand(g, node);
        // Reached when nothing was thrown. It records a failure and does not stop the test, so the
        // comparison below still runs.
        ADD_FAILURE() << "expanded";
    } catch (const InvalidKRELException& error) {
        EXPECT_STREQ(error.what(), "GEMMNode has unexpected input: __D");
    }
    EXPECT_EQ(stdlib::testing::json_text(g.function()), before);
}

// The node's scope as the registered CBLAS dispatcher prints it (as far as it got), whether the CBLAS
// header was asked for, and the message of its refusal.
struct CBLASText {
    std::string main;
    bool blas_required;
    std::string error;
};

CBLASText cblas_text(GemmFunction& g, const GEMMNode& node) {
    codegen::register_default_dispatchers();
    codegen::CPPLanguageExtension language(g.function(), "");
    // The key joins the node's code and its implementation type, so the node must carry
    // ImplementationType_BLAS to get the CBLAS dispatcher.
    const auto factory = codegen::LibraryNodeDispatcherRegistry::instance().get_library_node_dispatcher(
        codegen::library_node_key(node.code().value(), node.implementation_type().value()));
    // An EXPECT, because the ASSERT macros of gtest return without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(factory);
    codegen::PrettyPrinter main(0, false);
    codegen::PrettyPrinter globals(0, false);
    codegen::CodeSnippetFactory snippets(nullptr);
    auto dispatcher = factory(language, g.function(), node.get_parent(), node);
    std::string error;
    try {
        // dispatch prints the scope with its braces as well. When it throws, the text written up
        // to then remains in main and is returned together with the message.
        dispatcher->dispatch(main, globals, snippets);
    } catch (const std::runtime_error& refusal) {
        error = refusal.what();
    }
    EXPECT_EQ(globals.str(), "");
    // The CBLAS requirement is seen through the library dependencies that the dispatcher noted in
    // the snippet factory.
    return {main.str(), !snippets.get_used_lib_dependencies().empty(), error};
}

GEMMNode& cblas_node(GemmFunction& g, BLAS_Layout layout, BLAS_Transpose a, BLAS_Transpose b,
                     BLAS_Precision precision = BLAS_Precision::d, const char* alpha = "alpha") {
    // ldb is K and not N as in the default shape: with B transposed in row-major order, B is
    // stored as N by K.
    GemmShape shape{"M", "N", "K", "K", "K", "N"};
    return g.add(alpha, "beta", layout, a, b, shape, precision, ImplementationType_BLAS);
}

TEST(GEMMCBLASCall, OneCallInTheOrderOfTheCBLASRoutine) {
    GemmFunction g;
    // Each symbolic size is checked once, under its first name (lda and ldb are K, ldc is N).
    const auto guards = [](const GEMMNode& node) {
        using stdlib::testing::cblas_int_guard;
        // The guards are printed in the order in which the sizes first appear as arguments: M, N,
        // K.
        return cblas_int_guard(node, "M", "M") + cblas_int_guard(node, "N", "N") +
               cblas_int_guard(node, "K", "K");
    };
    const GEMMNode& row_node =
        cblas_node(g, BLAS_Layout::RowMajor, BLAS_Transpose::NoTrans, BLAS_Transpose::Trans);
    const CBLASText row = cblas_text(g, row_node);
    EXPECT_TRUE(row.blas_required);
    EXPECT_EQ(row.error, "");
    // The matrices are spelled by the dispatcher base: each container cast to its memlet's pointer type.
    const std::string call = "    cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasTrans, M, N, K, alpha, "
                             "(reinterpret_cast<double *>(A)), K, (reinterpret_cast<double *>(B)), K, beta, "
                             "(reinterpret_cast<double *>(C)), N);\n}\n";
    EXPECT_EQ(row.main, "{\n" + guards(row_node) + call);
    // A second node in the same block. Printing one node does not involve the other, so the
    // function can be shared.
    const GEMMNode& column_node =
        cblas_node(g, BLAS_Layout::ColMajor, BLAS_Transpose::NoTrans, BLAS_Transpose::Trans);
    std::string expected = "{\n" + guards(column_node) + call;
    // Both layout names have 13 characters. Nothing else in the call changes: the operands keep
    // their order, and the CBLAS routine itself deals with the layout.
    expected.replace(expected.find("CblasRowMajor"), 13, "CblasColMajor");
    EXPECT_EQ(cblas_text(g, column_node).main, expected);

    // Precision s selects the routine cblas_sgemm, and a literal alpha is printed in place of a
    // container name. The check stops after alpha and leaves the matrix arguments open.
    const CBLASText conjugate = cblas_text(g, cblas_node(g, BLAS_Layout::RowMajor, BLAS_Transpose::ConjTrans,
                                                         BLAS_Transpose::NoTrans, BLAS_Precision::s, "2.5"));
    EXPECT_NE(conjugate.main.find("cblas_sgemm(CblasRowMajor, CblasConjTrans, CblasNoTrans, M, N, K, 2.5, "),
              std::string::npos)
        << conjugate.main;
}

TEST(GEMMCBLASCall, PrecisionsAndValuesWithoutACBLASFormAreRefusedBeforeAnythingIsWritten) {
    // Layout and transposes are plain numbers, so that a row can hold values the enums do not
    // have.
    struct Case {
        BLAS_Precision precision;
        std::uint32_t layout, trans_a, trans_b;
        const char* message;
    };
    // The first four rows fail on the precision, the last two on the layout and on the transpose
    // of B. Each has one bad value, so the message shows which check refused it.
    for (const Case& c :
         std::vector<Case>{{BLAS_Precision::h, 101, 111, 111, "Invalid BLAS_Precision value"},
                           {BLAS_Precision::c, 101, 111, 111, "Invalid BLAS_Precision value"},
                           {BLAS_Precision::z, 101, 111, 111, "Invalid BLAS_Precision value"},
                           {static_cast<BLAS_Precision>(120), 101, 111, 111, "Invalid BLAS_Precision value"},
                           {BLAS_Precision::d, 103, 111, 111, "Invalid BLAS_Layout value"},
                           {BLAS_Precision::d, 101, 111, 114, "Invalid BLAS_Transpose value"}}) {
        GemmFunction g;
        // Building the node accepts these values; the refusal comes from the dispatcher when it is
        // asked to print.
        GEMMNode& node =
            cblas_node(g, static_cast<BLAS_Layout>(c.layout), static_cast<BLAS_Transpose>(c.trans_a),
                       static_cast<BLAS_Transpose>(c.trans_b), c.precision);
        const CBLASText text = cblas_text(g, node);
        EXPECT_NE(text.error.find(c.message), std::string::npos) << c.message << ": " << text.error;
        // The scope may have been opened before the refusal, so the text need not be empty, but no
        // part of a call may be in it.
        EXPECT_EQ(text.main.find("cblas"), std::string::npos) << text.main;
        // A refused node must not ask for the CBLAS header either, as it prints no call that needs
        // it.
        EXPECT_FALSE(text.blas_required);
    }
}

TEST(GEMMCBLASCall, TheRecordIsTheParallelCPUEventOfTheNode) {
    GemmFunction g;
    GEMMNode& node = cblas_node(g, BLAS_Layout::RowMajor, BLAS_Transpose::NoTrans, BLAS_Transpose::NoTrans);
    codegen::CPPLanguageExtension language(g.function(), "");
    // Made directly and not through the registry, since the record is asked of the dispatcher
    // without printing anything.
    const GEMMNodeDispatcher_BLAS dispatcher(language, g.function(), node.get_parent(), node);
    const codegen::InstrumentationInfo info = dispatcher.instrumentation_info();
    EXPECT_EQ(info.element_id(), node.element_id());
    EXPECT_EQ(info.element_desc(), "library_node:::GEMM");
    // The target names the parallel CPU, while the event type checked next is the plain CPU one.
    EXPECT_EQ(info.target_type().value(), "CPU_PARALLEL");
    EXPECT_EQ(info.event_type(), codegen::InstrumentationEventType::CPU);
    EXPECT_TRUE(info.metrics().empty());
    EXPECT_EQ(info.loop_info().loopnest_index, -1);
}

}  // namespace
}  // namespace krel::math::blas::gemm_testing
