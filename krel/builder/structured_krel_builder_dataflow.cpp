// The data-flow half of the structured builder: nodes, memlets and blocks, their removal, the clean-up
// walks that remove what is left without use, and the merges of duplicate access nodes.
#include <algorithm>
#include <deque>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/traced_exception.h"
#include "krel/ir/types/type_utilities.h"

namespace krel::builder {

namespace scf = structured_control_flow;
namespace df = data_flow;

// One change made by a clear_node walk over a scratch copy, named by the scratch element it touched, so
// that the same change can be made to the real graph once the walk has succeeded.
struct StructuredKRELBuilder::ClearStep {
    // The three kinds mirror what the walk does to a graph, and they are replayed in the order
    // recorded. That order matters: a node's memlets have to go before the node does, and a
    // notification has to follow the removal it reports.
    enum class Kind { remove_memlet, notify, remove_node };
    Kind kind;
    // Set for notify and remove_node, null for remove_memlet. By the time of the replay the
    // scratch element may be destroyed, so this pointer and the memlet pointer serve only as
    // lookup keys and must not be dereferenced.
    const df::DataFlowNode* node;
    const df::Memlet* memlet;
    // Filled for notify only: the source connector of the memlet that went, kept by value because
    // the memlet no longer exists when the notification is replayed.
    std::string connector;
};

namespace {

// Strict ordering for std::sort. Sorting by id instead of by pointer makes results independent of
// where the elements were allocated.
template <class T> bool by_element_id(const T* a, const T* b) {
    return a->element_id() < b->element_id();
}

void require_in_graph(const df::DataFlowGraph& graph, const df::DataFlowNode& node) {
    // Compares the identity of the graph, not ids, so a node of another block is refused even if
    // the ids match. Callers go on to use the node's vertex as a key into this graph's tables,
    // which is meaningful only for a node of this graph.
    if (&node.get_parent() != &graph) {
        throw InvalidKRELException("StructuredKRELBuilder: Node #" + std::to_string(node.element_id()) +
                                   " is not in the block's graph");
    }
}

void require_in_graph(const df::DataFlowGraph& graph, const df::Memlet& memlet) {
    if (&memlet.get_parent() != &graph) {
        throw InvalidKRELException("StructuredKRELBuilder: Memlet #" + std::to_string(memlet.element_id()) +
                                   " is not in the block's graph");
    }
}

// Snapshots of a node's memlets in edge order, so that the graph can change while they are walked.
std::vector<df::Memlet*> in_memlets(df::DataFlowGraph& graph, const df::DataFlowNode& node) {
    std::vector<df::Memlet*> result;
    // Erasing a memlet destroys it and takes its edge out of the graph, so callers that erase
    // inside the loop walk this list instead of the live edge range. Each pointer stays valid
    // until its own memlet is erased.
    for (df::Memlet& memlet : graph.in_edges(node)) {
        result.push_back(&memlet);
    }
    return result;
}

std::vector<df::Memlet*> out_memlets(df::DataFlowGraph& graph, const df::DataFlowNode& node) {
    std::vector<df::Memlet*> result;
    for (df::Memlet& memlet : graph.out_edges(node)) {
        result.push_back(&memlet);
    }
    return result;
}

bool is_access_node(const df::DataFlowNode& node) {
    return dynamic_cast<const df::AccessNode*>(&node) != nullptr;
}

// Plain access and constant nodes let every out-edge go without asking for more (verdict 1), so a walk
// never marks them; only other access-node classes can answer otherwise.
bool is_plain_access_node(const df::DataFlowNode& node) {
    // typeid on a reference to a polymorphic object gives its dynamic type, so this is an exact
    // match: a class derived from AccessNode answers false here, although is_access_node answers
    // true for it.
    return typeid(node) == typeid(df::AccessNode) || typeid(node) == typeid(df::ConstantNode);
}

// The node and everything that reaches it through memlets, the node first.
std::vector<df::DataFlowNode*> upstream_of(df::DataFlowGraph& graph, df::DataFlowNode& node) {
    std::vector<df::DataFlowNode*> result{&node};
    std::unordered_set<const df::DataFlowNode*> seen{&node};
    // The result doubles as the worklist and grows while it is read, hence the index: push_back
    // may reallocate and would invalidate iterators. The seen set lets cycles end and lists shared
    // sources once. With A feeding T1 and T2, and both feeding B, a start at B gives B, T1, T2, A.
    for (std::size_t i = 0; i < result.size(); ++i) {
        for (df::Memlet& memlet : graph.in_edges(*result[i])) {
            if (seen.insert(&memlet.src()).second) {
                result.push_back(&memlet.src());
            }
        }
    }
    return result;
}

}  // namespace

// ---- Overrides of the base operations ----

void StructuredKRELBuilder::rename_container(const std::string& old_name, const std::string& new_name) const {
    FunctionBuilder::rename_container(old_name, new_name);
    // The base class operation runs even for equal names, so whatever it checks still applies;
    // only the pass over the control-flow tree is skipped, as it would replace a symbol with
    // itself.
    if (old_name != new_name) {
        subject_->root().replace(symbolic::symbol(old_name), symbolic::symbol(new_name));
    }
}

void StructuredKRELBuilder::replace_symbols(symbolic::Expression old_expression,
                                            symbolic::Expression new_expression) {
    // Both steps are needed: the base class handles its part of the function, and the second call
    // carries the same replacement into the structured tree under the root. Leaving out either
    // would let old and new expressions stand side by side.
    FunctionBuilder::replace_symbols(old_expression, new_expression);
    subject_->root().replace(old_expression, new_expression);
}

void StructuredKRELBuilder::replace_symbols(const symbolic::ExpressionMap& replacements) {
    FunctionBuilder::replace_symbols(replacements);
    // The map is handed over whole rather than pair by pair, so this method adds no chaining of
    // its own between entries such as i to j and j to k.
    subject_->root().replace(replacements);
}

// ---- Nodes ----

df::AccessNode& StructuredKRELBuilder::add_access(scf::Block& block, const std::string& data,
                                                  const DebugInfo& debug_info) {
    return add_node<df::AccessNode>(block.dataflow(), debug_info, data);
}

df::ConstantNode& StructuredKRELBuilder::add_constant(scf::Block& block, const std::string& data,
                                                      const types::IType& type, const DebugInfo& debug_info) {
    // The type is stored with the node itself; the tasklet overload of add_computational_memlet
    // reads it from there instead of looking up a container.
    return add_node<df::ConstantNode>(block.dataflow(), debug_info, data, type);
}

df::Tasklet& StructuredKRELBuilder::add_tasklet(scf::Block& block, df::TaskletCode code,
                                                const std::string& output,
                                                const std::vector<std::string>& inputs,
                                                const DebugInfo& debug_info) {
    return add_node<df::Tasklet>(block.dataflow(), debug_info, code, output, inputs);
}

// ---- Blocks ----

scf::Block& StructuredKRELBuilder::insert_block_internal(scf::Sequence& parent, int position,
                                                         const df::DataFlowGraph* graph,
                                                         const DebugInfo& debug_info) {
    // The block is inserted into the parent first and filled afterwards, because add_dataflow
    // writes into the graph the new block owns. A null graph leaves the block empty.
    scf::Block& result = insert_node_internal<scf::Block>(parent, position, debug_info);
    if (graph != nullptr) {
        add_dataflow(*graph, result);
    }
    return result;
}

scf::Block& StructuredKRELBuilder::add_block(scf::Sequence& parent, const df::DataFlowGraph& graph,
                                             const DebugInfo& debug_info) {
    // The graph is copied, not adopted: the source keeps its nodes, and the new block gets clones
    // with ids of their own. The same holds for the other overloads that take a graph.
    return insert_block_internal(parent, append_position, &graph, debug_info);
}

scf::Block& StructuredKRELBuilder::add_block_before(scf::Sequence& parent, const scf::ControlFlowNode& child,
                                                    const DebugInfo& debug_info) {
    return insert_block_internal(parent, position_before(parent, child), nullptr, debug_info);
}

scf::Block& StructuredKRELBuilder::add_block_before(scf::Sequence& parent, const scf::ControlFlowNode& child,
                                                    const df::DataFlowGraph& graph,
                                                    const DebugInfo& debug_info) {
    return insert_block_internal(parent, position_before(parent, child), &graph, debug_info);
}

scf::Block& StructuredKRELBuilder::add_block_after(scf::Sequence& parent, const scf::ControlFlowNode& child,
                                                   const DebugInfo& debug_info) {
    return insert_block_internal(parent, position_after(parent, child), nullptr, debug_info);
}

scf::Block& StructuredKRELBuilder::add_block_after(scf::Sequence& parent, const scf::ControlFlowNode& child,
                                                   const df::DataFlowGraph& graph,
                                                   const DebugInfo& debug_info) {
    return insert_block_internal(parent, position_after(parent, child), &graph, debug_info);
}

scf::Block& StructuredKRELBuilder::add_block_at(scf::Sequence& parent, int index,
                                                const DebugInfo& debug_info) {
    return insert_block_internal(parent, index, nullptr, debug_info);
}

void StructuredKRELBuilder::add_dataflow(const df::DataFlowGraph& source, scf::Block& block) {
    // The copy is additive: nodes and memlets the block already holds stay, and the clones are
    // placed beside them.
    df::DataFlowGraph& target = block.dataflow();
    // Copied in the order of their ids, not of the graph's tables (which follow addresses), so that the
    // copies' ids and the order of their edges come out alike on every run.
    std::vector<const df::DataFlowNode*> nodes;
    for (const df::DataFlowNode& node : source.nodes()) {
        nodes.push_back(&node);
    }
    std::sort(nodes.begin(), nodes.end(), by_element_id<df::DataFlowNode>);
    std::vector<const df::Memlet*> memlets;
    for (const df::Memlet& memlet : source.edges()) {
        memlets.push_back(&memlet);
    }
    std::sort(memlets.begin(), memlets.end(), by_element_id<df::Memlet>);
    // All nodes take their ids before any memlet does.
    std::unordered_map<const df::DataFlowNode*, df::DataFlowNode*> copies;
    for (const df::DataFlowNode* node : nodes) {
        // Maps each source node to its clone, so that the memlets below can be joined to the
        // clones. For a source with nodes 7 and 9 and memlet 8, if the next ids are 20, 21 and 22,
        // the nodes become 20 and 21 and the memlet 22.
        copies.emplace(node, &copy_node(block, *node));
    }
    for (const df::Memlet* memlet : memlets) {
        // Both ends must have been copied in the loop above; at() throws for an end that is not
        // among the source's nodes instead of joining the new memlet to a wrong one.
        df::DataFlowNode& src = *copies.at(&memlet->src());
        df::DataFlowNode& dst = *copies.at(&memlet->dst());
        const auto [edge, added] = boost::add_edge(src.vertex(), dst.vertex(), target.graph_);
        target.memlets_.emplace(edge, memlet->clone(new_element_id(), edge, target, src, dst));
    }
}

df::DataFlowNode& StructuredKRELBuilder::copy_node(scf::Block& block, const df::DataFlowNode& node) {
    df::DataFlowGraph& target = block.dataflow();
    // The vertex has to exist before the clone, which is constructed with it. The graph structure
    // and the nodes_ table are separate and must be kept in step: one entry for the new vertex.
    const graph::Vertex vertex = boost::add_vertex(target.graph_);
    auto copy = node.clone(new_element_id(), vertex, target);
    // Taken before the pointer is moved into the table. The move transfers ownership without
    // relocating the node, so the reference stays valid until the node is erased.
    df::DataFlowNode& result = *copy;
    target.nodes_.emplace(vertex, std::move(copy));
    return result;
}

// ---- Memlets ----

df::Memlet& StructuredKRELBuilder::insert_memlet(df::DataFlowGraph& graph, df::DataFlowNode& src,
                                                 const std::string& src_conn, df::DataFlowNode& dst,
                                                 const std::string& dst_conn,
                                                 const std::vector<symbolic::Expression>& subset,
                                                 const types::IType& base_type, const DebugInfo& debug_info) {
    // Performs no membership check, so callers must make sure that both ends belong to this graph.
    // The edge comes first because the memlet stores it, and the same edge is its key in memlets_.
    const auto [edge, added] = boost::add_edge(src.vertex(), dst.vertex(), graph.graph_);
    auto memlet = std::make_unique<df::Memlet>(new_element_id(), debug_info, edge, graph, src, src_conn, dst,
                                               dst_conn, subset, base_type);
    df::Memlet& result = *memlet;
    graph.memlets_.emplace(edge, std::move(memlet));
    return result;
}

void StructuredKRELBuilder::reattach_memlet(df::DataFlowGraph& graph, const df::Memlet& memlet,
                                            df::DataFlowNode& src, df::DataFlowNode& dst) {
    // The replacement is built before the old memlet is erased, because its connectors, subset,
    // type and debug info are read from the old one. The result is a new element with a new id,
    // and references to the old memlet are dead afterwards.
    insert_memlet(graph, src, memlet.src_conn(), dst, memlet.dst_conn(), memlet.subset(), memlet.base_type(),
                  memlet.debug_info());
    erase_memlet(graph, memlet);
}

df::Memlet& StructuredKRELBuilder::add_memlet(scf::Block& block, df::DataFlowNode& src,
                                              const std::string& src_conn, df::DataFlowNode& dst,
                                              const std::string& dst_conn,
                                              const std::vector<symbolic::Expression>& subset,
                                              const types::IType& base_type, const DebugInfo& debug_info) {
    // Both ends are checked before anything is added, so a refused call leaves the graph as it
    // was. Connector names and the subset are not checked here.
    require_in_graph(block.dataflow(), src);
    require_in_graph(block.dataflow(), dst);
    return insert_memlet(block.dataflow(), src, src_conn, dst, dst_conn, subset, base_type, debug_info);
}

df::Memlet& StructuredKRELBuilder::add_computational_memlet(scf::Block& block, df::AccessNode& src,
                                                            df::CodeNode& dst, const std::string& dst_conn,
                                                            const std::vector<symbolic::Expression>& subset,
                                                            const types::IType& base_type,
                                                            const DebugInfo& debug_info) {
    // The access-node end of a computational memlet uses the connector "void"; only the code-node
    // end names one of its own. The caller supplies the base type here, and no scalar check is
    // made, unlike in the tasklet overloads.
    return add_memlet(block, src, "void", dst, dst_conn, subset, base_type, debug_info);
}

df::Memlet& StructuredKRELBuilder::add_computational_memlet(scf::Block& block, df::CodeNode& src,
                                                            const std::string& src_conn, df::AccessNode& dst,
                                                            const std::vector<symbolic::Expression>& subset,
                                                            const types::IType& base_type,
                                                            const DebugInfo& debug_info) {
    return add_memlet(block, src, src_conn, dst, "void", subset, base_type, debug_info);
}

namespace {

void require_scalar_element(const Function& function, const types::IType& base_type,
                            const std::vector<symbolic::Expression>& subset) {
    // What counts is the type reached after applying the subset, not the container's own type.
    // Callers run this before adding the memlet, so a refusal leaves the graph unchanged. Only the
    // type id is compared, so scalars of any kind pass.
    if (types::infer_type(function, base_type, subset)->type_id() != types::TypeID::Scalar) {
        throw InvalidKRELException("Computational memlet must have a scalar type");
    }
}

}  // namespace

df::Memlet& StructuredKRELBuilder::add_computational_memlet(scf::Block& block, df::AccessNode& src,
                                                            df::Tasklet& dst, const std::string& dst_conn,
                                                            const std::vector<symbolic::Expression>& subset,
                                                            const DebugInfo& debug_info) {
    const auto* constant = dynamic_cast<const df::ConstantNode*>(&src);
    // A constant brings its own type, so its data string must not be looked up as a container; for
    // other access nodes the type comes from the function's table.
    const types::IType& base_type = constant != nullptr ? constant->type() : function().type(src.data());
    require_scalar_element(function(), base_type, subset);
    return add_memlet(block, src, "void", dst, dst_conn, subset, base_type, debug_info);
}

df::Memlet& StructuredKRELBuilder::add_computational_memlet(scf::Block& block, df::Tasklet& src,
                                                            const std::string& src_conn, df::AccessNode& dst,
                                                            const std::vector<symbolic::Expression>& subset,
                                                            const DebugInfo& debug_info) {
    const types::IType& base_type = function().type(dst.data());
    require_scalar_element(function(), base_type, subset);
    return add_memlet(block, src, src_conn, dst, "void", subset, base_type, debug_info);
}

df::Memlet& StructuredKRELBuilder::add_reference_memlet(scf::Block& block, df::AccessNode& src,
                                                        df::AccessNode& dst,
                                                        const std::vector<symbolic::Expression>& subset,
                                                        const types::IType& base_type,
                                                        const DebugInfo& debug_info) {
    // The connector "ref" on the destination is what marks the memlet as a reference rather than a
    // computational one.
    return add_memlet(block, src, "void", dst, "ref", subset, base_type, debug_info);
}

df::Memlet& StructuredKRELBuilder::add_dereference_memlet(scf::Block& block, df::AccessNode& src,
                                                          df::AccessNode& dst, bool derefs_src,
                                                          const types::IType& base_type,
                                                          const DebugInfo& debug_info) {
    // The connector "deref" sits at the destination when derefs_src is true and at the source when
    // it is false; the other end gets "void". The subset is one zero index in both cases.
    return add_memlet(block, src, derefs_src ? "void" : "deref", dst, derefs_src ? "deref" : "void",
                      {symbolic::zero()}, base_type, debug_info);
}

// ---- Removal ----

void StructuredKRELBuilder::erase_memlet(df::DataFlowGraph& graph, const df::Memlet& memlet) {
    // Copied first because erasing the table entry destroys the memlet, while remove_edge still
    // needs the edge. After this call, each reference to the memlet is dangling, including the
    // parameter.
    const graph::Edge edge = memlet.edge();
    graph.memlets_.erase(edge);
    boost::remove_edge(edge, graph.graph_);
}

void StructuredKRELBuilder::erase_node(df::DataFlowGraph& graph, const df::DataFlowNode& node) {
    // Copied for the same reason: the node dies with its table entry. Boost requires that a vertex
    // has no edges left when it is removed, so callers must erase or move all memlets of the node
    // beforehand.
    const graph::Vertex vertex = node.vertex();
    graph.nodes_.erase(vertex);
    boost::remove_vertex(vertex, graph.graph_);
}

void StructuredKRELBuilder::remove_memlet(scf::Block& block, const df::Memlet& memlet) {
    require_in_graph(block.dataflow(), memlet);
    erase_memlet(block.dataflow(), memlet);
}

void StructuredKRELBuilder::remove_node(scf::Block& block, const df::DataFlowNode& node) {
    df::DataFlowGraph& graph = block.dataflow();
    require_in_graph(graph, node);
    // This is the strict form of removal: it takes an isolated node or throws without changing
    // anything. It never removes memlets itself; clear_node is the operation that works its way
    // upstream.
    if (graph.in_degree(node) > 0 || graph.out_degree(node) > 0) {
        throw InvalidKRELException("StructuredKRELBuilder: Node #" + std::to_string(node.element_id()) +
                                   " still has memlets and cannot be removed");
    }
    erase_node(graph, node);
}

// ---- Clean-up ----

std::size_t
StructuredKRELBuilder::clear_node_walk(df::DataFlowGraph& graph, df::DataFlowNode& start,
                                       const std::unordered_set<const df::DataFlowNode*>& requested,
                                       std::vector<ClearStep>* steps) {
    // Works backwards from the start and returns the number of nodes removed, not memlets. With A
    // feeding T and T feeding B, a start at B removes all three and returns 3, provided the
    // verdicts let the edges go and no unrequested node has side effects. Steps, if given,
    // receives each change in order.
    std::deque<df::DataFlowNode*> queue{&start};
    // Compared by address only: removed nodes are never dereferenced again.
    std::unordered_set<const df::DataFlowNode*> removed;
    std::unordered_set<const df::DataFlowNode*> marked;
    std::size_t count = 0;
    while (!queue.empty()) {
        df::DataFlowNode* node = queue.front();
        queue.pop_front();
        // A source is queued once for each memlet it loses, so it can come up again after its
        // removal. This test has to precede any access through the pointer.
        if (removed.count(node) > 0) {
            continue;
        }
        const std::size_t out_degree = graph.out_degree(*node);
        const bool wanted = requested.count(node) > 0 || marked.count(node) > 0;
        // A node without out-edges is a candidate unless it has side effects, which a request or a
        // mark overrides. A node that still has out-edges is examined only if it is an access node
        // and wanted; it then loses in-memlets but stays in place.
        const bool examined =
            out_degree > 0 ? is_access_node(*node) && wanted : !node->side_effect() || wanted;
        if (!examined) {
            continue;
        }
        bool all_removed = true;
        for (df::Memlet* memlet : in_memlets(graph, *node)) {
            df::DataFlowNode& source = memlet->src();
            // The source decides, since it is the one losing an output. A kept edge blocks the
            // removal of this node, but its remaining in-memlets are still tried.
            const df::EdgeRemovalVerdict verdict = source.can_remove_out_edge(graph, memlet);
            if (verdict == df::keep_edge) {
                all_removed = false;
                continue;
            }
            // Copied by value, because the notification below needs the connector after the memlet
            // has been destroyed.
            const std::string connector = memlet->src_conn();
            // Queued whatever the verdict, as the loss may have left the source without consumers.
            // Whether it can go is decided only when it is taken from the queue.
            queue.push_back(&source);
            if (steps != nullptr) {
                // Recorded before the erase, while the pointer still refers to a live memlet.
                steps->push_back({ClearStep::Kind::remove_memlet, nullptr, memlet, {}});
            }
            erase_memlet(graph, *memlet);
            if (verdict == df::remove_edge_and_notify) {
                if (steps != nullptr) {
                    steps->push_back({ClearStep::Kind::notify, &source, nullptr, connector});
                }
                // Called after the erase, so the source adapts to a graph in which the edge is
                // already gone.
                source.update_edge_removed(connector);
            } else if (verdict == df::remove_edge_and_node) {
                // A mark makes the source wanted, so it can be removed despite side effects once
                // its last out-edge has gone.
                marked.insert(&source);
            }
        }
        // A wanted access node with consumers fails the first condition and remains. A kept
        // in-edge fails the second, and the node must then stay because the edge still ends there.
        if (out_degree == 0 && all_removed) {
            removed.insert(node);
            if (steps != nullptr) {
                steps->push_back({ClearStep::Kind::remove_node, node, nullptr, {}});
            }
            erase_node(graph, *node);
            ++count;
        } else if (out_degree > 0 && marked.count(node) > 0) {
            // Reached when a marked access node still feeds something else: if X feeds T1 and T2
            // and only the edge to T1 went, X is marked with one out-edge left. Its removable
            // in-memlets are already erased at this point, so the graph walked is left half
            // changed.
            throw Traced<std::runtime_error>("Not yet supported: RemoveNodeAfter with more than 1 edge: #" +
                                             std::to_string(node->element_id()));
        }
    }
    return count;
}

std::size_t StructuredKRELBuilder::clear_node(scf::Block& block, const df::DataFlowNode& node) {
    // Requests the start itself, so it is examined even if it has side effects or, being an access
    // node, still has consumers.
    return clear_node(block, node, {&node});
}

std::size_t StructuredKRELBuilder::clear_node(scf::Block& block, const df::DataFlowNode& node,
                                              const std::unordered_set<const df::DataFlowNode*>& requested) {
    df::DataFlowGraph& graph = block.dataflow();
    require_in_graph(graph, node);
    // The table yields the mutable node that belongs to the const reference passed in.
    df::DataFlowNode& start = *graph.nodes_.at(node.vertex());

    // The walk only ever reaches the start and what lies upstream of it. It can fail only on an access
    // node that some verdict marked, which plain access and constant nodes never are: then it runs on
    // the graph itself.
    const std::vector<df::DataFlowNode*> upstream = upstream_of(graph, start);
    // Code nodes cannot cause the failure even when marked, because with out-edges left they are
    // skipped before reaching the throw. One access node of any other class upstream is enough to
    // require the rehearsal.
    if (std::all_of(upstream.begin(), upstream.end(), [](const df::DataFlowNode* n) {
            return !is_access_node(*n) || is_plain_access_node(*n);
        })) {
        return clear_node_walk(graph, start, requested, nullptr);
    }

    // Otherwise the walk runs first on a copy of that region, with every memlet its nodes have, and its
    // changes are made to the graph only when it got through.
    df::DataFlowGraph scratch(graph.get_parent());
    std::unordered_map<const df::DataFlowNode*, df::DataFlowNode*> copy_of;
    std::unordered_map<const df::DataFlowNode*, df::DataFlowNode*> original_node;
    std::unordered_map<const df::Memlet*, const df::Memlet*> original_memlet;
    const auto copy_node = [&](df::DataFlowNode& original) -> df::DataFlowNode& {
        // Creates each clone once, on first use. This also lets copy_memlet bring in consumers
        // outside the region without listing them beforehand.
        const auto found = copy_of.find(&original);
        if (found != copy_of.end()) {
            return *found->second;
        }
        const graph::Vertex vertex = boost::add_vertex(scratch.graph_);
        // Clones keep the original ids, so an exception from the rehearsal names the real node,
        // and no new ids are used up by it.
        auto copy = original.clone(original.element_id(), vertex, scratch);
        df::DataFlowNode& result = *copy;
        scratch.nodes_.emplace(vertex, std::move(copy));
        copy_of.emplace(&original, &result);
        original_node.emplace(&result, &original);
        return result;
    };
    const auto copy_memlet = [&](df::Memlet& original) {
        df::DataFlowNode& src = copy_node(original.src());
        df::DataFlowNode& dst = copy_node(original.dst());
        const auto [edge, added] = boost::add_edge(src.vertex(), dst.vertex(), scratch.graph_);
        auto copy = original.clone(original.element_id(), edge, scratch, src, dst);
        original_memlet.emplace(copy.get(), &original);
        scratch.memlets_.emplace(edge, std::move(copy));
    };
    for (df::DataFlowNode* n : upstream) {
        copy_node(*n);
    }
    // In-edges node by node keep each node's in-edge order, which the walk follows.
    for (df::DataFlowNode* n : upstream) {
        for (df::Memlet* memlet : in_memlets(graph, *n)) {
            copy_memlet(*memlet);
        }
    }
    // Memlets between two region nodes were already copied as in-edges of their destination. Only
    // those leaving the region remain; copying the others again would double them and raise the
    // out-degrees. If A feeds T in the region and U outside it, A to T is copied above and A to U
    // here, giving A its true out-degree of 2.
    const std::unordered_set<const df::DataFlowNode*> region(upstream.begin(), upstream.end());
    for (df::DataFlowNode* n : upstream) {
        for (df::Memlet* memlet : out_memlets(graph, *n)) {
            if (region.count(&memlet->dst()) == 0) {
                copy_memlet(*memlet);
            }
        }
    }
    std::unordered_set<const df::DataFlowNode*> scratch_requested;
    for (const df::DataFlowNode* n : requested) {
        // Requested nodes that have no clone are dropped: they lie outside what the walk can reach
        // and could not affect it.
        const auto found = copy_of.find(n);
        if (found != copy_of.end()) {
            scratch_requested.insert(found->second);
        }
    }

    std::vector<ClearStep> steps;
    // If this throws, the real graph has not been touched, since all changes so far went to the
    // clones.
    const std::size_t count = clear_node_walk(scratch, *copy_of.at(&start), scratch_requested, &steps);
    for (const ClearStep& step : steps) {
        switch (step.kind) {
        case ClearStep::Kind::remove_memlet:
            // Translated through the map by address alone; the scratch memlet behind the key was
            // destroyed during the walk.
            erase_memlet(graph, *original_memlet.at(step.memlet));
            break;
        case ClearStep::Kind::notify:
            // The walk notified only the clone, so the real node has to receive the same call, at
            // the same point in the sequence, to end up in the same state.
            original_node.at(step.node)->update_edge_removed(step.connector);
            break;
        case ClearStep::Kind::remove_node:
            erase_node(graph, *original_node.at(step.node));
            break;
        }
    }
    return count;
}

std::size_t StructuredKRELBuilder::clear_ptr_borrow_edge(scf::Block& block, const df::Memlet& memlet) {
    df::DataFlowGraph& graph = block.dataflow();
    require_in_graph(graph, memlet);
    df::DataFlowNode& target = *graph.nodes_.at(memlet.dst().vertex());
    // Here the destination is asked, whereas the clean-up walk asks the source. The answer selects
    // how far the removal goes.
    switch (target.can_remove_in_edge(graph, &memlet)) {
    case df::remove_edge:
        erase_memlet(graph, memlet);
        return 1;
    case df::remove_edge_and_notify: {
        // Saved before the erase, which destroys the memlet that holds it.
        const std::string connector = memlet.dst_conn();
        erase_memlet(graph, memlet);
        target.update_edge_removed(connector);
        return 0;
    }
    case df::remove_edge_and_node:
        // The memlet is not erased here: it is one of the target's in-edges, so the walk puts it
        // to its source like the others.
        return clear_node(block, target) + 1;
    default:
        // Any other verdict leaves the edge and the graph unchanged.
        return 0;
    }
}

void StructuredKRELBuilder::clear_code_node_legacy(scf::Block& block, const df::CodeNode& node) {
    df::DataFlowGraph& graph = block.dataflow();
    require_in_graph(graph, node);
    // Removes the node with all its memlets without asking for verdicts, then those direct
    // neighbours that are left isolated. Nothing further upstream is visited. The list begins with
    // the node itself and keeps the order of first contact.
    std::vector<df::DataFlowNode*> touched{graph.nodes_.at(node.vertex()).get()};
    const auto touch = [&touched](df::DataFlowNode& n) {
        // A neighbour joined by several memlets must be listed once; a second entry would lead to
        // a node that the loop below has already destroyed.
        if (std::find(touched.begin(), touched.end(), &n) == touched.end()) {
            touched.push_back(&n);
        }
    };
    for (df::Memlet* memlet : in_memlets(graph, node)) {
        touch(memlet->src());
        erase_memlet(graph, *memlet);
    }
    // This snapshot is taken after the in-memlets are gone, so a memlet from the node to itself is
    // not met a second time.
    for (df::Memlet* memlet : out_memlets(graph, node)) {
        touch(memlet->dst());
        erase_memlet(graph, *memlet);
    }
    for (df::DataFlowNode* n : touched) {
        // Neighbours with other memlets stay. If A feeds T and U and T writes B, clearing T erases
        // T and B, while A remains because it still feeds U.
        if (graph.in_degree(*n) == 0 && graph.out_degree(*n) == 0) {
            erase_node(graph, *n);
        }
    }
}

void StructuredKRELBuilder::clear_access_node_legacy(scf::Block& block, const df::AccessNode& node) {
    df::DataFlowGraph& graph = block.dataflow();
    require_in_graph(graph, node);

    // The walk needs no verdicts, so it is decided in full on the unchanged graph, counting only the
    // memlets it has not yet let go; the changes follow when every node it removes is free of memlets.
    std::unordered_set<const df::Memlet*> gone_memlets;
    std::vector<const df::Memlet*> memlet_order;
    std::unordered_set<const df::DataFlowNode*> gone_nodes;
    std::vector<const df::DataFlowNode*> node_order;
    // Counts the out-edges the node would have if the decided removals had already been made; the
    // graph's own degree would still include them.
    const auto live_out_degree = [&](const df::DataFlowNode& n) {
        std::size_t degree = 0;
        for (const df::Memlet& memlet : graph.out_edges(n)) {
            degree += gone_memlets.count(&memlet) == 0 ? 1 : 0;
        }
        return degree;
    };
    const auto live_in_degree = [&](const df::DataFlowNode& n) {
        std::size_t degree = 0;
        for (const df::Memlet& memlet : graph.in_edges(n)) {
            degree += gone_memlets.count(&memlet) == 0 ? 1 : 0;
        }
        return degree;
    };

    std::deque<const df::DataFlowNode*> queue{&node};
    while (!queue.empty()) {
        const df::DataFlowNode* n = queue.front();
        queue.pop_front();
        if (gone_nodes.count(n) > 0) {
            continue;
        }
        // Upstream access nodes go only when nothing is attached to them any more, so the walk
        // stops at data that is written or read elsewhere. The node passed in is exempt, as its
        // writers are what is being cleared.
        if (n != &node && is_access_node(*n) && (live_in_degree(*n) > 0 || live_out_degree(*n) > 0)) {
            continue;
        }
        for (const df::Memlet& memlet : graph.in_edges(*n)) {
            if (gone_memlets.insert(&memlet).second) {
                memlet_order.push_back(&memlet);
                queue.push_back(&memlet.src());
            }
        }
        // The node passed in loses its writers but stays while it has readers. With A feeding T, T
        // writing B and U reading B, clearing B removes T and A and leaves B feeding U.
        if (live_out_degree(*n) > 0) {
            if (n == &node) {
                continue;
            }
            // A writer that also produces something else cannot be removed without breaking that
            // consumer. If T writes both B and C, clearing B ends here, and as only the
            // bookkeeping has changed, the graph is still complete.
            throw InvalidKRELException("StructuredKRELBuilder: Cannot clear the writers of access node #" +
                                       std::to_string(node.element_id()) + ": node #" +
                                       std::to_string(n->element_id()) + " also feeds other nodes");
        }
        gone_nodes.insert(n);
        node_order.push_back(n);
    }
    // Memlets first, nodes second: erase_node needs vertices without edges.
    for (const df::Memlet* memlet : memlet_order) {
        erase_memlet(graph, *memlet);
    }
    for (const df::DataFlowNode* n : node_order) {
        erase_node(graph, *n);
    }
}

// ---- Merging ----

void StructuredKRELBuilder::merge_sinks(scf::Block& block) {
    df::DataFlowGraph& graph = block.dataflow();
    // The sink made first stays and takes the others' edges, whatever the addresses of the nodes.
    const std::unordered_set<df::DataFlowNode*> found = graph.sinks();
    // The set has no stable order, so it is copied and sorted by id before the surviving node is
    // chosen.
    std::vector<df::DataFlowNode*> sinks(found.begin(), found.end());
    std::sort(sinks.begin(), sinks.end(), by_element_id<df::DataFlowNode>);
    std::unordered_map<std::string, df::AccessNode*> target_of;
    for (df::DataFlowNode* sink : sinks) {
        auto* access = dynamic_cast<df::AccessNode*>(sink);
        if (access == nullptr) {
            continue;
        }
        // emplace does not overwrite, so the first sink seen for a container name, the one with
        // the lowest id, remains the target. With sinks 4 and 9 both on x, the memlets into 9 are
        // moved to 4 and 9 is erased.
        const auto [entry, first] = target_of.emplace(access->data(), access);
        if (first) {
            continue;
        }
        df::AccessNode& target = *entry->second;
        // Iterates over a snapshot, because each reattachment adds one memlet to the graph and
        // destroys another.
        for (df::Memlet* memlet : in_memlets(graph, *access)) {
            reattach_memlet(graph, *memlet, memlet->src(), target);
        }
        target.set_debug_info(DebugInfo::merge(target.debug_info(), access->debug_info()));
        // Possible without a degree check: a sink has no out-edges, and all its in-edges have just
        // been moved.
        erase_node(graph, *access);
    }
}

void StructuredKRELBuilder::merge_siblings(df::AccessNode& node) {
    df::DataFlowGraph& graph = node.get_parent();
    const Element* parent = graph.get_parent();
    // The null test has to come first, as a graph may have no parent to ask for its type.
    if (parent == nullptr || parent->element_type() != ElementType_Block) {
        throw InvalidKRELException("Parent of user graph must be a block!");
    }
    // Constants are excluded because their data is not a container name, so equal text would not
    // mean the same storage. The node itself is excluded too, which keeps its own memlets, and
    // with them the snapshot of the outer loop, intact.
    const auto is_sibling = [&node](const df::DataFlowNode& other) {
        const auto* access = dynamic_cast<const df::AccessNode*>(&other);
        return access != nullptr && access != &node && !access->is_constant() &&
               access->data() == node.data();
    };
    // Reads of the same container through other access nodes, by the code nodes this one feeds.
    for (df::Memlet* out : out_memlets(graph, node)) {
        auto* code = dynamic_cast<df::CodeNode*>(&out->dst());
        if (code == nullptr) {
            continue;
        }
        // Moves only reads that end in a code node this one already feeds. If x1 and x2 both stand
        // for x and both feed T, the memlet from x2 to T is rebuilt from x1; reads of x2 by other
        // code nodes are left alone.
        for (df::Memlet* memlet : in_memlets(graph, *code)) {
            if (!is_sibling(memlet->src())) {
                continue;
            }
            // Copied before the reattachment, since afterwards the old memlet, through which the
            // sibling is reached, no longer exists.
            const DebugInfo sibling = memlet->src().debug_info();
            reattach_memlet(graph, *memlet, node, *code);
            node.set_debug_info(DebugInfo::merge(node.debug_info(), sibling));
        }
    }
    // Writes of the same container through other access nodes, by the library nodes that write this one.
    for (df::Memlet* in : in_memlets(graph, node)) {
        // Narrower than the read side: only library nodes count here, so writes by a tasklet are
        // not redirected.
        auto* library = dynamic_cast<df::LibraryNode*>(&in->src());
        if (library == nullptr) {
            continue;
        }
        for (df::Memlet* memlet : out_memlets(graph, *library)) {
            if (!is_sibling(memlet->dst())) {
                continue;
            }
            const DebugInfo sibling = memlet->dst().debug_info();
            // The library node keeps its output connector and the subset; only the destination
            // changes to this node.
            reattach_memlet(graph, *memlet, *library, node);
            node.set_debug_info(DebugInfo::merge(node.debug_info(), sibling));
        }
    }
}

df::Memlet& StructuredKRELBuilder::replace_memlet_src_with_constant(scf::Block& block, df::Memlet& memlet,
                                                                    const std::string& data,
                                                                    const types::IType& type) {
    df::DataFlowGraph& graph = block.dataflow();
    require_in_graph(graph, memlet);
    df::DataFlowNode& source = memlet.src();
    df::DataFlowNode& destination = memlet.dst();
    // These three are copied because the erase destroys the memlet that holds them. The data and
    // type arguments are read only after it, so they must not refer into the memlet or into its
    // source node.
    const std::string dst_conn = memlet.dst_conn();
    const std::vector<symbolic::Expression> subset = memlet.subset();
    const DebugInfo debug_info = memlet.debug_info();
    erase_memlet(graph, memlet);
    // A memlet from a node to itself leaves the node in place: it is also the destination.
    if (&source != &destination && graph.in_degree(source) == 0 && graph.out_degree(source) == 0) {
        erase_node(graph, source);
    }
    df::ConstantNode& constant = add_node<df::ConstantNode>(graph, debug_info, data, type);
    // Keeps the destination connector, subset and debug info, but takes the constant's type as
    // base type. The caller must continue with the returned memlet, as the one passed in no longer
    // exists.
    return insert_memlet(graph, constant, "void", destination, dst_conn, subset, type, debug_info);
}

}  // namespace krel::builder
