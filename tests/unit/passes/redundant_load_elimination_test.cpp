// Redundant-load elimination on single blocks inside a map over i: one table of blocks, each with the
// flows it must have afterwards (unchanged where the pass must leave it), the containers it adds and its
// answer; every row is validated and read back from JSON. Then the "rle_" names over several candidates
// and a run on a clone.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "../transformations/fusion_fixture.h"
#include "krel/ir/types/array.h"
#include "krel/passes/redundant_load_elimination.h"
#include "krel/serializer/json_serializer.h"

namespace krel::testing::redundant_load_checks {
namespace {

namespace scf = structured_control_flow;
namespace df = data_flow;
using data_flow::TaskletCode;
using transformations::testing::flows;
using transformations::testing::FusionProgram;

// The block under test, with helpers that add one statement each.
struct BlockUnderTest {
    // Both members are references, so this helper must not outlive the program or the block it
    // points into.
    FusionProgram& p;
    scf::Block& block;

    // Each call adds a new access node, even for a container already used in the block. A row that
    // loads from the node it stored to must keep the reference; calling node("A") twice builds a
    // different graph.
    df::AccessNode& node(const std::string& container) { return p.builder().add_access(block, container); }
    // dst[at] = sources, one tasklet; an empty index is a scalar.
    void store(df::AccessNode& dst, const std::string& at,
               const std::vector<std::pair<df::AccessNode*, std::string>>& sources) {
        add_tasklet_between(p.builder(), block, TaskletCode::assign, dst, at, sources);
    }
};

// One table row. An empty list of flows stands for "unchanged" and thereby also for the answer
// false, so the two expectations cannot disagree.
struct Row {
    const char* name;
    // A function and not a finished block, because the test makes a new program for each row and
    // builds the block inside it.
    std::function<void(BlockUnderTest&)> build;
    // Sorted flows afterwards; empty: the block as it was built.
    std::vector<std::string> after;
    std::vector<std::string> added;
};

std::vector<Row> rows() {
    using B = BlockUnderTest;
    return {
        {"two loads of a stored A[i]",
         [](B& b) {
             // Keeping this node makes both loads hang on the very node that was stored to. The
             // stored value then goes to rle_0 first, and A[i], C[i] and D[i] are all written from
             // that scalar: two loads of A[i] saved, the store kept.
             auto& a = b.node("A");
             b.store(a, "i", {{&b.node("B"), "i"}});
             b.store(b.node("C"), "i", {{&a, "i"}});
             b.store(b.node("D"), "i", {{&a, "i"}});
         },
         {"B[i] -> rle_0", "rle_0 -> A[i]", "rle_0 -> C[i]", "rle_0 -> D[i]"},
         {"rle_0"}},
        {"a second store of A[i] from another code node: no copy for the first",
         [](B& b) {
             auto& a = b.node("A");
             b.store(a, "i", {{&b.node("B"), "i"}});
             b.store(b.node("C"), "i", {{&a, "i"}});
             // A second node for A, written by its own tasklet. D[i] overwrites the same element
             // later, so the store of B[i] into A[i] disappears and its value lives on only in
             // rle_0 for C[i]. The load into w stays a load of A[i].
             auto& again = b.node("A");
             b.store(again, "i", {{&b.node("D"), "i"}});
             b.store(b.node("w"), "", {{&again, "i"}});
         },
         {"A[i] -> w", "B[i] -> rle_0", "D[i] -> A[i]", "rle_0 -> C[i]"},
         {"rle_0"}},
        {"a later store to A[j]",
         [](B& b) {
             auto& a = b.node("A");
             b.store(a, "i", {{&b.node("B"), "i"}});
             b.store(b.node("C"), "i", {{&a, "i"}});
             // The subsets i and j do not tell whether the two stores hit the same element, and
             // the row expects the block to be left alone.
             b.store(b.node("A"), "j", {{&b.node("D"), "i"}});
         },
         {},
         {}},
        {"a load with another subset",
         [](B& b) {
             auto& a = b.node("A");
             b.store(a, "i", {{&b.node("B"), "i"}});
             // A[i + 1] is another element than the stored A[i], so the stored value cannot stand
             // in for it.
             b.store(b.node("C"), "i", {{&a, "i + 1"}});
         },
         {},
         {}},
        {"a load with another base type",
         [](B& b) {
             auto& a = b.node("A");
             b.store(a, "i", {{&b.node("B"), "i"}});
             // Built by hand because the memlet needs a base type of its own. The index is the
             // same i as in the store, so the type is the only thing that differs from a load that
             // could be replaced.
             auto& copy = b.p.builder().add_tasklet(b.block, TaskletCode::assign, "out", {"in0"});
             b.p.builder().add_computational_memlet(
                 b.block, a, copy, "in0", {symbolic::parse("i")},
                 types::Array(transformations::testing::kReal, symbolic::parse("N")));
             b.p.builder().add_computational_memlet(b.block, copy, "out", b.node("C"),
                                                    {symbolic::parse("i")});
         },
         {},
         {}},
        {"a memlet that passes the pointer on instead of loading through it",
         [](B& b) {
             // The reference memlet hands on an address computed from A and i. No element is read,
             // so there is no value a scalar could supply, even though the memlet leaves the
             // stored node with the stored index.
             b.p.builder().add_container("q", types::Pointer(transformations::testing::kReal));
             auto& a = b.node("A");
             b.store(a, "i", {{&b.node("B"), "i"}});
             b.p.builder().add_reference_memlet(b.block, a, b.node("q"), {symbolic::parse("i")},
                                                types::Pointer(transformations::testing::kReal));
         },
         {},
         {}},
        {"a stored access node without outgoing memlets",
         [](B& b) {
             // With no load to replace, a scalar would add a container and a copy and save
             // nothing.
             b.store(b.node("A"), "i", {{&b.node("B"), "i"}});
         },
         {},
         {}},
        {"a store from an access node (a copy)",
         [](B& b) {
             auto& a = b.node("A");
             // The node is written straight from another access node, so there is no tasklet whose
             // output could be sent to a scalar first.
             b.p.builder().add_dereference_memlet(b.block, b.node("s"), a, false,
                                                  types::Pointer(transformations::testing::kReal));
             b.store(b.node("C"), "i", {{&a, "0"}});
         },
         {},
         {}},
        {"a constant node feeding a store and nothing else to rewrite",
         [](B& b) {
             // The source is a constant with an empty index, which checks that the pass copes with
             // an access node that names no container.
             auto& one = b.p.builder().add_constant(b.block, "1.0", transformations::testing::kReal);
             b.store(b.node("C"), "i", {{&one, ""}});
         },
         {},
         {}},
        {"no pattern at all",
         [](B& b) {
             b.store(b.node("C"), "i", {{&b.node("B"), "i"}});
         },
         {},
         {}},
        // The read through another access node happens at its own place in the code: the copy could come
        // after it, or, with the first store dropped, it would read a value the program never had there.
        {"a pure read of A through another access node: the single store stays",
         [](B& b) {
             // This is a separate node from the one stored to below, and no edge orders the read
             // against that store.
             b.store(b.node("w"), "", {{&b.node("A"), "i"}});
             auto& a = b.node("A");
             b.store(a, "i", {{&b.node("B"), "i"}});
             b.store(b.node("C"), "i", {{&a, "i"}});
         },
         {},
         {}},
        {"a pure read of A through another access node: the two stores stay",
         [](B& b) {
             auto& a = b.node("A");
             b.store(a, "i", {{&b.node("B"), "i"}});
             b.store(b.node("C"), "i", {{&a, "i"}});
             // Unlike the row with a second store that is rewritten, w does not read from the node
             // of either store here, so nothing in the graph says which of the two values it must
             // see.
             b.store(b.node("w"), "", {{&b.node("A"), "i"}});
             b.store(b.node("A"), "i", {{&b.node("D"), "i"}});
         },
         {},
         {}},
    };
}

std::set<std::string> container_names(FusionProgram& p) {
    std::set<std::string> names;
    for (const auto& [name, type] : p.function().containers()) {
        names.insert(name);
    }
    return names;
}

// Names present now but not before, in sorted order, since they come from a set. Removed
// containers do not show here; for the rows that must stay unchanged, the JSON comparison covers
// them.
std::vector<std::string> added_containers(FusionProgram& p, const std::set<std::string>& before) {
    std::vector<std::string> added;
    for (const std::string& name : container_names(p)) {
        if (before.count(name) == 0) {
            added.push_back(name);
        }
    }
    return added;
}

TEST(RedundantLoadElimination, RewritesWhatTheTableSaysAndLeavesTheRest) {
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.name);
        // A new program per row, so names start at rle_0 each time and no row sees containers
        // added by another.
        FusionProgram p;
        auto& loop = p.map("i", "N");
        BlockUnderTest b{p, p.builder().add_block(loop.root())};
        row.build(b);
        // Checked before the pass runs, so that a badly built row is not mistaken for a fault of
        // the pass.
        ASSERT_NO_THROW(p.function().validate());
        // The pass edits the block in place, so flows, JSON and container names have to be taken
        // before it runs.
        const std::vector<std::string> before_flows = flows(b.block);
        const std::string before_json = p.json();
        const std::set<std::string> before_containers = container_names(p);

