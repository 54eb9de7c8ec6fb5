#include "krel/library_nodes/stdlib/allocation_nodes.h"

namespace krel::stdlib {

AllocaNode::AllocaNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                       data_flow::DataFlowGraph& parent, symbolic::Expression size)
    : ExpressionsNode(element_id, debug_info, vertex, parent, LibraryNodeType_Alloca, {"_ret"}, {}, {size}) {}

MallocNode::MallocNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                       data_flow::DataFlowGraph& parent, symbolic::Expression size)
    : ExpressionsNode(element_id, debug_info, vertex, parent, LibraryNodeType_Malloc, {"_ret"}, {}, {size}) {}

std::string MallocNode::toStr() const {
    return code().value() + "(" + size()->__str__() + ")";
}

CallocNode::CallocNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                       data_flow::DataFlowGraph& parent, symbolic::Expression num, symbolic::Expression size)
    : ExpressionsNode(element_id, debug_info, vertex, parent, LibraryNodeType_Calloc, {"_ret"}, {},
                      {num, size}) {}

FreeNode::FreeNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                   data_flow::DataFlowGraph& parent)
    : ExpressionsNode(element_id, debug_info, vertex, parent, LibraryNodeType_Free, {}, {"_ptr"}, {}) {}

data_flow::PointerAccessMetaHandle FreeNode::pointer_access_type(int input_index) const {
    return input_index == 0 ? data_flow::PointerAccessMeta::create_invalidate()
                            : data_flow::PointerAccessMetaHandle();
}

}  // namespace krel::stdlib
