#include "krel/codegen/dispatchers/node_dispatcher.h"

namespace krel::codegen {

NodeDispatcher::NodeDispatcher(LanguageExtension& language_extension, StructuredKREL& function,
                               analysis::AnalysisManager& analysis_manager,
                               structured_control_flow::ControlFlowNode& node,
                               InstrumentationPlan& instrumentation_plan, ArgCapturePlan& capture_plan)
    : node_(node),
      language_extension_(language_extension),
      function_(function),
      instrumentation_plan_(instrumentation_plan),
      capture_plan_(capture_plan),
      analysis_manager_(analysis_manager) {}

NodeDispatcher::~NodeDispatcher() = default;

bool NodeDispatcher::begin_node(PrettyPrinter&) { return false; }

void NodeDispatcher::end_node(PrettyPrinter&, bool) {}

void NodeDispatcher::dispatch(PrettyPrinter& main, PrettyPrinter& globals, CodeSnippetFactory& factory) {
    // The capture and instrumentation frames go between the opening and the node's code, and between its
    // code and the closing, once the plans print them.
    const bool opened = begin_node(main);
    dispatch_node(main, globals, factory);
    end_node(main, opened);
}

}  // namespace krel::codegen
