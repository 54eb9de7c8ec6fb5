// Which work-sharing loops of an OpenMP parallel region may end without their closing barrier ("nowait").
// Adjacent "CPU_PARALLEL" loops of a sequence (and branches holding nothing else) run in one region, each
// loop's barrier ordering it before the later ones; a loop needs none where no later loop before the next
// barrier reads or writes what it or the loops since the last barrier wrote, or writes what they read.
// What a loop touches is taken by container, with pointers resolved to every container the reference
// analysis says they may point into (a view made before the region, in a branch, through a chain of
// pointers); a loop that views or moves a pointer itself, or reaches one whose target is not known (loaded
// from memory, a raw address), keeps every barrier.
// The OpenMP scheduler runs it last (post_schedule) over the whole function and records the answer on
// each loop as the schedule property kNoBarrierProperty, which code generation reads; every other loop
// loses a stale one. A region's last loop needs no answer: the region's end is a barrier.
#pragma once

#include <string>

namespace krel::analysis {
class AnalysisManager;
}
namespace krel::builder {
class StructuredKRELBuilder;
}
namespace krel::structured_control_flow {
class ControlFlowNode;
class Map;
class StructuredLoop;
}  // namespace krel::structured_control_flow

namespace krel::omp {

// "nowait" with the text "true": the loop's barrier orders nothing before the region's next loops.
extern const std::string kNoBarrierProperty;

// A Map or Reduce scheduled "CPU_PARALLEL".
bool runs_as_omp_loop(const structured_control_flow::ControlFlowNode& node);
// A child that may be one of a region's parts: such a loop without a thread count of its own, or a branch
// whose cases hold nothing else (code generation may still set a child apart, an instrumented one say).
bool may_share_a_region(const structured_control_flow::ControlFlowNode& node);
// A loop that prints as one plain work-sharing loop, whose barrier a nowait clause drops. Tiles around
// rows print a choice of loops, some inside a sequential loop over the tiles, and keep theirs.
bool plain_work_sharing_loop(structured_control_flow::ControlFlowNode& node);
// The loop's schedule carries kNoBarrierProperty.
bool recorded_without_barrier(const structured_control_flow::ControlFlowNode& loop);

// The parallel Reduce that is the whole body of a parallel map, or null.
structured_control_flow::StructuredLoop* parallel_rows_inside(structured_control_flow::StructuredLoop& loop);
// The parallel map whose whole body the parallel Reduce is, or null.
structured_control_flow::Map* parallel_tiles_around(structured_control_flow::StructuredLoop& loop);

// Sets kNoBarrierProperty on the loops of the function's regions that need no barrier before a later
// loop of theirs, and removes it from every other loop. True where a schedule changed.
bool record_region_barriers(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& manager);

}  // namespace krel::omp
