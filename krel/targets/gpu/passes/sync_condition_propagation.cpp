/*
 * Tests and applies one GPUConditionPropagation per GPU-scheduled map, and reports whether at
 * least one was applied. The loop list is fetched once, but the analysis manager goes into each
 * test, so a later map is judged on the function as earlier applications left it.
 */
#include "krel/targets/gpu/passes/sync_condition_propagation.h"

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/loop_analysis.h"
#include "krel/ir/structured/gpu_schedule.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/targets/gpu/transformations/gpu_condition_propagation.h"

namespace krel::passes {

bool SyncConditionPropagation::run_pass(builder::StructuredKRELBuilder& builder,
                                        analysis::AnalysisManager& analysis_manager) {
    // A copy: every application invalidates the analyses, and the guards it adds move no loop object.
    const auto loops = analysis_manager.get<analysis::LoopAnalysis>().loops();
    bool applied = false;
    for (structured_control_flow::ControlFlowNode* node : loops) {
        auto* map = dynamic_cast<structured_control_flow::Map*>(node);
        // The cast gives null for a loop that is no Map, so that test must precede reading the
        // schedule.
        if (map == nullptr || !gpu::is_gpu_schedule(map->schedule_type())) {
            continue;
        }
        transformations::GPUConditionPropagation propagation(*map);
        if (propagation.can_be_applied(builder, analysis_manager)) {
            propagation.apply(builder, analysis_manager);
            applied = true;
        }
    }
    return applied;
}

}  // namespace krel::passes
