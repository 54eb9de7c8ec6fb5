// The base of every library node that knows how to lower itself into structured control flow (BLAS,
// C-math, tensor and einsum nodes), and the expander through which the expansion pass reaches them. A
// node that has no lowering answers through the context that it cannot be expanded and stays for its
// code-generation dispatcher.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "krel/ir/data_flow/library_node.h"
#include "krel/passes/library_node_expander.h"

namespace krel::structured_control_flow {
class Block;
}

namespace krel::math {

class MathNode : public data_flow::LibraryNode {
public:
    // The implementation type comes before the side-effect flag here, after it in LibraryNode.
    MathNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
             data_flow::DataFlowGraph& parent, const StringEnum& code,
             const std::vector<std::string>& outputs, const std::vector<std::string>& inputs,
             const StringEnum& implementation_type, bool side_effect);

    // Lowers the node, which lies in `block`, through the context: either the context's unable() or
    // unapplicable() at once, or every check that can fail, then replacement_requires_access_nodes, the
    // complete replacement and the handle's successfully_expanded(). The node itself is removed by the
    // pass afterwards, never here.
    virtual bool expand(passes::LibNodeExpander::ExpandContext& context,
                        structured_control_flow::Block& block) = 0;
};

}  // namespace krel::math

namespace krel::passes {

// Handles every MathNode through its own expand.
class MathNodeExpander : public TypedLibNodeExpander<math::MathNode> {
public:
    bool handle_expand(ExpandContext& context, structured_control_flow::Block& block,
                       math::MathNode& node) const override {
        return node.expand(context, block);
    }
    using TypedLibNodeExpander<math::MathNode>::handle_expand;
};

namespace expansion {

// expand_single_node with a MathNodeExpander: empty, changing nothing, for a node that is no math node.
std::optional<bool> expand_single_math_node(builder::StructuredKRELBuilder& builder,
                                            structured_control_flow::Block& block,
                                            data_flow::LibraryNode& node);

}  // namespace expansion

}  // namespace krel::passes
