// Condition propagation on GPU maps holding barriers and the pass that applies it to every GPU map: the
// worked example as a tree picture; the applicability rows (schedules, barriers deep or absent, barriers
// under conditions that read the index, returns and blocks that cannot be guarded), each refusal leaving
// the IR unchanged; guarded assignment blocks, reduces and sequences; the JSON forms; the pass's choice of
// loops and its pre-order.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "../passes/tree_shape.h"
#include "krel/library_nodes/core/barrier_local_node.h"
#include "krel/serializer/library_node_serializer.h"
#include "krel/targets/gpu/passes/sync_condition_propagation.h"
#include "krel/targets/gpu/transformations/gpu_condition_propagation.h"
#include "krel/testing/thrown_message.h"
#include "krel/transformations/transformation_exceptions.h"
#include "loop_fixture.h"

namespace krel::transformations::testing::gpu_condition_propagation_checks {
namespace {

using krel::testing::thrown_message;
using krel::testing::tree_shape;

// The arrays are flat pointers with one index each, so an access depending on two indices is
// written in flattened form, such as M*i + j.
const types::Pointer kReals(kReal);

// Every value, including the CPU and TENSTORRENT ones in the applicability rows, gets the
// offloader category here. The rows that are refused therefore show that the schedule's value
// decides and not its category.
scf::ScheduleType kernel(const std::string& value, const std::string& dimension = "0") {
    scf::ScheduleType schedule(value, scf::ScheduleTypeCategory_Offloader);
    schedule.set_property("dimension", dimension);
    return schedule;
}

// f(N, M, A, B, C): map i < N (a "CUDA" kernel map) with an empty body, and the pieces a test puts in it.
class Kernel : public LoopProgram {
public:
    Kernel() : LoopProgram({"N", "M"}, {"i", "j", "k", "l", "v"}) {
        // The descriptions and the unchanged-IR checks serialise barriers; a shard of this executable
        // may run these cases before any other test has filled the serializer registry.
        serializer::register_default_serializers();
        // A, B and C are arguments of the function, while acc is a local scalar that the reduces
        // accumulate into.
        for (const char* name : {"A", "B", "C"}) {
            builder().add_container(name, kReals, true);
        }
        builder().add_container("acc", kReal);
        map = &add_map("i", "0", "i < N", "i + 1");
        // The map is created first and given its GPU schedule afterwards. Tests for another
        // schedule replace it the same way.
        builder().update_schedule_type(*map, kernel("CUDA"));
    }
    scf::Sequence& body() { return map->root(); }
    // A block holding nothing but the barrier. It has no access nodes, so tree_shape prints it as
    // {}, which is how barriers can be recognised in the expected pictures.
    scf::Block& barrier(scf::Sequence& parent) {
        scf::Block& block = builder().add_block(parent);
        builder().add_library_node<data_flow::BarrierLocalNode>(block, DebugInfo());
        return block;
    }
    // dst[subset] = src[source] (or = N for an empty source).
    scf::Block& copy(scf::Sequence& parent, const std::string& dst, const std::string& subset,
                     const std::string& src = "N", const std::string& source = "") {
        // With the defaults this writes N, a value that does not depend on the index, so only the
        // destination subset decides whether the block uses it. The pictures list the containers
        // of a block by name in sorted order, whichever is read: C = A[i] shows as {A,C}.
        return statement(builder(), parent, data_flow::TaskletCode::assign, dst, subset, {{src, source}});
    }
    scf::IfElse& branch(scf::Sequence& parent, const std::string& condition) {
        // One case only, so nothing runs when the condition is false. Tests that need an
        // alternative add further cases themselves.
        scf::IfElse& if_else = builder().add_if_else(parent);
        builder().add_case(if_else, cond(condition));
        return if_else;
    }
    // Prints the body without the map's own header, so the pictures start at the sequence inside
    // the loop over i.
    std::string shape() { return tree_shape(body()); }
    bool applicable() { return GPUConditionPropagation(*map).can_be_applied(builder(), manager()); }

