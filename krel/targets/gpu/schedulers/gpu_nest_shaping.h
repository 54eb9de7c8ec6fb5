// The GPU schedulers' own order of the nests that normalize leaves for the host's caches. Normalize walks
// rows innermost: a reduction down a column becomes a loop over tiles of columns around the sum over the
// rows around a map over one tile's columns, and a matrix product sums over k outside its column map. On a
// GPU a thread per column (or per element) with the sum sequential in it is the shape to take, and the
// one the kernel generator can run: a reduction whose slot moves with a map inside it has no one slot
// to merge its threads' partials into. Before the nests are offloaded, so in each candidate nest:
// - a map over tiles of a range whose body is (a For or Reduce around) the map over one tile becomes one
//   map over the whole range (around that loop);
// - a sequential Reduce whose body is one map, and whose accumulator slot that map's variable moves, is
//   exchanged with the map where loop interchange allows it.
#pragma once

#include <vector>

namespace krel::analysis {
class AnalysisManager;
}
namespace krel::builder {
class StructuredKRELBuilder;
}
namespace krel::structured_control_flow {
class StructuredLoop;
}

namespace krel::passes::scheduler {

// The loops stay the objects they were; every analysis is invalidated where anything changed.
void shape_gpu_nests(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager,
                     const std::vector<structured_control_flow::StructuredLoop*>& loops);

}  // namespace krel::passes::scheduler
