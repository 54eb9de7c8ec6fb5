/*
 * Passes a math node's properties on to LibraryNode and lets a caller expand one node directly, by
 * handing it to the general single-node expansion together with the expander for math nodes.
 */
#include "krel/library_nodes/math_node.h"

#include "krel/passes/library_node_expansion_pass.h"

namespace krel::math {

MathNode::MathNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                   data_flow::DataFlowGraph& parent, const StringEnum& code,
                   const std::vector<std::string>& outputs, const std::vector<std::string>& inputs,
                   const StringEnum& implementation_type, bool side_effect)
    : LibraryNode(element_id, debug_info, vertex, parent, code, outputs, inputs, side_effect,
                  implementation_type) {}

}  // namespace krel::math

namespace krel::passes::expansion {

std::optional<bool> expand_single_math_node(builder::StructuredKRELBuilder& builder,
                                            structured_control_flow::Block& block,
                                            data_flow::LibraryNode& node) {
    // The expander is built afresh for each call, so it carries no state from one node to the
    // next.
    return expand_single_node(builder, block, node, MathNodeExpander());
}

}  // namespace krel::passes::expansion
