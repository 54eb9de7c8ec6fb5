#include "krel/library_nodes/stdlib/assertion_nodes.h"

#include <utility>

namespace krel::stdlib {

AssertNode::AssertNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                       data_flow::DataFlowGraph& parent, std::string message)
    : StdlibNode(element_id, debug_info, vertex, parent, LibraryNodeType_Assert, {}, {"_arg"}, true,
                 data_flow::ImplementationType_NONE),
      message_(std::move(message)) {}

void AssertNode::replace(symbolic::Expression, symbolic::Expression) {}

void AssertNode::replace(const symbolic::ExpressionMap&) {}

symbolic::SymbolSet AssertNode::symbols() const {
    return {};
}

std::unique_ptr<data_flow::DataFlowNode> AssertNode::clone(std::size_t element_id, graph::Vertex vertex,
                                                           data_flow::DataFlowGraph& parent) const {
    return std::make_unique<AssertNode>(element_id, debug_info(), vertex, parent, message_);
}

std::string AssertNode::toStr() const {
    return message_.empty() ? "assert(" + input(0) + ")" : "assert(" + input(0) + " && " + message_ + ")";
}

TrapNode::TrapNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                   data_flow::DataFlowGraph& parent)
    : ExpressionsNode(element_id, debug_info, vertex, parent, LibraryNodeType_Trap, {}, {}, {}) {}

UnreachableNode::UnreachableNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                                 data_flow::DataFlowGraph& parent)
    : ExpressionsNode(element_id, debug_info, vertex, parent, LibraryNodeType_Unreachable, {}, {}, {}) {}

}  // namespace krel::stdlib
