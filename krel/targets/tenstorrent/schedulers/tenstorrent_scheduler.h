// The loop scheduler of the target "tenstorrent": offloads parallel maps, and nothing else, with
// TenstorrentTransform. Maps are always candidates; any other loop that belongs to a loop nest is searched
// for maps inside it. A map the transform refuses is left alone, and only one refusal is told to the
// scheduler's report consumer: a body the kernel cannot hold (tt_kernel_body.h), under the map-nest
// rule's name ("Map i (element 12): body calls fmod, ..."), so that schedule's verbose mode names such maps
// beside the nests the other schedulers leave; every other refusal stays silent. Nothing goes to the
// recorder: the transform has no replay row, so a recorded step could never be replayed, and a replayed
// history gives the program without the offload, with the same results.
#pragma once

#include <unordered_set>

#include "krel/passes/scheduler/loop_scheduler_registry.h"

namespace krel::passes::scheduler {

class TenstorrentScheduler : public LoopScheduler {
public:
    SchedulerAction find(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& am,
                         structured_control_flow::StructuredLoop& loop, bool offload_unknown_sizes) override;
    SchedulerAction find(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& am,
                         structured_control_flow::While& loop, bool offload_unknown_sizes) override;
    // Whether the transform has a plan for the map; false for any other loop. The flag becomes the
    // transform's allow_dynamic_sizes.
    bool can_apply_schedule(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& am,
                            structured_control_flow::StructuredLoop& loop,
                            bool offload_unknown_sizes) override;
    // Plans again on the IR as the earlier schedules left it; a loop that is no map or has no plan any
    // longer is left unchanged.
    void apply_schedule(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& am,
                        structured_control_flow::StructuredLoop& loop, bool offload_unknown_sizes) override;
    // Only unscheduled nests.
    std::unordered_set<structured_control_flow::ScheduleTypeCategory> compatible_types() override;
};

}  // namespace krel::passes::scheduler
