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
#include "krel/passes/scheduler/map_nest_rule.h"
#include "krel/targets/tenstorrent/transformations/tt_kernel_body.h"
#include "krel/targets/tenstorrent/transformations/tt_transform.h"
#include "krel/transformations/pass_report_consumer.h"

namespace krel::passes::scheduler {

namespace {

// Passes on the refusals of a body the kernel cannot hold, naming the map as the map-nest rule names the
// loops it leaves.
class KernelBodyRefusals : public PassReportConsumer {
public:
    KernelBodyRefusals(PassReportConsumer& report, const structured_control_flow::StructuredLoop& map)
        : report_(report), map_(map) {}

    void report_impossible(const std::string&, const std::string& reason) override {
        if (reason.rfind(tenstorrent::kKernelBodyRefusalStart, 0) == 0) {
            report_.report_impossible(kMapNestRule, "Map " + map_.indvar()->get_name() + " (element " +
                                                        std::to_string(map_.element_id()) + "): " + reason);
        }
    }
    void report_possible(const std::string&) override {}
    void report_applied(const std::string&, const nlohmann::json&) override {}

private:
    PassReportConsumer& report_;
    const structured_control_flow::StructuredLoop& map_;
};

// A loop outside every nest is left alone with all it holds; one inside a nest is looked into.
SchedulerAction tenstorrent_nest_action(analysis::AnalysisManager& am,
                                        structured_control_flow::ControlFlowNode& loop) {
    return am.get<analysis::LoopAnalysis>().loop_info(&loop).loopnest_index == -1 ? SchedulerAction_Skip
                                                                                  : SchedulerAction_Descend;
}

}  // namespace

SchedulerAction TenstorrentScheduler::find(builder::StructuredKRELBuilder&, analysis::AnalysisManager& am,
                                           structured_control_flow::StructuredLoop& loop, bool) {
    if (loop.element_type() == ElementType_Map) {
        return SchedulerAction_Schedule;
    }
    return tenstorrent_nest_action(am, loop);
}

SchedulerAction TenstorrentScheduler::find(builder::StructuredKRELBuilder&, analysis::AnalysisManager& am,
                                           structured_control_flow::While& loop, bool) {
    return tenstorrent_nest_action(am, loop);
}

bool TenstorrentScheduler::can_apply_schedule(builder::StructuredKRELBuilder& builder,
                                              analysis::AnalysisManager& am,
                                              structured_control_flow::StructuredLoop& loop,
                                              bool offload_unknown_sizes) {
    if (loop.element_type() != ElementType_Map) {
        return false;
    }
    tenstorrent::TenstorrentTransform transform(builder, am, loop, offload_unknown_sizes);
    std::optional<KernelBodyRefusals> refusals;
    if (report_ != nullptr) {
        transform.set_report(&refusals.emplace(*report_, loop));
    }
    return transform.try_create_transform_plan(builder, am) != nullptr;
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
