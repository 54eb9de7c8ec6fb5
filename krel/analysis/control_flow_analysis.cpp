/*
 * Turns a structured control-flow tree into a graph and answers dominance and exit questions from
 * it. The recursive walk hands back an entry and an exit vertex for the node it was given, and the
 * caller adds the edges between neighbours. A loop sets the header and the list of pending breaks
 * as members before its body and restores them afterwards. A run must come before the queries: it
 * clears the old state, walks the root and rewrites both vertex trees as trees of nodes.
 */
#include "krel/analysis/control_flow_analysis.h"

#include <unordered_set>

#include "krel/ir/exceptions.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/structured/while.h"

namespace krel::analysis {

namespace scf = structured_control_flow;

ControlFlowAnalysis::ControlFlowAnalysis(StructuredKREL& krel) : Analysis(krel) {}

ControlFlowAnalysis::~ControlFlowAnalysis() = default;

// Joins and loop exits are recorded too, with a null node, so that fill and exits can look up a
// vertex with at() and tell an artificial one from a missing one.
graph::Vertex ControlFlowAnalysis::add_vertex(Node* node) {
    const graph::Vertex vertex = boost::add_vertex(graph_);
    nodes_[vertex] = node;
    return vertex;
}

std::pair<graph::Vertex, graph::Vertex> ControlFlowAnalysis::traverse(Node& node) {
    switch (node.element_type()) {
    case ElementType_Block:
    case ElementType_AssignmentBlock: {
        const graph::Vertex vertex = add_vertex(&node);
        return {vertex, vertex};
    }
    case ElementType_Return:
        return {add_vertex(&node), nullptr};
    case ElementType_Continue: {
        if (current_loop_ == nullptr) {
            throw InvalidKRELException(
                "Continue outside of any loop encountered during control flow analysis.");
        }
        const graph::Vertex vertex = add_vertex(&node);
        boost::add_edge(vertex, current_loop_, graph_);
        return {vertex, nullptr};
    }
    case ElementType_Break: {
        if (current_loop_ == nullptr) {
            throw InvalidKRELException("Break outside of any loop encountered during control flow analysis.");
        }
        // A break leaves the loop without passing its header again: it leads to the loop's exit vertex.
        const graph::Vertex vertex = add_vertex(&node);
        current_breaks_->push_back(vertex);
        return {vertex, nullptr};
    }
    case ElementType_IfElse: {
        auto& if_else = static_cast<scf::IfElse&>(node);
        const graph::Vertex head = add_vertex(&node);
        graph::Vertex join = nullptr;
        // Two causes can ask for the direct edge, an empty branch and a missing else. For an if
        // with one empty branch and no else the lambda runs twice, and the flag keeps it to one
        // edge from head to join.
        bool head_joined = false;
        // The head reaches the join directly when control passes an empty branch or no branch at all.
        const auto join_from_head = [&] {
            if (join == nullptr) {
                join = add_vertex(nullptr);
            }
            if (!head_joined) {
                boost::add_edge(head, join, graph_);
                head_joined = true;
            }
        };
        for (std::size_t i = 0; i < if_else.size(); ++i) {
            const auto [entry, exit] = traverse(if_else.at(i).first);
            if (entry == nullptr) {
                join_from_head();
                continue;
            }
            boost::add_edge(head, entry, graph_);
            if (exit != nullptr) {
                if (join == nullptr) {
                    join = add_vertex(nullptr);
                }
                boost::add_edge(exit, join, graph_);
            }
        }
        if (!if_else.is_surely_complete()) {
            join_from_head();
        }
        // The join is still null when the if is complete and no branch is empty or falls through,
        // for instance when both branches return. The null exit then tells the enclosing sequence
        // that nothing after the if is reached.
        return {head, join};
    }
    case ElementType_While:
    case ElementType_For:
    case ElementType_Map:
    case ElementType_Reduce: {
        scf::Sequence& body = node.element_type() == ElementType_While
                                  ? static_cast<scf::While&>(node).root()
                                  : static_cast<scf::StructuredLoop&>(node).root();
        const graph::Vertex header = add_vertex(&node);
        // Nested loops overwrite both members, so the outer values are put back after the body;
        // otherwise a break that follows an inner loop would be filed with the inner one. The list
        // lives in this call's frame and must not be pointed to once the call ends.
        const graph::Vertex outer_loop = current_loop_;
        std::vector<graph::Vertex>* const outer_breaks = current_breaks_;
        std::vector<graph::Vertex> breaks;
        current_loop_ = header;
        current_breaks_ = &breaks;
        const auto ends = traverse(body);
        current_loop_ = outer_loop;
        current_breaks_ = outer_breaks;
        // An empty body yields two null ends and adds no edge here. A body that ends in a jump has
        // an entry but no exit, so it gets no back edge from its end.
        if (ends.first != nullptr) {
            boost::add_edge(header, ends.first, graph_);
        }
        if (ends.second != nullptr) {
            boost::add_edge(ends.second, header, graph_);
        }
        const graph::Vertex exit = add_vertex(nullptr);
        // The header leads out whatever the loop's condition is, so code after a loop counts as
        // reachable even if the body holds no break.
        boost::add_edge(header, exit, graph_);
        for (const graph::Vertex jump : breaks) {
            boost::add_edge(jump, exit, graph_);
        }
        return {header, exit};
    }
    case ElementType_Sequence: {
        auto& sequence = static_cast<scf::Sequence&>(node);
        graph::Vertex entry = nullptr;
        graph::Vertex previous = nullptr;
        // For the children A, an empty sequence and B the walk adds the single edge from A to B.
        // For A, a return and B it adds A to the return and hands back A with a null exit.
        for (std::size_t i = 0; i < sequence.size(); ++i) {
            const auto [child_entry, child_exit] = traverse(sequence.at(i));
            if (child_entry == nullptr) {
                // An empty sequence: control passes on to the next child.
                continue;
            }
            if (entry == nullptr) {
                entry = child_entry;
            }
            if (previous != nullptr) {
                boost::add_edge(previous, child_entry, graph_);
            }
            if (child_exit == nullptr) {
                // The rest cannot be reached and gets no vertices.
                return {entry, nullptr};
            }
            previous = child_exit;
        }
        return {entry, previous};
    }
    default:
        throw InvalidKRELException(
            "Unknown control flow node type encountered during control flow analysis.");
    }
}

void ControlFlowAnalysis::run(AnalysisManager&) {
    nodes_.clear();
    graph_.clear();
    dom_tree_.clear();
    pdom_tree_.clear();
    current_loop_ = nullptr;
    current_breaks_ = nullptr;

    graph::Vertex entry = nullptr;
    try {
        entry = traverse(krel_.root()).first;
    } catch (...) {
        // An exception out of a loop body skips the restore there and leaves current_breaks_
        // pointing at a list whose frame is gone, hence the reset before the rethrow.
        current_loop_ = nullptr;
        current_breaks_ = nullptr;
        throw;
    }
    if (entry == nullptr) {
        return;
    }
    fill(graph::dominator_tree(graph_, entry), dom_tree_);
    fill(graph::post_dominator_tree(graph_), pdom_tree_);
}

void ControlFlowAnalysis::fill(const std::unordered_map<graph::Vertex, graph::Vertex>& vertex_tree,
                               NodeTree& node_tree) const {
    // Shared by the climbs of one tree only, since an artificial vertex can have different
    // ancestors in the two trees. With head H, branches A and B, join J and a following node C,
    // the dominator of C is the artificial J and that of J is H, so C is mapped to H.
    std::unordered_map<graph::Vertex, Node*> resolved;
    for (const auto& [vertex, dominator] : vertex_tree) {
        Node* node = nodes_.at(vertex);
        if (node == nullptr) {
            continue;
        }
        if (Node* ancestor = resolve_real_ancestor(vertex_tree, dominator, resolved)) {
            node_tree[node] = ancestor;
        }
    }
}

ControlFlowAnalysis::Node*
ControlFlowAnalysis::resolve_real_ancestor(const std::unordered_map<graph::Vertex, graph::Vertex>& tree,
                                           graph::Vertex vertex) const {
    std::unordered_map<graph::Vertex, Node*> resolved;
    return resolve_real_ancestor(tree, vertex, resolved);
}

ControlFlowAnalysis::Node*
ControlFlowAnalysis::resolve_real_ancestor(const std::unordered_map<graph::Vertex, graph::Vertex>& tree,
                                           graph::Vertex vertex,
                                           std::unordered_map<graph::Vertex, Node*>& resolved) const {
    std::vector<graph::Vertex> climbed;
    std::unordered_set<graph::Vertex> visited;
    Node* found = nullptr;
    for (graph::Vertex current = vertex; current != nullptr;) {
        if (const auto known = resolved.find(current); known != resolved.end()) {
            found = known->second;
            break;
        }
        if (!visited.insert(current).second) {
            break;
        }
        if (const auto it = nodes_.find(current); it != nodes_.end() && it->second != nullptr) {
            found = it->second;
            break;
        }
        climbed.push_back(current);
        const auto up = tree.find(current);
        if (up == tree.end() || up->second == current) {
            break;
        }
        current = up->second;
    }
    for (const graph::Vertex artificial : climbed) {
        resolved.emplace(artificial, found);
    }
    return found;
}

std::unordered_set<ControlFlowAnalysis::Node*> ControlFlowAnalysis::exits() const {
    std::unordered_set<Node*> result;
    for (const graph::Vertex vertex : boost::make_iterator_range(boost::vertices(graph_))) {
        if (boost::out_degree(vertex, graph_) == 0) {
            result.insert(nodes_.at(vertex));
        }
    }
    return result;
}

// The walk starts at the parent of b, which makes the relation strict. The const_cast serves the
// key type of the lookup; the node is not changed. A query costs about as many lookups as there
// are ancestors between the two nodes.
bool ControlFlowAnalysis::climbs_to(const NodeTree& tree, const Node& a, const Node& b) {
    auto it = tree.find(const_cast<Node*>(&b));
    // A tree of nodes has no cycle, but the walk is bounded anyway by the number of entries.
    for (std::size_t steps = 0; it != tree.end() && steps <= tree.size(); ++steps) {
        if (it->second == &a) {
            return true;
        }
        it = tree.find(it->second);
    }
    return false;
}

bool ControlFlowAnalysis::dominates(const Node& a, const Node& b) const {
    return climbs_to(dom_tree_, a, b);
}

bool ControlFlowAnalysis::post_dominates(const Node& a, const Node& b) const {
    return climbs_to(pdom_tree_, a, b);
}

}  // namespace krel::analysis
