// A block's data-flow graph as a read-only Python view: its nodes and memlets, a node's memlets,
// degrees and neighbours, the nodes of each kind, sources, sinks and the topological order. Each call
// reads the graph anew and builds a new list. A node of another graph is refused before any lookup:
// the graph's tables are keyed by its own vertices only.
#include <cstddef>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/traced_exception.h"
#include "krel/python/bindings.h"
#include "krel/python/view_support.h"

namespace py = pybind11;

namespace krel::python {

namespace {

using data_flow::DataFlowGraph;
using data_flow::DataFlowNode;
using data_flow::Memlet;

// Returns the node it was given, so that the check can stand inside the argument list of a query.
// The method name serves the message only.
const DataFlowNode& node_of_graph(const DataFlowGraph& graph, const DataFlowNode& node, const char* method) {
    // Compares addresses, not contents: a node of a second graph with equal nodes and edges is
    // refused too.
    if (&node.get_parent() != &graph) {
        // For in_edges and a node with id 7 the message reads "DataFlowGraph.in_edges: node 7 is
        // not in this graph".
        throw Traced<std::invalid_argument>(std::string("DataFlowGraph.") + method + ": node " +
                                            std::to_string(node.element_id()) + " is not in this graph");
    }
    return node;
}

// A method of one node argument, refused for a node of another graph.
template <class Result>
void def_node_method(ViewClass<DataFlowGraph>& graph_class, const char* name,
                     Result (*query)(const DataFlowGraph&, const DataFlowNode&), const char* doc) {
    // Name and query are captured by value and used on every later call, so the name must be a
    // string literal or live as long as the module. The query is a plain function pointer, which
    // only a lambda without captures converts to.
    graph_class.def(
        name,
        [name, query](const DataFlowGraph& self, const DataFlowNode& node) {
            // The check is evaluated as an argument, so it has finished, or thrown, before the
            // query touches the graph.
            return query(self, node_of_graph(self, node, name));
        },
        view_policy, py::arg("node"), doc);
}

}  // namespace

void register_data_flow_graph_bindings(py::module_& m) {
    using data_flow::AccessNode;
    using data_flow::LibraryNode;
    using data_flow::Tasklet;

    // Kept in a variable because def_node_method takes the class object by reference; the chains
    // of plain properties are interrupted by those calls and resumed on the same object.
    auto graph = view_class<DataFlowGraph>(m, "DataFlowGraph");
    graph
        .def_property_readonly(
            "nodes", [](const DataFlowGraph& self) { return view_list<DataFlowNode>(self.nodes()); },
            view_policy, "Get all nodes in the dataflow graph")
        .def_property_readonly(
            "edges", [](const DataFlowGraph& self) { return view_list<Memlet>(self.edges()); }, view_policy,
            "Get all memlets (edges) in the dataflow graph");
    // The result type is spelled out since the compiler cannot deduce it from a lambda; once it is
    // given, the lambda converts to the function pointer. The same holds for the calls below.
    def_node_method<std::vector<const Memlet*>>(
        graph, "in_edges",
        [](const DataFlowGraph& self, const DataFlowNode& node) {
            return view_list<Memlet>(self.in_edges(node));
        },
        "Get incoming memlets for a node");
    // In a graph A -> t -> B, out_edges(t) is the one memlet to B and in_edges(t) the one from A;
    // out_edges(B) is an empty list.
    def_node_method<std::vector<const Memlet*>>(
        graph, "out_edges",
        [](const DataFlowGraph& self, const DataFlowNode& node) {
            return view_list<Memlet>(self.out_edges(node));
        },
        "Get outgoing memlets for a node");
    // A count is converted to a Python int, so the view policy that def_node_method passes has no
    // effect on it.
    def_node_method<std::size_t>(
        graph, "in_degree",
        [](const DataFlowGraph& self, const DataFlowNode& node) { return self.in_degree(node); },
        "Get the number of incoming edges for a node");
    def_node_method<std::size_t>(
        graph, "out_degree",
        [](const DataFlowGraph& self, const DataFlowNode& node) { return self.out_degree(node); },
        "Get the number of outgoing edges for a node");
    // The type argument of view_list is the class the list's elements are handed out as. reads and
    // writes are lists of access nodes, while sources and sinks are typed as DataFlowNode, since a
    // node without incoming or outgoing edges need not be an access node.
    graph
        .def_property_readonly(
            "tasklets", [](const DataFlowGraph& self) { return view_list<Tasklet>(self.tasklets()); },
            view_policy, "Get all tasklets in the dataflow graph")
        .def_property_readonly(
            "library_nodes",
            [](const DataFlowGraph& self) { return view_list<LibraryNode>(self.library_nodes()); },
            view_policy, "Get all library nodes in the dataflow graph")
        .def_property_readonly(
            "data_nodes", [](const DataFlowGraph& self) { return view_list<AccessNode>(self.data_nodes()); },
            view_policy, "Get all access nodes in the dataflow graph")
        .def_property_readonly(
            "reads", [](const DataFlowGraph& self) { return view_list<AccessNode>(self.reads()); },
            view_policy, "Get all read access nodes (sources) in the dataflow graph")
        .def_property_readonly(
            "writes", [](const DataFlowGraph& self) { return view_list<AccessNode>(self.writes()); },
            view_policy, "Get all write access nodes (sinks) in the dataflow graph")
        .def_property_readonly(
            "sources", [](const DataFlowGraph& self) { return view_list<DataFlowNode>(self.sources()); },
            view_policy, "Get all source nodes (no incoming edges) in the dataflow graph")
        .def_property_readonly(
            "sinks", [](const DataFlowGraph& self) { return view_list<DataFlowNode>(self.sinks()); },
            view_policy, "Get all sink nodes (no outgoing edges) in the dataflow graph");
    // Gives the nodes at the other end where in_edges gives the memlets: in A -> t -> B,
    // predecessors(t) is [A] and successors(t) is [B].
    def_node_method<std::vector<const DataFlowNode*>>(
        graph, "predecessors",
        [](const DataFlowGraph& self, const DataFlowNode& node) {
            return view_list<DataFlowNode>(self.predecessors(node));
        },
        "Get predecessor nodes");
    def_node_method<std::vector<const DataFlowNode*>>(
        graph, "successors",
        [](const DataFlowGraph& self, const DataFlowNode& node) {
            return view_list<DataFlowNode>(self.successors(node));
        },
        "Get successor nodes");
    // A node comes after all its predecessors, so A -> t -> B yields A, t, B. For nodes that do
    // not depend on each other a topological order leaves the sequence open, and callers should
    // not rely on it.
    graph
        .def(
            "topological_sort",
            [](const DataFlowGraph& self) { return view_list<DataFlowNode>(self.topological_sort()); },
            view_policy, "Get nodes in topological order")
        .def("__repr__", [](const DataFlowGraph& self) {
            return "<DataFlowGraph nodes=" + std::to_string(self.nodes().size()) +
                   " edges=" + std::to_string(self.edges().size()) + ">";
        });
}

}  // namespace krel::python
