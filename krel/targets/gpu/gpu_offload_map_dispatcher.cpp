/*
 * Writes the device code of an offloaded map: a coverage loop around the map's body, with the
 * kernel's locals declared before it and freed after it when the map is outermost.
 */
#include "krel/targets/gpu/gpu_offload_map_dispatcher.h"

#include "krel/ir/structured/structured_loop.h"
#include "krel/text/pretty_printer.h"

namespace krel::gpu {

GPUOffloadMapDispatcher::GPUOffloadMapDispatcher(codegen::LanguageExtension& language_extension,
                                                 StructuredKREL& function,
                                                 analysis::AnalysisManager& analysis_manager,
                                                 structured_control_flow::Map& map,
                                                 codegen::InstrumentationPlan& instrumentation_plan,
                                                 codegen::ArgCapturePlan& capture_plan)
    : GPUOffloadKernelDispatcher(language_extension, function, analysis_manager, map, instrumentation_plan,
                                 capture_plan),
      map_(map) {}

void GPUOffloadMapDispatcher::dispatch_kernel_body(codegen::CodeSnippetFactory& factory,
                                                   codegen::PrettyPrinter& printer, symbolic::Symbol,
                                                   std::vector<std::string>& locals, symbolic::Expression&) {
    codegen::LanguageExtension& kernel = create_kernel_language_extension();
    std::vector<std::string> freed;
    // A nested map writes into the enclosing kernel's text, so it declares no locals; `freed` then
    // stays empty and there is nothing to free below.
    if (is_outermost_map(analysis_manager_)) {
        freed = dispatch_kernel_locals(printer, kernel, locals);
    }
    // Keep the result for the close: the bounds guard is optional, so the depth to undo is 4 or 8.
    const CoverageLoop coverage = open_coverage_loop(printer, kernel);
    dispatch_loop_body(printer, factory, kernel);
    close_coverage_loop(printer, coverage);
    // Must follow the close: with 10 iterations over 4 units the loop makes ceil(10 / 4) = 3
    // passes, and a free inside it would repeat on each.
    dispatch_kernel_local_frees(printer, freed);
}

}  // namespace krel::gpu
