// The vectorise scheduler ("vectorize"): gives every innermost Map or Reduce of a nest the "VECTORIZE"
// schedule through VectorizeTransform. It works in nests that are unscheduled or parallelised, so that
// after the OpenMP scheduler the inner loops of a parallel nest are vectorised too. Loops too short to fill
// one vector (a 3-tap stencil's) pass the mark to an enclosing unit-stride loop, which the C++ compiler
// vectorises once it has unrolled them. A loop whose body sums under a branch into an element that stays
// put from one iteration to the next (if (...) y[j] = y[j] + a[i]) keeps its schedule: the compiler
// cannot vectorise it.
#pragma once

#include <unordered_set>

#include "krel/passes/scheduler/loop_scheduler_registry.h"

namespace krel::passes::scheduler {

class VectorizeScheduler : public LoopScheduler {
public:
    // The fewest lanes a vector register of these machines holds: four doubles in AVX2's 256 bits.
    static constexpr long kShortLoopLanes = 4;

    // Both overloads: a loop without child loops is a candidate, and so is a unit-stride Map or Reduce
    // that VectorizeTransform accepts and below which every loop runs a constant number of times fewer
    // than kShortLoopLanes (the loops below are then not examined); any other is looked into. An innermost
    // While is a candidate too, which the pass drops.
    SchedulerAction find(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& am,
                         structured_control_flow::StructuredLoop& loop, bool offload_unknown_sizes) override;
    SchedulerAction find(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& am,
                         structured_control_flow::While& loop, bool offload_unknown_sizes) override;
    // VectorizeTransform's test, and no sum into a fixed element under a branch.
    bool can_apply_schedule(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& am,
                            structured_control_flow::StructuredLoop& loop,
                            bool offload_unknown_sizes) override;
    void apply_schedule(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& am,
                        structured_control_flow::StructuredLoop& loop, bool offload_unknown_sizes) override;
    std::unordered_set<structured_control_flow::ScheduleTypeCategory> compatible_types() override;
};

}  // namespace krel::passes::scheduler
