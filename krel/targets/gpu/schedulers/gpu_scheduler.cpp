#include "krel/targets/gpu/schedulers/gpu_scheduler.h"

#include <optional>

#include "krel/analysis/analysis_manager.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/passes/pass.h"
#include "krel/passes/scheduler/left_nest_report.h"
#include "krel/passes/scheduler/map_nest_rule.h"
#include "krel/passes/scheduler/schedule_recording.h"
#include "krel/targets/gpu/passes/gpu_loop_reordering_pass.h"
#include "krel/targets/gpu/passes/gpu_tiling_pass.h"
#include "krel/targets/gpu/schedulers/gpu_nest_shaping.h"
#include "krel/transformations/offload_transform.h"
#include "krel/transformations/transformation.h"

namespace krel::passes::scheduler {

SchedulerAction GPUScheduler::find(builder::StructuredKRELBuilder&, analysis::AnalysisManager& am,
                                   structured_control_flow::StructuredLoop& loop, bool) {
    return map_nest_rule(am, loop, report_);
}

SchedulerAction GPUScheduler::find(builder::StructuredKRELBuilder&, analysis::AnalysisManager& am,
                                   structured_control_flow::While& loop, bool) {
    return map_nest_rule(am, loop, report_);
}

void GPUScheduler::pre_schedule(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& am,
                                std::vector<structured_control_flow::StructuredLoop*>& loops) {
    shape_gpu_nests(builder, am, loops);
    prepare_map_nests(builder, am, loops, 2);
}

// A kernel map takes its count when it is launched: the scheduler offloads maps of run-time counts,
// whatever the pass's flag, and the kernel-map transformation is built to allow them.
bool GPUScheduler::can_apply_schedule(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& am,
                                      structured_control_flow::StructuredLoop& loop, bool) {
    const auto transformation = target_.offload(loop, target_.block_size, true);
    // A map whose copies have no size stays on the host; the verbose schedule says so.
    std::optional<MapRefusalForwarder> refusals;
    if (report_ != nullptr) {
        transformation->set_report(&refusals.emplace(*report_, loop, transformations::kUnboundedArgs));
    }
    return transformation->can_be_applied(builder, am);
}

void GPUScheduler::apply_schedule(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& am,
                                  structured_control_flow::StructuredLoop& loop, bool) {
    const auto transformation = target_.offload(loop, target_.block_size, true);
    apply_scheduled_transformation(*transformation, recorder_, builder, am);
}

void GPUScheduler::post_schedule(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& am,
                                 std::vector<structured_control_flow::StructuredLoop*>& loops) {
    // Built once, before the first pass changes anything: the passes take the loops as they were offloaded.
    std::vector<structured_control_flow::Map*> maps;
    std::vector<structured_control_flow::StructuredLoop*> nests;
    for (structured_control_flow::StructuredLoop* loop : loops) {
        auto* map = dynamic_cast<structured_control_flow::Map*>(loop);
        if (map != nullptr) {
            maps.push_back(map);
        }
        if (map != nullptr || dynamic_cast<structured_control_flow::For*>(loop) != nullptr ||
            dynamic_cast<structured_control_flow::Reduce*>(loop) != nullptr) {
            nests.push_back(loop);
        }
    }
    if (!maps.empty()) {
        GPULoopReorderingPass(maps).run(builder, am, false);
        am.invalidate_all();
    }
    if (!nests.empty()) {
        GPUNestedParallelizationPass(nests, target_.nested_target, kGPUNestedBlockSize)
            .run(builder, am, false);
        am.invalidate_all();
    }
    if (!maps.empty()) {
        GPUTilingPass(maps, kGPUTileSize).run(builder, am, false);
        am.invalidate_all();
    }
    target_.transfer_extraction()->run(builder, am, false);
    am.invalidate_all();
}

std::unordered_set<structured_control_flow::ScheduleTypeCategory> GPUScheduler::compatible_types() {
    return {structured_control_flow::ScheduleTypeCategory_None};
}

}  // namespace krel::passes::scheduler
