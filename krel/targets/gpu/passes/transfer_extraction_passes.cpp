/*
 * Searches one block for a library node that an extraction accepts, and applies at most one
 * extraction per call. Each visitor's accept hands its target's table to extract_in_block, which
 * tries the rows on the nodes through try_extraction. The first true ends the search and becomes
 * accept's result; the two targets share the search and differ in their tables.
 */
#include "krel/targets/gpu/passes/transfer_extraction_passes.h"

#include <vector>

#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/library_node.h"
#include "krel/library_nodes/blas/blas_node.h"
#include "krel/library_nodes/stdlib/stdlib_node.h"
#include "krel/library_nodes/tensor/softmax_node.h"
#include "krel/targets/gpu/transformations/blas_transfer_extraction.h"
#include "krel/targets/gpu/transformations/softmax_transfer_extraction.h"
#include "krel/targets/gpu/transformations/stdlib_transfer_extraction.h"

namespace krel::gpu {

namespace extraction_pass_detail {

// One row of a visitor's table: whether the row's extraction took the node.
using ExtractionRow = bool (*)(builder::StructuredKRELBuilder&, analysis::AnalysisManager&,
                               data_flow::LibraryNode&);

// The extraction on a node of its kind that passes its test, applied.
template <class Extraction, class Kind>
bool try_extraction(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& manager,
                    data_flow::LibraryNode& node) {
    // An extraction is built from a Kind reference, so a node of another kind must be turned away
    // first. That false looks the same to the caller as a refusal by can_be_applied: the next row
    // is tried.
    auto* kind = dynamic_cast<Kind*>(&node);
    if (kind == nullptr) {
        return false;
    }
    Extraction extraction(*kind);
    if (!extraction.can_be_applied(builder, manager)) {
        return false;
    }
    extraction.apply(builder, manager);
    return true;
}

// N is deduced from the table passed in, so a row added to a table is tried without a change here.
template <std::size_t N>
bool extract_in_block(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& manager,
                      structured_control_flow::Block& block, const ExtractionRow (&rows)[N]) {
    std::vector<data_flow::LibraryNode*> nodes;
    for (data_flow::DataFlowNode* node : block.dataflow().topological_sort()) {
        if (auto* library_node = dynamic_cast<data_flow::LibraryNode*>(node)) {
            nodes.push_back(library_node);
        }
    }
    // Nodes form the outer loop: a node is offered to every row before the next one is looked at,
    // so an earlier node's last row wins over a later node's first.
    for (data_flow::LibraryNode* node : nodes) {
        for (ExtractionRow row : rows) {
            if (row(builder, manager, *node)) {
                // An applied extraction may have altered the graph these pointers were gathered
                // from, so none is used after it. With two BLAS nodes that both qualify, this call
                // takes the first and leaves the second.
                return true;
            }
        }
    }
    return false;
}

const ExtractionRow kCudaRows[] = {
    &try_extraction<cuda::CUBLASDataTransferExtraction, math::blas::BLASNode>,
    &try_extraction<cuda::CUDASoftmaxDataTransferExtraction, math::tensor::SoftmaxNode>,
    &try_extraction<cuda::CUDAStdlibDataTransferExtraction, stdlib::StdlibNode>,
};

// ROCm has no softmax row.
const ExtractionRow kRocmRows[] = {
    &try_extraction<rocm::ROCBLASDataTransferExtraction, math::blas::BLASNode>,
    &try_extraction<rocm::ROCMStdlibDataTransferExtraction, stdlib::StdlibNode>,
};

}  // namespace extraction_pass_detail

}  // namespace krel::gpu

namespace krel::cuda {

CudaLibraryNodeTransferExtractionVisitor::CudaLibraryNodeTransferExtractionVisitor(
    builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager)
    : NonStoppingStructuredKRELVisitor(builder, analysis_manager) {}

bool CudaLibraryNodeTransferExtractionVisitor::accept(structured_control_flow::Block& block) {
    return gpu::extraction_pass_detail::extract_in_block(builder_, analysis_manager_, block,
                                                         gpu::extraction_pass_detail::kCudaRows);
}

}  // namespace krel::cuda

namespace krel::rocm {

RocmLibraryNodeTransferExtractionVisitor::RocmLibraryNodeTransferExtractionVisitor(
    builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager)
    : NonStoppingStructuredKRELVisitor(builder, analysis_manager) {}

bool RocmLibraryNodeTransferExtractionVisitor::accept(structured_control_flow::Block& block) {
    return gpu::extraction_pass_detail::extract_in_block(builder_, analysis_manager_, block,
                                                         gpu::extraction_pass_detail::kRocmRows);
}

}  // namespace krel::rocm
