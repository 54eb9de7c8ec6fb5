// Local buffer reuse over chains of tensor stages built as the front end builds them (a malloc block, a
// pointer copy block and the node block per stage, frees after the chain): which windows are rewritten
// and how many allocations go, and the windows that must stay (unequal sizes, a buffer or output used
// elsewhere, a free that is not alone in its block, a first buffer freed too early, a convolution that
// changes its element count). Also the copy-block helper.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "chain_fixture.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/types/pointer.h"
#include "krel/library_nodes/stdlib/allocation_nodes.h"
#include "krel/library_nodes/stdlib/stdlib_builders.h"
#include "krel/library_nodes/tensor/batch_norm_node.h"
#include "krel/library_nodes/tensor/conv_node.h"
#include "krel/library_nodes/tensor/unary_ops.h"
#include "krel/passes/copy_block_source.h"
#include "krel/passes/local_buffer_reuse.h"
#include "krel/passes/visitor_pass.h"
#include "krel/testing/library_node_block.h"
#include "krel/testing/tasklet_blocks.h"
#include "structure_fixture.h"

namespace krel::testing::local_buffer_reuse_test {
namespace {

namespace mt = math::tensor;
using types::PrimitiveType;

// These namespace-level constants are initialised in the order they are written, so the scalar has
// to stay above the pointer type built from it.
const types::Scalar kReal(PrimitiveType::Double);
const types::Pointer kRealPointer(kReal);

// Tree has to stay the first base: bases are constructed in the order listed, and ChainStages is
// handed the builder and root that Tree provides. A row's build function appends stages to root,
// and the counters below then read the same root before and after the pass.
struct ChainTree : Tree, chain_fixture::ChainStages {
    ChainTree() : ChainStages{builder, root, ""} {
        for (const char* name : {"x", "w", "bn_var", "bn_mean", "bn_gamma", "bn_beta"}) {
            builder.add_container(name, kRealPointer, true);
        }
        // Declared here for the rows that name them before any stage does.
        for (int j = 0; j < 6; ++j) {
            // Indices 0 to 5 cover the highest stage in the table, conv(5, ...), and also the t5
            // that one row uses as a plain copy target without building a stage 5.
            for (const std::string& name : {b(j), t(j)}) {
                builder.add_container(name, kRealPointer);
            }
        }
    }

