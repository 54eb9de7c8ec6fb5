// The orders of a block's nodes. The semantic order groups each sink (and each value used more than
// once) with the chain of nodes that computes it, operands in connector order, and emits the groups so
// that a shared value comes before its consumers, which come in the order of its outputs or their
// weight. It looks only at kinds, codes, container and connector names, element ids and memlet order.
#include <boost/config.hpp>
#include <boost/graph/exception.hpp>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <stdexcept>
#include <unordered_set>

#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/stable_sort.h"

namespace krel::data_flow {

namespace {

bool is_code_node(const DataFlowNode& node) {
    return node.element_type() == ElementType_Tasklet || node.element_type() == ElementType_LibraryNode;
}

bool is_access_node(const DataFlowNode& node) {
    return node.element_type() == ElementType_AccessNode || node.element_type() == ElementType_ConstantNode;
}

// Orders the writers of an access node and the readers of a shared one: tasklets by code, library nodes
// above every tasklet by the byte sum of their code.
std::uint64_t weight(const DataFlowNode& node) {
    // Runs from 0 for assign to 51 for int_abs.
    if (node.element_type() == ElementType_Tasklet) {
        return static_cast<std::uint64_t>(static_cast<const Tasklet&>(node).code());
    }
    if (node.element_type() == ElementType_LibraryNode) {
        // Starts one past int_abs (51), so even a library node with an empty code outweighs every
        // tasklet; a TaskletCode added after int_abs needs a larger start. Byte order does not
        // count: "ab" and "ba" both weigh 52 + 97 + 98 = 247, and heavier then falls back on the
        // element id.
        std::uint64_t sum = 52;
        for (const char byte : static_cast<const LibraryNode&>(node).code().value()) {
            // Where char is signed, a byte above 127 would otherwise be added as a negative
            // number.
            sum += static_cast<unsigned char>(byte);
        }
        return sum;
    }
    return 0;
}

// Descending weight, then ascending element id. Ids are unique within a function, so two different
// nodes never tie and the sorted result does not depend on the order of the graph's edges.
bool heavier(const DataFlowNode* a, const DataFlowNode* b) {
    const std::uint64_t wa = weight(*a);
    const std::uint64_t wb = weight(*b);
    if (wa != wb) {
        return wa > wb;
    }
    return a->element_id() < b->element_id();
}

// Tasklets, then library nodes, then access nodes; within a kind by code or name, then element id.
bool sink_before(const DataFlowNode* a, const DataFlowNode* b) {
    const auto rank = [](const DataFlowNode& node) {
        if (node.element_type() == ElementType_Tasklet)
            return 0;
        if (node.element_type() == ElementType_LibraryNode)
            return 1;
        if (is_access_node(node))
            return 2;
        return 3;
    };
    const int ra = rank(*a);
    const int rb = rank(*b);
    if (ra == 3 || rb == 3) {
        return false;
    }
    if (ra != rb) {
        return ra < rb;
    }
    // Lower codes come first here, the reverse of heavier: as sinks fp_add (2) precedes fp_mul
    // (4), while as writers of one access node fp_mul precedes fp_add.
    if (ra == 0) {
        const auto ca = static_cast<const Tasklet&>(*a).code();
        const auto cb = static_cast<const Tasklet&>(*b).code();
        if (ca != cb)
            return ca < cb;
    } else if (ra == 1) {
        const auto& ca = static_cast<const LibraryNode&>(*a).code().value();
        const auto& cb = static_cast<const LibraryNode&>(*b).code().value();
        if (ca != cb)
            return ca < cb;
    } else {
        const auto& da = static_cast<const AccessNode&>(*a).data();
        const auto& db = static_cast<const AccessNode&>(*b).data();
        if (da != db)
            return da < db;
    }
    return a->element_id() < b->element_id();
}

std::runtime_error dependency_error() {
    return std::runtime_error("Could not create dependency in topological sort");
}

template <class Node> std::list<Node*> unconst(const std::list<const DataFlowNode*>& order) {
    std::list<Node*> result;
    for (const DataFlowNode* node : order) {
        result.push_back(const_cast<Node*>(node));
    }
    return result;
}

}  // namespace

// The machinery of the semantic order over one graph.
class SemanticOrder {
public:
    // Keeps references only, so the graph and both maps must outlive the object.
    SemanticOrder(const graph::Graph& graph, const DataFlowGraph::NodeMap& nodes,
                  const DataFlowGraph::MemletMap& memlets)
        : graph_(graph), nodes_(nodes), memlets_(memlets) {}

