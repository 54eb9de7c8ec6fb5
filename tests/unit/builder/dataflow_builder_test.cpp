// The data-flow operations of the structured builder: nodes, memlets and blocks with their ids, block
// positions, the base types of tasklet memlets, removal and its refusals, graph copies, and renaming and
// substitution reaching into the tree.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "krel/ir/types/array.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "tests/unit/builder/builder_fixture.h"

namespace {

namespace df = krel::data_flow;
namespace scf = krel::structured_control_flow;
namespace sym = krel::symbolic;
using krel::testing::new_builder;
using krel::testing::refusal_of;
using krel::testing::TestLibraryNode;
using krel::types::PrimitiveType;
using krel::types::Scalar;

const Scalar int32(PrimitiveType::Int32);
const Scalar float64(PrimitiveType::Double);
// These are bare symbols and declare nothing in a function. Loops and subsets can be built from
// them straight away, but a test that validates or renames first adds containers named "i" and "N"
// to its own builder.
const sym::Symbol i = sym::symbol("i");
const sym::Symbol N = sym::symbol("N");

// Collects the ids of the direct children in sequence order, without descending into loops or
// blocks. The result is an ordered vector because the callers check positions as well as
// membership.
std::vector<std::uint64_t> child_ids(const scf::Sequence& sequence) {
    std::vector<std::uint64_t> ids;
    for (std::size_t k = 0; k < sequence.size(); ++k) {
        ids.push_back(sequence.at(k).element_id());
    }
    return ids;
}

// Comparing as a multiset leaves the iteration order of the graph out of the expectation, while an
// id handed out twice still shows up as a mismatch, which a plain set would hide.
std::multiset<std::uint64_t> node_ids(const df::DataFlowGraph& graph) {
    std::multiset<std::uint64_t> ids;
    for (const auto& node : graph.nodes()) {
        ids.insert(node.element_id());
    }
    return ids;
}

// Memlets are gathered apart from nodes, so a test can tell which of the two kinds received which
// ids even though both draw on one counter.
std::multiset<std::uint64_t> memlet_ids(const df::DataFlowGraph& graph) {
    std::multiset<std::uint64_t> ids;
    for (const auto& memlet : graph.edges()) {
        ids.insert(memlet.element_id());
    }
    return ids;
}

// Pins the numbering that the other tests rely on when they spell out ids in comments and refusal
// messages. Containers take no id: two are added here before the block, and the block still gets
// 1.
TEST(DataflowBuilder, EveryNewElementTakesTheNextId) {
    auto builder = new_builder();
    builder.add_container("a", float64);
    builder.add_container("b", float64);
    auto& block = builder.add_block(builder.subject().root());
    auto& a = builder.add_access(block, "a");
    auto& b = builder.add_access(block, "b");
    // No container "c" exists, and the access node is created all the same. The container is
    // looked up later, when a memlet has to derive its base type from it.
    auto& c = builder.add_access(block, "c");
    auto& memlet = builder.add_memlet(block, a, "void", b, "ref", {}, float64);
    EXPECT_EQ(block.element_id(), 1u);
    EXPECT_EQ(a.element_id(), 2u);
    EXPECT_EQ(b.element_id(), 3u);
    EXPECT_EQ(c.element_id(), 4u);
    EXPECT_EQ(memlet.element_id(), 5u);
    EXPECT_EQ(&memlet.src(), &a);
    EXPECT_EQ(&memlet.dst(), &b);
    EXPECT_EQ(&a.get_parent(), &block.dataflow());

    auto& constant = builder.add_constant(block, "1.5", float64);
    auto& tasklet = builder.add_tasklet(block, df::TaskletCode::fp_add, "_out", {"_in1", "_in2"});
    // The arguments after the debug info describe the node itself: output connectors, input
    // connectors, and a flag that comes back through side_effect().
    auto& library = builder.add_library_node<TestLibraryNode>(block, krel::DebugInfo("f.py", 3, 1, 3, 9),
                                                              std::vector<std::string>{"_out"},
                                                              std::vector<std::string>{"_in"}, true);
    EXPECT_EQ(constant.element_id(), 6u);
    EXPECT_EQ(constant.type(), float64);
    EXPECT_EQ(tasklet.element_id(), 7u);
    EXPECT_EQ(library.element_id(), 8u);
    EXPECT_TRUE(library.side_effect());
    EXPECT_EQ(library.debug_info().start_line(), 3u);
    // Three access nodes, the constant, the tasklet and the library node make six. The memlet took
    // id 5 from the same counter but is not a node.
    EXPECT_EQ(block.dataflow().nodes().size(), 6u);
}

// The trailing numbers are the ids each call hands out. Since ids follow creation order and not
// position, the id lists below show exactly where each block landed.
TEST(DataflowBuilder, BlocksGoWhereTheirPositionSays) {
    auto builder = new_builder();
    auto& root = builder.subject().root();
    auto& first = builder.add_block(root);  // 1
    auto& last = builder.add_block(root);   // 2
    builder.add_block_before(root, first);  // 3
    builder.add_block_after(root, last);    // 4
    builder.add_block_after(root, first);   // 5
    EXPECT_EQ(child_ids(root), (std::vector<std::uint64_t>{3, 1, 5, 2, 4}));
    // The children are now 3 1 5 2 4. Index 0 puts 6 in front, index 6 equals the new size and so
    // appends 7, -10 appends 8, and index 2 pushes block 1 to the right to make room for 9.
    builder.add_block_at(root, 0);    // 6
    builder.add_block_at(root, 6);    // 7
    builder.add_block_at(root, -10);  // 8
    builder.add_block_at(root, 2);    // 9
    EXPECT_EQ(child_ids(root), (std::vector<std::uint64_t>{6, 3, 9, 1, 5, 2, 4, 7, 8}));
    for (std::size_t k = 0; k < root.size(); ++k) {
        EXPECT_EQ(root.at(k).get_parent(), &root);
    }

    // Refusals take no id and add nothing.
    auto& loop = builder.add_for(root, i, sym::Lt(i, N), sym::zero(), sym::add(i, sym::one()));  // 10, 11
    auto& inner = builder.add_block(loop.root());                                                // 12
    // Taken after the last successful insertion, so that comparing it again below shows that no
    // refused call used up an id on its way to failing.
    const auto counter = builder.function().element_counter();
    EXPECT_EQ(refusal_of([&] { builder.add_block_before(root, inner); }),
              "StructuredKRELBuilder: Child not found");
    // The loop's body is a descendant of the root but not a direct child. The lookup does not
    // search deeper, so both the body and a block inside it are refused as anchors.
    EXPECT_EQ(refusal_of([&] { builder.add_block_after(root, loop.root()); }),
              "StructuredKRELBuilder: Child not found");
    // Negative indices do not count back from the end: -10 is the one negative value accepted, so
    // -1 and -11 fail. With ten children, 10 would still append and 11 is the first index too
    // large.
    for (int index : {-1, -11, 11, 100}) {
        EXPECT_EQ(refusal_of([&] { builder.add_block_at(root, index); }),
                  "StructuredKRELBuilder: Index out of range: position " + std::to_string(index) +
                      " in sequence #0 with 10 children (0 to 10, or -10 to append)");
    }
    EXPECT_EQ(builder.function().element_counter(), counter);
    EXPECT_EQ(root.size(), 10u);
}

// A graph of three nodes and two memlets: x into a tasklet into y.
struct SourceGraph {
    // Declared first so that it exists before the constructor body fills it. The pointers below
    // refer to elements the builder holds, so they are usable only as long as this builder lives.
    krel::builder::StructuredKRELBuilder builder = new_builder();
    scf::Block* block = nullptr;
    df::AccessNode* x = nullptr;
    df::Tasklet* tasklet = nullptr;
    df::AccessNode* y = nullptr;

