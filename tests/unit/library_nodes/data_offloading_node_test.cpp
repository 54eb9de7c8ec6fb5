// The data-offloading base as the transfer passes see it: connectors per direction and lifecycle,
// comparisons, pointer use, edge verdicts, the removal of steps and the shared JSON members.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core_fixture.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/exceptions.h"
#include "krel/library_nodes/offloading/data_offloading_node.h"
#include "krel/library_nodes/registration.h"
#include "krel/serializer/json_serializer.h"
#include "krel/symbolic/symbolic.h"
#include "krel/testing/offloading_node.h"

namespace krel::offloading::testing {
namespace {

using D = DataTransferDirection;
using L = BufferLifecycle;
using data_flow::core_testing::CalleeFunction;
using data_flow::core_testing::kDoublePointer;
using symbolic::parse;

// A reference to the shared code object, which serves here both as the key for registering the
// serializer and as the code handed to the second node of each comparison row.
const StringEnum& kTestOffloading = krel::testing::kTestOffloadingCode;
using krel::testing::TestOffloadingNode;
using krel::testing::TestOffloadingNodeSerializer;

// Kept an aggregate so that the tables can write {D::H2D, L::ALLOC} in place, direction first.
struct Pair {
    D direction;
    L lifecycle;
};

// An empty size text gives the node a null expression and never reaches the parser. The node
// belongs to the block of f, so the returned reference is good only while f lives.
TestOffloadingNode& add(CalleeFunction& f, Pair pair, const std::string& size = "N") {
    return f.builder.add_library_node<TestOffloadingNode>(
        *f.block, DebugInfo(), pair.direction, pair.lifecycle,
        size.empty() ? symbolic::Expression() : parse(size));
}

// The nine rows are all pairs of three directions and three lifecycles. "_hst" is an input for
// either transfer, also D2H, because the node takes the host pointer and writes through it. "_dev"
// is an input when a buffer exists beforehand and an output only with ALLOC, so D2H ALLOC has it
// on both sides.
TEST(DataOffloadingConnectors, FollowFromDirectionAndLifecycle) {
    const struct {
        Pair pair;
        std::vector<std::string> inputs;
        std::vector<std::string> outputs;
        // Positions in the two lists above, -1 where the connector is missing. H2D NO_CHANGE has
        // the inputs "_hst", "_dev", hence device 1 and host 0; in NONE FREE "_dev" stands alone
        // and moves to 0.
        int device_input, host_input, device_output;
    } cases[] = {
        {{D::H2D, L::ALLOC}, {"_hst"}, {"_dev"}, -1, 0, 0},
        {{D::H2D, L::NO_CHANGE}, {"_hst", "_dev"}, {}, 1, 0, -1},
        {{D::H2D, L::FREE}, {"_hst", "_dev"}, {}, 1, 0, -1},
        {{D::D2H, L::ALLOC}, {"_hst", "_dev"}, {"_dev"}, 1, 0, 0},
        {{D::D2H, L::NO_CHANGE}, {"_hst", "_dev"}, {}, 1, 0, -1},
        {{D::D2H, L::FREE}, {"_hst", "_dev"}, {}, 1, 0, -1},
        {{D::NONE, L::ALLOC}, {}, {"_dev"}, -1, -1, 0},
        {{D::NONE, L::NO_CHANGE}, {}, {}, -1, -1, -1},
        {{D::NONE, L::FREE}, {"_dev"}, {}, 0, -1, -1},
    };
    for (const auto& c : cases) {
        CalleeFunction f;
        const TestOffloadingNode& node = add(f, c.pair);
        SCOPED_TRACE(node.toStr());
        EXPECT_EQ(node.inputs(), c.inputs);
        EXPECT_EQ(node.outputs(), c.outputs);
        // The static functions must agree with the instance, as the removal test below takes its
        // expected connectors from them.
        EXPECT_EQ(DataOffloadingNode::input_conns(c.pair.direction, c.pair.lifecycle), c.inputs);
        EXPECT_EQ(DataOffloadingNode::output_conns(c.pair.direction, c.pair.lifecycle), c.outputs);
        EXPECT_EQ(node.dev_ptr_input_idx(), c.device_input);
        EXPECT_EQ(node.host_ptr_input_idx(), c.host_input);
        EXPECT_EQ(node.dev_ptr_output_idx(), c.device_output);
        // An index of -1 and a throwing name accessor go together, so a caller tests the index
        // before asking for the name.
        if (c.device_input < 0) {
            EXPECT_THROW(node.dev_in_conn(), std::out_of_range);
        } else {
            EXPECT_EQ(node.dev_in_conn(), "_dev");
        }
        if (c.host_input < 0) {
            EXPECT_THROW(node.host_in_conn(), std::out_of_range);
        } else {
            EXPECT_EQ(node.host_in_conn(), "_hst");
        }
        if (c.device_output < 0) {
            EXPECT_THROW(node.dev_out_conn(), std::out_of_range);
        } else {
            EXPECT_EQ(node.dev_out_conn(), "_dev");
        }
        // Expected of every row, even NONE NO_CHANGE with no connectors at all: the side effect
        // does not depend on the pair.
        EXPECT_TRUE(node.side_effect());
        EXPECT_EQ(node.implementation_type().value(), "");
        EXPECT_TRUE(symbolic::eq(node.flop(), symbolic::zero()));
    }
}

// The text carries the element id, the direction and the lifecycle but not the size, so two nodes
// that differ only in size read alike apart from their ids.
TEST(DataOffloadingNode, TextSymbolsAndReplacement) {
    CalleeFunction f;
    TestOffloadingNode& node = add(f, {D::H2D, L::ALLOC}, "4*N");
    EXPECT_EQ(node.toStr(), "TestOffloading #" + std::to_string(node.element_id()) + " H2D ALLOC");
    const TestOffloadingNode& out = add(f, {D::D2H, L::FREE});
    EXPECT_EQ(out.toStr(), "TestOffloading #" + std::to_string(out.element_id()) + " D2H FREE");
    ASSERT_EQ(node.symbols().size(), 1u);
    // The substitution happens inside the stored size: 4*N becomes 4*(M + 1). The results are
    // compared symbolically, so another form such as 4*M + 4 would pass as well, and the
    // allocation size has to follow.
    node.replace(symbolic::symbol("N"), parse("M + 1"));
    EXPECT_TRUE(symbolic::eq(node.size(), parse("4*(M + 1)")));
    EXPECT_TRUE(symbolic::eq(node.alloc_size(), node.size()));
    // A null size must survive both replace and symbols: it stays null and yields an empty set.
    TestOffloadingNode& unsized = add(f, {D::NONE, L::NO_CHANGE}, "");
    unsized.replace(symbolic::symbol("N"), parse("M"));
    EXPECT_TRUE(unsized.size().is_null());
    EXPECT_TRUE(unsized.symbols().empty());
    EXPECT_EQ(unsized.toStr(), "TestOffloading #" + std::to_string(unsized.element_id()) + " NONE NO_CHANGE");
}

// Compatible means the same code and equal sizes. Equal also asks for the same direction and
// lifecycle, redundant for the opposite of both: H2D ALLOC against D2H FREE cancels, against D2H
// NO_CHANGE it does not, since NO_CHANGE is only its own opposite. That is why NONE NO_CHANGE
// twice is equal and redundant at once, while H2D NO_CHANGE twice is merely equal. Two null sizes
// match; a null and N do not.
TEST(DataOffloadingComparisons, CompatibilityEqualityAndRedundancy) {
    // Declared outside the loop so that it outlives the nodes built with it.
    const StringEnum other_code("OtherOffloading");
    const struct {
        const char* name;
        Pair a;
        std::string size_a;
        Pair b;
        std::string size_b;
        bool same_code;
        bool compatible, equal, redundant;
    } cases[] = {
        {"alloc-in and copy-out-free cancel",
         {D::H2D, L::ALLOC},
         "N",
         {D::D2H, L::FREE},
         "N",
         true,
         true,
         false,
         true},
        {"alloc-in and plain copy-out do not",
         {D::H2D, L::ALLOC},
         "N",
         {D::D2H, L::NO_CHANGE},
         "N",
         true,
         true,
         false,
         false},
        {"two plain nodes cancel",
         {D::NONE, L::NO_CHANGE},
         "N",
         {D::NONE, L::NO_CHANGE},
         "N",
         true,
         true,
         true,
         true},
        {"the same step twice",
         {D::H2D, L::NO_CHANGE},
         "N",
         {D::H2D, L::NO_CHANGE},
         "N",
         true,
         true,
         true,
         false},
        {"two nodes without size", {D::H2D, L::ALLOC}, "", {D::H2D, L::ALLOC}, "", true, true, true, false},
        {"a size and none", {D::H2D, L::ALLOC}, "N", {D::H2D, L::ALLOC}, "", true, false, false, false},
        {"other sizes", {D::H2D, L::ALLOC}, "N", {D::D2H, L::FREE}, "M", true, false, false, false},
        {"other codes", {D::H2D, L::ALLOC}, "N", {D::D2H, L::FREE}, "N", false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CalleeFunction f;
        const TestOffloadingNode& a = add(f, c.a, c.size_a);
        // Built without the helper above, which has no way to pass a code; node a keeps the
        // default one.
        const TestOffloadingNode& b = f.builder.add_library_node<TestOffloadingNode>(
            *f.block, DebugInfo(), c.b.direction, c.b.lifecycle,
            c.size_b.empty() ? symbolic::Expression() : parse(c.size_b),
            c.same_code ? kTestOffloading : other_code);
        EXPECT_EQ(a.is_compatible_with(b), c.compatible);
        EXPECT_EQ(a.equal_with(b), c.equal);
        EXPECT_EQ(a.redundant_with(b), c.redundant);
        // Redundancy must hold in both orders, whichever of the two nodes a pass meets first.
        EXPECT_EQ(b.redundant_with(a), c.redundant);
    }
}

// The input number is a position in the node's input list, so its meaning shifts with the pair: 1
// is "_dev" for D2H NO_CHANGE but past the end for H2D ALLOC. H2D reads the host side and writes
// the device side, D2H the reverse, and D2H FREE leaves the device pointer invalid.
TEST(DataOffloadingNode, PointerUseOfEachInput) {
    // None stands for an empty handle. It is the answer for numbers out of range, -1 included,
    // which must not throw, and also for the one input of NONE FREE.
    enum Meta { None, ReadOnly, WriteOnly, Invalidate };
    const struct {
        Pair pair;
        int input;
        Meta meta;
    } cases[] = {
        {{D::H2D, L::ALLOC}, 0, ReadOnly},      {{D::H2D, L::NO_CHANGE}, 0, ReadOnly},
        {{D::H2D, L::NO_CHANGE}, 1, WriteOnly}, {{D::D2H, L::NO_CHANGE}, 1, ReadOnly},
        {{D::D2H, L::NO_CHANGE}, 0, WriteOnly}, {{D::D2H, L::FREE}, 0, WriteOnly},
        {{D::D2H, L::FREE}, 1, Invalidate},     {{D::NONE, L::FREE}, 0, None},
        {{D::H2D, L::ALLOC}, 1, None},          {{D::D2H, L::NO_CHANGE}, 2, None},
        {{D::D2H, L::NO_CHANGE}, -1, None},
    };
    for (const auto& c : cases) {
        CalleeFunction f;
        const TestOffloadingNode& node = add(f, c.pair);
        SCOPED_TRACE(node.toStr() + " input " + std::to_string(c.input));
        const data_flow::PointerAccessMetaHandle meta = node.pointer_access_type(c.input);
        if (c.meta == None) {
            EXPECT_FALSE(meta);
            continue;
        }
        // Fatal, because the lines below dereference the handle; a failure here ends the test and
        // skips the remaining rows.
        ASSERT_TRUE(meta);
        EXPECT_EQ(meta->invalidated_after(), c.meta == Invalidate);
        if (c.meta != Invalidate) {
            EXPECT_TRUE(meta->no_capture());
            EXPECT_EQ(meta->may_contain_reads(), c.meta == ReadOnly);
            EXPECT_EQ(meta->may_contain_writes(), c.meta == WriteOnly);
        }
    }
}

// A block with the node wired as its connectors say: "h" into "_hst", "d" into "_dev", "_dev" out to "e"
// (twice when asked).
struct Wired {
    // The number of device outputs counts only for nodes that have an output connector; for the
    // others no out edge is made, whatever is passed.
    Wired(Pair pair, int device_outputs = 1) : node(add(f, pair)) {
        f.builder.add_container("h", kDoublePointer);
        f.builder.add_container("d", kDoublePointer);
        f.builder.add_container("e", kDoublePointer);
        auto& b = f.builder;
        // Inputs are wired before outputs, and this order decides which memlet a lookup by
        // connector finds first.
        for (const std::string& input : node.inputs()) {
            memlets.push_back(&b.add_computational_memlet(*f.block,
                                                          b.add_access(*f.block, input == "_hst" ? "h" : "d"),
                                                          node, input, {}, kDoublePointer));
        }
        for (int k = 0; k < (node.outputs().empty() ? 0 : device_outputs); ++k) {
            memlets.push_back(&b.add_computational_memlet(*f.block, node, "_dev", b.add_access(*f.block, "e"),
                                                          {}, kDoublePointer));
        }
    }
    // Matches either end of a memlet and returns the first hit. For D2H ALLOC, "_dev" would thus
    // give the in edge, and with two device outputs the first of them is returned.
    const data_flow::Memlet& memlet_on(const std::string& connector) const {
        for (const data_flow::Memlet* memlet : memlets) {
            if (memlet->dst_conn() == connector || memlet->src_conn() == connector)
                return *memlet;
        }
        throw std::logic_error("no memlet on " + connector);
    }
    // Must stay declared before the node: members are initialized in this order, and the node is
    // created inside this function's block.
    CalleeFunction f;
    TestOffloadingNode& node;
    // The list is not updated when the builder removes a memlet, so look an edge up before
    // removing it, not after.
    std::vector<data_flow::Memlet*> memlets;
};

// The verdict depends on what the node could still do. H2D ALLOC without its host edge can still
// allocate, so it is notified and stays; D2H NO_CHANGE without its destination has no work left
// and goes too. Of two device outputs one may go alone, but the last takes the node with it.
TEST(DataOffloadingEdges, VerdictsPerConnector) {
    const struct {
        Pair pair;
        const char* connector;
        bool in_edge;
        int device_outputs;
        data_flow::EdgeRemovalVerdict verdict;
    } cases[] = {
        {{D::H2D, L::ALLOC}, "_hst", true, 1, data_flow::remove_edge_and_notify},
        {{D::D2H, L::NO_CHANGE}, "_hst", true, 1, data_flow::remove_edge_and_node},
        {{D::D2H, L::NO_CHANGE}, "_dev", true, 1, data_flow::keep_edge},
        {{D::H2D, L::NO_CHANGE}, "_hst", true, 1, data_flow::keep_edge},
        {{D::D2H, L::FREE}, "_hst", true, 1, data_flow::keep_edge},
        {{D::H2D, L::ALLOC}, "_dev", false, 1, data_flow::remove_edge_and_node},
        {{D::H2D, L::ALLOC}, "_dev", false, 2, data_flow::remove_edge},
        {{D::NONE, L::ALLOC}, "_dev", false, 1, data_flow::remove_edge_and_node},
    };
    for (const auto& c : cases) {
        Wired wired(c.pair, c.device_outputs);
        SCOPED_TRACE(wired.node.toStr() + " " + c.connector);
        const data_flow::Memlet& memlet = wired.memlet_on(c.connector);
        const auto& graph = wired.f.block->dataflow();
        EXPECT_EQ(c.in_edge ? wired.node.can_remove_in_edge(graph, &memlet)
                            : wired.node.can_remove_out_edge(graph, &memlet),
                  c.verdict);
    }
}

// Only the host edge changes the node: a notice for "_dev" returns false and leaves the direction
// at H2D.
TEST(DataOffloadingEdges, LosingTheHostEdgeLeavesAnAllocationOnly) {
    Wired wired({D::H2D, L::ALLOC});
    EXPECT_FALSE(wired.node.update_edge_removed("_dev"));
    EXPECT_EQ(wired.node.transfer_direction(), D::H2D);
    // The builder acts on the verdict: the memlet goes and the node is told.
    wired.f.builder.clear_ptr_borrow_edge(*wired.f.block, wired.memlet_on("_hst"));
    EXPECT_TRUE(wired.f.block->dataflow().in_edges_by_connector(wired.node).empty());
    // The direction drops to NONE while ALLOC stays, and the connectors shrink with it, so no
    // input is left that expects an edge.
    EXPECT_EQ(wired.node.transfer_direction(), D::NONE);
    EXPECT_EQ(wired.node.buffer_lifecycle(), L::ALLOC);
    EXPECT_TRUE(wired.node.inputs().empty());
    EXPECT_EQ(wired.node.outputs(), std::vector<std::string>{"_dev"});
    // Other nodes ignore the notice.
    Wired plain({D::D2H, L::NO_CHANGE});
    EXPECT_FALSE(plain.node.update_edge_removed("_hst"));
    EXPECT_EQ(plain.node.inputs(), (std::vector<std::string>{"_hst", "_dev"}));
}

// A step that the node does not have is ignored without error. A transfer can go only if the
// lifecycle still gives the node work: H2D needs ALLOC beside it, D2H needs FREE. Removing the
// free turns FREE into NO_CHANGE and needs a transfer to remain.
TEST(DataOffloadingRemovals, StepsGoOnlyWhereSomethingIsLeft) {
    // These name the removal to call; the directions in the rows are always written with D:: in
    // front.
    enum Op { H2D, D2H, Free };
    const struct {
        Pair before;
        Op op;
        const char* error;  // null when it succeeds or does nothing
        // Equal to the starting pair in the rows with an error, since a refused removal must leave
        // the node as it was.
        Pair after;
    } cases[] = {
        {{D::H2D, L::ALLOC}, H2D, nullptr, {D::NONE, L::ALLOC}},
        {{D::H2D, L::NO_CHANGE},
         H2D,
         "DataOffloadingNode: Tried removing h2d but node has no other purpose",
         {D::H2D, L::NO_CHANGE}},
        {{D::H2D, L::FREE},
         H2D,
         "DataOffloadingNode: Tried removing h2d but node has no other purpose",
         {D::H2D, L::FREE}},
        {{D::D2H, L::FREE}, H2D, nullptr, {D::D2H, L::FREE}},
        {{D::D2H, L::FREE}, D2H, nullptr, {D::NONE, L::FREE}},
        {{D::D2H, L::ALLOC},
         D2H,
         "DataOffloadingNode: Tried removing d2h but node has no other purpose",
         {D::D2H, L::ALLOC}},
        {{D::D2H, L::NO_CHANGE},
         D2H,
         "DataOffloadingNode: Tried removing d2h but node has no other purpose",
         {D::D2H, L::NO_CHANGE}},
        {{D::NONE, L::ALLOC}, D2H, nullptr, {D::NONE, L::ALLOC}},
        {{D::D2H, L::FREE}, Free, nullptr, {D::D2H, L::NO_CHANGE}},
        {{D::H2D, L::FREE}, Free, nullptr, {D::H2D, L::NO_CHANGE}},
        {{D::NONE, L::FREE},
         Free,
         "DataOffloadingNode: Tried removing free but no data transfer direction present",
         {D::NONE, L::FREE}},
        {{D::H2D, L::ALLOC}, Free, nullptr, {D::H2D, L::ALLOC}},
    };
    for (const auto& c : cases) {
        CalleeFunction f;
        TestOffloadingNode& node = add(f, c.before);
        SCOPED_TRACE(node.toStr() + " step " + std::to_string(c.op));
        try {
            c.op == H2D ? node.remove_h2d() : c.op == D2H ? node.remove_d2h() : node.remove_free();
            // Reached only when nothing was thrown, so a row that names an error fails here.
            EXPECT_EQ(c.error, nullptr);
        } catch (const InvalidKRELException& e) {
            ASSERT_NE(c.error, nullptr) << e.what();
            EXPECT_STREQ(e.what(), c.error);
        }
        EXPECT_EQ(node.transfer_direction(), c.after.direction);
        EXPECT_EQ(node.buffer_lifecycle(), c.after.lifecycle);
        // The connectors are always those of the pair the node has now.
        EXPECT_EQ(node.inputs(), DataOffloadingNode::input_conns(c.after.direction, c.after.lifecycle));
        EXPECT_EQ(node.outputs(), DataOffloadingNode::output_conns(c.after.direction, c.after.lifecycle));
    }
}

TEST(DataOffloadingJson, SharedMembersReadBackAsWritten) {
    serializer::register_library_node_serializer<TestOffloadingNodeSerializer>(kTestOffloading);
    // Together the rows use each direction and each lifecycle once, and one of them has no size.
    for (const auto& [pair, size] : std::vector<std::pair<Pair, std::string>>{
             {{D::H2D, L::ALLOC}, "4*N"}, {{D::D2H, L::FREE}, ""}, {{D::NONE, L::NO_CHANGE}, "N"}}) {
        CalleeFunction f;
        const TestOffloadingNode& node = add(f, pair, size);
        nlohmann::json written;
        serializer::JSONSerializer().dataflow_to_json(written, f.block->dataflow());
        const nlohmann::json& object = written["nodes"][0];
        EXPECT_EQ(object["code"], "TestOffloading");
        // Both enums are stored as plain integers, so renumbering their values would change the
        // meaning of files already written.
        EXPECT_EQ(object["transfer_direction"], static_cast<int>(pair.direction));
        EXPECT_EQ(object["buffer_lifecycle"], static_cast<int>(pair.lifecycle));
        // A node without size has none in its object: the writer's merge drops the null.
        EXPECT_EQ(!object.contains("size") || object["size"].is_null(), size.empty());
        // Read into a second, empty function and written again: comparing the whole objects also
        // covers members that are not checked by name above.
        CalleeFunction g;
        serializer::JSONSerializer().json_to_dataflow(written, g.builder, *g.block);
        nlohmann::json again;
        serializer::JSONSerializer().dataflow_to_json(again, g.block->dataflow());
        EXPECT_EQ(again, written);
        const auto& read = static_cast<const TestOffloadingNode&>(*g.block->dataflow().nodes().begin());
        EXPECT_TRUE(read.equal_with(node));
    }
}

// Each row spoils a single member of an otherwise complete object, so the refusal can be traced to
// that member.
TEST(DataOffloadingJson, MembersOutOfRangeAreRefused) {
    serializer::register_library_node_serializer<TestOffloadingNodeSerializer>(kTestOffloading);
    const nlohmann::json good = {{"code", "TestOffloading"},
                                 {"debug_info", {{"has", false}}},
                                 {"size", "N"},
                                 {"transfer_direction", 1},
                                 {"buffer_lifecycle", 1}};
    const struct {
        const char* name;
        const char* key;
        nlohmann::json value;
    } cases[] = {
        {"direction 2", "transfer_direction", 2},
        {"lifecycle -2", "buffer_lifecycle", -2},
        {"direction as text", "transfer_direction", "H2D"},
        {"size as a number", "size", 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nlohmann::json j = good;
        j[c.key] = c.value;
        CalleeFunction f;
        // The JSON library's own exceptions do not derive from std::runtime_error, so a wrong type
        // has to be reported by the deserializer itself; a type error let through from the library
        // would fail this check.
        EXPECT_THROW(TestOffloadingNodeSerializer().deserialize(j, f.builder, *f.block), std::runtime_error);
        // The refusal has to come before a node is added, so that a bad object leaves the graph
        // empty.
        EXPECT_EQ(f.node_count(), 0u);
    }
    // A missing direction is an error too and is not read as NONE.
    nlohmann::json missing = good;
    missing.erase("transfer_direction");
    CalleeFunction f;
    EXPECT_THROW(TestOffloadingNodeSerializer().deserialize(missing, f.builder, *f.block),
                 std::runtime_error);
}

}  // namespace
}  // namespace krel::offloading::testing
