// Layer normalisation over the last k axes of a tensor, the tensor library node "ml::LayerNorm":
//
//   Y = (X - mean) · rstd [· Gamma] [+ Beta],  rstd = 1 / sqrt(mean((X - mean)²) + epsilon)
//
// with the mean and the variance taken over the k inner axes for every position of the r - k outer ones,
// and Gamma and Beta indexed by the position within the inner axes. Connectors, all inputs (no outputs):
// "X" 0, then "Gamma" with `affine`, "Beta" with `has_bias`, then "epsilon" (a scalar container or a
// constant) and "Y_out" (written through its pointer) last.
//
// expand lowers the node into a sequence: Malloc'd buffers "_ln_x2" (the shape) and "_ln_sumx",
// "_ln_sumx2", "_ln_mean", "_ln_rstd" (the outer shape; scalar containers when every axis is normalised),
// the count of inner elements "_ln_count" assigned outside every map, a SumNode into "_ln_sumx", a nest
// over the outer shape writing the mean, the deviations X - mean (a SubNode reading the mean through a
// stride-0 view) squared in place (a MulNode) and summed (a SumNode) into "_ln_sumx2", a nest writing the
// rstd, the normalisation nest over [outer count, inner count], and a block freeing the buffers. The
// variance is taken from the deviations, not as E[X²] - mean², which cancels every digit of float data
// with a large mean. The normalisation nest addresses X, Y_out, Gamma and Beta as flat arrays, so the
// expansion refuses any of them that is not dense row-major from offset 0. The statistics temporaries
// "_ln_rstd_tmp_<j>", "_ln_norm_tmp_<j>" and the indices are written and read only inside their nests.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "krel/ir/types/tensor_layout.h"
#include "krel/library_nodes/tensor/tensor_node.h"
#include "krel/serializer/library_node_serializer.h"

namespace krel::math::tensor {

class LayerNormNode : public TensorNode {
public:
    // Checks nothing; "Gamma" and "Beta" join the inputs with their flags.
    LayerNormNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                  data_flow::DataFlowGraph& parent, TensorLayout layout, types::PrimitiveType quantization,
                  unsigned long num_normalized_dims, bool affine, bool has_bias,
                  const StringEnum& implementation_type);

    static const StringEnum& node_code() { return LibraryNodeType_LayerNorm; }

    const TensorLayout& layout() const { return layout_; }
    types::PrimitiveType quantization() const { return quantization_; }
    void set_quantization(types::PrimitiveType quantization) { quantization_ = quantization; }
    unsigned long num_normalized_dims() const { return num_normalized_dims_; }
    bool affine() const { return affine_; }
    bool has_bias() const { return has_bias_; }

    // The input positions; gamma_input and beta_input only with their flags.
    static constexpr std::size_t x_input() { return 0; }
    std::size_t gamma_input() const { return 1; }
    std::size_t beta_input() const { return affine_ ? 2 : 1; }
    std::size_t epsilon_input() const { return 1 + (affine_ ? 1 : 0) + (has_bias_ ? 1 : 0); }
    std::size_t y_input() const { return epsilon_input() + 1; }

    // What the normalisation nest needs of a connected tensor, as InvalidKRELException naming the node and
    // the connector: "On libNode #<id>: LayerNormNode <c> must be a dense row-major tensor at offset 0,
    // not <layout>", then "... LayerNormNode <c> must hold <count> elements, not <count>" (X and Y_out
    // the layout's count, Gamma and Beta the inner axes' count). The type check of input_tensor
    // comes first. Unconnected inputs are skipped; k must be in range.
    void validate_flat_operands() const;
    // "must be a dense row-major tensor at offset 0, not <layout>" for a layout that the flat addressing of
    // the normalisation nest would read or write at wrong places; empty for a dense one from offset 0.
    static std::string flat_layout_fault(const TensorLayout& layout);

    symbolic::SymbolSet symbols() const override;
    void replace(symbolic::Expression old_expression, symbolic::Expression new_expression) override;
    void replace(const symbolic::ExpressionMap& replacements) override;
    std::unique_ptr<data_flow::DataFlowNode> clone(std::size_t element_id, graph::Vertex vertex,
                                                   data_flow::DataFlowGraph& parent) const override;
    // "LayerNorm(TLayout(shape=[N,D,], strides=[D,1,]))".
    std::string toStr() const override;
    // 8 · the layout's element count.
    symbolic::Expression flop() const override;
    // X, Gamma and Beta read-only, Y_out full write-only, each of unstated extent and never captured; none
    // for epsilon and any other index.
    data_flow::PointerAccessMetaHandle pointer_access_type(int input_index) const override;
    using LibraryNode::pointer_access_type;
    bool supports_integer_types() const override { return false; }

    // Refused through the context's unable(), before anything changes, for an unconnected input, k (as a
    // 32-bit signed value) below 1 or above the number of axes, a non-floating element type, a tensor
    // memlet that already selects part of its container or is fed by a constant, and inputs not fed by
    // stand-alone access nodes. InvalidKRELException, before anything changes, for what
    // validate_flat_operands refuses and for mixed element types.
    bool expand(passes::LibNodeExpander::ExpandContext& context,
                structured_control_flow::Block& block) override;

private:
    TensorLayout layout_;
    types::PrimitiveType quantization_;
    unsigned long num_normalized_dims_;
    bool affine_;
    bool has_bias_;
};

// {"layout": {"shape", "strides", "offset"}, "quant": 0, "num_normalized_dims": 1, "affine": true,
// "has_bias": true}, all required, read through the checked readers with "debug_info" before anything is
// added.
class LayerNormNodeSerializer : public serializer::LibraryNodeSerializer {
public:
    nlohmann::json serialize(const data_flow::LibraryNode& node) override;
    data_flow::LibraryNode& deserialize(const nlohmann::json& j, builder::StructuredKRELBuilder& builder,
                                        structured_control_flow::Block& block) override;
};

}  // namespace krel::math::tensor
