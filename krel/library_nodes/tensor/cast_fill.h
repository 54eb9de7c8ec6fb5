// The two element-wise nodes that move values without arithmetic, on the target "Y" and the operand "X":
//
//   cast   Y[i] = X[i] converted to Y's element type: the assignment of the generated code converts, as
//          NumPy's astype does (floating to integer truncates toward zero). The fixed quantization is the
//          destination type, Void when none is recorded; operand and target may hold any element types,
//          but the target's shape is checked as every other element-wise node checks it.
//   fill   Y[i] = X for every element, X a scalar (container or literal) of Y's element type.
//
// Both take integer and Bool elements. The JSON form has no keys of its own; the cast's destination type
// travels as "result_quant".
#pragma once

#include <optional>
#include <vector>

#include "krel/library_nodes/tensor/unary_ops.h"

namespace krel::math::tensor {

class CastNode : public UnaryElementWiseNode<CastNode> {
public:
    using UnaryElementWiseNode::UnaryElementWiseNode;
    static const StringEnum& node_code() { return LibraryNodeType_Cast; }

    // The code-node checks, the operand and the target's shape; with a destination type recorded,
    // InvalidKRELException "CastNode # <id>: result tensor is not connected" without a target and
    // "CastNode #<id>: result tensor has wrong primitive type. Expected <destination>, got <actual>".
    void validate(const Function& function) const override;
    bool supports_integer_types() const override { return true; }
    // The destination type when one is recorded, else the target's element type; empty for a Void operand.
    std::optional<types::PrimitiveType>
    expand_operation_result_type(const std::vector<types::PrimitiveType>& operand_types,
                                 types::PrimitiveType target_type) const override;
    ElementOutput expand_operation_dataflow(builder::StructuredKRELBuilder& builder,
                                            structured_control_flow::Block& block,
                                            std::vector<ElementInput>& inputs,
                                            types::PrimitiveType result_type) override;
};

class FillNode : public UnaryElementWiseNode<FillNode> {
public:
    using UnaryElementWiseNode::UnaryElementWiseNode;
    static const StringEnum& node_code() { return LibraryNodeType_Fill; }

    bool supports_integer_types() const override { return true; }
    int tensor_input_count() const override { return 1; }
    // InvalidKRELException "FillNode: Input memlet must be of scalar type. Found type: <type>" for a value
    // that is no scalar; an open "X" passes here (the lowering leaves such a node in place).
    void validate_non_tensor_inputs(const data_flow::DataFlowGraph& graph) const override;
    ElementOutput expand_operation_dataflow(builder::StructuredKRELBuilder& builder,
                                            structured_control_flow::Block& block,
                                            std::vector<ElementInput>& inputs,
                                            types::PrimitiveType result_type) override;
};

}  // namespace krel::math::tensor
