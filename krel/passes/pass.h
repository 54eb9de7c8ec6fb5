// A pass edits a whole function through its builder and reports whether it changed anything. Passes are
// started through `run`, which times them in a "Pass" statistics scope and keeps the analysis cache
// honest: every cached analysis is dropped after a run that changed the function, and after a run that
// failed part-way, since the pass may have edited the function before it threw.
#pragma once

#include <string>

namespace krel::builder {
class KRELBuilder;
class StructuredKRELBuilder;
}  // namespace krel::builder

namespace krel::analysis {
class AnalysisManager;
}

namespace krel::passes {

class Pass {
public:
    virtual ~Pass() = default;

    // Names the statistics scope and the pipeline dump files of the pass.
    virtual std::string name() const = 0;

    // The pass body on an unstructured function; std::logic_error "Not implemented" unless overridden.
    virtual bool run_pass(builder::KRELBuilder& builder);
    // The pass body on a structured function: true when it changed the function. std::logic_error
    // "Not implemented" unless overridden.
    virtual bool run_pass(builder::StructuredKRELBuilder& builder,
                          analysis::AnalysisManager& analysis_manager);
    // Told after a structured run whether the pass changed the function: drops every cached analysis then.
    virtual void invalidates(analysis::AnalysisManager& analysis_manager, bool applied);

    // Runs run_pass inside the pass's statistics scope, then invalidates. When run_pass throws, the scope
    // is closed, every cached analysis is dropped and the exception passes on unchanged. The last
    // argument is kept for callers that pass it and has no effect.
    bool run(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager,
             bool unused);
    bool run(builder::KRELBuilder& builder, bool unused);
};

}  // namespace krel::passes