    // Orders each weakly connected component by itself, then joins the results. Components share
    // no edge, so any arrangement of them respects the dependencies. With sizes 3, 5, 3 and first
    // ids 7, 2, 4 the 5-node component comes first, then the one starting at id 4, then the one at
    // 7.
    std::list<const DataFlowNode*> run() {
        const auto [count, component_of] = graph::weakly_connected_components(graph_);
        if (count == 0) {
            return {};
        }
        // Vertices per component, in vertex order.
        std::vector<std::vector<graph::Vertex>> members(count);
        for (const auto vertex : boost::make_iterator_range(boost::vertices(graph_))) {
            members[component_of.at(vertex)].push_back(vertex);
        }
        std::vector<std::list<const DataFlowNode*>> results(count);
        for (std::size_t k = 0; k < count; ++k) {
            results[k] = component(members[k]);
        }
        krel::stable_sort(results.begin(), results.end(), [](const auto& a, const auto& b) {
            if (a.size() != b.size()) {
                return a.size() > b.size();
            }
            if (a.empty() || b.empty()) {
                return false;
            }
            return a.front()->element_id() < b.front()->element_id();
        });
        std::list<const DataFlowNode*> order;
        for (auto& result : results) {
            order.splice(order.end(), result);
        }
        return order;
    }

private:
    using Slot = std::pair<const DataFlowNode*, std::size_t>;

    const DataFlowNode& node(graph::Vertex vertex) const { return *nodes_.at(vertex); }
    const Memlet& memlet(const graph::Edge& edge) const { return *memlets_.at(edge); }

    // The distinct nodes at the far end of the edges (readers with outgoing, writers with incoming
    // edges), heaviest first.
    template <class Edges> std::vector<const DataFlowNode*> heaviest_first(Edges edges, bool targets) const {
        std::vector<const DataFlowNode*> result;
        for (const auto edge : boost::make_iterator_range(edges)) {
            const DataFlowNode* end =
                &node(targets ? boost::target(edge, graph_) : boost::source(edge, graph_));
            // Parallel edges to one node must yield one entry, since positions in this list serve
            // as slots.
            if (std::find(result.begin(), result.end(), end) == result.end()) {
                result.push_back(end);
            }
        }
        krel::stable_sort(result.begin(), result.end(), heavier);
        return result;
    }

    // The distinct consumers of a code node by the output they read, those of one output (which may feed
    // several access nodes) in the order of their memlets.
    std::vector<const DataFlowNode*> consumers_by_output(const DataFlowNode& n) const {
        std::vector<const DataFlowNode*> result;
        // A consumer of several outputs is listed at the first of them: if output a feeds X and Y
        // and output b feeds X and Z, the result is X, Y, Z.
        for (const auto& output : static_cast<const CodeNode&>(n).outputs()) {
            for (const auto edge : boost::make_iterator_range(boost::out_edges(n.vertex(), graph_))) {
                const DataFlowNode* consumer = &node(boost::target(edge, graph_));
                if (memlet(edge).src_conn() == output &&
                    std::find(result.begin(), result.end(), consumer) == result.end()) {
                    result.push_back(consumer);
                }
            }
        }
        return result;
    }

    // The position of one consumer among those of the shared value n, counted from 0; emit uses it
    // to hold a consumer back until those with lower slots are out. For an access node read by an
    // int_add (22) and an fp_mul (4), int_add gets slot 0 and fp_mul slot 1.
    std::size_t slot_of(const DataFlowNode& n, const DataFlowNode* consumer) const {
        if (is_code_node(n)) {
            const auto consumers = consumers_by_output(n);
            const auto position = std::find(consumers.begin(), consumers.end(), consumer);
            if (position == consumers.end()) {
                throw dependency_error();
            }
            return static_cast<std::size_t>(position - consumers.begin());
        }
        const auto destinations = heaviest_first(boost::out_edges(n.vertex(), graph_), true);
        const auto position = std::find(destinations.begin(), destinations.end(), consumer);
        if (position == destinations.end()) {
            throw dependency_error();
        }
        return static_cast<std::size_t>(position - destinations.begin());
    }

    // The predecessors to walk from n, in push order.
    std::vector<const DataFlowNode*> predecessors(const DataFlowNode& n) const {
        std::vector<const DataFlowNode*> result;
        if (is_code_node(n)) {
            for (const auto& input : static_cast<const CodeNode&>(n).inputs()) {
                for (const auto edge : boost::make_iterator_range(boost::in_edges(n.vertex(), graph_))) {
                    if (memlet(edge).dst_conn() != input) {
                        continue;
                    }
                    const DataFlowNode* source = &node(boost::source(edge, graph_));
                    // A source feeding two inputs is walked once. Visiting it twice would claim
                    // the same slot again in group and end in dependency_error.
                    if (std::find(result.begin(), result.end(), source) == result.end()) {
                        result.push_back(source);
                    }
                    break;
                }
            }
            return result;
        }
        return heaviest_first(boost::in_edges(n.vertex(), graph_), false);
    }

