/*
 * Exercises the queries, replacement and validation of a data flow graph on small graphs built by
 * hand. The query tests keep the references returned while building and compare results by
 * address, using sets where order is free and vectors or lists where insertion order is part of
 * the contract. Many queries come in a const and a non-const form, and a const reference to the
 * same graph selects the former. The last part runs a table of graph builders through validation
 * and compares the whole message, an empty one meaning valid.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "graph_fixture.h"
#include "krel/ir/types/array.h"

namespace {

using namespace krel::testing;
using df::TaskletCode;

// A set of T* and a set of const T* are unrelated types with no comparison between them, so the
// result of a non-const query is copied into the const form first.
template <class T> std::unordered_set<const T*> const_view(const std::unordered_set<T*>& nodes) {
    return {nodes.begin(), nodes.end()};
}

TEST(DataFlowGraph, EmptyGraph) {
    TestFunction function;
    // Being const, the graph answers through the const overloads throughout this test.
    const TestGraph graph;
    EXPECT_EQ(graph.get_parent(), nullptr);
    EXPECT_TRUE(graph.nodes().empty());
    EXPECT_EQ(graph.edges().size(), 0u);
    EXPECT_TRUE(graph.library_nodes().empty());
    EXPECT_TRUE(graph.tasklets().empty());
    EXPECT_TRUE(graph.data_nodes().empty());
    EXPECT_TRUE(graph.reads().empty());
    EXPECT_TRUE(graph.writes().empty());
    EXPECT_TRUE(graph.sources().empty());
    EXPECT_TRUE(graph.sinks().empty());
    // No nodes means zero components and an empty map, not one empty component.
    const auto [count, components] = graph.weakly_connected_components();
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(components.empty());
    EXPECT_EQ(validation_message(graph, function), "");
}

TEST(DataFlowGraph, ConnectorQueries) {
    TestGraph graph;
    df::Tasklet& t = graph.tasklet(TaskletCode::fp_add, {"_in1", "_in2"});
    df::AccessNode& a = graph.access("a");
    const df::Memlet& first = graph.read(a, t, "_in2");
    // The result has one slot per declared input, in declaration order, with null for an
    // unconnected one: _in1 is slot 0 and empty, _in2 is slot 1. The non-const overload returns
    // mutable pointers, hence the cast.
    EXPECT_EQ(graph.in_edges_by_connector(t),
              (std::vector<df::Memlet*>{nullptr, const_cast<df::Memlet*>(&first)}));
    EXPECT_EQ(graph.in_edge_for_connector(t, "_in1"), nullptr);

    // A second memlet on one input: the slot keeps the later one, the lookup finds the earlier one.
    const df::Memlet& second = graph.read(graph.access("b"), t, "_in2");
    // A memlet on a connector the tasklet does not declare has no slot, so the vector below still
    // has two entries.
    graph.read(a, t, "undeclared");
    const TestGraph& view = graph;
    EXPECT_EQ(view.in_edges_by_connector(t), (std::vector<const df::Memlet*>{nullptr, &second}));
    EXPECT_EQ(graph.in_edge_for_connector(t, "_in2"), &first);

    // The outputs come first and name x twice. Slots are matched by name, so both x memlets go to
    // slot 0, where the later one stays, and slot 2 remains null; z is not declared and gets no
    // slot.
    TestLibraryNode& node = graph.library_node({"x", "y", "x"}, {});
    const df::Memlet& x1 = graph.write(node, "x", a);
    const df::Memlet& x2 = graph.write(node, "x", graph.access("c"));
    graph.write(node, "z", a);
    EXPECT_EQ(view.out_edges_by_connector(node), (std::vector<const df::Memlet*>{&x2, nullptr, nullptr}));
    EXPECT_EQ(graph.out_edges_by_connector(node).size(), 3u);
    // Unlike the slot vector, this lookup keeps every memlet of the connector, in the order of
    // insertion.
    EXPECT_EQ(graph.out_edges_for_connector(node, "x"), (std::vector<const df::Memlet*>{&x1, &x2}));
    EXPECT_TRUE(graph.out_edges_for_connector(node, "y").empty());
}

TEST(DataFlowGraph, SingleWriterOfAnAccessNode) {
    TestGraph graph;
    df::AccessNode& a = graph.access("A");
    // A node nobody writes is a normal case for both queries: they return null and do not throw.
    EXPECT_EQ(graph.in_edge(a), nullptr);
    EXPECT_EQ(graph.in_edge_if_single(a), nullptr);

    const df::Memlet& writer = graph.write(graph.tasklet(TaskletCode::assign, {"_in"}), "_out", a);
    EXPECT_EQ(graph.in_edge(a), &writer);
    EXPECT_EQ(graph.in_edge_if_single(a), &writer);

    graph.write(graph.tasklet(TaskletCode::assign, {"_in"}), "_out", a);
    // Null now means several writers, whereas before the first write it meant none. A caller that
    // must tell the two apart needs the in-degree or in_edge, which throws here.
    EXPECT_EQ(graph.in_edge_if_single(a), nullptr);
    try {
        graph.in_edge(a);
        // Reached when nothing was thrown; without it a silent return would pass the test.
        ADD_FAILURE();
    } catch (const krel::InvalidKRELException& error) {
        EXPECT_STREQ(error.what(), "Access node A has multiple incoming edges.");
    }
}

// Two memlets between the same pair of nodes stay two edges: both degrees are 2, while the
// neighbour sets hold the other node once.
TEST(DataFlowGraph, EdgesKeepInsertionOrderAndParallelMemletsCount) {
    TestGraph graph;
    df::AccessNode& a = graph.access("A");
    df::Tasklet& t = graph.tasklet(TaskletCode::fp_add, {"_in1", "_in2"});
    const df::Memlet& m1 = graph.read(a, t, "_in1");
    const df::Memlet& m2 = graph.read(a, t, "_in2");
    EXPECT_EQ(graph.out_degree(a), 2u);
    EXPECT_EQ(graph.in_degree(t), 2u);
    EXPECT_EQ(graph.successors(a), (std::unordered_set<const df::DataFlowNode*>{&t}));
    EXPECT_EQ(graph.predecessors(t), (std::unordered_set<const df::DataFlowNode*>{&a}));

    std::vector<const df::Memlet*> order;
    // The cast selects the const overload of in_edges; the loop over out_edges below goes through
    // the non-const one.
    for (const df::Memlet& memlet : static_cast<const TestGraph&>(graph).in_edges(t)) {
        order.push_back(&memlet);
    }
    EXPECT_EQ(order, (std::vector<const df::Memlet*>{&m1, &m2}));
    order.clear();
    for (df::Memlet& memlet : graph.out_edges(a)) {
        order.push_back(&memlet);
    }
    EXPECT_EQ(order, (std::vector<const df::Memlet*>{&m1, &m2}));
    EXPECT_EQ(graph.in_edges(t).size(), 2u);
    EXPECT_TRUE(graph.out_edges(t).empty());
}

// The graph is a chain, in and the constant into t, then through, the library node and out, with
// one access node left unconnected. That gives 7 nodes and 5 memlets.
TEST(DataFlowGraph, NodeSets) {
    TestGraph graph;
    df::AccessNode& in = graph.access("in");
    df::ConstantNode& one = graph.constant("1", PrimitiveType::Int32);
    df::AccessNode& isolated = graph.access("isolated");
    df::Tasklet& t = graph.tasklet(TaskletCode::int_add, {"_in1", "_in2"});
    df::AccessNode& through = graph.access("through");
    TestLibraryNode& node = graph.library_node({"_out"}, {"_in"});
    df::AccessNode& out = graph.access("out");
    graph.read(in, t, "_in1");
    graph.read(one, t, "_in2");
    graph.write(t, "_out", through);
    graph.read(through, node, "_in");
    graph.write(node, "_out", out);

    using Nodes = std::unordered_set<const df::DataFlowNode*>;
    using Data = std::unordered_set<const df::AccessNode*>;
    const TestGraph& view = graph;
    // A constant counts as a data node, and below also as a read and a source.
    EXPECT_EQ(view.data_nodes(), (Data{&in, &one, &isolated, &through, &out}));
    EXPECT_EQ(const_view(graph.data_nodes()), view.data_nodes());
    // Reads are the data nodes with an outgoing memlet and writes those with an incoming one, so
    // through is in both sets and isolated in neither.
    EXPECT_EQ(view.reads(), (Data{&in, &one, &through}));
    EXPECT_EQ(view.writes(), (Data{&through, &out}));
    // Having no edges, isolated is a source and a sink at once.
    EXPECT_EQ(view.sources(), (Nodes{&in, &one, &isolated}));
    EXPECT_EQ(const_view(graph.sources()), view.sources());
    EXPECT_EQ(view.sinks(), (Nodes{&isolated, &out}));
    EXPECT_EQ(const_view(graph.sinks()), view.sinks());
    EXPECT_EQ(view.tasklets(), (std::unordered_set<const df::Tasklet*>{&t}));
    EXPECT_EQ(const_view(graph.tasklets()), view.tasklets());
    EXPECT_EQ(view.library_nodes(), (std::unordered_set<const df::LibraryNode*>{&node}));
    EXPECT_EQ(const_view(graph.library_nodes()), view.library_nodes());
    EXPECT_EQ(graph.nodes().size(), 7u);
    EXPECT_EQ(view.edges().size(), 5u);

    // Collecting addresses in a set shows that the walk reaches 7 different nodes; a node visited
    // twice would not raise the count.
    Nodes walked;
    for (const df::DataFlowNode& n : view.nodes()) {
        walked.insert(&n);
    }
    EXPECT_EQ(walked.size(), 7u);
}

TEST(DataFlowGraph, StandaloneEntriesAndExits) {
    TestGraph graph;
    df::AccessNode& a = graph.access("a");
    df::Tasklet& t = graph.tasklet(TaskletCode::assign, {"_in"});
    df::AccessNode& b = graph.access("b");
    const df::Memlet& read = graph.read(a, t, "_in");
    const df::Memlet& write = graph.write(t, "_out", b);
    // Null is accepted and gives null, so a caller may pass on the result of a lookup that found
    // nothing.
    EXPECT_EQ(graph.find_standalone_entry(nullptr), nullptr);
    EXPECT_EQ(graph.find_standalone_exit(nullptr), nullptr);
    // The entry is looked for at the source of the memlet and the exit at its destination.
    EXPECT_EQ(graph.find_standalone_entry(&read), &a);
    EXPECT_EQ(graph.find_standalone_exit(&write), &b);
    // A tasklet without inputs is no entry; an access node that is written or read further is none.
    EXPECT_EQ(graph.find_standalone_entry(&write), nullptr);
    // The destination of this memlet is the tasklet, and an exit has to be an access node.
    EXPECT_EQ(graph.find_standalone_exit(&read), nullptr);
    // Gives a an incoming memlet, and the next line gives b an outgoing one. The same two queries
    // that succeeded above now return null, so the answer depends on the other edges of the node
    // and not on the memlet alone.
    graph.write(graph.tasklet(TaskletCode::assign, {"_in"}), "_out", a);
    graph.read(b, graph.tasklet(TaskletCode::assign, {"_in"}), "_in");
    EXPECT_EQ(graph.find_standalone_entry(&read), nullptr);
    EXPECT_EQ(graph.find_standalone_exit(&write), nullptr);
}

// The graph is a diamond, from A through b or c to D, with E standing alone.
TEST(DataFlowGraph, ComponentsAndPaths) {
    TestGraph graph;
    df::AccessNode& a = graph.access("A");
    TestLibraryNode& b = graph.library_node({"_out"}, {"_in"});
    TestLibraryNode& c = graph.library_node({"_out"}, {"_in"});
    df::AccessNode& d = graph.access("D");
    df::AccessNode& lone = graph.access("E");
    const df::Memlet& ab = graph.read(a, b, "_in");
    const df::Memlet& ac = graph.read(a, c, "_in");
    const df::Memlet& bd = graph.write(b, "_out", d);
    const df::Memlet& cd = graph.write(c, "_out", d);

    const auto [count, components] = graph.weakly_connected_components();
    EXPECT_EQ(count, 2u);
    ASSERT_EQ(components.size(), 5u);
    // Component numbers are compared with each other and never with a fixed value, so the
    // numbering is left open. The nodes b and c share no memlet and are joined only through A and
    // D.
    EXPECT_EQ(components.at(&a), components.at(&d));
    EXPECT_EQ(components.at(&b), components.at(&c));
    EXPECT_NE(components.at(&a), components.at(&lone));

    using Path = std::list<const df::Memlet*>;
    // Each path lists its memlets from start to end, and the paths follow the order in which the
    // memlets leaving A were added.
    EXPECT_EQ(graph.all_simple_paths(a, d), (std::list<Path>{{&ab, &bd}, {&ac, &cd}}));
    // Paths respect the direction of memlets, so D does not reach A although both lie in one
    // component.
    EXPECT_TRUE(graph.all_simple_paths(d, a).empty());
    EXPECT_TRUE(graph.all_simple_paths(a, lone).empty());
}

// The symbol n is placed in three spots: as the name of the access node, in the subset n + 1 and
// as the array size in the base type.
TEST(DataFlowGraph, ReplaceReachesNodesAndMemlets) {
    TestGraph graph;
    const sym::Expression n = sym::symbol("n");
    const sym::Expression m = sym::symbol("m");
    df::AccessNode& access = graph.access("n");
    df::Memlet& memlet = graph.memlet(access, "void", graph.tasklet(TaskletCode::assign, {"_in"}), "_in",
                                      {sym::add(n, sym::one())},
                                      krel::types::Array(krel::types::Scalar(PrimitiveType::Double), n));
    graph.replace(n, m);
    EXPECT_EQ(access.data(), "m");
    EXPECT_TRUE(sym::eq(memlet.subset()[0], sym::add(m, sym::one())));

    // The map form replaces each key by its value, here turning m back into n.
    graph.replace(sym::ExpressionMap{{m, n}});
    EXPECT_EQ(access.data(), "n");
    EXPECT_TRUE(sym::eq(memlet.subset()[0], sym::add(n, sym::one())));
    // After both replacements the base type has the size n it was built with.
    EXPECT_EQ(memlet.base_type(), krel::types::Array(krel::types::Scalar(PrimitiveType::Double), n));
}

// Whole graphs, each with at most one fault, and what validation says of them.
struct GraphCase {
    // Becomes the last part of the test name, so it must be unique in the table and made of
    // letters, digits or underscores.
    const char* name;
    // Runs inside the test, after the containers are declared, and fills an empty graph.
    std::function<void(TestGraph&)> build;
    // The complete expected message; empty for a graph that validates.
    std::string message;
};

// x = a + 1.0 on doubles, then b = lib(x).
void valid_graph(TestGraph& g) {
    df::Tasklet& t = g.tasklet(TaskletCode::fp_add, {"_in1", "_in2"});
    g.read(g.access("a"), t, "_in1");
    g.read(g.constant("1.0", PrimitiveType::Double), t, "_in2");
    df::AccessNode& x = g.access("x");
    g.write(t, "_out", x);
    TestLibraryNode& lib = g.library_node({"_out"}, {"_in"});
    g.read(x, lib, "_in");
    g.write(lib, "_out", g.access("b"));
}

class DataFlowGraphValidation : public testing::TestWithParam<GraphCase> {};

// Declares the same containers for every row: a, b and x as Double, i as Int64 and p as a pointer
// to Double. The name y is left undeclared on purpose, as two rows rely on it being unknown.
TEST_P(DataFlowGraphValidation, ReportsTheFault) {
    TestFunction function;
    for (const char* name : {"a", "b", "x"}) {
        function.declare(name, PrimitiveType::Double);
    }
    function.declare("i", PrimitiveType::Int64);
    function.declare("p", krel::types::Pointer(krel::types::Scalar(PrimitiveType::Double)));
    TestGraph graph;
    GetParam().build(graph);
    EXPECT_EQ(validation_message(graph, function), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Graphs, DataFlowGraphValidation,
    testing::Values(GraphCase{"Valid", valid_graph, ""},
                    GraphCase{"UnknownContainer",
                              [](TestGraph& g) {
                                  // Starting from a graph that validates leaves the extra node y
                                  // as the sole cause of the message.
                                  valid_graph(g);
                                  g.access("y");
                              },
                              "Access node y uses non-existent variable"},
                    GraphCase{"MixedMemletTypes",
                              [](TestGraph& g) {
                                  df::AccessNode& a = g.access("a");
                                  df::Tasklet& t = g.tasklet(TaskletCode::assign, {"_in"});
                                  g.read(a, t, "_in");
                                  g.write(t, "_out", g.access("x"));
                                  // The node a already feeds a tasklet. This memlet leaves the
                                  // same node but ends in the ref connector of p, so a takes part
                                  // in two kinds of memlet.
                                  g.memlet(a, "void", g.access("p"), "ref", {},
                                           krel::types::Scalar(PrimitiveType::Double));
                              },
                              "Access node a used with multiple memlet types"},
                    GraphCase{"ConstantNamedLikeContainer",
                              [](TestGraph& g) {
                                  df::Tasklet& t = g.tasklet(TaskletCode::assign, {"_in"});
                                  // The text a is no floating-point literal either, but the clash
                                  // with the declared container is found first.
                                  g.read(g.constant("a", PrimitiveType::Double), t, "_in");
                                  g.write(t, "_out", g.access("x"));
                              },
                              "ConstantNode a uses variable"},
                    GraphCase{"InjectedLiteral",
                              [](TestGraph& g) {
                                  df::Tasklet& t = g.tasklet(TaskletCode::assign, {"_in"});
                                  // The text starts with a valid integer, so this fails only
                                  // because the literal has to match to its end. The message
                                  // repeats it unchanged.
                                  g.read(g.constant("42; system(\"x\")", PrimitiveType::Int64), t, "_in",
                                         PrimitiveType::Int64);
                                  g.write(t, "_out", g.access("i"), PrimitiveType::Int64);
                              },
                              "ConstantNode 42; system(\"x\") has non-integer scalar type"},
                    GraphCase{"TaskletArity",
                              [](TestGraph& g) {
                                  // Both declared inputs are connected and of the right type,
                                  // which leaves the missing third operand as the fault.
                                  df::Tasklet& t = g.tasklet(TaskletCode::fp_fma, {"_in1", "_in2"});
                                  g.read(g.access("a"), t, "_in1");
                                  g.read(g.access("b"), t, "_in2");
                                  g.write(t, "_out", g.access("x"));
                              },
                              "Tasklet (Code: 7): Invalid number of inputs. Expected 3, got 2"},
                    GraphCase{
                        "TaskletOperandKind",
                        [](TestGraph& g) {
                            df::Tasklet& t = g.tasklet(TaskletCode::int_add, {"_in1", "_in2"});
                            g.read(g.access("i"), t, "_in1", PrimitiveType::Int64);
                            // Read without a type argument, the memlet is a Double, as the
                            // expected message shows; _in1 is a proper Int64 and passes.
                            g.read(g.access("a"), t, "_in2");
                            g.write(t, "_out", g.access("i"), PrimitiveType::Int64);
                        },
                        "Tasklet (Code: 22): Integer operation with non-integer input type: Scalar(Double)"},
                    GraphCase{"LibraryNodeReadsContainerTwice",
                              [](TestGraph& g) {
                                  TestLibraryNode& lib = g.library_node({"_out"}, {"_in1", "_in2"});
                                  // Each call to access creates a node of its own, so the library
                                  // node gets the container a from two different nodes.
                                  g.read(g.access("a"), lib, "_in1");
                                  g.read(g.access("a"), lib, "_in2");
                                  g.write(lib, "_out", g.access("b"));
                              },
                              "Two access nodes with the same data as iedge: a"},
                    GraphCase{"MemletBetweenAccessNodes",
                              [](TestGraph& g) {
                                  // With void on both ends this counts as a computation memlet,
                                  // which needs a tasklet or library node on one side.
                                  g.memlet(g.access("a"), "void", g.access("b"), "void", {},
                                           krel::types::Scalar(PrimitiveType::Double));
                              },
                              "Memlet: Computation memlets must connect a code node and an access node"},
                    GraphCase{"SubsetIntoScalar",
                              [](TestGraph& g) {
                                  df::Tasklet& t = g.tasklet(TaskletCode::assign, {"_in"});
                                  // A scalar has no dimension to index, so even the single index 0
                                  // is refused.
                                  g.memlet(g.access("a"), "void", t, "_in", {sym::integer(0)},
                                           krel::types::Scalar(PrimitiveType::Double));
                                  g.write(t, "_out", g.access("x"));
                              },
                              "Scalar type must have no subset"},
                    GraphCase{"NodeOfAnotherGraph",
                              [](TestGraph& g) {
                                  // Static because the node refers to its parent graph and
                                  // validation runs after this lambda has returned; a local graph
                                  // would be gone by then.
                                  static TestGraph elsewhere;
                                  g.add_node_with_parent<df::AccessNode>(elsewhere, "a");
                              },
                              "DataFlowGraph: Node parent mismatch."},
                    GraphCase{"OwnFaultBeforeParentMismatch",
                              [](TestGraph& g) {
                                  static TestGraph elsewhere;
                                  // Carries two faults, an undeclared name and a foreign parent.
                                  // The row above uses the declared name a and gets the parent
                                  // message, so this one shows that the node's own check comes
                                  // first.
                                  g.add_node_with_parent<df::AccessNode>(elsewhere, "y");
                              },
                              "Access node y uses non-existent variable"}),
    [](const testing::TestParamInfo<GraphCase>& info) { return info.param.name; });

}  // namespace
