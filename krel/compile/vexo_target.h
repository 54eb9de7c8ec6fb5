// The compilation targets as records: a name and up to four hooks through which a target takes part in a
// compilation (compiler settings, its own expansion, its library-node rewriting, its loop schedulers).
// Records are constant tables of plain function pointers in static storage; the plugin context keeps
// them by name (krel::plugins::Context::targets), and a later record of a name replaces an earlier one.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "krel/passes/target_options.h"
#include "krel/targets/plugin_context.h"

namespace krel::builder {
class StructuredKRELBuilder;
}
namespace krel::analysis {
class AnalysisManager;
}
namespace krel::passes::scheduler {
class LoopScheduler;
}
namespace vexo::compile {
class SrcFileCompilerBuilder;
}

namespace vexo::target {

// An IR hook: returns whether it changed the IR.
using IRPassHook = bool (*)(krel::builder::StructuredKRELBuilder&, krel::analysis::AnalysisManager&,
                            const TargetOptions&);
// The loop schedulers of a target, in the order the loop-scheduling pass receives them; new objects on
// every call.
using SchedulersHook =
    std::vector<std::shared_ptr<krel::passes::scheduler::LoopScheduler>> (*)(const TargetOptions&);

// The layout version of every record the system makes.
inline constexpr int kVexoTargetVersion = 2;

// Callers honour the version: below 1 every hook counts as null, `schedulers` needs 2. A null hook is
// absent.
class VexoTarget {
public:
    int version;
    std::string name;
    bool (*configure_compiler)(compile::SrcFileCompilerBuilder&);
    IRPassHook expansion_pass;
    IRPassHook library_node_pass;
    SchedulersHook schedulers;
};

// The built-in records.
extern const VexoTarget cuda_target;
extern const VexoTarget rocm_target;
extern const VexoTarget sequential_target;
extern const VexoTarget openmp_target;

// Enters "cuda", "rocm", "sequential" and "openmp", in this order, into the context's targets, replacing
// any entry of the same name.
void register_builtin_targets(krel::plugins::Context& context);

}  // namespace vexo::target
