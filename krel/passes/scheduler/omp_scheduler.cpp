#include "krel/passes/scheduler/omp_scheduler.h"

#include <string>

#include "krel/ir/exceptions.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/passes/scheduler/collapsed_index_hoisting.h"
#include "krel/passes/scheduler/map_nest_rule.h"
#include "krel/passes/scheduler/schedule_recording.h"
#include "krel/transformations/omp_transform.h"

namespace krel::passes::scheduler {

SchedulerAction OMPScheduler::find(builder::StructuredKRELBuilder&, analysis::AnalysisManager& am,
                                   structured_control_flow::StructuredLoop& loop, bool) {
    return map_nest_rule(am, loop, report_);
}

SchedulerAction OMPScheduler::find(builder::StructuredKRELBuilder&, analysis::AnalysisManager& am,
                                   structured_control_flow::While& loop, bool) {
    return map_nest_rule(am, loop, report_);
}

void OMPScheduler::pre_schedule(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& am,
                                std::vector<structured_control_flow::StructuredLoop*>& loops) {
    prepare_parallel_map_nests(builder, am, loops);
}

void OMPScheduler::post_schedule(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& am,
                                 std::vector<structured_control_flow::StructuredLoop*>& loops) {
    for (structured_control_flow::StructuredLoop* loop : loops) {
        if (auto* map = dynamic_cast<structured_control_flow::Map*>(loop); map != nullptr) {
            hoist_collapsed_indices(builder, am, *map);
        }
    }
}

bool OMPScheduler::can_apply_schedule(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& am,
                                      structured_control_flow::StructuredLoop& loop, bool) {
    auto* map = dynamic_cast<structured_control_flow::Map*>(&loop);
    return map != nullptr && transformations::OMPTransform(*map).can_be_applied(builder, am);
}

void OMPScheduler::apply_schedule(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& am,
                                  structured_control_flow::StructuredLoop& loop, bool) {
    auto* map = dynamic_cast<structured_control_flow::Map*>(&loop);
    if (map == nullptr) {
        throw InvalidKRELException("OMPScheduler: loop " + std::to_string(loop.element_id()) +
                                   " is not a Map and cannot run in parallel.");
    }
    transformations::OMPTransform transformation(*map);
    apply_scheduled_transformation(transformation, recorder_, builder, am);
}

std::unordered_set<structured_control_flow::ScheduleTypeCategory> OMPScheduler::compatible_types() {
    return {structured_control_flow::ScheduleTypeCategory_None,
            structured_control_flow::ScheduleTypeCategory_Vectorizer};
}

}  // namespace krel::passes::scheduler
