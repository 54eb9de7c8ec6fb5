#include "krel/statistics/statistics_scope.h"

#include "krel/statistics/compile_statistics.h"

namespace krel::passes {

StatisticsScope::StatisticsScope(const std::string& name, const std::string& category) {
    if (CompileStatistics::enabled_) {
        statistics_ = &CompileStatistics::instance();
        node_ = statistics_->enter_scope(name, category);
    }
}

StatisticsScope::StatisticsScope(HierarchicalStatistics& statistics, const std::string& name,
                                 const std::string& category)
    : statistics_(&statistics), node_(statistics.enter_scope(name, category)) {}

StatisticsScope::~StatisticsScope() {
    if (node_ == nullptr) {
        return;
    }
    // Only a scope on the chain of open scopes may be closed; one closed by hand stays as it is, and so do
    // the scopes around it.
    bool open = false;
    for (const auto* n = statistics_->current(); n != nullptr; n = n->parent) {
        if (n == node_) {
            open = true;
            break;
        }
    }
    if (!open) {
        return;
    }
    while (statistics_->current() != node_) {
        statistics_->exit_scope();
    }
    statistics_->exit_scope();
}

}  // namespace krel::passes
