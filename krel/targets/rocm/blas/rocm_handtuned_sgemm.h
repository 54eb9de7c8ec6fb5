// Single-precision GEMM on AMD devices as a generated tiled HIP kernel instead of a hipBLAS call: a kernel
// file "sgemm_handtuned_<id>.rocm.cpp", its declaration among the main source's globals, and a launch
// block over the operands, which are device memory already ("ROCMWithoutTransfers"). The kernel works in
// the column-major view: a row-major node runs as Cᵀ = op(B)ᵀ·op(A)ᵀ (first operand B with ldb, second A
// with lda, cm_M = n, cm_N = m), a column-major node as it stands (A first, cm_M = m, cm_N = n); ldc is the
// node's. Which GEMM nodes it serves is the ROCm plug-in's choice.
#pragma once

#include <string>

#include "krel/codegen/instrumentation_info.h"
#include "krel/codegen/library_node_dispatcher.h"
#include "krel/library_nodes/blas/gemm_node.h"

namespace krel::rocm::blas {

// "sgemm_handtuned_" and the node's element id.
std::string handtuned_sgemm_kernel_name(const math::blas::GEMMNode& node);

class GEMMNodeDispatcher_ROCMHandTuned : public codegen::LibraryNodeDispatcher {
public:
    GEMMNodeDispatcher_ROCMHandTuned(codegen::LanguageExtension& language_extension, const Function& function,
                                     const data_flow::DataFlowGraph& data_flow_graph,
                                     const math::blas::GEMMNode& node);

    // Refuses before anything is written: std::runtime_error "Hand-tuned GEMM only supports single
    // precision", a layout or transpose outside the tables (the CBLAS renderings' messages), a constant
    // size or leading dimension outside int ("... does not fit the 32-bit int that the hand-tuned SGEMM
    // kernel takes"), and a factory without the generated header's path ("GEMM node #<id>: the hand-tuned
    // SGEMM kernel file needs the path of the generated header"), which the kernel file includes.
    void dispatch(codegen::PrettyPrinter& main, codegen::PrettyPrinter& globals,
                  codegen::CodeSnippetFactory& factory) override;
    // The global include, the declaration on `globals`, the kernel file, and on `main` the launch block
    // guarded by m and n not 0 (k = 0 runs the k loop no time and stores beta·C), with the 32-bit checks
    // of the symbolic sizes before the launch and its status check.
    void dispatch_code(codegen::PrettyPrinter& main, codegen::PrettyPrinter& globals,
                       codegen::CodeSnippetFactory& factory) override;
    // "library_node:::GEMM", "ROCM", the CUDA event set, no loop statistics, no metrics.
    codegen::InstrumentationInfo instrumentation_info() const override;

private:
    const math::blas::GEMMNode& gemm_node() const;
};

}  // namespace krel::rocm::blas
