/*
 * Draws small dataflow graphs on their own and compares the DOT statements for nodes and edges. A
 * test declares containers in a SketchKREL, which decides how access nodes are outlined, builds a
 * TestGraph of nodes and memlets, and passes both to draw_graph. The expected texts name nodes
 * id1, id2 and so on in the order they were added, so reordering the building calls changes them.
 * Several results are also wrapped into a full graph and handed to dot, which checks the syntax
 * where it is installed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dot_check.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/types/pointer.h"
#include "sketch.h"
#include "tests/unit/data_flow/graph_fixture.h"

namespace krel::testing {
namespace {

// Shared by the tests below. The pointer type is built from the scalar, so the scalar has to be
// defined first: objects in one source file are initialised in the order of their definitions.
const types::Scalar double_type(PrimitiveType::Double);
const types::Pointer double_pointer(double_type);

// A library node that shows a text of the test's choosing.
class LabelledNode : public TestLibraryNode {
public:
    // The tests pass only the label and the inputs to add_node; the first four arguments are
    // supplied on the way. The output is fixed to the one connector _out.
    LabelledNode(std::size_t id, const DebugInfo& info, graph::Vertex vertex, df::DataFlowGraph& graph,
                 std::string label, const std::vector<std::string>& inputs)
        : TestLibraryNode(id, info, vertex, graph, {"_out"}, inputs, false), label_(std::move(label)) {}
    std::string toStr() const override { return label_; }

private:
    std::string label_;
};

// The graph drawn on its own, as the inside of a block's cluster would be.
std::string draw_graph(const Function& function, const df::DataFlowGraph& graph) {
    // Calls the graph drawing directly instead of a full drawing, so the text has no digraph
    // header and no closing brace.
    ProbeVisualizer visualizer(function);
    visualizer.visualizeDataFlowGraph("block_0", graph);
    return visualizer.take();
}

// Bare node and edge statements are not a DOT file. They are wrapped in a digraph and a cluster
// that matches the block_0 name used by draw_graph.
void expect_valid_graph(const std::string& inside) {
    expect_valid_dot("digraph g {\nsubgraph cluster_block_0 {\n" + inside + "}\n}\n");
}

TEST(DataFlowDot, TaskletBetweenAnArgumentAConstantAndATransient) {
    SketchKREL ir;
    ir.declare_argument("A", double_pointer);
    ir.declare("B", double_pointer);
    const auto i = sym::symbol("i");
    TestGraph graph;
    auto& a = graph.access("A");
    auto& two = graph.constant("2.0", PrimitiveType::Double);
    auto& add = graph.tasklet(df::TaskletCode::fp_add, {"_in1", "_in2"});
    auto& b = graph.access("B");
    // The connector "void" stands on the access node's side and the named connector on the
    // tasklet's side. Here A[i] is read into _in1; the last memlet runs the other way and is drawn
    // as B[i] = _out.
    graph.memlet(a, "void", add, "_in1", {i}, double_pointer);
    graph.read(two, add, "_in2");
    graph.memlet(add, "_out", b, "void", {i}, double_pointer);

    const std::string text = draw_graph(ir, graph);
    // A node is followed by the edges that enter it, so both ends of an edge are written before
    // the edge itself. The argument A has a solid outline, while the constant and the merely
    // declared B are dashed.
    EXPECT_EQ(text, R"dot(id1 [penwidth=3.0,label="A"];
id2 [penwidth=3.0,style="dashed,filled",label="2.0"];
id3 [shape=octagon,label="_out = +(_in1, _in2)"];
id1 -> id3 [label="   _in1 = A[i]   "];
id2 -> id3 [label="   _in2 = 2.0   "];
id4 [penwidth=3.0,style="dashed,filled",label="B"];
id3 -> id4 [label="   B[i] = _out   "];
)dot");
    expect_valid_graph(text);
}

TEST(DataFlowDot, ExternalsAreDrawnLikeArguments) {
    SketchKREL ir;
    ir.declare_external("E", double_type);
    TestGraph graph;
    graph.access("E");
    // The whole text is compared, so the dashed style of a merely declared container would fail
    // here.
    EXPECT_EQ(draw_graph(ir, graph), "id1 [penwidth=3.0,label=\"E\"];\n");
}

TEST(DataFlowDot, ConnectorsFedTwiceOrNotDeclaredAreMarked) {
    SketchKREL ir;
    ir.declare("x", PrimitiveType::Double);
    TestGraph graph;
    auto& x = graph.access("x");
    auto& neg = graph.tasklet(df::TaskletCode::fp_neg, {"_in"});
    // The first read is the regular one, the second feeds _in again, and the third names a
    // connector that the tasklet does not declare.
    graph.read(x, neg, "_in");
    graph.read(x, neg, "_in");
    graph.read(x, neg, "other");
    const std::string text = draw_graph(ir, graph);
    // The three edges are searched as one piece, which also fixes their order. Only the second and
    // third carry the !! mark.
    EXPECT_NE(text.find("id1 -> id2 [label=\"   _in = x   \"];\n"
                        "id1 -> id2 [label=\"   !!_in = x   \"];\n"
                        "id1 -> id2 [label=\"   !!other = x   \"];\n"),
              std::string::npos)
        << text;
    expect_valid_graph(text);
}

TEST(DataFlowDot, UnfedLibraryInputsGetPlaceholdersTaskletInputsDoNot) {
    SketchKREL ir;
    ir.declare("A", double_pointer);
    ir.declare("C", double_pointer);
    TestGraph graph;
    auto& a = graph.access("A");
    // B is listed twice, so a name alone could not tell the two unfed inputs apart. The
    // placeholders therefore use the position in the list: id2_in1 and id2_in2 for positions 1 and
    // 2, while position 0 is fed by the memlet from A.
    auto& node = graph.add_node<LabelledNode>("GEMM", std::vector<std::string>{"A", "B", "B"});
    auto& c = graph.access("C");
    auto& copy = graph.tasklet(df::TaskletCode::assign, {"_in"});
    graph.memlet(a, "void", node, "A", {}, double_pointer);
    graph.memlet(node, "_out", c, "void", {}, double_pointer);
    const std::string text = draw_graph(ir, graph);
    EXPECT_NE(text.find("id2 [shape=doubleoctagon,label=\"GEMM\"];\n"
                        "id1 -> id2 [label=\"   A = A   \"];\n"
                        "id2_in1 [style=\"invis\", label=\"\"];\n"
                        "id2_in1 -> id2 [style=\"dotted\", label=\"1:B\"];\n"
                        "id2_in2 [style=\"invis\", label=\"\"];\n"
                        "id2_in2 -> id2 [style=\"dotted\", label=\"2:B\"];\n"),
              std::string::npos)
        << text;
    // The tasklet's _in is unfed as well, but no placeholder name may start with its id.
    EXPECT_EQ(text.find("id" + std::to_string(copy.element_id()) + "_in"), std::string::npos) << text;
    expect_valid_graph(text);
}

TEST(DataFlowDot, ReferencesAndDereferencesBetweenAccessNodes) {
    SketchKREL ir;
    ir.declare("A", double_pointer);
    ir.declare("B", double_pointer);
    const auto i = sym::symbol("i");
    struct Case {
        std::string src_conn, dst_conn;
        std::vector<sym::Expression> subset;
        std::string label;
    };
    // The connector pair picks the form, and the subset fills it in. With "deref" at the
    // destination, index i gives *A[i] and index zero shortens to *A; with "deref" at the source,
    // i gives B[i] = A and zero gives *B = A.
    const Case cases[] = {
        {"void", "ref", {i}, "B = &A[i]"},   {"void", "deref", {sym::zero()}, "B = *A"},
        {"void", "deref", {i}, "B = *A[i]"}, {"deref", "void", {sym::zero()}, "*B = A"},
        {"deref", "void", {i}, "B[i] = A"},  {"void", "void", {}, "B = A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh graph per case keeps the two access nodes at id1 and id2.
        TestGraph graph;
        auto& a = graph.access("A");
        auto& b = graph.access("B");
        graph.memlet(a, c.src_conn, b, c.dst_conn, c.subset, double_pointer);
        const std::string text = draw_graph(ir, graph);
        EXPECT_NE(text.find("id1 -> id2 [label=\"   " + c.label + "   \"];\n"), std::string::npos) << text;
    }
}

TEST(DataFlowDot, DataSideAtACodeNodeIsRefusedBeforeTheEdgeIsWritten) {
    SketchKREL ir;
    ir.declare("x", PrimitiveType::Double);
    TestGraph graph;
    auto& x = graph.access("x");
    auto& neg = graph.tasklet(df::TaskletCode::fp_neg, {"_in"});
    // Puts the data side's connector name on the tasklet, where a declared input belongs.
    graph.read(x, neg, "void");
    ProbeVisualizer visualizer(ir);
    EXPECT_THROW(visualizer.visualizeDataFlowGraph("block_0", graph), InvalidKRELException);
    // The visualizer is held here rather than inside draw_graph, because its partial text has to
    // be read after the exception.
    const std::string text = visualizer.take();
    EXPECT_EQ(text.find("->"), std::string::npos) << text;
}

TEST(DataFlowDot, EmptyGraphIsAnInvisiblePoint) {
    SketchKREL ir;
    TestGraph graph;
    // The point bears the name passed in, which gives edges to an empty block a node to end at.
    EXPECT_EQ(draw_graph(ir, graph), "block_0 [shape=point,style=invis,label=\"\"];\n");
}

TEST(DataFlowDot, OddNamesLiteralsAndNodeTextsStayText) {
    SketchKREL ir;
    ir.declare("A", double_pointer);
    TestGraph graph;
    auto& a = graph.access("A");
    // The node is created under the declared name A and only afterwards given the odd text.
    a.data("A\"] [color=red");
    auto& literal = graph.constant("\"\\", PrimitiveType::Double);
    auto& node =
        graph.add_node<LabelledNode>("say \"{hi}\" | <b> \\", std::vector<std::string>{"x\"y", "unfed\\\""});
    graph.memlet(a, "void", node, "x\"y", {sym::symbol("k\"")}, double_pointer);
    auto& copy = graph.tasklet(df::TaskletCode::assign, {"in\""});
    graph.memlet(literal, "void", copy, "in\"", {}, double_type);
    const std::string text = draw_graph(ir, graph);
    // In these labels a quote and a backslash each gain a backslash, while braces, bars and angle
    // brackets stay, since the shapes are not records. For example, the input unfed\" is drawn as
    // unfed\\\" after its position 1.
    EXPECT_NE(text.find("label=\"A\\\"] [color=red\"];"), std::string::npos) << text;
    EXPECT_NE(text.find("label=\"\\\"\\\\\"];"), std::string::npos) << text;
    EXPECT_NE(text.find("label=\"say \\\"{hi}\\\" | <b> \\\\\"];"), std::string::npos) << text;
    EXPECT_NE(text.find("label=\"   x\\\"y = A\\\"] [color=red[k\\\"]   \"];"), std::string::npos) << text;
    EXPECT_NE(text.find("label=\"1:unfed\\\\\\\"\"];"), std::string::npos) << text;
    EXPECT_NE(text.find("label=\"_out = in\\\"\"];"), std::string::npos) << text;
    expect_valid_graph(text);
}

}  // namespace
}  // namespace krel::testing
