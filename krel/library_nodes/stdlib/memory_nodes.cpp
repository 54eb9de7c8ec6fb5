/*
 * The constructors fix the connector names and the parameter order, and pointer_access_type()
 * describes the call's effect on each pointer input, with the byte count as the extent. Memmove
 * gives no such description of its own.
 */
#include "krel/library_nodes/stdlib/memory_nodes.h"

namespace krel::stdlib {

namespace {

// The position in this list is the index that MemcpyNode::pointer_access_type() switches on: 0 is
// the destination, 1 the source. Swapping the names would mark the source as overwritten.
const std::vector<std::string> memory_copy_inputs{"_dst", "_src"};

}  // namespace

MemcpyNode::MemcpyNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                       data_flow::DataFlowGraph& parent, symbolic::Expression count)
    : ExpressionsNode(element_id, debug_info, vertex, parent, LibraryNodeType_Memcpy, {}, memory_copy_inputs,
                      {count}) {}

std::string MemcpyNode::toStr() const {
    return code().value() + "(n: " + count()->__str__() + ")";
}

data_flow::PointerAccessMetaHandle MemcpyNode::pointer_access_type(int input_index) const {
    switch (input_index) {
    case 0:
        return data_flow::PointerAccessMeta::create_full_write_only(count(), true);
    case 1:
        return data_flow::PointerAccessMeta::create_read_only(count(), true);
    default:
        return data_flow::PointerAccessMetaHandle();
    }
}

MemmoveNode::MemmoveNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                         data_flow::DataFlowGraph& parent, symbolic::Expression count)
    : ExpressionsNode(element_id, debug_info, vertex, parent, LibraryNodeType_Memmove, {}, memory_copy_inputs,
                      {count}) {}

// value comes before num because value() and num() read expressions 0 and 1, and clone() passes
// them back to this constructor in that order.
MemsetNode::MemsetNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                       data_flow::DataFlowGraph& parent, symbolic::Expression value, symbolic::Expression num)
    : ExpressionsNode(element_id, debug_info, vertex, parent, LibraryNodeType_Memset, {}, {"_ptr"},
                      {value, num}) {}

std::string MemsetNode::toStr() const {
    return code().value() + "(n: " + num()->__str__() + ", v: " + value()->__str__() + ")";
}

// Index 0 is "_ptr", the sole input; other indices get a default handle.
data_flow::PointerAccessMetaHandle MemsetNode::pointer_access_type(int input_index) const {
    return input_index == 0 ? data_flow::PointerAccessMeta::create_full_write_only(num(), true)
                            : data_flow::PointerAccessMetaHandle();
}

}  // namespace krel::stdlib
