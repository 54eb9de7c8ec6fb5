// The dot node printed as one CBLAS call, for the implementation type "BLAS":
//   __out = cblas_<s|d>dot(n, x, incx, y, incy);
// The letter comes from the closed CBLAS rendering of the precision, so h, c, z and values outside the
// table are refused before anything is written.
#pragma once

#include <vector>

#include "krel/codegen/library_node_dispatcher.h"
#include "krel/library_nodes/blas/dot_node.h"

namespace krel::math::blas {

class DotNodeDispatcher_BLAS : public codegen::LibraryNodeDispatcher {
public:
    DotNodeDispatcher_BLAS(codegen::LanguageExtension& language_extension, const Function& function,
                           const data_flow::DataFlowGraph& data_flow_graph, const DotNode& node);
    // Requires the BLAS dependency, declares "__out" and assigns it the call; the inputs are passed as
    // they arrive, without local copies.
    void dispatch_code_with_edges(codegen::CodegenOutput& output, std::vector<codegen::DispatchInput>& inputs,
                                  std::vector<codegen::DispatchOutput>& outputs) override;
    codegen::InstrumentationInfo instrumentation_info() const override;
};

}  // namespace krel::math::blas
