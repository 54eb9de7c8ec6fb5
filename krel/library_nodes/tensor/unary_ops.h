// The twelve unary element-wise operations: Y = f(X) element by element, the target "Y" and the operand
// "X" tensors (or a scalar or 0-d tensor for X) of one element type. Each contributes only the scalar
// body of one element to the element-wise lowering (elementwise_node.h):
//
//   abs                  a tasklet int_abs for integer and Bool elements, a C-math fabs call otherwise
//   exp, sqrt, tanh      one C-math call
//   rsqrt                1.0 / sqrt(x)
//   sigmoid              1.0 / (1.0 + exp(-x))
//   relu                 fmax(x, 0.0)
//   logical_not          x == 0, a Bool whatever X holds (the target must hold Bool); integer or
//                        floating operands
//
// Only abs and logical_not take integer elements. ELU, the error function, hard sigmoid and leaky ReLU
// are held, validated, cloned and stored, but have no lowering: asking for one fails before anything
// changes. Their parameters are scalar inputs, not node attributes; in hard sigmoid and leaky ReLU the
// target connector is "X" and the data operand "Y". The JSON form has no keys of its own.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "krel/library_nodes/tensor/elementwise_node.h"

namespace krel::math::tensor {

// The element type of the data operand (the first) when it is not Void and, unless `integers`, no
// integer type; empty otherwise.
std::optional<types::PrimitiveType> unary_result_type(const std::vector<types::PrimitiveType>& operand_types,
                                                      bool integers);

// What the twelve share: the connectors "Y" and "X" (a class may give others) and the result type.
template <class Node> class UnaryElementWiseNode : public FixedElementWiseNode<Node> {
public:
    using FixedElementWiseNode<Node>::FixedElementWiseNode;
    static std::string target_connector() { return "Y"; }
    static std::vector<std::string> operand_connectors() { return {"X"}; }

    std::optional<types::PrimitiveType>
    expand_operation_result_type(const std::vector<types::PrimitiveType>& operand_types,
                                 types::PrimitiveType) const override {
        return unary_result_type(operand_types, this->supports_integer_types());
    }
};

// The absolute value.
class AbsNode : public UnaryElementWiseNode<AbsNode> {
public:
    using UnaryElementWiseNode::UnaryElementWiseNode;
    static const StringEnum& node_code() { return LibraryNodeType_Abs; }
    bool supports_integer_types() const override { return true; }
    ElementOutput expand_operation_dataflow(builder::StructuredKRELBuilder& builder,
                                            structured_control_flow::Block& block,
                                            std::vector<ElementInput>& inputs,
                                            types::PrimitiveType result_type) override;
};

// The exponential.
class ExpNode : public UnaryElementWiseNode<ExpNode> {
public:
    using UnaryElementWiseNode::UnaryElementWiseNode;
    static const StringEnum& node_code() { return LibraryNodeType_Exp; }
    bool supports_integer_types() const override { return false; }
    ElementOutput expand_operation_dataflow(builder::StructuredKRELBuilder& builder,
                                            structured_control_flow::Block& block,
                                            std::vector<ElementInput>& inputs,
                                            types::PrimitiveType result_type) override;
};

// The square root.
class SqrtNode : public UnaryElementWiseNode<SqrtNode> {
public:
    using UnaryElementWiseNode::UnaryElementWiseNode;
    static const StringEnum& node_code() { return LibraryNodeType_Sqrt; }
    bool supports_integer_types() const override { return false; }
    ElementOutput expand_operation_dataflow(builder::StructuredKRELBuilder& builder,
                                            structured_control_flow::Block& block,
                                            std::vector<ElementInput>& inputs,
                                            types::PrimitiveType result_type) override;
};

// The hyperbolic tangent.
class TanhNode : public UnaryElementWiseNode<TanhNode> {
public:
    using UnaryElementWiseNode::UnaryElementWiseNode;
    static const StringEnum& node_code() { return LibraryNodeType_Tanh; }
    bool supports_integer_types() const override { return false; }
    ElementOutput expand_operation_dataflow(builder::StructuredKRELBuilder& builder,
                                            structured_control_flow::Block& block,
                                            std::vector<ElementInput>& inputs,
                                            types::PrimitiveType result_type) override;
};

// The reciprocal square root.
class RsqrtNode : public UnaryElementWiseNode<RsqrtNode> {
public:
    using UnaryElementWiseNode::UnaryElementWiseNode;
    static const StringEnum& node_code() { return LibraryNodeType_Rsqrt; }
    bool supports_integer_types() const override { return false; }
    ElementOutput expand_operation_dataflow(builder::StructuredKRELBuilder& builder,
                                            structured_control_flow::Block& block,
                                            std::vector<ElementInput>& inputs,
                                            types::PrimitiveType result_type) override;
};

// The logistic sigmoid.
class SigmoidNode : public UnaryElementWiseNode<SigmoidNode> {
public:
    using UnaryElementWiseNode::UnaryElementWiseNode;
    static const StringEnum& node_code() { return LibraryNodeType_Sigmoid; }
    bool supports_integer_types() const override { return false; }
    ElementOutput expand_operation_dataflow(builder::StructuredKRELBuilder& builder,
                                            structured_control_flow::Block& block,
                                            std::vector<ElementInput>& inputs,
                                            types::PrimitiveType result_type) override;
};

// The rectifier.
class ReLUNode : public UnaryElementWiseNode<ReLUNode> {
public:
    using UnaryElementWiseNode::UnaryElementWiseNode;
    static const StringEnum& node_code() { return LibraryNodeType_ReLU; }
    bool supports_integer_types() const override { return false; }
    ElementOutput expand_operation_dataflow(builder::StructuredKRELBuilder& builder,
                                            structured_control_flow::Block& block,
                                            std::vector<ElementInput>& inputs,
                                            types::PrimitiveType result_type) override;
};

// The logical negation: a Bool target from an integer or floating operand. Validation runs only the
// three element-wise checks, since operand and target differ in element type by design; the result type
// is Bool, and an operand of neither class fails with InvalidKRELException "LogicalNotNode: Unsupported
// expected type for expand_operation_dataflow: <type>".
class LogicalNotNode : public UnaryElementWiseNode<LogicalNotNode> {
public:
    using UnaryElementWiseNode::UnaryElementWiseNode;
    static const StringEnum& node_code() { return LibraryNodeType_LogicalNot; }
    void validate(const Function& function) const override;
    bool supports_integer_types() const override { return true; }
    ElementOutput expand_operation_dataflow(builder::StructuredKRELBuilder& builder,
                                            structured_control_flow::Block& block,
                                            std::vector<ElementInput>& inputs,
                                            types::PrimitiveType result_type) override;
    std::optional<types::PrimitiveType>
    expand_operation_result_type(const std::vector<types::PrimitiveType>& operand_types,
                                 types::PrimitiveType target_type) const override;
};

// The activations without a lowering: their result-type hook throws std::runtime_error "<Name>: untested
// expand", so that the expansion stops before anything changes; their body hook throws the same.

// ELU; "alpha", a scalar, is optional.
class EluNode : public UnaryElementWiseNode<EluNode> {
public:
    using UnaryElementWiseNode::UnaryElementWiseNode;
    static const StringEnum& node_code() { return LibraryNodeType_Elu; }
    static std::vector<std::string> operand_connectors() { return {"X", "alpha"}; }
    bool supports_integer_types() const override { return false; }
    int tensor_input_count() const override { return 2; }
    int mandatory_input_count() const override { return 2; }
    ElementOutput expand_operation_dataflow(builder::StructuredKRELBuilder& builder,
                                            structured_control_flow::Block& block,
                                            std::vector<ElementInput>& inputs,
                                            types::PrimitiveType result_type) override;
    std::optional<types::PrimitiveType>
    expand_operation_result_type(const std::vector<types::PrimitiveType>& operand_types,
                                 types::PrimitiveType target_type) const override;
};

// The error function.
class ErfNode : public UnaryElementWiseNode<ErfNode> {
public:
    using UnaryElementWiseNode::UnaryElementWiseNode;
    static const StringEnum& node_code() { return LibraryNodeType_Erf; }
    bool supports_integer_types() const override { return false; }
    ElementOutput expand_operation_dataflow(builder::StructuredKRELBuilder& builder,
                                            structured_control_flow::Block& block,
                                            std::vector<ElementInput>& inputs,
                                            types::PrimitiveType result_type) override;
    std::optional<types::PrimitiveType>
    expand_operation_result_type(const std::vector<types::PrimitiveType>& operand_types,
                                 types::PrimitiveType target_type) const override;
};

// Hard sigmoid: target "X"; "Y", "alpha" and "beta" are mandatory scalars.
class HardSigmoidNode : public UnaryElementWiseNode<HardSigmoidNode> {
public:
    using UnaryElementWiseNode::UnaryElementWiseNode;
    static const StringEnum& node_code() { return LibraryNodeType_HardSigmoid; }
    static std::string target_connector() { return "X"; }
    static std::vector<std::string> operand_connectors() { return {"Y", "alpha", "beta"}; }
    bool supports_integer_types() const override { return false; }
    int tensor_input_count() const override { return 1; }
    ElementOutput expand_operation_dataflow(builder::StructuredKRELBuilder& builder,
                                            structured_control_flow::Block& block,
                                            std::vector<ElementInput>& inputs,
                                            types::PrimitiveType result_type) override;
    std::optional<types::PrimitiveType>
    expand_operation_result_type(const std::vector<types::PrimitiveType>& operand_types,
                                 types::PrimitiveType target_type) const override;
};

// Leaky ReLU: target "X", data operand "Y", "alpha" a mandatory scalar.
class LeakyReLUNode : public UnaryElementWiseNode<LeakyReLUNode> {
public:
    using UnaryElementWiseNode::UnaryElementWiseNode;
    static const StringEnum& node_code() { return LibraryNodeType_LeakyReLU; }
    static std::string target_connector() { return "X"; }
    static std::vector<std::string> operand_connectors() { return {"Y", "alpha"}; }
    bool supports_integer_types() const override { return false; }
    int tensor_input_count() const override { return 2; }
    ElementOutput expand_operation_dataflow(builder::StructuredKRELBuilder& builder,
                                            structured_control_flow::Block& block,
                                            std::vector<ElementInput>& inputs,
                                            types::PrimitiveType result_type) override;
    std::optional<types::PrimitiveType>
    expand_operation_result_type(const std::vector<types::PrimitiveType>& operand_types,
                                 types::PrimitiveType target_type) const override;
};

}  // namespace krel::math::tensor
