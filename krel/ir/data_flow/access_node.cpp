/*
 * Checks, renames and copies the graph nodes that stand for a container. Validation resolves the
 * name to a type and then walks the memlets of each side, comparing their types and checking their
 * ends in one pass. The other graph queries read the node's current degrees, so their answers
 * change as memlets come and go.
 */
#include "krel/ir/data_flow/access_node.h"

#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/function.h"

namespace krel::data_flow {

namespace {

// One memlet type for all memlets of one side; a node mixing, say, element moves and address stores
// on its readers has no single meaning to generate code for. At a scalar container (`scalar` not null)
// each computational memlet passes Memlet::check_scalar_end, at any other Memlet::check_container_end, in
// the same walk.
template <class Range>
bool has_one_memlet_type(const Range& memlets, const AccessNode& node, const types::IType& container,
                         const types::IType* scalar) {
    // The first memlet sets the type that the others must match. A side without memlets passes,
    // because the loop body never runs.
    bool first = true;
    MemletType type = MemletType::Computational;
    for (const Memlet& memlet : memlets) {
        if (first) {
            type = memlet.type();
            first = false;
        } else if (memlet.type() != type) {
            return false;
        }
        if (type == MemletType::Computational) {
            if (scalar != nullptr) {
                memlet.check_scalar_end(node, *scalar);
            } else {
                memlet.check_container_end(container, node.data());
            }
        }
    }
    return true;
}

}  // namespace

AccessNode::AccessNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                       DataFlowGraph& parent, const std::string& data)
    : DataFlowNode(element_id, debug_info, vertex, parent), data_(data) {}

void AccessNode::validate(const Function& function) const {
    // The lookup comes first because both walks below need the type: a null result means the name
    // is no container of this function.
    const types::IType* type = function.container_type(data_);
    if (type == nullptr) {
        throw InvalidKRELException("Access node " + data_ + " uses non-existent variable");
    }
    const DataFlowGraph& graph = get_parent();
    const types::IType* scalar = type->type_id() == types::TypeID::Scalar ? type : nullptr;
    // The sides are judged separately, so a node may be written with one memlet type and read with
    // another. Readers are checked first, and both sides fail with the same message.
    if (!has_one_memlet_type(graph.out_edges(*this), *this, *type, scalar) ||
        !has_one_memlet_type(graph.in_edges(*this), *this, *type, scalar)) {
        throw InvalidKRELException("Access node " + data_ + " used with multiple memlet types");
    }
}

void AccessNode::replace(symbolic::Expression old_expression, symbolic::Expression new_expression) {
    if (old_expression.is_null() || new_expression.is_null()) {
        return;
    }
    // The node can hold only a name, so replacing i by j renames a node of i, while replacing i by
    // i + 1 leaves it silently unchanged.
    if (!symcore::is_a<symcore::Symbol>(*old_expression) ||
        !symcore::is_a<symcore::Symbol>(*new_expression)) {
        return;
    }
    const auto& old_symbol = symcore::down_cast<const symcore::Symbol&>(*old_expression);
    if (data_ == old_symbol.get_name()) {
        data_ = symcore::down_cast<const symcore::Symbol&>(*new_expression).get_name();
    }
}

bool AccessNode::side_effect() const {
    return get_parent().in_degree(*this) > 0;
}

// The copy takes over the name and debug information only. Its id, vertex and graph are the
// caller's, and no memlet is copied.
std::unique_ptr<DataFlowNode> AccessNode::clone(std::size_t element_id, graph::Vertex vertex,
                                                DataFlowGraph& graph) const {
    return std::make_unique<AccessNode>(element_id, debug_info(), vertex, graph, data_);
}

// The verdict ignores the degrees: losing its last reader does not by itself remove the node.
EdgeRemovalVerdict AccessNode::can_remove_out_edge(const DataFlowGraph&, const Memlet*) const {
    return remove_edge;
}

EdgeRemovalVerdict AccessNode::can_remove_in_edge(const DataFlowGraph& graph, const Memlet*) const {
    return graph.out_degree(*this) == 0 ? remove_edge_and_node : remove_edge;
}

// Compares names, not nodes: two separate nodes of container A match.
bool AccessNode::identicalBackingData(const AccessNode& a, const AccessNode& b) {
    return a.data_ == b.data_;
}

}  // namespace krel::data_flow
