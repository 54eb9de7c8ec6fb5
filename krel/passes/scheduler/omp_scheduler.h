// The OpenMP scheduler ("openmp"): finds the outermost maps of the nests worth parallelising (the
// map-nest rule), collapses each map nest to a single parallel level (above its innermost map when that
// map is unit-stride, which the vectorise scheduler then takes) and gives it the "CPU_PARALLEL" schedule
// through OMPTransform. A Reduce over rows around one map that only sums into arrays (a column walk that
// normalize reordered: reduce i: map j, or map t: reduce i: map j over a tile t) runs its rows in
// parallel instead, each thread summing into a copy of the map's elements, so that a walk of few columns
// or tiles still fills the threads; the map over tiles around it is made parallel too (code generation
// runs the tiles or each tile's rows in parallel, whichever fill the threads), and where the columns or the
// rows may be few, a branch runs the order the front end wrote instead (a parallel map over the columns
// around the Reduce over the rows), chosen when the nest runs. It works in nests that are unscheduled or
// vectorised.
#pragma once

#include <unordered_set>
#include <vector>

#include "krel/passes/scheduler/loop_scheduler_registry.h"

namespace krel::passes::scheduler {

class OMPScheduler : public LoopScheduler {
public:
    SchedulerAction find(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& am,
                         structured_control_flow::StructuredLoop& loop, bool offload_unknown_sizes) override;
    SchedulerAction find(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& am,
                         structured_control_flow::While& loop, bool offload_unknown_sizes) override;
    void pre_schedule(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& am,
                      std::vector<structured_control_flow::StructuredLoop*>& loops) override;
    // The indices, extents and bound of every parallelised map, computed once (collapsed_index_hoisting.h),
    // then the barriers the function's parallel regions can drop (region_barriers.h).
    void post_schedule(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& am,
                       std::vector<structured_control_flow::StructuredLoop*>& loops) override;
    // False for anything but a Map, or a Reduce whose rows can run at once.
    bool can_apply_schedule(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& am,
                            structured_control_flow::StructuredLoop& loop,
                            bool offload_unknown_sizes) override;
    // InvalidKRELException naming the loop when it is neither a Map nor a Reduce.
    void apply_schedule(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& am,
                        structured_control_flow::StructuredLoop& loop, bool offload_unknown_sizes) override;
    std::unordered_set<structured_control_flow::ScheduleTypeCategory> compatible_types() override;
};

}  // namespace krel::passes::scheduler
