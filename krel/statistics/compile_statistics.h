// The process-wide statistics of compilation: the tree of pass, pipeline, analysis and stage scopes, and
// its report at three levels of detail. Writers record only while CompileStatistics::enabled_ is set.
#pragma once

#include "krel/statistics/hierarchical_statistics.h"

#include <ostream>
#include <string>

namespace krel::passes {

class CompileStatistics : public HierarchicalStatistics {
public:
    // Unscoped so that callers may pass any int; levels other than these print as described in
    // custom_print_node.
    enum ReportLevel : int { Compact = 0, Summary = 1, Detailed = 2 };

    // Set once by the Python layer; nothing clears it.
    inline static bool enabled_ = false;

    static CompileStatistics& instance();

    // The report titled "VEXO Statistics:" at `level`.
    std::string report(ReportLevel level);
    // The report at level Summary.
    std::string summary();

    // One line per distinct pass run directly under `pipeline` (in order of first run, with runs and summed
    // milliseconds) and one "Other: " line per other category, sorted by time; `depth` is the depth of the
    // pipeline's own line.
    static void summarize_pipeline_passes(std::ostream& out, const Node& pipeline, int depth);

protected:
    int custom_print_node(std::ostream& out, const Node& node, int depth) override;

private:
    int level_ = Compact;
};

// The value of VEXO_STATISTICS read as std::stoi reads it, 0 when it is not set. Throws what std::stoi
// throws ("stoi") for a value without leading digits or beyond the int range.
int statistics_mode_env();

// True exactly when VEXO_STATISTICS is set to the one character "1"; "01", "1 ", "true" and the empty
// text are not. Never throws.
bool statistics_enabled_env();

}  // namespace krel::passes
