// The mask-selected copy: Y = np.where(Mask, X1, X2). Mask (Bool elements), X1 and X2 broadcast into Y:
// a 0-d operand gives every element of Y its one element, an axis of extent 1 (the constant) is read at
// 0, and every other axis must have Y's extent; only the sources broadcast. X1 or X2 may be a literal,
// a constant node of their element type. The lowering is one nest of "SEQUENTIAL" maps over Y whose body
// reads the mask element into a fresh Bool scalar and then copies from X1 or from X2; each iteration
// writes its own element of Y and that scalar before it reads it.
//
// JSON form: {"code": "ml::ConditionalCopy", "layout_mask": {...}, "layout_x1": {...},
// "layout_x2": {...}, "layout_y": {...}}.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "krel/ir/types/tensor.h"
#include "krel/library_nodes/tensor/tensor_node.h"
#include "krel/serializer/library_node_serializer.h"

namespace krel::math::tensor {

class ConditionalTensorCopyNode : public TensorNode {
public:
    ConditionalTensorCopyNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                              data_flow::DataFlowGraph& parent, const TensorLayout& layout_mask,
                              const TensorLayout& layout_x1, const TensorLayout& layout_x2,
                              const TensorLayout& layout_y, const StringEnum& implementation_type);
    static const StringEnum& node_code() { return LibraryNodeType_ConditionalCopy; }

    const TensorLayout& layout_mask() const { return layout_mask_; }
    const TensorLayout& layout_x1() const { return layout_x1_; }
    const TensorLayout& layout_x2() const { return layout_x2_; }
    const TensorLayout& layout_y() const { return layout_y_; }

    // InvalidKRELException "ConditionalTensorCopyNode: Shapes mismatch: <source> != <target>" unless the
    // source can be read for every index of the target.
    void validate_equal_shapes(const TensorLayout& source, const TensorLayout& target) const;
    // A 0-d source, or one of the target's rank whose every extent is the target's or 1.
    static bool broadcasts_into(const TensorLayout& source, const TensorLayout& target);
    // The checks of validate from the shapes on, for tensors in or out of a node: the first message, or
    // empty.
    static std::optional<std::string> operands_fault(const types::Tensor& mask, const types::Tensor& x1,
                                                     const types::Tensor& x2, const types::Tensor& y);

    // The whole check in place of the tensor-node one, in this order: "ConditionalTensorCopyNode: Expected
    // no outputs but got: <n>"; for Mask, X1, X2 and Y "...: No memlet connected at connector: <c>", then
    // "...: Expected tensor type at connector '<c>' but got: <type>", then "...: Provided tensor layout
    // does not match the memlet tensor type for connector '<c>': <memlet layout> != <layout>"; the shapes
    // of Mask, X1 and X2 against Y; "...: Expected a boolean element type for tensor type at connector
    // 'Mask' but got: <type>"; "...: Expected the same primitive types but got: <x1>, <x2>, and <y>".
    void validate(const Function& function) const override;

    void replace(symbolic::Expression old_expression, symbolic::Expression new_expression) override;
    void replace(const symbolic::ExpressionMap& replacements) override;
    // The copy has the empty implementation type.
    std::unique_ptr<data_flow::DataFlowNode> clone(std::size_t element_id, graph::Vertex vertex,
                                                   data_flow::DataFlowGraph& parent) const override;
    // "ConditionalTensorCopyNode(shape: [2, N])".
    std::string toStr() const override;
    symbolic::SymbolSet symbols() const override;
    symbolic::Expression flop() const override;
    // Runs the node's checks but the code-node ones before the grant: a refusal changes nothing.
    bool expand(passes::LibNodeExpander::ExpandContext& context,
                structured_control_flow::Block& block) override;
    bool supports_integer_types() const override { return true; }
    // Mask, X1 and X2 (inputs 0 to 2) take the layout.
    void rebind_operand_layout(std::size_t input, const TensorLayout& layout) override;

private:
    void check_operands() const;

    TensorLayout layout_mask_;
    TensorLayout layout_x1_;
    TensorLayout layout_x2_;
    TensorLayout layout_y_;
};

class ConditionalTensorCopyNodeSerializer : public serializer::LibraryNodeSerializer {
public:
    nlohmann::json serialize(const data_flow::LibraryNode& node) override;
    // The four layouts and "debug_info" are required; "code" is the registry's business.
    data_flow::LibraryNode& deserialize(const nlohmann::json& j, builder::StructuredKRELBuilder& builder,
                                        structured_control_flow::Block& block) override;
};

}  // namespace krel::math::tensor
