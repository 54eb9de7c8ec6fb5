// What the einsum tests share: a function "e" with double, float and int32 buffers, and one block per
// einsum node wired as the Python adder wires it (one access node per operand, the output container read
// into "__einsum_out" and written from it), every operand a tensor view of its buffer. Dimensions and
// indices are given as text.
#pragma once

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/library_nodes/tensor/einsum_node.h"
#include "krel/testing/library_node_block.h"

namespace krel::math::tensor::einsum_testing {

using types::PrimitiveType;
using Dim = std::tuple<std::string, std::string, std::string>;

// A container, the memlet's tensor view of it and the operand's index texts.
struct EinsumOperand {
    std::string container;
    std::shared_ptr<const types::IType> type;
    std::vector<std::string> indices;
};

struct EinsumSpec {
    std::vector<Dim> dims;
    std::vector<EinsumOperand> operands;
    EinsumOperand output;
    bool unique_indvars = false;
};

inline std::vector<symbolic::Expression> parsed(const std::vector<std::string>& texts) {
    std::vector<symbolic::Expression> result;
    for (const std::string& text : texts) {
        result.push_back(symbolic::parse(text));
    }
    return result;
}

inline std::vector<EinsumDimension> dimensions(const std::vector<Dim>& dims) {
    std::vector<EinsumDimension> result;
    for (const auto& [indvar, init, bound] : dims) {
        result.push_back({symbolic::symbol(indvar), symbolic::parse(init), symbolic::parse(bound)});
    }
    return result;
}

// The node and its feeds in `block`.
inline EinsumNode& add_einsum(builder::StructuredKRELBuilder& builder, structured_control_flow::Block& block,
                              const EinsumSpec& spec) {
    std::vector<std::string> connectors;
    std::vector<std::vector<symbolic::Expression>> in_indices;
    for (std::size_t i = 0; i < spec.operands.size(); ++i) {
        connectors.push_back("__einsum_in_" + std::to_string(i));
        in_indices.push_back(parsed(spec.operands[i].indices));
    }
    auto& node =
        builder.add_library_node<EinsumNode>(block, DebugInfo(), connectors, dimensions(spec.dims),
                                             parsed(spec.output.indices), in_indices, spec.unique_indvars);
    for (std::size_t i = 0; i < spec.operands.size(); ++i) {
        builder.add_computational_memlet(block, builder.add_access(block, spec.operands[i].container),
                                         static_cast<data_flow::CodeNode&>(node), connectors[i], {},
                                         *spec.operands[i].type);
    }
    builder.add_computational_memlet(block, builder.add_access(block, spec.output.container),
                                     static_cast<data_flow::CodeNode&>(node), EinsumNode::accumulator, {},
                                     *spec.output.type);
    builder.add_computational_memlet(block, static_cast<data_flow::CodeNode&>(node), EinsumNode::accumulator,
                                     builder.add_access(block, spec.output.container), {}, *spec.output.type);
    return node;
}

inline EinsumNode& add_einsum_block(builder::StructuredKRELBuilder& builder,
                                    structured_control_flow::Sequence& sequence, const EinsumSpec& spec) {
    return add_einsum(builder, builder.add_block(sequence), spec);
}

// Removes the memlet into the node's input connector.
inline void remove_input_memlet(builder::StructuredKRELBuilder& builder, EinsumNode& node,
                                const std::string& connector) {
    auto& block = *static_cast<structured_control_flow::Block*>(node.get_parent().get_parent());
    for (const data_flow::Memlet& memlet : block.dataflow().in_edges(node)) {
        if (memlet.dst_conn() == connector) {
            builder.remove_memlet(block, memlet);
            return;
        }
    }
}

// e(D, F, I, N): double*, float*, int32_t* and an Int64 size.
struct EinsumFunction {
    EinsumFunction() : builder("e", FunctionType_CPU) {
        builder.add_container("D", types::Pointer(types::Scalar(PrimitiveType::Double)), true);
        builder.add_container("F", types::Pointer(types::Scalar(PrimitiveType::Float)), true);
        builder.add_container("I", types::Pointer(types::Scalar(PrimitiveType::Int32)), true);
        builder.add_container("N", types::Scalar(PrimitiveType::Int64), true);
    }
    StructuredKREL& function() { return builder.subject(); }
    structured_control_flow::Sequence& root() { return builder.subject().root(); }

    builder::StructuredKRELBuilder builder;
};

// A row-major view of `shape` at `offset` elements into the buffer of its type.
inline EinsumOperand operand(const std::string& container, PrimitiveType type, const std::vector<long>& shape,
                             const std::vector<std::string>& indices, long offset = 0) {
    std::vector<long> strides(shape.size(), 1);
    for (std::size_t d = shape.size(); d-- > 1;) {
        strides[d - 1] = strides[d] * shape[d];
    }
    return {container, krel::testing::tensor_view(type, shape, strides, offset), indices};
}

}  // namespace krel::math::tensor::einsum_testing
