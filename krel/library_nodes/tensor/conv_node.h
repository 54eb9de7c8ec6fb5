// The N-dimensional grouped convolution with optional bias, Y = conv(X, W) + B, in the layout batch,
// channel, spatial axes: the tensor library node "ml::Conv" that the Python builder creates and the CPU
// expansion (conv_expansion.cpp) lowers into an im2col patch buffer and one "BLAS" GEMM per batch element
// and group. get_blas_precision, get_out_shape, check_expandable and ConvExpandPrerequisits are shared
// with the GPU convolution expander and behave as a contract.
//
// Connectors, all inputs (the node has no outputs): "Y" (written through its pointer), "X", "W", and "B"
// only with bias. The tensors behind them:
//   X [N, C_in, D1 ... Dn] (= shape), W [C_out, C_in / G, K1 ... Kn], B [C_out], Y [N, C_out, O1 ... On].
// validate checks every connected tensor against these shapes; the lists must have their full lengths
// (none empty) and a constant group must be at least 1 and divide constant channel counts, so the derived
// values never read past a list nor divide by zero.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/types/scalar.h"
#include "krel/ir/types/tensor.h"
#include "krel/library_nodes/blas/blas_node.h"
#include "krel/library_nodes/tensor/spatial_node.h"

namespace krel::math::tensor {

class ConvNode : public SpatialTensorNode {
public:
    // The inputs by position.
    static constexpr std::size_t input_Y = 0;
    static constexpr std::size_t input_X = 1;
    static constexpr std::size_t input_W = 2;
    static constexpr std::size_t input_B = 3;

    // What check_expandable found of the node's block; the pointers refer into the IR.
    struct ConvExpandPrerequisits {
        const data_flow::Memlet* x_memlet = nullptr;
        const data_flow::Memlet* w_memlet = nullptr;
        const data_flow::Memlet* b_memlet = nullptr;
        const data_flow::Memlet* y_memlet = nullptr;
        const data_flow::AccessNode* x_access = nullptr;
        const data_flow::AccessNode* w_access = nullptr;
        const data_flow::AccessNode* b_access = nullptr;
        const data_flow::AccessNode* y_access = nullptr;
        bool bias_connected = false;
        structured_control_flow::Block* block = nullptr;
        structured_control_flow::Sequence* parent_sequence = nullptr;
        std::int64_t block_index = -1;
    };

    // The lists and channel counts that fix every extent of a convolution, in or out of a node.
    struct Geometry {
        std::vector<symbolic::Expression> shape, kernel_shape, strides, pads, dilations;
        symbolic::Expression output_channels, group;
    };

    // Checks nothing; "B" joins the inputs when with_bias is set.
    ConvNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
             data_flow::DataFlowGraph& parent, const std::vector<symbolic::Expression>& shape,
             const std::vector<symbolic::Expression>& kernel_shape,
             const std::vector<symbolic::Expression>& strides, const std::vector<symbolic::Expression>& pads,
             const std::vector<symbolic::Expression>& dilations, symbolic::Expression output_channels,
             symbolic::Expression group, bool with_bias, types::PrimitiveType quantization,
             const StringEnum& implementation_type);

    static const StringEnum& node_code() { return LibraryNodeType_Conv; }

    const symbolic::Expression& output_channels() const { return output_channels_; }
    const symbolic::Expression& group() const { return group_; }
    bool has_bias() const { return with_bias_; }

    // h for Half, s for Float, d for Double; the value 0 (no precision) for every other type.
    static blas::BLAS_Precision get_blas_precision(const types::Scalar& type);

    Geometry geometry() const;
    // The checks of validate from the empty lists on, for a geometry in or out of a node: the first
    // message, or empty.
    static std::optional<std::string> geometry_fault(const Geometry& geometry);
    // (in + pb + pe - d·(k - 1) - 1) / s + 1 per spatial axis, with the integer division. The geometry
    // checks first: InvalidKRELException with their message for lists that do not fit.
    static std::vector<symbolic::Expression> out_shape(const Geometry& geometry);
    std::vector<symbolic::Expression> get_out_shape() const;
    // The shapes of the tensors behind "Y", "X", "W" and "B", in this order; throws like out_shape.
    static std::array<std::vector<symbolic::Expression>, 4> operand_shapes(const Geometry& geometry);
    // N · C_out · the output spatial volume; C_in / G · the kernel volume; b multiplications and b - 1
    // additions per output element (the bias is not counted). The first two throw like get_out_shape;
    // flop is null (not known) for such a node.
    symbolic::Expression num_output_elements() const;
    symbolic::Expression kernel_iteration_count() const;
    symbolic::Expression flop() const override;

