#include "krel/codegen/dispatchers/map_dispatchers.h"

#include <memory>
#include <stdexcept>
#include <string>

#include "krel/codegen/dispatcher_registries.h"
#include "krel/codegen/dispatchers/block_dispatchers.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/traced_exception.h"
#include "krel/text/pretty_printer.h"

namespace krel::codegen {

namespace {

// The dispatcher registered for the loop's schedule value, made anew on every call.
template <class Factory, class Loop>
std::unique_ptr<NodeDispatcher> forward(const Factory& factory, const std::string& schedule, const char* kind,
                                        LanguageExtension& language, StructuredKREL& function,
                                        analysis::AnalysisManager& manager, Loop& loop,
                                        InstrumentationPlan& instrumentation, ArgCapturePlan& capture) {
    // An empty factory means that nothing is registered under this schedule value. Testing it
    // before the call gives an error that names the kind and the value, instead of a bare failure
    // from calling an empty factory.
    if (!factory) {
        throw Traced<std::runtime_error>(std::string("Unsupported ") + kind + " schedule type: " + schedule);
    }
    // The new dispatcher receives the same references that the forwarding one holds, so both work
    // on the same node, the same analyses and the same two plans.
    return factory(language, function, manager, loop, instrumentation, capture);
}

}  // namespace

// The node is stored twice: the base keeps it as a general ControlFlowNode for framing, while map_
// keeps the concrete type that the schedule lookup and the factory need. Both are references, so
// the node must outlive the dispatcher.
SchedTypeMapDispatcher::SchedTypeMapDispatcher(LanguageExtension& language_extension,
                                               StructuredKREL& function,
                                               analysis::AnalysisManager& analysis_manager,
                                               structured_control_flow::Map& node,
                                               InstrumentationPlan& instrumentation_plan,
                                               ArgCapturePlan& capture_plan)
    : NodeDispatcher(language_extension, function, analysis_manager, node, instrumentation_plan,
                     capture_plan),
      map_(node) {}

// The schedule is read here and not in the constructor, so a value changed in between still
// decides which dispatcher is made. The caller owns the result. The method can be const and still
// hand on a mutable map, because constness does not reach through a reference member.
std::unique_ptr<NodeDispatcher> SchedTypeMapDispatcher::forwarded() const {
    const std::string schedule = map_.schedule_type().value();
    return forward(MapDispatcherRegistry::instance().get_map_dispatcher(schedule), schedule, "map",
                   language_extension_, function_, analysis_manager_, map_, instrumentation_plan_,
                   capture_plan_);
}

// The temporary pointer lives until the end of the statement, so the new dispatcher exists for the
// whole print and is destroyed right after it. It must be its dispatch that is called, not its
// dispatch_node: this override bypasses the base's frame, so capture and instrumentation would
// otherwise be lost.
void SchedTypeMapDispatcher::dispatch(PrettyPrinter& main, PrettyPrinter& globals,
                                      CodeSnippetFactory& factory) {
    forwarded()->dispatch(main, globals, factory);
}

// Makes a dispatcher only to ask it, so the answer is the one that belongs to the schedule. An
// unregistered schedule throws here just as it does in dispatch.
InstrumentationInfo SchedTypeMapDispatcher::instrumentation_info() const {
    return forwarded()->instrumentation_info();
}

// Exists because the base declares it pure virtual; a direct call throws instead of quietly
// leaving the loop out of the generated code.
void SchedTypeMapDispatcher::dispatch_node(PrettyPrinter&, PrettyPrinter&, CodeSnippetFactory&) {
    throw Traced<std::runtime_error>("MapDispatcher::dispatch_node not implemented");
}

SequentialMapDispatcher::SequentialMapDispatcher(LanguageExtension& language_extension,
                                                 StructuredKREL& function,
                                                 analysis::AnalysisManager& analysis_manager,
                                                 structured_control_flow::Map& node,
                                                 InstrumentationPlan& instrumentation_plan,
                                                 ArgCapturePlan& capture_plan)
    : NodeDispatcher(language_extension, function, analysis_manager, node, instrumentation_plan,
                     capture_plan),
      map_(node) {}

InstrumentationInfo SequentialMapDispatcher::instrumentation_info() const {
    return loop_instrumentation_info(TargetType_SEQUENTIAL, true);
}

void SequentialMapDispatcher::dispatch_node(PrettyPrinter& main, PrettyPrinter& globals,
                                            CodeSnippetFactory& factory) {
    main << "// Map" << std::endl;
    print_loop_pragma(main, language_extension_, true, unrolls_fully(map_));
    dispatch_loop(map_, main, globals, factory);
}

SchedTypeReduceDispatcher::SchedTypeReduceDispatcher(LanguageExtension& language_extension,
                                                     StructuredKREL& function,
                                                     analysis::AnalysisManager& analysis_manager,
                                                     structured_control_flow::Reduce& node,
                                                     InstrumentationPlan& instrumentation_plan,
                                                     ArgCapturePlan& capture_plan)
    : NodeDispatcher(language_extension, function, analysis_manager, node, instrumentation_plan,
                     capture_plan),
      reduce_(node) {}

// The lookup goes to the reduce registry, so a schedule value that is to serve both maps and
// reductions has to be registered in each.
std::unique_ptr<NodeDispatcher> SchedTypeReduceDispatcher::forwarded() const {
    const std::string schedule = reduce_.schedule_type().value();
    return forward(ReduceDispatcherRegistry::instance().get_reduce_dispatcher(schedule), schedule, "reduce",
                   language_extension_, function_, analysis_manager_, reduce_, instrumentation_plan_,
                   capture_plan_);
}

void SchedTypeReduceDispatcher::dispatch(PrettyPrinter& main, PrettyPrinter& globals,
                                         CodeSnippetFactory& factory) {
    forwarded()->dispatch(main, globals, factory);
}

InstrumentationInfo SchedTypeReduceDispatcher::instrumentation_info() const {
    return forwarded()->instrumentation_info();
}

void SchedTypeReduceDispatcher::dispatch_node(PrettyPrinter&, PrettyPrinter&, CodeSnippetFactory&) {
    throw Traced<std::runtime_error>("ReduceDispatcher::dispatch_node not implemented");
}

SequentialReduceDispatcher::SequentialReduceDispatcher(LanguageExtension& language_extension,
                                                       StructuredKREL& function,
                                                       analysis::AnalysisManager& analysis_manager,
                                                       structured_control_flow::Reduce& node,
                                                       InstrumentationPlan& instrumentation_plan,
                                                       ArgCapturePlan& capture_plan)
    : NodeDispatcher(language_extension, function, analysis_manager, node, instrumentation_plan,
                     capture_plan),
      reduce_(node) {}

InstrumentationInfo SequentialReduceDispatcher::instrumentation_info() const {
    return loop_instrumentation_info(TargetType_SEQUENTIAL, true);
}

void SequentialReduceDispatcher::dispatch_node(PrettyPrinter& main, PrettyPrinter& globals,
                                               CodeSnippetFactory& factory) {
    main << "// Reduce" << std::endl;
    // The scalar flag is false here, so a reduction is not held to scalar code as a sequential map
    // is.
    print_loop_pragma(main, language_extension_, false, unrolls_fully(reduce_));
    dispatch_loop(reduce_, main, globals, factory);
}

}  // namespace krel::codegen