    // The ids come out as block 1, x 2, tasklet 3, y 4, and the two memlets 5 and 6. The subset
    // uses i and the array type uses N although neither is a container yet; tests add them when
    // they need them.
    SourceGraph() {
        builder.add_container("x", krel::types::Array(float64, N));
        builder.add_container("y", float64);
        block = &builder.add_block(builder.subject().root());
        x = &builder.add_access(*block, "x", krel::DebugInfo("f.py", 1, 1, 1, 5));
        tasklet = &builder.add_tasklet(*block, df::TaskletCode::assign, "_out", {"_in"});
        y = &builder.add_access(*block, "y");
        builder.add_computational_memlet(*block, *x, *tasklet, "_in", {i});
        builder.add_computational_memlet(*block, *tasklet, "_out", *y, {});
    }
};

// The copy gets its block id first, then ids for all nodes, then for all memlets. With the counter
// at 6, the block is 7, the nodes are 8 to 10 and the memlets 11 and 12.
TEST(DataflowBuilder, CopiedGraphsTakeNodeIdsFirstThenMemletIds) {
    SourceGraph source;
    auto& builder = source.builder;
    const auto counter = builder.function().element_counter();  // 6
    const auto source_nodes = node_ids(source.block->dataflow());
    const auto source_memlets = memlet_ids(source.block->dataflow());

    auto& copy = builder.add_block_after(builder.subject().root(), *source.block, source.block->dataflow());
    EXPECT_EQ(copy.element_id(), counter + 1);
    EXPECT_EQ(node_ids(copy.dataflow()),
              (std::multiset<std::uint64_t>{counter + 2, counter + 3, counter + 4}));
    EXPECT_EQ(memlet_ids(copy.dataflow()), (std::multiset<std::uint64_t>{counter + 5, counter + 6}));
    // Copying must leave the source graph as it was, with its own elements and ids, so both sets
    // are compared with those taken beforehand.
    EXPECT_EQ(node_ids(source.block->dataflow()), source_nodes);
    EXPECT_EQ(memlet_ids(source.block->dataflow()), source_memlets);
    EXPECT_EQ(child_ids(builder.subject().root()), (std::vector<std::uint64_t>{1, counter + 1}));

    // The copies keep what they carry and hang together in the new graph.
    std::set<std::string> seen;
    for (const auto& memlet : copy.dataflow().edges()) {
        // A copied memlet must join the copied nodes. An endpoint still pointing at the source
        // graph would keep the node and edge counts right and show only in these parent checks.
        EXPECT_EQ(&memlet.get_parent(), &copy.dataflow());
        EXPECT_EQ(&memlet.src().get_parent(), &copy.dataflow());
        EXPECT_EQ(&memlet.dst().get_parent(), &copy.dataflow());
        if (memlet.dst_conn() == "_in") {
            const auto& x = dynamic_cast<const df::AccessNode&>(memlet.src());
            EXPECT_EQ(x.data(), "x");
            EXPECT_EQ(x.debug_info().start_column(), 1u);
            EXPECT_EQ(x.debug_info().end_column(), 5u);
            ASSERT_EQ(memlet.subset().size(), 1u);
            EXPECT_TRUE(sym::eq(memlet.subset()[0], i));
            EXPECT_EQ(memlet.base_type(), krel::types::Array(float64, N));
        }
        // Recording both connector pairs also guards the loop itself: if there were no edges, or
        // none ending in "_in", the checks above would be skipped silently, but this set would
        // then differ.
        seen.insert(memlet.src_conn() + ">" + memlet.dst_conn());
    }
    EXPECT_EQ(seen, (std::set<std::string>{"void>_in", "_out>void"}));
    EXPECT_EQ(copy.dataflow().topological_sort().size(), 3u);
    // The copied subset mentions i, so a container for it is added before the whole function is
    // validated.
    builder.add_container("i", int32);
    // The size of the arrays x holds.
    builder.add_container("N", int32);
    EXPECT_NO_THROW(builder.subject().validate());

    // A graph copied into itself comes out twice.
    builder.add_dataflow(copy.dataflow(), copy);
    EXPECT_EQ(copy.dataflow().nodes().size(), 6u);
    EXPECT_EQ(copy.dataflow().edges().size(), 4u);
    EXPECT_EQ(copy.dataflow().weakly_connected_components().first, 2u);

    // Before the first child, with a graph.
    auto& front = builder.add_block_before(builder.subject().root(), *source.block, source.block->dataflow());
    EXPECT_EQ(&builder.subject().root().at(0), &front);
    EXPECT_EQ(front.dataflow().nodes().size(), 3u);
    auto& back = builder.add_block(builder.subject().root(), source.block->dataflow());
    EXPECT_EQ(&builder.subject().root().at(3), &back);
    EXPECT_EQ(back.dataflow().edges().size(), 2u);
}

// Without an explicit base type, the memlet takes the full type of the container, or of the
// constant. The subset is applied to that type only to check that a scalar is reached; the reduced
// type is not what gets stored.
TEST(DataflowBuilder, TaskletMemletsTakeTheContainerTypeAndNeedAScalarElement) {
    auto builder = new_builder();
    const krel::types::Array array(float64, N);
    builder.add_container("A", array);
    builder.add_container("s", float64);
    builder.add_container("p", krel::types::Pointer(float64));
    auto& block = builder.add_block(builder.subject().root());
    auto& A = builder.add_access(block, "A");
    auto& s = builder.add_access(block, "s");
    auto& p = builder.add_access(block, "p");
    auto& q = builder.add_access(block, "q");
    auto& one = builder.add_constant(block, "1", int32);
    auto& tasklet = builder.add_tasklet(block, df::TaskletCode::fp_add, "_out", {"_in1", "_in2"});

    auto& element = builder.add_computational_memlet(block, A, tasklet, "_in1", {i});
    EXPECT_EQ(element.base_type(), array);
    EXPECT_EQ(element.src_conn(), "void");
    EXPECT_EQ(element.dst_conn(), "_in1");
    EXPECT_EQ(element.type(), df::MemletType::Computational);
    auto& constant = builder.add_computational_memlet(block, one, tasklet, "_in2", {});
    EXPECT_EQ(constant.base_type(), int32);
    // This is a second memlet into "_in2", which the builder accepts. One subscript leads through
    // the pointer to a double, while the base type stays the pointer.
    auto& pointee = builder.add_computational_memlet(block, p, tasklet, "_in2", {i});
    EXPECT_EQ(pointee.base_type(), krel::types::Pointer(float64));
    auto& out = builder.add_computational_memlet(block, tasklet, "_out", s, {});
    EXPECT_EQ(out.base_type(), float64);
    EXPECT_EQ(out.dst_conn(), "void");

    const auto memlets = block.dataflow().edges().size();
    const auto counter = builder.function().element_counter();
    // With an empty subset the type stays as it is: an array for A and a pointer for p. Neither is
    // a scalar, so reading and writing are refused alike.
    EXPECT_EQ(refusal_of([&] { builder.add_computational_memlet(block, A, tasklet, "_in1", {}); }),
              "Computational memlet must have a scalar type");
    EXPECT_EQ(refusal_of([&] { builder.add_computational_memlet(block, tasklet, "_out", p, {}); }),
              "Computational memlet must have a scalar type");
    // Here the access node for the undeclared q finally matters, because deriving a base type
    // needs the container's type.
    EXPECT_EQ(refusal_of([&] { builder.add_computational_memlet(block, q, tasklet, "_in1", {}); }),
              "Type: Container q not found");
    // A scalar cannot take a subscript. Only the fact of a refusal is checked, not its wording.
    EXPECT_NE(refusal_of([&] { builder.add_computational_memlet(block, s, tasklet, "_in1", {i}); }), "");
    EXPECT_EQ(block.dataflow().edges().size(), memlets);
    EXPECT_EQ(builder.function().element_counter(), counter);

    // With an explicit base type nothing is derived or checked.
    auto& explicit_type = builder.add_computational_memlet(block, A, tasklet, "_in1", {}, float64);
    EXPECT_EQ(explicit_type.base_type(), float64);
    auto& library = builder.add_library_node<TestLibraryNode>(
        block, krel::DebugInfo(), std::vector<std::string>{"_out"}, std::vector<std::string>{"_in"});
    auto& written = builder.add_computational_memlet(block, library, "_out", A, {i}, array);
    EXPECT_EQ(written.src_conn(), "_out");
    EXPECT_EQ(written.dst_conn(), "void");
}

TEST(DataflowBuilder, ReferenceAndDereferenceMemlets) {
    auto builder = new_builder();
    const krel::types::Pointer pointer(float64);
    builder.add_container("A", krel::types::Array(float64, N));
    builder.add_container("p", pointer);
    builder.add_container("v", float64);
    auto& block = builder.add_block(builder.subject().root());
    auto& A = builder.add_access(block, "A");
    auto& p = builder.add_access(block, "p");
    auto& v = builder.add_access(block, "v");

    // The caller names no connectors. The kind of memlet fixes them, with "ref" at the destination
    // end.
    auto& reference = builder.add_reference_memlet(block, A, p, {i}, krel::types::Array(float64, N));
    EXPECT_EQ(reference.type(), df::MemletType::Reference);
    EXPECT_EQ(reference.src_conn(), "void");
    EXPECT_EQ(reference.dst_conn(), "ref");

    // The flag says which end is dereferenced. With true it is the source, a load through p, and
    // "deref" sits at the destination; with false it is the destination, a store through p, and
    // "deref" sits at the source.
    auto& load = builder.add_dereference_memlet(block, p, v, true, pointer);
    EXPECT_EQ(load.type(), df::MemletType::Dereference_Src);
    EXPECT_EQ(load.src_conn(), "void");
    EXPECT_EQ(load.dst_conn(), "deref");
    auto& store = builder.add_dereference_memlet(block, v, p, false, pointer);
    EXPECT_EQ(store.type(), df::MemletType::Dereference_Dst);
    EXPECT_EQ(store.src_conn(), "deref");
    EXPECT_EQ(store.dst_conn(), "void");
    for (const df::Memlet* memlet : {&load, &store}) {
        // No subset was passed in either call; the builder supplies the single index zero itself.
        ASSERT_EQ(memlet->subset().size(), 1u);
        EXPECT_TRUE(sym::eq(memlet->subset()[0], sym::zero()));
        EXPECT_EQ(memlet->base_type(), pointer);
    }
}

// The ids in the messages follow from the setup: blocks 1 and 2, a 3, b 4, elsewhere 5, and the
// memlet 6.
TEST(DataflowBuilder, RemovalNeedsANodeWithoutMemletsInTheBlocksOwnGraph) {
    auto builder = new_builder();
    builder.add_container("a", float64);
    builder.add_container("b", float64);
    auto& block = builder.add_block(builder.subject().root());
    auto& other = builder.add_block(builder.subject().root());
    auto& a = builder.add_access(block, "a");
    auto& b = builder.add_access(block, "b");
    // It names the same container as node a but lives in the other block's graph. Membership goes
    // by the node itself, not by the container it refers to.
    auto& elsewhere = builder.add_access(other, "a");
    auto& memlet = builder.add_memlet(block, a, "void", b, "ref", {}, float64);

    EXPECT_EQ(refusal_of([&] { builder.remove_node(block, a); }),
              "StructuredKRELBuilder: Node #3 still has memlets and cannot be removed");
    EXPECT_EQ(refusal_of([&] { builder.remove_node(block, elsewhere); }),
              "StructuredKRELBuilder: Node #5 is not in the block's graph");
    EXPECT_EQ(refusal_of([&] { builder.remove_memlet(other, memlet); }),
              "StructuredKRELBuilder: Memlet #6 is not in the block's graph");
    EXPECT_EQ(refusal_of([&] { builder.add_memlet(block, a, "void", elsewhere, "ref", {}, float64); }),
              "StructuredKRELBuilder: Node #5 is not in the block's graph");
    // The tasklet is created while the arguments are evaluated, before the refusal. It therefore
    // takes id 7 and stays in the first block even though the memlet is never added.
    EXPECT_EQ(refusal_of([&] {
                  builder.add_computational_memlet(
                      other, elsewhere, builder.add_tasklet(block, df::TaskletCode::assign, "_out", {"_in"}),
                      "_in", {});
              }),
              "StructuredKRELBuilder: Node #7 is not in the block's graph");
    EXPECT_EQ(block.dataflow().edges().size(), 1u);
    EXPECT_EQ(other.dataflow().edges().size(), 0u);

    // The memlet has to go first. Once it is removed, a has no memlets left and the removal
    // refused above succeeds.
    builder.remove_memlet(block, memlet);
    EXPECT_EQ(block.dataflow().edges().size(), 0u);
    EXPECT_EQ(block.dataflow().out_degree(a), 0u);
    EXPECT_EQ(block.dataflow().in_degree(b), 0u);
    builder.remove_node(block, a);
    // What remains is b and the tasklet left behind by the refused call.
    EXPECT_EQ(block.dataflow().nodes().size(), 2u);
    EXPECT_EQ(block.dataflow().topological_sort().size(), 2u);
}

TEST(DataflowBuilder, RenamingReachesIntoTheTree) {
    SourceGraph source;
    auto& builder = source.builder;
    // The first flag makes N an argument of the function, which lets the test check that the
    // argument list follows the rename.
    builder.add_container("N", int32, true, false);
    builder.add_container("i", int32);
    auto& loop =
        builder.add_for(builder.subject().root(), i, sym::Lt(i, N), sym::zero(), sym::add(i, sym::one()));

    builder.rename_container("x", "x2");
    EXPECT_EQ(source.x->data(), "x2");
    builder.rename_container("N", "M");
    const auto M = sym::symbol("M");
    EXPECT_TRUE(sym::eq(loop.condition(), sym::Lt(i, M)));
    // Renaming N changes the loop condition and the argument list but not the sizes inside
    // container types, so x2 is still an array of N elements at this point.
    EXPECT_EQ(builder.function().type("x2"), krel::types::Array(float64, N));
    EXPECT_EQ(builder.function().arguments(), std::vector<std::string>{"M"});
    // The source block stands beside the loop, not inside it. The rename still has to reach its
    // memlet subset, since it applies to the whole function and not to the loop's scope.
    builder.rename_container("i", "k");
    const auto k = sym::symbol("k");
    EXPECT_TRUE(sym::eq(loop.indvar(), k));
    for (const auto& memlet : source.block->dataflow().edges()) {
        // The memlet into y has an empty subset, so element 0 may be read only on the one that
        // ends in "_in".
        if (memlet.dst_conn() == "_in") {
            EXPECT_TRUE(sym::eq(memlet.subset()[0], k));
        }
    }

    // A refused rename leaves the tree alone too.
    EXPECT_NE(refusal_of([&] { builder.rename_container("k", "y"); }), "");
    EXPECT_TRUE(sym::eq(loop.indvar(), k));

    // Substitution reaches the types of the function and the tree.
    builder.replace_symbols(N, M);
    EXPECT_EQ(builder.function().type("x2"), krel::types::Array(float64, M));
    // The map form substitutes an expression and not just another name, so the subset k becomes
    // the constant 0.
    builder.replace_symbols(sym::ExpressionMap{{k, sym::integer(0)}});
    for (const auto& memlet : source.block->dataflow().edges()) {
        if (memlet.dst_conn() == "_in") {
            EXPECT_TRUE(sym::eq(memlet.subset()[0], sym::zero()));
        }
    }
}

}  // namespace
