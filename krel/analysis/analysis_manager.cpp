#include "krel/analysis/analysis_manager.h"

#include <optional>
#include <stdexcept>
#include <utility>

#include "krel/ir/traced_exception.h"
#include "krel/statistics/compile_statistics.h"
#include "krel/statistics/statistics_scope.h"

namespace krel::analysis {

namespace {

// Counts a run in progress for as long as it lives.
class RunningRun {
public:
    explicit RunningRun(int& running) : running_(running) { ++running_; }
    ~RunningRun() { --running_; }
    RunningRun(const RunningRun&) = delete;
    RunningRun& operator=(const RunningRun&) = delete;

private:
    int& running_;
};

}  // namespace

AnalysisManager::AnalysisManager(StructuredKREL& function) : krel_(function) {}

AnalysisManager::AnalysisManager(StructuredKREL& function, const symbolic::Assumptions& assumptions)
    : krel_(function), assumptions_(assumptions) {}

AnalysisManager::~AnalysisManager() = default;

Analysis& AnalysisManager::build(std::type_index key, std::unique_ptr<Analysis> owned) {
    Analysis& analysis = *owned;
    const std::size_t first_stored = stored_.size();
    stored_.push_back(key);
    try {
        cache_.emplace(key, std::move(owned));
        analysis.assumptions_ = assumptions_;
        // The scope is closed when run ends, however it ends, before the cache is cleaned up below.
        std::optional<passes::StatisticsScope> scope;
        if (passes::CompileStatistics::enabled_) {
            scope.emplace(analysis.name(), "AnalysisMgr");
        }
        RunningRun running(running_);
        analysis.run(*this);
    } catch (...) {
        // Analyses built during the failed run may hold references to it; they go with it.
        for (std::size_t i = first_stored; i < stored_.size(); ++i) {
            cache_.erase(stored_[i]);
        }
        stored_.erase(stored_.begin() + static_cast<std::ptrdiff_t>(first_stored), stored_.end());
        throw;
    }
    return analysis;
}

void AnalysisManager::invalidate_all() {
    if (cache_.empty()) {
        return;
    }
    if (running_ > 0) {
        throw Traced<std::logic_error>("AnalysisManager: invalidate_all while an analysis is running");
    }
    std::optional<passes::StatisticsScope> scope;
    if (passes::CompileStatistics::enabled_) {
        scope.emplace("invalidate_all", "AnalysisMgr");
        passes::CompileStatistics::instance().add_metric("invalidations", cache_.size());
    }
    for (auto& entry : cache_) {
        entry.second.reset();
    }
    cache_.clear();
    stored_.clear();
}

}  // namespace krel::analysis
