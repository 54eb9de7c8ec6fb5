// The GPU schedulers' own order of the nests that normalize leaves for the host's caches. Normalize walks
// rows innermost: a reduction down a column becomes a loop over tiles of columns around the sum over the
// rows around a map over one tile's columns, and a matrix product sums over k outside its column map. On a
// GPU a thread per column (or per element) with the sum sequential in it is the shape to take, and the
// one the kernel generator can run: a reduction whose slot moves with a map inside it has no one slot
// to merge its threads' partials into. Before the nests are offloaded, so in each candidate nest:
// - a map over tiles of a range whose body is (a For or Reduce around) the map over one tile becomes one
//   map over the whole range (around that loop);
// - a sequential Reduce whose body is one map, and whose accumulator slot that map's variable moves, is
//   exchanged with the map where loop interchange allows it. Such a Reduce heading a nest of its own (the
//   sum down the columns of a matrix, normalized) would stay on the host, as a Reduce around at most one
//   map does: the scheduler takes its map as the candidate instead, and the exchange makes the candidate
//   the map that heads the nest.
#pragma once

#include <vector>

namespace krel::analysis {
class AnalysisManager;
}
namespace krel::builder {
class StructuredKRELBuilder;
}
namespace krel::structured_control_flow {
class Map;
class StructuredLoop;
}  // namespace krel::structured_control_flow

namespace krel::passes::scheduler {

// The map of `loop` when it is a sequential Reduce whose body is that one sequential map, whose slot the
// map moves, and loop interchange may exchange the two; else null. Nothing changes.
structured_control_flow::Map* exchangeable_map(builder::StructuredKRELBuilder& builder,
                                               analysis::AnalysisManager& analysis_manager,
                                               structured_control_flow::StructuredLoop& loop);

// The loops stay the objects they were, but for a candidate map exchanged with the Reduce around it, which
// the new outer map replaces in `loops`; every analysis is invalidated where anything changed.
void shape_gpu_nests(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager,
                     std::vector<structured_control_flow::StructuredLoop*>& loops);

}  // namespace krel::passes::scheduler
