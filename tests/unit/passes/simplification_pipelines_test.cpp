// Tasklet fusion, dead reference elimination and the named pipelines: the graphs and containers each
// run leaves, that the programs compute what they computed before (on the data-flow evaluator), and
// that every pipeline settles: a second run reports nothing.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dataflow_evaluator.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/types/pointer.h"
#include "krel/passes/block_fusion.h"
#include "krel/passes/dead_reference_elimination.h"
#include "krel/passes/pipeline.h"
#include "krel/passes/tasklet_fusion.h"
#include "krel/passes/visitor_pass.h"
#include "krel/testing/tasklet_blocks.h"
#include "structure_fixture.h"

namespace krel::testing {
namespace {

using data_flow::TaskletCode;

const types::Scalar real(types::PrimitiveType::Double);

// The fixture's function with an array X, scalar temporaries t and u, and one block to build in.
struct Program : Tree {
    // X is the only container added here with the third argument true; t and u go without it,
    // which leaves them as temporaries the passes may remove.
    Program() {
        builder.add_container("X", types::Pointer(real), true);
        builder.add_container("t", real);
        builder.add_container("u", real);
    }
    // Builds the start values afresh on each call. Scalars live in cell 0 and step by 1.5 from A =
    // 1.25, so B = 2.75, C = 4.25, t = 8.75 and u = 10.25; X holds 10, 13, 16 and 19. All values
    // differ, so a tasklet that reads the wrong container or cell after a rewrite will normally
    // give another result.
    Memory memory() const {
        Memory result;
        double value = 1.25;
        for (const char* name : {"A", "B", "C", "D", "E", "t", "u"}) {
            result[name][0] = value;
            value += 1.5;
        }
        for (long cell = 0; cell < 4; ++cell) {
            result["X"][cell] = 10.0 + 3.0 * static_cast<double>(cell);
        }
        return result;
    }
    // Evaluates the current tree on a new copy of the start values and leaves the program itself
    // alone. Calls before and after a pass therefore start from the same memory, and a difference
    // between them comes from the rewrite.
    Memory run() const {
        Memory result = memory();
        run_dataflow(root, result);
        return result;
    }
};

// One tasklet of the block: dst[dst_index] = code(sources), reusing the given access nodes by name.
data_flow::Tasklet& compute(Program& p, scf::Block& block, TaskletCode code, data_flow::AccessNode& dst,
                            const std::string& dst_index,
                            const std::vector<std::pair<data_flow::AccessNode*, std::string>>& sources) {
    // A node listed twice in sources gives the tasklet two inputs from that node. Passing the node
    // that an earlier tasklet wrote is what links the two tasklets in the graph.
    return add_tasklet_between(p.builder, block, code, dst, dst_index, sources);
}

// One row of the fusion table. The build function gets a fresh Program and fills its root; the
// other fields describe the result of a single pass run.
struct PipelineFusionCase {
    const char* name;
    std::function<void(Program&)> build;
    // The value the pass must return from that run, so a row that expects no rewrite also checks
    // that none is reported.
    bool changed;
    // Containers the block accesses afterwards.
    const char* after;
};

const std::vector<PipelineFusionCase> tasklet_fusion_cases = {
    {"a loaded scalar read twice is read from its source",
     [](Program& p) {
         auto& b = p.builder.add_block(p.root);
         auto& t = p.builder.add_access(b, "t");
         compute(p, b, TaskletCode::assign, t, "", {{&p.builder.add_access(b, "X"), "1"}});
         // With X[1] = 13, B becomes 13 * 13 = 169. Both inputs come from the one t node, so both
         // have to be moved to X before t can leave the block.
         compute(p, b, TaskletCode::fp_mul, p.builder.add_access(b, "B"), "", {{&t, ""}, {&t, ""}});
     },
     true, "seq({B,X})"},
    {"a computed scalar is written straight to the copy's destination",
     [](Program& p) {
         auto& b = p.builder.add_block(p.root);
         auto& t = p.builder.add_access(b, "t");
         compute(p, b, TaskletCode::fp_add, t, "",
                 {{&p.builder.add_access(b, "A"), ""}, {&p.builder.add_access(b, "C"), ""}});
         // Here the copy is the reader, so the fusion goes the other way: the addition takes over
         // the copy's target and index. A + C = 1.25 + 4.25 = 5.5 must land in X[2], which starts
         // as 16.
         compute(p, b, TaskletCode::assign, p.builder.add_access(b, "X"), "2", {{&t, ""}});
     },
     true, "seq({A,C,X})"},
    {"a second access node of the source feeding the reader joins the first",
     [](Program& p) {
         auto& b = p.builder.add_block(p.root);
         auto& t = p.builder.add_access(b, "t");
         compute(p, b, TaskletCode::assign, t, "", {{&p.builder.add_access(b, "A"), ""}});
         // The subtraction already reads A through its own node, separate from the one that feeds
         // the copy. The expected shape names A once, as shapes list a container once however many
         // nodes access it.
         compute(p, b, TaskletCode::fp_sub, p.builder.add_access(b, "B"), "",
                 {{&t, ""}, {&p.builder.add_access(b, "A"), ""}});
     },
     true, "seq({A,B})"},
    {"a write of the source in the block keeps the copy: the reader must see the value before it",
     [](Program& p) {
         auto& b = p.builder.add_block(p.root);
         auto& t = p.builder.add_access(b, "t");
         auto& a = p.builder.add_access(b, "A");
         compute(p, b, TaskletCode::assign, t, "", {{&a, ""}});
         // A new node for A, so that the block holds the value before the write and the value
         // after it as separate nodes.
         auto& written = p.builder.add_access(b, "A");
         compute(p, b, TaskletCode::fp_mul, written, "", {{&a, ""}, {&p.builder.add_access(b, "C"), ""}});
         // The copy holds the old A = 1.25 while the new A is 1.25 * 4.25 = 5.3125, so B = 6.5625.
         // Reading A in place of t after the write would give 10.625.
         compute(p, b, TaskletCode::fp_add, p.builder.add_access(b, "B"), "", {{&t, ""}, {&written, ""}});
     },
     false, "seq({A,B,C,t})"},
    {"a temporary used in another block stays",
     [](Program& p) {
         auto& b = p.builder.add_block(p.root);
         auto& t = p.builder.add_access(b, "t");
         compute(p, b, TaskletCode::assign, t, "", {{&p.builder.add_access(b, "A"), ""}});
         compute(p, b, TaskletCode::fp_mul, p.builder.add_access(b, "B"), "", {{&t, ""}, {&t, ""}});
         // This block finds t by container name, with no edge from the first block. If the copy
         // into t were fused away, C would get the start value 8.75 instead of 1.25.
         add_computation(p.builder, p.root, TaskletCode::assign, "C", "", {{"t", ""}});
     },
     false, "seq({A,B,t} {C,t})"},
};

TEST(TaskletFusionCases, CopiesThroughTemporariesGoWhereNothingCanComeBetween) {
    for (const PipelineFusionCase& test : tasklet_fusion_cases) {
        SCOPED_TRACE(test.name);
        Program p;
        test.build(p);
        // Must be evaluated before the pass runs, because the pass rewrites the tree of p in
        // place.
        const Memory before = p.run();
        passes::VisitorPass<passes::TaskletFusion> pass;
        EXPECT_EQ(pass.name(), "TaskletFusion");
        EXPECT_EQ(pass.run(p.builder, p.manager, false), test.changed);
        EXPECT_EQ(p.shape(), test.after);
        EXPECT_NO_THROW(p.builder.subject().validate());
        Memory after = p.run();
        // A removed temporary keeps its old value; only what the program still writes is compared.
        for (const char* gone : {"t", "u"}) {
            // Done for every row, including those where t stays; there the shape check is what
            // shows that t is still in use.
            after[gone] = before.at(gone);
        }
        EXPECT_EQ(before, after);
    }
}

TEST(DeadReferenceEliminationCases, PointersThatOnlyReceiveAddressesGo) {
    Program p;
    const types::Pointer pointer(real);
    for (const char* name : {"p", "q", "r"}) {
        p.builder.add_container(name, pointer);
    }
    // Same type as r and just as unused, but added with the third argument true, and this one has
    // to survive.
    p.builder.add_container("P", pointer, true);
    const types::StorageType managed("CPU_Heap", sym::integer(8), types::AllocationType::Managed,
                                     types::AllocationType::Managed, sym::Expression());
    // Also unused, yet kept: its pointer type carries Managed storage, unlike the plain pointer
    // type of p, q and r.
    p.builder.add_container("m", types::Pointer(managed, 0, "", real));
    scf::Block& block = p.builder.add_block(p.root);
    // p receives X's address and is never used; q does too but is read; r, m and P have no use at all.
    p.builder.add_reference_memlet(block, p.builder.add_access(block, "X"), p.builder.add_access(block, "p"),
                                   {sym::integer(1)}, pointer);
    // The node is held in a variable because it is both the target of the reference and the source
    // of the read below. B gets q[0], which is X at index 2.
    auto& q = p.builder.add_access(block, "q");
    p.builder.add_reference_memlet(block, p.builder.add_access(block, "X"), q, {sym::integer(2)}, pointer);
    compute(p, block, TaskletCode::assign, p.builder.add_access(block, "B"), "", {{&q, "0"}});

    passes::DeadReferenceElimination pass;
    EXPECT_EQ(pass.name(), "DeadReferenceElimination");
    EXPECT_TRUE(pass.run(p.builder, p.manager, false));
    const auto& function = p.builder.subject();
    for (const char* name : {"p", "r"}) {
        // Looking up the type of an unknown container throws, so this shows that the declaration
        // itself is gone and not just its access nodes.
        EXPECT_THROW(function.type(name), InvalidKRELException) << name;
    }
    for (const char* name : {"q", "P", "m", "X"}) {
        EXPECT_NO_THROW(function.type(name)) << name;
    }
    EXPECT_EQ(p.shape(), "seq({B,X,q})");
    // Removing p and r must not make anything else removable, so one run is enough.
    EXPECT_FALSE(pass.run(p.builder, p.manager, false));
}

// Pins the name and number of passes of each factory; adding or dropping a pass means changing the
// count here. The flag of the dataflow factory leaves its count at 3 either way.
TEST(NamedPipelines, FactoriesBuildTheirListsUnderTheirNames) {
    EXPECT_EQ(passes::Pipeline::dataflow_simplification(true).name(), "DataflowSimplification");
    EXPECT_EQ(passes::Pipeline::dataflow_simplification(true).size(), 3u);
    EXPECT_EQ(passes::Pipeline::dataflow_simplification(false).size(), 3u);
    EXPECT_EQ(passes::Pipeline::dead_code_elimination().name(), "DeadCodeElimination");
    EXPECT_EQ(passes::Pipeline::dead_code_elimination().size(), 2u);
    EXPECT_EQ(passes::Pipeline::controlflow_simplification().name(), "ControlFlowSimplification");
    EXPECT_EQ(passes::Pipeline::controlflow_simplification().size(), 4u);
    EXPECT_EQ(passes::Pipeline::symbolic_simplification().name(), "SymbolicSimplification");
    EXPECT_EQ(passes::Pipeline::symbolic_simplification().size(), 1u);
    EXPECT_EQ(passes::Pipeline::expression_combine().name(), "ExpressionCombine");
    EXPECT_EQ(passes::Pipeline::expression_combine().size(), 4u);
    EXPECT_EQ(passes::Pipeline::data_parallelism().name(), "DataParallelism");
    EXPECT_EQ(passes::Pipeline::data_parallelism().size(), 3u);
    EXPECT_EQ(passes::Pipeline::memlet_combine().name(), "MemletCombine");
    EXPECT_EQ(passes::Pipeline::memlet_combine().size(), 4u);
    EXPECT_EQ(passes::Pipeline::constant_elimination().name(), "ConstantElimination");
    EXPECT_EQ(passes::Pipeline::constant_elimination().size(), 2u);
    EXPECT_EQ(passes::Pipeline::memory().name(), "Memory");
    EXPECT_EQ(passes::Pipeline::memory().size(), 1u);
    // The name comes without the NoLibnodes prefix of the type.
    EXPECT_EQ(passes::NoLibnodesBlockFusionPass().name(), "BlockFusion");
}

// A program with something for every pass: nested sequences, dead and decided control flow, a repeated
// guard, blocks to fuse, copies through temporaries across them and a loop bound held in a symbol.
void build_corpus_program(Program& p) {
    const sym::Symbol i = sym::symbol("i");
    const sym::Symbol n = sym::symbol("n");
    auto& inner = p.builder.add_sequence(p.root);
    add_computation(p.builder, inner, TaskletCode::assign, "t", "", {{"X", "1"}});
    // An empty block between the two copies, so they are not direct neighbours until it is
    // removed.
    p.builder.add_block(inner);
    add_computation(p.builder, inner, TaskletCode::assign, "u", "", {{"t", ""}});
    add_computation(p.builder, p.root, TaskletCode::fp_add, "B", "", {{"u", ""}, {"A", ""}});
    auto& decided = p.builder.add_if_else(p.root);
    // The condition is constantly true, so the branch can be replaced by its body, which must
    // still run.
    add_computation(p.builder, p.builder.add_case(decided, sym::__true__()), TaskletCode::fp_mul, "C", "",
                    {{"B", ""}, {"B", ""}});
    p.builder.add_sequence(p.root);
    // A bound for symbol propagation to forward.
    const sym::Symbol k = sym::symbol("k");
    // The loop below tests i < k, which after forwarding reads i < n + 1.
    p.builder.add_assignments(p.root, {{k, sym::add(n, sym::integer(1))}});
    // The loop runs only when 0 < n, and then its first test 0 < n + 1 holds as well.
    auto& guard = p.builder.add_if_else(p.root);
    auto& loop = p.builder.add_for(p.builder.add_case(guard, sym::Lt(sym::integer(0), n)), i, sym::Lt(i, k),
                                   sym::integer(0), sym::add(i, sym::integer(1)));
    // Adds up i over 0 to n: for n = 3, j grows by 0 + 1 + 2 + 3 = 6. A wrongly forwarded bound
    // would show in this sum.
    p.builder.add_assignments(loop.root(), {{sym::symbol("j"), sym::add(sym::symbol("j"), i)}});
}

TEST(NamedPipelines, EveryPipelineSettlesAndKeepsWhatTheProgramComputes) {
    struct Row {
        const char* label;
        std::function<passes::Pipeline()> make;
        // What a run must keep: the pipelines that remove dead data may drop j, which nothing reads.
        std::vector<std::string> observed;
    };
    const std::vector<Row> pipelines = {
        {"dataflow (no libnodes)",
         [] { return passes::Pipeline::dataflow_simplification(true); },
         {"n", "j"}},
        {"dataflow", [] { return passes::Pipeline::dataflow_simplification(false); }, {"n", "j"}},
        {"dead code", [] { return passes::Pipeline::dead_code_elimination(); }, {"n", "j"}},
        {"control flow", [] { return passes::Pipeline::controlflow_simplification(); }, {"n", "j"}},
        {"symbolic", [] { return passes::Pipeline::symbolic_simplification(); }, {"n", "j"}},
        {"expression combine", [] { return passes::Pipeline::expression_combine(); }, {"n"}},
    };
    for (const Row& row : pipelines) {
        SCOPED_TRACE(row.label);
        Program p;
        // Each row builds its own program, so no pipeline starts from a tree that another has
        // already simplified.
        build_corpus_program(p);
        passes::Pipeline pipeline = row.make();
        // The data-flow evaluator does not run loops and branches: here the interpreter compares the
        // symbols, the next test the data flow of a straight-line program.
        expect_same_runs(
            p.builder.subject(), [&] { EXPECT_TRUE(pipeline.run(p.builder, p.manager)); }, row.observed,
            false);
        // The same object runs again on the settled tree; the next line repeats this with a newly
        // made pipeline, so the result cannot hinge on state kept from the first run.
        EXPECT_FALSE(pipeline.run(p.builder, p.manager));
        EXPECT_FALSE(row.make().run(p.builder, p.manager));
        EXPECT_NO_THROW(p.builder.subject().validate());
    }
}

TEST(NamedPipelines, DataflowSimplificationRemovesTheCopiesAcrossBlocks) {
    Program p;
    auto& inner = p.builder.add_sequence(p.root);
    add_computation(p.builder, inner, TaskletCode::assign, "t", "", {{"X", "1"}});
    add_computation(p.builder, inner, TaskletCode::assign, "u", "", {{"t", ""}});
    add_computation(p.builder, p.root, TaskletCode::fp_add, "B", "", {{"u", ""}, {"A", ""}});
    const Memory before = p.run();
    passes::Pipeline pipeline = passes::Pipeline::dataflow_simplification(false);
    EXPECT_TRUE(pipeline.run(p.builder, p.manager));
    // The inner sequence is gone, the three blocks are one, and B = X[1] + A = 13 + 1.25 = 14.25
    // is computed without t or u.
    EXPECT_EQ(p.shape(), "seq({A,B,X})");
    Memory after = p.run();
    for (const char* gone : {"t", "u"}) {
        // Before the run t and u both end as 13; afterwards nothing writes them and they keep 8.75
        // and 10.25, so they are left out of the comparison.
        after[gone] = before.at(gone);
    }
    EXPECT_EQ(before, after);
}

TEST(NamedPipelines, DeadCodeEliminationOnACleanTreeChangesNothing) {
    Program p;
    add_computation(p.builder, p.root, TaskletCode::assign, "B", "", {{"A", ""}});
    auto& loop = p.builder.add_for(p.root, sym::symbol("i"), sym::Lt(sym::symbol("i"), sym::symbol("n")),
                                   sym::integer(0), sym::add(sym::symbol("i"), sym::integer(1)));
    // The loop body reads B, which keeps the assignment before the loop in use. C is read nowhere
    // in this program, and its write still must not count as dead.
    add_computation(p.builder, loop.root(), TaskletCode::assign, "C", "", {{"B", ""}});
    EXPECT_FALSE(passes::Pipeline::dead_code_elimination().run(p.builder, p.manager));
}

}  // namespace
}  // namespace krel::testing