    // Groups and emits one component. The three maps describe a single component, so they are
    // emptied first.
    std::list<const DataFlowNode*> component(const std::vector<graph::Vertex>& vertices) {
        groups_.clear();
        dependencies_.clear();
        owners_.clear();
        std::vector<const DataFlowNode*> sinks;
        for (const auto vertex : vertices) {
            if (boost::out_degree(vertex, graph_) == 0) {
                sinks.push_back(&node(vertex));
            }
        }
        // A finite acyclic graph has at least one node without outgoing edges, so a component
        // without a sink contains a cycle.
        if (!vertices.empty() && sinks.empty()) {
            throw boost::not_a_dag();
        }
        group(sinks);
        return emit(sinks);
    }

    // Splits the component into groups, each keyed by its root: a sink or a node with more than
    // one outgoing edge. The walk goes backwards from the root and stops at the next shared node,
    // which becomes a root of its own through the worklist. It also records which shared values a
    // group reads and in which slot, as emit needs both.
    void group(const std::vector<const DataFlowNode*>& sinks) {
        std::deque<const DataFlowNode*> worklist(sinks.begin(), sinks.end());
        std::unordered_set<const DataFlowNode*> grouped;
        while (!worklist.empty()) {
            const DataFlowNode* root = worklist.front();
            worklist.pop_front();
            // A shared node is queued once per consumer; the first turn groups it and later ones
            // are skipped.
            if (grouped.count(root) > 0) {
                continue;
            }
            auto& members = groups_[root];
            auto& dependencies = dependencies_[root];
            std::vector<std::pair<const DataFlowNode*, const DataFlowNode*>> stack = {{root, nullptr}};
            while (!stack.empty()) {
                const auto [n, consumer] = stack.back();
                stack.pop_back();
                // The degree counts edges, not consumers: a value read by both inputs of one
                // multiplication has degree 2 and forms its own group with the single slot 0. The
                // root is exempt because it has no consumer in this walk.
                if (n != root && boost::out_degree(n->vertex(), graph_) > 1) {
                    worklist.push_back(n);
                    const Slot slot{n, slot_of(*n, consumer)};
                    if (owners_.count(slot) > 0) {
                        throw dependency_error();
                    }
                    dependencies.push_front(slot);
                    owners_[slot] = root;
                    continue;
                }
                // A node with one outgoing edge has one consumer to be reached from, so meeting a
                // grouped node again means the walk ran round a cycle.
                if (!grouped.insert(n).second) {
                    throw boost::not_a_dag();
                }
                // Prepending while the stack pops the last operand first leaves the operands in
                // connector order ahead of their reader. For f(a, b) the nodes are added as f, b,
                // a, so the list reads a, b, f.
                members.push_front(n);
                for (const DataFlowNode* source : predecessors(*n)) {
                    stack.emplace_back(source, n);
                }
            }
        }
    }

    // Writes the groups out depth first from the sorted sinks. The group on top of the stack waits
    // while a shared value it reads, or a consumer of that value with a lower slot, is unseen;
    // that one is pushed and handled first. After each return the dependencies are scanned again
    // from the start.
    std::list<const DataFlowNode*> emit(std::vector<const DataFlowNode*> sinks) {
        krel::stable_sort(sinks.begin(), sinks.end(), sink_before);
        std::list<const DataFlowNode*> result;
        std::unordered_set<const DataFlowNode*> seen;
        for (const DataFlowNode* sink : sinks) {
            // A sink may already be out because another group had to wait for its lower slot.
            if (seen.count(sink) > 0) {
                continue;
            }
            std::vector<const DataFlowNode*> stack = {sink};
            while (!stack.empty()) {
                const DataFlowNode* top = stack.back();
                // Marked on reaching the top, not on being written out, so groups that wait for
                // each other cannot loop. A waiting group therefore counts as seen: if A reads s
                // in slot 1, B reads s in slot 0 and also A, and C reads A, then starting at C
                // writes s, B, A, C, with B ahead of A. topological_sort detects such an order.
                seen.insert(top);
                const DataFlowNode* next = nullptr;
                for (const auto& [shared, slot] : dependencies_[top]) {
                    if (seen.count(shared) == 0) {
                        next = shared;
                        break;
                    }
                    // Consumers of a shared value come in slot order.
                    for (std::size_t earlier = 0; earlier < slot && next == nullptr; ++earlier) {
                        const auto owner = owners_.find({shared, earlier});
                        if (owner != owners_.end() && seen.count(owner->second) == 0) {
                            next = owner->second;
                        }
                    }
                    if (next != nullptr) {
                        break;
                    }
                }
                if (next != nullptr) {
                    stack.push_back(next);
                    continue;
                }
                const auto& members = groups_[top];
                result.insert(result.end(), members.begin(), members.end());
                stack.pop_back();
            }
        }
        return result;
    }

