/*
 * Tests all the listed maps first and reorders the accepted ones afterwards, so that no reordering
 * can sway the test of another map.
 */
#include "krel/targets/gpu/passes/gpu_loop_reordering_pass.h"

#include "krel/ir/structured/structured_loop.h"
#include "krel/transformations/gpu_loop_reordering.h"

namespace krel::passes {

GPULoopReorderingPass::GPULoopReorderingPass(const std::vector<structured_control_flow::Map*>& maps)
    : maps_(maps) {}

bool GPULoopReorderingPass::run_pass(builder::StructuredKRELBuilder& builder,
                                     analysis::AnalysisManager& analysis_manager) {
    std::vector<structured_control_flow::Map*> accepted;
    for (structured_control_flow::Map* map : maps_) {
        if (transformations::GPULoopReordering(*map).can_be_applied(builder, analysis_manager)) {
            accepted.push_back(map);
        }
    }
    // Accepted maps are not tested again, and their pointers must still be valid after the
    // reorderings that come before them.
    for (structured_control_flow::Map* map : accepted) {
        transformations::GPULoopReordering(*map).apply(builder, analysis_manager);
    }
    return !accepted.empty();
}

}  // namespace krel::passes
