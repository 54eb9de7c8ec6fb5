/*
 * Exercises access, constant, code and library nodes on small graphs built with TestGraph. Most
 * checks add memlets step by step and ask the same node again, because its validity, side effect
 * and removal verdicts follow from the memlets attached at that moment. The order of statements
 * inside a test therefore matters: moving a read or write changes what the later checks see.
 * TestLibraryNode supplies only what the base class requires, so the library-node tests see the
 * base-class behaviour.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "graph_fixture.h"

namespace {

using namespace krel::testing;

TEST(AccessNode, ReplaceRenamesOnlyBetweenPlainSymbols) {
    const sym::Expression x = sym::symbol("x");
    const sym::Expression y = sym::symbol("y");
    struct Case {
        sym::Expression old_expression;
        sym::Expression new_expression;
        const char* result;
    };
    // A name changes only if the old expression is exactly the symbol x and the new one is a plain
    // symbol too. x + 1 and 3 cannot name a container, z does not match, and a null replacement is
    // ignored without an error.
    const Case cases[] = {
        {x, y, "y"},
        {x, sym::add(x, sym::one()), "x"},
        {x, sym::integer(3), "x"},
        {sym::symbol("z"), y, "x"},
        {sym::add(x, sym::one()), y, "x"},
        {x, sym::Expression(), "x"},
    };
    for (const Case& c : cases) {
        // Each row needs new nodes, since a successful replace would leave "y" behind for the next
        // one.
        TestGraph graph;
        df::AccessNode& access = graph.access("x");
        // Its data is the text "x", which shows that a constant node follows the same renaming
        // rule as an access node.
        df::ConstantNode& constant = graph.constant("x", PrimitiveType::Int32);
        access.replace(c.old_expression, c.new_expression);
        constant.replace(c.old_expression, c.new_expression);
        EXPECT_EQ(access.data(), c.result);
        EXPECT_EQ(constant.data(), c.result);
    }
}

TEST(AccessNode, Validation) {
    TestFunction function;
    function.declare("a", PrimitiveType::Double);
    function.declare("p", krel::types::Pointer(krel::types::Scalar(PrimitiveType::Double)));
    TestGraph graph;
    df::AccessNode& missing = graph.access("nowhere");
    EXPECT_EQ(validation_message(missing, function), "Access node nowhere uses non-existent variable");

    // Two element reads are one kind; an element read and an address taken are two.
    df::AccessNode& a = graph.access("a");
    graph.read(a, graph.tasklet(df::TaskletCode::assign, {"_in"}), "_in");
    graph.read(a, graph.tasklet(df::TaskletCode::assign, {"_in"}), "_in");
    EXPECT_EQ(validation_message(a, function), "");
    // This second kind of outgoing memlet is added to the node that has just passed, so the
    // changed result is due to it alone.
    graph.memlet(a, "void", graph.access("p"), "ref", {}, krel::types::Scalar(PrimitiveType::Double));
    EXPECT_EQ(validation_message(a, function), "Access node a used with multiple memlet types");

    // access() makes a new node on each call, so this "p" does not carry the reference memlet
    // added to the earlier one. The rule is now tested on the incoming side: a reference alone
    // passes, a reference plus an element write does not.
    df::AccessNode& p = graph.access("p");
    graph.memlet(graph.access("a"), "void", p, "ref", {}, krel::types::Scalar(PrimitiveType::Double));
    EXPECT_EQ(validation_message(p, function), "");
    graph.write(graph.tasklet(df::TaskletCode::assign, {"_in"}), "_out", p);
    EXPECT_EQ(validation_message(p, function), "Access node p used with multiple memlet types");
}

TEST(AccessNode, SideEffectAndRemovalVerdicts) {
    TestGraph graph;
    df::AccessNode& a = graph.access("a");
    df::Tasklet& t = graph.tasklet(df::TaskletCode::assign, {"_in"});
    // A node that nothing writes has no side effect; one incoming memlet is enough to give it one.
    EXPECT_FALSE(a.side_effect());
    const df::Memlet& written = graph.write(t, "_out", a);
    EXPECT_TRUE(a.side_effect());
    // Nobody reads a: it goes with its writer's memlet.
    EXPECT_EQ(a.can_remove_in_edge(graph, &written), df::remove_edge_and_node);
    // With a reader attached the node must outlive its writer's memlet, so the verdict for the
    // same edge drops to removing the edge alone.
    const df::Memlet& read = graph.read(a, graph.tasklet(df::TaskletCode::assign, {"_in"}), "_in");
    EXPECT_EQ(a.can_remove_in_edge(graph, &written), df::remove_edge);
    EXPECT_EQ(a.can_remove_out_edge(graph, &read), df::remove_edge);
    EXPECT_FALSE(a.update_edge_removed("void"));

    df::ConstantNode& c = graph.constant("1", PrimitiveType::Int32);
    // The memlet passed in ends at the other node and the constant has none of its own. With no
    // readers, the verdict is that the node goes too.
    EXPECT_EQ(c.can_remove_in_edge(graph, &written), df::remove_edge_and_node);
    EXPECT_FALSE(c.update_edge_removed("void"));
}

TEST(AccessNode, CloneAndBackingData) {
    TestGraph graph;
    TestGraph other;
    df::AccessNode& a = graph.access("a");
    // Set before cloning, so that the copy can be checked for carrying it along.
    a.set_debug_info(krel::DebugInfo("f.py", 1, 2, 3, 4));
    // The clone takes id, vertex and parent from the caller. No vertex is created for it and the
    // test keeps it alone, so a null one is enough here.
    const auto copy = a.clone(5, nullptr, other);
    // Casting to a reference throws if the clone has another dynamic type, which fails the test
    // before the checks below.
    const auto& cloned = dynamic_cast<const df::AccessNode&>(*copy);
    EXPECT_EQ(cloned.element_type(), krel::ElementType_AccessNode);
    EXPECT_FALSE(cloned.is_constant());
    EXPECT_EQ(cloned.element_id(), 5u);
    EXPECT_EQ(&cloned.get_parent(), &other);
    EXPECT_EQ(cloned.data(), "a");
    EXPECT_EQ(cloned.debug_info().filename(), "f.py");
    // Only the data text is compared: the two nodes sit in different graphs, and the next check
    // matches a container with a constant whose literal is also "a".
    EXPECT_TRUE(df::AccessNode::identicalBackingData(a, cloned));
    EXPECT_TRUE(df::AccessNode::identicalBackingData(a, graph.constant("a", PrimitiveType::Int32)));
    EXPECT_FALSE(df::AccessNode::identicalBackingData(a, graph.access("b")));
    a.data("b");
    EXPECT_EQ(a.data(), "b");
}

TEST(CodeNode, ConnectorAccessIsBoundsChecked) {
    TestGraph graph;
    // Two inputs, "x" at index 0 and "y" at index 1, and the single output "_out" that the fixture
    // gives its tasklets.
    df::Tasklet& t = graph.tasklet(df::TaskletCode::fp_add, {"x", "y"});
    EXPECT_EQ(t.input(1), "y");
    EXPECT_EQ(t.output(0), "_out");
    EXPECT_THROW(t.input(2), std::out_of_range);
    // The cast selects the const overload, which has to check the index as well.
    EXPECT_THROW(static_cast<const df::CodeNode&>(t).output(1), std::out_of_range);
    // Without incoming memlets the index is never used.
    EXPECT_FALSE(t.has_constant_input(9));

    // Feeds index 1 while "x" still has no memlet, so index 0 is first false for lack of a source
    // and later false because its source is a container.
    graph.read(graph.constant("1.0", PrimitiveType::Double), t, "y");
    EXPECT_TRUE(t.has_constant_input(1));
    EXPECT_FALSE(t.has_constant_input(0));
    graph.read(graph.access("a"), t, "x");
    EXPECT_FALSE(t.has_constant_input(0));
    // Now that memlets arrive, the index is resolved to a connector name, so one past the end
    // throws where 9 was harmless before.
    EXPECT_THROW(t.has_constant_input(2), std::out_of_range);
}

// What counts is the node, not the number of memlets: two nodes naming one container on the same
// side are refused, while one node may feed several inputs.
TEST(LibraryNode, OneAccessNodePerContainerOnEachSide) {
    TestFunction function;
    function.declare("a", PrimitiveType::Double);
    TestGraph graph;

    TestLibraryNode& twice_read = graph.library_node({"_out"}, {"x", "y"});
    graph.read(graph.access("a"), twice_read, "x");
    graph.read(graph.access("a"), twice_read, "y");
    EXPECT_EQ(validation_message(twice_read, function), "Two access nodes with the same data as iedge: a");

    TestLibraryNode& twice_written = graph.library_node({"u", "v"}, {});
    graph.write(twice_written, "u", graph.access("a"));
    graph.write(twice_written, "v", graph.access("a"));
    EXPECT_EQ(validation_message(twice_written, function), "Two access nodes with the same data as oedge: a");

    // One access node feeding two inputs, and constants with one literal, are fine.
    TestLibraryNode& shared = graph.library_node({"_out"}, {"x", "y", "z", "w"});
    df::AccessNode& a = graph.access("a");
    graph.read(a, shared, "x");
    graph.read(a, shared, "y");
    graph.read(graph.constant("2", PrimitiveType::Int32), shared, "z");
    graph.read(graph.constant("2", PrimitiveType::Int32), shared, "w");
    // Writes to a second node named "a" although "a" is also read. This passes because inputs and
    // outputs are checked separately.
    graph.write(shared, "_out", graph.access("a"));
    EXPECT_EQ(validation_message(shared, function), "");
}

TEST(LibraryNode, RemovalVerdicts) {
    struct Case {
        const char* name;
        bool side_effect;
        std::vector<std::string> outputs;
        int memlets_on_connector;
        df::EdgeRemovalVerdict verdict;
    };
    // Another memlet on the same connector means the edge can go, side effect or not. If it is the
    // last one, the node goes with it only when it has no side effect and no further output;
    // otherwise the edge stays. "_other" has no memlet at all, yet declaring it is enough to keep
    // the edge.
    const Case cases[] = {
        {"last use of the only output", false, {"_out"}, 1, df::remove_edge_and_node},
        {"output still used elsewhere", false, {"_out"}, 2, df::remove_edge},
        {"side effect", true, {"_out"}, 1, df::keep_edge},
        {"side effect, output used elsewhere", true, {"_out"}, 2, df::remove_edge},
        {"other outputs", false, {"_out", "_other"}, 1, df::keep_edge},
    };
    for (const Case& c : cases) {
        TestGraph graph;
        TestLibraryNode& node = graph.library_node(c.outputs, {"_in"}, c.side_effect);
        // Set by the loop below, since each row asks for at least one memlet; it ends up as the
        // last one written.
        const df::Memlet* asked = nullptr;
        for (int k = 0; k < c.memlets_on_connector; ++k) {
            // Each write goes to a new access node, which gives the connector as many separate
            // memlets as the row asks for.
            asked = &graph.write(node, "_out", graph.access("a"));
        }
        EXPECT_EQ(node.can_remove_out_edge(graph, asked), c.verdict) << c.name;
        // An input edge is kept in all rows, whatever the verdict on the output was.
        const df::Memlet& input = graph.read(graph.access("b"), node, "_in");
        EXPECT_EQ(node.can_remove_in_edge(graph, &input), df::keep_edge) << c.name;
    }
}

TEST(LibraryNode, Defaults) {
    TestGraph graph;
    TestLibraryNode& node = graph.library_node({"_out"}, {"_in"}, true);
    EXPECT_EQ(node.element_type(), krel::ElementType_LibraryNode);
    EXPECT_TRUE(node.side_effect());
    EXPECT_EQ(node.code(), krel::StringEnum("TestNode"));
    EXPECT_EQ(node.toStr(), "TestNode");
    // The base class offers no operation count, and the test node does not override it.
    EXPECT_TRUE(node.flop().is_null());
    EXPECT_EQ(node.implementation_type().value(), "");
    // The non-const accessor returns a reference, so assigning to it changes the node; the const
    // overload then has to show the new value.
    node.implementation_type() = krel::StringEnum("BLAS");
    EXPECT_EQ(static_cast<const df::LibraryNode&>(node).implementation_type().value(), "BLAS");
    EXPECT_FALSE(node.update_edge_removed("_out"));
}

}  // namespace
