// What the convolution tests share: a geometry written as expression texts, a function "conv" whose
// arguments are one pointer per operand (X, W, Y, B and a second input X2) of one element type and the
// Int64 symbols N, C, H, L, and the block of one node with its operands, each a tensor of the shape the
// node asks for unless the case gives another type.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "krel/ir/exceptions.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/ir/types/tensor.h"
#include "krel/library_nodes/tensor/conv_node.h"
#include "tensor_fixture.h"

namespace krel::math::tensor::tensor_testing::conv {

struct ConvGeometry {
    std::vector<std::string> shape, kernel, strides, pads, dilations;
    std::string output_channels = "1";
    std::string group = "1";
    bool bias = false;
};

inline std::vector<symbolic::Expression> parsed(const std::vector<std::string>& texts) {
    std::vector<symbolic::Expression> result;
    for (const std::string& text : texts) {
        result.push_back(symbolic::parse(text));
    }
    return result;
}

inline std::vector<std::string> texts_of(const std::vector<symbolic::Expression>& expressions) {
    std::vector<std::string> result;
    for (const symbolic::Expression& e : expressions) {
        result.push_back(e->__str__());
    }
    return result;
}

// The operand types a node expects: X its shape, W [C_out, C_in / G, K...], Y [N, C_out, O...], B [C_out];
// Y is the shape itself when the geometry has no output shape, every operand when it has no channels.
inline std::map<std::string, std::vector<symbolic::Expression>>
expected_operand_shapes(const ConvNode& node) {
    if (node.shape().size() < 2) {
        return {{"X", node.shape()}, {"W", node.shape()}, {"Y", node.shape()}, {"B", node.shape()}};
    }
    std::vector<symbolic::Expression> weights{node.output_channels(),
                                              symbolic::div(node.shape()[1], node.group())};
    weights.insert(weights.end(), node.kernel_shape().begin(), node.kernel_shape().end());
    std::vector<symbolic::Expression> output = node.shape();
    try {
        const std::vector<symbolic::Expression> out = node.get_out_shape();
        output = {node.shape()[0], node.output_channels()};
        output.insert(output.end(), out.begin(), out.end());
    } catch (const InvalidKRELException&) {
    }
    return {{"X", node.shape()}, {"W", weights}, {"Y", output}, {"B", {node.output_channels()}}};
}

struct ConvFunction {
    explicit ConvFunction(PrimitiveType type = PrimitiveType::Float)
        : builder("conv", FunctionType_CPU), type(type) {
        for (const char* name : {"X", "W", "Y", "B", "X2"}) {
            builder.add_container(name, types::Pointer(types::Scalar(type)), true);
        }
        for (const char* name : {"N", "C", "H", "L"}) {
            builder.add_container(name, types::Scalar(PrimitiveType::Int64), true);
        }
    }
    StructuredKREL& function() { return builder.subject(); }
    structured_control_flow::Sequence& root() { return builder.subject().root(); }

    // A block with the node and an access node per connected operand; `types_of` replaces the base type
    // of an operand's memlet, `left_out` names operands that stay unconnected.
    ConvNode& add(const ConvGeometry& g,
                  const std::map<std::string, std::shared_ptr<const types::IType>>& types_of = {},
                  const std::vector<std::string>& left_out = {}, const DebugInfo& debug_info = DebugInfo()) {
        auto& block = builder.add_block(root());
        ConvNode& node = builder.add_library_node<ConvNode>(
            block, debug_info, parsed(g.shape), parsed(g.kernel), parsed(g.strides), parsed(g.pads),
            parsed(g.dilations), symbolic::parse(g.output_channels), symbolic::parse(g.group), g.bias,
            PrimitiveType::Void, data_flow::ImplementationType_NONE);
        const auto shapes = expected_operand_shapes(node);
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
        return node;
    }

    builder::StructuredKRELBuilder builder;
    PrimitiveType type;
};

// The Part's 2-D example: one image of 3 channels 5 × 5, kernel 3 × 3, pads 1, 8 output channels.
inline ConvGeometry example_2d(bool bias = false) {
    return {{"1", "3", "5", "5"}, {"3", "3"}, {"1", "1"}, {"1", "1", "1", "1"}, {"1", "1"}, "8", "1", bias};
}

}  // namespace krel::math::tensor::tensor_testing::conv
