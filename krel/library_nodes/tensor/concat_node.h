// The concatenation node: the inputs one after the other along the axis `dim` of the result, as
// np.concatenate does; along every other axis each input has the result's extent. Input connector i
// belongs to tensor layout i and the last connector is the result; the names come from the creator (the
// Python builder's "X0", "X1", ... and "Y") and pass the builder's connector-name rule as the node is
// added. The lowering is one nest of "SEQUENTIAL" maps over the result whose body has one branch per input,
// chosen by the position along `dim`; each iteration writes its own element of the result.
//
// JSON form: {"code": "ml::Concat", "result": "Y", "result_layout": {...}, "tensors": ["X0", "X1"],
// "tensor_layouts": [{...}, {...}], "dim": 1}.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "krel/library_nodes/tensor/tensor_node.h"
#include "krel/serializer/library_node_serializer.h"

namespace krel::math::tensor {

class ConcatNode : public TensorNode {
public:
    ConcatNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
               data_flow::DataFlowGraph& parent, const std::string& result, const TensorLayout& result_layout,
               const std::vector<std::string>& tensors, const std::vector<TensorLayout>& tensor_layouts,
               std::int64_t dim, const StringEnum& implementation_type);
    static const StringEnum& node_code() { return LibraryNodeType_Concat; }

    const std::string& result() const { return inputs().back(); }
    const TensorLayout& result_layout() const { return result_layout_; }
    std::vector<std::string> tensors() const;
    const std::vector<TensorLayout>& tensor_layouts() const { return tensor_layouts_; }
    std::int64_t dim() const { return dim_; }

    // The tensor-node checks, then check_operands.
    void validate(const Function& function) const override;
    // In this order: "ConcatNode: Number of input tensors does not match the number of tensor layouts:
    // <n> != <m>", "ConcatNode: Expected no outputs but got: <n>", for the result and then each input
    // "ConcatNode: No memlet connected at connector: <c>", "ConcatNode: Expected tensor type at connector
    // '<c>' but got: <type>", "ConcatNode: Provided tensor layout does not match the tensor type on the
    // edge for connector '<c>': <memlet layout> != <layout>"; "ConcatNode: Cat dimension must be in [0,
    // <r - 1>] but got: <dim>", "ConcatNode: Tensor layouts have different dimensions: <t> != <result>",
    // "ConcatNode: Shapes do not match at position <p>: <t> != <result>", "ConcatNode: Cat dimension does
    // not match with the sum of tensor dimensions: <sum> != <extent>".
    void check_operands() const;
    // The checks of check_operands from the axis on, for layouts in or out of a node: the first message, or
    // empty.
    static std::optional<std::string> layouts_fault(const TensorLayout& result_layout,
                                                    const std::vector<TensorLayout>& tensor_layouts,
                                                    std::int64_t dim);

    void replace(symbolic::Expression old_expression, symbolic::Expression new_expression) override;
    void replace(const symbolic::ExpressionMap& replacements) override;
    std::unique_ptr<data_flow::DataFlowNode> clone(std::size_t element_id, graph::Vertex vertex,
                                                   data_flow::DataFlowGraph& parent) const override;
    // "ConcatNode(Y: [4,6], {X0: [4,2], X1: [4,4]}, dim: 1)".
    std::string toStr() const override;
    symbolic::SymbolSet symbols() const override;
    symbolic::Expression flop() const override;
    // Runs check_operands before the grant: a refusal changes nothing.
    bool expand(passes::LibNodeExpander::ExpandContext& context,
                structured_control_flow::Block& block) override;
    bool supports_integer_types() const override { return true; }
    // Input i below the number of tensors takes the layout in tensor_layouts().
    void rebind_operand_layout(std::size_t input, const TensorLayout& layout) override;

private:
    TensorLayout result_layout_;
    std::vector<TensorLayout> tensor_layouts_;
    std::int64_t dim_;
};

class ConcatNodeSerializer : public serializer::LibraryNodeSerializer {
public:
    nlohmann::json serialize(const data_flow::LibraryNode& node) override;
    // Every key but "code" is required.
    data_flow::LibraryNode& deserialize(const nlohmann::json& j, builder::StructuredKRELBuilder& builder,
                                        structured_control_flow::Block& block) override;
};

}  // namespace krel::math::tensor