    // The node with its three or four input access nodes alone in a block of a sequence: fills `out`
    // and says true. False otherwise (never throws); `out` is then filled only as far as the test got.
    bool check_expandable(const data_flow::DataFlowGraph& graph, ConvExpandPrerequisits& out) const;
    // The found memlets select nothing of their containers and no operand is a literal, so a lowering can
    // give every memlet an element subset of its own.
    static bool operands_addressable(const ConvExpandPrerequisits& operands);

    // In this order: the tensor-node checks; "ConvNode: Required input 'X' is not connected" (then 'W');
    // "ConvNode <list> cannot be empty" for shape, kernel_shape, strides, pads, dilations; the lengths
    // ("ConvNode shape must match kernel spatial dimensions + 2", "ConvNode strides must match kernel
    // spatial dimensions", "ConvNode pads must have 2 * spatial dimensions (start and end for each axis)",
    // "ConvNode dilations must match kernel spatial dimensions"); "ConvNode group must be at least 1, not
    // <g>" for a constant group; "ConvNode input channels must be divisible by groups", "ConvNode output
    // channels must be divisible by groups" for constants; then every connected tensor's shape
    // (validate_shape_matches, or "On libNode #<id>: input <c> must be a tensor, not <type>").
    void validate(const Function& function) const override;
    // The lists and group alone (the steps of validate from the empty lists on).
    void validate_geometry() const;
    // The connected tensors alone (the last step of validate).
    void validate_operands() const;

    symbolic::SymbolSet symbols() const override;
    void replace(symbolic::Expression old_expression, symbolic::Expression new_expression) override;
    void replace(const symbolic::ExpressionMap& replacements) override;
    std::unique_ptr<data_flow::DataFlowNode> clone(std::size_t element_id, graph::Vertex vertex,
                                                   data_flow::DataFlowGraph& parent) const override;
    // "Conv(shape=[N, 3, 32, 32], kernel_shape=[3, 3], strides=[1, 1], pads=[1, 1, 1, 1],
    // dilations=[1, 1], quant=Void, output_channels=16, group=1)"; the bias flag is not shown.
    std::string toStr() const override;
    // "Y" full write-only, the other inputs read-only, of unstated extent and never captured.
    data_flow::PointerAccessMetaHandle pointer_access_type(int input_index) const override;
    using LibraryNode::pointer_access_type;
    bool supports_integer_types() const override { return false; }

    // For each batch element n and group g: the patch matrix allocated, filled from X (zeros where the
    // window reaches into the padding), Y's block of the group = W_g · patches by one "BLAS" GEMM, the
    // bias added, the patches freed. Refused through the context's unable(), before anything changes,
    // when check_expandable fails, for an element type without BLAS precision, or when an input is not
    // fed by a stand-alone access node. InvalidKRELException, before anything changes, for a node that
    // validation refuses and for a W or Y that is not a dense row-major tensor from offset 0 (the GEMM
    // addresses them so): "On libNode #<id>: ConvNode <W|Y> must be a dense row-major tensor at offset
    // 0, not <layout>".
    bool expand(passes::LibNodeExpander::ExpandContext& context,
                structured_control_flow::Block& block) override;

private:
    symbolic::Expression output_channels_;
    symbolic::Expression group_;
    bool with_bias_;
};

// The JSON form: the shared spatial keys (spatial_node.h) and
//   {"output_channels": "16", "group": "1", "with_bias": false}
// each optional on reading (1, 1, false), read through the checked readers: a "group" of 2 (a number,
// not a text) fails naming the node and the key before anything is added.
class ConvNodeSerializer : public SpatialTensorNodeBaseSerializer {
public:
    nlohmann::json serialize(const data_flow::LibraryNode& node) override;
    data_flow::LibraryNode& deserialize(const nlohmann::json& j, builder::StructuredKRELBuilder& builder,
                                        structured_control_flow::Block& block) override;
};

}  // namespace krel::math::tensor