        const bool changed = passes::RedundantLoadEliminationPass().run(p.builder(), p.manager(), false);
        EXPECT_EQ(changed, !row.after.empty());
        EXPECT_EQ(flows(b.block), row.after.empty() ? before_flows : row.after);
        EXPECT_EQ(added_containers(p, before_containers), row.added);
        // The flows show the memlets alone. Comparing the whole JSON also catches a changed type,
        // an added container or reordered nodes in a block that had to stay as it was.
        if (row.after.empty()) {
            EXPECT_EQ(p.json(), before_json);
        }
        ASSERT_NO_THROW(p.function().validate());
        // The rewritten function is written, read back, validated and written again. Equal
        // documents show that nothing the pass produced is lost or altered on the way.
        const nlohmann::json document =
            serializer::JSONSerializer().serialize(p.function(), nullptr, nullptr);
        const auto read = serializer::JSONSerializer().deserialize(document);
        EXPECT_NO_THROW(read->validate());
        EXPECT_EQ(serializer::JSONSerializer().serialize(*read, nullptr, nullptr), document);
    }
}

TEST(RedundantLoadElimination, NamesItsScalarsFromTheFirstFreeCounterAndRunsAlikeOnAClone) {
    FusionProgram p;
    // Takes the first name the pass would choose, so its two scalars must become rle_1 and rle_2.
    p.builder().add_container("rle_0", transformations::testing::kReal);
    auto& loop = p.map("i", "N");
    BlockUnderTest b{p, p.builder().add_block(loop.root())};
    // Gives two independent patterns in one block: s is stored to A[i] and loaded into C[i], then
    // s is stored to B[i] and loaded into D[i].
    for (const auto& [stored, loaded] : {std::pair{"A", "C"}, std::pair{"B", "D"}}) {
        auto& node = b.node(stored);
        b.store(node, "i", {{&b.node("s"), ""}});
        b.store(b.node(loaded), "i", {{&node, "i"}});
    }
    // Cloned before the pass runs, so both functions start from the same state. The clone gets its
    // own builder and manager, because these are tied to one function.
    auto clone = p.function().clone();
    builder::StructuredKRELBuilder clone_builder(*clone);
    analysis::AnalysisManager clone_manager(*clone);

    passes::RedundantLoadEliminationPass pass;
    EXPECT_EQ(pass.name(), "MemoryDependency");
    // Each pair turns from two flows into three, for example s -> rle_1, rle_1 -> A[i] and rle_1
    // -> C[i], which makes the six listed below.
    ASSERT_TRUE(pass.run(p.builder(), p.manager(), false));
    // In creation order: A's store first.
    EXPECT_EQ(flows(b.block), (std::vector<std::string>{"rle_1 -> A[i]", "rle_1 -> C[i]", "rle_2 -> B[i]",
                                                        "rle_2 -> D[i]", "s -> rle_1", "s -> rle_2"}));
    // A new pass object is used here. Equal JSON then means that names and order follow from the
    // function alone, not from the state of a pass or from where nodes lie in memory.
    ASSERT_TRUE(passes::RedundantLoadEliminationPass().run(clone_builder, clone_manager, false));
    EXPECT_EQ(serializer::JSONSerializer().serialize(*clone, nullptr, nullptr),
              serializer::JSONSerializer().serialize(p.function(), nullptr, nullptr));
    // Nothing is left to rewrite.
    EXPECT_FALSE(pass.run(p.builder(), p.manager(), false));
}

}  // namespace
}  // namespace krel::testing::redundant_load_checks
