// Block hoisting: trees before and after the pass, drawn as text, for the block shapes that leave maps and
// complete if/else nodes and for those that must stay: blocks that depend on what the rest of the
// construct writes, blocks that feed themselves, maps that may not run, undecidable branches, device
// buffers used after the branch. Transfers use the test family's offloading node.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "krel/ir/types/array.h"
#include "krel/ir/types/pointer.h"
#include "krel/library_nodes/stdlib/allocation_nodes.h"
#include "krel/library_nodes/stdlib/stdlib_builders.h"
#include "krel/passes/block_hoisting.h"
#include "krel/passes/visitor_pass.h"
#include "krel/symbolic/conjunctive_normal_form.h"
#include "krel/testing/offloading_node.h"
#include "krel/testing/tasklet_blocks.h"
#include "structure_fixture.h"

namespace krel::testing::block_hoisting_test {
namespace {

using data_flow::TaskletCode;
using Hoisting = passes::VisitorPass<passes::BlockHoisting>;

const types::Scalar kReal(types::PrimitiveType::Double);
const types::Pointer kRealPointer(kReal);
// The cast selects the constructor that takes a pointee type. Passing kRealPointer as it is would
// pick the copy constructor and give a pointer to double, not a pointer to pointers.
const types::Pointer kPointerToPointers(static_cast<const types::IType&>(kRealPointer));
const types::Pointer kIndexPointer{types::Scalar(types::PrimitiveType::Int64)};

// Adds to the common tree the pointers that the cases need, and one helper for each block shape.
// The helpers append to the given sequence, so the order of calls in a case is the order of
// execution.
struct HoistTree : Tree {
    HoistTree() {
        for (const char* name : {"X", "Y", "h"}) {
            // X, Y and h are registered as arguments, the pointers below as transients. They share
            // one type, so an access through X or Y may reach the same memory as acc, which
            // several cases depend on.
            builder.add_container(name, kRealPointer, true);
        }
        for (const char* name : {"p", "q", "acc", "d0", "d1"}) {
            builder.add_container(name, kRealPointer);
        }
        builder.add_container("pp", kPointerToPointers);
        builder.add_container("pk", kIndexPointer);
        // Local memory no pointer reaches unless its address is taken.
        builder.add_container("T", types::Array(kReal, sym::integer(8)));
    }

