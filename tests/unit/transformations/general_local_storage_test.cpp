// General local storage without compiling: the records' index formulas, the storage decision over
// hand-built plans, the access summary over small graphs, the reduction owners, the refusals (each must
// leave the JSON as it was), the shared-memory forms of read-only tiles in GPU kernels (with and without
// slots, the enclosing variant, the same plan on every build), the private copies and the description.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/library_node.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/while.h"
#include "krel/ir/types/array.h"
#include "krel/library_nodes/core/barrier_local_node.h"
#include "krel/library_nodes/stdlib/stdlib_builders.h"
#include "krel/serializer/library_node_serializer.h"
#include "krel/testing/thrown_message.h"
#include "krel/transformations/local_storage.h"
#include "krel/transformations/transformation_exceptions.h"
#include "loop_fixture.h"

namespace krel::transformations::testing::general_local_storage {
namespace {

using data_flow::TaskletCode;
using krel::testing::thrown_message;
using Dim = LocalStorage::LocalityPlan::Dim;

// Element type shared by the fixtures: A and B are both pointers to kReal, so a memlet of another
// element type, as in the refusal of two types below, stands out against it.
const types::Pointer kReals(kReal);

// Parses each text with e, so that the extents, bounds and subsets below can be written as short
// lists of formulas. An empty list gives an empty vector.
std::vector<sym::Expression> exprs(std::initializer_list<const char*> texts) {
    std::vector<sym::Expression> result;
    for (const char* text : texts) {
        result.push_back(e(text));
    }
    return result;
}

// Both sides are expanded before they are compared, because s1*(l1 + a) and s1*l1 + s1*a are equal
// in value but not in form. A failure prints the expression as it was computed, before expansion.
void expect_same(const sym::Expression& got, const std::string& want) {
    EXPECT_TRUE(sym::eq(sym::expand(got), sym::expand(e(want)))) << got->__str__() << " vs " << want;
}

// Checks the arithmetic of the two records by themselves, with symbolic bounds and strides, so a
// wrong term shows up here rather than as a wrong element in a staged loop.
TEST(GeneralLocalStorageRecords, IndexFormulas) {
    LocalStorage::TileInfo tile;
    // The first dimension has extent 1, so it does not vary: it gets no local coordinate, but its
    // lower bound still counts in the index into the container.
    tile.extents = exprs({"1", "8", "4"});
    tile.lower_bounds = exprs({"l0", "l1", "l2"});
    tile.strides = exprs({"s0", "s1", "s2"});
    tile.offset = e("o");
    EXPECT_EQ(tile.varying_dims(), (std::vector<std::size_t>{1, 2}));
    ASSERT_EQ(tile.varying_sizes().size(), 2u);
    expect_same(tile.varying_sizes()[0], "8");
    // The index in the container has one entry per dimension, here three; the result has one per
    // varying dimension, each with its lower bound subtracted. So l1 + a becomes a, and the entry
    // l0 drops out.
    const auto local = tile.local_index(exprs({"l0", "l1 + a", "l2 + b"}));
    ASSERT_EQ(local.size(), 2u);
    expect_same(local[0], "a");
    expect_same(local[1], "b");
    // The way back: two local coordinates give one linear index. The fixed dimension contributes
    // s0*l0 and the offset o is added once; leaving out either would shift the whole tile.
    const auto source = tile.original_subset(exprs({"a", "b"}));
    ASSERT_EQ(source.size(), 1u);
    expect_same(source[0], "o + s0*l0 + s1*(l1 + a) + s2*(l2 + b)");
    // An index with the wrong number of entries throws instead of being read past its end: one
    // entry where three dimensions exist, then one where two vary.
    EXPECT_THROW(tile.local_index(exprs({"l0"})), std::out_of_range);
    EXPECT_THROW(tile.original_subset(exprs({"a"})), std::out_of_range);

    // The first list holds the slot sizes, the second the tile sizes. Two slots of 8 by 4 elements
    // make 64 in all and 32 per slot, so slot 1 starts at 32, and its element (a, b) lies at 32 +
    // 4*a + b.
    LocalStorage::TileBuffer buffer{exprs({"2"}), exprs({"8", "4"})};
    expect_same(buffer.total_size(), "64");
    expect_same(buffer.tile_total_size(), "32");
    expect_same(buffer.slot_offset(exprs({"1"})), "32");
    expect_same(buffer.linearize(exprs({"1"}), exprs({"a", "b"})), "32 + 4*a + b");
    // Splits a flat counter into tile coordinates, the last one running fastest: 13 gives 13 / 4 =
    // 3 and 13 mod 4 = 1, and 4*3 + 1 is 13 again. The leading coordinate is divided but not
    // reduced, so the counter has to stay below the tile's 32 elements.
    const auto split = buffer.delinearize_tile(e("c"));
    ASSERT_EQ(split.size(), 2u);
    EXPECT_TRUE(sym::eq(split[0], sym::div(e("c"), e("4"))));
    EXPECT_TRUE(sym::eq(split[1], sym::mod(e("c"), e("4"))));

    // Without slot sizes there is one copy of the tile, so the total equals the tile's own 32
    // elements.
    const LocalStorage::TileBuffer no_slots{{}, exprs({"8", "4"})};
    expect_same(no_slots.total_size(), "32");
    // A product over no sizes is 1, not 0: a tile in which no dimension varies still needs room
    // for one element.
    const LocalStorage::TileBuffer empty{};
    expect_same(empty.total_size(), "1");
    expect_same(empty.tile_total_size(), "1");
}

// Fills just what the decision cases vary and leaves the dim's size unset. In the case names
// below, level class 0 goes with the grid, 1 with the block and 2 with the warp.
Dim dim(bool is_gpu, bool tile_invariant, int level_class) {
    Dim d;
    d.indvar = sym::symbol("v");
    d.is_gpu = is_gpu;
    d.tile_invariant = tile_invariant;
    d.level_class = level_class;
    return d;
}

// Calls derive_storage on plans written by hand, so no loop or schedule is needed. The case names
// tie 1 to a private tile and 2 to one shared by a block; 3 is expected for a read-only tile that
// is shared across the grid alone.
TEST(GeneralLocalStorageRecords, StorageDecision) {
    struct Case {
        std::string name;
        std::vector<Dim> dims;
        bool writes;
        int expected;
        // Does nothing by default, so a case described by its dims alone can leave it out. The
        // other cases use it to set a flag that belongs to the plan as a whole.
        std::function<void(LocalStorage::LocalityPlan&)> adjust = [](LocalStorage::LocalityPlan&) {
        };
    };
    const std::vector<Case> cases{
        {"no loop around: private", {}, true, 1},
        {"a tile invariant under a CPU-parallel loop", {dim(false, true, 1)}, false, 0},
        {"each CPU thread its own tile", {dim(false, false, 1)}, true, 1},
        {"a GPU kernel itself",
         {},
         false,
         0,
         [](auto& p) {
             p.loop_is_gpu = true;
         }},
        {"a GPU loop inside",
         {},
         true,
         0,
         [](auto& p) {
             p.has_gpu_descendant = true;
         }},
        {"block-level descendants, read-only",
         {},
         false,
         2,
         [](auto& p) {
             // This flag is set in two neighbouring cases that differ only in whether the loop
             // writes: read-only gives 2, written gives 0.
             p.has_block_level_descendant = true;
         }},
        {"block-level descendants, written",
         {},
         true,
         0,
         [](auto& p) {
             p.has_block_level_descendant = true;
         }},
        {"each GPU thread its own tile", {dim(true, false, 1), dim(true, false, 0)}, true, 1},
        {"read-only, shared by a block", {dim(true, true, 1), dim(true, false, 0)}, false, 2},
        {"read-only, shared across the grid only", {dim(true, false, 1), dim(true, true, 0)}, false, 3},
        {"read-only, shared, outermost",
         {dim(true, true, 1)},
         false,
         0,
         [](auto& p) {
             // An invariant block-level dim also appears in the case before the last that expects
             // 2, but there a grid dim follows it. Here it stands alone and the plan is marked
             // outermost, which gives 0.
             p.is_outermost = true;
         }},
        {"read-only, shared by a warp", {dim(true, true, 2)}, false, 0},
        {"written, shared by a block", {dim(true, false, 1), dim(true, true, 1)}, true, 0},
        {"written, per thread along a block, shared across the grid",
         {dim(true, false, 1), dim(true, true, 0)},
         true,
         1},
        {"written, per thread along the grid only", {dim(true, false, 0), dim(true, true, 0)}, true, 0},
    };
    // Dims go in first, then the adjustment, so that a case's flags are applied to a plan that is
    // otherwise at its defaults. The trace names the failing row.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LocalStorage::LocalityPlan plan;
        plan.dims = c.dims;
        c.adjust(plan);
        EXPECT_EQ(LocalStorage::derive_storage(plan, c.writes), c.expected);
    }
}

// A loop over i in [0, 8) whose body the case fills, with pointers A, B and a pointer-to-pointer Q.
struct BodyProgram {
    // A and B are arguments of the function, x is a local scalar. The loop starts with an empty
    // body, which lets each case show the effect of the one construct it adds.
    BodyProgram() : program({"N"}, {"i", "k", "s"}) {
        program.builder().add_container("A", kReals, true);
        program.builder().add_container("B", kReals, true);
        program.builder().add_container("x", kReal);
        loop = &program.add_for("i", "0", "i < 8", "i + 1");
    }
    // Asks about A whatever the case builds, so a body that touches only B has to give an empty
    // summary.
    LocalStorage::AccessSummary summary() { return LocalStorage::summarize(program.function(), *loop, "A"); }
    LoopProgram program;
    // Points into program, which owns the loop; it is valid for as long as this object lives.
    scf::For* loop = nullptr;
};

// Each flag has a fixed position, so one string comparison checks all three and a mismatch can be
// read at once: "-w-" is written, not read and not escaping.
std::string summary_text(const LocalStorage::AccessSummary& s) {
    return std::string(s.reads ? "r" : "-") + (s.writes ? "w" : "-") + (s.escapes ? "e" : "-");
}

// Sorts the uses of a pointer into element accesses, which can be redirected to a buffer, and uses
// of the pointer value itself, which count as escapes because a copy of the elements cannot stand
// in for the address.
TEST(GeneralLocalStorageChecks, SummaryOverSmallGraphs) {
    struct Case {
        std::string name;
        std::function<void(BodyProgram&)> build;
        std::string expected;  // reads, writes, escapes
    };
    const std::vector<Case> cases{
        {"read through",
         [](BodyProgram& p) {
             // A stands on the input side with a subset, so this is a read of an element and the
             // pointer's value goes nowhere.
             statement(p.program.builder(), p.loop->root(), TaskletCode::assign, "x", "", {{"A", "i"}});
         },
         "r--"},
        {"written through",
         [](BodyProgram& p) {
             statement(p.program.builder(), p.loop->root(), TaskletCode::assign, "A", "i", {{"x", ""}});
         },
         "-w-"},
        {"another container only",
         [](BodyProgram& p) {
             statement(p.program.builder(), p.loop->root(), TaskletCode::assign, "B", "i", {{"B", "i"}});
         },
         "---"},
        {"a copy node that promises not to capture",
         [](BodyProgram& p) {
             // A takes part in the copy, yet none of the three flags is set: an access made by a
             // library node is not counted as an element read or write here, and the node's
             // promise not to capture keeps it from being an escape.
             stdlib::add_memcpy_block(p.program.builder(), p.loop->root(), "A", "B", e("8"), kReals,
                                      DebugInfo());
         },
         "---"},
        {"a node without pointer metadata",
         [](BodyProgram& p) {
             // Same arguments as the copy before it. The difference in the result comes from the
             // node alone: when it says nothing about its pointers, the summary has to assume that
             // A gets out.
             stdlib::add_memmove_block(p.program.builder(), p.loop->root(), "A", "B", e("8"), kReals,
                                       DebugInfo());
         },
         "--e"},
        {"the pointer itself overwritten",
         [](BodyProgram& p) {
             // The memlet goes from one access node to another with an empty subset, so A itself
             // receives a value rather than one of its elements. From then on A might point
             // elsewhere, which is reported as an escape and not as a write.
             scf::Block& block = p.program.builder().add_block(p.loop->root());
             p.program.builder().add_memlet(block, p.program.builder().add_access(block, "B"), "void",
                                            p.program.builder().add_access(block, "A"), "void", {}, kReals);
         },
         "--e"},
        {"used as a symbol", [](BodyProgram& p) { p.program.assign(p.loop->root(), "s", "A"); }, "--e"},
        {"returned", [](BodyProgram& p) { p.program.builder().add_return(p.loop->root(), "A"); }, "--e"},
    };
    // Each case gets a fresh program, since constructs left over from an earlier row would add
    // their own flags to the summary.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BodyProgram p;
        c.build(p);
        EXPECT_EQ(summary_text(p.summary()), c.expected);
    }
}

