/*
 * Gives schedulers before and after hooks that do nothing by default, and keeps one table from
 * name to scheduler for the whole process, guarded by a mutex. A lookup hands out a plain pointer
 * that is used after the lock is gone, which works because entries are neither replaced nor erased
 * here.
 */
#include "krel/passes/scheduler/loop_scheduler_registry.h"

#include <utility>

namespace krel::passes::scheduler {

void LoopScheduler::pre_schedule(builder::StructuredKRELBuilder&, analysis::AnalysisManager&,
                                 std::vector<structured_control_flow::StructuredLoop*>&) {}

void LoopScheduler::post_schedule(builder::StructuredKRELBuilder&, analysis::AnalysisManager&,
                                  std::vector<structured_control_flow::StructuredLoop*>&) {}

void LoopScheduler::set_report(PassReportConsumer* report) {
    report_ = report;
}

void LoopScheduler::set_recorder(transformations::Recorder* recorder) {
    recorder_ = recorder;
}

LoopSchedulerRegistry& LoopSchedulerRegistry::instance() {
    static LoopSchedulerRegistry registry;
    return registry;
}

void LoopSchedulerRegistry::register_loop_scheduler(std::string name,
                                                    std::unique_ptr<LoopScheduler> scheduler) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // When the name exists, try_emplace moves nothing, so the refused scheduler goes with the
    // parameter.
    schedulers_.try_emplace(std::move(name), std::move(scheduler));
}

LoopScheduler* LoopSchedulerRegistry::get_loop_scheduler(const std::string& name) {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto it = schedulers_.find(name);
    return it == schedulers_.end() ? nullptr : it->second.get();
}

}  // namespace krel::passes::scheduler