    // Counts the library nodes accepted by the predicate in blocks directly under root. Blocks
    // nested in loops or branches are not visited, which suffices as long as rows build their
    // stages at the top level. The predicate is a plain function pointer, so the lambdas passed in
    // must not capture anything.
    std::size_t count_of(bool (*is)(const data_flow::LibraryNode&)) const {
        std::size_t found = 0;
        for (std::size_t k = 0; k < root.size(); ++k) {
            if (root.at(k).element_type() != ElementType_Block) {
                continue;
            }
            for (const data_flow::LibraryNode* node :
                 static_cast<scf::Block&>(root.at(k)).dataflow().library_nodes()) {
                found += is(*node) ? 1 : 0;
            }
        }
        return found;
    }
    std::size_t mallocs() const {
        return count_of([](const data_flow::LibraryNode& node) {
            return dynamic_cast<const stdlib::MallocNode*>(&node) != nullptr;
        });
    }
    std::size_t frees() const {
        return count_of([](const data_flow::LibraryNode& node) {
            return dynamic_cast<const stdlib::FreeNode*>(&node) != nullptr;
        });
    }
    // The containers each copy block reads, in order: which buffer feeds each output after the pass.
    std::string copies() const {
        std::string result;
        for (std::size_t k = 0; k < root.size(); ++k) {
            if (root.at(k).element_type() != ElementType_Block) {
                continue;
            }
            const auto& graph = static_cast<const scf::Block&>(root.at(k)).dataflow();
            // A pointer copy is recognised by its shape: two nodes joined by one edge. A library
            // node connected to a single container could have that shape too, hence the extra test
            // that there is none.
            if (graph.nodes().size() == 2 && graph.edges().size() == 1 && graph.library_nodes().empty()) {
                const auto& memlet = *graph.edges().begin();
                // Entries are separated by one space and follow block order. Two stages give
                // "b0>t0 b1>t1" as built; once the second output takes over the first buffer, its
                // copy reads from t0 and the text becomes "b0>t0 t0>t1".
                result += (result.empty() ? "" : " ") +
                          static_cast<const data_flow::AccessNode&>(memlet.src()).data() + ">" +
                          static_cast<const data_flow::AccessNode&>(memlet.dst()).data();
            }
        }
        return result;
    }
};

// Each type argument stands for one stage, in chain order, so the number of types is the window
// length. The result tells whether the pass changed the tree.
template <class... Nodes> bool run_chain(ChainTree& tree) {
    return passes::VisitorPass<passes::LocalBufferReuseN<Nodes...>>().run(tree.builder, tree.manager, false);
}

// One row of the table. An empty copies text doubles as the expectation that the pass reports no
// change, so a row that is rewritten must list its copies, and the pointer must not be null.
struct ReuseCase {
    const char* name;
    std::function<void(ChainTree&)> build;
    std::function<bool(ChainTree&)> run;
    // Mallocs and frees left, and the copies, after the pass; copies empty when nothing may change.
    std::size_t mallocs, frees;
    const char* copies;
};

const auto relu_relu = [](ChainTree& t) {
    return run_chain<mt::ReLUNode, mt::ReLUNode>(t);
};
const auto relu_conv = [](ChainTree& t) {
    return run_chain<mt::ReLUNode, mt::ConvNode>(t);
};
// Matches the stages that layers("cbrcb", ...) builds: c is a convolution, b a batch norm and r a
// ReLU.
const auto five = [](ChainTree& t) {
    return run_chain<mt::ConvNode, mt::BatchNormNode, mt::ReLUNode, mt::ConvNode, mt::BatchNormNode>(t);
};
// Runs the assembled pipeline instead of one chosen window, so these rows also depend on the order
// in which it tries its chain lengths.
const auto whole_pipeline = [](ChainTree& t) {
    return passes::local_buffer_reuse_pipeline().run(t.builder, t.manager);
};
const auto conv_relu_conv = [](ChainTree& t) {
    return run_chain<mt::ConvNode, mt::ReLUNode, mt::ConvNode>(t);
};

const std::vector<ReuseCase> reuse_cases = {
    {"two element-wise stages of one symbolic size share the first buffer",
     [](ChainTree& t) {
         t.relu(0, "x", "8*N*96");
         // Reading t0 is what links this stage to the one before. After the rewrite t1 points
         // where t0 does, so b1 loses its last purpose and its malloc and free go, taking both
         // counts from 2 to 1.
         t.relu(1, t.t(0), "8*N*96");
         t.free_all(2);
     },
     relu_relu, 1, 1, "b0>t0 t0>t1"},
    {"sizes N*C and N*C + 1 stay apart",
     [](ChainTree& t) {
         t.relu(0, "x", "8*N*96");
         // The two sizes differ by one for every N, so no value of the symbol could make them
         // equal.
         t.relu(1, t.t(0), "8*N*96 + 1");
         t.free_all(2);
     },
     relu_relu, 2, 2, ""},
    {"the second buffer used a fourth time stays",
     [](ChainTree& t) {
         t.relu(0, "x");
         t.relu(1, t.t(0));
         // The malloc, the copy into t1 and the free are the three expected uses of b1. This read
         // is one more, and it would be left without an allocation if b1 were removed.
         add_computation(t.builder, t.root, data_flow::TaskletCode::assign, "A", "", {{t.b(1), "0"}});
         t.free_all(2);
     },
     relu_relu, 2, 2, ""},
    {"a first output read after the chain stays: the later stage would overwrite it",
     [](ChainTree& t) {
         t.relu(0, "x");
         t.relu(1, t.t(0));
         add_computation(t.builder, t.root, data_flow::TaskletCode::assign, "A", "", {{t.t(0), "0"}});
         t.free_all(2);
     },
     relu_relu, 2, 2, ""},
    {"the second buffer's free in a block with other nodes stays",
     [](ChainTree& t) {
         t.relu(0, "x");
         t.relu(1, t.t(0));
         // Removing this block along with the free would also lose the copy of x into t5. b0 is
         // still freed after b1, so the order of the frees is not what holds this window back.
         scf::Block& both = t.builder.add_block(t.root);
         stdlib::add_free_node(t.builder, both, t.b(1), kRealPointer, DebugInfo());
         t.builder.add_reference_memlet(both, t.builder.add_access(both, "x"),
                                        t.builder.add_access(both, t.t(5)), {sym::zero()}, kRealPointer);
         t.free(0);
     },
     relu_relu, 2, 2, ""},
    {"a block between two stages stays",
     [](ChainTree& t) {
         t.relu(0, "x");
         // The stages match in kind, size and input; the block in between is the sole obstacle,
         // because a window has to be made of adjacent blocks.
         t.block(t.root, "A");
         t.relu(1, t.t(0));
         t.free_all(2);
     },
     relu_relu, 2, 2, ""},
    {"a sequence shorter than the window stays",
     [](ChainTree& t) {
         t.relu(0, "x");
         // Adds the second stage's malloc and copy but not its ReLU, so the sequence ends inside
         // the window. Matching must stop there without looking past the last block. No frees are
         // built, hence the expected 2 and 0.
         t.malloc_copy(1, "768");
     },
     relu_relu, 2, 0, ""},
    {"the first buffer freed after the second stage stays: the later stages would write freed memory",
     [](ChainTree& t) {
         t.relu(0, "x");
         t.relu(1, t.t(0));
         t.free(0);
         // If t1 shared b0, this read would come after the memory was released.
         add_computation(t.builder, t.root, data_flow::TaskletCode::assign, "A", "", {{t.t(1), "0"}});
         t.free(1);
     },
     relu_relu, 2, 2, ""},
    {"frees in allocation order stay: the first buffer's free does not follow the second's",
     [](ChainTree& t) {
         t.relu(0, "x");
         t.relu(1, t.t(0));
         t.free(0);
         t.free(1);
     },
     relu_relu, 2, 2, ""},
    {"a first buffer never freed takes the later stages",
     [](ChainTree& t) {
         t.relu(0, "x");
         t.relu(1, t.t(0));
         // This free goes together with b1's malloc, which leaves one malloc and no free: b0 stays
         // unfreed, as it was built.
         t.free(1);
     },
     relu_relu, 1, 0, "b0>t0 t0>t1"},
    {"a later convolution keeping its element count writes in place",
     [](ChainTree& t) {
         t.relu(0, "x");
         t.conv(1, t.t(0));
         t.free_all(2);
     },
     relu_conv, 1, 1, "b0>t0 t0>t1"},
    {"a later convolution from 3 to 2 channels stays out of the first buffer",
     [](ChainTree& t) {
         t.relu(0, "x");
         t.conv(1, t.t(0), "2");
         t.free_all(2);
     },
     relu_conv, 2, 2, ""},
    {"a three-stage chain in one step, two windows in one sequence",
     [](ChainTree& t) {
         t.conv(0, "x");
         t.relu(1, t.t(0));
         t.conv(2, t.t(1));
         t.free_all(3);
         // Reads x rather than t2, so a new chain starts here. Both windows must be rewritten in
         // the same run: of six mallocs and six frees, those of b0 and b3 remain.
         t.conv(3, "x");
         t.relu(4, t.t(3));
         t.conv(5, t.t(4));
         // Frees b5, b4 and then b3, so the buffer that is kept is released last, as the rewrite
         // requires.
         for (int j = 5; j >= 3; --j) {
             t.free(j);
         }
     },
     conv_relu_conv, 2, 2, "b0>t0 t0>t1 t1>t2 b3>t3 t3>t4 t4>t5"},
    {"a (BatchNorm, ReLU) pair: the ReLU's output is fed from the batch norm's",
     [](ChainTree& t) { t.layers("br", "x", false); }, whole_pipeline, 1, 1, "b0>t0 t0>t1"},
    {"the five-layer chain in one step: four mallocs and four frees go",
     [](ChainTree& t) { t.layers("cbrcb", "x", false); }, five, 1, 1, "b0>t0 t0>t1 t1>t2 t2>t3 t3>t4"},
    {"the pipeline takes a five-layer chain whole, before a shorter chain takes a piece of it",
     [](ChainTree& t) { t.layers("cbrcb", "x", false); }, whole_pipeline, 1, 1,
     "b0>t0 t0>t1 t1>t2 t2>t3 t3>t4"},
    {"the pipeline takes a four-layer chain whole", [](ChainTree& t) { t.layers("cbrc", "x", false); },
     whole_pipeline, 1, 1, "b0>t0 t0>t1 t1>t2 t2>t3"},
    {"a stage reading another container than the previous output stays",
     [](ChainTree& t) {
         t.relu(0, "x");
         // Kinds and sizes fit the window, but t0 is not this stage's input, so the two stages do
         // not form a chain.
         t.relu(1, "x");
         t.free_all(2);
     },
     relu_relu, 2, 2, ""},
};

TEST(LocalBufferReuse, ChainWindows) {
    for (const ReuseCase& c : reuse_cases) {
        SCOPED_TRACE(c.name);
        ChainTree t;
        c.build(t);
        // An ASSERT here keeps the pass from running on a malformed tree. It leaves the whole
        // test, so the rows after a failing one are not run.
        ASSERT_NO_THROW(t.builder.subject().validate());
        // Shape and copies are recorded before the run because the pass edits the tree in place,
        // leaving nothing to compare with afterwards.
        const std::string before = t.shape();
        const std::string copies_before = t.copies();
        const bool changed = c.run(t);
        EXPECT_EQ(changed, *c.copies != '\0');
        EXPECT_EQ(t.mallocs(), c.mallocs);
        EXPECT_EQ(t.frees(), c.frees);
        if (*c.copies == '\0') {
            EXPECT_EQ(t.shape(), before);
            EXPECT_EQ(t.copies(), copies_before);
        } else {
            EXPECT_EQ(t.copies(), c.copies);
            EXPECT_NO_THROW(t.builder.subject().validate());
        }
        // One run has to reach a fixed point. For rewritten rows this shows that the shortened
        // chain no longer matches; for the others, that the refusal is repeatable.
        EXPECT_FALSE(c.run(t)) << "a second run still rewrote";
    }
}

TEST(LocalBufferReuse, CopyBlockSource) {
    ChainTree t;
    scf::Block& copy = t.builder.add_block(t.root);
    t.builder.add_reference_memlet(copy, t.builder.add_access(copy, "b0"), t.builder.add_access(copy, "t0"),
                                   {sym::zero()}, kRealPointer);
    // Given the container a copy reads from, the helper returns the one it writes to. Asking with
    // the written container, or with one the block does not hold, gives an empty string.
    EXPECT_EQ(passes::copy_block_source(copy, "b0"), "t0");
    EXPECT_EQ(passes::copy_block_source(copy, "t0"), "");
    EXPECT_EQ(passes::copy_block_source(copy, "b1"), "");
    // A third node, or a tasklet in between, is no copy block.
    t.builder.add_access(copy, "b1");
    // The added access has no edge, so the copy itself is unchanged and the extra node alone makes
    // the helper refuse.
    EXPECT_EQ(passes::copy_block_source(copy, "b0"), "");
    // B is the tasklet's input, so the query below names the reading side and the refusal comes
    // from the tasklet, not from the direction.
    scf::Block& computed =
        add_computation(t.builder, t.root, data_flow::TaskletCode::assign, "A", "", {{"B", ""}});
    EXPECT_EQ(passes::copy_block_source(computed, "B"), "");
    // With no nodes and no edges, the helper must answer before it looks at a first edge.
    scf::Block& empty = t.builder.add_block(t.root);
    EXPECT_EQ(passes::copy_block_source(empty, "b0"), "");
}

TEST(LocalBufferReuse, InstancesAreNamedAfterTheTemplate) {
    // The additional parentheses keep the comma between the template arguments from splitting the
    // macro's argument. The expected name leaves out the stage types.
    EXPECT_EQ((passes::VisitorPass<passes::LocalBufferReuseN<mt::ConvNode, mt::ReLUNode>>().name()),
              "LocalBufferReuseN");
}

}  // namespace
}  // namespace krel::testing::local_buffer_reuse_test
