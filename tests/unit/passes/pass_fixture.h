// What the pass tests share: passes whose answers are scripted, an analysis that counts its lives so a
// test can see whether the cache kept it, and statistics switched on for one test only.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "krel/analysis/analysis.h"
#include "krel/analysis/analysis_manager.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/passes/pass.h"
#include "krel/statistics/compile_statistics.h"

namespace krel::testing {

// Answers run n with entry n of its script (false past the end), or with what `answer` says when set;
// every run is appended to the shared log as the pass's name. `touch`, when set, runs first, so that a
// pass can fetch analyses or throw.
class ScriptedPass : public passes::Pass {
public:
    ScriptedPass(std::string name, std::vector<bool> script, std::vector<std::string>* log = nullptr)
        : name_(std::move(name)), script_(std::move(script)), log_(log) {}

    std::string name() const override { return name_; }
    bool run_pass(builder::StructuredKRELBuilder&, analysis::AnalysisManager& manager) override {
        const std::size_t run = runs++;
        if (log_ != nullptr) {
            log_->push_back(name_);
        }
        if (touch) {
            touch(manager);
        }
        if (answer) {
            return answer(run);
        }
        return run < script_.size() && script_[run];
    }
    using Pass::run_pass;

    std::size_t runs = 0;
    std::function<void(analysis::AnalysisManager&)> touch;
    std::function<bool(std::size_t)> answer;

private:
    std::string name_;
    std::vector<bool> script_;
    std::vector<std::string>* log_;
};

// Counts how many of it are alive and how often it ran.
class CountingAnalysis : public analysis::Analysis {
public:
    explicit CountingAnalysis(StructuredKREL& function) : Analysis(function) { ++alive; }
    ~CountingAnalysis() override { --alive; }
    void run(analysis::AnalysisManager&) override { ++runs; }
    std::string name() const override { return "CountingAnalysis"; }

    inline static int alive = 0;
    inline static int runs = 0;
};

// Statistics on, on an empty tree, for the fixture's lifetime.
class StatisticsOn {
public:
    StatisticsOn() {
        passes::CompileStatistics::instance().clear();
        passes::CompileStatistics::enabled_ = true;
    }
    ~StatisticsOn() {
        passes::CompileStatistics::enabled_ = false;
        passes::CompileStatistics::instance().clear();
    }
};

// The counter `key` of the last scope named `scope` in the compile statistics tree; -1 when there is none
// or it has no such counter.
inline long last_scope_metric(const std::string& scope, const std::string& key) {
    long found = -1;
    std::function<void(const passes::HierarchicalStatistics::Node&)> walk =
        [&](const passes::HierarchicalStatistics::Node& node) {
            if (node.name == scope) {
                const auto metric = node.metrics.find(key);
                found = metric == node.metrics.end() ? -1 : static_cast<long>(metric->second);
            }
            for (const auto& child : node.children) {
                walk(*child);
            }
        };
    for (const auto& root : passes::CompileStatistics::instance().roots()) {
        walk(*root);
    }
    return found;
}

}  // namespace krel::testing
