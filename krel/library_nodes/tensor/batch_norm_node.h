// Batch normalisation with given per-channel statistics, the tensor library node "ml::BatchNorm":
//
//   B_out[n, c, ...] = (Batch[n, c, ...] - E[c]) / sqrt(Var[c] + epsilon) * Gamma[c] + Beta[c]
//
// over a layout [N, C, ...] of at least two axes, the channel the second. Connectors, all inputs (the node
// has no outputs): "Batch" 0, "Var" 1, "E" 2, "Gamma" 3, "Beta" 4 (tensors, read), "epsilon" 5 (a scalar
// container or a constant, read by value), "B_out" 6 (written through its pointer). Every tensor is read
// and written through its own memlet's tensor type, so a strided or offset view of any of them addresses
// what it describes.
//
// expand lowers the node into one nest of "SEQUENTIAL" maps over the layout's shape (norm_helpers.h), whose
// innermost block computes the element with tasklets, the C-math sqrt and the temporaries
// "_batchn_tmp_<j>" (j = 0 ... 5). The temporaries and the indices are written and read only inside that
// block, so a parallel schedule of an outer map privatises them.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "krel/ir/types/tensor_layout.h"
#include "krel/library_nodes/tensor/tensor_node.h"
#include "krel/serializer/library_node_serializer.h"

namespace krel::math::tensor {

class BatchNormNode : public TensorNode {
public:
    static constexpr std::size_t input_Batch = 0;
    static constexpr std::size_t input_Var = 1;
    static constexpr std::size_t input_E = 2;
    static constexpr std::size_t input_Gamma = 3;
    static constexpr std::size_t input_Beta = 4;
    static constexpr std::size_t input_epsilon = 5;
    static constexpr std::size_t input_B_out = 6;

    // Checks nothing.
    BatchNormNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                  data_flow::DataFlowGraph& parent, TensorLayout layout, types::PrimitiveType quantization,
                  const StringEnum& implementation_type);

    static const StringEnum& node_code() { return LibraryNodeType_BatchNorm; }

    const TensorLayout& layout() const { return layout_; }
    types::PrimitiveType quantization() const { return quantization_; }
    void set_quantization(types::PrimitiveType quantization) { quantization_ = quantization; }

    // The node's own operands, as InvalidKRELException: a layout of fewer than two axes ("BatchNormNode:
    // the layout needs a batch and a channel axis, not <layout>"), an unconnected "Batch" ("BatchNormNode:
    // Required input 'Batch' is not connected"), a tensor connector whose memlet carries another type
    // ("On libNode #<id>: input <c> must be a tensor, not <type>"), Batch and B_out not of the layout's
    // shape, Var, E, Gamma and Beta not of the shape [C] (validate_shape_matches' texts).
    void validate_operands() const;
    // The tensor-node checks, then validate_operands.
    void validate(const Function& function) const override;

    symbolic::SymbolSet symbols() const override;
    void replace(symbolic::Expression old_expression, symbolic::Expression new_expression) override;
    void replace(const symbolic::ExpressionMap& replacements) override;
    std::unique_ptr<data_flow::DataFlowNode> clone(std::size_t element_id, graph::Vertex vertex,
                                                   data_flow::DataFlowGraph& parent) const override;
    // "BatchNorm(TLayout(shape=[N,C,H,W,], strides=[...]))".
    std::string toStr() const override;
    // (4 · (s[r-1] · s[r-2]) + 3) · (s[0] · s[1]) for the shape s of r axes: N · C · (4 · H · W + 3) for
    // [N, C, H, W]. Null (not known) for fewer than two axes.
    symbolic::Expression flop() const override;
    // Batch, Var, E, Gamma and Beta read-only, B_out full write-only, each of unstated extent and never
    // captured; none for epsilon and any other index.
    data_flow::PointerAccessMetaHandle pointer_access_type(int input_index) const override;
    using LibraryNode::pointer_access_type;
    bool supports_integer_types() const override { return false; }

    // Refused through the context's unable(), before anything changes, for a non-floating element type,
    // a tensor memlet that already selects part of its container or is fed by a constant, and inputs not
    // fed by stand-alone access nodes. InvalidKRELException, before anything changes, for what
    // validate_operands or the element-type check (mixed types) refuses.
    bool expand(passes::LibNodeExpander::ExpandContext& context,
                structured_control_flow::Block& block) override;

private:
    TensorLayout layout_;
    types::PrimitiveType quantization_;
};

// {"batch_layout": {"shape", "strides", "offset"}, "batch_quant": 0}, both required, read through the
// checked readers with "debug_info" before anything is added; "code" is not compared.
class BatchNormNodeSerializer : public serializer::LibraryNodeSerializer {
public:
    nlohmann::json serialize(const data_flow::LibraryNode& node) override;
    data_flow::LibraryNode& deserialize(const nlohmann::json& j, builder::StructuredKRELBuilder& builder,
                                        structured_control_flow::Block& block) override;
};

}  // namespace krel::math::tensor