    const graph::Graph& graph_;
    const DataFlowGraph::NodeMap& nodes_;
    const DataFlowGraph::MemletMap& memlets_;
    std::unordered_map<const DataFlowNode*, std::list<const DataFlowNode*>> groups_;
    std::unordered_map<const DataFlowNode*, std::list<Slot>> dependencies_;
    // The reverse of dependencies_: which group reads a given slot. The keys are ordered by
    // address, but the three maps are only looked up by key, so addresses do not influence the
    // result.
    std::map<Slot, const DataFlowNode*> owners_;
};

std::list<const DataFlowNode*> DataFlowGraph::semantic_topological_sort() const {
    return SemanticOrder(graph_, nodes_, memlets_).run();
}

std::list<DataFlowNode*> DataFlowGraph::semantic_topological_sort() {
    // as_const picks the const overload; without it the call would resolve to this function and
    // recurse without end.
    return unconst<DataFlowNode>(std::as_const(*this).semantic_topological_sort());
}

std::list<const DataFlowNode*> DataFlowGraph::boost_topological_sort() const {
    std::list<const DataFlowNode*> order;
    for (const auto vertex : graph::topological_sort(graph_)) {
        order.push_back(nodes_.at(vertex).get());
    }
    return order;
}

std::list<DataFlowNode*> DataFlowGraph::boost_topological_sort() {
    return unconst<DataFlowNode>(std::as_const(*this).boost_topological_sort());
}

// Demands that both ends of each memlet are in the list and that the source stands strictly before
// the destination. A node missing from the list is noticed only if a memlet touches it.
bool DataFlowGraph::is_valid_topological_order(const std::list<const DataFlowNode*>& order) const {
    std::unordered_map<const DataFlowNode*, std::size_t> position;
    std::size_t index = 0;
    for (const DataFlowNode* node : order) {
        position[node] = index++;
    }
    for (const auto& [edge, memlet] : memlets_) {
        const auto source = position.find(&memlet->src());
        const auto destination = position.find(&memlet->dst());
        if (source == position.end() || destination == position.end() ||
            source->second >= destination->second) {
            return false;
        }
    }
    return true;
}

bool DataFlowGraph::is_valid_topological_order(const std::list<DataFlowNode*>& order) const {
    return is_valid_topological_order(std::list<const DataFlowNode*>(order.begin(), order.end()));
}

// Prefers the semantic order and falls back only if the returned order breaks a memlet. Exceptions
// from the semantic sort, such as boost::not_a_dag, reach the caller without the fallback being
// tried.
std::list<const DataFlowNode*> DataFlowGraph::topological_sort() const {
    auto order = semantic_topological_sort();
    if (is_valid_topological_order(order)) {
        return order;
    }
    return boost_topological_sort();
}

std::list<DataFlowNode*> DataFlowGraph::topological_sort() {
    return unconst<DataFlowNode>(std::as_const(*this).topological_sort());
}

std::unordered_map<std::string, const AccessNode*> DataFlowGraph::dominators() const {
    std::unordered_map<std::string, const AccessNode*> first;
    for (const DataFlowNode* node : topological_sort()) {
        if (is_access_node(*node)) {
            const auto* access = static_cast<const AccessNode*>(node);
            // emplace leaves an existing entry alone, which keeps the first access node of each
            // name. Where no path connects two nodes of one container, the sort's order alone
            // decides which is first.
            first.emplace(access->data(), access);
        }
    }
    return first;
}

std::unordered_map<std::string, const AccessNode*> DataFlowGraph::post_dominators() const {
    std::unordered_map<std::string, const AccessNode*> last;
    for (const DataFlowNode* node : topological_sort()) {
        if (is_access_node(*node)) {
            const auto* access = static_cast<const AccessNode*>(node);
            // Assignment overwrites, so the last access node stays: for the order x, tasklet, x,
            // dominators returns the first x and this map the second.
            last[access->data()] = access;
        }
    }
    return last;
}

std::unordered_map<std::string, AccessNode*> DataFlowGraph::post_dominators() {
    std::unordered_map<std::string, AccessNode*> last;
    for (const auto& [name, access] : std::as_const(*this).post_dominators()) {
        last[name] = const_cast<AccessNode*>(access);
    }
    return last;
}

}  // namespace krel::data_flow
