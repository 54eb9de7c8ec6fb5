// What the OpenMP and GPU schedulers share: the rule that finds the outermost maps worth parallelising,
// and the preparation that collapses each perfect map nest found before the schedule is tested: to two levels
// for the GPU schedulers, which map them onto blocks and threads; for OpenMP to one parallel level above the
// innermost map when that map walks memory in unit steps, so that the vectoriser still finds it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "krel/passes/scheduler/loop_scheduler_registry.h"

namespace krel::structured_control_flow {
class Map;
}

namespace krel::passes::scheduler {

// A Map is a candidate at once, so the maps inside it are never examined. A For or Reduce is looked into
// only when its nest holds more than one map, is not perfectly nested (a perfect nest around maps would
// parallelise an inner level of a sequential loop) and has no side effects; a While only when it belongs
// to a nest and has no side effects. Every other loop is skipped with all it holds, as the front end
// gave it; with a report consumer, the rule tells it so, under kMapNestRule, naming the loop and why:
// "For t (element 12): a For around at most one map".
SchedulerAction map_nest_rule(analysis::AnalysisManager& analysis_manager,
                              structured_control_flow::StructuredLoop& loop,
                              PassReportConsumer* report = nullptr);
SchedulerAction map_nest_rule(analysis::AnalysisManager& analysis_manager,
                              structured_control_flow::While& loop, PassReportConsumer* report = nullptr);

// The name under which the rule reports a loop it skips.
inline constexpr const char* kMapNestRule = "MapNestRule";

// Reports the loop under kMapNestRule as the rule names the loops it leaves: "For t (element 12): <reason>".
void report_left_loop(PassReportConsumer& report, const structured_control_flow::ControlFlowNode& loop,
                      const std::string& reason);

// Why the rule skips the loop, "" when it does not: "not the outermost loop of a nest" (only those are
// looked into), "a For around at most one map" (or a Reduce), "a perfectly nested For", "a For with side
// effects", "a While with side effects".
std::string map_nest_skip_reason(analysis::AnalysisManager& analysis_manager,
                                 structured_control_flow::ControlFlowNode& loop);

// Collapses the map candidates that head perfect nests (two or more levels, each body but the innermost
// exactly the next map) to `depth` levels, then propagates symbols, removes dead data and dead control
// flow and undoes the linearised memlets the collapse left. A candidate whose body holds maps among other
// statements is left as the front end gave it: merging it would run those statements once per inner
// iteration. The candidates become the maps as the collapse left them (a candidate the clean-ups
// removed, such as a map that runs once, by the maps of its body that took its place); candidates that
// are not maps are dropped. Without map candidates nothing happens. With `collapse`, only the perfect nests
// whose head it accepts are collapsed; the others stay as they are, in their place in the list.
void prepare_map_nests(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager,
                       std::vector<structured_control_flow::StructuredLoop*>& loops, std::uint64_t depth,
                       const std::function<bool(structured_control_flow::Map&)>& collapse = nullptr);

// The OpenMP form of the preparation, with the same clean-ups. Each map candidate heads a nest of the
// levels that CollapseToDepth counts; a single level is never collapsed (whatever its body holds). When a
// nest has two or more levels and the innermost is unit-stride (unit_stride.h), the levels above the
// innermost become one map (with two levels nothing changes) and the innermost is left for the vectorise
// scheduler; every other nest becomes one map. All nests are tested on the unchanged IR before the first
// collapse.
void prepare_parallel_map_nests(builder::StructuredKRELBuilder& builder,
                                analysis::AnalysisManager& analysis_manager,
                                std::vector<structured_control_flow::StructuredLoop*>& loops);

}  // namespace krel::passes::scheduler
