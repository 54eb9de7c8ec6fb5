#include "krel/codegen/vectorize/vectorize_dispatcher.h"

#include <memory>

#include "krel/codegen/dispatcher_registries.h"
#include "krel/ir/element.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/text/pretty_printer.h"

namespace krel::vectorize {

namespace {

// Loop is the concrete type a registry hands over, Map or Reduce; either converts to the
// StructuredLoop reference the constructor takes, so one dispatcher class serves both registries.
template <class Loop>
std::unique_ptr<codegen::NodeDispatcher>
make(codegen::LanguageExtension& language, StructuredKREL& function, analysis::AnalysisManager& manager,
     Loop& loop, codegen::InstrumentationPlan& instrumentation, codegen::ArgCapturePlan& capture) {
    return std::make_unique<VectorizeDispatcher>(language, function, manager, loop, instrumentation, capture);
}

}  // namespace

// The loop is held by reference, so it must outlive the dispatcher.
VectorizeDispatcher::VectorizeDispatcher(codegen::LanguageExtension& language_extension,
                                         StructuredKREL& function,
                                         analysis::AnalysisManager& analysis_manager,
                                         structured_control_flow::StructuredLoop& loop,
                                         codegen::InstrumentationPlan& instrumentation_plan,
                                         codegen::ArgCapturePlan& capture_plan)
    : NodeDispatcher(language_extension, function, analysis_manager, loop, instrumentation_plan,
                     capture_plan),
      loop_(loop) {}

// The hint changes how the loop is compiled, not where it runs.
codegen::InstrumentationInfo VectorizeDispatcher::instrumentation_info() const {
    return loop_instrumentation_info(codegen::TargetType_SEQUENTIAL, true);
}

void VectorizeDispatcher::dispatch_node(codegen::PrettyPrinter& main, codegen::PrettyPrinter& globals,
                                        codegen::CodeSnippetFactory& factory) {
    if (loop_.element_type() == ElementType_Map) {
        main << "// Map" << std::endl;
    } else if (loop_.element_type() == ElementType_Reduce) {
        main << "// Reduce" << std::endl;
    }
    main << "#pragma clang loop vectorize(enable) interleave(enable)" << std::endl;
    dispatch_loop(loop_, main, globals, factory);
}

void register_vectorize_plugin() {
    codegen::MapDispatcherRegistry::instance().register_map_dispatcher("VECTORIZE",
                                                                       make<structured_control_flow::Map>);
    codegen::ReduceDispatcherRegistry::instance().register_reduce_dispatcher(
        "VECTORIZE", make<structured_control_flow::Reduce>);
}

}  // namespace krel::vectorize
