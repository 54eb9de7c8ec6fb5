// Times one scope of a statistics tree for as long as the guard lives, so the scope is closed however the
// timed code ends, by return or by exception, and later scopes never land inside a dead one.
#pragma once

#include "krel/statistics/hierarchical_statistics.h"

#include <string>

namespace krel::passes {

class StatisticsScope {
public:
    // A scope on CompileStatistics::instance() when statistics are enabled; otherwise the guard does
    // nothing, at the cost of one flag test.
    StatisticsScope(const std::string& name, const std::string& category);
    // A scope on `statistics`, always recorded.
    StatisticsScope(HierarchicalStatistics& statistics, const std::string& name, const std::string& category);
    // Closes the scope it opened, together with any scope opened inside it and left open; does nothing if
    // that scope was closed by hand already. The tree must not be cleared while a guard on it lives.
    ~StatisticsScope();

    StatisticsScope(const StatisticsScope&) = delete;
    StatisticsScope& operator=(const StatisticsScope&) = delete;

    // The recorded scope, null when statistics are off.
    HierarchicalStatistics::Node* node() const { return node_; }

private:
    HierarchicalStatistics* statistics_ = nullptr;
    HierarchicalStatistics::Node* node_ = nullptr;
};

}  // namespace krel::passes
