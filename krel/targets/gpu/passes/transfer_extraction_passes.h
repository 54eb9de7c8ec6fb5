// The transfer extractions (krel/targets/gpu/transformations/*_transfer_extraction.h) over a whole
// function: each block's library nodes, in topological order, are offered to the target's extractions
// in the order of its table, and the first that applies ends the block's turn. The blocks an
// extraction inserts are walked too (their offloading nodes match no row), and the node's own block,
// met again, no longer qualifies: its type is now the without-transfers one. A second run changes
// nothing. The CUDA and ROCm loop schedulers run these passes after their GPU loop passes.
//
//   CUDA: BLAS nodes (CUBLASDataTransferExtraction), softmax (CUDASoftmaxDataTransferExtraction), memset
//         and memcpy (CUDAStdlibDataTransferExtraction)
//   ROCm: BLAS nodes (ROCBLASDataTransferExtraction), memset and memcpy (ROCMStdlibDataTransferExtraction)
#pragma once

#include <string>

#include "krel/ir/visitor/structured_krel_visitor.h"
#include "krel/passes/visitor_pass.h"

namespace krel::cuda {

class CudaLibraryNodeTransferExtractionVisitor : public visitor::NonStoppingStructuredKRELVisitor {
public:
    CudaLibraryNodeTransferExtractionVisitor(builder::StructuredKRELBuilder& builder,
                                             analysis::AnalysisManager& analysis_manager);

    // True when one extraction was applied in the block.
    bool accept(structured_control_flow::Block& block) override;
    using visitor::NonStoppingStructuredKRELVisitor::accept;
};

class CudaLibraryNodeTransferExtractionPass
    : public passes::VisitorPass<CudaLibraryNodeTransferExtractionVisitor> {
public:
    std::string name() const override { return "CudaLibraryNodeTransferExtractionPass"; }
};

}  // namespace krel::cuda

namespace krel::rocm {

class RocmLibraryNodeTransferExtractionVisitor : public visitor::NonStoppingStructuredKRELVisitor {
public:
    RocmLibraryNodeTransferExtractionVisitor(builder::StructuredKRELBuilder& builder,
                                             analysis::AnalysisManager& analysis_manager);

    bool accept(structured_control_flow::Block& block) override;
    using visitor::NonStoppingStructuredKRELVisitor::accept;
};

class RocmLibraryNodeTransferExtractionPass
    : public passes::VisitorPass<RocmLibraryNodeTransferExtractionVisitor> {
public:
    std::string name() const override { return "RocmLibraryNodeTransferExtractionPass"; }
};

}  // namespace krel::rocm
