// What the pooling and upsampling tests share: a function "pool" whose arguments are the pointers X, Y and
// X2 of one element type and the Int64 symbols N, C, H, L and K, and the block of one node with its
// operands, each a dense tensor of the shape the node asks for unless the case gives another type.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/ir/types/tensor.h"
#include "krel/library_nodes/tensor/pooling_node.h"
#include "tensor_conv_fixture.h"

namespace krel::math::tensor::tensor_testing::pooling {

using conv::parsed;
using conv::texts_of;

struct PoolGeometry {
    std::vector<std::string> shape, kernel, strides, pads, dilations;
};

inline PoolingNode::Geometry geometry_of(const PoolGeometry& g) {
    return {parsed(g.shape), parsed(g.kernel), parsed(g.strides), parsed(g.pads), parsed(g.dilations)};
}

// [N, C, O...] for Y and the shape for X; the shape itself for both when the lists do not fit it.
inline std::map<std::string, std::vector<symbolic::Expression>>
pooling_operand_shapes(const PoolGeometry& g) {
    const PoolingNode::Geometry geometry = geometry_of(g);
    std::vector<symbolic::Expression> output = geometry.shape;
    if (geometry.shape.size() == geometry.kernel_shape.size() + 2) {
        output = {geometry.shape[0], geometry.shape[1]};
        for (const symbolic::Expression& extent : PoolingNode::output_extents(geometry)) {
            output.push_back(extent);
        }
    }
    return {{"Y", output}, {"X", geometry.shape}};
}

using OperandTypes = std::map<std::string, std::shared_ptr<const types::IType>>;

struct PoolFunction {
    explicit PoolFunction(PrimitiveType type = PrimitiveType::Float)
        : builder("pool", FunctionType_CPU), type(type) {
        for (const char* name : {"X", "Y", "X2"}) {
            builder.add_container(name, types::Pointer(types::Scalar(type)), true);
        }
        for (const char* name : {"N", "C", "H", "L", "K"}) {
            builder.add_container(name, types::Scalar(PrimitiveType::Int64), true);
        }
    }
    StructuredKREL& function() { return builder.subject(); }
    structured_control_flow::Sequence& root() { return builder.subject().root(); }

    // A block with the node and an access node per connected operand; `types_of` replaces the base type
    // of an operand's memlet, `left_out` names operands that stay unconnected.
    PoolingNode& add(const PoolGeometry& g, PoolingMode mode = PoolingMode::max,
                     const OperandTypes& types_of = {}, const std::vector<std::string>& left_out = {},
                     const DebugInfo& debug_info = DebugInfo()) {
        auto& block = builder.add_block(root());
        PoolingNode& node = builder.add_library_node<PoolingNode>(
            block, debug_info, mode, parsed(g.shape), parsed(g.kernel), parsed(g.strides), parsed(g.pads),
            parsed(g.dilations), PrimitiveType::Void, data_flow::ImplementationType_NONE);
        connect(block, node, pooling_operand_shapes(g), types_of, left_out, debug_info);
        return node;
    }

    // The operands in connector order, each from an access node of the container named as the connector.
    void connect(structured_control_flow::Block& block, data_flow::LibraryNode& node,
                 const std::map<std::string, std::vector<symbolic::Expression>>& shapes,
                 const OperandTypes& types_of, const std::vector<std::string>& left_out,
                 const DebugInfo& debug_info) {
        for (const std::string& connector : node.inputs()) {
            if (std::find(left_out.begin(), left_out.end(), connector) != left_out.end()) {
                continue;
            }
            auto& access = builder.add_access(block, connector, debug_info);
            const auto given = types_of.find(connector);
            const types::Tensor dense(types::Scalar(type), shapes.at(connector));
            builder.add_computational_memlet(block, access, node, connector, {},
                                             given != types_of.end() ? *given->second : dense, debug_info);
        }
    }

    builder::StructuredKRELBuilder builder;
    PrimitiveType type;
};

// The Part's example: one image of 3 channels 4 × 4, kernel 2 × 2, strides 2, no pads.
inline PoolGeometry example_2d() {
    return {{"1", "3", "4", "4"}, {"2", "2"}, {"2", "2"}, {}, {}};
}

}  // namespace krel::math::tensor::tensor_testing::pooling
