// The seven binary element-wise operations: C = A op B element by element, on connectors "C" (the target),
// "A" and "B", all three tensors (or scalars and 0-d tensors for the operands) of one element type. Each
// contributes only the scalar body of one element to the element-wise lowering (elementwise_node.h):
//
//   add, sub, mul, div   a tasklet (int_add ... int_sdiv/int_udiv for integer and Bool elements, fp_add ...
//                        fp_div otherwise)
//   pow                  a C-math pow call; integer elements are refused
//   maximum, minimum     a tasklet int_smax/int_umax (int_smin/int_umin) for integer and Bool elements, a
//                        C-math fmax (fmin) call otherwise. fmax and fmin return the other operand when one
//                        is NaN, where np.maximum and np.minimum return NaN.
//
// "A" is always the first operand of the body, so sub, div and pow are A - B, A / B and A ** B. The JSON
// form has no keys of its own (tensor_serializers.h).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "krel/library_nodes/tensor/elementwise_node.h"

namespace krel::math::tensor {

// The element type of "A" when "A" and "B" agree on it, it is not Void and, unless `integers`, it is no
// integer type; empty otherwise.
std::optional<types::PrimitiveType> binary_result_type(const std::vector<types::PrimitiveType>& operand_types,
                                                       bool integers);

// What the seven operations share: the connectors and the result type. Node gives its code as
// node_code() and builds its body in expand_operation_dataflow.
template <class Node> class BinaryElementWiseNode : public FixedElementWiseNode<Node> {
public:
    using FixedElementWiseNode<Node>::FixedElementWiseNode;
    static std::string target_connector() { return "C"; }
    static std::vector<std::string> operand_connectors() { return {"A", "B"}; }

    std::optional<types::PrimitiveType>
    expand_operation_result_type(const std::vector<types::PrimitiveType>& operand_types,
                                 types::PrimitiveType) const override {
        return binary_result_type(operand_types, this->supports_integer_types());
    }
};

// The addition.
class AddNode : public BinaryElementWiseNode<AddNode> {
public:
    using BinaryElementWiseNode::BinaryElementWiseNode;
    static const StringEnum& node_code() { return LibraryNodeType_Add; }

    bool supports_integer_types() const override { return true; }
    ElementOutput expand_operation_dataflow(builder::StructuredKRELBuilder& builder,
                                            structured_control_flow::Block& block,
                                            std::vector<ElementInput>& inputs,
                                            types::PrimitiveType result_type) override;
};

// The subtraction, A minus B.
class SubNode : public BinaryElementWiseNode<SubNode> {
public:
    using BinaryElementWiseNode::BinaryElementWiseNode;
    static const StringEnum& node_code() { return LibraryNodeType_Sub; }

    bool supports_integer_types() const override { return true; }
    ElementOutput expand_operation_dataflow(builder::StructuredKRELBuilder& builder,
                                            structured_control_flow::Block& block,
                                            std::vector<ElementInput>& inputs,
                                            types::PrimitiveType result_type) override;
};

// The multiplication.
class MulNode : public BinaryElementWiseNode<MulNode> {
public:
    using BinaryElementWiseNode::BinaryElementWiseNode;
    static const StringEnum& node_code() { return LibraryNodeType_Mul; }

    bool supports_integer_types() const override { return true; }
    ElementOutput expand_operation_dataflow(builder::StructuredKRELBuilder& builder,
                                            structured_control_flow::Block& block,
                                            std::vector<ElementInput>& inputs,
                                            types::PrimitiveType result_type) override;
};

// The division, A divided by B (integers truncate toward zero, as C divides).
class DivNode : public BinaryElementWiseNode<DivNode> {
public:
    using BinaryElementWiseNode::BinaryElementWiseNode;
    static const StringEnum& node_code() { return LibraryNodeType_Div; }

    bool supports_integer_types() const override { return true; }
    ElementOutput expand_operation_dataflow(builder::StructuredKRELBuilder& builder,
                                            structured_control_flow::Block& block,
                                            std::vector<ElementInput>& inputs,
                                            types::PrimitiveType result_type) override;
};

// The power, A raised to B; floating types only.
class PowNode : public BinaryElementWiseNode<PowNode> {
public:
    using BinaryElementWiseNode::BinaryElementWiseNode;
    static const StringEnum& node_code() { return LibraryNodeType_Pow; }

    bool supports_integer_types() const override { return false; }
    ElementOutput expand_operation_dataflow(builder::StructuredKRELBuilder& builder,
                                            structured_control_flow::Block& block,
                                            std::vector<ElementInput>& inputs,
                                            types::PrimitiveType result_type) override;
};

// The maximum.
class MaximumNode : public BinaryElementWiseNode<MaximumNode> {
public:
    using BinaryElementWiseNode::BinaryElementWiseNode;
    static const StringEnum& node_code() { return LibraryNodeType_Maximum; }

    bool supports_integer_types() const override { return true; }
    ElementOutput expand_operation_dataflow(builder::StructuredKRELBuilder& builder,
                                            structured_control_flow::Block& block,
                                            std::vector<ElementInput>& inputs,
                                            types::PrimitiveType result_type) override;
};

// The minimum.
class MinimumNode : public BinaryElementWiseNode<MinimumNode> {
public:
    using BinaryElementWiseNode::BinaryElementWiseNode;
    static const StringEnum& node_code() { return LibraryNodeType_Minimum; }

    bool supports_integer_types() const override { return true; }
    ElementOutput expand_operation_dataflow(builder::StructuredKRELBuilder& builder,
                                            structured_control_flow::Block& block,
                                            std::vector<ElementInput>& inputs,
                                            types::PrimitiveType result_type) override;
};

}  // namespace krel::math::tensor
