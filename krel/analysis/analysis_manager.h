// The per-function cache of analyses. Passes and visitors hold it beside the function they work on and
// drop what it holds after they change the tree, so that later analyses see the change.
#pragma once

namespace krel {
class StructuredKREL;
}

namespace krel::analysis {

class AnalysisManager {
public:
    // An empty cache for that function.
    explicit AnalysisManager(StructuredKREL& function);
    AnalysisManager(const AnalysisManager&) = delete;
    AnalysisManager& operator=(const AnalysisManager&) = delete;

    StructuredKREL& function() { return function_; }

    // Drops every cached analysis.
    void invalidate_all();

private:
    StructuredKREL& function_;
};

}  // namespace krel::analysis
