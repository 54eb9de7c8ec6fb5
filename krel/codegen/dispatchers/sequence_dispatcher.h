// The statement skeleton of a structured function: a sequence as its children one after the other (a
// child that an open StatementGuards scope names inside its condition, statement_guards.h; children
// that a registered run printer takes together, dispatcher_registries.h, as it prints them), a
// while as an endless loop around its body (only break and return leave it), the two jumps, and the
// return, which first releases what the function allocated and runs the teardown lines.
#pragma once

#include <string>
#include <string_view>

#include "krel/codegen/dispatchers/node_dispatcher.h"

namespace krel {
class Function;
}

namespace krel::structured_control_flow {
class Sequence;
class While;
class Break;
class Continue;
class Return;
}  // namespace krel::structured_control_flow

namespace krel::codegen {

// The releases of the containers the function owns (deallocation managed), in name order, externals and
// `kept` excepted: free for the heap, cudaFree for device memory, nothing for any other storage.
void print_container_frees(PrettyPrinter& out, const Function& function, const std::string& externals_prefix,
                           std::string_view kept = {});

class SequenceDispatcher final : public NodeDispatcher {
public:
    SequenceDispatcher(LanguageExtension& language_extension, StructuredKREL& function,
                       analysis::AnalysisManager& analysis_manager, structured_control_flow::Sequence& node,
                       InstrumentationPlan& instrumentation_plan, ArgCapturePlan& capture_plan);
    void dispatch_node(PrettyPrinter& main, PrettyPrinter& globals, CodeSnippetFactory& factory) override;

private:
    structured_control_flow::Sequence& sequence_;
};

class WhileDispatcher final : public NodeDispatcher {
public:
    WhileDispatcher(LanguageExtension& language_extension, StructuredKREL& function,
                    analysis::AnalysisManager& analysis_manager, structured_control_flow::While& node,
                    InstrumentationPlan& instrumentation_plan, ArgCapturePlan& capture_plan);
    InstrumentationInfo instrumentation_info() const override;
    void dispatch_node(PrettyPrinter& main, PrettyPrinter& globals, CodeSnippetFactory& factory) override;

private:
    structured_control_flow::While& loop_;
};

class BreakDispatcher final : public NodeDispatcher {
public:
    BreakDispatcher(LanguageExtension& language_extension, StructuredKREL& function,
                    analysis::AnalysisManager& analysis_manager, structured_control_flow::Break& node,
                    InstrumentationPlan& instrumentation_plan, ArgCapturePlan& capture_plan);
    void dispatch_node(PrettyPrinter& main, PrettyPrinter& globals, CodeSnippetFactory& factory) override;

private:
    [[maybe_unused]] structured_control_flow::Break& break_;
};

class ContinueDispatcher final : public NodeDispatcher {
public:
    ContinueDispatcher(LanguageExtension& language_extension, StructuredKREL& function,
                       analysis::AnalysisManager& analysis_manager, structured_control_flow::Continue& node,
                       InstrumentationPlan& instrumentation_plan, ArgCapturePlan& capture_plan);
    void dispatch_node(PrettyPrinter& main, PrettyPrinter& globals, CodeSnippetFactory& factory) override;

private:
    [[maybe_unused]] structured_control_flow::Continue& continue_;
};

class ReturnDispatcher final : public NodeDispatcher {
public:
    ReturnDispatcher(LanguageExtension& language_extension, StructuredKREL& function,
                     analysis::AnalysisManager& analysis_manager, structured_control_flow::Return& node,
                     InstrumentationPlan& instrumentation_plan, ArgCapturePlan& capture_plan);
    // The teardown lines, the frees of the function's own containers (never the one handed back), then
    // the return statement. A constant is returned only when it is a complete literal of its type:
    // InvalidKRELException naming the return otherwise, before anything is printed.
    void dispatch_node(PrettyPrinter& main, PrettyPrinter& globals, CodeSnippetFactory& factory) override;

private:
    std::string return_statement() const;

    structured_control_flow::Return& return_;
};

}  // namespace krel::codegen
