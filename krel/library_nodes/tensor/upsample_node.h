// Bilinear 2-D upsampling, Y[n, c, oh, ow] = the bilinear interpolation of X[n, c] at a source coordinate
// computed from (oh, ow): the tensor library node "ml::UpsampleBilinear2D" that the Python builder creates
// and its expansion lowers into a sequential map nest over Y whose bodies compute in double precision.
//
// Connectors, all inputs (the node has no outputs): "Y" (written through its pointer), then "X". X is
// [N, C, H, W] (= input_shape), Y [N, C, H', W'] (= output_shape). Per spatial axis with output index o,
// extents in and out, the source coordinate s is
//   align_corners false:  max(0, (o + 0.5) · (in / out) - 0.5), or max(0, (o + 0.5) · (1 / f) - 0.5) with
//                         the axis's scale factor f (height first, then width)
//   align_corners true:   o · (in - 1) / (out - 1), or 0 when out is the integer 1 (factors ignored)
// then i0 = trunc(s) clamped to [0, in - 1], i1 = min(i0 + 1, in - 1), λ = s - trunc(s); the clamp keeps
// factors that disagree with the shapes inside X. Y's element type receives the double result.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/structured/block.h"
#include "krel/library_nodes/tensor/tensor_node.h"
#include "krel/serializer/library_node_serializer.h"

namespace krel::math::tensor {

class UpsampleBilinear2DNode : public TensorNode {
public:
    // The inputs by position.
    static constexpr std::size_t input_Y = 0;
    static constexpr std::size_t input_X = 1;

    // Checks nothing.
    UpsampleBilinear2DNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                           data_flow::DataFlowGraph& parent,
                           const std::vector<symbolic::Expression>& input_shape,
                           const std::vector<symbolic::Expression>& output_shape, bool align_corners,
                           const std::vector<double>& scale_factors, const StringEnum& implementation_type);

    static const StringEnum& node_code() { return LibraryNodeType_UpsampleBilinear2D; }

    const std::vector<symbolic::Expression>& input_shape() const { return input_shape_; }
    const std::vector<symbolic::Expression>& output_shape() const { return output_shape_; }
    bool align_corners() const { return align_corners_; }
    const std::vector<double>& scale_factors() const { return scale_factors_; }

    // The checks of validate after the tensor-node ones, for attributes in or out of a node: the first
    // message, or empty. In this order: "UpsampleBilinear2DNode: input_shape must have rank 4 [N, C, H,
    // W]", the same for output_shape, "UpsampleBilinear2DNode: scale_factors must be empty or have 2
    // entries", "UpsampleBilinear2DNode: scale factors must be finite and positive, not <f>" (also when
    // 1 / f is not finite: the lowering writes 1 / f into the source), "UpsampleBilinear2DNode:
    // output_shape must keep N and C of input_shape: [<N'>, <C'>] is not [<N>, <C>]".
    static std::optional<std::string> attribute_fault(const std::vector<symbolic::Expression>& input_shape,
                                                      const std::vector<symbolic::Expression>& output_shape,
                                                      const std::vector<double>& scale_factors);
    // In this order: the tensor-node checks (no integer or Boolean elements), attribute_fault, then the
    // shape of every connected tensor (validate_shape_matches, or "On libNode #<id>: input <c> must be a
    // tensor, not <type>").
    void validate(const Function& function) const override;
    // The connected tensors alone (the last step of validate).
    void validate_operands() const;

    symbolic::SymbolSet symbols() const override;
    // Substitutes in both shapes, nothing else.
    void replace(symbolic::Expression old_expression, symbolic::Expression new_expression) override;
    void replace(const symbolic::ExpressionMap& replacements) override;
    std::unique_ptr<data_flow::DataFlowNode> clone(std::size_t element_id, graph::Vertex vertex,
                                                   data_flow::DataFlowGraph& parent) const override;
    // "UpsampleBilinear2D(align_corners=false, scale_factors=[2, 1.5])": the factors as a stream prints
    // them by default, each one there is; without factors no list.
    std::string toStr() const override;
    // N' · C' · H' · W' · 16; null (not known) unless output_shape has rank 4.
    symbolic::Expression flop() const override;
    // "Y" full write-only, "X" read-only, of unstated extent and never captured; nothing for other inputs.
    data_flow::PointerAccessMetaHandle pointer_access_type(int input_index) const override;
    using LibraryNode::pointer_access_type;
    bool supports_integer_types() const override { return false; }

    // Maps n, c, oh, ow over Y; the height steps in the body of oh, the width steps, the four corner
    // reads, the weighting and the store in the body of ow, one block per scalar step. Refused through the
    // context's unable(), before anything changes, when "X" or "Y" has no memlet, or an operand is not a
    // tensor fed whole by a stand-alone access node. InvalidKRELException, before anything changes, with
    // validation's message for attributes or tensors that validation refuses, and "UpsampleBilinear2DNode:
    // unsupported expression type for operand: <e>" for an extent the lowering must load (in and out
    // without factors, or with align_corners and out not 1) that is neither an integer nor a symbol.
    bool expand(passes::LibNodeExpander::ExpandContext& context,
                structured_control_flow::Block& block) override;

private:
    std::vector<symbolic::Expression> input_shape_;
    std::vector<symbolic::Expression> output_shape_;
    bool align_corners_;
    std::vector<double> scale_factors_;
};

// The JSON form:
//   {"code": "ml::UpsampleBilinear2D", "input_shape": ["N", "C", "H", "W"], "output_shape": [...],
//    "align_corners": false, "scale_factors": [2.0, 2.0]}
// Every key is required on reading (an empty array for no factors), read through the checked readers,
// and a factor must be a JSON number: a refused object adds nothing.
class UpsampleBilinear2DNodeSerializer : public serializer::LibraryNodeSerializer {
public:
    nlohmann::json serialize(const data_flow::LibraryNode& node) override;
    data_flow::LibraryNode& deserialize(const nlohmann::json& j, builder::StructuredKRELBuilder& builder,
                                        structured_control_flow::Block& block) override;
};

}  // namespace krel::math::tensor
