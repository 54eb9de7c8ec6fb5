// Maps and reductions scheduled "VECTORIZE": the plain loop under a hint that asks the compiler to
// vectorise and interleave it. Reductions need nothing more, since the compile options allow floating-point
// accumulations to be reordered.
#pragma once

#include "krel/codegen/dispatchers/node_dispatcher.h"

namespace krel::vectorize {

class VectorizeDispatcher final : public codegen::NodeDispatcher {
public:
    VectorizeDispatcher(codegen::LanguageExtension& language_extension, StructuredKREL& function,
                        analysis::AnalysisManager& analysis_manager,
                        structured_control_flow::StructuredLoop& loop,
                        codegen::InstrumentationPlan& instrumentation_plan,
                        codegen::ArgCapturePlan& capture_plan);
    codegen::InstrumentationInfo instrumentation_info() const override;
    void dispatch_node(codegen::PrettyPrinter& main, codegen::PrettyPrinter& globals,
                       codegen::CodeSnippetFactory& factory) override;

private:
    structured_control_flow::StructuredLoop& loop_;
};

// "VECTORIZE" in the map- and in the reduce-dispatcher registry.
void register_vectorize_plugin();

}  // namespace krel::vectorize
