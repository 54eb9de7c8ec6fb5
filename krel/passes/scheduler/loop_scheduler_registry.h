// A loop scheduler is the per-target strategy that the loop-scheduling pass drives over a loop tree:
// which loops receive the target's schedule, what to prepare before and tidy after. The process-wide
// registry owns one long-lived scheduler per target name ("openmp", "vectorize", "cuda", ...); plug-ins
// register through the plugin context, which points here, so this layout is part of the module's binary
// interface.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "krel/ir/structured/schedule_type.h"

namespace krel {
class PassReportConsumer;
namespace builder {
class StructuredKRELBuilder;
}
namespace analysis {
class AnalysisManager;
}
namespace structured_control_flow {
class StructuredLoop;
class While;
}  // namespace structured_control_flow
namespace transformations {
class Recorder;
}
}  // namespace krel

namespace krel::passes::scheduler {

// What the scheduling pass does with a loop; any other value counts as Skip.
enum SchedulerAction : std::int32_t {
    SchedulerAction_Schedule = 0,  // a candidate (for a while loop: no effect)
    SchedulerAction_Skip = 1,      // neither the loop nor anything below it
    SchedulerAction_Descend = 2,   // its child loops are examined next
};

class LoopScheduler {
public:
    virtual ~LoopScheduler() = default;

    // The Boolean is the pass's offload_unknown_sizes flag, passed through; only GPU schedulers use it.
    virtual SchedulerAction find(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& am,
                                 structured_control_flow::StructuredLoop& loop,
                                 bool offload_unknown_sizes) = 0;
    virtual SchedulerAction find(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& am,
                                 structured_control_flow::While& loop, bool offload_unknown_sizes) = 0;
    // May rewrite the IR and replace the candidates.
    virtual void pre_schedule(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& am,
                              std::vector<structured_control_flow::StructuredLoop*>& loops);
    // Only tests.
    virtual bool can_apply_schedule(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& am,
                                    structured_control_flow::StructuredLoop& loop,
                                    bool offload_unknown_sizes) = 0;
    virtual void apply_schedule(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& am,
                                structured_control_flow::StructuredLoop& loop,
                                bool offload_unknown_sizes) = 0;
    // With the loops scheduled, in application order.
    virtual void post_schedule(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& am,
                               std::vector<structured_control_flow::StructuredLoop*>& loops);
    virtual void set_report(PassReportConsumer* report);
    virtual void set_recorder(transformations::Recorder* recorder);
    // The schedule categories this scheduler accepts anywhere in a nest it works on.
    virtual std::unordered_set<structured_control_flow::ScheduleTypeCategory> compatible_types() = 0;

protected:
    LoopScheduler() = default;

    // Neither is owned; both null until set.
    PassReportConsumer* report_ = nullptr;
    transformations::Recorder* recorder_ = nullptr;
};

class LoopSchedulerRegistry {
public:
    static LoopSchedulerRegistry& instance();

    // The first registration of a name wins; a later offered scheduler is destroyed.
    void register_loop_scheduler(std::string name, std::unique_ptr<LoopScheduler> scheduler);
    // Null for an unknown name; the registry keeps ownership until process exit.
    LoopScheduler* get_loop_scheduler(const std::string& name);

private:
    LoopSchedulerRegistry() = default;

    std::mutex mutex_;
    std::unordered_map<std::string, std::unique_ptr<LoopScheduler>> schedulers_;
};

}  // namespace krel::passes::scheduler
