// The memory adders of the Python builder's native object: the blocks they append and how they wire them,
// and the three helpers with which the front end places allocations.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/types/array.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/ir/types/structure.h"
#include "krel/library_nodes/stdlib/allocation_nodes.h"
#include "krel/library_nodes/stdlib/memory_nodes.h"
#include "krel/python/py_structured_krel_builder.h"

namespace krel::python::memory_adders_test {
namespace {

namespace scf = structured_control_flow;
namespace df = data_flow;
using types::PrimitiveType;

// The expected tables below keep the addresses of these descriptors, as in `&kInt64Pointer`, so
// they have to outlive the tests. Each pointer type is built from a scalar that must be declared
// before it, because initialisation follows the order in the file.
const types::Scalar kInt64(PrimitiveType::Int64);
const types::Scalar kFloat(PrimitiveType::Float);
const types::Pointer kFloatPointer(kFloat);
const types::Pointer kInt64Pointer(kInt64);

// f(N, A: float*) with the locals B (int64*) and i.
void declare(PyStructuredKRELBuilder& builder) {
    // The last flag marks an argument: N and A are arguments, B and i are locals. The
    // hoistable-size cases rest on this split. A and B differ in element type on purpose of
    // comparison: exchanging them in a copy changes the memlet's type as well as its name.
    builder.add_container("N", kInt64, true);
    builder.add_container("A", kFloatPointer, true);
    builder.add_container("B", kInt64Pointer, false);
    builder.add_container("i", kInt64, false);
}

// (container, connector, node is the source, base type) of every memlet of the block, by element id.
struct Wire {
    std::string container;
    std::string connector;
    // True for an output such as Malloc's `_ret`, where the library node writes the container;
    // false for an input such as Free's `_ptr`.
    bool from_node;
    // Borrowed from the memlet or from a constant above, so a Wire must not be used after the
    // builder whose block it describes.
    const types::IType* type;
};

// Flattens a block's dataflow into rows that can be compared by position. Each memlet is expected
// to join one library node and one access node; whichever end is the library node decides the
// direction, and the other end gives the container.
std::vector<Wire> wires(const scf::Block& block) {
    std::vector<const df::Memlet*> memlets;
    for (const df::Memlet& memlet : block.dataflow().edges()) {
        memlets.push_back(&memlet);
    }
    // The callers compare row by row, so the order is fixed by element id and does not depend on
    // the order in which edges() yields the memlets.
    std::sort(memlets.begin(), memlets.end(),
              [](const df::Memlet* a, const df::Memlet* b) { return a->element_id() < b->element_id(); });
    std::vector<Wire> result;
    for (const df::Memlet* memlet : memlets) {
        const bool from_node = dynamic_cast<const df::LibraryNode*>(&memlet->src()) != nullptr;
        // The cast is to a reference, so an end that is no access node throws std::bad_cast and
        // fails the test instead of giving a row with a wrong name.
        const auto& access = dynamic_cast<const df::AccessNode&>(from_node ? memlet->dst() : memlet->src());
        // An empty subset means that the memlet names the container as a whole, without an index
        // into it.
        EXPECT_TRUE(memlet->subset().empty());
        result.push_back({access.data(), from_node ? memlet->src_conn() : memlet->dst_conn(), from_node,
                          &memlet->base_type()});
    }
    return result;
}

// Adds three blocks inside an open loop, then reads them back through the loop's body. This covers
// the place of insertion, the order, the debug info and the wiring in one pass.
TEST(MemoryAdders, BlocksAreWiredWithTheContainersDeclaredTypes) {
    PyStructuredKRELBuilder builder("f");
    declare(builder);
    const DebugInfo info("f.py", "g", 9, 1, 9, 30);
    // With a loop open, the adders must append to its body. Had they used the root, the size check
    // on the loop below would fail.
    builder.begin_for("i", "0", "N", "1", DebugInfo());
    builder.add_malloc_block("B", "8*N", info);
    builder.add_memcpy_block("A", "B", "4*N", info);
    builder.add_free_block("B", info);
    builder.end_for();

    const auto& loop = dynamic_cast<const scf::StructuredLoop&>(builder.subject().root().at(0));
    // Asserted, not just expected, because blocks 0 to 2 are read by index afterwards.
    ASSERT_EQ(loop.root().size(), 3u);
    const auto block = [&](std::size_t index) -> const scf::Block& {
        return dynamic_cast<const scf::Block&>(loop.root().at(index));
    };
    struct Expected {
        const char* code;
        std::vector<Wire> wires;
    };
    const std::vector<Expected> expected = {
        {"Malloc", {{"B", "_ret", true, &kInt64Pointer}}},
        // The source is made and wired first; the destination pointer is an input too.
        {"Memcpy", {{"A", "_src", false, &kFloatPointer}, {"B", "_dst", false, &kInt64Pointer}}},
        {"Free", {{"B", "_ptr", false, &kInt64Pointer}}},
    };
    for (std::size_t k = 0; k < expected.size(); ++k) {
        SCOPED_TRACE(expected[k].code);
        const scf::Block& b = block(k);
        EXPECT_EQ(b.debug_info().start_line(), 9u);
        const auto nodes = b.dataflow().library_nodes();
        // Exactly one library node per block; the next line dereferences begin(), which needs the
        // set not to be empty.
        ASSERT_EQ(nodes.size(), 1u);
        EXPECT_EQ((*nodes.begin())->code().value(), expected[k].code);
        const std::vector<Wire> seen = wires(b);
        // Both lists are indexed with the same counter below, so unequal lengths must end the test
        // here.
        ASSERT_EQ(seen.size(), expected[k].wires.size());
        for (std::size_t w = 0; w < seen.size(); ++w) {
            EXPECT_EQ(seen[w].container, expected[k].wires[w].container);
            EXPECT_EQ(seen[w].connector, expected[k].wires[w].connector);
            EXPECT_EQ(seen[w].from_node, expected[k].wires[w].from_node);
            // Types are compared by value; the memlet need not refer to the very object declared
            // at the top.
            EXPECT_TRUE(*seen[w].type == *expected[k].wires[w].type);
        }
    }
    // Block 1 is the copy. The first star takes the node pointer out of the iterator, the second
    // reaches the node for the cast.
    const auto& copy = dynamic_cast<const stdlib::MemcpyNode&>(**block(1).dataflow().library_nodes().begin());
    EXPECT_EQ(copy.count()->__str__(), "4*N");
    EXPECT_NO_THROW(builder.subject().validate());
}

// These adders take the block from the caller, who is left to do the wiring. Four calls must
// therefore leave four nodes and no edges; an access node made on the side would raise the node
// count to five.
TEST(MemoryAdders, NodeOnlyAddersAddTheNodeAndNothingElse) {
    PyStructuredKRELBuilder builder("f");
    declare(builder);
    scf::Block& block = builder.add_block(DebugInfo());
    const DebugInfo info("f.py", "g", 2, 1, 2, 5);
    const std::vector<df::LibraryNode*> nodes = {
        &builder.add_malloc(block, "8*N", info), &builder.add_memset(block, "255", "N", info),
        &builder.add_memcpy(block, "N + 1", info), &builder.add_free(block, info)};
    // Sizes are printed from symbolic expressions, not from the text passed in: "N + 1" comes back
    // as "1 + N". Memset takes the value before the count but prints the count first, so the pair
    // also shows that "255" and "N" were not exchanged.
    const std::vector<std::string> texts = {"Malloc(8*N)", "Memset(n: N, v: 255)", "Memcpy(n: 1 + N)",
                                            "Free"};
    for (std::size_t k = 0; k < nodes.size(); ++k) {
        EXPECT_EQ(nodes[k]->toStr(), texts[k]);
        EXPECT_EQ(nodes[k]->debug_info().start_line(), 2u);
    }
    EXPECT_EQ(block.dataflow().nodes().size(), nodes.size());
    EXPECT_EQ(block.dataflow().edges().size(), 0u);
}

// A size is hoistable when each symbol in it is an argument. "64" has no symbols and passes, "N +
// i" fails through the local i alone, and "M" fails because no container of that name was
// declared.
TEST(MemoryAdders, HoistableSizesNameOnlyArguments) {
    PyStructuredKRELBuilder builder("f");
    declare(builder);
    const std::vector<std::pair<const char*, bool>> cases = {
        {"8*N", true}, {"64", true}, {"N*N + 4", true}, {"8*i", false}, {"N + i", false}, {"M", false}};
    for (const auto& [size, hoistable] : cases) {
        EXPECT_EQ(builder.is_hoistable_size(size), hoistable) << size;
    }
}

// Covers both an empty root, where the new block becomes the only child, and a root that already
// has children while a loop is open.
TEST(MemoryAdders, RootStartBlockGoesInFrontOfTheRootWhateverScopeIsOpen) {
    PyStructuredKRELBuilder empty("e");
    scf::Block& only = empty.insert_block_at_root_start(DebugInfo("e.py", 1, 1, 1, 2));
    ASSERT_EQ(empty.subject().root().size(), 1u);
    EXPECT_EQ(&empty.subject().root().at(0), &only);
    EXPECT_EQ(only.debug_info().filename(), "e.py");

    PyStructuredKRELBuilder builder("f");
    declare(builder);
    builder.add_block(DebugInfo());
    // The root now holds the plain block and the loop. The insertion shifts them to positions 1
    // and 2, which is why the loop is looked up at index 2 below.
    builder.begin_for("i", "0", "N", "1", DebugInfo());
    scf::Block& first = builder.insert_block_at_root_start(DebugInfo());
    EXPECT_EQ(&builder.subject().root().at(0), &first);
    EXPECT_EQ(builder.subject().root().size(), 3u);
    // The loop scope stays the innermost one.
    EXPECT_EQ(&builder.current_sequence(),
              &dynamic_cast<scf::StructuredLoop&>(builder.subject().root().at(2)).root());
}

// Scalars give their byte count as a plain number: 4 for Float, 8 for Int64, 1 for Bool. Pointers,
// arrays and structures stay a sizeof term around the printed type, so the array of N floats is
// not folded into 4*N.
TEST(MemoryAdders, SizeOfIsANumberForScalarsAndASizeOfTermOtherwise) {
    PyStructuredKRELBuilder builder("f");
    // Declares the members of Pair in the builder; the Structure type below refers to them by name
    // only.
    builder.add_structure("Pair", {&kInt64, &kFloat});
    const types::Array floats(kFloat, symbolic::symbol("N"));
    const types::Structure pair("Pair");
    const types::Scalar boolean(PrimitiveType::Bool);
    const std::vector<std::pair<const types::IType*, std::string>> cases = {
        {&kFloat, "4"},
        {&kInt64, "8"},
        {&boolean, "1"},
        {&kFloatPointer, "sizeof(Pointer(Scalar(14)))"},
        {&floats, "sizeof(Array(Scalar(14), N))"},
        {&pair, "sizeof(Structure(Pair()))"},
    };
    for (const auto& [type, text] : cases) {
        EXPECT_EQ(builder.get_sizeof(*type), text);
    }
}

}  // namespace
}  // namespace krel::python::memory_adders_test
