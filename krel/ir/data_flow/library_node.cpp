/*
 * Gives the answers of a library operation that its class does not override: incoming memlets
 * stay, and operation count and pointer use are unknown. Both pointer queries end in the virtual
 * pointer_access_type(int), so a derived class describes its pointers in that one place.
 */
#include "krel/ir/data_flow/library_node.h"

#include "krel/ir/data_flow/data_flow_graph.h"

#include <algorithm>

namespace krel::data_flow {

LibraryNode::LibraryNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                         DataFlowGraph& parent, const StringEnum& code,
                         const std::vector<std::string>& outputs, const std::vector<std::string>& inputs,
                         bool side_effect, const StringEnum& implementation_type)
    : CodeNode(element_id, debug_info, vertex, parent, outputs, inputs), code_(code),
      side_effect_(side_effect), implementation_type_(implementation_type) {}

EdgeRemovalVerdict LibraryNode::can_remove_out_edge(const DataFlowGraph& graph, const Memlet* memlet) const {
    // The count includes the memlet in question, so more than one means another reader remains and
    // the output is still used. This comes before the side-effect test: even a node that must stay
    // can lose a surplus reader.
    if (graph.out_edges_for_connector(*this, memlet->src_conn()).size() > 1) {
        return remove_edge;
    }
    if (side_effect_) {
        return keep_edge;
    }
    // With several outputs the node stays, because the others may still be read.
    return outputs().size() == 1 ? remove_edge_and_node : keep_edge;
}

EdgeRemovalVerdict LibraryNode::can_remove_in_edge(const DataFlowGraph&, const Memlet*) const {
    return keep_edge;
}

std::string LibraryNode::toStr() const {
    return code_.value();
}

symbolic::Expression LibraryNode::flop() const {
    return symbolic::Expression();
}

PointerAccessMetaHandle LibraryNode::pointer_access_type(int) const {
    return PointerAccessMetaHandle();
}

PointerAccessMetaHandle LibraryNode::pointer_access_type(const Memlet& memlet) const {
    const auto it = std::find(inputs().begin(), inputs().end(), memlet.dst_conn());
    // A connector that is not an input yields inputs().size(), e.g. index 3 for three inputs, so
    // overrides must accept that index.
    return pointer_access_type(static_cast<int>(it - inputs().begin()));
}

bool LibraryNode::pointer_use_creates_side_effects(const DataFlowGraph& graph,
                                                   const Function& function) const {
    for (std::size_t i = 0; i < inputs().size(); ++i) {
        const Memlet* memlet = graph.in_edge_for_connector(*this, inputs()[i]);
        if (!memlet || memlet->result_type(function)->type_id() != types::TypeID::Pointer)
            continue;
        const PointerAccessMetaHandle meta = pointer_access_type(static_cast<int>(i));
        // The base pointer_access_type(int) knows nothing, so a class without an override gets
        // true here at its first connected pointer input.
        if (!meta || !meta->no_capture())
            return true;
        if (meta->may_contain_reads() && !meta->access_read_pattern())
            return true;
        if (meta->may_contain_writes() && !meta->access_write_pattern())
            return true;
    }
    return false;
}

}  // namespace krel::data_flow
