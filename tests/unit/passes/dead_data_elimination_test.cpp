// Dead-data elimination on small functions: which heap buffers go with their allocation, frees and
// writes, which stay because someone reads them, keeps them or frees them where the owner did not look,
// and which dead scalar writes and unused transients the full mode removes. Each row states the
// function before and after one run.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "heap_fixture.h"
#include "krel/ir/exceptions.h"
#include "krel/passes/dead_data_elimination.h"
#include "krel/passes/memory_ownership_analysis.h"
#include "krel/testing/offloading_node.h"

namespace krel::testing::heap {
namespace {

// Builds a function per row on a fresh fixture, checks its starting picture, runs the pass once
// and compares the return value, the new picture and the validity of the result. A picture shows
// the control flow in parentheses, each block in braces with the names it uses, and after the |
// the transients still declared, so one string covers both removed code and removed containers. A
// second test takes the same rows, runs the pass until it reports no change and demands that one
// more run is idle.
struct EliminationCase {
    const char* name;
    std::function<void(HeapFunction&)> build;
    const char* before;
    const char* after;
    // Often true even where the buffer stays, because the full mode still drops the unused
    // transients.
    bool changed;
    // Last and defaulted, so that rows may leave it out; false restricts the run to the
    // owned-buffer phase.
    bool full = true;
};

// A device copy back into the host buffer, optionally freeing the device buffer too.
void copy_back(HeapFunction& f, scf::Sequence& parent, const std::string& host,
               offloading::BufferLifecycle lifecycle) {
    scf::Block& block = f.builder.add_block(parent);
    auto& node = f.builder.add_library_node<TestOffloadingNode>(
        block, DebugInfo(), offloading::DataTransferDirection::D2H, lifecycle, sym::integer(64));
    // Both pointers enter the node as inputs, also the host one that the copy writes to. The edge
    // direction alone therefore does not tell a read of the host buffer from a write.
    f.builder.add_memlet(block, f.builder.add_access(block, host), "void", node, node.host_in_conn(), {},
                         kRealPointer);
    f.builder.add_memlet(block, f.builder.add_access(block, "a"), "void", node, node.dev_in_conn(), {},
                         kRealPointer);
}

const std::vector<EliminationCase> elimination_cases = {
    {"an owned buffer written and freed but never read goes whole",
     [](HeapFunction& f) {
         // Nothing reads p, so all three steps go. Their blocks remain as empty braces, and the
         // list after the | is empty because no transient is used any more.
         f.malloc_block(f.root, "p");
         f.write_into(f.root, "p");
         f.free_block(f.root, "p");
     },
     "({Malloc,p} {*,p,x} {Free,p}) | p q s t u w", "({} {} {}) |", true},
    {"a buffer read through the pointer stays",
     [](HeapFunction& f) {
         f.malloc_block(f.root, "p");
         f.write_into(f.root, "p");
         f.read_from(f.root, "p");
         f.free_block(f.root, "p");
     },
     "({Malloc,p} {*,p,x} {*,p,x} {Free,p}) | p q s t u w", "({Malloc,p} {*,p,x} {*,p,x} {Free,p}) | p",
     true},
    {"a buffer a no-capture library node may read stays",
     [](HeapFunction& f) {
         f.malloc_block(f.root, "p");
         // The first flag says that the node does not keep the pointer, the second that it may
         // read through it. A third value, where given, says what happens when the node is asked
         // to give up the input.
         f.pointer_user(f.root, "p", {true, true});
         f.free_block(f.root, "p");
     },
     "({Malloc,p} {PointerUser,p} {Free,p}) | p q s t u w", "({Malloc,p} {PointerUser,p} {Free,p}) | p",
     true},
    {"a write by a library node that gives up its input goes with the buffer",
     [](HeapFunction& f) {
         f.malloc_block(f.root, "p");
         f.pointer_user(f.root, "p", {true, false, data_flow::remove_edge_and_node});
         f.free_block(f.root, "p");
     },
     "({Malloc,p} {PointerUser,p} {Free,p}) | p q s t u w", "({} {} {}) |", true},
    {"a write by a library node that cannot give up its input keeps the buffer",
     [](HeapFunction& f) {
         f.malloc_block(f.root, "p");
         // One write that cannot be removed keeps the allocation and the free as well; without
         // them the node would work on a pointer with no buffer behind it.
         f.pointer_user(f.root, "p", {true, false});
         f.free_block(f.root, "p");
     },
     "({Malloc,p} {PointerUser,p} {Free,p}) | p q s t u w", "({Malloc,p} {PointerUser,p} {Free,p}) | p",
     true},
    {"a library node that may keep the pointer keeps the buffer",
     [](HeapFunction& f) {
         f.malloc_block(f.root, "p");
         // Not reading is not enough here: a kept pointer could be read later without a memlet
         // that names p.
         f.pointer_user(f.root, "p", {false, false, data_flow::remove_edge_and_node});
         f.free_block(f.root, "p");
     },
     "({Malloc,p} {PointerUser,p} {Free,p}) | p q s t u w", "({Malloc,p} {PointerUser,p} {Free,p}) | p",
     true},
    {"a copy back that also frees the device buffer is reduced to its free",
     [](HeapFunction& f) {
         f.malloc_block(f.root, "p");
         // The node still has to free a, so only its host operand p is dropped and
         // {TestOffloading,a} remains. With NO_CHANGE, as in the next row, nothing is left for it
         // to do and it goes too.
         copy_back(f, f.root, "p", offloading::BufferLifecycle::FREE);
         f.free_block(f.root, "p");
     },
     "({Malloc,p} {TestOffloading,a,p} {Free,p}) | p q s t u w", "({} {TestOffloading,a} {}) |", true},
    {"a plain copy back goes whole",
     [](HeapFunction& f) {
         f.malloc_block(f.root, "p");
         copy_back(f, f.root, "p", offloading::BufferLifecycle::NO_CHANGE);
         f.free_block(f.root, "p");
     },
     "({Malloc,p} {TestOffloading,a,p} {Free,p}) | p q s t u w", "({} {} {}) |", true},
    {"an owned buffer that is an argument loses allocation, writes and frees but stays declared",
     [](HeapFunction& f) {
         // As an argument, a is missing from the transient list both before and after, so the
         // picture shows only the emptied blocks.
         f.malloc_block(f.root, "a");
         f.write_into(f.root, "a");
         f.free_block(f.root, "a");
     },
     "({Malloc,a} {*,a,x} {Free,a}) | p q s t u w", "({} {} {}) |", true},
    {"a free met before the allocation in a loop keeps the buffer",
     [](HeapFunction& f) {
         auto& loop = f.builder.add_for(f.root, sym::symbol("s"), sym::Lt(sym::symbol("s"), sym::symbol("n")),
                                        sym::integer(0), sym::parse("s + 1"));
         auto& guard = f.builder.add_if_else(loop.root());
         // With n = 2, s = 0 skips this free and allocates; s = 1 frees that first buffer and
         // allocates again; the free after the loop takes the second. This free stands before the
         // allocation in program order and reaches it only around the loop.
         f.free_block(f.builder.add_case(guard, sym::Gt(sym::symbol("s"), sym::integer(0))), "p");
         f.malloc_block(loop.root(), "p");
         f.write_into(loop.root(), "p");
         f.free_block(f.root, "p");
     },
     "(for s(if({Free,p}) {Malloc,p} {*,p,x}) {Free,p}) | p q s t u w",
     "(for s(if({Free,p}) {Malloc,p} {*,p,x}) {Free,p}) | p s", true},
    {"two allocations of one pointer keep both",
     [](HeapFunction& f) {
         // Neither buffer is read, but p stands for two allocations in turn, so the pointer has no
         // single owner and everything stays.
         f.malloc_block(f.root, "p");
         f.free_block(f.root, "p");
         f.malloc_block(f.root, "p");
         f.free_block(f.root, "p");
     },
     "({Malloc,p} {Free,p} {Malloc,p} {Free,p}) | p q s t u w",
     "({Malloc,p} {Free,p} {Malloc,p} {Free,p}) | p", true},
    {"a pointer stored into another or returned is not owned",
     [](HeapFunction& f) {
         f.malloc_block(f.root, "p");
         auto& store = f.builder.add_block(f.root);
         // From here the buffer is also reachable through q, and the read below names q only.
         // Removing the allocation for lack of reads of p would break that read.
         f.builder.add_reference_memlet(store, f.builder.add_access(store, "p"),
                                        f.builder.add_access(store, "q"), {sym::integer(0)}, kRealPointer);
         f.read_from(f.root, "q");
         f.malloc_block(f.root, "x");
         f.builder.add_return(f.root, "x");
         // The function returns x, so its return type has to be a pointer.
         f.builder.set_return_type(kRealPointer);
     },
     "({Malloc,p} {p,q} {*,q,x} {Malloc,x} ret) | p q s t u w",
     "({Malloc,p} {p,q} {*,q,x} {Malloc,x} ret) | p q", true},
    {"the owned-buffer phase alone leaves dead scalars and unused containers",
     [](HeapFunction& f) {
         // There is no free in this row: an owned buffer goes without one too, and its declaration
         // with it. The dead s := 3 and the other five transients wait for the full mode.
         f.malloc_block(f.root, "p");
         f.write_into(f.root, "p");
         f.builder.add_assignments(f.root, {{sym::symbol("s"), sym::integer(3)}});
     },
     "({Malloc,p} {*,p,x} [s:=3]) | p q s t u w", "({} {} [s:=3]) | q s t u w", true, false},
    {"a scalar written twice and read after the second write loses the first",
     [](HeapFunction& f) {
         // t is overwritten by x[1] before anything reads it, so x[0] never matters. The second
         // write feeds x[2] and must stay.
         add_computation(f.builder, f.root, TaskletCode::assign, "t", "", {{"x", "0"}});
         add_computation(f.builder, f.root, TaskletCode::assign, "t", "", {{"x", "1"}});
         add_computation(f.builder, f.root, TaskletCode::assign, "x", "2", {{"t", ""}});
     },
     "({*,t,x} {*,t,x} {*,t,x}) | p q s t u w", "({} {*,t,x} {*,t,x}) | t", true},
    {"an assigned symbol nobody reads loses its assignment and its declaration",
     [](HeapFunction& f) {
         f.builder.add_assignments(f.root, {{sym::symbol("s"), sym::parse("n + 1")}});
         f.builder.add_assignments(f.root, {{sym::symbol("w"), sym::parse("n")}});
         // w is read only as the index of the target, not as an operand. That read has to count,
         // or the assignment of w would be lost.
         add_computation(f.builder, f.root, TaskletCode::assign, "x", "w", {{"x", "0"}});
     },
     "([s:=1 + n] [w:=n] {*,x,x}) | p q s t u w", "([] [w:=n] {*,x,x}) | w", true},
    {"a dead write that a side-effecting library node makes stays with its container",
     [](HeapFunction& f) {
         scf::Block& block = f.builder.add_block(f.root);
         auto& node = f.builder.add_library_node<PointerUser>(block, DebugInfo(), PointerUse{true, true});
         f.builder.add_memlet(block, f.builder.add_access(block, "x"), "void", node, "_ptr", {},
                              kRealPointer);
         // The connector is added by hand so that the memlet below has an output to attach to.
         // Nothing reads u, but its writer has side effects, so node, write and container stay.
         node.outputs().push_back("_out");
         f.builder.add_memlet(block, node, "_out", f.builder.add_access(block, "u"), "void", {}, kReal);
     },
     "({PointerUser,u,x}) | p q s t u w", "({PointerUser,u,x}) | u", true},
    {"without owned buffers the owned-buffer phase changes nothing",
     [](HeapFunction& f) {
         // s is read as an index and nothing is allocated, so the run must report false, even with
         // unused transients such as q still declared.
         f.builder.add_assignments(f.root, {{sym::symbol("s"), sym::parse("n + 1")}});
         add_computation(f.builder, f.root, TaskletCode::assign, "x", "s", {{"x", "0"}});
     },
     "([s:=1 + n] {*,x,x}) | p q s t u w", "([s:=1 + n] {*,x,x}) | p q s t u w", false, false},
};

TEST(DeadDataElimination, RemovesOwnedBuffersDeadWritesAndUnusedTransients) {
    EXPECT_EQ(passes::DeadDataElimination().name(), "DeadDataElimination");
    for (const EliminationCase& test : elimination_cases) {
        SCOPED_TRACE(test.name);
        HeapFunction f;
        test.build(f);
        // Stops the test if the fixture does not build what the row describes; otherwise a wrong
        // start could pass as a result of the run.
        ASSERT_EQ(f.picture(), test.before);
        EXPECT_EQ(passes::DeadDataElimination(test.full).run(f.builder, f.manager, false), test.changed);
        EXPECT_EQ(f.picture(), test.after);
        EXPECT_NO_THROW(f.builder.subject().validate());
    }
}

TEST(DeadDataElimination, ASecondRunFindsNothingMore) {
    for (const EliminationCase& test : elimination_cases) {
        SCOPED_TRACE(test.name);
        HeapFunction f;
        test.build(f);
        passes::DeadDataElimination pass(test.full);
        // One run may expose work for the next, so the pass repeats until it reports no change. A
        // pass that kept reporting changes would hang here.
        while (pass.run(f.builder, f.manager, false)) {
        }
        const std::string settled = f.picture();
        EXPECT_FALSE(pass.run(f.builder, f.manager, false));
        EXPECT_EQ(f.picture(), settled);
    }
}

TEST(DeadDataElimination, AnEmptyFunctionIsLeftAlone) {
    builder::StructuredKRELBuilder builder("f", FunctionType_CPU);
    analysis::AnalysisManager manager(builder.subject());
    // With no blocks and no containers there is nothing to analyse, and the pass must report that
    // as no change.
    EXPECT_FALSE(passes::DeadDataElimination().run(builder, manager, false));
}

}  // namespace
}  // namespace krel::testing::heap
