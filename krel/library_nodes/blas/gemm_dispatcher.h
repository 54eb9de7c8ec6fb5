// A GEMM node with the implementation type "BLAS" printed as one call of the CBLAS routine of its
// precision, cblas_sgemm or cblas_dgemm, with the CBLAS header required once per program.
#pragma once

#include <vector>

#include "krel/codegen/library_node_dispatcher.h"
#include "krel/library_nodes/blas/gemm_node.h"

namespace krel::math::blas {

class GEMMNodeDispatcher_BLAS : public codegen::LibraryNodeDispatcher {
public:
    GEMMNodeDispatcher_BLAS(codegen::LanguageExtension& language_extension, const Function& function,
                            const data_flow::DataFlowGraph& data_flow_graph, const GEMMNode& node);

    // cblas_<s|d>gemm(order, transA, transB, M, N, K, alpha, A, lda, B, ldb, beta, C, ldc); with the inputs'
    // own texts. Every enumeration is rendered before anything is written, so a refused precision
    // (h, c, z or a value outside the table), layout or transpose leaves the printer and the factory
    // untouched.
    void dispatch_code_with_edges(codegen::CodegenOutput& output, std::vector<codegen::DispatchInput>& inputs,
                                  std::vector<codegen::DispatchOutput>& outputs) override;
    // "library_node:::GEMM", "CPU_PARALLEL", CPU events, no loop statistics, no metrics.
    codegen::InstrumentationInfo instrumentation_info() const override;
};

}  // namespace krel::math::blas
