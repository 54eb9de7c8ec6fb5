// Stand-ins for the control-flow dispatchers, for the generator and driver tests of folders that do not
// register the real ones: a sequence prints its children through the registry, a return prints
// "return;". The registries are process-wide, so a folder that registers these must never register the
// default dispatchers too.
#pragma once

#include <memory>
#include <typeindex>

#include "krel/codegen/code_snippet_factory.h"
#include "krel/codegen/dispatcher_registries.h"
#include "krel/codegen/dispatchers/node_dispatcher.h"
#include "krel/ir/structured/return.h"
#include "krel/ir/structured/sequence.h"
#include "krel/text/pretty_printer.h"

namespace krel::testing {

// Prints structured control flow by recursion through the dispatcher registry. Once
// register_minimal_dispatchers has stored its two factories, a sequence asks create_dispatcher for
// one dispatcher per child and runs them in order on the same printers, so a nested sequence comes
// back to this class. A return ends a branch of that recursion with a fixed line. Any other kind
// of child needs a dispatcher registered by the test itself.
class MinimalSequenceDispatcher final : public codegen::NodeDispatcher {
public:
    MinimalSequenceDispatcher(codegen::LanguageExtension& language, StructuredKREL& function,
                              analysis::AnalysisManager& manager, structured_control_flow::Sequence& node,
                              codegen::InstrumentationPlan& instrumentation, codegen::ArgCapturePlan& capture)
        : NodeDispatcher(language, function, manager, node, instrumentation, capture), sequence_(node) {}

    void dispatch_node(codegen::PrettyPrinter& main, codegen::PrettyPrinter& globals,
                       codegen::CodeSnippetFactory& factory) override {
        for (std::size_t i = 0; i < sequence_.size(); ++i) {
            // The dispatcher is a temporary that lives until the end of this statement, so nothing
            // may keep a reference to it after dispatch returns.
            codegen::create_dispatcher(language_extension_, function_, analysis_manager_, sequence_.at(i),
                                       instrumentation_plan_, capture_plan_)
                ->dispatch(main, globals, factory);
        }
    }

private:
    // The node that also went to the base, kept under its concrete type for size() and at(). It is
    // a reference, so the node must outlive the dispatcher.
    structured_control_flow::Sequence& sequence_;
};

class MinimalReturnDispatcher final : public codegen::NodeDispatcher {
public:
    using NodeDispatcher::NodeDispatcher;

    // Prints the same text whatever data the Return node holds; the globals and the snippet
    // factory stay untouched.
    void dispatch_node(codegen::PrettyPrinter& main, codegen::PrettyPrinter&, codegen::CodeSnippetFactory&) override {
        main << "return;" << std::endl;
    }
};

inline void register_minimal_dispatchers() {
    auto& registry = codegen::NodeDispatcherRegistry::instance();
    registry.register_dispatcher(
        typeid(structured_control_flow::Sequence),
        [](codegen::LanguageExtension& language, StructuredKREL& function, analysis::AnalysisManager& manager,
           structured_control_flow::ControlFlowNode& node, codegen::InstrumentationPlan& instrumentation,
           codegen::ArgCapturePlan& capture) -> std::unique_ptr<codegen::NodeDispatcher> {
            // The cast is unchecked: it holds because this factory is stored under the typeid of
            // Sequence. Under another key it would be undefined behaviour.
            return std::make_unique<MinimalSequenceDispatcher>(language, function, manager,
                                                               static_cast<structured_control_flow::Sequence&>(node),
                                                               instrumentation, capture);
        });
    registry.register_dispatcher(
        typeid(structured_control_flow::Return),
        [](codegen::LanguageExtension& language, StructuredKREL& function, analysis::AnalysisManager& manager,
           structured_control_flow::ControlFlowNode& node, codegen::InstrumentationPlan& instrumentation,
           codegen::ArgCapturePlan& capture) -> std::unique_ptr<codegen::NodeDispatcher> {
            // No cast is needed here, as the inherited constructor takes the general node type.
            return std::make_unique<MinimalReturnDispatcher>(language, function, manager, node, instrumentation,
                                                             capture);
        });
}

}  // namespace krel::testing
