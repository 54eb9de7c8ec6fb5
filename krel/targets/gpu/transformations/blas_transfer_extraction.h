// The BLAS members of the transfer extraction (transfer_extraction.h): a dot, GEMM or batched GEMM node
// typed "CUDAWithTransfers" ("ROCMWithTransfers") gets device copies of its vectors or matrices in
// blocks around its own and becomes "CUDAWithoutTransfers" ("ROCMWithoutTransfers"). Each operand moves
// the span its dispatcher reads: (n − 1)·|inc| + 1 elements of a vector (none for n = 0), a matrix's stored
// extent under its layout, transposition and leading dimension, (batch − 1)·stride + extent for a batch.
// An operand that a heap allocation of known size writes moves that whole allocation instead, as a
// kernel's copies of it do: the copies on either side of the call then agree in size, and the transfer
// minimization can keep such a buffer on the device between a kernel that fills it and the call.
//
// Block order: dot: x in, y in, the node, free y, free x. GEMM and batched GEMM: A in, B in, C in, the
// node, free B, free A, C out and freed.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "krel/library_nodes/blas/blas_node.h"
#include "krel/library_nodes/offloading/cuda_data_offloading_node.h"
#include "krel/library_nodes/offloading/rocm_data_offloading_node.h"
#include "krel/targets/gpu/transformations/transfer_extraction.h"

namespace krel::gpu {

template <class Node> class BLASTransferExtraction : public LibraryNodeTransferExtraction<Node> {
public:
    explicit BLASTransferExtraction(math::blas::BLASNode& node) : LibraryNodeTransferExtraction<Node>(node) {}

    // The family's test, then a dot, GEMM or batched GEMM of precision s or d (the GPU BLAS dispatchers
    // print no other) whose every moved operand comes from an access node of a pointer container through a
    // memlet at the container's first element (the copies start there).
    bool can_be_applied(builder::StructuredKRELBuilder& builder,
                        analysis::AnalysisManager& analysis_manager) override;
    // Before any change: InvalidKRELException "<name>: Unsupported precision" outside h, s and d,
    // "<name>: Unsupported BLAS type" for another node, "<name>: no memlet from a container into <connector>"
    // for a moved operand without one.
    void apply(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager) override;
};

}  // namespace krel::gpu

namespace krel::cuda {

class CUBLASDataTransferExtraction : public gpu::BLASTransferExtraction<CUDADataOffloadingNode> {
public:
    using BLASTransferExtraction::BLASTransferExtraction;

    std::string name() const override { return "CUBLASDataTransferExtraction"; }
    // "subgraph"/"0"/"element_id" through the checked reader; InvalidTransformationDescriptionException
    // "Element with ID <id> not found" or "Element with ID <id> is not a BLASNode".
    static CUBLASDataTransferExtraction from_json(builder::StructuredKRELBuilder& builder,
                                                  const nlohmann::json& j);
};

}  // namespace krel::cuda

namespace krel::rocm {

class ROCBLASDataTransferExtraction : public gpu::BLASTransferExtraction<ROCMDataOffloadingNode> {
public:
    using BLASTransferExtraction::BLASTransferExtraction;

    std::string name() const override { return "ROCBLASDataTransferExtraction"; }
    static ROCBLASDataTransferExtraction from_json(builder::StructuredKRELBuilder& builder,
                                                   const nlohmann::json& j);
};

}  // namespace krel::rocm