// Two checks share the work: has_side_effect for library nodes in the loop's body, and
// while_uses_container for what lies under a While, which the first does not enter. A caller needs
// both to know about the whole loop.
TEST(GeneralLocalStorageChecks, SideEffectsAndWhileBodies) {
    BodyProgram barrier;
    // A local barrier is a library node too, but it does not count as a side effect; kernels that
    // contain one would be refused otherwise.
    scf::Block& block = barrier.program.builder().add_block(barrier.loop->root());
    barrier.program.builder().add_library_node<data_flow::BarrierLocalNode>(block, DebugInfo());
    EXPECT_FALSE(LocalStorage::has_side_effect(*barrier.loop));

    BodyProgram freed;
    // Freeing B counts although B need not be the container being staged: the check is about the
    // loop and takes no container name.
    stdlib::add_free_block(freed.program.builder(), freed.loop->root(), "B", kReals, DebugInfo());
    EXPECT_TRUE(LocalStorage::has_side_effect(*freed.loop));

    // Uses under a While: the body walk does not reach them, the While check does.
    BodyProgram inner;
    scf::While& loop = inner.program.builder().add_while(inner.loop->root());
    // Asked while the While is still empty, so that the later true is known to come from the
    // statement added in between.
    EXPECT_FALSE(LocalStorage::while_uses_container(*inner.loop, "A"));
    statement(inner.program.builder(), loop.root(), TaskletCode::assign, "A", "i", {{"x", ""}});
    EXPECT_TRUE(LocalStorage::while_uses_container(*inner.loop, "A"));
    EXPECT_FALSE(LocalStorage::while_uses_container(*inner.loop, "B"));
    // The free makes B count as used under the While, though no tasklet touches it. The last line
    // then shows that the same free goes unnoticed by has_side_effect, because it lies below a
    // While.
    stdlib::add_free_block(inner.program.builder(), loop.root(), "B", kReals, DebugInfo());
    EXPECT_TRUE(LocalStorage::while_uses_container(*inner.loop, "B"));
    EXPECT_FALSE(LocalStorage::has_side_effect(*inner.loop));
}

