/*
 * Ties a node to its vertex and its graph, and gives the default answer to a lost connector
 * memlet: no change, false.
 */
#include "krel/ir/data_flow/data_flow_node.h"

namespace krel::data_flow {

DataFlowNode::DataFlowNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                           DataFlowGraph& parent)
    : Element(element_id, debug_info), vertex_(vertex), parent_(&parent) {}

bool DataFlowNode::update_edge_removed(const std::string&) {
    return false;
}

}  // namespace krel::data_flow
