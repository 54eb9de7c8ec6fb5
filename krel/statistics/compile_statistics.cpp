/*
 * Prints the process-wide statistics tree at a chosen level of detail and reads the environment
 * variable that controls statistics. report stores the level in level_ and starts the base class's
 * walk, which asks custom_print_node about each node it reaches. That hook reads level_ back and
 * either lets the walk print the node or prints its own text. At level Summary, a pipeline's
 * children are replaced by the totals from summarize_pipeline_passes.
 */
#include "krel/statistics/compile_statistics.h"

#include "krel/statistics/timed_rows.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace krel::passes {

CompileStatistics& CompileStatistics::instance() {
    static CompileStatistics statistics;
    return statistics;
}

std::string CompileStatistics::report(ReportLevel level) {
    // Must be stored before the walk starts, since the hook is not passed the level.
    level_ = level;
    return HierarchicalStatistics::report("VEXO Statistics:");
}

std::string CompileStatistics::summary() {
    return report(Summary);
}

int CompileStatistics::custom_print_node(std::ostream& out, const Node& node, int depth) {
    if (node.category == "Pipeline") {
        if (level_ == Compact) {
            return 1;
        }
        if (level_ == Summary) {
            // Returning 2 stops the walk from printing this node, so the pipeline's own line has
            // to be written here, ahead of its totals.
            print_node_self(out, node, depth);
            summarize_pipeline_passes(out, node, depth);
            return 2;
        }
        return 0;
    }
    if (node.category == "Pass" || node.category == "Analysis") {
        return level_ == Detailed ? 0 : 1;
    }
    if (node.category == "AnalysisMgr") {
        // Below Detailed, a manager at depth 0 or 1 vanishes with its whole subtree; a deeper one
        // is printed as usual.
        return depth <= 1 && level_ != Detailed ? 2 : 0;
    }
    return 0;
}

void CompileStatistics::summarize_pipeline_passes(std::ostream& out, const Node& pipeline, int depth) {
    using RunsAndTime = std::pair<std::uint64_t, std::uint64_t>;
    std::unordered_map<std::string, RunsAndTime> passes;
    // Keeps the order of first runs, which the unordered map loses.
    std::vector<std::string> first_run;
    std::unordered_map<std::string, RunsAndTime> others;
    for (const auto& child : pipeline.children) {
        RunsAndTime* entry;
        if (child->category == "Pass") {
            auto [it, inserted] = passes.try_emplace(child->name, 0, 0);
            if (inserted) {
                first_run.push_back(child->name);
            }
            entry = &it->second;
        } else {
            entry = &others[child->category];
        }
        entry->first += 1;
        // Each run is truncated before it is added, so two runs of 1.9 ms count as 2 ms.
        entry->second += child->duration_ms();
    }

    // One step deeper than the pipeline's line: at depth 0 that line has two spaces and these have
    // four.
    const std::string indent(static_cast<std::size_t>(depth + 2) * 2, ' ');
    for (const std::string& name : first_run) {
        const auto& [runs, ms] = passes.at(name);
        out << indent << runs << " x " << name << "  " << ms << " ms"
            << "\n"
            << std::flush;
    }

    std::vector<TimedRow> rows;
    rows.reserve(others.size());
    for (const auto& [category, runs_and_time] : others) {
        rows.push_back({category, runs_and_time.first, runs_and_time.second});
    }
    sort_by_time(rows);
    for (const TimedRow& row : rows) {
        out << indent << "Other: " << row.ms << " ms  " << row.runs << "  " << row.name << "\n" << std::flush;
    }
}

int statistics_mode_env() {
    const char* value = std::getenv("VEXO_STATISTICS");
    if (value == nullptr) {
        return 0;
    }
    return std::stoi(value);
}

bool statistics_enabled_env() {
    const char* value = std::getenv("VEXO_STATISTICS");
    // Stricter than the mode above: a value of "2" gives mode 2 but false here.
    return value != nullptr && std::string_view(value) == "1";
}

}  // namespace krel::passes
