/*
 * Builds the host text for the statistic variables of a launch in separate steps: reserve the
 * names with the manager, declare the variables at zero, assign them and offer them as metrics
 * whose value is the variable's own name. The steps share no object, only the names and
 * tt_emit_full_metrics, so that flag has to keep one value from declaration to export.
 */
#include "krel/targets/tenstorrent/tt_launch_statistics.h"

#include <utility>
#include <vector>

#include "krel/targets/tenstorrent/tenstorrent_vocabulary.h"

namespace krel::tenstorrent {

namespace {

constexpr const char* kStatisticsNames[] = {"tt_num_cores_used",     "tt_num_cores_used_primary",
                                            "tt_work_units_primary", "tt_num_cores_available",
                                            "tt_cores_used_rel",     "tt_work_units_per_core"};

// Two names depend on the flag. The used and available core counts are declared either way,
// because the ratios are computed from them.
bool printed(const std::string& name) {
    return tt_emit_full_metrics || (name != "tt_num_cores_used_primary" && name != "tt_work_units_primary");
}

// (variable, value) in the order they are printed.
std::vector<std::pair<std::string, std::string>> statistics(const TTKernelManagementCodegen& manager) {
    std::vector<std::pair<std::string, std::string>> lines;
    lines.emplace_back("tt_num_cores_used", "static_cast<double>(" + manager.num_cores_expr + ")");
    if (tt_emit_full_metrics) {
        // The split is read without a test, so it must have been emitted before this runs with
        // full metrics.
        lines.emplace_back("tt_num_cores_used_primary",
                           "static_cast<double>(" + manager.main_split->first + ".num_cores())");
        lines.emplace_back("tt_work_units_primary",
                           "static_cast<double>(" + manager.main_split->second + ")");
    }
    lines.emplace_back("tt_num_cores_available", "static_cast<double>(" + manager.grid_cores_expr + ")");
    // The ratio reads the two variables assigned above it, so the order of the lines matters. Both
    // are doubles: 8 cores of 64 give 0.125.
    lines.emplace_back("tt_cores_used_rel", "tt_num_cores_used / tt_num_cores_available");
    // The divisor is the whole grid and not the cores in use, so idle cores lower the figure.
    lines.emplace_back("tt_work_units_per_core", "static_cast<double>(units_done) / tt_num_cores_available");
    return lines;
}

}  // namespace

void add_launch_statistics_names(TTKernelManagementCodegen& manager) {
    // All six are reserved even when four are printed, so whether a container clashes does not
    // depend on the metrics setting.
    for (const char* name : kStatisticsNames) {
        manager.add_declared_name(name);
    }
}

void declare_launch_statistics(codegen::PrettyPrinter& stream) {
    for (const char* name : {"tt_num_cores_used", "tt_num_cores_used_primary", "tt_work_units_primary",
                             "tt_num_cores_available", "tt_cores_used_rel", "tt_work_units_per_core"}) {
        if (printed(name)) {
            stream << "double " << name << " = 0;" << std::endl;
        }
    }
}

void assign_launch_statistics(codegen::PrettyPrinter& stream, const TTKernelManagementCodegen& manager) {
    for (const auto& [variable, value] : statistics(manager)) {
        stream << variable << " = " << value << ";" << std::endl;
    }
}

std::unordered_map<std::string, std::string> launch_statistics_metrics() {
    std::unordered_map<std::string, std::string> metrics;
    for (const char* name : {"tt_cores_used_rel", "tt_work_units_per_core"}) {
        metrics.emplace(name, name);
    }
    if (tt_emit_full_metrics) {
        for (const char* name : {"tt_num_cores_used", "tt_num_cores_used_primary", "tt_work_units_primary",
                                 "tt_num_cores_available"}) {
            metrics.emplace(name, name);
        }
    }
    return metrics;
}

}  // namespace krel::tenstorrent
