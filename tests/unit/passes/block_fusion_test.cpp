// Block fusion: which neighbouring blocks fuse, what the merged graph looks like, and that the merged
// program computes what the separate blocks computed (run through the data-flow evaluator).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dataflow_evaluator.h"
#include "krel/ir/types/pointer.h"
#include "krel/passes/block_fusion.h"
#include "krel/passes/visitor_pass.h"
#include "krel/testing/tasklet_blocks.h"
#include "structure_fixture.h"

namespace krel::testing {
namespace {

using data_flow::TaskletCode;
using passes::BlockFusion;

// One case: build fills the root sequence, after is the tree expected from one run. The explicit
// changed flag is checked apart from the tree, so a pass that fuses without reporting it, or
// reports without fusing, fails.
struct FusionCase {
    const char* name;
    std::function<void(Tree&)> build;
    const char* after;
    bool changed;
};

// Every container a case may touch starts with a distinct value.
Memory initial_memory() {
    Memory memory;
    // The values are 1.5, 3.75, 6, 8.25 and 10.5 for A to E, stored at index 0. As no two are
    // equal, a read that ends up on the wrong side of a write shows in the result.
    double value = 1.5;
    for (const char* name : {"A", "B", "C", "D", "E"}) {
        memory[name][0] = value;
        value += 2.25;
    }
    return memory;
}

// Each pair of braces in the expected text is one block with the containers it accesses; the edges
// between them are not drawn, so the separate test of the B node covers those.
const std::vector<FusionCase> fusion_cases = {
    {"a flow through B: one B node joins the two graphs",
     [](Tree& f) {
         add_computation(f.builder, f.root, TaskletCode::assign, "B", "", {{"A", ""}});
         // Both operands read B. With A = 1.5 the program leaves B = 1.5 and C = 3, before and
         // after fusion.
         add_computation(f.builder, f.root, TaskletCode::fp_add, "C", "", {{"B", ""}, {"B", ""}});
     },
     "seq({A,B,C})", true},
    {"three fusable blocks become one in a single run",
     [](Tree& f) {
         add_computation(f.builder, f.root, TaskletCode::assign, "B", "", {{"A", ""}});
         add_computation(f.builder, f.root, TaskletCode::fp_mul, "C", "", {{"B", ""}, {"A", ""}});
         // This block reads C and B, which two different earlier blocks wrote. C = 1.5 * 1.5 =
         // 2.25 and D = 2.25 - 1.5 = 0.75 have to survive both fusions.
         add_computation(f.builder, f.root, TaskletCode::fp_sub, "D", "", {{"C", ""}, {"B", ""}});
     },
     "seq({A,B,C,D})", true},
    {"disjoint containers fuse and stay unconnected",
     [](Tree& f) {
         add_computation(f.builder, f.root, TaskletCode::assign, "B", "", {{"A", ""}});
         add_computation(f.builder, f.root, TaskletCode::assign, "D", "", {{"C", ""}});
     },
     "seq({A,B,C,D})", true},
    {"empty blocks fuse with anything",
     [](Tree& f) {
         // An empty block stands on either side of the computation, so fusion is tried with the
         // empty graph as first and as second partner.
         f.builder.add_block(f.root);
         add_computation(f.builder, f.root, TaskletCode::assign, "D", "", {{"C", ""}});
         f.builder.add_block(f.root);
     },
     "seq({C,D})", true},
    {"a write after a read of A across the blocks does not fuse",
     [](Tree& f) {
         // B must receive the old A, 1.5. In one graph nothing would order this read before the
         // write of A, and B could end up with C's value 6.
         add_computation(f.builder, f.root, TaskletCode::assign, "B", "", {{"A", ""}});
         add_computation(f.builder, f.root, TaskletCode::assign, "A", "", {{"C", ""}});
     },
     "seq({A,B} {A,C})", false},
    {"a read of B and a write of A after the first block's single sink B does not fuse either",
     [](Tree& f) {
         // Here the write of A depends on the read through B, giving A = 1.5 + 6 = 7.5, yet the
         // blocks are still expected to stay apart.
         add_computation(f.builder, f.root, TaskletCode::assign, "B", "", {{"A", ""}});
         add_computation(f.builder, f.root, TaskletCode::fp_add, "A", "", {{"B", ""}, {"C", ""}});
     },
     "seq({A,B} {A,B,C})", false},
    {"two writes of B do not fuse",
     [](Tree& f) {
         // The last write decides: B ends as 6, and with the writes swapped it would end as 1.5.
         add_computation(f.builder, f.root, TaskletCode::assign, "B", "", {{"A", ""}});
         add_computation(f.builder, f.root, TaskletCode::assign, "B", "", {{"C", ""}});
     },
     "seq({A,B} {B,C})", false},
    {"an assignment block, a loop or a branch keeps blocks apart",
     [](Tree& f) {
         add_computation(f.builder, f.root, TaskletCode::assign, "B", "", {{"A", ""}});
         // The neighbouring computations conflict in nothing, the last two merely both read C.
         // Only the assignment block and the empty sequence between them can keep them apart.
         f.builder.add_assignments(f.root, {{sym::symbol("i"), sym::integer(1)}});
         add_computation(f.builder, f.root, TaskletCode::assign, "D", "", {{"C", ""}});
         f.builder.add_sequence(f.root);
         add_computation(f.builder, f.root, TaskletCode::assign, "E", "", {{"C", ""}});
     },
     "seq({A,B} [i:=1] {C,D} seq() {C,E})", false},
};

TEST(BlockFusionCases, FusesExactlyTheBlocksWhoseOrderSurvives) {
    for (const FusionCase& test : fusion_cases) {
        SCOPED_TRACE(test.name);
        Tree f;
        test.build(f);
        // The reference run has to come before the pass, since the pass rewrites the same tree.
        // Each run starts from its own fresh memory.
        Memory before = initial_memory();
        run_dataflow(f.root, before);
        passes::VisitorPass<BlockFusion> pass;
        EXPECT_EQ(pass.name(), "BlockFusion");
        EXPECT_EQ(pass.run(f.builder, f.manager, false), test.changed);
        EXPECT_EQ(f.shape(), test.after);
        EXPECT_NO_THROW(f.builder.subject().validate());
        Memory after = initial_memory();
        run_dataflow(f.root, after);
        // Compares the complete memories, so a container that should have stayed untouched is
        // checked as well.
        EXPECT_EQ(before, after);
        // A new pass object on the same tree must report no change: chains of fusable blocks have
        // to collapse within the first run.
        EXPECT_FALSE(passes::VisitorPass<BlockFusion>().run(f.builder, f.manager, false));
    }
}

TEST(BlockFusionCases, TheFlowJoinsAtTheWrittenNode) {
    Tree f;
    add_computation(f.builder, f.root, TaskletCode::assign, "B", "", {{"A", ""}});
    add_computation(f.builder, f.root, TaskletCode::assign, "C", "", {{"B", ""}});
    ASSERT_TRUE(BlockFusion(f.builder, f.manager, false).visit());
    // The cast relies on the first child being a block, which holds because the root contains
    // nothing but the two computations or their fusion.
    const auto& graph = static_cast<scf::Block&>(f.root.at(0)).dataflow();
    int b_nodes = 0;
    for (const auto& node : graph.nodes()) {
        if (const auto* access = dynamic_cast<const data_flow::AccessNode*>(&node);
            access && access->data() == "B") {
            ++b_nodes;
            // One edge comes from the tasklet that writes B and one goes to the tasklet that reads
            // it. Two unjoined B nodes would instead show degrees 1/0 and 0/1.
            EXPECT_EQ(graph.in_degree(*access), 1u);
            EXPECT_EQ(graph.out_degree(*access), 1u);
        }
    }
    EXPECT_EQ(b_nodes, 1);
}

TEST(BlockFusionCases, SymbolsWrittenInOneBlockAndReadInTheOtherPreventFusion) {
    // Both orders matter: with k = 3, i = 0 and j = 1, the reader takes X[4] after the writer and
    // X[1] before it.
    for (const bool writer_first : {true, false}) {
        SCOPED_TRACE(writer_first ? "writer first" : "writer second");
        Tree f;
        f.builder.add_container("X", types::Pointer(types::Scalar(types::PrimitiveType::Double)), true);
        const auto writer = [&] {
            add_computation(f.builder, f.root, TaskletCode::assign, "i", "", {{"k", ""}});
        };
        const auto reader = [&] {
            // The symbol i occurs only in the subset "j + i" and not as a source of the tasklet. A
            // check that compared just the accessed containers would miss the dependency.
            add_computation(f.builder, f.root, TaskletCode::assign, "B", "", {{"X", "j + i"}});
        };
        if (writer_first) {
            writer();
            reader();
        } else {
            reader();
            writer();
        }
        EXPECT_FALSE(BlockFusion(f.builder, f.manager, false).visit());
        EXPECT_EQ(f.root.size(), 2u);
    }
}

TEST(BlockFusionCases, ReferenceMemletsPreventFusion) {
    Tree f;
    const types::Scalar element(types::PrimitiveType::Double);
    f.builder.add_container("X", types::Pointer(element), true);
    f.builder.add_container("p", types::Pointer(element));
    scf::Block& first = f.builder.add_block(f.root);
    // This makes p = &X[0]. The second block shares no container with it, and disjoint
    // computations do fuse, so the reference memlet is the one thing that can hold these two
    // apart.
    f.builder.add_reference_memlet(first, f.builder.add_access(first, "X"), f.builder.add_access(first, "p"),
                                   {sym::integer(0)}, types::Pointer(element));
    add_computation(f.builder, f.root, TaskletCode::assign, "D", "", {{"C", ""}});
    EXPECT_FALSE(BlockFusion(f.builder, f.manager, false).visit());
    EXPECT_EQ(f.root.size(), 2u);
}

}  // namespace
}  // namespace krel::testing
