// The lowering of a batched GEMM node into its nest, read back from the IR: the loops and their headers,
// the containers, the element indices of every layout and transposition, the write-back for constant and
// container scalars, fresh names for a second node, the locations the new elements carry, and every
// refusal, which must leave the JSON document as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "batched_gemm_fixture.h"
#include "krel/analysis/analysis_manager.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/library_nodes/math_node.h"
#include "krel/passes/library_node_expansion_pass.h"
#include "matrix_product_fixture.h"
#include "stdlib_fixture.h"

namespace krel::math::blas::batched_testing::expansion {
namespace {

namespace scf = structured_control_flow;
namespace df = data_flow;
using symbolic::parse;

using product_testing::end_name;
using product_testing::memlets_of;
using product_testing::normalized;
using product_testing::sorted;

// Spells one memlet as the tests expect it, so that edge("_sum0", "fma._in3") gives "_sum0 ->
// fma._in3". An index is passed through normalized and put in brackets; an empty one adds no
// brackets.
std::string edge(const std::string& from, const std::string& to, const std::string& index = "") {
    return from + " -> " + to + (index.empty() ? "" : " [" + normalized(index) + "]");
}

// The nest the expansion builds: the batch map holding the nest of one product.
struct BatchedNest : product_testing::ProductNest {
    // The base is built from the row map, so the batch map is looked up first and its body
    // unpacked before the member batch is set. The nest only points into the function, which must
    // outlive it.
    BatchedNest(StructuredKREL& function, std::size_t index) : BatchedNest(batch_of(function, index)) {}
    explicit BatchedNest(scf::Map& batch_map) : ProductNest(rows_of(batch_map)), batch(&batch_map) {}

    // The batch map, alone in the sequence at that position of the root.
    static scf::Map& batch_of(StructuredKREL& function, std::size_t index) {
        // A cast to the wrong kind of node throws std::bad_cast, which ends the test instead of
        // reading a nest that is not there.
        auto& sequence = dynamic_cast<scf::Sequence&>(function.root().at(index));
        // The fatal ASSERT macros work only in functions returning void, so a wrong size is
        // recorded here and the first element is still taken.
        EXPECT_EQ(sequence.size(), 1u);
        return dynamic_cast<scf::Map&>(sequence.at(0));
    }
    // The batch map must hold the row map and nothing beside it.
    static scf::Map& rows_of(scf::Map& batch_map) {
        EXPECT_EQ(batch_map.root().size(), 1u);
        return dynamic_cast<scf::Map&>(batch_map.root().at(0));
    }

