/*
 * Forwards construction to LibraryNode unchanged and supplies the operation count shared by the
 * standard-library nodes.
 */
#include "krel/library_nodes/stdlib/stdlib_node.h"

namespace krel::stdlib {

StdlibNode::StdlibNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                       data_flow::DataFlowGraph& parent, const StringEnum& code,
                       const std::vector<std::string>& outputs, const std::vector<std::string>& inputs,
                       bool side_effect, const StringEnum& implementation_type)
    : LibraryNode(element_id, debug_info, vertex, parent, code, outputs, inputs, side_effect,
                  implementation_type) {}

symbolic::Expression StdlibNode::flop() const {
    // A real zero expression is returned rather than a null one, so it can be used in further
    // arithmetic as it is.
    return symbolic::zero();
}

}  // namespace krel::stdlib
