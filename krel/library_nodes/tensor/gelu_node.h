// The Gaussian error linear unit, Y = X * Phi(X) element by element, on the target "Y" and the operand
// "X", floating elements only. Two formulations, chosen by the flag tanh_approx:
//
//   exact   (x * 0.5) * (1.0 + erf(x * 0.70710678118654752440))
//   tanh    (x * 0.5) * (1.0 + tanh(0.797884560802865 * (x + (0.044715 * x) * (x * x))))
//
// The body copies the operand into a temporary first and builds the formula from tasklets, one C-math
// call and fresh temporaries (prefixes "tmp_gelu_..."), all used only within one element's block. The
// JSON form adds "tanh_approx", a boolean, to the element-wise keys (tensor_serializers.h).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "krel/library_nodes/tensor/unary_ops.h"

namespace krel::math::tensor {

class GELUNode : public ElementWiseDataflowTensorNode {
public:
    GELUNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
             data_flow::DataFlowGraph& parent, const std::vector<symbolic::Expression>& shape,
             bool tanh_approx, types::PrimitiveType quantization, const StringEnum& implementation_type);

    bool tanh_approx() const { return tanh_approx_; }

    std::unique_ptr<data_flow::DataFlowNode> clone(std::size_t element_id, graph::Vertex vertex,
                                                   data_flow::DataFlowGraph& parent) const override;
    // "GELU(shape: [N, 4], tanh_approx: 1, quant: Void)".
    std::string toStr() const override;
    bool supports_integer_types() const override { return false; }
    std::optional<types::PrimitiveType>
    expand_operation_result_type(const std::vector<types::PrimitiveType>& operand_types,
                                 types::PrimitiveType target_type) const override;
    ElementOutput expand_operation_dataflow(builder::StructuredKRELBuilder& builder,
                                            structured_control_flow::Block& block,
                                            std::vector<ElementInput>& inputs,
                                            types::PrimitiveType result_type) override;
    ElementOutput expand_operation_dataflow_precise(builder::StructuredKRELBuilder& builder,
                                                    structured_control_flow::Block& block,
                                                    std::vector<ElementInput>& inputs,
                                                    types::PrimitiveType result_type);
    ElementOutput expand_operation_dataflow_tanh_approx(builder::StructuredKRELBuilder& builder,
                                                        structured_control_flow::Block& block,
                                                        std::vector<ElementInput>& inputs,
                                                        types::PrimitiveType result_type);

private:
    bool tanh_approx_;
};

}  // namespace krel::math::tensor
