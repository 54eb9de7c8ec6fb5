// The vectorise scheduler ("vectorize"): gives every innermost Map or Reduce of a nest the "VECTORIZE"
// schedule through VectorizeTransform. It works in nests that are unscheduled or parallelised, so that
// after the OpenMP scheduler the inner loops of a parallel nest are vectorised too.
#pragma once

#include <unordered_set>

#include "krel/passes/scheduler/loop_scheduler_registry.h"

namespace krel::passes::scheduler {

class VectorizeScheduler : public LoopScheduler {
public:
    // Both overloads: a loop without child loops is a candidate, any other is looked into. An innermost
    // While is a candidate too, which the pass drops.
    SchedulerAction find(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& am,
                         structured_control_flow::StructuredLoop& loop, bool offload_unknown_sizes) override;
    SchedulerAction find(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& am,
                         structured_control_flow::While& loop, bool offload_unknown_sizes) override;
    bool can_apply_schedule(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& am,
                            structured_control_flow::StructuredLoop& loop,
                            bool offload_unknown_sizes) override;
    void apply_schedule(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& am,
                        structured_control_flow::StructuredLoop& loop, bool offload_unknown_sizes) override;
    std::unordered_set<structured_control_flow::ScheduleTypeCategory> compatible_types() override;
};

}  // namespace krel::passes::scheduler
