// The copy node: every element of the view X into the view Y, both of one element count. How the two
// shapes relate decides the copy, by structural equality of their extents (strides and offsets play no
// part): the same shape is an element-by-element copy; shapes that hold the same extents with the same
// multiplicities are an axis permutation, so [2, 3] to [3, 2] is a transpose and never a row-major
// reshape; shapes that differ only by extents of 1 drop or insert those axes; anything else is a reshape
// in row-major element order. The lowering is one nest of "SEQUENTIAL" maps with one assignment, each
// iteration writing its own element of Y through indices used nowhere else; an X that may share bytes
// with Y without being its view (x[...] = x.T) is copied first (tensor_overlap.h).
//
// The node's layouts bound and index the loops, the memlets' tensor types place the elements, so
// validation demands that each memlet's tensor has its layout's shape.
//
// JSON form: {"code": "ml::Copy", "layout_x": {"shape": [...], "strides": [...], "offset": "0"},
// "layout_y": {...}}.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "krel/library_nodes/tensor/tensor_node.h"
#include "krel/serializer/library_node_serializer.h"

namespace krel::math::tensor {

class TensorCopyNode : public TensorNode {
public:
    TensorCopyNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                   data_flow::DataFlowGraph& parent, const TensorLayout& layout_x,
                   const TensorLayout& layout_y, const StringEnum& implementation_type);
    static const StringEnum& node_code() { return LibraryNodeType_Copy; }

    const TensorLayout& layout_x() const { return layout_x_; }
    const TensorLayout& layout_y() const { return layout_y_; }

    // Exactly one holds, tried in this order.
    bool is_identity_mode() const;
    bool is_permutation_mode() const;
    bool is_squeeze_mode() const;
    bool is_reshape_mode() const;
    // For each axis d of Y the axis of X it reads: the lowest untaken one of an equal extent. Empty when
    // the ranks differ or some extent of Y has no partner left.
    std::optional<std::vector<std::size_t>> permutation() const;

    // The tensor-node checks, then check_operands.
    void validate(const Function& function) const override;
    // In this order: one element type at every memlet, "TensorCopyNode: Expected exactly 2 inputs (X, Y)
    // but got: <n>", "TensorCopyNode: Expected no outputs but got: <n>", "TensorCopyNode: Number of
    // elements of layouts do not match: <x> != <y>", then for X and Y "TensorCopyNode: No memlet connected
    // at connector: <c>", "TensorCopyNode: Expected tensor type at connector '<c>' but got: <type>",
    // "TensorCopyNode: Tensor shape at connector '<c>' does not match the node's layout: <memlet layout>
    // != <node layout>".
    void check_operands() const;
    // The element-count check of check_operands for layouts in or out of a node: its message, or empty.
    static std::optional<std::string> layouts_fault(const TensorLayout& layout_x,
                                                    const TensorLayout& layout_y);

    void replace(symbolic::Expression old_expression, symbolic::Expression new_expression) override;
    void replace(const symbolic::ExpressionMap& replacements) override;
    std::unique_ptr<data_flow::DataFlowNode> clone(std::size_t element_id, graph::Vertex vertex,
                                                   data_flow::DataFlowGraph& parent) const override;
    // "TensorCopyNode(X: <layout x>, Y: <layout y>)".
    std::string toStr() const override;
    symbolic::SymbolSet symbols() const override;
    symbolic::Expression flop() const override;

    // Classifies and checks everything first ("TensorCopyNode: Cannot expand because number of elements of
    // layouts do not match: <x> != <y>", then check_operands): a refusal changes nothing. Then one nest in
    // a new sequence after the node's block.
    bool expand(passes::LibNodeExpander::ExpandContext& context,
                structured_control_flow::Block& block) override;
    // The lowering of one mode into `target`; expand calls the one that holds.
    void expand_identity_mode(passes::LibNodeExpander::AccessNodeExpand& expansion,
                              builder::StructuredKRELBuilder& builder,
                              structured_control_flow::Sequence& target);
    void expand_permutation_mode(passes::LibNodeExpander::AccessNodeExpand& expansion,
                                 builder::StructuredKRELBuilder& builder,
                                 structured_control_flow::Sequence& target);
    void expand_squeeze_mode(passes::LibNodeExpander::AccessNodeExpand& expansion,
                             builder::StructuredKRELBuilder& builder,
                             structured_control_flow::Sequence& target);
    void expand_reshape_mode(passes::LibNodeExpander::AccessNodeExpand& expansion,
                             builder::StructuredKRELBuilder& builder,
                             structured_control_flow::Sequence& target);

    bool supports_integer_types() const override { return true; }

private:
    // The block in `body` that reads X at sx and writes Y at sy.
    void add_copy_block(passes::LibNodeExpander::AccessNodeExpand& expansion,
                        builder::StructuredKRELBuilder& builder, structured_control_flow::Sequence& body,
                        const std::vector<symbolic::Expression>& sx,
                        const std::vector<symbolic::Expression>& sy);

    TensorLayout layout_x_;
    TensorLayout layout_y_;
};

class TensorCopyNodeSerializer : public serializer::LibraryNodeSerializer {
public:
    nlohmann::json serialize(const data_flow::LibraryNode& node) override;
    // "layout_x", "layout_y" and "debug_info" are required; "code" is the registry's business.
    data_flow::LibraryNode& deserialize(const nlohmann::json& j, builder::StructuredKRELBuilder& builder,
                                        structured_control_flow::Block& block) override;
};

}  // namespace krel::math::tensor
