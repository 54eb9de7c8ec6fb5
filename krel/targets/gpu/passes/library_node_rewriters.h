// Before loops are scheduled for "cuda" or "rocm", every library node a device library runs gets the
// implementation type under which the target's dispatcher with transfers is registered: the dispatcher
// allocates device buffers, copies the operands in, calls the library and copies the results back.
// Nodes that keep their type are lowered into loops or printed as host code. Runs from the records'
// library-node hooks as CudaLibraryNodeRewriterPass and RocmLibraryNodeRewriterPass.
//
//   node (code)             CUDA                 ROCm
//   GEMM, DOT (s or d)      "CUDAWithTransfers"  "ROCMWithTransfers"
//   BatchedGEMM (s or d)    "CUDAWithTransfers"  "ROCMWithTransfers"
//   Memset                  "CUDAWithTransfers"  "ROCMWithTransfers"
//   Memcpy                  "CUDAWithTransfers"  unchanged
//
// Only a node with no implementation type yet, or a BLAS node typed "BLAS", is rewritten: a node an
// extraction already made "CUDAWithoutTransfers" works on device containers, and a node mapped for
// another target keeps that mapping. A batched GEMM whose m·n·k is symbolically 1 keeps its type.
// Before a sequence's children are visited, each nest of maps around one GEMM of affinely strided
// operands among them becomes one batched GEMM (batched_gemm_nests.h), so the library runs the batch in
// one call. The passes report no change and visit every block.
#pragma once

#include <optional>
#include <string>

#include "krel/ir/data_flow/library_node.h"
#include "krel/ir/types/scalar.h"
#include "krel/ir/visitor/structured_krel_visitor.h"
#include "krel/library_nodes/blas/batched_gemm_node.h"
#include "krel/library_nodes/blas/gemm_node.h"
#include "krel/library_nodes/stdlib/memory_nodes.h"
#include "krel/passes/visitor_pass.h"

namespace krel::cuda {

class CudaLibraryNodeRewriter : public visitor::StructuredKRELVisitor {
public:
    CudaLibraryNodeRewriter(builder::StructuredKRELBuilder& builder,
                            analysis::AnalysisManager& analysis_manager);

    // Sets the answers on the block's nodes; false.
    bool accept(structured_control_flow::Block& block) override;
    // Fuses the batched GEMM nests among the children; false.
    bool accept(structured_control_flow::Sequence& sequence) override;
    using visitor::StructuredKRELVisitor::accept;

    // Float or Double GEMM, BatchedGEMM (by the batched rule) and DOT; none otherwise.
    std::optional<std::string> try_library_node_implementation(const data_flow::LibraryNode& node,
                                                               types::PrimitiveType type);
    std::optional<std::string> try_cublas_gemm_node_implementation(const math::blas::GEMMNode& node,
                                                                   types::PrimitiveType type);
    // None when m·n·k is symbolically 1.
    std::optional<std::string>
    try_cublas_batched_gemm_node_implementation(const math::blas::BatchedGEMMNode& node,
                                                types::PrimitiveType type);
    std::optional<std::string> try_memset_implementation(const krel::stdlib::MemsetNode& node);
    std::optional<std::string> try_memcpy_implementation(const krel::stdlib::MemcpyNode& node);
};

class CudaLibraryNodeRewriterPass : public passes::VisitorPass<CudaLibraryNodeRewriter> {
public:
    std::string name() const override { return "CudaLibraryNodeRewriterPass"; }
};

}  // namespace krel::cuda

namespace krel::rocm {

class RocmLibraryNodeRewriter : public visitor::StructuredKRELVisitor {
public:
    RocmLibraryNodeRewriter(builder::StructuredKRELBuilder& builder,
                            analysis::AnalysisManager& analysis_manager);

    bool accept(structured_control_flow::Block& block) override;
    bool accept(structured_control_flow::Sequence& sequence) override;
    using visitor::StructuredKRELVisitor::accept;

    // Float or Double GEMM, BatchedGEMM (by the batched rule) and DOT; none otherwise.
    std::optional<std::string> try_library_node_implementation(const data_flow::LibraryNode& node,
                                                               types::PrimitiveType type);
    std::optional<std::string> try_rocm_gemm_node_implementation(const math::blas::GEMMNode& node,
                                                                 types::PrimitiveType type);
    std::optional<std::string> try_memset_implementation(const krel::stdlib::MemsetNode& node);
};

class RocmLibraryNodeRewriterPass : public passes::VisitorPass<RocmLibraryNodeRewriter> {
public:
    std::string name() const override { return "RocmLibraryNodeRewriterPass"; }
};

}  // namespace krel::rocm
