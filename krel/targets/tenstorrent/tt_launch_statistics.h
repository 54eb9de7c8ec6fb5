// The statistics a Tenstorrent launch reports through instrumentation: how many cores it used out of the
// grid and how many work units a core got. The host code declares them as doubles set to 0 before the
// launch (so that a launch skipped for want of work reports zeros) and assigns them after it.
#pragma once

#include <string>
#include <unordered_map>

#include "krel/targets/tenstorrent/tt_kernel_management.h"
#include "krel/text/pretty_printer.h"

namespace krel::tenstorrent {

// The six variable names, declared with the manager.
void add_launch_statistics_names(TTKernelManagementCodegen& manager);
// "double <name> = 0;" for each statistic printed (the four of tt_emit_full_metrics only with it).
void declare_launch_statistics(codegen::PrettyPrinter& stream);
// "<name> = <value>;" after the per-core loop of `manager`.
void assign_launch_statistics(codegen::PrettyPrinter& stream, const TTKernelManagementCodegen& manager);
// Metric name to variable: "tt_cores_used_rel" and "tt_work_units_per_core", with tt_emit_full_metrics
// also "tt_num_cores_used", "tt_num_cores_used_primary", "tt_work_units_primary" and
// "tt_num_cores_available".
std::unordered_map<std::string, std::string> launch_statistics_metrics();

}  // namespace krel::tenstorrent
