#include "krel/passes/scheduler/loop_scheduling_pass.h"

#include <deque>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/loop_analysis.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/structured/while.h"
#include "krel/ir/traced_exception.h"
#include "krel/passes/unique_loop_indvars.h"

namespace krel::passes::scheduler {

namespace {

using structured_control_flow::ControlFlowNode;
using structured_control_flow::StructuredLoop;
using structured_control_flow::While;

// Hands the pass's pointers to a scheduler for one run and takes them back however the run ends.
class SchedulerPointers {
public:
    SchedulerPointers(LoopScheduler& scheduler, PassReportConsumer* report,
                      transformations::Recorder* recorder)
        : scheduler_(scheduler) {
        scheduler_.set_report(report);
        scheduler_.set_recorder(recorder);
    }
    SchedulerPointers(const SchedulerPointers&) = delete;
    SchedulerPointers& operator=(const SchedulerPointers&) = delete;
    ~SchedulerPointers() {
        scheduler_.set_report(nullptr);
        scheduler_.set_recorder(nullptr);
    }

private:
    LoopScheduler& scheduler_;
};

// A While passes by itself; a For, Map or Reduce must carry an accepted category.
bool nest_is_compatible(analysis::LoopAnalysis& loops, ControlFlowNode* top,
                        const std::unordered_set<structured_control_flow::ScheduleTypeCategory>& accepted) {
    if (auto* loop = dynamic_cast<StructuredLoop*>(top); loop != nullptr) {
        if (accepted.count(loop->schedule_type().category()) == 0) {
            return false;
        }
    }
    for (ControlFlowNode* below : loops.descendants(top)) {
        if (auto* loop = dynamic_cast<StructuredLoop*>(below); loop != nullptr) {
            if (accepted.count(loop->schedule_type().category()) == 0) {
                return false;
            }
        }
    }
    return true;
}

// The loops the scheduler chooses, in the order found: the compatible nests walked top down, the
// children of a descended loop before anything queued earlier. Each queued loop has the record of its
// nest, taken when it was queued; an attached consumer hears of an outermost loop's nest before the
// scheduler examines it.
std::vector<StructuredLoop*> find_candidates(builder::StructuredKRELBuilder& builder,
                                             analysis::AnalysisManager& analysis_manager,
                                             LoopScheduler& scheduler, bool offload_unknown_sizes,
                                             PassReportConsumer* report) {
    auto& loops = analysis_manager.get<analysis::LoopAnalysis>();
    std::unordered_map<ControlFlowNode*, SchedulerLoopInfo> records;
    std::deque<ControlFlowNode*> queue;
    const auto enqueue = [&](ControlFlowNode* node, bool front) {
        records.insert_or_assign(node, SchedulerLoopInfo{loops.loop_info(node)});
        if (front) {
            queue.push_front(node);
        } else {
            queue.push_back(node);
        }
    };
    const auto accepted = scheduler.compatible_types();
    for (ControlFlowNode* top : loops.outermost_loops()) {
        if (nest_is_compatible(loops, top, accepted)) {
            enqueue(top, false);
        }
    }

    std::vector<StructuredLoop*> candidates;
    while (!queue.empty()) {
        ControlFlowNode* node = queue.front();
        queue.pop_front();
        const int nest = records.at(node).loop_info.loopnest_index;
        records.erase(node);
        if (report != nullptr && nest >= 0) {
            report->set_loop_nest(nest);
        }
        auto* loop = dynamic_cast<StructuredLoop*>(node);
        auto* while_loop = dynamic_cast<While*>(node);
        if (loop == nullptr && while_loop == nullptr) {
            throw InvalidKRELException("LoopScheduler encountered non-loop in loop analysis.");
        }
        const SchedulerAction action =
            loop != nullptr ? scheduler.find(builder, analysis_manager, *loop, offload_unknown_sizes)
                            : scheduler.find(builder, analysis_manager, *while_loop, offload_unknown_sizes);
        if (action == SchedulerAction_Schedule) {
            if (loop != nullptr) {
                candidates.push_back(loop);
            }
        } else if (action == SchedulerAction_Descend) {
            // The children of a node come before anything queued earlier, the last child first.
            for (ControlFlowNode* child : loops.children(node)) {
                enqueue(child, true);
            }
        }
    }
    return candidates;
}

bool schedule_loops(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager,
                    LoopScheduler& scheduler, bool offload_unknown_sizes, PassReportConsumer* report) {
    // Distinct variables let the schedulers and the code generator tell loops apart. The pass keeps the
    // users analysis of the loops it has not yet walked, which the schedulers' tests read anew after it.
    if (UniqueLoopIndvars().run_pass(builder, analysis_manager)) {
        analysis_manager.invalidate_all();
    }

    std::vector<StructuredLoop*> candidates =
        find_candidates(builder, analysis_manager, scheduler, offload_unknown_sizes, report);
    if (candidates.empty()) {
        return false;
    }

    scheduler.pre_schedule(builder, analysis_manager, candidates);
    if (candidates.empty()) {
        return false;
    }
    // Every test sees the IR that the preparation left, before the first schedule changes it.
    std::vector<StructuredLoop*> applicable;
    for (StructuredLoop* candidate : candidates) {
        if (scheduler.can_apply_schedule(builder, analysis_manager, *candidate, offload_unknown_sizes)) {
            applicable.push_back(candidate);
        }
    }
    if (applicable.empty()) {
        return false;
    }
    for (StructuredLoop* loop : applicable) {
        scheduler.apply_schedule(builder, analysis_manager, *loop, offload_unknown_sizes);
    }
    // Schedules may add and rename containers (privatised scalars, device copies): no cached analysis,
    // the arguments included, describes the IR any longer.
    analysis_manager.invalidate_all();
    scheduler.post_schedule(builder, analysis_manager, applicable);
    return true;
}

}  // namespace

LoopSchedulingPass::LoopSchedulingPass(std::vector<LoopScheduler*> schedulers, bool offload_unknown_sizes)
    : schedulers_(std::move(schedulers)), offload_unknown_sizes_(offload_unknown_sizes) {}

bool LoopSchedulingPass::run_pass(builder::StructuredKRELBuilder& builder,
                                  analysis::AnalysisManager& analysis_manager) {
    bool applied = false;
    for (LoopScheduler* scheduler : schedulers_) {
        if (run_pass_target(builder, analysis_manager, *scheduler)) {
            analysis_manager.invalidate_all();
            applied = true;
        }
    }
    return applied;
}

bool LoopSchedulingPass::run_pass_target(builder::StructuredKRELBuilder& builder,
                                         analysis::AnalysisManager& analysis_manager,
                                         LoopScheduler& scheduler) {
    const SchedulerPointers pointers(scheduler, report_, recorder_);
    try {
        return schedule_loops(builder, analysis_manager, scheduler, offload_unknown_sizes_, report_);
    } catch (...) {
        analysis_manager.invalidate_all();
        throw;
    }
}

std::vector<LoopScheduler*> resolve_loop_schedulers(const std::vector<std::string>& targets) {
    std::vector<LoopScheduler*> schedulers;
    schedulers.reserve(targets.size());
    for (const std::string& target : targets) {
        LoopScheduler* scheduler = LoopSchedulerRegistry::instance().get_loop_scheduler(target);
        if (scheduler == nullptr) {
            throw Traced<std::runtime_error>("No loop scheduler registered for target '" + target + "'");
        }
        schedulers.push_back(scheduler);
    }
    return schedulers;
}

}  // namespace krel::passes::scheduler
