// The options of one compilation target as the Python side hands them down: the target hooks, the
// pipelines, the remote optimisation pass and the metrics collector read it. A plain copyable record.
#pragma once

#include <string>

namespace vexo::target {

struct TargetOptions {
    // A key of the target records ("sequential", "openmp", "cuda", "rocm", ...) or "none".
    std::string target;
    // Optimisation category, passed on unchanged to the remote optimisation service.
    std::string category;
    // Ask the remote optimisation service to tune the program while it is scheduled.
    bool remote_tuning = false;
    // The program is normalised already; a remote request then asks not to normalise it again.
    bool already_normalized = false;
};

}  // namespace vexo::target
