#include "krel/targets/tenstorrent/schedulers/tenstorrent_scheduler.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/loop_analysis.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/structured/while.h"
#include "krel/passes/scheduler/left_nest_report.h"
#include "krel/passes/scheduler/map_nest_rule.h"
#include "krel/targets/tenstorrent/transformations/tt_transform.h"
#include "krel/transformations/pass_report_consumer.h"

namespace krel::passes::scheduler {

namespace {

// The outermost loop of a nest is looked into for its maps; a loop inside it is left alone with all it
// holds. Either stays on the host with its line in the verbose schedule where no map of it is looked at:
// an outermost loop around no map, an inner loop around some.
SchedulerAction tenstorrent_nest_action(analysis::AnalysisManager& am,
                                        structured_control_flow::ControlFlowNode& loop,
                                        PassReportConsumer* report) {
    const analysis::LoopInfo info = am.get<analysis::LoopAnalysis>().loop_info(&loop);
    const bool outermost = info.loopnest_index != -1;
    if (outermost && info.num_maps > 0) {
        return SchedulerAction_Descend;
    }
    if (report != nullptr && outermost) {
        report_left_loop(*report, loop, "no map inside it");
    } else if (report != nullptr && info.num_maps > 0) {
        report_left_loop(*report, loop, "not the outermost loop of a nest");
    }
    return SchedulerAction_Skip;
}

}  // namespace

SchedulerAction TenstorrentScheduler::find(builder::StructuredKRELBuilder&, analysis::AnalysisManager& am,
                                           structured_control_flow::StructuredLoop& loop, bool) {
    if (loop.element_type() == ElementType_Map) {
        return SchedulerAction_Schedule;
    }
    return tenstorrent_nest_action(am, loop, report_);
}

SchedulerAction TenstorrentScheduler::find(builder::StructuredKRELBuilder&, analysis::AnalysisManager& am,
                                           structured_control_flow::While& loop, bool) {
    return tenstorrent_nest_action(am, loop, report_);
}

bool TenstorrentScheduler::can_apply_schedule(builder::StructuredKRELBuilder& builder,
                                              analysis::AnalysisManager& am,
                                              structured_control_flow::StructuredLoop& loop,
                                              bool offload_unknown_sizes) {
    if (loop.element_type() != ElementType_Map) {
        return false;
    }
    tenstorrent::TenstorrentTransform transform(builder, am, loop, offload_unknown_sizes);
    // Every map kept on the host has its line in the verbose schedule, as the GPU schedulers give theirs.
    std::optional<MapRefusalForwarder> refusals;
    if (report_ != nullptr) {
        transform.set_report(&refusals.emplace(*report_, loop, ""));
    }
    const bool accepted = transform.try_create_transform_plan(builder, am) != nullptr;
    if (!accepted && refusals.has_value() && !refusals->forwarded()) {
        report_left_loop(*report_, loop, transform.name() + " refuses it");
    }
    return accepted;
}

void TenstorrentScheduler::apply_schedule(builder::StructuredKRELBuilder& builder,
                                          analysis::AnalysisManager& am,
                                          structured_control_flow::StructuredLoop& loop,
                                          bool offload_unknown_sizes) {
    if (loop.element_type() != ElementType_Map) {
        return;
    }
    tenstorrent::TenstorrentTransform transform(builder, am, loop, offload_unknown_sizes);
    std::unique_ptr<tenstorrent::TransformPlan> plan = transform.try_create_transform_plan(builder, am);
    if (plan != nullptr) {
        transform.apply_plan(builder, am, std::move(plan));
    }
}

std::unordered_set<structured_control_flow::ScheduleTypeCategory> TenstorrentScheduler::compatible_types() {
    return {structured_control_flow::ScheduleTypeCategory_None};
}

}  // namespace krel::passes::scheduler
