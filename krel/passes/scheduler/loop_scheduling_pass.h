// Runs loop schedulers over the loop tree of a structured IR, one after the other. For each scheduler it
// keeps the loop nests whose loops all carry schedule categories the scheduler accepts, walks them top
// down asking the scheduler where to stop, lets the scheduler prepare the IR, tests every candidate and
// only then applies the schedule to those that passed, and lets the scheduler tidy up. `schedule` builds
// it from a target record's scheduler list; Python builds it from the scheduler registry.
#pragma once

#include <string>
#include <vector>

#include "krel/analysis/loop_analysis.h"
#include "krel/passes/pass.h"
#include "krel/passes/scheduler/loop_scheduler_registry.h"

namespace krel::passes::scheduler {

// What the pass keeps of a loop it has queued for a scheduler: the loop analysis' record of the nest at
// that loop, as it stood when the loop was queued. Only an outermost loop's record carries a nest index
// (0 and above), which the pass hands to its report consumer before the scheduler examines the loop.
struct SchedulerLoopInfo {
    analysis::LoopInfo loop_info;
};

class LoopSchedulingPass : public Pass {
public:
    // The schedulers are not owned: they belong to the registry or to a target record's list, which
    // must outlive the pass.
    LoopSchedulingPass(std::vector<LoopScheduler*> schedulers, bool offload_unknown_sizes);

    std::string name() const override { return "LoopSchedulingPass"; }
    void set_recorder(transformations::Recorder* recorder) { recorder_ = recorder; }
    // The consumer is handed to every scheduler and hears of each outermost loop nest, by its index,
    // before the scheduler examines it.
    void set_report(PassReportConsumer* report) { report_ = report; }

    // True when any scheduler changed the IR. After each scheduler that did, every cached analysis is
    // dropped before the next one starts.
    bool run_pass(builder::StructuredKRELBuilder& builder,
                  analysis::AnalysisManager& analysis_manager) override;
    using Pass::run_pass;

    // One scheduler's run: true when it applied at least one schedule. The scheduler holds the pass's
    // report consumer and recorder only while it runs: registry schedulers are shared by every pass, and
    // a pointer left behind would outlive the recorder it names. When the scheduler throws, every cached
    // analysis is dropped before the exception passes on, since the IR may already have changed.
    bool run_pass_target(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager,
                         LoopScheduler& scheduler);

private:
    std::vector<LoopScheduler*> schedulers_;
    PassReportConsumer* report_ = nullptr;
    bool offload_unknown_sizes_;
    transformations::Recorder* recorder_ = nullptr;
};

// The registry's schedulers for `targets`, in order, duplicates included. std::runtime_error "No loop
// scheduler registered for target '<name>'" for the first name without one.
std::vector<LoopScheduler*> resolve_loop_schedulers(const std::vector<std::string>& targets);

}  // namespace krel::passes::scheduler