// Builds the schedule of a GPU loop. Properties are strings, the size included. An empty size
// leaves parallel_size unset instead of storing an empty text, and the test of malformed schedules
// relies on that.
scf::ScheduleType gpu_schedule(const std::string& value, const std::string& level, const std::string& size) {
    scf::ScheduleType schedule(value, scf::ScheduleTypeCategory_Offloader);
    schedule.set_property("target_level", level);
    if (!size.empty()) {
        schedule.set_property("parallel_size", size);
    }
    return schedule;
}

// The middle one of three nested loops plays the staged loop, so each row can place a Reduce
// around it, at it or inside it. Owners are the Reduces at or below the staged loop whose
// accumulation has to follow the container into the buffer.
TEST(GeneralLocalStorageChecks, ReductionOwners) {
    struct Case {
        std::string name;
        std::string outer, middle, inner;  // "reduce", "gpu-reduce" or "for"
        bool accepted;
        std::size_t owners;
    };
    // In the first row the staged loop and the one inside it are both Reduces on A, hence two
    // owners. A Reduce around the staged loop is refused, as is a GPU Reduce inside it. With no
    // Reduce at all the answer is acceptance with an empty list.
    const std::vector<Case> cases{
        {"the loop and a CPU Reduce inside it", "for", "reduce", "reduce", true, 2},
        {"an enclosing Reduce", "reduce", "for", "for", false, 0},
        {"a GPU Reduce inside", "for", "for", "gpu-reduce", false, 0},
        {"no Reduce", "for", "for", "for", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopProgram p({"N"}, {"i", "j", "k"});
        p.builder().add_container("A", kReals, true);
        // Any kind other than "for" becomes a Reduce that names A as its container; the kind then
        // picks between a sequential schedule and a GPU block schedule.
        const auto add = [&](const std::string& kind, const std::string& var,
                             scf::Sequence& parent) -> scf::StructuredLoop& {
            if (kind == "for") {
                return p.add_for(var, "0", var + " < 4", var + " + 1", &parent);
            }
            return p.builder().add_reduce(parent, sym::symbol(var), cond(var + " < 4"), e("0"),
                                          e(var + " + 1"), {{scf::ReductionOperation_Add, "A"}},
                                          kind == "reduce" ? scf::ScheduleType_Sequential::create()
                                                           : gpu_schedule("CUDA_Offload", "X_BLOCK", "32"));
        };
        scf::StructuredLoop& outer = add(c.outer, "i", p.root());
        scf::StructuredLoop& middle = add(c.middle, "j", outer.root());
        scf::StructuredLoop& inner = add(c.inner, "k", middle.root());
        // Accumulates into A[0], the same element in each iteration of all three loops.
        statement(p.builder(), inner.root(), TaskletCode::fp_add, "A", "0", {{"A", "0"}, {"A", "k"}});
        std::vector<scf::Reduce*> owners;
        const bool accumulates = LocalStorage::is_reduction_accumulator(middle, "A", p.manager());
        // A Reduce at any of the three positions makes A an accumulator. That includes the
        // enclosing one, so this answer can be true where collecting the owners is refused.
        EXPECT_EQ(accumulates, c.outer != "for" || c.middle != "for" || c.inner != "for");
        EXPECT_EQ(LocalStorage::collect_reduction_owners(middle, "A", p.manager(), owners), c.accepted);
        // The number of owners is compared for accepted rows alone; what the list holds after a
        // refusal is not laid down here.
        if (c.accepted) {
            EXPECT_EQ(owners.size(), c.owners);
        }
    }
}

// for ii in [0, N) step 8 { for i in [ii, min(ii + 8, N)) { A[i] = A[i] + B[i] } } with the outer loop
// parallel when asked; the inner loop is staged.
struct TiledProgram {
    // The inner bound has two parts, and the second one cuts the last tile short: for N = 13 the
    // tile at ii = 0 covers i = 0 to 7 and the one at ii = 8 covers 8 to 12, five elements. The
    // loop's body is left empty for the test to fill.
    explicit TiledProgram(bool parallel = true) : program({"N"}, {"ii", "i", "s"}) {
        // The JSON compared before and after holds library nodes.
        serializer::register_default_serializers();
        program.builder().add_container("A", kReals, true);
        program.builder().add_container("B", kReals, true);
        program.builder().add_container("x", kReal);
        scf::ScheduleType schedule("CPU_PARALLEL", scf::ScheduleTypeCategory_Parallelizer);
        outer =
            &program.builder().add_map(program.root(), sym::symbol("ii"), cond("ii < N"), e("0"), e("ii + 8"),
                                       parallel ? schedule : scf::ScheduleType_Sequential::create());
        loop = &program.add_for("i", "ii", "(i < ii + 8) & (i < N)", "i + 1", &outer->root());
    }
    // The access node of the container in the loop's first block.
    const data_flow::AccessNode& access(const std::string& container) const {
        // Looks at the first child of the loop alone and casts it to a block without a check. A
        // test must therefore put a plain statement that uses the container first; where a branch
        // may come first, for_each_access is the one to use.
        for (data_flow::AccessNode* node :
             static_cast<scf::Block&>(loop->root().at(0)).dataflow().data_nodes()) {
            if (node->data() == container) {
                return *node;
            }
        }
        // Fails loudly, because the caller needs a reference and there is no node to hand back.
        throw std::logic_error("no access node of " + container);
    }
    // Declared ahead of the two pointers, which refer to loops it owns.
    LoopProgram program;
    scf::Map* outer = nullptr;
    scf::For* loop = nullptr;
};

// Every access node below the loop, branches included.
void for_each_access(scf::StructuredLoop& loop,
                     const std::function<void(const data_flow::AccessNode&)>& visit) {
    // A stack of sequences takes the place of recursion. Of an IfElse it follows the first case,
    // and it does not enter nested loops, which is enough for bodies made of statements and a
    // single branch.
    std::vector<scf::Sequence*> pending{&loop.root()};
    while (!pending.empty()) {
        scf::Sequence* sequence = pending.back();
        pending.pop_back();
        for (std::size_t k = 0; k < sequence->size(); ++k) {
            if (auto* block = dynamic_cast<scf::Block*>(&sequence->at(k))) {
                for (const data_flow::AccessNode* node : block->dataflow().data_nodes()) {
                    visit(*node);
                }
            } else if (auto* branches = dynamic_cast<scf::IfElse*>(&sequence->at(k))) {
                pending.push_back(&branches->at(0).first);
            }
        }
    }
}

// Each case breaks one condition for staging. The first statement a case adds has to use the named
// container, since access looks for the node in the loop's first block.
TEST(GeneralLocalStorage, RefusalsLeaveTheFunctionAsItWas) {
    struct Case {
        std::string name;
        std::function<void(TiledProgram&)> build;
        std::string container = "A";
    };
    const std::vector<Case> cases{
        {"not a pointer",
         [](TiledProgram& p) {
             // x is a scalar, so there are no elements behind it to copy. The case names x as its
             // container in place of the default A.
             statement(p.program.builder(), p.loop->root(), TaskletCode::assign, "x", "", {{"x", ""}});
         },
         "x"},
        {"two tile groups",
         [](TiledProgram& p) {
             // The two accesses lie N elements apart, and N is known only at run time. No tile of
             // constant size can hold both, so they fall into separate groups.
             statement(p.program.builder(), p.loop->root(), TaskletCode::assign, "x", "", {{"A", "i"}});
             statement(p.program.builder(), p.loop->root(), TaskletCode::assign, "A", "i + N", {{"x", ""}});
         }},
        {"a non-constant extent",
         [](TiledProgram& p) {
             // Within one tile i*ii runs in steps of ii and spans 7*ii + 1 elements: 57 at ii = 8,
             // 113 at ii = 16. A buffer needs one size that fits each iteration of the outer loop.
             statement(p.program.builder(), p.loop->root(), TaskletCode::assign, "x", "", {{"A", "i*ii"}});
         }},
        {"a tile over 65536 elements",
         [](TiledProgram& p) {
             // The accesses differ by a constant, so they share one tile, which reaches from ii to
             // ii + 65536 + 7. That makes 65544 elements, just over the limit.
             statement(p.program.builder(), p.loop->root(), TaskletCode::assign, "x", "", {{"A", "i"}});
             statement(p.program.builder(), p.loop->root(), TaskletCode::assign, "x", "",
                       {{"A", "i + 65536"}});
         }},
        {"a write under a While",
         [](TiledProgram& p) {
             // The plain read comes first to supply the access node. By itself it could be staged;
             // the write below the While is what has to cause the refusal.
             statement(p.program.builder(), p.loop->root(), TaskletCode::assign, "x", "", {{"A", "i"}});
             scf::While& loop = p.program.builder().add_while(p.loop->root());
             statement(p.program.builder(), loop.root(), TaskletCode::assign, "A", "i", {{"x", ""}});
             p.program.builder().add_break(loop.root());
         }},
        {"a side effect",
         [](TiledProgram& p) {
             // The freed container is B, not the staged A: the side effect alone is enough to
             // refuse.
             statement(p.program.builder(), p.loop->root(), TaskletCode::assign, "x", "", {{"A", "i"}});
             stdlib::add_free_block(p.program.builder(), p.loop->root(), "B", kReals, DebugInfo());
         }},
        {"elements of two types",
         [](TiledProgram& p) {
             // The first statement reads A[i] as kReal, the second reads the same element through
             // a pointer to Float. One buffer has one element type, so both accesses cannot be
             // redirected to it.
             statement(p.program.builder(), p.loop->root(), TaskletCode::assign, "x", "", {{"A", "i"}});
             scf::Block& block = p.program.builder().add_block(p.loop->root());
             auto& tasklet = p.program.builder().add_tasklet(block, TaskletCode::assign, "out", {"in"});
             p.program.builder().add_computational_memlet(
                 block, p.program.builder().add_access(block, "A"), tasklet, "in", {e("i")},
                 types::Pointer(types::Scalar(types::PrimitiveType::Float)));
             p.program.builder().add_computational_memlet(block, tasklet, "out",
                                                          p.program.builder().add_access(block, "x"), {});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TiledProgram p;
        c.build(p);
        // Taken after the case has built its body and before the transformation exists, so the
        // comparison covers the constructor as well as the test.
        const std::string before = p.program.json();
        LocalStorage staging(*p.loop, p.access(c.container));
        EXPECT_FALSE(staging.can_be_applied(p.program.builder(), p.program.manager()));
        // A refused test leaves the storage type at CPU_Stack, the value a description would then
        // carry.
        EXPECT_EQ(staging.storage_type().value(), "CPU_Stack");
        EXPECT_EQ(p.program.json(), before);
    }
}

// Follows one staging from the test through its description to the changed function. The steps
// depend on their order: apply needs the passing test before it, and the structure checked at the
// end exists only after apply.
TEST(GeneralLocalStorage, APrivateTileIsCopiedInAndWrittenBackAroundTheLoop) {
    TiledProgram p;
    statement(p.program.builder(), p.loop->root(), TaskletCode::fp_add, "A", "i", {{"A", "i"}, {"B", "i"}});
    LocalStorage staging(*p.loop, p.access("A"));
    ASSERT_TRUE(staging.can_be_applied(p.program.builder(), p.program.manager()));
    EXPECT_EQ(staging.storage_type().value(), "CPU_Stack");
    EXPECT_TRUE(staging.reads());
    EXPECT_TRUE(staging.writes());
    // The one loop around the staged loop is the map over ii. The tile starts at ii, so it moves
    // with that loop and each thread can have its own buffer.
    ASSERT_EQ(staging.plan().dims.size(), 1u);
    EXPECT_FALSE(staging.plan().dims[0].tile_invariant);
    // The description names the loop (without its body) and the node, and reads back with the storage
    // decided anew.
    nlohmann::json description;
    staging.to_json(description);
    EXPECT_EQ(description["transformation_type"], "LocalStorage");
    EXPECT_EQ(description["parameters"]["storage_type"]["value"], "CPU_Stack");
    EXPECT_EQ(description["subgraph"]["0"]["element_id"], p.loop->element_id());
    EXPECT_FALSE(description["subgraph"]["0"].contains("root"));
    EXPECT_EQ(description["subgraph"]["1"]["type"], "access_node");
    // Puts a wrong storage type into the description. Reading it back must give CPU_Stack all the
    // same, which shows that the stored value is not taken over.
    description["parameters"]["storage_type"]["value"] = "NV_Shared";
    const LocalStorage read_back = LocalStorage::from_json(p.program.builder(), description);
    EXPECT_EQ(read_back.storage_type().value(), "CPU_Stack");
    EXPECT_EQ(read_back.container(), "A");
    // Applied through the object that passed the test; the one read back has not been tested and
    // serves for comparison only.
    staging.apply(p.program.builder(), p.program.manager());
    EXPECT_EQ(staging.local_name(), "_local_storage_A0");
    // Applied once: a second apply without a new test is refused before anything changes.
    const std::string applied = p.program.json();
    // Applying uses up the result of the test. The plan described the loop before its accesses
    // were redirected, so it no longer fits.
    EXPECT_EQ(thrown_message<InvalidTransformationException>(
                  [&] { staging.apply(p.program.builder(), p.program.manager()); }),
              "LocalStorage: apply needs a passing can_be_applied first");
    EXPECT_EQ(p.program.json(), applied);
    // The buffer takes the element type of A, not its pointer type.
    EXPECT_EQ(p.program.function().type("_local_storage_A0").print(), "Array(Scalar(Double))");

    // copy-in, loop, write-back inside the parallel map: the buffer is a local of its body.
    scf::Sequence& body = p.outer->root();
    // Three children in this order: the buffer must be filled before the loop reads it, and
    // written back after the loop has finished with it.
    ASSERT_EQ(body.size(), 3u);
    auto& copy_in = dynamic_cast<scf::Map&>(body.at(0));
    EXPECT_EQ(copy_in.indvar()->get_name(), "_ls_ci_A_d00");
    // The copy runs over the constant extent of 8 in buffer coordinates, from 0 and not from ii;
    // the container's index is made from the tile's lower bound.
    EXPECT_EQ(header(copy_in), "0 | _ls_ci_A_d00 < 8 | 1 + _ls_ci_A_d00");
    // Compares addresses: the loop is kept and only its accesses change, so pointers to it held
    // from before remain usable.
    EXPECT_EQ(&body.at(1), p.loop);
    auto& write_back = dynamic_cast<scf::Map&>(body.at(2));
    EXPECT_EQ(write_back.indvar()->get_name(), "_ls_wb_A_d00");
    // The last tile holds N - ii elements: both copies stay within it.
    auto& guard = dynamic_cast<scf::IfElse&>(write_back.root().at(0));
    EXPECT_TRUE(sym::uses(guard.at(0).second, "N")) << guard.at(0).second->__str__();

    // Every access of A in the loop now reads and writes the buffer at i - ii.
    const auto& block = static_cast<const scf::Block&>(p.loop->root().at(0));
    // Checks both ends of each memlet, since A appears as a source where it is read and as a
    // destination where it is written. A single access left on A would bypass the buffer, and the
    // write-back could then overwrite it.
    for (const data_flow::Memlet& memlet : block.dataflow().edges()) {
        for (const data_flow::DataFlowNode* end : {&memlet.src(), &memlet.dst()}) {
            if (const auto* access = dynamic_cast<const data_flow::AccessNode*>(end)) {
                EXPECT_NE(access->data(), "A");
                if (access->data() == "_local_storage_A0") {
                    ASSERT_EQ(memlet.subset().size(), 1u);
                    // The tile's lower bound is subtracted: i = 11 in the tile at ii = 8 is
                    // element 3 of the buffer.
                    expect_same(memlet.subset()[0], "i - ii");
                }
            }
        }
    }
}

// The write-back returns the whole tile, so each buffer element must hold a value by then. If the
// loop writes them all no copy-in is needed; if a condition may skip some, they must first be
// filled from the container.
TEST(GeneralLocalStorage, ALoopThatOnlyWritesIsCopiedInUnlessItWritesTheWholeTile) {
    for (const bool conditional : {false, true}) {
        SCOPED_TRACE(conditional ? "a write under a condition" : "every element written");
        TiledProgram p;
        scf::Sequence* body = &p.loop->root();
        if (conditional) {
            // The condition leaves the last three elements of a full tile unwritten, ii + 5 to ii
            // + 7. Without a copy-in the write-back would put whatever the buffer happened to hold
            // into them.
            scf::IfElse& branch = p.program.builder().add_if_else(*body);
            body = &p.program.builder().add_case(branch, cond("i < ii + 5"));
        }
        statement(p.program.builder(), *body, TaskletCode::assign, "A", "i", {{"B", "i"}});
        const data_flow::AccessNode* a = nullptr;
        // The block may lie inside the branch, where the fixture's access would not find it, so
        // the node is looked up with the walk over branches.
        for_each_access(*p.loop,
                        [&](const data_flow::AccessNode& node) { a = node.data() == "A" ? &node : a; });
        ASSERT_NE(a, nullptr);
        LocalStorage staging(*p.loop, *a);
        ASSERT_TRUE(staging.can_be_applied(p.program.builder(), p.program.manager()));
        // The loop reads nothing from A, so a copy-in that appears in the conditional case is owed
        // to the skipped elements alone.
        EXPECT_FALSE(staging.reads());
        staging.apply(p.program.builder(), p.program.manager());
        // [copy-in,] loop, write-back.
        ASSERT_EQ(p.outer->root().size(), conditional ? 3u : 2u);
        EXPECT_EQ(&p.outer->root().at(conditional ? 1 : 0), p.loop);
    }
}

// Starts from one valid description and spoils a single entry in each copy, so each message can be
// traced to that entry.
TEST(GeneralLocalStorage, DescriptionErrors) {
    TiledProgram p;
    statement(p.program.builder(), p.loop->root(), TaskletCode::assign, "x", "", {{"A", "i"}});
    LocalStorage staging(*p.loop, p.access("A"));
    nlohmann::json good;
    staging.to_json(good);
    // Takes the description by value, which keeps the valid one intact for the next case.
    const auto message = [&](nlohmann::json j) {
        return thrown_message<InvalidTransformationDescriptionException>(
            [&] { LocalStorage::from_json(p.program.builder(), j); });
    };
    const std::string block_id = std::to_string(p.loop->root().at(0).element_id());
    nlohmann::json no_element = good;
    no_element["subgraph"]["0"]["element_id"] = 999999;
    EXPECT_EQ(message(no_element), "Element with ID 999999 not found.");
    nlohmann::json a_block = good;
    // This ID does exist in the function but belongs to a block, which gives a different message
    // from an ID that is not found.
    a_block["subgraph"]["0"]["element_id"] = p.loop->root().at(0).element_id();
    EXPECT_EQ(message(a_block), "Element with ID " + block_id + " is not a structured loop.");
    nlohmann::json not_access = good;
    // Again an existing element of the wrong kind: the loop stands where an access node is
    // expected. This one is reported as not found.
    not_access["subgraph"]["1"]["element_id"] = p.loop->element_id();
    EXPECT_EQ(message(not_access),
              "Access node with ID " + std::to_string(p.loop->element_id()) + " not found.");
    nlohmann::json missing = good;
    missing["subgraph"].erase("1");
    EXPECT_EQ(message(missing), "LocalStorage: description has no member \"1\"");
    nlohmann::json no_subgraph = good;
    no_subgraph.erase("subgraph");
    EXPECT_EQ(message(no_subgraph), "LocalStorage: description has no member \"subgraph\"");
}

// A GPU kernel over A (read-only) and B: map bx (grid, 4 blocks) { map tx (block, 32 threads) { [map ty
// (block y, 4 threads) {] for k < 8 { B[...] = A[bx*8 + k (+ 64*ty)] } } }.
struct KernelProgram {
    // The index of A does not contain tx, so the 32 threads along x read the same eight elements.
    // With slots the index also depends on ty: for bx = 1 and ty = 2 the tile is A[136] to A[143],
    // and four such tiles are in use in one block at the same time.
    explicit KernelProgram(bool with_slots) : program({"N"}, {"bx", "tx", "ty", "k"}) {
        program.builder().add_container("A", kReals, true);
        program.builder().add_container("B", kReals, true);
        auto& b = program.builder();
        grid = &b.add_map(program.root(), sym::symbol("bx"), cond("bx < 4"), e("0"), e("bx + 1"),
                          gpu_schedule("CUDA_Offload", "X_GRID", "4"));
        block = &b.add_map(grid->root(), sym::symbol("tx"), cond("tx < 32"), e("0"), e("tx + 1"),
                           gpu_schedule("CUDA_Offload", "X_BLOCK", "32"));
        // The place where the k loop goes. It moves one level down when the ty map is added, so
        // the loop is innermost in both forms.
        scf::Sequence* parent = &block->root();
        std::string index = "bx*8 + k";
        if (with_slots) {
            parent = &b.add_map(*parent, sym::symbol("ty"), cond("ty < 4"), e("0"), e("ty + 1"),
                                gpu_schedule("CUDA_Offload", "Y_BLOCK", "4"))
                          .root();
            index += " + 64*ty";
        }
        loop = &program.add_for("k", "0", "k < 8", "k + 1", parent);
        statement(b, loop->root(), TaskletCode::assign, "B", "bx*256 + tx*8 + k", {{"A", index}});
    }
    // Relies on the loop's body starting with the block that the constructor put there.
    const data_flow::AccessNode& a_node() const {
        for (data_flow::AccessNode* node :
             static_cast<scf::Block&>(loop->root().at(0)).dataflow().data_nodes()) {
            if (node->data() == "A") {
                return *node;
            }
        }
        throw std::logic_error("no A");
    }
    LoopProgram program;
    scf::Map* grid = nullptr;
    scf::Map* block = nullptr;
    scf::For* loop = nullptr;
};

// Writes a sequence as one line of words, so structure and order are checked by a single
// comparison. A block with any library node is shown as a barrier. A space follows each word, so
// the expected texts end with one too.
std::string kinds(const scf::Sequence& sequence) {
    std::string result;
    for (std::size_t k = 0; k < sequence.size(); ++k) {
        const scf::ControlFlowNode& child = sequence.at(k);
        if (const auto* block = dynamic_cast<const scf::Block*>(&child)) {
            result += block->dataflow().library_nodes().empty() ? "block " : "barrier ";
        } else if (const auto* map = dynamic_cast<const scf::Map*>(&child)) {
            result += "map(" + map->schedule_type().properties().at("target_level") + ") ";
        } else {
            result += std::string(element_type_to_string(child.element_type())) + " ";
        }
    }
    return result;
}

// The block's threads fill one shared buffer together and then all read from it. The barrier
// between the copy and the loop is essential: a thread reads elements that other threads have
// copied.
TEST(GeneralLocalStorage, ReadOnlyTilesInAKernelAreSharedByTheBlock) {
    for (const bool with_slots : {false, true}) {
        SCOPED_TRACE(with_slots ? "with slots" : "without slots");
        KernelProgram p(with_slots);
        LocalStorage staging(*p.loop, p.a_node());
        ASSERT_TRUE(staging.can_be_applied(p.program.builder(), p.program.manager()));
        EXPECT_EQ(staging.storage_type().value(), "NV_Shared");
        staging.apply(p.program.builder(), p.program.manager());
        const scf::Sequence& parent = static_cast<const scf::Sequence&>(*p.loop->get_parent());
        // With slots a further barrier is expected ahead of the copy; the part from the copy
        // onwards is the same in both forms.
        EXPECT_EQ(kinds(parent),
                  with_slots ? "barrier map(X_BLOCK) barrier for " : "map(X_BLOCK) barrier for ");
        const auto& buffer =
            static_cast<const types::Array&>(p.program.function().type(staging.local_name()));
        EXPECT_EQ(buffer.storage_type().value(), "NV_Shared");
        // Four slots, one for each value of ty, times eight elements make 32; without slots the
        // single tile of eight is enough.
        expect_same(buffer.num_elements(), with_slots ? "32" : "8");
        // The copy map runs over the tile's 8 elements into the executing thread's slot.
        const auto& copy = static_cast<const scf::Map&>(parent.at(with_slots ? 1 : 0));
        // Under the guard that keeps the copy within the tile's bounds.
        const scf::ControlFlowNode* first = &copy.root().at(0);
        // Steps through the guard if there is one, so that the check of the index below holds for
        // both forms of the copy.
        if (const auto* guard = dynamic_cast<const scf::IfElse*>(first)) {
            first = &guard->at(0).first.at(0);
        }
        const auto& copy_block = dynamic_cast<const scf::Block&>(*first);
        for (const data_flow::Memlet& memlet : copy_block.dataflow().edges()) {
            const auto* target = dynamic_cast<const data_flow::AccessNode*>(&memlet.dst());
            // Picks the memlet that stores into the buffer: its destination is an access node,
            // while the one that loads from A ends at a tasklet.
            if (target != nullptr) {
                const sym::Expression counter = sym::symbol("_ls_coop_A0");
                // The slot is the position of ty in its loop, which starts at 0 with step 1, taken
                // modulo the four threads along y. For ty = 2 and counter 5 the element written is
                // 2*8 + 5 = 21.
                const sym::Expression slot =
                    sym::mod(sym::div(sym::symbol("ty"), sym::one()), sym::integer(4));
                const sym::Expression want =
                    with_slots ? sym::add(sym::mul(slot, sym::integer(8)), counter) : counter;
                EXPECT_TRUE(sym::eq(sym::expand(memlet.subset()[0]), sym::expand(want)))
                    << memlet.subset()[0]->__str__();
            }
        }
    }
}

// map bx (grid) { map t1 (X_BLOCK) { B[...] = A[bx*8 + t1] }; map t2 (Y_BLOCK) { B[...] = A[bx*8 + t2] } },
// staged at the grid map: the block-level loops read the same tile, copied at the start of the kernel's body.
std::unique_ptr<LoopProgram> enclosing_program(scf::Map*& grid) {
    // Held by pointer so that the program keeps its address when it is returned; grid is handed
    // back separately and points into it.
    auto p = std::make_unique<LoopProgram>(std::vector<std::string>{"N"},
                                           std::vector<std::string>{"bx", "t1", "t2"});
    auto& b = p->builder();
    b.add_container("A", kReals, true);
    b.add_container("B", kReals, true);
    grid = &b.add_map(p->root(), sym::symbol("bx"), cond("bx < 4"), e("0"), e("bx + 1"),
                      gpu_schedule("CUDA_Offload", "X_GRID", "4"));
    // The two loops differ only in their axis, x for t1 and y for t2. Both read A[bx*8] to A[bx*8
    // + 7], so one tile of eight elements serves them both.
    for (const char* var : {"t1", "t2"}) {
        const std::string v = var;
        auto& inner = b.add_map(grid->root(), sym::symbol(v), cond(v + " < 8"), e("0"), e(v + " + 1"),
                                gpu_schedule("CUDA_Offload", v == "t1" ? "X_BLOCK" : "Y_BLOCK", "8"));
        statement(b, inner.root(), TaskletCode::assign, "B", "bx*16 + " + v, {{"A", "bx*8 + " + v}});
    }
    return p;
}

// Here the staged loop is the grid map itself, and the threads that share the tile come from loops
// inside it. The copy therefore cannot go in front of the staged loop and is placed in its body,
// ahead of the first loop that reads.
TEST(GeneralLocalStorage, AKernelEnclosingItsBlockLevelLoopsCopiesAtTheStartOfItsBody) {
    serializer::register_default_serializers();
    std::string first_json;
    for (int run = 0; run < 2; ++run) {
        scf::Map* grid = nullptr;
        std::unique_ptr<LoopProgram> p = enclosing_program(grid);
        // The access node comes from the second loop on purpose: the copy must take its schedule
        // from the first one, whichever node the staging was given.
        const auto& second = static_cast<const scf::Map&>(grid->root().at(1));
        const data_flow::AccessNode* a = nullptr;
        for (const data_flow::AccessNode* node :
             static_cast<const scf::Block&>(second.root().at(0)).dataflow().data_nodes()) {
            if (node->data() == "A") {
                a = node;
            }
        }
        ASSERT_NE(a, nullptr);
        LocalStorage staging(*grid, *a);
        ASSERT_TRUE(staging.can_be_applied(p->builder(), p->manager()));
        EXPECT_EQ(staging.storage_type().value(), "NV_Shared");
        // This flag leads to the shared buffer: no loop lies around the grid map, so there are no
        // enclosing dims to decide from.
        EXPECT_TRUE(staging.plan().has_block_level_descendant);
        staging.apply(p->builder(), p->manager());
        // The copy takes the first block-level loop's schedule, in program order, on every build.
        EXPECT_EQ(kinds(grid->root()), "map(X_BLOCK) barrier map(X_BLOCK) map(Y_BLOCK) ");
        const auto& copy = static_cast<const scf::Map&>(grid->root().at(0));
        EXPECT_EQ(header(copy), "0 | _ls_coop_A0 < 8 | 1 + _ls_coop_A0");
        // The second run builds the same program anew at other addresses. Equal JSON shows that
        // the result does not depend on where the nodes happen to lie in memory.
        if (run == 0) {
            first_json = p->json();
        } else {
            EXPECT_EQ(p->json(), first_json);
        }
    }
}

// A schedule that cannot be read is an error in the function, not a reason to decline, so
// can_be_applied throws instead of returning false.
TEST(GeneralLocalStorage, MalformedGPUSchedulesRaiseFromTheTest) {
    struct Case {
        std::string name;
        std::function<void(scf::ScheduleType&)> spoil;
        std::string message;
    };
    const std::vector<Case> cases{
        {"no parallel size", [](scf::ScheduleType& s) { s = gpu_schedule("CUDA_Offload", "X_BLOCK", ""); },
         "Parallel size not set for schedule type: CUDA_Offload"},
        {"an unknown level", [](scf::ScheduleType& s) { s.set_property("target_level", "W_BLOCK"); },
         "Invalid TargetLevel: W_BLOCK"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KernelProgram p(false);
        // Works on a copy of the schedule, which the case spoils and the builder then sets on the
        // block map; the grid map keeps its valid one.
        scf::ScheduleType schedule = p.block->schedule_type();
        c.spoil(schedule);
        p.program.builder().update_schedule_type(*p.block, schedule);
        const std::string before = p.program.json();
        LocalStorage staging(*p.loop, p.a_node());
        EXPECT_EQ(thrown_message<InvalidKRELException>(
                      [&] { staging.can_be_applied(p.program.builder(), p.program.manager()); }),
                  c.message);
        // The comparison starts from the function with the spoiled schedule already in place, and
        // shows that the test changed nothing before it threw.
        EXPECT_EQ(p.program.json(), before);
    }
}

// A kernel map of its own dimension ("CUDA", "ROCM": not offloaded) around the loop: its threads are the
// block size, 64 along x for "ROCM" only; a dimension past z names none.
TEST(GeneralLocalStorage, KernelMapsCountTheirThreadsByTheirDimension) {
    struct Case {
        std::string value, dimension;
        long threads;  // 0: "Invalid GPU dimension"
    };
    for (const Case& c : std::vector<Case>{
             {"ROCM", "0", 64}, {"CUDA", "0", 32}, {"CUDA", "1", 8}, {"ROCM", "2", 4}, {"CUDA", "3", 0}}) {
        SCOPED_TRACE(c.value + " " + c.dimension);
        KernelProgram p(false);
        // The schedule carries a dimension instead of a target level and parallel size, so the
        // thread count has to come from the kind of kernel and its dimension.
        scf::ScheduleType schedule(c.value, scf::ScheduleTypeCategory_Offloader);
        schedule.set_property("dimension", c.dimension);
        p.program.builder().update_schedule_type(*p.block, schedule);
        LocalStorage::TileInfo tile;
        // A lower bound is all the plan needs from the tile here: 8*bx does not mention tx but
        // does mention bx, which makes the tile invariant along the first and varying along the
        // second.
        tile.lower_bounds = exprs({"8*bx"});
        if (c.threads == 0) {
            EXPECT_EQ(thrown_message<InvalidKRELException>(
                          [&] { LocalStorage::build_locality_plan(*p.loop, tile, p.program.manager()); }),
                      "Invalid GPU dimension");
            continue;
        }
        const LocalStorage::LocalityPlan plan =
            LocalStorage::build_locality_plan(*p.loop, tile, p.program.manager());
        // Dims are listed from the innermost enclosing loop outwards: tx first, then bx.
        ASSERT_EQ(plan.dims.size(), 2u);
        EXPECT_EQ(plan.dims[0].level_class, 1);
        EXPECT_TRUE(plan.dims[0].tile_invariant);
        // The size is the block's number of threads along that dimension and not the loop's own
        // bound: tx runs to 32, yet dimension 1 of "CUDA" gives 8.
        expect_same(plan.dims[0].size, std::to_string(c.threads));
        EXPECT_EQ(plan.dims[1].level_class, 0);
        EXPECT_FALSE(plan.dims[1].tile_invariant);
    }
}

// Tries the limit and one element more. A[k] for k from 0 to count - 1 makes a tile of exactly
// count elements, so 65536 passes and 65537 is refused.
TEST(GeneralLocalStorage, ATileOf65536ElementsIsTheLargestAccepted) {
    for (const long count : {65536L, 65537L}) {
        SCOPED_TRACE(count);
        BodyProgram p;
        scf::For& loop = p.program.add_for("k", "0", "k < " + std::to_string(count), "k + 1");
        statement(p.program.builder(), loop.root(), TaskletCode::assign, "x", "", {{"A", "k"}});
        const auto& block = static_cast<const scf::Block&>(loop.root().at(0));
        const data_flow::AccessNode* a = nullptr;
        for (const data_flow::AccessNode* node : block.dataflow().data_nodes()) {
            a = node->data() == "A" ? node : a;
        }
        ASSERT_NE(a, nullptr);
        LocalStorage staging(loop, *a);
        // One line covers both rows: acceptance is expected for the first count and refusal for
        // the second.
        EXPECT_EQ(staging.can_be_applied(p.program.builder(), p.program.manager()), count == 65536L);
    }
}

}  // namespace
}  // namespace krel::transformations::testing::general_local_storage
