// The softmax member of the transfer extraction (transfer_extraction.h), CUDA only: a softmax node typed
// "CUDAWithTransfers" gets two device buffers of the whole tensor, X copied in, Y allocated, the node,
// X freed, Y copied back and freed, and becomes "CUDAWithoutTransfers". The copies move the shape's
// product of elements from each container's first one, so only a node the CUDA softmax kernels serve
// (softmax_kernel_rules.h: adjacent axes, X and Y dense row-major from offset 0, Float or Double, int
// extents) is taken; a node fed by one access node on X and Y fails the family's test. ROCm has no
// softmax kernels and no member.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "krel/library_nodes/offloading/cuda_data_offloading_node.h"
#include "krel/library_nodes/tensor/softmax_node.h"
#include "krel/targets/gpu/transformations/transfer_extraction.h"

namespace krel::cuda {

class CUDASoftmaxDataTransferExtraction : public gpu::LibraryNodeTransferExtraction<CUDADataOffloadingNode> {
public:
    explicit CUDASoftmaxDataTransferExtraction(math::tensor::SoftmaxNode& node)
        : LibraryNodeTransferExtraction(node) {}

    std::string name() const override { return "CUDASoftmaxDataTransferExtraction"; }
    // The family's test, X and Y from access nodes of pointer containers at their first element, and no
    // refusal of the CUDA softmax dispatcher (with transfers: the buffers made here are distinct). Never
    // throws.
    bool can_be_applied(builder::StructuredKRELBuilder& builder,
                        analysis::AnalysisManager& analysis_manager) override;
    // Before any change: InvalidKRELException "CUDASoftmaxDataTransferExtraction: Softmax node is missing
    // X or Y connector", the errors of TensorNode::primitive_type, and "...: the node's block is not in a
    // sequence". The containers "_cuda_<n>" (X's first) have the bytes of the shape's product of elements.
    void apply(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager) override;
    // The family's description without "parameters", and "softmax_node_element_id" with the node's id.
    void to_json(nlohmann::json& j) const override;
};

}  // namespace krel::cuda
