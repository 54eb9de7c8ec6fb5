/*
 * Decides which loops become schedule candidates and reshapes the chosen map nests before they are
 * tested. For loops other than maps, both overloads of the rule turn a skip reason into an action:
 * an empty one means descend, any other skips the loop and is reported if there is a consumer. The
 * two preparations share one path: pick the maps out of the candidates, collapse the nests that
 * qualify, then clean up and rebuild the candidate list from element ids, since the clean-ups may
 * remove nodes.
 */
#include "krel/passes/scheduler/map_nest_rule.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/loop_analysis.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/structured/while.h"
#include "krel/passes/collapse_pass.h"
#include "krel/passes/dead_cfg_elimination.h"
#include "krel/passes/dead_data_elimination.h"
#include "krel/passes/memlet_simplification.h"
#include "krel/passes/scheduler/unit_stride.h"
#include "krel/passes/symbol_propagation.h"
#include "krel/passes/visitor_pass.h"
#include "krel/transformations/collapse_to_depth.h"
#include "krel/transformations/map_collapse.h"
#include "krel/transformations/pass_report_consumer.h"
#include "krel/transformations/side_effect_finder.h"

namespace krel::passes::scheduler {

namespace {

const char* loop_kind(const structured_control_flow::ControlFlowNode& loop) {
    switch (loop.element_type()) {
    case ElementType_Map:
        return "Map";
    case ElementType_Reduce:
        return "Reduce";
    case ElementType_While:
        return "While";
    default:
        return "For";
    }
}

SchedulerAction skipped(structured_control_flow::ControlFlowNode& loop, const std::string& reason,
                        PassReportConsumer* report) {
    if (report != nullptr) {
        report_left_loop(*report, loop, reason);
    }
    return SchedulerAction_Skip;
}

}  // namespace

void report_left_loop(PassReportConsumer& report, const structured_control_flow::ControlFlowNode& loop,
                      const std::string& reason) {
    std::string name = loop_kind(loop);
    // A While has no induction variable and goes by kind and id alone, as in "While (element 7):
    // ...".
    if (const auto* structured = dynamic_cast<const structured_control_flow::StructuredLoop*>(&loop)) {
        name += " " + structured->indvar()->get_name();
    }
    report.report_impossible(kMapNestRule,
                             name + " (element " + std::to_string(loop.element_id()) + "): " + reason);
}

// The first test that holds gives the reason, so an inner For with side effects is reported as not
// outermost. An empty string only means that the loop is not skipped; a map gets one too.
std::string map_nest_skip_reason(analysis::AnalysisManager& analysis_manager,
                                 structured_control_flow::ControlFlowNode& loop) {
    if (loop.element_type() == ElementType_Map) {
        return "";
    }
    const analysis::LoopInfo info = analysis_manager.get<analysis::LoopAnalysis>().loop_info(&loop);
    const std::string kind = loop_kind(loop);
    // Loops reached by descending carry index -1, so the walk looks no deeper than one level below
    // an outermost loop: a map there is taken, a For, Reduce or While there is skipped.
    if (info.loopnest_index == -1) {
        return "not the outermost loop of a nest";
    }
    if (info.has_side_effects) {
        // A loop that is no StructuredLoop is cast to While unchecked, so this function must be
        // given loops only.
        const auto* structured = dynamic_cast<const structured_control_flow::StructuredLoop*>(&loop);
        const std::string named = transformations::side_effect_statement(
            structured != nullptr ? structured->root()
                                  : static_cast<structured_control_flow::While&>(loop).root());
        return "a " + kind + " with side effects" + (named.empty() ? "" : ": " + named);
    }
    if (loop.element_type() == ElementType_While) {
        return "";
    }
    // A For around two sibling maps counts 2 in an imperfect nest and is entered. A For around one
    // map stops here; a For directly around a map that directly holds another counts 2 and stops
    // at the next test.
    if (info.num_maps <= 1) {
        return "a " + kind + " around at most one map";
    }
    if (info.is_perfectly_nested) {
        return "a perfectly nested " + kind;
    }
    return "";
}

SchedulerAction map_nest_rule(analysis::AnalysisManager& analysis_manager,
                              structured_control_flow::StructuredLoop& loop, PassReportConsumer* report) {
    // Must come before the reason: a map's reason is empty, which would read as Descend and pass
    // over the map in favour of those inside it.
    if (loop.element_type() == ElementType_Map) {
        return SchedulerAction_Schedule;
    }
    const std::string reason = map_nest_skip_reason(analysis_manager, loop);
    return reason.empty() ? SchedulerAction_Descend : skipped(loop, reason, report);
}

SchedulerAction map_nest_rule(analysis::AnalysisManager& analysis_manager,
                              structured_control_flow::While& loop, PassReportConsumer* report) {
    const std::string reason = map_nest_skip_reason(analysis_manager, loop);
    return reason.empty() ? SchedulerAction_Descend : skipped(loop, reason, report);
}

namespace {

std::vector<structured_control_flow::Map*>
candidate_maps(const std::vector<structured_control_flow::StructuredLoop*>& loops) {
    std::vector<structured_control_flow::Map*> maps;
    for (structured_control_flow::StructuredLoop* loop : loops) {
        if (auto* map = dynamic_cast<structured_control_flow::Map*>(loop); map != nullptr) {
            maps.push_back(map);
        }
    }
    return maps;
}

// The clean-up after the collapse; the candidates become the maps as the collapse left them.
void clean_up_collapsed(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager,
                        const std::vector<structured_control_flow::Map*>& maps,
                        std::vector<structured_control_flow::StructuredLoop*>& loops) {
    analysis_manager.invalidate_all();
    // The clean-ups may remove a map that collapsed into nothing, or one that runs once, whose body takes
    // its place: the maps are taken back by element id, and a map that is gone by the maps of its body.
    std::vector<std::uint64_t> ids;
    ids.reserve(maps.size());
    std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> inner;
    // Walked before the clean-ups, while the map pointers still hold. Only maps standing directly
    // in a map's body are recorded, in body order; those inside other statements are not.
    std::vector<structured_control_flow::Map*> pending(maps.begin(), maps.end());
    while (!pending.empty()) {
        structured_control_flow::Map* map = pending.back();
        pending.pop_back();
        structured_control_flow::Sequence& body = map->root();
        for (std::size_t k = 0; k < body.size(); ++k) {
            if (auto* nested = dynamic_cast<structured_control_flow::Map*>(&body.at(k)); nested != nullptr) {
                inner[map->element_id()].push_back(nested->element_id());
                pending.push_back(nested);
            }
        }
    }
    for (structured_control_flow::Map* map : maps) {
        ids.push_back(map->element_id());
    }
    SymbolPropagation().run(builder, analysis_manager, false);
    DeadDataElimination().run(builder, analysis_manager, false);
    DeadCFGElimination().run(builder, analysis_manager, false);
    VisitorPass<MemletSimplification>().run(builder, analysis_manager, false);
    analysis_manager.invalidate_all();

    // If no map survives, the list stays empty and the scheduling pass stops before testing
    // anything.
    loops.clear();
    while (!ids.empty()) {
        const std::uint64_t id = ids.front();
        ids.erase(ids.begin());
        // An id that finds no element, or one that is not a map, counts as gone.
        if (auto* map = dynamic_cast<structured_control_flow::Map*>(builder.find_element_by_id(id));
            map != nullptr) {
            // A map may be reached both as a candidate and as the replacement of a map around it,
            // but is listed once.
            if (std::find(loops.begin(), loops.end(), map) == loops.end()) {
                loops.push_back(map);
            }
            continue;
        }
        const auto found = inner.find(id);
        if (found != inner.end()) {
            // Inner maps go in at the front to keep the place of the map they replace: with ids 5
            // and 9, and map 5 gone after holding 6 and 7, the queue becomes 6, 7, 9.
            ids.insert(ids.begin(), found->second.begin(), found->second.end());
        }
    }
}

// A nest the collapse may merge: at least two perfectly nested levels. A single level whose body holds
// maps among other statements would be merged by MapCollapse's imperfect rewrite, which runs those
// statements once per inner iteration: never when the inner maps are empty, repeatedly otherwise.
bool is_perfect_nest(structured_control_flow::Map& map) {
    return transformations::collapsible_map_levels(map).size() >= 2;
}

// The collapse the OpenMP preparation makes of one nest: none (a single level, or two levels around a
// unit-stride innermost map), the levels above a unit-stride innermost map, or every level.
std::unique_ptr<transformations::MapCollapse> parallel_collapse(analysis::AnalysisManager& analysis_manager,
                                                                structured_control_flow::Map& map) {
    const std::vector<structured_control_flow::Map*> levels = transformations::collapsible_map_levels(map);
    if (levels.size() < 2) {
        return nullptr;
    }
    // Three levels with a unit-stride innermost map become one map of 2 levels around it; without
    // unit stride all 3 merge. Two levels with unit stride would leave a single level to collapse,
    // hence the null.
    const bool keep_innermost = is_unit_stride(analysis_manager, *levels.back());
    if (keep_innermost && levels.size() == 2) {
        return nullptr;
    }
    return std::make_unique<transformations::MapCollapse>(map,
                                                          keep_innermost ? levels.size() - 1 : levels.size());
}

}  // namespace

void prepare_map_nests(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager,
                       std::vector<structured_control_flow::StructuredLoop*>& loops, std::uint64_t depth,
                       const std::function<bool(structured_control_flow::Map&)>& collapse) {
    std::vector<structured_control_flow::Map*> maps = candidate_maps(loops);
    // Leaving here keeps candidates that are not maps; past this point the clean-up rebuilds the
    // list from maps alone.
    if (maps.empty()) {
        return;
    }
    // Only perfect nests are offered; the others keep their place in the list as they are.
    std::vector<structured_control_flow::Map*> perfect;
    for (structured_control_flow::Map* map : maps) {
        // A null holds the place of a nest that is not to be merged, so both lists share their
        // positions: maps A, B, C with B imperfect give A, null, C. The predicate is asked only
        // about heads of perfect nests, and an empty one accepts them all.
        perfect.push_back(is_perfect_nest(*map) && (!collapse || collapse(*map)) ? map : nullptr);
    }
    CollapsePass(perfect, depth).run(builder, analysis_manager, false);
    for (std::size_t k = 0; k < maps.size(); ++k) {
        if (perfect[k] != nullptr) {
            maps[k] = perfect[k];
        }
    }
    clean_up_collapsed(builder, analysis_manager, maps, loops);
}

void prepare_parallel_map_nests(builder::StructuredKRELBuilder& builder,
                                analysis::AnalysisManager& analysis_manager,
                                std::vector<structured_control_flow::StructuredLoop*>& loops) {
    std::vector<structured_control_flow::Map*> maps = candidate_maps(loops);
    if (maps.empty()) {
        return;
    }
    // As in the collapse pass: the collapse that was tested is the one applied.
    std::vector<std::pair<std::size_t, std::unique_ptr<transformations::MapCollapse>>> accepted;
    for (std::size_t position = 0; position < maps.size(); ++position) {
        std::unique_ptr<transformations::MapCollapse> collapse =
            parallel_collapse(analysis_manager, *maps[position]);
        // A refused nest leaves a gap, so each accepted collapse carries its position: if the
        // middle one of three is refused, 0 and 2 remain.
        if (collapse != nullptr && collapse->can_be_applied(builder, analysis_manager)) {
            accepted.emplace_back(position, std::move(collapse));
        }
    }
    for (auto& [position, collapse] : accepted) {
        collapse->apply(builder, analysis_manager);
        // The clean-up walks the bodies of these maps, so it must be given the new map and not the
        // old head.
        maps[position] = &collapse->collapsed_loop();
    }
    // Runs even when no collapse was accepted, so the clean-ups can change the IR by themselves.
    clean_up_collapsed(builder, analysis_manager, maps, loops);
}

}  // namespace krel::passes::scheduler
