// The per-function cache of analyses. Analyses are fetched by class, computed on first request (timed in a
// statistics scope of category "AnalysisMgr" when statistics are on) and all dropped together after a
// change of the function, so that later requests see the change.
#pragma once

#include <memory>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "krel/analysis/analysis.h"
#include "krel/symbolic/assumptions.h"

namespace krel {
class StructuredKREL;
}

namespace krel::analysis {

class AnalysisManager {
public:
    // An empty cache and no global assumptions.
    explicit AnalysisManager(StructuredKREL& function);
    // Every analysis the manager builds starts its run with a copy of `assumptions`.
    AnalysisManager(StructuredKREL& function, const symbolic::Assumptions& assumptions);
    AnalysisManager(const AnalysisManager&) = delete;
    AnalysisManager& operator=(const AnalysisManager&) = delete;
    ~AnalysisManager();

    StructuredKREL& function() { return krel_; }
    // The assumptions every analysis of this manager starts from (a second manager over a copy of the
    // function answers alike when built with them).
    const symbolic::Assumptions& assumptions() const { return assumptions_; }

    // The analysis of class T for this function, built from the function and run on the first request.
    // An analysis that asks for its own class while it runs gets itself back, unfinished. When building
    // or running throws, the exception passes on and the cache is left as it was before the request:
    // the failed analysis, and whatever was built during its run (which may refer to it), are dropped.
    // The reference is valid until the next invalidate_all.
    template <class T> T& get();

    // Drops every cached analysis. std::logic_error while an analysis of this manager is running, which
    // would destroy it under its own feet.
    void invalidate_all();

private:
    // Stores, runs and returns the new analysis under `key`, or undoes the request when running fails.
    Analysis& build(std::type_index key, std::unique_ptr<Analysis> analysis);

    StructuredKREL& krel_;
    symbolic::Assumptions assumptions_;
    std::unordered_map<std::type_index, std::unique_ptr<Analysis>> cache_;
    // The cached keys in the order they were stored, so that a failed request can drop what it added.
    std::vector<std::type_index> stored_;
    // The number of runs in progress.
    int running_ = 0;
};

template <class T> T& AnalysisManager::get() {
    static_assert(std::is_base_of_v<Analysis, T>, "AnalysisManager::get: not an analysis");
    const std::type_index key(typeid(T));
    if (const auto it = cache_.find(key); it != cache_.end()) {
        return static_cast<T&>(*it->second);
    }
    return static_cast<T&>(build(key, std::make_unique<T>(krel_)));
}

}  // namespace krel::analysis