    // Points into the program held by the fixture and does not own the map. It is still valid
    // after the transformation, which changes the map's body and schedule but keeps the map.
    scf::Map* map;
};

TEST(GPUConditionPropagation, WorkedExampleGuardsThePiecesThatUseTheIndexAndHoldNoBarrier) {
    Kernel k;
    k.copy(k.body(), "C", "0", "A", "i");  // A: reads A[i]
    k.barrier(k.body());                   // B
    k.copy(k.body(), "C", "1");            // C: no i
    // Reads no index in its own bounds but holds both a statement that uses i and a barrier. It
    // cannot be guarded as a whole, so the guard has to go inside.
    scf::For& loop = k.add_for("k", "0", "k < 4", "k + 1", &k.body());
    k.copy(loop.root(), "B", "i");  // D: writes B[i]
    k.barrier(loop.root());         // E
    // The property starts as "false" so that the later check for "true" shows it being overwritten
    // and not merely added when absent.
    scf::ScheduleType schedule = k.map->schedule_type();
    schedule.set_property("nested_sync", "false");
    k.builder().update_schedule_type(*k.map, schedule);

    ASSERT_TRUE(k.applicable());
    const std::size_t loop_id = loop.element_id();
    GPUConditionPropagation(*k.map).apply(k.builder(), k.manager());
    // Barriers stay outside the guards because every thread of the group has to reach them: one
    // skipped by the threads with i >= N would leave the others waiting. The block that writes
    // C[1] uses no index and stays as it is.
    EXPECT_EQ(k.shape(), "seq(if<i < N:({A,C})> {} {C,N} for k(if<i < N:({B,N})> {}))");
    // The loop is the same object, moved nowhere.
    EXPECT_EQ(&k.body().at(3), &loop);
    EXPECT_EQ(loop.element_id(), loop_id);
    EXPECT_EQ(k.map->schedule_type().value(), "CUDA");
    EXPECT_EQ(k.map->schedule_type().category(), scf::ScheduleTypeCategory_Offloader);
    EXPECT_EQ(k.map->schedule_type().properties().at("nested_sync"), "true");
    // Setting nested_sync must not drop the other properties of the schedule.
    EXPECT_EQ(k.map->schedule_type().properties().at("dimension"), "0");
}

// Covers the kinds of piece a guard can surround. Neighbours that could share one guard still get
// one each, and a piece without a barrier is wrapped whole and not entered.
TEST(GPUConditionPropagation, GuardsAssignmentsReducesSequencesAndNeighboursEachOnItsOwn) {
    Kernel k;
    k.assign(k.body(), "v", "i + 1");
    scf::Reduce& reduce = k.builder().add_reduce(k.body(), sym::symbol("l"), cond("l < M"), e("0"),
                                                 e("l + 1"), {{scf::ReductionOperation_Add, "acc"}},
                                                 scf::ScheduleType_Sequential::create());
    // The index is used only inside the reduce. Since the reduce holds no barrier, the guard goes
    // around all of it, not around this block.
    k.copy(reduce.root(), "acc", "", "A", "M*i + l");
    k.copy(k.body(), "B", "i");
    k.copy(k.body(), "C", "i");
    // Only the second case holds a barrier: the first is entered and its children guarded inside it.
    scf::IfElse& both = k.branch(k.body(), "N > 2");
    // The barrier sits in this case, so the if-else as a whole may not be guarded. Its conditions
    // read only N, so all iterations take the same case and the barrier is reached by all or by
    // none.
    k.builder().add_case(both, cond("N <= 2"));
    k.copy(both.at(0).first, "A", "i");
    // Writes a fixed element of C and uses no index, so it stays unguarded beside its guarded
    // neighbour.
    k.copy(both.at(0).first, "C", "2");
    k.barrier(both.at(1).first);
    // Holds a barrier and reads no index: neither guarded nor entered.
    scf::For& quiet = k.add_for("k", "0", "k < M", "k + 1", &k.body());
    k.barrier(quiet.root());

    ASSERT_TRUE(k.applicable());
    GPUConditionPropagation(*k.map).apply(k.builder(), k.manager());
    // Conditions are printed in a canonical form, so N > 2 appears as 2 < N.
    EXPECT_EQ(k.shape(), "seq(if<i < N:([v:=1 + i])> if<i < N:(reduce l({A,acc}))> if<i < N:({B,N})> "
                         "if<i < N:({C,N})> if<2 < N:(if<i < N:({A,N} {C,N})>); N <= 2:({})> for k({}))");
}

// Pieces that reach the index through a scalar computed from it are guarded as those that name it; pieces
// whose scalars do not depend on it are left alone.
TEST(GPUConditionPropagation, GuardsWhatDependsOnTheIndexThroughScalars) {
    const struct {
        const char* name;
        std::function<void(Kernel&)> build;
        const char* shape;
    } rows[] = {
        {"an index computed by an assignment",
         [](Kernel& k) {
             // j is set only under the guard, so for i >= N it would hold no value computed here.
             // The later block names j and not i, yet running it unguarded would use that stale j.
             k.assign(k.body(), "j", "2*i");
             k.barrier(k.body());
             k.copy(k.body(), "B", "j", "A", "j");
         },
         "seq(if<i < N:([j:=2*i])> {} if<i < N:({A,B})>)"},
        {"an index read from an array at the index",
         [](Kernel& k) {
             // The dependence passes through a data-flow block and not an assignment: v receives
             // A[i] and then serves as a subset.
             k.copy(k.body(), "v", "", "A", "i");
             k.barrier(k.body());
             k.copy(k.body(), "B", "v");
         },
         "seq(if<i < N:({A,v})> {} if<i < N:({B,N})>)"},
        {"a chain of two assignments",
         [](Kernel& k) {
             // The dependence is transitive: l is computed from j, and j from i. All three pieces
             // are guarded, and the barriers between them stay free.
             k.assign(k.body(), "j", "i + 1");
             k.barrier(k.body());
             k.assign(k.body(), "l", "j*N");
             k.barrier(k.body());
             k.copy(k.body(), "C", "l");
         },
         "seq(if<i < N:([j:=1 + i])> {} if<i < N:([l:=N*j])> {} if<i < N:({C,N})>)"},
        {"a scalar set under a branch on the index",
         [](Kernel& k) {
             // The value assigned is the constant 1, but whether it is assigned depends on i,
             // which makes l depend on the index too.
             k.assign(k.branch(k.body(), "i < 5").at(0).first, "l", "1");
             k.barrier(k.body());
             k.copy(k.body(), "C", "l");
         },
         "seq(if<i < N:(if<i < 5:([l:=1])>)> {} if<i < N:({C,N})>)"},
        {"an index a loop from the index leaves behind",
         [](Kernel& k) {
             // With i = 3 the loop runs once, for k = 6, and leaves k = 7 behind. The block after
             // the barrier reads that final value, so it depends on i even though the loop has
             // ended.
             scf::For& loop = k.add_for("k", "2*i", "k < 2*i + 1", "k + 1", &k.body());
             k.copy(loop.root(), "C", "k");
             k.barrier(k.body());
             k.copy(k.body(), "B", "k");
         },
         "seq(if<i < N:(for k({C,N}))> {} if<i < N:({B,N})>)"},
        {"a scalar that does not depend on the index",
         [](Kernel& k) {
             // The counterpart to the rows above: a scalar computed from N alone does not spread
             // the guard, neither to its assignment nor to the block that uses it.
             k.assign(k.body(), "j", "N + 1");
             k.copy(k.body(), "A", "i");
             k.barrier(k.body());
             k.copy(k.body(), "B", "j");
         },
         "seq([j:=1 + N] if<i < N:({A,N})> {} {B,N})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Kernel k;
        row.build(k);
        ASSERT_TRUE(k.applicable());
        GPUConditionPropagation(*k.map).apply(k.builder(), k.manager());
        EXPECT_EQ(k.shape(), row.shape);
    }
}

// The transformation applies to a GPU map with a barrier that every iteration reaches equally
// often. Conditions on N are the same for all iterations and are accepted, while bounds, branches
// or exits depending on i are not. The rows ask only and never apply.
TEST(GPUConditionPropagation, ApplicabilityRows) {
    using Build = std::function<void(Kernel&)>;
    const auto with_schedule = [](const std::string& value) -> Build {
        return [value](Kernel& k) {
            // The sequential schedule comes from its own factory, the others from kernel(). The
            // body is the same for all of them, so the schedule is the only thing that varies.
            k.builder().update_schedule_type(
                *k.map, value == "SEQUENTIAL" ? scf::ScheduleType_Sequential::create() : kernel(value));
            k.copy(k.body(), "A", "i");
            k.barrier(k.body());
        };
    };
    const struct {
        const char* name;
        Build build;
        bool expected;
    } rows[] = {
        {"CUDA", with_schedule("CUDA"), true},
        {"ROCM", with_schedule("ROCM"), true},
        {"CUDA_Offload", with_schedule("CUDA_Offload"), true},
        {"ROCM_Offload", with_schedule("ROCM_Offload"), true},
        {"SEQUENTIAL", with_schedule("SEQUENTIAL"), false},
        {"CPU_PARALLEL", with_schedule("CPU_PARALLEL"), false},
        {"TENSTORRENT", with_schedule("TENSTORRENT"), false},
        {"no barrier", [](Kernel& k) { k.copy(k.body(), "A", "i"); }, false},
        {"a barrier two loops deep",
         [](Kernel& k) {
             // The barrier is found at any depth: neither enclosing loop has bounds that read i,
             // so both can be entered.
             scf::For& outer = k.add_for("k", "0", "k < 4", "k + 1", &k.body());
             scf::For& inner = k.add_for("l", "0", "l < 4", "l + 1", &outer.root());
             k.copy(inner.root(), "A", "4*i + l");
             k.barrier(inner.root());
         },
         true},
        {"a barrier in a reduce",
         [](Kernel& k) {
             scf::Reduce& reduce = k.builder().add_reduce(k.body(), sym::symbol("l"), cond("l < M"), e("0"),
                                                          e("l + 1"), {{scf::ReductionOperation_Add, "acc"}},
                                                          scf::ScheduleType_Sequential::create());
             k.barrier(reduce.root());
         },
         true},
        {"a barrier under a branch on N",
         [](Kernel& k) {
             scf::IfElse& branch = k.branch(k.body(), "N > 4");
             k.copy(branch.at(0).first, "A", "i");
             k.barrier(branch.at(0).first);
         },
         true},
        {"a barrier under a branch on the index",
         [](Kernel& k) { k.barrier(k.branch(k.body(), "i < 5").at(0).first); }, false},
        {"a barrier in the else of a branch on the index",
         [](Kernel& k) {
             // The condition of the case that holds the barrier reads i, so only some iterations
             // would reach it. The guardable block in the other case does not change that.
             scf::IfElse& branch = k.branch(k.body(), "i < 5");
             k.copy(branch.at(0).first, "A", "i");
             k.builder().add_case(branch, cond("i >= 5"));
             k.barrier(branch.at(1).first);
         },
         false},
        {"a barrier in a loop bounded by the index",
         [](Kernel& k) { k.barrier(k.add_for("k", "0", "k < i", "k + 1", &k.body()).root()); }, false},
        {"a barrier in a loop starting at the index",
         [](Kernel& k) { k.barrier(k.add_for("k", "i", "k < N", "k + 1", &k.body()).root()); }, false},
        {"a barrier in a while left on the index",
         [](Kernel& k) {
             // The loop has no condition of its own. The break under i < 3 decides how many rounds
             // are made, so iterations would pass the barrier different numbers of times.
             scf::While& loop = k.builder().add_while(k.body());
             k.barrier(loop.root());
             k.builder().add_break(k.branch(loop.root(), "i < 3").at(0).first);
         },
         false},
        {"a barrier in a loop bounded by a scalar computed from the index",
         [](Kernel& k) {
             // The bound does not name i, but j is i + 1, so the barrier would be reached i + 1
             // times. The dependence through scalars counts for refusals just as it does for
             // placing guards.
             k.assign(k.body(), "j", "i + 1");
             k.barrier(k.add_for("k", "0", "k < j", "k + 1", &k.body()).root());
         },
         false},
        {"a barrier in a loop starting at a scalar read at the index",
         [](Kernel& k) {
             k.copy(k.body(), "v", "", "A", "i");
             k.barrier(k.add_for("k", "v", "k < N", "k + 1", &k.body()).root());
         },
         false},
        {"a barrier under a branch on a scalar computed from the index",
         [](Kernel& k) {
             k.assign(k.body(), "j", "2*i");
             k.barrier(k.branch(k.body(), "j < 5").at(0).first);
         },
         false},
        {"a barrier in a while left on N",
         [](Kernel& k) {
             // The same loop shape as the refused one above. Here the break depends on N, which is
             // equal for all iterations.
             scf::While& loop = k.builder().add_while(k.body());
             k.copy(loop.root(), "A", "i");
             k.barrier(loop.root());
             k.builder().add_break(k.branch(loop.root(), "N < 3").at(0).first);
         },
         true},
        {"a block that uses the index and holds a barrier",
         [](Kernel& k) {
             // One block holds both the write to A[i] and the barrier. A guard surrounds whole
             // blocks, so it cannot cover the write without covering the barrier too.
             scf::Block& block = k.copy(k.body(), "A", "i");
             k.builder().add_library_node<data_flow::BarrierLocalNode>(block, DebugInfo());
         },
         false},
        {"a return of the index",
         [](Kernel& k) {
             // The return uses the index but is not a piece that a guard can be put around, so the
             // whole map is refused even though its barrier is reached by all iterations.
             k.barrier(k.body());
             k.builder().add_return(k.body(), "i");
         },
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Kernel k;
        row.build(k);
        // Compared for accepted rows as well: the test for applicability may not change the
        // program in either case.
        const std::string before = k.json();
        EXPECT_EQ(k.applicable(), row.expected);
        EXPECT_EQ(k.json(), before);
    }
}

// The finder answers whether a barrier lies in or below a node. The only barrier here is inside
// the reduce, so the true answers for the body and the map can only come from walking into it.
TEST(BarrierFinder, AnswersByTheNodesKind) {
    Kernel k;
    scf::Reduce& reduce = k.builder().add_reduce(k.body(), sym::symbol("l"), cond("l < M"), e("0"),
                                                 e("l + 1"), {{scf::ReductionOperation_Add, "acc"}},
                                                 scf::ScheduleType_Sequential::create());
    scf::Block& barrier = k.barrier(reduce.root());
    scf::Block& plain = k.copy(k.body(), "A", "i");
    scf::Block& empty = k.builder().add_block(k.body());
    scf::AssignmentBlock& assignment = k.assign(k.body(), "v", "1");
    BarrierFinder finder(k.builder(), k.manager());
    // A null node is a valid question and holds no barrier.
    EXPECT_FALSE(finder.visit(nullptr));
    EXPECT_TRUE(finder.visit(&barrier));
    EXPECT_FALSE(finder.visit(&plain));
    EXPECT_FALSE(finder.visit(&empty));
    EXPECT_FALSE(finder.visit(&assignment));
    // A reduce given directly answers false; walked into from above, its body counts.
    EXPECT_FALSE(finder.visit(&reduce));
    EXPECT_TRUE(finder.visit(&k.body()));
    EXPECT_TRUE(finder.visit(k.map));
}

TEST(GPUConditionPropagation, DescriptionsRoundTripAndFromJsonNamesTheElement) {
    Kernel k;
    k.barrier(k.body());
    // Serves below as an element that exists but is not a map.
    scf::For& loop = k.add_for("k", "0", "k < 4", "k + 1", &k.body());
    nlohmann::json j;
    GPUConditionPropagation(*k.map).to_json(j);
    EXPECT_EQ(j["transformation_type"], "GPUConditionPropagation");
    EXPECT_EQ(j["parameters"], nlohmann::json::object());
    EXPECT_EQ(j["subgraph"].size(), 1u);
    EXPECT_EQ(j["subgraph"]["0"]["element_id"], k.map->element_id());
    // Within the same program, the description leads back to the very same map object and not to
    // an equal copy.
    EXPECT_EQ(&GPUConditionPropagation::from_json(k.builder(), j).map(), k.map);
    j["subgraph"]["0"]["element_id"] = 9999;
    EXPECT_EQ(thrown_message<InvalidTransformationDescriptionException>(
                  [&] { GPUConditionPropagation::from_json(k.builder(), j); }),
              "Element with ID 9999 not found.");
    j["subgraph"]["0"]["element_id"] = loop.element_id();
    EXPECT_EQ(thrown_message<InvalidTransformationDescriptionException>(
                  [&] { GPUConditionPropagation::from_json(k.builder(), j); }),
              "Element with ID " + std::to_string(loop.element_id()) + " is not a Map.");
    // An id that is text is not converted. The error is the JSON library's own type error and not
    // the description exception of the two cases before.
    j["subgraph"]["0"]["element_id"] = "7";
    EXPECT_THROW(GPUConditionPropagation::from_json(k.builder(), j), nlohmann::json::type_error);
}

// The pass picks the GPU maps, asks the transformation about each and returns whether anything
// changed. One pass object is run on all three programs here.
TEST(SyncConditionPropagation, TakesGPUMapsOnlyOuterFirst) {
    passes::SyncConditionPropagation pass;
    EXPECT_EQ(pass.name(), "SyncConditionPropagation");
    {
        LoopProgram empty;
        EXPECT_FALSE(pass.run(empty.builder(), empty.manager(), false));
    }
    {
        // CPU maps, and a GPU-scheduled reduce, with barriers: none is given to the transformation.
        Kernel k;
        k.builder().update_schedule_type(*k.map, kernel("CPU_PARALLEL"));
        k.copy(k.body(), "A", "i");
        k.barrier(k.body());
        // A GPU schedule on a reduce is not enough: the pass offers only maps. Both loops hold a
        // barrier, so a missing barrier cannot be the reason.
        scf::Reduce& reduce =
            k.builder().add_reduce(k.root(), sym::symbol("l"), cond("l < M"), e("0"), e("l + 1"),
                                   {{scf::ReductionOperation_Add, "acc"}}, kernel("CUDA"));
        k.copy(reduce.root(), "acc", "", "A", "l");
        k.barrier(reduce.root());
        const std::string before = k.json();
        EXPECT_FALSE(pass.run(k.builder(), k.manager(), false));
        EXPECT_EQ(k.json(), before);
    }
    // map i (CUDA, X) { B[i] = N; map j (CUDA, Y) { C[M*i + j] = N; barrier }; barrier }: the outer map is
    // treated first, so the inner guard stands outside the one the outer map put around the block.
    Kernel k;
    k.copy(k.body(), "B", "i");
    scf::Map& inner = k.add_map("j", "0", "j < M", "j + 1", &k.body());
    k.builder().update_schedule_type(inner, kernel("CUDA", "1"));
    // Uses both indices, so this block needs a guard from the outer map and one from the inner.
    k.copy(inner.root(), "C", "M*i + j");
    k.barrier(inner.root());
    k.barrier(k.body());
    // A GPU map without a barrier is left alone.
    scf::Map& plain = k.add_map("l", "0", "l < M", "l + 1");
    k.builder().update_schedule_type(plain, kernel("ROCM"));
    k.copy(plain.root(), "A", "l");
    // One changed map is enough for true, although the map over l is left alone in the same run.
    EXPECT_TRUE(pass.run(k.builder(), k.manager(), false));
    // The outer map cannot guard the inner one because it holds a barrier, so it enters it and
    // puts i < N around the C block. The inner map then finds that guard as a piece using j and
    // puts j < M around it. The other order would nest the two conditions the other way round.
    EXPECT_EQ(k.shape(), "seq(if<i < N:({B,N})> map j(if<j < M:(if<i < N:({C,N})>)> {}) {})");
    EXPECT_EQ(k.map->schedule_type().properties().at("nested_sync"), "true");
    EXPECT_EQ(inner.schedule_type().properties().at("nested_sync"), "true");
    // The property marks treated maps only. A map without a barrier gets neither the property nor
    // a guard.
    EXPECT_EQ(plain.schedule_type().properties().count("nested_sync"), 0u);
    EXPECT_EQ(tree_shape(plain.root()), "seq({A,N})");
}

}  // namespace
}  // namespace krel::transformations::testing::gpu_condition_propagation_checks
