/*
 * Stores and queries the data flow of one block of code as a boost graph with two maps beside it,
 * one from vertices to nodes and one from edges to memlets. Questions of structure, such as
 * degrees, neighbours, components and paths, are answered by the boost graph and translated back
 * through the maps. The graph and the maps must therefore describe the same vertices and edges at
 * all times. The maps own the nodes and memlets, so the pointers handed out here are valid only
 * while the element stays in the graph.
 */
#include "krel/ir/data_flow/data_flow_graph.h"

#include <algorithm>

#include "krel/ir/exceptions.h"

namespace krel::data_flow {

namespace {

// Every node of the graph that is a T, as a set of pointers.
template <class T, class Map> std::unordered_set<T*> nodes_of_class(const Map& nodes) {
    // The cast also accepts subclasses of T. The result is a new set on each call, and since it
    // hashes pointers, its order can differ from run to run and should not decide anything
    // visible.
    std::unordered_set<T*> result;
    for (const auto& [vertex, node] : nodes) {
        if (auto* cast = dynamic_cast<T*>(node.get())) {
            result.insert(cast);
        }
    }
    return result;
}

template <class Node, class Map, class Predicate>
std::unordered_set<Node*> nodes_where(const Map& nodes, Predicate predicate) {
    std::unordered_set<Node*> result;
    for (const auto& [vertex, node] : nodes) {
        if (predicate(*node)) {
            result.insert(node.get());
        }
    }
    return result;
}

// One slot per connector name; the memlet goes to the first slot of its name, later memlets of one
// name replace earlier ones.
template <class MemletPointer, class Range, class ConnectorOf>
std::vector<MemletPointer> by_connector(const std::vector<std::string>& connectors, Range memlets,
                                        ConnectorOf connector_of) {
    // With connectors {"a", "b"} and a single memlet at "b" the result is {nullptr, memlet}. The
    // size is that of the connector list, whatever the number of memlets, and a memlet whose
    // connector is not in the list is dropped without an error.
    std::vector<MemletPointer> slots(connectors.size(), nullptr);
    for (auto& memlet : memlets) {
        const auto position = std::find(connectors.begin(), connectors.end(), connector_of(memlet));
        if (position != connectors.end()) {
            slots[static_cast<std::size_t>(position - connectors.begin())] = &memlet;
        }
    }
    return slots;
}

}  // namespace

DataFlowGraph::DataFlowGraph(Element* parent) : parent_(parent) {}

DataFlowGraph::~DataFlowGraph() {
    // Memlets refer to the nodes at both their ends, so they are destroyed while those nodes still
    // exist.
    memlets_.clear();
    nodes_.clear();
}

DataFlowGraph::NodeRange DataFlowGraph::nodes() {
    // The range walks the map itself, not a copy. Erasing the node at hand invalidates the
    // iterator, so collect the nodes to remove first and remove them after the walk.
    return NodeRange(nodes_.begin(), nodes_.end(), nodes_.size(), {});
}

DataFlowGraph::ConstNodeRange DataFlowGraph::nodes() const {
    return ConstNodeRange(nodes_.cbegin(), nodes_.cend(), nodes_.size(), {});
}

DataFlowGraph::MemletRange DataFlowGraph::edges() {
    return MemletRange(memlets_.begin(), memlets_.end(), memlets_.size(), {});
}

DataFlowGraph::ConstMemletRange DataFlowGraph::edges() const {
    return ConstMemletRange(memlets_.cbegin(), memlets_.cend(), memlets_.size(), {});
}

DataFlowGraph::InEdgeRange DataFlowGraph::in_edges(const DataFlowNode& node) {
    // Boost yields edge descriptors only; the range receives the memlet map to get from a
    // descriptor to its memlet.
    const auto [first, last] = boost::in_edges(node.vertex(), graph_);
    return InEdgeRange(first, last, in_degree(node), {&memlets_});
}

DataFlowGraph::ConstInEdgeRange DataFlowGraph::in_edges(const DataFlowNode& node) const {
    const auto [first, last] = boost::in_edges(node.vertex(), graph_);
    return ConstInEdgeRange(first, last, in_degree(node), {&memlets_});
}

DataFlowGraph::OutEdgeRange DataFlowGraph::out_edges(const DataFlowNode& node) {
    const auto [first, last] = boost::out_edges(node.vertex(), graph_);
    return OutEdgeRange(first, last, out_degree(node), {&memlets_});
}

DataFlowGraph::ConstOutEdgeRange DataFlowGraph::out_edges(const DataFlowNode& node) const {
    const auto [first, last] = boost::out_edges(node.vertex(), graph_);
    return ConstOutEdgeRange(first, last, out_degree(node), {&memlets_});
}

std::size_t DataFlowGraph::in_degree(const DataFlowNode& node) const {
    return boost::in_degree(node.vertex(), graph_);
}

std::size_t DataFlowGraph::out_degree(const DataFlowNode& node) const {
    return boost::out_degree(node.vertex(), graph_);
}

// Returns the first match in the graph's edge order, or null when nothing is connected there.
// Where one connector can have several memlets, in_edges_for_connector returns them all.
const Memlet* DataFlowGraph::in_edge_for_connector(const CodeNode& node, const std::string& conn) const {
    for (const Memlet& memlet : in_edges(node)) {
        if (memlet.dst_conn() == conn) {
            return &memlet;
        }
    }
    return nullptr;
}

std::vector<const Memlet*> DataFlowGraph::in_edges_for_connector(const CodeNode& node,
                                                                 const std::string& conn) const {
    std::vector<const Memlet*> result;
    for (const Memlet& memlet : in_edges(node)) {
        if (memlet.dst_conn() == conn) {
            result.push_back(&memlet);
        }
    }
    return result;
}

std::vector<const Memlet*> DataFlowGraph::out_edges_for_connector(const CodeNode& node,
                                                                  const std::string& conn) const {
    std::vector<const Memlet*> result;
    for (const Memlet& memlet : out_edges(node)) {
        if (memlet.src_conn() == conn) {
            result.push_back(&memlet);
        }
    }
    return result;
}

// Entry i belongs to node.inputs()[i], so callers can index by input position but must expect null
// for an unconnected input.
std::vector<Memlet*> DataFlowGraph::in_edges_by_connector(const CodeNode& node) {
    return by_connector<Memlet*>(
        node.inputs(), in_edges(node),
        [](const Memlet& memlet) -> const std::string& { return memlet.dst_conn(); });
}

std::vector<const Memlet*> DataFlowGraph::in_edges_by_connector(const CodeNode& node) const {
    return by_connector<const Memlet*>(
        node.inputs(), in_edges(node),
        [](const Memlet& memlet) -> const std::string& { return memlet.dst_conn(); });
}

// An output read by two access nodes has two memlets but one slot, so only the later one shows
// here; out_edges_for_connector returns both.
std::vector<Memlet*> DataFlowGraph::out_edges_by_connector(const CodeNode& node) {
    return by_connector<Memlet*>(
        node.outputs(), out_edges(node),
        [](const Memlet& memlet) -> const std::string& { return memlet.src_conn(); });
}

std::vector<const Memlet*> DataFlowGraph::out_edges_by_connector(const CodeNode& node) const {
    return by_connector<const Memlet*>(
        node.outputs(), out_edges(node),
        [](const Memlet& memlet) -> const std::string& { return memlet.src_conn(); });
}

// For callers that rely on at most one writer: none gives null, and several are an error rather
// than an arbitrary choice.
const Memlet* DataFlowGraph::in_edge(const AccessNode& node) const {
    const std::size_t degree = in_degree(node);
    if (degree == 0) {
        return nullptr;
    }
    if (degree > 1) {
        throw InvalidKRELException("Access node " + node.data() + " has multiple incoming edges.");
    }
    // The address is that of the memlet owned by the map, so it outlives the temporary range.
    return &*in_edges(node).begin();
}

// The lenient form of in_edge: no writer and several writers both give null, and the caller cannot
// tell them apart.
const Memlet* DataFlowGraph::in_edge_if_single(const AccessNode& node) const {
    return in_degree(node) == 1 ? &*in_edges(node).begin() : nullptr;
}

const AccessNode* DataFlowGraph::find_standalone_entry(const Memlet* memlet) const {
    if (memlet == nullptr) {
        return nullptr;
    }
    // Qualifies when the memlet starts at an access node that nothing in this graph writes. In A
    // -> t -> B, the memlet into t yields A; if another node wrote A, the result would be null. A
    // constant qualifies too, being an access node without incoming memlets.
    const auto* access = dynamic_cast<const AccessNode*>(&memlet->src());
    return access != nullptr && in_degree(*access) == 0 ? access : nullptr;
}

const AccessNode* DataFlowGraph::find_standalone_exit(const Memlet* memlet) const {
    if (memlet == nullptr) {
        return nullptr;
    }
    // The mirror image at the other end: in A -> t -> B, the memlet out of t yields B as long as
    // nothing in this graph reads B.
    const auto* access = dynamic_cast<const AccessNode*>(&memlet->dst());
    return access != nullptr && out_degree(*access) == 0 ? access : nullptr;
}

std::unordered_set<const LibraryNode*> DataFlowGraph::library_nodes() const {
    return nodes_of_class<const LibraryNode>(nodes_);
}

std::unordered_set<LibraryNode*> DataFlowGraph::library_nodes() {
    return nodes_of_class<LibraryNode>(nodes_);
}

std::unordered_set<const Tasklet*> DataFlowGraph::tasklets() const {
    return nodes_of_class<const Tasklet>(nodes_);
}

std::unordered_set<Tasklet*> DataFlowGraph::tasklets() {
    return nodes_of_class<Tasklet>(nodes_);
}

std::unordered_set<const AccessNode*> DataFlowGraph::data_nodes() const {
    return nodes_of_class<const AccessNode>(nodes_);
}

std::unordered_set<AccessNode*> DataFlowGraph::data_nodes() {
    return nodes_of_class<AccessNode>(nodes_);
}

// Constants that feed a node are included, so a caller interested in containers alone has to test
// is_constant().
std::unordered_set<const AccessNode*> DataFlowGraph::reads() const {
    std::unordered_set<const AccessNode*> result;
    for (const AccessNode* node : data_nodes()) {
        if (out_degree(*node) > 0) {
            result.insert(node);
        }
    }
    return result;
}

// A node in the middle of a chain is both read and written: A -> t -> B -> u -> C gives reads {A,
// B} and writes {B, C}.
std::unordered_set<const AccessNode*> DataFlowGraph::writes() const {
    std::unordered_set<const AccessNode*> result;
    for (const AccessNode* node : data_nodes()) {
        if (in_degree(*node) > 0) {
            result.insert(node);
        }
    }
    return result;
}

// Covers code nodes as well as access nodes. A node without any memlet is both a source and a
// sink.
std::unordered_set<const DataFlowNode*> DataFlowGraph::sources() const {
    return nodes_where<const DataFlowNode>(nodes_,
                                           [this](const DataFlowNode& node) { return in_degree(node) == 0; });
}

std::unordered_set<DataFlowNode*> DataFlowGraph::sources() {
    return nodes_where<DataFlowNode>(nodes_,
                                     [this](const DataFlowNode& node) { return in_degree(node) == 0; });
}

std::unordered_set<const DataFlowNode*> DataFlowGraph::sinks() const {
    return nodes_where<const DataFlowNode>(
        nodes_, [this](const DataFlowNode& node) { return out_degree(node) == 0; });
}

std::unordered_set<DataFlowNode*> DataFlowGraph::sinks() {
    return nodes_where<DataFlowNode>(nodes_,
                                     [this](const DataFlowNode& node) { return out_degree(node) == 0; });
}

// Neighbours are counted once however many memlets lead to them: if t reads x through two
// connectors, x has out-degree 2 but one successor.
std::unordered_set<const DataFlowNode*> DataFlowGraph::successors(const DataFlowNode& node) const {
    std::unordered_set<const DataFlowNode*> result;
    for (const Memlet& memlet : out_edges(node)) {
        result.insert(&memlet.dst());
    }
    return result;
}

std::unordered_set<const DataFlowNode*> DataFlowGraph::predecessors(const DataFlowNode& node) const {
    std::unordered_set<const DataFlowNode*> result;
    for (const Memlet& memlet : in_edges(node)) {
        result.insert(&memlet.src());
    }
    return result;
}

std::pair<std::size_t, std::unordered_map<const DataFlowNode*, std::size_t>>
DataFlowGraph::weakly_connected_components() const {
    // Edge direction is ignored, so nodes belong together when any chain of memlets links them. A
    // -> t -> B beside C -> u -> D gives a count of 2, with A, t and B sharing one number.
    const auto [count, components] = graph::weakly_connected_components(graph_);
    std::unordered_map<const DataFlowNode*, std::size_t> result;
    for (const auto& [vertex, component] : components) {
        // at() throws std::out_of_range for a vertex without a node, which would mean that graph
        // and map have diverged.
        result.emplace(nodes_.at(vertex).get(), component);
    }
    return {count, std::move(result)};
}

std::list<std::list<const Memlet*>> DataFlowGraph::all_simple_paths(const DataFlowNode& src,
                                                                    const DataFlowNode& dst) const {
    std::list<std::list<const Memlet*>> result;
    // One inner list per path, with each edge translated to its memlet. Where the flow splits and
    // joins again there is a path for each branch, so the number of paths can grow exponentially
    // with the number of such splits in a row.
    for (const auto& path : graph::all_simple_paths(graph_, src.vertex(), dst.vertex())) {
        auto& memlets = result.emplace_back();
        for (const auto& edge : path) {
            memlets.push_back(memlets_.at(edge).get());
        }
    }
    return result;
}

// Each element decides for itself whether the replacement concerns it; the graph's structure stays
// as it is. Renaming A to B can thus leave two access nodes of B, and CodeNode::validate refuses
// them if both feed the same code node.
void DataFlowGraph::replace(symbolic::Expression old_expression, symbolic::Expression new_expression) {
    for (auto& [vertex, node] : nodes_) {
        node->replace(old_expression, new_expression);
    }
    for (auto& [edge, memlet] : memlets_) {
        memlet->replace(old_expression, new_expression);
    }
}

// The whole map goes to each element in one call, so how overlapping pairs are resolved is up to
// the element's own replace.
void DataFlowGraph::replace(const symbolic::ExpressionMap& replacements) {
    for (auto& [vertex, node] : nodes_) {
        node->replace(replacements);
    }
    for (auto& [edge, memlet] : memlets_) {
        memlet->replace(replacements);
    }
}

// Nodes come first because CodeNode::validate leaves some cases to the memlets' own check. The
// first problem throws and ends the walk, so of several faults only one is reported, and the map's
// order decides which.
void DataFlowGraph::validate(const Function& function) const {
    for (const auto& [vertex, node] : nodes_) {
        node->validate(function);
        if (&node->get_parent() != this) {
            throw InvalidKRELException("DataFlowGraph: Node parent mismatch.");
        }
    }
    for (const auto& [edge, memlet] : memlets_) {
        memlet->validate(function);
    }
}

}  // namespace krel::data_flow