    // Not owned; the map belongs to the function it was read from.
    scf::Map* batch;
};

// Lowers the fixture's one node; true when it was lowered.
bool expand_the_node(BatchedGemmProgram& program) {
    // Expects the program's block to hold exactly one library node. After a successful lowering
    // the tests read the result from the function's root and not from this block, since the nest
    // has taken its place.
    const auto nodes = program.block->dataflow().library_nodes();
    EXPECT_EQ(nodes.size(), 1u);
    // The graph hands out its nodes as const, while the expansion needs one it may change.
    auto& node = const_cast<df::LibraryNode&>(**nodes.begin());
    // An empty result means the node was refused, which is different from the exception for an
    // unexpected connector.
    return passes::expansion::expand_single_math_node(program.builder, *program.block, node).has_value();
}

TEST(BatchedGEMMExpansion, BuildsABatchMapOverRowAndColumnMapsAndAnInnerFor) {
    BatchedGemmProgram program;
    program.place({});
    ASSERT_TRUE(expand_the_node(program));
    StructuredKREL& function = program.function();
    // The block held nothing but the node and its inputs, so the nest takes its place.
    ASSERT_EQ(function.root().size(), 1u);
    const BatchedNest nest(function, 0);

    struct Loop {
        const scf::StructuredLoop* loop;
        const char* indvar;
        const char* bound;
    };
    // Each loop runs from 0 while its variable is below the bound, in steps of 1. Batch, rows and
    // columns are maps; the innermost loop over K is not.
    for (const Loop& l : {Loop{nest.batch, "_batch0", "B"}, Loop{nest.rows, "_i0", "M"},
                          Loop{nest.cols, "_j0", "N"}, Loop{nest.inner, "_k0", "K"}}) {
        EXPECT_EQ(l.loop->indvar()->get_name(), l.indvar);
        EXPECT_TRUE(
            symbolic::eq(l.loop->condition(), symbolic::Lt(symbolic::symbol(l.indvar), parse(l.bound))))
            << l.indvar;
        EXPECT_TRUE(symbolic::eq(l.loop->init(), symbolic::zero()));
        EXPECT_TRUE(symbolic::eq(l.loop->update(), parse(std::string(l.indvar) + " + 1")));
        EXPECT_EQ(function.type(l.indvar).print(), types::Scalar(types::PrimitiveType::UInt64).print());
        // The loop variables are the expansion's own and must not widen the signature of the
        // function.
        EXPECT_FALSE(function.is_argument(l.indvar));
    }
    // The inner loop is left out because it has no map schedule: it carries _sum0 from one
    // iteration to the next.
    for (const scf::Map* map : {nest.batch, nest.rows, nest.cols}) {
        EXPECT_EQ(map->schedule_type().value(), "SEQUENTIAL");
        EXPECT_TRUE(map->schedule_type().properties().empty());
    }
    EXPECT_EQ(function.type("_sum0").print(), types::Scalar(types::PrimitiveType::Double).print());

    // The sum is reset in a block before the inner loop, so each element of the result starts from
    // zero.
    EXPECT_EQ(memlets_of(*nest.init), sorted({edge("'0.0'", "assign._in"), edge("assign._out", "_sum0")}));
    // The tasklet reads _sum0 and writes it back, adding the product of one element of a and one
    // of b. With SA = 100 and K = 4, batch 1, row 2 and k = 3 read element 1*100 + 2*4 + 3 = 111
    // of a.
    EXPECT_EQ(memlets_of(*nest.body),
              sorted({edge("_sum0", "fma._in3"), edge("a", "fma._in1", "_batch0*SA + _i0*K + _k0"),
                      edge("b", "fma._in2", "_batch0*SB + _k0*N + _j0"), edge("fma._out", "_sum0")}));
    // The same index serves the read and the write of c, since the store computes alpha times the
    // sum plus beta times the old element.
    const std::string c = "_batch0*SC + _i0*N + _j0";
    EXPECT_EQ(
        memlets_of(*nest.store),
        sorted({edge("_sum0", "mul._in1"), edge("alpha", "mul._in2"), edge("mul._out", "scaled_sum_temp0"),
                edge("c", "mul._in1", c), edge("beta", "mul._in2"), edge("mul._out", "scaled_input_temp0"),
                edge("scaled_sum_temp0", "add._in1"), edge("scaled_input_temp0", "add._in2"),
                edge("add._out", "c", c)}));
    EXPECT_NO_THROW(function.validate());
}

TEST(BatchedGEMMExpansion, IndexesEachOperandByItsLayoutAndTransposition) {
    using T = BLAS_Transpose;
    struct Case {
        BLAS_Layout layout;
        T trans_a, trans_b;
        const char *a, *b, *c;  // within the batch entry
    };
    // Row-major (r, c) lies at r * ld + c, column-major at c * ld + r; op(X)(r, c) is X(c, r) when
    // transposed.
    for (const Case& c : std::vector<Case>{
             {BLAS_Layout::RowMajor, T::NoTrans, T::NoTrans, "_i0*LA + _k0", "_k0*LB + _j0", "_i0*LC + _j0"},
             {BLAS_Layout::RowMajor, T::Trans, T::NoTrans, "_k0*LA + _i0", "_k0*LB + _j0", "_i0*LC + _j0"},
             {BLAS_Layout::RowMajor, T::NoTrans, T::Trans, "_i0*LA + _k0", "_j0*LB + _k0", "_i0*LC + _j0"},
             {BLAS_Layout::RowMajor, T::Trans, T::Trans, "_k0*LA + _i0", "_j0*LB + _k0", "_i0*LC + _j0"},
             {BLAS_Layout::ColMajor, T::NoTrans, T::NoTrans, "_k0*LA + _i0", "_j0*LB + _k0", "_j0*LC + _i0"},
             {BLAS_Layout::ColMajor, T::Trans, T::NoTrans, "_i0*LA + _k0", "_j0*LB + _k0", "_j0*LC + _i0"},
             {BLAS_Layout::ColMajor, T::NoTrans, T::Trans, "_k0*LA + _i0", "_k0*LB + _j0", "_j0*LC + _i0"},
             {BLAS_Layout::ColMajor, T::Trans, T::Trans, "_i0*LA + _k0", "_k0*LB + _j0", "_j0*LC + _i0"},
         }) {
        // The expected indices follow from the rule above. With LA = 10, _i0 = 2 and _k0 = 3, a
        // row-major A is read at 23 and a transposed one at 32. Changing the layout as well as the
        // transposition cancels out, which is why column-major with A transposed has the same
        // index for a as row-major without.
        BatchedGemmSpec spec;
        spec.layout = c.layout;
        spec.trans_a = c.trans_a;
        spec.trans_b = c.trans_b;
        // Three different symbols keep the operands apart. With the default dimensions both b and
        // c would use N, and an exchange of the two would go unnoticed.
        spec.lda = "LA";
        spec.ldb = "LB";
        spec.ldc = "LC";
        // A constant alpha of one and a constant beta of zero reduce the store to a single
        // assignment, which leaves the index of c as its one variable part.
        spec.alpha = "1.0";
        spec.alpha_constant = true;
        spec.beta = "0.0";
        spec.beta_constant = true;
        BatchedGemmProgram program;
        for (const char* ld : {"LA", "LB", "LC"}) {
            // The dimensions are symbols the node refers to, so their containers are added before
            // it is placed.
            program.builder.add_container(ld, types::Scalar(types::PrimitiveType::Int64), true);
        }
        program.place(spec);
        ASSERT_TRUE(expand_the_node(program));
        const BatchedNest nest(program.function(), 0);
        // Identifies the combination in a failure message, as the eight cases share the same
        // checks.
        const std::string title = std::string(layout_description(c.layout)) +
                                  std::string(transpose_description(c.trans_a)) +
                                  std::string(transpose_description(c.trans_b));
        EXPECT_EQ(
            memlets_of(*nest.body),
            sorted({edge("_sum0", "fma._in3"), edge("a", "fma._in1", std::string("_batch0*SA + ") + c.a),
                    edge("b", "fma._in2", std::string("_batch0*SB + ") + c.b), edge("fma._out", "_sum0")}))
            << title;
        // C is never transposed, so its index changes with the layout alone.
        EXPECT_EQ(memlets_of(*nest.store),
                  sorted({edge("_sum0", "assign._in"),
                          edge("assign._out", "c", std::string("_batch0*SC + ") + c.c)}))
            << title;
    }
}

TEST(BatchedGEMMExpansion, ScalesOnlyByAlphaOtherThanOneAndReadsCOnlyForBetaOtherThanZero) {
    struct Case {
        const char* alpha;
        bool alpha_constant;
        const char* beta;
        bool beta_constant;
        bool scales, reads_c;
    };
    // One and zero are recognised in either spelling, "1.0" or "1" and "0.0" or "0", but only as
    // constants. The value of a container is unknown when the node is lowered, so alpha or beta
    // from a container keeps its multiplication.
    for (const Case& c : std::vector<Case>{
             {"1.0", true, "0.0", true, false, false},
             {"1", true, "0", true, false, false},
             {"2.5", true, "0.0", true, true, false},
             {"alpha", false, "0.0", true, true, false},
             {"1.0", true, "1.0", true, false, true},
             {"1.0", true, "beta", false, false, true},
             {"0.5", true, "-2.0", true, true, true},
         }) {
        BatchedGemmSpec spec;
        spec.alpha = c.alpha;
        spec.alpha_constant = c.alpha_constant;
        spec.beta = c.beta;
        spec.beta_constant = c.beta_constant;
        BatchedGemmProgram program;
        program.place(spec);
        ASSERT_TRUE(expand_the_node(program));
        const BatchedNest nest(program.function(), 0);
        // Constants appear in quotes in the memlet texts and containers by their bare name.
        const std::string alpha = c.alpha_constant ? "'" + std::string(c.alpha) + "'" : c.alpha;
        const std::string beta = c.beta_constant ? "'" + std::string(c.beta) + "'" : c.beta;
        const std::string index = "_batch0*SC + _i0*N + _j0";
        // What the last step of the store reads: the scaled temporary if there is a scaling,
        // otherwise the sum itself.
        const std::string result = c.scales ? "scaled_sum_temp0" : "_sum0";
        std::vector<std::string> expected;
        if (c.scales) {
            expected = {edge("_sum0", "mul._in1"), edge(alpha, "mul._in2"),
                        edge("mul._out", "scaled_sum_temp0")};
        }
        // Once c is read it is multiplied by beta even if beta is the constant 1.0; there is no
        // shorter form for that case. With alpha 1.0 and beta 1.0 the store thus has one
        // multiplication, for c, and one addition that takes _sum0 directly.
        if (c.reads_c) {
            for (const std::string& e :
                 {edge("c", "mul._in1", index), edge(beta, "mul._in2"),
                  edge("mul._out", "scaled_input_temp0"), edge(result, "add._in1"),
                  edge("scaled_input_temp0", "add._in2"), edge("add._out", "c", index)}) {
                expected.push_back(e);
            }
        } else {
            // With beta zero the old contents of c are not read at all, so the result does not
            // depend on what the container held before.
            expected.push_back(edge(result, "assign._in"));
            expected.push_back(edge("assign._out", "c", index));
        }
        const std::string title = std::string(c.alpha) + ", " + c.beta;
        EXPECT_EQ(memlets_of(*nest.store), sorted(expected)) << title;
        // The temporaries are created on demand; a store that does not use one must not leave it
        // behind in the function.
        EXPECT_EQ(program.function().exists("scaled_sum_temp0"), c.scales) << title;
        EXPECT_EQ(program.function().exists("scaled_input_temp0"), c.reads_c) << title;
        EXPECT_NO_THROW(program.function().validate()) << title;
    }
}

TEST(BatchedGEMMExpansion, SingleAndEmptyBatchesKeepTheWholeNest) {
    // A count of 1 is not simplified to a plain product, and a count of 0 does not remove the
    // nest: its condition 0 < 0 simply fails at once.
    for (const char* count : {"1", "0"}) {
        BatchedGemmSpec spec;
        spec.batch_count = count;
        BatchedGemmProgram program;
        program.place(spec);
        ASSERT_TRUE(expand_the_node(program));
        const BatchedNest nest(program.function(), 0);
        EXPECT_TRUE(
            symbolic::eq(nest.batch->condition(), symbolic::Lt(symbolic::symbol("_batch0"), parse(count))));
        // The five nodes are the accesses of a, b and the sum before the step, the tasklet, and
        // the access of the sum after it.
        EXPECT_EQ(nest.body->dataflow().nodes().size(), 5u) << count;
    }
}

TEST(BatchedGEMMExpansion, ElementsCarryTheLocationsOfTheBlockTheInputsAndTheirMemlets) {
    BatchedGemmProgram program;
    program.place({});
    ASSERT_TRUE(expand_the_node(program));
    const BatchedNest nest(program.function(), 0);
    // The start line is enough to tell the sources apart, since the fixture gives the block, the
    // access nodes and the memlets different lines.
    const auto line = [](const Element& element) {
        return element.debug_info().start_line();
    };
    // The block of the node starts at line 3; the access nodes of a, b and c at 10, 20 and 30, their
    // memlets one line below.
    for (const scf::ControlFlowNode* node : std::vector<const scf::ControlFlowNode*>{
             nest.batch, nest.rows, nest.cols, nest.inner, nest.init, nest.body, nest.store}) {
        EXPECT_EQ(line(*node), 3u);
    }
    for (const scf::Block* block : {nest.init, nest.body, nest.store}) {
        for (const df::DataFlowNode& node : block->dataflow().nodes()) {
            // For an access node this is the name of its container. Tasklets and the temporaries
            // match none of the three names and fall back to the line of the block.
            const std::string name = end_name(node, "");
            const std::size_t expected = name == "a" ? 10 : name == "b" ? 20 : name == "c" ? 30 : 3;
            if (name != "alpha" && name != "beta") {  // placed without a location
                EXPECT_EQ(line(node), expected) << name;
            }
        }
        for (const df::Memlet& memlet : block->dataflow().edges()) {
            const std::string from = end_name(memlet.src(), memlet.src_conn());
            const std::string to = end_name(memlet.dst(), memlet.dst_conn());
            // Three cases are told apart by the ends of the memlet. A read of a, b or c keeps the
            // line of the input memlet, 11, 21 or 31, and a write to c takes 31 as well. The
            // remaining ones, such as _sum0 into the tasklet, have the line of the block.
            std::size_t expected = 3;
            if (from == "a" || from == "b" || from == "c" || to == "c") {
                expected = (from == "a" ? 11 : from == "b" ? 21 : 31);
            } else if (from == "fma._out") {
                expected = 31;  // the write of the sum takes C's
            }
            EXPECT_EQ(line(memlet), expected) << from << " -> " << to;
        }
    }
}

TEST(BatchedGEMMExpansion, ASecondNodeGetsContainersOfItsOwn) {
    BatchedGemmProgram program;
    program.place({});
    // The second node gets a block of its own after the first, so that both are lowered in one run
    // of the pass.
    auto& second = program.builder.add_block(program.function().root());
    program.place({}, &second);
    analysis::AnalysisManager manager(program.function());
    EXPECT_TRUE(passes::LibraryNodeExpansionPass(std::make_shared<passes::MathNodeExpander>())
                    .run(program.builder, manager, false));
    // Each block is replaced by one sequence, so the positions in the root still correspond to the
    // two nodes.
    ASSERT_EQ(program.function().root().size(), 2u);
    std::set<std::string> seen;
    for (std::size_t index = 0; index < 2; ++index) {
        const BatchedNest nest(program.function(), index);
        for (const scf::StructuredLoop* loop :
             std::vector<const scf::StructuredLoop*>{nest.batch, nest.rows, nest.cols, nest.inner}) {
            // Inserting a name a second time reports false, so the eight loop variables of both
            // nests must differ.
            EXPECT_TRUE(seen.insert(loop->indvar()->get_name()).second) << loop->indvar()->get_name();
        }
    }
    // The first nest already holds the names ending in 0, so the second one must move on to the
    // next number for its sum and temporaries too.
    for (const char* name :
         {"_batch1", "_i1", "_j1", "_k1", "_sum1", "scaled_sum_temp1", "scaled_input_temp1"}) {
        EXPECT_TRUE(program.function().exists(name)) << name;
    }
    EXPECT_NO_THROW(program.function().validate());
}

TEST(BatchedGEMMExpansion, RefusesWithoutChangingAnything) {
    // A case can spoil the node in two ways: spec changes its attributes before it is placed, and
    // connect changes the graph around it afterwards.
    struct Case {
        const char* title;
        std::function<void(BatchedGemmSpec&)> spec;
        std::function<void(BatchedGemmProgram&, BatchedGEMMNode&)> connect;
    };
    // For cases whose attributes alone lead to the refusal.
    const auto none = [](BatchedGemmProgram&, BatchedGEMMNode&) {
    };
    std::vector<Case> cases{
        {"complex single precision", [](BatchedGemmSpec& s) { s.precision = BLAS_Precision::c; }, none},
        {"complex double precision", [](BatchedGemmSpec& s) { s.precision = BLAS_Precision::z; }, none},
        {"a precision outside the table",
         [](BatchedGemmSpec& s) { s.precision = static_cast<BLAS_Precision>(120); }, none},
        {"A conjugated", [](BatchedGemmSpec& s) { s.trans_a = BLAS_Transpose::ConjTrans; }, none},
        {"B conjugated", [](BatchedGemmSpec& s) { s.trans_b = BLAS_Transpose::ConjTrans; }, none},
        {"a layout outside the table", [](BatchedGemmSpec& s) { s.layout = static_cast<BLAS_Layout>(103); },
         none},
        {"a transposition outside the table",
         [](BatchedGemmSpec& s) { s.trans_a = static_cast<BLAS_Transpose>(114); }, none},
        // The sum would have to be read from something written in the same graph.
        {"A written in the block", [](BatchedGemmSpec&) {},
         [](BatchedGemmProgram& p, BatchedGEMMNode& node) {
             // Gives the access node that feeds A a writer in the same block. The nest replaces
             // the block, so a value produced inside it would have no place to come from.
             for (const df::Memlet& memlet : p.block->dataflow().in_edges(node)) {
                 if (memlet.dst_conn() == "__A") {
                     auto& source = const_cast<df::DataFlowNode&>(memlet.src());
                     auto& writer = p.builder.add_tasklet(*p.block, df::TaskletCode::assign, "_out", {"_in"});
                     p.builder.add_computational_memlet(*p.block, writer, "_out",
                                                        dynamic_cast<df::AccessNode&>(source), {}, p.pointer);
                     // Leaves at once, because the graph being walked has just been given a new
                     // memlet.
                     return;
                 }
             }
         }},
    };
    for (const Case& c : cases) {
        BatchedGemmSpec spec;
        c.spec(spec);
        BatchedGemmProgram program;
        // The node is placed while the arguments are evaluated, so connect already sees it wired.
        c.connect(program, program.place(spec));
        // Taken after the wiring, so that the expansion is the only thing between the two texts.
        // Comparing the whole document also catches a leftover container or an empty block that a
        // late refusal would leave.
        const std::string before = stdlib::testing::json_text(program.function());
        EXPECT_FALSE(expand_the_node(program)) << c.title;
        EXPECT_EQ(stdlib::testing::json_text(program.function()), before) << c.title;
    }

    // Inputs wired by hand: A alone, or every input with A selecting part of its container, which the
    // nest would index a second time.
    for (const bool all : {false, true}) {
        BatchedGemmProgram program;
        // Built directly through the builder, because place would connect the inputs itself.
        auto& node = program.builder.add_library_node<BatchedGEMMNode>(
            *program.block, DebugInfo(), df::ImplementationType_NONE, BLAS_Precision::d,
            BLAS_Layout::RowMajor, BLAS_Transpose::NoTrans, BLAS_Transpose::NoTrans, parse("1"), parse("M"),
            parse("N"), parse("K"), parse("K"), parse("N"), parse("N"), parse("0"), parse("0"), parse("0"));
        std::vector<symbolic::Expression> offset;
        // A non-empty offset makes the memlet of A start inside its container. In the other round
        // the offset stays empty, and the missing inputs are the reason for the refusal.
        if (all) {
            offset.push_back(parse("M"));
        }
        program.builder.add_computational_memlet(*program.block,
                                                 program.builder.add_access(*program.block, "a"), node, "__A",
                                                 offset, program.pointer);
        if (all) {
            for (const auto& [container, connector] : {std::pair{"b", "__B"}, std::pair{"c", "__C"}}) {
                program.builder.add_computational_memlet(
                    *program.block, program.builder.add_access(*program.block, container), node, connector,
                    {}, program.pointer);
            }
            // The scalars are connected with the element type, unlike the three matrices, which
            // are passed as pointers.
            for (const auto& [container, connector] :
                 {std::pair{"alpha", "__alpha"}, std::pair{"beta", "__beta"}}) {
                program.builder.add_computational_memlet(
                    *program.block, program.builder.add_access(*program.block, container), node, connector,
                    {}, program.element);
            }
        }
        const std::string before = stdlib::testing::json_text(program.function());
        EXPECT_FALSE(expand_the_node(program)) << all;
        EXPECT_EQ(stdlib::testing::json_text(program.function()), before) << all;
    }
}

TEST(BatchedGEMMExpansion, AMemletOnAnotherConnectorIsAnErrorBeforeAnythingChanges) {
    BatchedGemmProgram program;
    // The node itself is complete and could be lowered; the additional memlet on __D is the one
    // thing wrong with it.
    auto& node = program.place({});
    program.builder.add_computational_memlet(*program.block, program.builder.add_access(*program.block, "K"),
                                             node, "__D", {}, program.function().type("K"));
    const std::string before = stdlib::testing::json_text(program.function());
    // An unknown connector is reported by an exception and not by an empty result, and the text
    // names the connector.
    EXPECT_EQ(product_testing::exception_text([&] { expand_the_node(program); }),
              "BatchedGEMMNode has unexpected input: __D");
    // The inputs must be checked before the first change to the function, or the exception would
    // leave a half-built nest.
    EXPECT_EQ(stdlib::testing::json_text(program.function()), before);
}

}  // namespace
}  // namespace krel::math::blas::batched_testing::expansion
