// What Einsum2Dot and Einsum2Gemm both need of an einsum node before they replace it by a BLAS node: its
// memlets read as one per input position plus the one it writes, and the removal of the node with its
// memlets once the BLAS node is wired.
#pragma once

#include <initializer_list>
#include <vector>

#include "krel/ir/types/primitive_type.h"

namespace krel::builder {
class StructuredKRELBuilder;
}
namespace krel::data_flow {
class DataFlowNode;
class Memlet;
}  // namespace krel::data_flow
namespace krel::structured_control_flow {
class Block;
}
namespace krel::math::tensor {
class EinsumNode;
}

namespace krel::transformations {

struct EinsumWiring {
    // The memlet feeding each input, in the order of inputs(), the accumulator last.
    std::vector<const data_flow::Memlet*> inputs;
    const data_flow::Memlet* output = nullptr;
};

// True when the node's graph is a block's, every input is fed by exactly one memlet from an access node,
// the accumulator from the container the node writes, and the node writes through exactly one memlet, on
// its output, into an access node.
bool read_einsum_wiring(const math::tensor::EinsumNode& node, EinsumWiring& wiring);

// Float or Double: the precisions the conversions make.
bool einsum_blas_element(types::PrimitiveType element);

// Every incoming memlet of the node has that element type.
bool einsum_inputs_of_element(const math::tensor::EinsumNode& node, types::PrimitiveType element);

// Two access nodes (not constants) of one container.
bool einsum_same_container(const data_flow::DataFlowNode& first, const data_flow::DataFlowNode& second);

// Removes every memlet at the node, then the node, then each of `also` that is left without memlets.
void remove_einsum_node(builder::StructuredKRELBuilder& builder, structured_control_flow::Block& block,
                        const math::tensor::EinsumNode& node,
                        std::initializer_list<const data_flow::DataFlowNode*> also);

}  // namespace krel::transformations
