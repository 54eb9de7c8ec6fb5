// Maps and reductions are printed in two stages: the dispatcher registered for the node class reads the
// loop's schedule value at print time and hands the whole dispatch to the dispatcher registered for that
// value (so the node is framed once, by the one it forwards to); the sequential ones print plain loops.
#pragma once

#include "krel/codegen/dispatchers/node_dispatcher.h"

namespace krel::structured_control_flow {
class Map;
class Reduce;
}  // namespace krel::structured_control_flow

namespace krel::codegen {

class SchedTypeMapDispatcher final : public NodeDispatcher {
public:
    SchedTypeMapDispatcher(LanguageExtension& language_extension, StructuredKREL& function,
                           analysis::AnalysisManager& analysis_manager, structured_control_flow::Map& node,
                           InstrumentationPlan& instrumentation_plan, ArgCapturePlan& capture_plan);
    // std::runtime_error "Unsupported map schedule type: " and the value when nothing is registered for
    // it, before anything is printed.
    void dispatch(PrettyPrinter& main, PrettyPrinter& globals, CodeSnippetFactory& factory) override;
    InstrumentationInfo instrumentation_info() const override;
    // Never used: dispatch forwards.
    void dispatch_node(PrettyPrinter& main, PrettyPrinter& globals, CodeSnippetFactory& factory) override;

private:
    std::unique_ptr<NodeDispatcher> forwarded() const;

    structured_control_flow::Map& map_;
};

// "// Map", a pragma that keeps the compiler from vectorising or interleaving it, and the loop.
class SequentialMapDispatcher final : public NodeDispatcher {
public:
    SequentialMapDispatcher(LanguageExtension& language_extension, StructuredKREL& function,
                            analysis::AnalysisManager& analysis_manager, structured_control_flow::Map& node,
                            InstrumentationPlan& instrumentation_plan, ArgCapturePlan& capture_plan);
    InstrumentationInfo instrumentation_info() const override;
    void dispatch_node(PrettyPrinter& main, PrettyPrinter& globals, CodeSnippetFactory& factory) override;

private:
    structured_control_flow::Map& map_;
};

class SchedTypeReduceDispatcher final : public NodeDispatcher {
public:
    SchedTypeReduceDispatcher(LanguageExtension& language_extension, StructuredKREL& function,
                              analysis::AnalysisManager& analysis_manager,
                              structured_control_flow::Reduce& node,
                              InstrumentationPlan& instrumentation_plan, ArgCapturePlan& capture_plan);
    // std::runtime_error "Unsupported reduce schedule type: " and the value when nothing is registered.
    void dispatch(PrettyPrinter& main, PrettyPrinter& globals, CodeSnippetFactory& factory) override;
    InstrumentationInfo instrumentation_info() const override;
    void dispatch_node(PrettyPrinter& main, PrettyPrinter& globals, CodeSnippetFactory& factory) override;

private:
    std::unique_ptr<NodeDispatcher> forwarded() const;

    structured_control_flow::Reduce& reduce_;
};

// "// Reduce" and the loop; the body's own dispatchers print the accumulation.
class SequentialReduceDispatcher final : public NodeDispatcher {
public:
    SequentialReduceDispatcher(LanguageExtension& language_extension, StructuredKREL& function,
                               analysis::AnalysisManager& analysis_manager,
                               structured_control_flow::Reduce& node,
                               InstrumentationPlan& instrumentation_plan, ArgCapturePlan& capture_plan);
    InstrumentationInfo instrumentation_info() const override;
    void dispatch_node(PrettyPrinter& main, PrettyPrinter& globals, CodeSnippetFactory& factory) override;

private:
    structured_control_flow::Reduce& reduce_;
};

}  // namespace krel::codegen
