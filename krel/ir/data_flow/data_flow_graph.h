// The graph inside every block and every state: data-flow nodes joined by memlets, all owned here. It
// answers the structural questions of the builder, the serializer, the code generators and the passes
// (memlets of a node or a connector, sources, sinks, readers, writers, components, paths), validates its
// content and substitutes symbols throughout. Nodes and memlets are added and removed only by the
// builders, which keep one node per vertex and one memlet per edge.
#pragma once

#include <boost/functional/hash.hpp>

#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/code_node.h"
#include "krel/ir/data_flow/data_flow_node.h"
#include "krel/ir/data_flow/element_range.h"
#include "krel/ir/data_flow/library_node.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/element.h"
#include "krel/ir/graph/graph.h"

namespace krel::builder {
class StructuredKRELBuilder;
class KRELBuilder;
}  // namespace krel::builder

namespace krel::data_flow {

class DataFlowGraph {
public:
    using NodeMap = std::unordered_map<graph::Vertex, std::unique_ptr<DataFlowNode>>;
    using MemletMap = std::unordered_map<graph::Edge, std::unique_ptr<Memlet>, boost::hash<graph::Edge>>;

    using NodeRange = ElementRange<NodeMap::iterator, OwnedEntry<DataFlowNode>>;
    using ConstNodeRange = ElementRange<NodeMap::const_iterator, OwnedEntry<const DataFlowNode>>;
    using MemletRange = ElementRange<MemletMap::iterator, OwnedEntry<Memlet>>;
    using ConstMemletRange = ElementRange<MemletMap::const_iterator, OwnedEntry<const Memlet>>;
    using InEdgeRange =
        ElementRange<boost::graph_traits<graph::Graph>::in_edge_iterator, OwnedByHandle<Memlet, MemletMap>>;
    using ConstInEdgeRange = ElementRange<boost::graph_traits<graph::Graph>::in_edge_iterator,
                                          OwnedByHandle<const Memlet, MemletMap>>;
    using OutEdgeRange =
        ElementRange<boost::graph_traits<graph::Graph>::out_edge_iterator, OwnedByHandle<Memlet, MemletMap>>;
    using ConstOutEdgeRange = ElementRange<boost::graph_traits<graph::Graph>::out_edge_iterator,
                                           OwnedByHandle<const Memlet, MemletMap>>;

    // Empty; parent is the block or state that owns the graph (null for none).
    explicit DataFlowGraph(Element* parent = nullptr);
    DataFlowGraph(const DataFlowGraph&) = delete;
    DataFlowGraph& operator=(const DataFlowGraph&) = delete;
    // Memlets go first: they point at nodes.
    ~DataFlowGraph();

    // Callers test the element kind before treating it as a block.
    Element* get_parent() { return parent_; }
    const Element* get_parent() const { return parent_; }

    // ---- Nodes and memlets ----
    // All nodes and all memlets, in no defined order.
    NodeRange nodes();
    ConstNodeRange nodes() const;
    MemletRange edges();
    ConstMemletRange edges() const;
    // The memlets entering or leaving a node, in the order they were added.
    InEdgeRange in_edges(const DataFlowNode& node);
    ConstInEdgeRange in_edges(const DataFlowNode& node) const;
    OutEdgeRange out_edges(const DataFlowNode& node);
    ConstOutEdgeRange out_edges(const DataFlowNode& node) const;
    // Parallel memlets count separately.
    std::size_t in_degree(const DataFlowNode& node) const;
    std::size_t out_degree(const DataFlowNode& node) const;

    // ---- Connectors of code nodes ----
    // The first memlet into the connector, null if none.
    const Memlet* in_edge_for_connector(const CodeNode& node, const std::string& conn) const;
    // Every memlet into the connector, in in-edge order.
    std::vector<const Memlet*> in_edges_for_connector(const CodeNode& node, const std::string& conn) const;
    // Every memlet out of the connector, in out-edge order.
    std::vector<const Memlet*> out_edges_for_connector(const CodeNode& node, const std::string& conn) const;
    // One slot per entry of inputs() (outputs()), null where no memlet arrives. Where several memlets
    // use one connector the last one added wins; a memlet on an undeclared connector is left out; a
    // connector named twice fills only its first slot.
    std::vector<Memlet*> in_edges_by_connector(const CodeNode& node);
    std::vector<const Memlet*> in_edges_by_connector(const CodeNode& node) const;
    std::vector<Memlet*> out_edges_by_connector(const CodeNode& node);
    std::vector<const Memlet*> out_edges_by_connector(const CodeNode& node) const;

