// Dominance between the control-flow nodes of a structured function, and the nodes that end it. The
// tree is turned into a control-flow graph with one vertex per executed node plus artificial joins after
// branches and exits after loops; its dominator and post-dominator trees are kept as maps between nodes
// in which the artificial vertices are skipped.
#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "krel/analysis/analysis.h"
#include "krel/ir/graph/graph.h"

namespace krel::structured_control_flow {
class ControlFlowNode;
}

namespace krel::analysis {

class ControlFlowAnalysis : public Analysis {
public:
    using Node = structured_control_flow::ControlFlowNode;
    using NodeTree = std::unordered_map<Node*, Node*>;

    explicit ControlFlowAnalysis(StructuredKREL& krel);
    ~ControlFlowAnalysis() override;

    // Builds the graph and both trees afresh; consults nothing of the manager. InvalidKRELException for a
    // node of no known kind, and for a break or continue outside every loop.
    void run(AnalysisManager& manager) override;
    std::string name() const override { return "ControlFlowAnalysis"; }

    // The nodes whose vertices have no successor: returns, and last nodes that fall off the end of the
    // function. A trailing loop or branch ends in an artificial vertex, which stands in the set as null.
    std::unordered_set<Node*> exits() const;

    // Each node mapped to its nearest strict (post-)dominator that is a node; nodes without one are absent.
    const NodeTree& dom_tree() const { return dom_tree_; }
    const NodeTree& pdom_tree() const { return pdom_tree_; }

    // Strict: no node dominates itself. False for nodes the analysis never reached (they follow a jump or
    // belong to another function).
    bool dominates(const Node& a, const Node& b) const;
    bool post_dominates(const Node& a, const Node& b) const;

protected:
    // Adds the node's vertices and edges; returns (entry, exit). A null exit means that control does not
    // go on after the node; (null, null) that the node has no vertex and control passes straight through
    // it (an empty sequence).
    std::pair<graph::Vertex, graph::Vertex> traverse(Node& node);
    // The node of the nearest vertex, from `vertex` up the tree, that stands for a node; null when the
    // chain ends, cycles or leaves the tree first.
    Node* resolve_real_ancestor(const std::unordered_map<graph::Vertex, graph::Vertex>& tree,
                                graph::Vertex vertex) const;

    graph::Graph graph_;
    // Header vertex of the innermost loop being walked, null outside loops.
    graph::Vertex current_loop_ = nullptr;
    // Artificial vertices (joins, loop exits) map to null.
    std::unordered_map<graph::Vertex, Node*> nodes_;
    NodeTree dom_tree_;
    NodeTree pdom_tree_;

private:
    graph::Vertex add_vertex(Node* node);
    // The tree of vertices as a tree of nodes, the artificial vertices skipped.
    void fill(const std::unordered_map<graph::Vertex, graph::Vertex>& vertex_tree, NodeTree& node_tree) const;
    // The same, remembering the answer for every artificial vertex climbed, so that a long chain of joins
    // and loop exits is climbed once rather than once per node below it.
    Node* resolve_real_ancestor(const std::unordered_map<graph::Vertex, graph::Vertex>& tree,
                                graph::Vertex vertex,
                                std::unordered_map<graph::Vertex, Node*>& resolved) const;
    static bool climbs_to(const NodeTree& tree, const Node& a, const Node& b);

    // The breaks met in the body of the innermost loop being walked; they lead to its exit vertex,
    // which is made after the body.
    std::vector<graph::Vertex>* current_breaks_ = nullptr;
};

}  // namespace krel::analysis
