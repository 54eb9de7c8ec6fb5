// The memset and memcpy members of the transfer extraction (transfer_extraction.h): a node typed
// "CUDAWithTransfers" ("ROCMWithTransfers") gets device buffers of its byte count, each a copy of its host
// container's own pointer type with the device storage, and becomes "CUDAWithoutTransfers"
// ("ROCMWithoutTransfers").
//
// Memset: allocate, the node, copy back and free; the buffer is never copied in, the node fills it.
// Memcpy: the source in, the destination allocated, the node, the destination back and freed, the
// source freed. Each transfer covers the node's bytes from the container's first one.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/library_node.h"
#include "krel/library_nodes/offloading/cuda_data_offloading_node.h"
#include "krel/library_nodes/offloading/rocm_data_offloading_node.h"
#include "krel/targets/gpu/transformations/transfer_extraction.h"

namespace krel::gpu {

template <class Node> class StdlibTransferExtraction : public LibraryNodeTransferExtraction<Node> {
public:
    explicit StdlibTransferExtraction(data_flow::LibraryNode& node)
        : LibraryNodeTransferExtraction<Node>(node) {}

    // The family's test, then a memset or memcpy node whose buffers ("_ptr"; "_src" and "_dst") each come
    // from an access node of a pointer container through a memlet at the container's first element.
    bool can_be_applied(builder::StructuredKRELBuilder& builder,
                        analysis::AnalysisManager& analysis_manager) override;
    // Every buffer is looked up before the first change (InvalidKRELException "<name>: no memlet from a
    // container into <connector>"); another node keeps its memlets and only changes its type.
    void apply(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager) override;

    void apply_memset(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager,
                      data_flow::DataFlowGraph& graph, structured_control_flow::Sequence& sequence,
                      structured_control_flow::Block& block);
    void apply_memcpy(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager,
                      data_flow::DataFlowGraph& graph, structured_control_flow::Sequence& sequence,
                      structured_control_flow::Block& block);
};

}  // namespace krel::gpu

namespace krel::cuda {

class CUDAStdlibDataTransferExtraction : public gpu::StdlibTransferExtraction<CUDADataOffloadingNode> {
public:
    using StdlibTransferExtraction::StdlibTransferExtraction;

    std::string name() const override { return "CUDAStdlibDataTransferExtraction"; }
};

}  // namespace krel::cuda

namespace krel::rocm {

class ROCMStdlibDataTransferExtraction : public gpu::StdlibTransferExtraction<ROCMDataOffloadingNode> {
public:
    using StdlibTransferExtraction::StdlibTransferExtraction;

    std::string name() const override { return "ROCMStdlibDataTransferExtraction"; }
};

}  // namespace krel::rocm