    // Counts var from 0 in steps of 1 while it is below bound. The bound "4" gives a map that
    // surely runs, "n" one that may run zero times; parallel changes nothing but the schedule.
    scf::Map& map(scf::Sequence& parent, const std::string& var, const std::string& bound,
                  bool parallel = false) {
        return builder.add_map(parent, sym::symbol(var), sym::Lt(sym::symbol(var), sym::parse(bound)),
                               sym::zero(), sym::add(sym::symbol(var), sym::one()),
                               parallel ? scf::ScheduleType("CPU_PARALLEL", scf::ScheduleTypeCategory_None)
                                        : scf::ScheduleType_Sequential::create());
    }
    // dst = &src[index].
    void view(scf::Sequence& parent, const std::string& src, const std::string& dst,
              const std::string& index) {
        scf::Block& block = builder.add_block(parent);
        builder.add_reference_memlet(block, builder.add_access(block, src), builder.add_access(block, dst),
                                     {sym::parse(index)}, kRealPointer);
    }
    // dst = *src, for src of the given type.
    scf::Block& move(scf::Sequence& parent, const std::string& src, const std::string& dst,
                     const types::IType& type = kPointerToPointers) {
        scf::Block& block = builder.add_block(parent);
        // The "deref" connector sits on the destination side, which makes this a load through src.
        // The store below has the two connectors swapped.
        builder.add_memlet(block, builder.add_access(block, src), "void", builder.add_access(block, dst),
                           "deref", {sym::zero()}, type);
        return block;
    }
    // *dst = src.
    void store(scf::Sequence& parent, const std::string& src, const std::string& dst) {
        scf::Block& block = builder.add_block(parent);
        builder.add_memlet(block, builder.add_access(block, src), "deref", builder.add_access(block, dst),
                           "void", {sym::zero()}, kPointerToPointers);
    }
    // Clears num units of the buffer to zero. The library helper returns a pair; its second part,
    // the block, is passed on so that a case can add further nodes to it.
    scf::Block& fill(scf::Sequence& parent, const std::string& ptr, const std::string& num) {
        return stdlib::add_memset_block(builder, parent, ptr, sym::zero(), sym::parse(num), kRealPointer,
                                        DebugInfo())
            .second;
    }
    void copy(scf::Sequence& parent, const std::string& src, const std::string& dst) {
        stdlib::add_memcpy_block(builder, parent, src, dst, sym::integer(64), kRealPointer, DebugInfo());
    }
    void stack_buffer(scf::Sequence& parent, const std::string& dst, long size) {
        scf::Block& block = builder.add_block(parent);
        auto& node = builder.add_library_node<stdlib::AllocaNode>(block, DebugInfo(), sym::integer(size));
        builder.add_computational_memlet(block, node, "_ret", builder.add_access(block, dst), {},
                                         kRealPointer);
    }
    // dst[index] = code(sources).
    void compute(scf::Sequence& parent, const std::string& dst, const std::string& index,
                 const std::vector<std::pair<std::string, std::string>>& sources) {
        // One source becomes an assignment, any other number an addition, so callers pass one or
        // two sources.
        add_computation(builder, parent, sources.size() == 1 ? TaskletCode::assign : TaskletCode::fp_add, dst,
                        index, sources);
    }
    // host -> dev through a test transfer of 64 bytes.
    void upload(scf::Sequence& parent, const std::string& host, const std::string& dev, long size = 64) {
        scf::Block& block = builder.add_block(parent);
        // The lifecycle NO_CHANGE keeps the node a plain transfer that neither allocates nor frees
        // the device buffer.
        auto& node = builder.add_library_node<TestOffloadingNode>(
            block, DebugInfo(), offloading::DataTransferDirection::H2D,
            offloading::BufferLifecycle::NO_CHANGE, sym::integer(size));
        builder.add_memlet(block, builder.add_access(block, host), "void", node, node.host_in_conn(), {},
                           kRealPointer);
        // The device pointer enters the node as an input just as the host pointer does: the
        // transfer writes behind the pointer and leaves the pointer itself as it was.
        builder.add_memlet(block, builder.add_access(block, dev), "void", node, node.dev_in_conn(), {},
                           kRealPointer);
    }
    scf::IfElse& branches(scf::Sequence& parent, std::vector<sym::Condition> conditions) {
        scf::IfElse& node = builder.add_if_else(parent);
        for (sym::Condition& condition : conditions) {
            // The cases are added in the order of the conditions, so arm(node, k) is the body that
            // belongs to condition k.
            builder.add_case(node, std::move(condition));
        }
        return node;
    }
    scf::IfElse& split_on_n(scf::Sequence& parent) {
        // The two conditions cover each value of n, which makes the node complete. The second is
        // drawn as "2 <= n" in the expected trees.
        return branches(
            parent, {sym::Lt(sym::symbol("n"), sym::integer(2)), sym::Ge(sym::symbol("n"), sym::integer(2))});
    }
    static scf::Sequence& arm(scf::IfElse& node, std::size_t k) { return node.at(k).first; }
};

// One case, run on its own tree. The drawing names the containers of a block but not its subsets
// or sizes, so two views of X into p with different indices look the same.
struct HoistCase {
    const char* name;
    std::function<void(HoistTree&)> build;
    // The tree after the pass; empty when it must stay as it was.
    const char* after;
};

// Blocks may leave a map at the front or at the back. Most rows that expect no move differ in one
// detail from a shape that does move.
const std::vector<HoistCase> map_cases = {
    {"views free of i leave the front one after the other",
     [](HoistTree& t) {
         auto& m = t.map(t.root, "i", "4");
         // Once this view has left, the next one is at the front and can follow. The drawing keeps
         // their order, p before q.
         t.view(m.root(), "X", "p", "0");
         t.view(m.root(), "Y", "q", "1");
         t.compute(m.root(), "X", "i", {{"p", "i"}, {"q", "i"}});
     },
     "seq({X,p} {Y,q} map i({X,p,q}))"},
    {"a view whose subset uses i stays",
     [](HoistTree& t) {
         auto& m = t.map(t.root, "i", "4");
         // Each iteration needs its own address &X[i], so a single view in front of the map could
         // serve only one of them.
         t.view(m.root(), "X", "p", "i");
         t.compute(m.root(), "Y", "i", {{"p", "0"}});
     },
     ""},
    {"a move leaves the front of a parallel map",
     [](HoistTree& t) {
         auto& m = t.map(t.root, "i", "4", true);
         // The loaded pointer is the same in each iteration, and being at the front it may leave
         // even a parallel map. The memset at the back of a parallel map, further down, may not.
         t.move(m.root(), "pp", "p");
         t.compute(m.root(), "X", "i", {{"p", "i"}});
     },
     "seq({p,pp} map i({X,p}))"},
    {"a move from a pointer that the body writes through stays",
     [](HoistTree& t) {
         auto& m = t.map(t.root, "i", "4");
         t.move(m.root(), "pp", "p");
         t.compute(m.root(), "X", "i", {{"p", "i"}});
         // The store replaces *pp at the end of each iteration: iteration 0 loads the old pointer,
         // iteration 1 already loads q. One load in front would give the old pointer to all four.
         t.store(m.root(), "q", "pp");
     },
     ""},
    {"a view of X[j] with j assigned in the body stays",
     [](HoistTree& t) {
         auto& m = t.map(t.root, "i", "4");
         t.view(m.root(), "X", "p", "j");
         t.compute(m.root(), "Y", "i", {{"p", "0"}});
         // The subset does not name i, yet it varies: iteration 0 views X at the incoming j,
         // iteration 1 at j = 0 + 1 = 1.
         t.builder.add_assignments(m.root(), {{tree_symbols::j, sym::parse("i + 1")}});
     },
     ""},
    {"a pointer advanced from itself stays",
     [](HoistTree& t) {
         auto& m = t.map(t.root, "i", "4");
         // Four iterations advance p by four elements; executed once in front of the map, the view
         // would advance it by one.
         t.view(m.root(), "p", "p", "1");
         t.compute(m.root(), "Y", "i", {{"p", "0"}});
     },
     ""},
    {"a memset at the end of a sequential map goes behind it",
     [](HoistTree& t) {
         auto& m = t.map(t.root, "i", "4");
         t.compute(m.root(), "T", "i", {{"A", ""}});
         // The body touches only A and the local array T, neither of which overlaps acc. Clearing
         // acc once after the last iteration leaves the same memory as clearing it four times.
         t.fill(m.root(), "acc", "64");
     },
     "seq(map i({A,T}) {acc})"},
    {"the same memset in a parallel map stays",
     [](HoistTree& t) {
         auto& m = t.map(t.root, "i", "4", true);
         t.compute(m.root(), "T", "i", {{"A", ""}});
         t.fill(m.root(), "acc", "64");
     },
     ""},
    {"a memset whose buffer another pointer of its type may reach stays at either end",
     [](HoistTree& t) {
         auto& front = t.map(t.root, "i", "4");
         t.fill(front.root(), "acc", "64");
         // X may point into acc. Then the clear in iteration 1 wipes what iteration 0 wrote, while
         // a single clear in front would leave that write standing.
         t.compute(front.root(), "X", "i", {{"A", ""}});
         auto& back = t.map(t.root, "j", "4");
         // At the back the danger is a read: if Y reaches acc, iteration 1 must see the zeros that
         // iteration 0 left, and a memset behind the map would come too late.
         t.compute(back.root(), "T", "j", {{"Y", "j"}});
         t.fill(back.root(), "acc", "64");
     },
     ""},
    {"a memset at the end of a map whose body reads the buffer stays",
     [](HoistTree& t) {
         auto& m = t.map(t.root, "i", "4");
         // Iteration 0 reads the old acc[0] and the later ones read the zero written at the end of
         // the iteration before. With the memset behind the map, all would read the old value.
         t.compute(m.root(), "X", "i", {{"acc", "0"}});
         t.fill(m.root(), "acc", "64");
     },
     ""},
    {"a memset clearing a buffer that the body then accumulates into stays",
     [](HoistTree& t) {
         auto& m = t.map(t.root, "i", "4");
         t.fill(m.root(), "acc", "64");
         // Restarting from zero leaves acc[0] = X[3] after four iterations. With one clear in
         // front, acc[0] would become the sum of X[0] to X[3].
         t.compute(m.root(), "acc", "0", {{"acc", "0"}, {"X", "i"}});
     },
     ""},
    {"a memset whose count names i stays",
     [](HoistTree& t) {
         auto& m = t.map(t.root, "i", "4");
         // The count runs through 0, 1, 2 and 3, so there is no single memset that could replace
         // the four.
         t.fill(m.root(), "acc", "i");
         t.compute(m.root(), "X", "i", {{"Y", "i"}});
     },
     ""},
    {"a memset of a buffer read after a map over 0..n stays: the map may not run",
     [](HoistTree& t) {
         auto& m = t.map(t.root, "i", "n");
         t.fill(m.root(), "acc", "64");
         t.compute(m.root(), "T", "i", {{"A", ""}});
         // For n = 0 the map does not run and this read must see the old acc[0]. A memset moved in
         // front would have cleared it.
         t.compute(t.root, "Y", "0", {{"acc", "0"}});
     },
     ""},
    {"the same memset in a map over 0..4 leaves",
     [](HoistTree& t) {
         auto& m = t.map(t.root, "i", "4");
         t.fill(m.root(), "acc", "64");
         t.compute(m.root(), "T", "i", {{"A", ""}});
         // The read after the map is the same as in the row before; what differs is that 0 < 4
         // guarantees at least one iteration, so the memset would have run anyway.
         t.compute(t.root, "Y", "0", {{"acc", "0"}});
     },
     "seq({acc} map i({A,T}) {Y,acc})"},
    {"a view in a map over 0..n leaves when its pointer is used nowhere else",
     [](HoistTree& t) {
         auto& m = t.map(t.root, "i", "n");
         t.view(m.root(), "X", "p", "0");
         // For n = 0 the moved view sets p needlessly, but nothing outside the map reads p, so the
         // difference cannot be observed.
         t.compute(m.root(), "Y", "i", {{"p", "i"}});
     },
     "seq({X,p} map i({Y,p}))"},
    {"a view in a map over 0..n stays when its pointer is read after the map",
     [](HoistTree& t) {
         auto& m = t.map(t.root, "i", "n");
         t.view(m.root(), "X", "p", "0");
         t.compute(m.root(), "Y", "i", {{"p", "i"}});
         // With n = 0 this read must find the p from before the map, so here the additional view
         // would be noticed.
         t.compute(t.root, "Y", "0", {{"p", "1"}});
     },
     ""},
    {"a copy and an alloca leave a sequential map's front; a single block leaves and the back finds nothing",
     [](HoistTree& t) {
         auto& m = t.map(t.root, "i", "4");
         // Two different kinds of block leave in turn, the alloca first and the copy after it, and
         // the drawing has to show that order.
         t.stack_buffer(m.root(), "q", 64);
         t.copy(m.root(), "X", "acc");
         t.compute(m.root(), "T", "i", {{"acc", "i"}, {"q", "0"}});
         auto& single = t.map(t.root, "j", "4");
         // The only block of the map leaves at the front. The look at the back then meets an empty
         // body and must cope with it, leaving "map j()".
         t.fill(single.root(), "p", "8");
     },
     "seq({q} {X,acc} map i({T,acc,q}) {p} map j())"},
    {"a copy within one buffer stays",
     [](HoistTree& t) {
         auto& m = t.map(t.root, "i", "4");
         // Source and destination are the same container, so the block reads the memory it writes.
         t.copy(m.root(), "acc", "acc");
         t.compute(m.root(), "Y", "i", {{"X", "i"}});
     },
     ""},
    {"a malloc, a tasklet block and an extra access node never move",
     [](HoistTree& t) {
         auto& m = t.map(t.root, "i", "4");
         // The size is constant and nothing here depends on i, so it is the kind of the node that
         // keeps a malloc inside.
         stdlib::add_malloc_block(t.builder, m.root(), "q", sym::integer(8), kRealPointer, DebugInfo());
         t.compute(m.root(), "Y", "i", {{"X", "0"}});
         auto& other = t.map(t.root, "j", "4");
         t.compute(other.root(), "X", "j", {{"Y", "j"}});
         scf::Block& extra = t.fill(other.root(), "acc", "8");
         // An access node without edges makes the block more than a plain memset; moving it would
         // take the additional node along.
         t.builder.add_access(extra, "p");
     },
     ""},
    {"assignment blocks at either end and a body starting with a loop stay",
     [](HoistTree& t) {
         auto& m = t.map(t.root, "i", "4");
         // The front and back blocks of this map are assignments. The map after it has an inner
         // map as its only child, so it offers no block at either end.
         t.builder.add_assignments(m.root(), {{tree_symbols::k, sym::integer(1)}});
         t.compute(m.root(), "Y", "i", {{"X", "0"}});
         t.builder.add_assignments(m.root(), {{tree_symbols::k, sym::integer(2)}});
         auto& outer = t.map(t.root, "j", "4");
         auto& inner = t.map(outer.root(), "k", "2");
         t.compute(inner.root(), "X", "k", {{"Y", "j"}});
     },
     ""},
    {"for, while and reduce loops keep their blocks",
     [](HoistTree& t) {
         auto& loop = t.builder.add_for(t.root, tree_symbols::i, sym::Lt(tree_symbols::i, tree_symbols::c(4)),
                                        sym::zero(), sym::add(tree_symbols::i, sym::one()));
         // The same view would leave a map, as the rows above show. Here it stands at the front of
         // a for loop and then of a while loop, and both must keep it.
         t.view(loop.root(), "X", "p", "0");
         t.compute(loop.root(), "Y", "i", {{"p", "i"}});
         auto& again = t.builder.add_while(t.root);
         t.view(again.root(), "X", "q", "0");
         t.builder.add_break(again.root());
     },
     ""},
};

// For an if/else, a block may leave only when all arms hold an equal one at the same end and the
// conditions cover all values.
const std::vector<HoistCase> if_else_cases = {
    {"equal memsets leave a complete if/else and the second goes",
     [](HoistTree& t) {
         auto& node = t.split_on_n(t.root);
         t.fill(HoistTree::arm(node, 0), "acc", "64");
         t.compute(HoistTree::arm(node, 0), "X", "0", {{"acc", "0"}});
         // One of the two equal memsets is placed in front of the node and this one is dropped.
         // Exactly one arm runs, so acc is still cleared once.
         t.fill(HoistTree::arm(node, 1), "acc", "64");
         t.compute(HoistTree::arm(node, 1), "Y", "0", {{"acc", "1"}});
     },
     "seq({acc} if<n < 2:({X,acc}); 2 <= n:({Y,acc})>)"},
    {"the same memsets in an if/else that is not complete stay",
     [](HoistTree& t) {
         // For n = 3 neither n < 2 nor 5 < n holds and acc keeps its contents; a memset in front
         // of the node would clear it.
         auto& node = t.branches(t.root, {sym::Lt(tree_symbols::n, tree_symbols::c(2)),
                                          sym::Lt(tree_symbols::c(5), tree_symbols::n)});
         t.fill(HoistTree::arm(node, 0), "acc", "64");
         t.fill(HoistTree::arm(node, 1), "acc", "64");
     },
     ""},
    {"memsets of different counts stay",
     [](HoistTree& t) {
         auto& node = t.split_on_n(t.root);
         t.fill(HoistTree::arm(node, 0), "acc", "64");
         t.fill(HoistTree::arm(node, 1), "acc", "32");
     },
     ""},
    {"a move against a view stays",
     [](HoistTree& t) {
         auto& node = t.split_on_n(t.root);
         // Both arms set p, one with the pointer loaded from pp and the other with &X[0], so no
         // single block can stand for both.
         t.move(HoistTree::arm(node, 0), "pp", "p");
         t.view(HoistTree::arm(node, 1), "X", "p", "0");
     },
     ""},
    {"equal views and equal moves leave one after the other",
     [](HoistTree& t) {
         auto& node = t.split_on_n(t.root);
         // After the equal views have left, the equal moves are at the front of both arms and go
         // next. The arms end up empty but the node itself remains.
         for (std::size_t k = 0; k < 2; ++k) {
             t.view(HoistTree::arm(node, k), "X", "p", "2");
             t.move(HoistTree::arm(node, k), "pp", "q");
         }
     },
     "seq({X,p} {pp,q} if<n < 2:(); 2 <= n:()>)"},
    {"an undecidable disjunction counts as incomplete",
     [](HoistTree& t) {
         // The two cases do cover everything: if the first is false then i < 1, and so i < 5. The
         // test needs a condition that holds and still cannot be decided.
         const sym::Condition three = symcore::logical_and({sym::Lt(tree_symbols::n, tree_symbols::c(1)),
                                                            sym::Lt(tree_symbols::i, tree_symbols::c(1)),
                                                            sym::Lt(tree_symbols::j, tree_symbols::c(1))});
         auto& node = t.branches(t.root, {symcore::make_rcp<const symcore::Not>(three),
                                          sym::Lt(tree_symbols::i, tree_symbols::c(5))});
         // Pins down what the case relies on: the completeness check throws here. The pass has to
         // absorb the exception and treat the node as incomplete.
         EXPECT_THROW(node.is_complete(), sym::CNFException);
         t.fill(HoistTree::arm(node, 0), "acc", "64");
         t.fill(HoistTree::arm(node, 1), "acc", "64");
     },
     ""},
    {"a move into a symbol that the conditions read stays",
     [](HoistTree& t) {
         auto& node = t.branches(t.root, {sym::Lt(tree_symbols::k, tree_symbols::c(2)),
                                          sym::Ge(tree_symbols::k, tree_symbols::c(2))});
         for (std::size_t k = 0; k < 2; ++k) {
             // With k = 0 and 5 stored behind pk, the first arm must run. Loading k before the
             // node would make the test see 5 and choose the second arm.
             t.move(HoistTree::arm(node, k), "pk", "k", kIndexPointer);
         }
     },
     ""},
    {"uploads into different device buffers: the second is renamed and the first upload leaves",
     [](HoistTree& t) {
         auto& node = t.split_on_n(t.root);
         t.upload(HoistTree::arm(node, 0), "h", "d0");
         t.compute(HoistTree::arm(node, 0), "X", "0", {{"d0", "0"}});
         t.upload(HoistTree::arm(node, 1), "h", "d1");
         // After the renaming this read has to use d0 as well; the expected tree shows d0 in both
         // arms and no d1.
         t.compute(HoistTree::arm(node, 1), "X", "1", {{"d1", "1"}});
     },
     "seq({d0,h} if<n < 2:({X,d0}); 2 <= n:({X,d0})>)"},
    {"a device buffer read after the if/else is not renamed, and nothing leaves",
     [](HoistTree& t) {
         auto& node = t.split_on_n(t.root);
         t.upload(HoistTree::arm(node, 0), "h", "d0");
         t.upload(HoistTree::arm(node, 1), "h", "d1");
         // Renaming d1 to d0 inside the arm would leave this read with a d1 that received no
         // upload, so the uploads remain different and stay.
         t.compute(t.root, "X", "0", {{"d1", "0"}});
     },
     ""},
    {"uploads of different sizes stay",
     [](HoistTree& t) {
         auto& node = t.split_on_n(t.root);
         t.upload(HoistTree::arm(node, 0), "h", "d0", 64);
         // Host and direction agree, but 32 bytes are not 64. Renaming d1 could not make these two
         // transfers equal.
         t.upload(HoistTree::arm(node, 1), "h", "d1", 32);
     },
     ""},
    {"equal allocas at the end of both branches go behind",
     [](HoistTree& t) {
         auto& node = t.split_on_n(t.root);
         t.compute(HoistTree::arm(node, 0), "X", "0", {{"Y", "0"}});
         // The arms start with different computations, X[0] and X[1], so nothing can leave at the
         // front. The allocas are equal in target and size and meet at the back.
         t.stack_buffer(HoistTree::arm(node, 0), "q", 16);
         t.compute(HoistTree::arm(node, 1), "X", "1", {{"Y", "1"}});
         t.stack_buffer(HoistTree::arm(node, 1), "q", 16);
     },
     "seq(if<n < 2:({X,Y}); 2 <= n:({X,Y})> {q})"},
    {"a complete single case loses its blocks at both ends; a branch emptied at the front has no back",
     [](HoistTree& t) {
         // The condition True makes a node with one case complete, so there is no second arm to
         // compare with. The view is expected in front of the node and the memset behind it.
         auto& both = t.branches(t.root, {sym::__true__()});
         t.view(HoistTree::arm(both, 0), "X", "p", "0");
         t.fill(HoistTree::arm(both, 0), "acc", "8");
         auto& single = t.branches(t.root, {sym::__true__()});
         // The only block leaves at the front, so the search at the back finds an empty arm and
         // must not move anything more.
         t.fill(HoistTree::arm(single, 0), "q", "8");
     },
     "seq({X,p} if<True:()> {acc} {q} if<True:()>)"},
};

void check(const std::vector<HoistCase>& cases) {
    for (const HoistCase& c : cases) {
        SCOPED_TRACE(c.name);
        HoistTree t;
        c.build(t);
        const std::string before = t.shape();
        const bool changed = Hoisting().run(t.builder, t.manager, false);
        // An empty expected text stands for the drawing taken before the run, so rows without a
        // move need not repeat their tree.
        const std::string expected = *c.after == '\0' ? before : c.after;
        EXPECT_EQ(t.shape(), expected);
        // The reported result is compared separately, because a pass that claims a change without
        // making one would pass the comparison of the trees.
        EXPECT_EQ(changed, *c.after != '\0');
        // A new pass on the same tree must find nothing left, so blocks that become movable only
        // after others have left must go in the first run.
        EXPECT_FALSE(Hoisting().run(t.builder, t.manager, false)) << "a second run still moved blocks";
    }
}

TEST(BlockHoisting, OutOfMaps) {
    check(map_cases);
}

TEST(BlockHoisting, OutOfCompleteIfElse) {
    check(if_else_cases);
}

// Validated moves carry the subset [0]; one that names the loop variable anyway is judged as a view is.
TEST(BlockHoisting, MoveWhoseSubsetNamesTheLoopVariableIsNotInvariant) {
    HoistTree t;
    scf::Block& block = t.builder.add_block(t.root);
    // The subset [i] replaces the [0] that the move helper writes, which is why the memlet is
    // added by hand. The tree is not validated and the predicate is called directly, without
    // running the pass.
    t.builder.add_memlet(block, t.builder.add_access(block, "pp"), "void", t.builder.add_access(block, "p"),
                         "deref", {tree_symbols::i}, kPointerToPointers);
    passes::BlockHoisting hoisting(t.builder, t.manager);
    // The block is the only child of the sequence, so nothing else writes pp or p. The answer then
    // depends on the subset alone: variant for i, invariant for j.
    EXPECT_FALSE(hoisting.is_invariant_move(t.root, block.dataflow(), tree_symbols::i));
    EXPECT_TRUE(hoisting.is_invariant_move(t.root, block.dataflow(), tree_symbols::j));
    // A default-constructed symbol names no loop variable, so the i in the subset cannot match it
    // and the move counts as invariant.
    EXPECT_TRUE(hoisting.is_invariant_move(t.root, block.dataflow(), sym::Symbol()));
}

TEST(BlockHoisting, PassName) {
    EXPECT_EQ(Hoisting().name(), "BlockHoisting");
}

}  // namespace
}  // namespace krel::testing::block_hoisting_test
