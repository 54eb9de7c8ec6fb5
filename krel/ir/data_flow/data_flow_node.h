// The vertices of a data-flow graph. A node knows the graph that holds it and its own vertex there, and
// answers the questions the builder's clean-up asks before it deletes anything: whether the node has a
// side effect, and what may go together with one of its memlets.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "krel/ir/element.h"
#include "krel/ir/graph/graph.h"

namespace krel::data_flow {

class DataFlowGraph;
class Memlet;

// A node's answer when one of its memlets is about to be removed.
using EdgeRemovalVerdict = int;
// The memlet stays, and with it the node at its other end.
inline constexpr EdgeRemovalVerdict keep_edge = 0;
inline constexpr EdgeRemovalVerdict remove_edge = 1;
// Remove the memlet, then tell the node through update_edge_removed which of its connectors lost it.
inline constexpr EdgeRemovalVerdict remove_edge_and_notify = 2;
// Remove the memlet and the node: it has no other use.
inline constexpr EdgeRemovalVerdict remove_edge_and_node = 3;

class DataFlowNode : public Element {
public:
    // Stores everything; nodes are made by the builders, which add the vertex first.
    DataFlowNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                 DataFlowGraph& parent);

    virtual bool side_effect() const = 0;
    // A copy with a new identity in another (or the same) graph; the caller adds it to that graph.
    virtual std::unique_ptr<DataFlowNode> clone(std::size_t element_id, graph::Vertex vertex,
                                                DataFlowGraph& graph) const = 0;
    // Asked of the source when the memlet's destination is removed.
    virtual EdgeRemovalVerdict can_remove_out_edge(const DataFlowGraph& graph,
                                                   const Memlet* memlet) const = 0;
    // Asked of the destination when the memlet itself is to go.
    virtual EdgeRemovalVerdict can_remove_in_edge(const DataFlowGraph& graph, const Memlet* memlet) const = 0;
    // Told after a remove_edge_and_notify verdict which connector lost its memlet; the default ignores it.
    virtual bool update_edge_removed(const std::string& connector);

    graph::Vertex vertex() const { return vertex_; }
    const DataFlowGraph& get_parent() const { return *parent_; }
    DataFlowGraph& get_parent() { return *parent_; }

private:
    graph::Vertex vertex_;
    DataFlowGraph* parent_;
};

}  // namespace krel::data_flow
