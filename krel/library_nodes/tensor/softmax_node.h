// Softmax over a list of axes: Y = exp(X - m) / s element by element, where m is the maximum of the
// element's slice (the elements that differ only along the axes) and s the sum of exp(X - m) over it, so
// no exponential exceeds 1 and inputs of any size do not overflow. Y has the shape of X; keepdims is
// refused at construction. The lowering is a chain of tensor nodes that the same expansion run lowers:
// a max and a sum into buffers of the reduced size, read back through stride-0 views, between
// element-wise steps into dense full-size buffers; all four buffers are freed at the end.
#pragma once

#include "krel/library_nodes/tensor/mean_std.h"

namespace krel::math::tensor {

class SoftmaxNode : public ChainedReduceNodeOf<SoftmaxNode> {
public:
    static constexpr const char* class_name = "SoftmaxNode";
    // InvalidKRELException "Unsupported attribute on library node: softmax" when keepdims is true.
    SoftmaxNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                data_flow::DataFlowGraph& parent, const std::vector<symbolic::Expression>& shape,
                const std::vector<std::int64_t>& axes, bool keepdims);
    static const StringEnum& node_code() { return LibraryNodeType_Softmax; }
    // The reduction checks with the output shaped as the input; integer types are refused.
    void validate(const Function& function) const override;
    std::string identity(types::PrimitiveType) const override { return ""; }
    // Only the last division writes the output, from temporaries: the output may lie on the input.
    bool reads_input_before_writing() const override { return true; }
    // Checks as validate does before the grant, then allocates "_softmax_max", "_softmax_sub",
    // "_softmax_exp" and "_softmax_sum" and chains Max, Sub, Exp, Sum and Div through them.
    bool expand(passes::LibNodeExpander::ExpandContext& context,
                structured_control_flow::Block& block) override;
};

}  // namespace krel::math::tensor
