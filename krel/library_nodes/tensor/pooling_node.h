// Max, sum and average pooling over a sliding window on the spatial axes of a tensor laid out as batch,
// channel, spatial axes: the tensor library node "ml::Pooling" that the Python builder creates and its
// expansion (pooling_expansion.cpp) lowers into maps over the output, an accumulator and reduce loops over
// the window. The window geometry lives in the spatial base (spatial_node.h); this node adds the mode.
//
// Connectors, all inputs (the node has no outputs): "Y" (written through its pointer), then "X". The
// tensors behind them: X [N, C, D1 ... Dn] (= shape), Y [N, C, O1 ... On] with the output extents of the
// base. validate checks the lists against the kernel and `shape` (which must have exactly 2 + n entries,
// so nothing is read past a list), a constant stride of at least 1, and every connected tensor's shape.
// Any element type: integer and Boolean elements pool with integer tasklets.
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
#include "krel/ir/structured/block.h"
#include "krel/library_nodes/tensor/spatial_node.h"

namespace krel::math::tensor {

enum class PoolingMode : std::int32_t {
    max = 0,
    sum = 1,
    avg = 2,
};

class PoolingNode : public SpatialTensorNode {
public:
    // The inputs by position.
    static constexpr std::size_t input_Y = 0;
    static constexpr std::size_t input_X = 1;

    // Checks nothing.
    PoolingNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                data_flow::DataFlowGraph& parent, PoolingMode mode,
                const std::vector<symbolic::Expression>& shape,
                const std::vector<symbolic::Expression>& kernel_shape,
                const std::vector<symbolic::Expression>& strides,
                const std::vector<symbolic::Expression>& pads,
                const std::vector<symbolic::Expression>& dilations, types::PrimitiveType quantization,
                const StringEnum& implementation_type);

    static const StringEnum& node_code() { return LibraryNodeType_Pooling; }

    PoolingMode mode() const { return mode_; }
    // "max", "sum", "avg"; "unknown" for any other value.
    static std::string mode_to_string(PoolingMode mode);
    // The exact text; InvalidKRELException "Unknown pooling mode: <text>" otherwise.
    static PoolingMode string_to_mode(const std::string& text);

    // The lists that fix every extent of a pooling, in or out of a node.
    struct Geometry {
        std::vector<symbolic::Expression> shape, kernel_shape, strides, pads, dilations;
    };
    Geometry geometry() const;
    // The checks of validate after the tensor-node ones, for a geometry in or out of a node: the first
    // message, or empty. In this order: "PoolingNode kernel_shape cannot be empty", "PoolingNode strides
    // must match kernel spatial dimensions", "PoolingNode pads must have 2 * spatial dimensions",
    // "PoolingNode dilations must match kernel spatial dimensions", "PoolingNode shape must match kernel
    // spatial dimensions + 2", "PoolingNode strides must be at least 1, not <s>" (constants only: the
    // output extents divide by the stride).
    static std::optional<std::string> geometry_fault(const Geometry& geometry);
    // ((in + pb + pe) - (d·(k - 1) + 1)) / s + 1 per spatial axis, with the integer division, an entry
    // missing from strides, pads or dilations taken as 1, 0 or 1; only the axes that `shape` has.
    static std::vector<symbolic::Expression> output_extents(const Geometry& geometry);
    // The shapes of the tensors behind "Y" and "X", in this order: [N, C, O1 ... On] and `shape`.
    // InvalidKRELException with geometry_fault's message for a geometry it refuses.
    static std::array<std::vector<symbolic::Expression>, 2> operand_shapes(const Geometry& geometry);

    // In this order: the tensor-node checks, geometry_fault, then the shape of every connected tensor
    // (validate_shape_matches, or "On libNode #<id>: input <c> must be a tensor, not <type>").
    void validate(const Function& function) const override;
    // The connected tensors alone (the last step of validate).
    void validate_operands() const;

    std::unique_ptr<data_flow::DataFlowNode> clone(std::size_t element_id, graph::Vertex vertex,
                                                   data_flow::DataFlowGraph& parent) const override;
    // "Pooling(mode=max, shape=[1, 3, 4, 4], kernel_shape=[2, 2], strides=[2, 2], pads=[], dilations=[],
    // quant=Void)": the fixed quantization, not the effective one.
    std::string toStr() const override;
    // N · C · the output volume times the kernel volume less 1 (max, sum) or the kernel volume (avg): the
    // comparisons or additions and the one division per output. The symbol "UnknownFlops_Pool_n<id>" for
    // another mode value; null (not known) for a geometry that validation refuses.
    symbolic::Expression flop() const override;
    // "Y" full write-only, "X" read-only, of unstated extent and never captured; nothing for other inputs.
    data_flow::PointerAccessMetaHandle pointer_access_type(int input_index) const override;
    using LibraryNode::pointer_access_type;
    bool supports_integer_types() const override { return true; }

    // Maps over n, c and the output positions, each around an accumulator initialised to the mode's
    // identity, reduce loops over the window (a bounds guard inside them when a pad is not 0) and the
    // finishing store (divided by the full window volume for avg). Refused through the context's unable(),
    // before anything changes, when "X" or "Y" has no memlet, the kernel is empty, `shape` does not have 2
    // + n entries, an operand is not a tensor fed whole by a stand-alone access node. InvalidKRELException,
    // before anything changes, when a connected tensor's shape is not the one validation asks for.
    bool expand(passes::LibNodeExpander::ExpandContext& context,
                structured_control_flow::Block& block) override;

private:
    PoolingMode mode_;
};

// The JSON form: the shared spatial keys (spatial_node.h) and {"mode": "max"}, required on reading, read
// through the checked readers; an unknown mode fails with "Unknown pooling mode: <text>" before anything
// is added.
class PoolingNodeSerializer : public SpatialTensorNodeBaseSerializer {
public:
    nlohmann::json serialize(const data_flow::LibraryNode& node) override;
    data_flow::LibraryNode& deserialize(const nlohmann::json& j, builder::StructuredKRELBuilder& builder,
                                        structured_control_flow::Block& block) override;
};

}  // namespace krel::math::tensor
