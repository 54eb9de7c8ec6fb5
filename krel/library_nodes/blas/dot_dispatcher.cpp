/*
 * Prints a dot node as an assignment from a cblas_sdot or cblas_ddot call. The steps that can
 * refuse the node come first: the precision letter, then the guards on size and strides, which may
 * also write run-time checks that have to stand before the call. After them the header is
 * required, the output prepared and the call written.
 */
#include "krel/library_nodes/blas/dot_dispatcher.h"

#include <string_view>

#include "krel/codegen/language_extensions/language_extension.h"
#include "krel/library_nodes/blas/blas_lib_dependency.h"
#include "krel/text/pretty_printer.h"

namespace krel::math::blas {

DotNodeDispatcher_BLAS::DotNodeDispatcher_BLAS(codegen::LanguageExtension& language_extension,
                                               const Function& function,
                                               const data_flow::DataFlowGraph& data_flow_graph,
                                               const DotNode& node)
    : LibraryNodeDispatcher(language_extension, function, data_flow_graph, node) {}

void DotNodeDispatcher_BLAS::dispatch_code_with_edges(codegen::CodegenOutput& output,
                                                      std::vector<codegen::DispatchInput>& inputs,
                                                      std::vector<codegen::DispatchOutput>& outputs) {
    // The constructor takes nothing but a DotNode, so this downcast of the base's reference holds.
    const auto& node = static_cast<const DotNode&>(node_);
    const std::string_view letter = cblas_precision_letter(node.precision());
    codegen::LanguageExtension& language = output.language_extension;
    guard_cblas_int_arguments(output.main, language, node,
                              {{"n", node.n()}, {"incx", node.incx()}, {"incy", node.incy()}});
    require_blas(output.factory);
    pre_allocate_output(output, outputs.at(0), node.output(0));
    // Input 0 is x and input 1 is y. With precision s, n = 8, strides of 1 and inputs a and b, the
    // line reads __out = cblas_sdot(8, a, 1, b, 1);
    output.main << node.output(0) << " = cblas_" << letter << "dot(" << language.expression(node.n()) << ", "
                << inputs.at(0).expression << ", " << language.expression(node.incx()) << ", "
                << inputs.at(1).expression << ", " << language.expression(node.incy()) << ");" << std::endl;
}

codegen::InstrumentationInfo DotNodeDispatcher_BLAS::instrumentation_info() const {
    return cblas_instrumentation_info(node_);
}

}  // namespace krel::math::blas
