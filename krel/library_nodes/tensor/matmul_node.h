// The batched matrix product Y = A × B of two strided tensors: A [batch..., m, k], B [batch..., k, n],
// Y [batch..., m, n]. The batch axes are aligned from the innermost end; where only one operand has an
// axis, its other operand serves every index of it. Where both have one, the extents must be equal:
// an extent 1 against n is refused, not broadcast as NumPy does, since the lowering would compute one
// matrix and leave the rest of Y unwritten.
//
// Connectors, all inputs (no outputs): "Y" (written through it), "A", "B". The node holds A's and B's
// layouts; Y's comes from the tensor type of its memlet, and Y may be any view whose matrices are
// row-major (innermost stride 1, the row stride its leading dimension).
//
// The lowering (matmul_expansion.cpp) builds one "SEQUENTIAL" map per batch axis ("_b0", ...), a block
// of references to the current batch element's three matrices ("A_ref0", ...) and one "BLAS" GEMM.
//
// JSON form: {"code": "ml::MatMul", "layout_a": {...}, "layout_b": {...}, "result_quant": 0}; the
// reader also takes the older form with "shape_a", "shape_b" and the optional "strides_a", "strides_b",
// "offset_a" and "offset_b".
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/types/tensor_layout.h"
#include "krel/library_nodes/tensor/tensor_node.h"
#include "krel/serializer/library_node_serializer.h"

namespace krel::math::tensor {

class MatMulNode : public TensorNode {
public:
    static constexpr std::size_t input_Y = 0;
    static constexpr std::size_t input_A = 1;
    static constexpr std::size_t input_B = 2;

    // std::invalid_argument "MatMulNode: Input A must have at least 2 dimensions" (A first), then the
    // same for B.
    MatMulNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
               data_flow::DataFlowGraph& parent, const TensorLayout& layout_a, const TensorLayout& layout_b,
               types::PrimitiveType fixed_quantization, const StringEnum& implementation_type);
    static const StringEnum& node_code() { return LibraryNodeType_MatMul; }

    const TensorLayout& layout_a() const { return layout_a_; }
    const TensorLayout& layout_b() const { return layout_b_; }
    // A's second-innermost and innermost extents, B's innermost.
    symbolic::Expression m() const;
    symbolic::Expression k() const;
    symbolic::Expression n() const;

    types::PrimitiveType fixed_quantization() const { return fixed_quantization_; }
    void set_fixed_quantization(types::PrimitiveType quantization) { fixed_quantization_ = quantization; }
    // The fixed quantization, or the memlets' common element type when none is fixed.
    types::PrimitiveType quantization(const data_flow::DataFlowGraph& graph) const;
    // Empty when a fixed quantization differs from the memlets' element type.
    std::optional<types::PrimitiveType> uniform_quantization(const data_flow::DataFlowGraph& graph) const;
    bool supports_integer_types() const override { return true; }
    // A and B (inputs 1 and 2) take the layout; the lowering addresses them by the node's layouts.
    void rebind_operand_layout(std::size_t input, const TensorLayout& layout) override;

    // Strides exactly the row-major ones of the shape; the same after the last two axes are exchanged.
    // False for lists of different lengths.
    static bool has_basic_strides(std::vector<symbolic::Expression> shape,
                                  std::vector<symbolic::Expression> strides);
    static bool has_transposed_strides(std::vector<symbolic::Expression> shape,
                                       std::vector<symbolic::Expression> strides);

    // The batch extents, outermost first, max(r_A, r_B) - 2 of them. InvalidKRELException "Batch
    // dimension <i> mismatch between A and B. A has <a>, B has <b>" where both operands have position i
    // (counted from the last axis, so the innermost batch axis is 2) with extents not structurally equal.
    std::vector<symbolic::Expression> batch_extents() const;
    static std::vector<symbolic::Expression> batch_extents(const TensorLayout& a, const TensorLayout& b);
    // [batch..., m, n]: the shape Y must have. Throws as batch_extents.
    std::vector<symbolic::Expression> output_shape() const;
    static std::vector<symbolic::Expression> output_shape(const TensorLayout& a, const TensorLayout& b);

    // What a front end checks before it adds a node, with the messages of the constructor and of
    // validation: the first fault of two operand layouts (the numbers of dimensions, K, the batch
    // extents), and of a Y layout for the given n (row-major matrices); empty when there is none.
    static std::optional<std::string> operands_fault(const TensorLayout& a, const TensorLayout& b);
    static std::optional<std::string> output_layout_fault(const TensorLayout& y,
                                                          const symbolic::Expression& n);

    // In this order: the tensor-node checks; "MatMulNode: Expected exactly 3 inputs (Y, A, B)";
    // "MatMulNode: Expected no outputs"; then check_operands.
    void validate(const Function& function) const override;
    // "MatMulNode: K dimension mismatch. A has K=<k>, B has K=<k>"; the batch extents (batch_extents);
    // then Y: "On libNode #<id>: input Y must be a tensor, not <type>", its shape against output_shape,
    // and "MatMulNode: Y must hold row-major matrices but got: <layout>" for an innermost stride other
    // than 1 or a constant row stride below a constant n.
    void check_operands() const;

    void replace(symbolic::Expression old_expression, symbolic::Expression new_expression) override;
    void replace(const symbolic::ExpressionMap& replacements) override;
    std::unique_ptr<data_flow::DataFlowNode> clone(std::size_t element_id, graph::Vertex vertex,
                                                   data_flow::DataFlowGraph& parent) const override;
    // The symbols of A's layout, then B's.
    symbolic::SymbolSet symbols() const override;
    // m·n·k multiplications and m·n·(k − 1) additions per matrix, times every batch extent; throws as
    // batch_extents.
    symbolic::Expression flop() const override;
    // "MatMul(Void, A: {shape=[M, K], strides=[K, 1]}, B: {shape=[K, N], strides=[N, 1]})".
    // std::invalid_argument "Invalid primitive type" for a quantization outside the enumeration.
    std::string toStr() const override;

    // Refused through unable(), before anything changes: another wiring, no uniform element type, an
    // element type other than Half, Float and Double, an input the context will not give. Thrown, before
    // anything changes: what validation refuses, and "A must be in c-order but got: <layout>" (then B)
    // for an operand neither row-major nor row-major with its last two axes exchanged. A Half product
    // becomes a GEMM of precision 'h', which the CBLAS dispatcher refuses.
    bool expand(passes::LibNodeExpander::ExpandContext& context,
                structured_control_flow::Block& block) override;

private:
    types::PrimitiveType fixed_quantization_;
    TensorLayout layout_a_;
    TensorLayout layout_b_;
};

class MatMulNodeSerializer : public serializer::LibraryNodeSerializer {
public:
    nlohmann::json serialize(const data_flow::LibraryNode& node) override;
    // The current form when "layout_a" is there (then "layout_b" is required), else the older one with
    // the required "shape_a" and "shape_b". Every key goes through the checked readers: a missing or
    // mistyped one fails naming the node, before anything is added.
    data_flow::LibraryNode& deserialize(const nlohmann::json& j, builder::StructuredKRELBuilder& builder,
                                        structured_control_flow::Block& block) override;
};

// Appends to `sequence` a block that frees the container `name`, passed as an untyped pointer.
void free_after_copy(const std::string& name, builder::StructuredKRELBuilder& builder,
                     structured_control_flow::Sequence& sequence);

}  // namespace krel::math::tensor
