#include "krel/passes/scheduler/vectorize_scheduler.h"

#include <algorithm>
#include <unordered_set>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/loop_analysis.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/structured/while.h"
#include "krel/passes/scheduler/schedule_recording.h"
#include "krel/passes/scheduler/unit_stride.h"
#include "krel/transformations/vectorize_transform.h"

namespace krel::passes::scheduler {

namespace {

SchedulerAction innermost_rule(analysis::AnalysisManager& am,
                               structured_control_flow::ControlFlowNode& loop) {
    return am.get<analysis::LoopAnalysis>().children(&loop).empty() ? SchedulerAction_Schedule
                                                                    : SchedulerAction_Descend;
}

bool fills_no_vector(structured_control_flow::ControlFlowNode& node) {
    auto* loop = dynamic_cast<structured_control_flow::StructuredLoop*>(&node);
    if (loop == nullptr) {
        return false;
    }
    const symbolic::Expression trips = loop->num_iterations();
    return !trips.is_null() && symcore::is_a<symcore::Integer>(*trips) &&
           symcore::down_cast<const symcore::Integer&>(*trips).is_small() &&
           symcore::down_cast<const symcore::Integer&>(*trips).small() < VectorizeScheduler::kShortLoopLanes;
}

// Unrolled, the short loops below leave this loop innermost, and it walks memory in unit steps.
bool takes_the_mark_of_short_loops(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& am,
                                   structured_control_flow::StructuredLoop& loop) {
    const std::unordered_set<structured_control_flow::ControlFlowNode*> below =
        am.get<analysis::LoopAnalysis>().descendants(&loop);
    if (below.empty() ||
        !std::all_of(below.begin(), below.end(), [](auto* inner) { return fills_no_vector(*inner); })) {
        return false;
    }
    return is_unit_stride(am, loop) && transformations::VectorizeTransform(loop).can_be_applied(builder, am);
}

}  // namespace

SchedulerAction VectorizeScheduler::find(builder::StructuredKRELBuilder& builder,
                                         analysis::AnalysisManager& am,
                                         structured_control_flow::StructuredLoop& loop, bool) {
    const SchedulerAction action = innermost_rule(am, loop);
    if (action == SchedulerAction_Descend && takes_the_mark_of_short_loops(builder, am, loop)) {
        return SchedulerAction_Schedule;
    }
    return action;
}

SchedulerAction VectorizeScheduler::find(builder::StructuredKRELBuilder&, analysis::AnalysisManager& am,
                                         structured_control_flow::While& loop, bool) {
    return innermost_rule(am, loop);
}

bool VectorizeScheduler::can_apply_schedule(builder::StructuredKRELBuilder& builder,
                                            analysis::AnalysisManager& am,
                                            structured_control_flow::StructuredLoop& loop, bool) {
    return transformations::VectorizeTransform(loop).can_be_applied(builder, am);
}

void VectorizeScheduler::apply_schedule(builder::StructuredKRELBuilder& builder,
                                        analysis::AnalysisManager& am,
                                        structured_control_flow::StructuredLoop& loop, bool) {
    transformations::VectorizeTransform transformation(loop);
    apply_scheduled_transformation(transformation, recorder_, builder, am);
}

std::unordered_set<structured_control_flow::ScheduleTypeCategory> VectorizeScheduler::compatible_types() {
    return {structured_control_flow::ScheduleTypeCategory_None,
            structured_control_flow::ScheduleTypeCategory_Parallelizer};
}

}  // namespace krel::passes::scheduler
