#include "krel/passes/scheduler/map_nest_rule.h"

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/loop_analysis.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/structured/while.h"
#include "krel/passes/collapse_pass.h"
#include "krel/passes/dead_cfg_elimination.h"
#include "krel/passes/dead_data_elimination.h"
#include "krel/passes/memlet_simplification.h"
#include "krel/passes/symbol_propagation.h"
#include "krel/passes/visitor_pass.h"

namespace krel::passes::scheduler {

SchedulerAction map_nest_rule(analysis::AnalysisManager& analysis_manager,
                              structured_control_flow::StructuredLoop& loop) {
    if (dynamic_cast<structured_control_flow::Map*>(&loop) != nullptr) {
        return SchedulerAction_Schedule;
    }
    const analysis::LoopInfo info = analysis_manager.get<analysis::LoopAnalysis>().loop_info(&loop);
    if (info.loopnest_index == -1 || info.num_maps <= 1 || info.is_perfectly_nested ||
        info.has_side_effects) {
        return SchedulerAction_Skip;
    }
    return SchedulerAction_Descend;
}

SchedulerAction map_nest_rule(analysis::AnalysisManager& analysis_manager,
                              structured_control_flow::While& loop) {
    const analysis::LoopInfo info = analysis_manager.get<analysis::LoopAnalysis>().loop_info(&loop);
    if (info.loopnest_index == -1 || info.has_side_effects) {
        return SchedulerAction_Skip;
    }
    return SchedulerAction_Descend;
}

void prepare_map_nests(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager,
                       std::vector<structured_control_flow::StructuredLoop*>& loops, std::uint64_t depth) {
    std::vector<structured_control_flow::Map*> maps;
    for (structured_control_flow::StructuredLoop* loop : loops) {
        if (auto* map = dynamic_cast<structured_control_flow::Map*>(loop); map != nullptr) {
            maps.push_back(map);
        }
    }
    if (maps.empty()) {
        return;
    }
    CollapsePass(maps, depth).run(builder, analysis_manager, false);
    analysis_manager.invalidate_all();

    // The clean-ups may remove a map that collapsed into nothing: the maps are taken back by element id.
    std::vector<std::uint64_t> ids;
    ids.reserve(maps.size());
    for (structured_control_flow::Map* map : maps) {
        ids.push_back(map->element_id());
    }
    SymbolPropagation().run(builder, analysis_manager, false);
    DeadDataElimination().run(builder, analysis_manager, false);
    DeadCFGElimination().run(builder, analysis_manager, false);
    VisitorPass<MemletSimplification>().run(builder, analysis_manager, false);
    analysis_manager.invalidate_all();

    loops.clear();
    for (const std::uint64_t id : ids) {
        if (auto* map = dynamic_cast<structured_control_flow::Map*>(builder.find_element_by_id(id));
            map != nullptr) {
            loops.push_back(map);
        }
    }
}

}  // namespace krel::passes::scheduler
