#include "krel/passes/scheduler/vectorize_scheduler.h"

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/loop_analysis.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/structured/while.h"
#include "krel/passes/scheduler/schedule_recording.h"
#include "krel/transformations/vectorize_transform.h"

namespace krel::passes::scheduler {

namespace {

SchedulerAction innermost_rule(analysis::AnalysisManager& am,
                               structured_control_flow::ControlFlowNode& loop) {
    return am.get<analysis::LoopAnalysis>().children(&loop).empty() ? SchedulerAction_Schedule
                                                                    : SchedulerAction_Descend;
}

}  // namespace

SchedulerAction VectorizeScheduler::find(builder::StructuredKRELBuilder&, analysis::AnalysisManager& am,
                                         structured_control_flow::StructuredLoop& loop, bool) {
    return innermost_rule(am, loop);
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
