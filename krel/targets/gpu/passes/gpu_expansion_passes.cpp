/*
 * Visits blocks and hands each library node without an implementation type to the target's
 * expander for its kind, chosen by dynamic type. The templates hold this walk once; the CUDA and
 * ROCm visitors pass their own three expander types, and CUDA types its softmax nodes beforehand.
 * Results travel up as "something changed", and once an expander has accepted, the block must not
 * be touched again.
 */
#include "krel/targets/gpu/passes/gpu_expansion_passes.h"

#include <vector>

#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/library_node.h"
#include "krel/library_nodes/vocabulary.h"
#include "krel/targets/gpu/passes/batched_matmul_expander.h"
#include "krel/targets/gpu/passes/concat_expander.h"
#include "krel/targets/gpu/passes/conv_expander.h"
#include "krel/targets/gpu/softmax_kernel_rules.h"

namespace krel::passes {

namespace gpu_expansion_detail {

// The expander of the node's kind for the target; false for any other node and for a refusal.
template <class Conv, class MatMul, class Concat>
bool gpu_expand_node(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& manager,
                     data_flow::LibraryNode& node) {
    // A type that is already set wins over expansion, whatever the node's kind.
    if (!(node.implementation_type() == data_flow::ImplementationType_NONE)) {
        return false;
    }
    if (auto* conv = dynamic_cast<math::tensor::ConvNode*>(&node)) {
        // One call both tests and rewrites, so false stands for a refusal and the caller goes on
        // to its next node.
        return Conv(*conv).expand(builder, manager);
    }
    if (auto* matmul = dynamic_cast<math::tensor::MatMulNode*>(&node)) {
        return MatMul(*matmul).expand(builder, manager);
    }
    if (auto* concat = dynamic_cast<math::tensor::ConcatNode*>(&node)) {
        return Concat(*concat).expand(builder, manager);
    }
    return false;
}

template <class Conv, class MatMul, class Concat>
bool gpu_expand_block(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& manager,
                      structured_control_flow::Block& block) {
    // The library nodes are collected before the first expansion, so that no walk over the graph
    // is under way while an expander takes the block apart.
    std::vector<data_flow::LibraryNode*> nodes;
    for (data_flow::DataFlowNode* node : block.dataflow().topological_sort()) {
        if (auto* library_node = dynamic_cast<data_flow::LibraryNode*>(node)) {
            nodes.push_back(library_node);
        }
    }
    for (data_flow::LibraryNode* node : nodes) {
        // An accepted expansion has removed the block and the rest of the list with it.
        if (gpu_expand_node<Conv, MatMul, Concat>(builder, manager, *node)) {
            return true;
        }
    }
    return false;
}

// Every softmax node of the block without an implementation type that the CUDA softmax kernels serve
// becomes "CUDAWithTransfers"; the block stays as it is otherwise.
bool give_softmax_nodes_cuda_kernels(structured_control_flow::Block& block) {
    bool changed = false;
    for (data_flow::DataFlowNode* node : block.dataflow().topological_sort()) {
        auto* softmax = dynamic_cast<math::tensor::SoftmaxNode*>(node);
        // An empty refusal text means that the kernels serve the node.
        if (softmax != nullptr && softmax->implementation_type() == data_flow::ImplementationType_NONE &&
            cuda::tensor::cuda_softmax_refusal(*softmax, block.dataflow(), true).empty()) {
            // Only the type changes and the graph keeps its nodes, so the walk can go on. A second
            // run finds the type set and reports no change for this node.
            softmax->implementation_type() = cuda::ImplementationType_CUDAWithTransfers;
            changed = true;
        }
    }
    return changed;
}

}  // namespace gpu_expansion_detail

CudaExpansion::CudaExpansion(builder::StructuredKRELBuilder& builder,
                             analysis::AnalysisManager& analysis_manager)
    : NonStoppingStructuredKRELVisitor(builder, analysis_manager) {}

bool CudaExpansion::accept(structured_control_flow::Block& block) {
    // Before the expanders, which may remove the block.
    const bool typed = gpu_expansion_detail::give_softmax_nodes_cuda_kernels(block);
    // The expansion has a statement of its own because "typed || expand" in the return would skip
    // it as soon as one softmax node had been typed.
    const bool expanded = gpu_expansion_detail::gpu_expand_block<
        offloading::CudaConvExpander, offloading::CudaBatchedMatMulExpander, offloading::CudaConcatExpander>(
        builder_, analysis_manager_, block);
    // Either change counts: a block whose softmax node was typed is reported as changed even when
    // the expanders refuse everything in it.
    return typed || expanded;
}

RocmExpansion::RocmExpansion(builder::StructuredKRELBuilder& builder,
                             analysis::AnalysisManager& analysis_manager)
    : NonStoppingStructuredKRELVisitor(builder, analysis_manager) {}

bool RocmExpansion::accept(structured_control_flow::Block& block) {
    return gpu_expansion_detail::gpu_expand_block<
        offloading::RocmConvExpander, offloading::RocmBatchedMatMulExpander, offloading::RocmConcatExpander>(
        builder_, analysis_manager_, block);
}

}  // namespace krel::passes