    // ---- Access nodes ----
    // The one memlet that writes the node, null if none; InvalidKRELException
    // "Access node <data> has multiple incoming edges." when there are several.
    const Memlet* in_edge(const AccessNode& node) const;
    // The memlet when exactly one enters, otherwise null.
    const Memlet* in_edge_if_single(const AccessNode& node) const;
    // The memlet's source when it is an access node nothing writes; null otherwise or for a null memlet.
    const AccessNode* find_standalone_entry(const Memlet* memlet) const;
    // The memlet's destination when it is an access node nothing reads; null otherwise.
    const AccessNode* find_standalone_exit(const Memlet* memlet) const;

    // ---- Node sets (fresh on every call, no defined order) ----
    std::unordered_set<const LibraryNode*> library_nodes() const;
    std::unordered_set<LibraryNode*> library_nodes();
    std::unordered_set<const Tasklet*> tasklets() const;
    std::unordered_set<Tasklet*> tasklets();
    // Access nodes, constant nodes included.
    std::unordered_set<const AccessNode*> data_nodes() const;
    std::unordered_set<AccessNode*> data_nodes();
    // Access nodes something reads from, and those something writes to.
    std::unordered_set<const AccessNode*> reads() const;
    std::unordered_set<const AccessNode*> writes() const;
    // Nodes without incoming, and without outgoing memlets.
    std::unordered_set<const DataFlowNode*> sources() const;
    std::unordered_set<DataFlowNode*> sources();
    std::unordered_set<const DataFlowNode*> sinks() const;
    std::unordered_set<DataFlowNode*> sinks();
    std::unordered_set<const DataFlowNode*> successors(const DataFlowNode& node) const;
    std::unordered_set<const DataFlowNode*> predecessors(const DataFlowNode& node) const;

    // ---- Whole graph ----
    // Components with directions ignored: (count, node -> component in [0, count)).
    std::pair<std::size_t, std::unordered_map<const DataFlowNode*, std::size_t>>
    weakly_connected_components() const;
    // Every path from src to dst that enters no node twice, as memlets from src onwards, depth first in
    // out-edge order.
    std::list<std::list<const Memlet*>> all_simple_paths(const DataFlowNode& src,
                                                         const DataFlowNode& dst) const;

    // ---- Orders ----
    // The order in which code is generated: the semantic order when it is a valid topological order,
    // otherwise boost_topological_sort(). boost::not_a_dag for a cyclic graph.
    std::list<const DataFlowNode*> topological_sort() const;
    std::list<DataFlowNode*> topological_sort();
    // Deterministic and independent of addresses: each computation's operands right before it, in
    // connector order, a shared value before its first use, the consumers of one code node by the output
    // they read (of one output, in memlet order). boost::not_a_dag on the cycles it meets,
    // std::runtime_error "Could not create dependency in topological sort" when a consumer reads an
    // output that the code node does not have.
    std::list<const DataFlowNode*> semantic_topological_sort() const;
    std::list<DataFlowNode*> semantic_topological_sort();
    // Depth-first from each vertex in insertion order; boost::not_a_dag on a cycle.
    std::list<const DataFlowNode*> boost_topological_sort() const;
    std::list<DataFlowNode*> boost_topological_sort();
    // Every memlet leads from an earlier to a later entry of the list (the last entry of a node listed
    // twice counts). Nodes without memlets may be missing.
    bool is_valid_topological_order(const std::list<const DataFlowNode*>& order) const;
    bool is_valid_topological_order(const std::list<DataFlowNode*>& order) const;
    // Container name to its first (dominators) or last (post_dominators) access node in
    // topological_sort() order.
    std::unordered_map<std::string, const AccessNode*> dominators() const;
    std::unordered_map<std::string, const AccessNode*> post_dominators() const;
    std::unordered_map<std::string, AccessNode*> post_dominators();

    // Every node, then every memlet.
    void replace(symbolic::Expression old_expression, symbolic::Expression new_expression);
    void replace(const symbolic::ExpressionMap& replacements);
    // Every node (its own rules, then that it belongs here), then every memlet; throws the first failure.
    void validate(const Function& function) const;

protected:
    // The builders add and remove vertices, edges, nodes and memlets directly.
    friend class builder::StructuredKRELBuilder;
    friend class builder::KRELBuilder;

    graph::Graph graph_;
    NodeMap nodes_;
    MemletMap memlets_;
    Element* parent_;
};

}  // namespace krel::data_flow
