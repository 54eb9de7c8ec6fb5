// A loop scheduler that schedules nothing: it skips every loop and applies no schedule. Tests derive from
// it when they need a scheduler object, not its decisions.
#pragma once

#include <unordered_set>

#include "krel/passes/scheduler/loop_scheduler_registry.h"

namespace krel::testing {

class IdleLoopScheduler : public passes::scheduler::LoopScheduler {
public:
    passes::scheduler::SchedulerAction find(builder::StructuredKRELBuilder&, analysis::AnalysisManager&,
                                            structured_control_flow::StructuredLoop&, bool) override {
        return passes::scheduler::SchedulerAction_Skip;
    }
    passes::scheduler::SchedulerAction find(builder::StructuredKRELBuilder&, analysis::AnalysisManager&,
                                            structured_control_flow::While&, bool) override {
        return passes::scheduler::SchedulerAction_Skip;
    }
    bool can_apply_schedule(builder::StructuredKRELBuilder&, analysis::AnalysisManager&,
                            structured_control_flow::StructuredLoop&, bool) override {
        return false;
    }
    void apply_schedule(builder::StructuredKRELBuilder&, analysis::AnalysisManager&,
                        structured_control_flow::StructuredLoop&, bool) override {}
    std::unordered_set<structured_control_flow::ScheduleTypeCategory> compatible_types() override {
        return {structured_control_flow::ScheduleTypeCategory_None};
    }
};

}  // namespace krel::testing
