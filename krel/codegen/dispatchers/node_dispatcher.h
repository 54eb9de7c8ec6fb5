// The base of every control-flow dispatcher: what each receives, and the frame its node's own code is
// printed in. From the outside in: an optional opening of the dispatcher's own, the argument capture of
// the node, its instrumentation, and the node's code in the middle. Dispatchers are short-lived: one is
// made per node through create_dispatcher, dispatched once and destroyed.
#pragma once

#include "krel/codegen/instrumentation_info.h"

namespace krel {
class StructuredKREL;
namespace analysis {
class AnalysisManager;
}
namespace structured_control_flow {
class ControlFlowNode;
class Sequence;
class StructuredLoop;
}  // namespace structured_control_flow
}  // namespace krel

namespace krel::codegen {

class LanguageExtension;
class InstrumentationPlan;
class ArgCapturePlan;
class PrettyPrinter;
class CodeSnippetFactory;

class NodeDispatcher {
public:
    NodeDispatcher(LanguageExtension& language_extension, StructuredKREL& function,
                   analysis::AnalysisManager& analysis_manager,
                   structured_control_flow::ControlFlowNode& node, InstrumentationPlan& instrumentation_plan,
                   ArgCapturePlan& capture_plan);
    virtual ~NodeDispatcher();

    // May print an opening and return true; end_node closes it only when it receives true.
    virtual bool begin_node(PrettyPrinter& main);
    virtual void end_node(PrettyPrinter& main, bool opened);
    // How an instrumented node describes its region: by default its id and kind name, sequential, with
    // no event set, no loop statistics and no metrics.
    virtual InstrumentationInfo instrumentation_info() const;

    // The node's own code: statements into main, file-scope text into globals, snippets, lines and
    // libraries into the factory.
    virtual void dispatch_node(PrettyPrinter& main, PrettyPrinter& globals, CodeSnippetFactory& factory) = 0;
    // The node framed; the only operation callers use. A dispatcher that forwards to another one chosen at
    // print time overrides this, so that the node is framed once.
    virtual void dispatch(PrettyPrinter& main, PrettyPrinter& globals, CodeSnippetFactory& factory);

protected:
    // What an instrumented loop reports: its loop statistics, on the event set (the CPU's unless a device
    // loop says otherwise), and with count_flops its floating-point operations as the metric "flop" when
    // generated code can evaluate the count.
    InstrumentationInfo
    loop_instrumentation_info(const StringEnum& target_type, bool count_flops,
                              InstrumentationEventType event_type = InstrumentationEventType::CPU) const;

    // A nested body in braces, 4 deeper, through a sequence dispatcher made here (not through the
    // registry), so that the body gets its own framing; `opening` (lines) first where it is not empty.
    void dispatch_body(structured_control_flow::Sequence& body, PrettyPrinter& main, PrettyPrinter& globals,
                       CodeSnippetFactory& factory, const std::string& opening = "");
    // The header line of a counted loop and its body; the body of a For or Reduce that carries a
    // floating-point sum or product opens with the language's reassociation pragma.
    void dispatch_loop(structured_control_flow::StructuredLoop& loop, PrettyPrinter& main,
                       PrettyPrinter& globals, CodeSnippetFactory& factory);

    structured_control_flow::ControlFlowNode& node_;
    LanguageExtension& language_extension_;
    StructuredKREL& function_;
    InstrumentationPlan& instrumentation_plan_;
    ArgCapturePlan& capture_plan_;
    analysis::AnalysisManager& analysis_manager_;
};

}  // namespace krel::codegen
