// Which softmax nodes ("ml::Softmax") the CUDA softmax kernels serve, and the extents they are launched
// over. The kernels reduce one group of adjacent dimensions of X and Y addressed as dense row-major arrays
// from their first element, with int extents; a node they cannot serve keeps the generic expansion. The
// rules stand here, below the CUDA folder, because the passes that give a node a CUDA softmax
// implementation (the CUDA expansion, the transfer extraction) ask them before the dispatchers run.
#pragma once

#include <string>
#include <vector>

#include "krel/codegen/int32_argument_guard.h"
#include "krel/library_nodes/tensor/softmax_node.h"
#include "krel/symbolic/symbolic.h"

namespace krel::data_flow {
class DataFlowGraph;
}

namespace krel::cuda::tensor {

// What the 32-bit checks name as the taker of the extents.
inline constexpr const char* kCUDASoftmaxKernels = "the CUDA softmax kernel";

// The three launch extents of a node, from its shape and its axes normalised (repeats counted once):
// num_rows = outer · inner groups, row_size elements per group, inner the distance between a group's
// members. Without axes every element is its own group (row_size and inner 1).
struct SoftmaxExtents {
    symbolic::Expression num_rows;
    symbolic::Expression row_size;
    symbolic::Expression inner;
};

// InvalidKRELException from ReduceNode::normalized_axes for an axis outside the shape.
SoftmaxExtents softmax_extents(const math::tensor::SoftmaxNode& node);

// "num_rows", "row_size" and "inner" with their values, for the 32-bit checks.
std::vector<codegen::Int32Argument> softmax_int32_arguments(const SoftmaxExtents& extents);

// "float" or "double"; std::runtime_error "Unsupported primitive type for CUDA softmax dispatcher" for
// every other element type. Errors of TensorNode::primitive_type pass through.
std::string softmax_type_text(const math::tensor::SoftmaxNode& node, const data_flow::DataFlowGraph& graph);

// Throws what the dispatcher of `with_transfers` throws for the node, in this order: the element type
// (above), X or Y not connected, an axis outside the shape, axes that are not adjacent
// (InvalidKRELException "CUDA softmax needs adjacent axes (node <id>)"), X or Y neither a dense
// row-major tensor of one dimension or more from offset 0 nor a pointer, which tensors become once
// lowered ("CUDA softmax needs dense row-major X and Y (node <id>)"), without transfers X and Y from one
// container ("CUDA softmax without transfers needs distinct X and Y (node <id>)": the kernels take them
// __restrict__), and a constant extent outside int (int32_argument_guard.h). The extents when it accepts the
// node.
SoftmaxExtents check_cuda_softmax(const math::tensor::SoftmaxNode& node,
                                  const data_flow::DataFlowGraph& graph, bool with_transfers);

// The message check_cuda_softmax would throw, or "" when the node is served. Never throws.
std::string cuda_softmax_refusal(const math::tensor::SoftmaxNode& node, const data_flow::DataFlowGraph& graph,
                                 bool with_transfers);
// For the dispatcher that the node's implementation type names: with transfers unless it is
// "CUDAWithoutTransfers", which is what a pass asks before it gives a node "CUDAWithTransfers".
std::string cuda_softmax_refusal(const math::tensor::SoftmaxNode& node,
                                 const data_flow::DataFlowGraph& graph);

}  // namespace krel::cuda::tensor
