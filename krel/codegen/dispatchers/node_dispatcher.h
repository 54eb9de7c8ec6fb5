// The base of every control-flow dispatcher: what each receives, and the frame its node's own code is
// printed in (an optional opening, the node's code, the matching closing). Dispatchers are short-lived:
// one is made per node through create_dispatcher, dispatched once and destroyed.
#pragma once

namespace krel {
class StructuredKREL;
namespace analysis {
class AnalysisManager;
}
namespace structured_control_flow {
class ControlFlowNode;
}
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
                   analysis::AnalysisManager& analysis_manager, structured_control_flow::ControlFlowNode& node,
                   InstrumentationPlan& instrumentation_plan, ArgCapturePlan& capture_plan);
    virtual ~NodeDispatcher();

    // May print an opening and return true; end_node closes it only when it receives true.
    virtual bool begin_node(PrettyPrinter& main);
    virtual void end_node(PrettyPrinter& main, bool opened);

    // The node's own code: statements into main, file-scope text into globals, snippets, lines and
    // libraries into the factory.
    virtual void dispatch_node(PrettyPrinter& main, PrettyPrinter& globals, CodeSnippetFactory& factory) = 0;
    // The node framed; the only operation callers use. A dispatcher that forwards to another one chosen at
    // print time overrides this, so that the node is framed once.
    virtual void dispatch(PrettyPrinter& main, PrettyPrinter& globals, CodeSnippetFactory& factory);

protected:
    structured_control_flow::ControlFlowNode& node_;
    LanguageExtension& language_extension_;
    StructuredKREL& function_;
    InstrumentationPlan& instrumentation_plan_;
    ArgCapturePlan& capture_plan_;
    analysis::AnalysisManager& analysis_manager_;
};

}  // namespace krel::codegen
