#include "krel/passes/pass.h"

#include <stdexcept>

#include "krel/analysis/analysis_manager.h"
#include "krel/ir/traced_exception.h"
#include "krel/statistics/statistics_scope.h"

namespace krel::passes {

bool Pass::run_pass(builder::KRELBuilder&) {
    throw Traced<std::logic_error>("Not implemented");
}

bool Pass::run_pass(builder::StructuredKRELBuilder&, analysis::AnalysisManager&) {
    throw Traced<std::logic_error>("Not implemented");
}

void Pass::invalidates(analysis::AnalysisManager& analysis_manager, bool applied) {
    if (applied) {
        analysis_manager.invalidate_all();
    }
}

bool Pass::run(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager, bool) {
    const StatisticsScope scope(name(), "Pass");
    bool applied = false;
    try {
        applied = run_pass(builder, analysis_manager);
    } catch (...) {
        // invalidate_all refuses only while an analysis of this manager runs, and then the cache must
        // stay; the pass's own error is the one to report either way.
        try {
            analysis_manager.invalidate_all();
        } catch (...) {
        }
        throw;
    }
    invalidates(analysis_manager, applied);
    return applied;
}

bool Pass::run(builder::KRELBuilder& builder, bool) {
    const StatisticsScope scope(name(), "Pass");
    return run_pass(builder);
}

}  // namespace krel::passes
