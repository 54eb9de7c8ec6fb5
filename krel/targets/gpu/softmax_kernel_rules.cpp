/*
 * Decides whether a softmax node fits the CUDA kernels and derives the three sizes they are given.
 * The check throws at the first rule the node breaks and otherwise returns the sizes; the refusal
 * functions run that same check and turn its exception into text, so both forms agree. The size
 * computation tests nothing itself and relies on the axes being adjacent, which the check
 * establishes before calling it.
 */
#include "krel/targets/gpu/softmax_kernel_rules.h"

#include <exception>
#include <set>
#include <stdexcept>

#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/traced_exception.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/tensor.h"
#include "krel/library_nodes/vocabulary.h"

namespace krel::cuda::tensor {

namespace {

namespace mt = math::tensor;

std::string softmax_node_label(const mt::SoftmaxNode& node) {
    return "(node " + std::to_string(node.element_id()) + ")";
}

// The kernels address an operand through a pointer from its first element in row-major order: a dense
// tensor view from offset 0 of at least one dimension (one of none views a scalar container, not a
// pointer), or a plain pointer, which is what tensor views become once they are lowered to pointers.
bool addressed_as_the_kernels_do(const types::IType& type) {
    // A tensor view is judged here alone: one with padding or an offset is refused without
    // reaching the pointer test below.
    if (const auto* tensor = dynamic_cast<const types::Tensor*>(&type)) {
        return !tensor->shape().empty() && tensor->layout().has_linear_accesses_no_padding() &&
               symbolic::eq(tensor->offset(), symbolic::zero());
    }
    return dynamic_cast<const types::Pointer*>(&type) != nullptr;
}

}  // namespace

std::string softmax_type_text(const mt::SoftmaxNode& node, const data_flow::DataFlowGraph& graph) {
    switch (node.primitive_type(graph)) {
    case types::PrimitiveType::Float:
        return "float";
    case types::PrimitiveType::Double:
        return "double";
    default:
        throw Traced<std::runtime_error>("Unsupported primitive type for CUDA softmax dispatcher");
    }
}

std::vector<codegen::Int32Argument> softmax_int32_arguments(const SoftmaxExtents& extents) {
    return {{"num_rows", extents.num_rows}, {"row_size", extents.row_size}, {"inner", extents.inner}};
}

SoftmaxExtents check_cuda_softmax(const mt::SoftmaxNode& node, const data_flow::DataFlowGraph& graph,
                                  bool with_transfers) {
    // Called only for its exception on element types other than float and double; the text is
    // dropped.
    softmax_type_text(node, graph);
    // Collected over the inputs rather than thrown in the loop, so an unconnected input or split
    // axes are reported ahead of a layout problem.
    bool addressable = true;
    for (const std::string& connector : node.inputs()) {
        const data_flow::Memlet* memlet = graph.in_edge_for_connector(node, connector);
        if (memlet == nullptr) {
            throw InvalidKRELException("On libNode #" + std::to_string(node.element_id()) + ": input " +
                                       connector + " is not connected");
        }
        addressable = addressable && addressed_as_the_kernels_do(memlet->base_type());
    }
    const std::vector<std::int64_t> axes = node.normalized_axes();
    const std::set<std::int64_t> distinct(axes.begin(), axes.end());
    // Distinct axes are adjacent exactly when their span equals their number: {1, 2} gives 2 - 1 +
    // 1 = 2 and passes, {0, 2} gives 3 against 2 and throws. The empty set has no first or last
    // element to read, so it is let through first.
    if (!distinct.empty() &&
        *distinct.rbegin() - *distinct.begin() + 1 != static_cast<std::int64_t>(distinct.size())) {
        throw InvalidKRELException("CUDA softmax needs adjacent axes " + softmax_node_label(node));
    }
    if (!addressable) {
        throw InvalidKRELException("CUDA softmax needs dense row-major X and Y " + softmax_node_label(node));
    }
    if (!with_transfers && node.reads_output_container()) {
        throw InvalidKRELException("CUDA softmax without transfers needs distinct X and Y " +
                                   softmax_node_label(node));
    }
    const SoftmaxExtents extents = softmax_extents(node);
    codegen::refuse_int32_constants(node, softmax_int32_arguments(extents), kCUDASoftmaxKernels);
    return extents;
}

// For shape [2, 3, 4, 5] and axes {1, 2}, outer is 2, row is 3 * 4 = 12 and inner is 5, which
// returns {10, 12, 5}. With axes {0, 2} the dimension between them would be counted into the row,
// hence the need for adjacent axes.
SoftmaxExtents softmax_extents(const mt::SoftmaxNode& node) {
    const std::vector<symbolic::Expression>& shape = node.shape();
    const std::vector<std::int64_t> axes = node.normalized_axes();
    const std::set<std::int64_t> distinct(axes.begin(), axes.end());
    const auto rank = static_cast<std::int64_t>(shape.size());
    const std::int64_t first = distinct.empty() ? rank : *distinct.begin();
    const std::int64_t last = distinct.empty() ? -1 : *distinct.rbegin();
    symbolic::Expression outer = symbolic::one();
    symbolic::Expression row = symbolic::one();
    symbolic::Expression inner = symbolic::one();
    // One chain: with no axes (first = rank, last = -1) every dimension is outer, none counted twice.
    for (std::int64_t i = 0; i < rank; ++i) {
        const symbolic::Expression& extent = shape[static_cast<std::size_t>(i)];
        if (i < first) {
            outer = symbolic::mul(outer, extent);
        } else if (i > last) {
            inner = symbolic::mul(inner, extent);
        } else {
            row = symbolic::mul(row, extent);
        }
    }
    // The row count covers the dimensions on both sides of the axes, since each outer and inner
    // index pair has its own row.
    return {symbolic::mul(outer, inner), row, inner};
}

// An empty result means the node is accepted. Any std::exception raised during the check counts as
// a refusal, not only those the check throws itself.
std::string cuda_softmax_refusal(const mt::SoftmaxNode& node, const data_flow::DataFlowGraph& graph,
                                 bool with_transfers) {
    try {
        check_cuda_softmax(node, graph, with_transfers);
    } catch (const std::exception& refusal) {
        return refusal.what();
    }
    return "";
}

// Every implementation type but the one without transfers is checked as if transfers were made, so
// X and Y may then share a container.
std::string cuda_softmax_refusal(const mt::SoftmaxNode& node, const data_flow::DataFlowGraph& graph) {
    return cuda_softmax_refusal(node, graph,
                                node.implementation_type() != ImplementationType_CUDAWithoutTransfers);
}

}  // namespace krel::cuda::tensor
