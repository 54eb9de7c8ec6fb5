/*
 * Frames the code of one control-flow node and supplies the defaults that concrete dispatchers
 * override. dispatch fixes the order: it opens the layers, calls the derived class's dispatch_node
 * and closes the layers in reverse. Each plan decides for itself whether the node gets its layer.
 * Loop dispatchers build their instrumentation info through one shared helper, which draws on the
 * loop and flop analyses.
 */
#include "krel/codegen/dispatchers/node_dispatcher.h"

#include <optional>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/flop_analysis.h"
#include "krel/analysis/loop_analysis.h"
#include "krel/codegen/arg_capture_plan.h"
#include "krel/codegen/instrumentation_plan.h"
#include "krel/codegen/language_extensions/language_extension.h"
#include "krel/ir/structured/control_flow_node.h"

namespace krel::codegen {

NodeDispatcher::NodeDispatcher(LanguageExtension& language_extension, StructuredKREL& function,
                               analysis::AnalysisManager& analysis_manager,
                               structured_control_flow::ControlFlowNode& node,
                               InstrumentationPlan& instrumentation_plan, ArgCapturePlan& capture_plan)
    : node_(node), language_extension_(language_extension), function_(function),
      instrumentation_plan_(instrumentation_plan), capture_plan_(capture_plan),
      analysis_manager_(analysis_manager) {}

NodeDispatcher::~NodeDispatcher() = default;

// The default prints nothing; dispatch carries the false to end_node as the sign that there is
// nothing to close.
bool NodeDispatcher::begin_node(PrettyPrinter&) {
    return false;
}

void NodeDispatcher::end_node(PrettyPrinter&, bool) {}

InstrumentationInfo NodeDispatcher::instrumentation_info() const {
    return InstrumentationInfo(node_.element_id(), element_type_name(node_.element_type()),
                               TargetType_SEQUENTIAL, InstrumentationEventType::NONE, analysis::LoopInfo(),
                               {});
}

InstrumentationInfo NodeDispatcher::loop_instrumentation_info(const StringEnum& target_type, bool count_flops,
                                                              InstrumentationEventType event_type) const {
    const analysis::LoopInfo loop_info = analysis_manager_.get<analysis::LoopAnalysis>().loop_info(&node_);
    std::unordered_map<std::string, std::string> metrics;
    if (count_flops) {
        const symbolic::Expression flop = analysis::FlopAnalysis::get_if_valid_for_codegen(
            analysis_manager_.get<analysis::FlopAnalysis>().get(&node_));
        // A null expression means that generated code cannot evaluate the count. The metric is
        // then left out altogether, so a missing "flop" does not mean zero operations.
        if (!flop.is_null()) {
            metrics.emplace("flop", language_extension_.expression(flop));
        }
    }
    return InstrumentationInfo(node_.element_id(), element_type_name(node_.element_type()), target_type,
                               event_type, loop_info, metrics);
}

void NodeDispatcher::dispatch(PrettyPrinter& main, PrettyPrinter& globals, CodeSnippetFactory& factory) {
    const bool opened = begin_node(main);
    if (capture_plan_.should_instrument(node_)) {
        capture_plan_.begin_instrumentation(node_, main, language_extension_);
    }
    // Asked once: the closing must use exactly what the opening printed.
    std::optional<InstrumentationInfo> info;
    if (instrumentation_plan_.should_instrument(node_)) {
        info.emplace(instrumentation_info());
        instrumentation_plan_.begin_instrumentation(node_, main, language_extension_, *info);
    }
    dispatch_node(main, globals, factory);
    // Instrumentation was opened last and so is closed first, which keeps its region nested inside
    // the argument capture. A filled info stands for the plan's earlier answer.
    if (info) {
        instrumentation_plan_.end_instrumentation(node_, main, language_extension_, *info);
    }
    // The capture plan is asked a second time, so its answer for a node has to stay the same while
    // the node's code is printed.
    if (capture_plan_.should_instrument(node_)) {
        capture_plan_.end_instrumentation(node_, main, language_extension_);
    }
    end_node(main, opened);
}

}  // namespace krel::codegen
