// A collapsed map indexes its body through divisions and remainders of its one linear index (MapCollapse
// writes j = (c / Q) mod P and the like into every access), and its bound is the product of the trip
// counts it merged. Left in place, every access recomputes them and the loop condition calls the
// run-time library's helpers, which keeps the C++ compiler from vectorising the loops inside. The OpenMP
// scheduler runs this after the schedule is applied, on each map it parallelised: the recovered indices
// are computed once per iteration, into containers of their own at the top of the body; the extents they
// divide by and the bound once before the map.
#pragma once

namespace krel::builder {
class StructuredKRELBuilder;
}
namespace krel::analysis {
class AnalysisManager;
}
namespace krel::structured_control_flow {
class Map;
}

namespace krel::passes::scheduler {

// The map must count up by one from a non-negative integer while its index is below its bound. Hoisted
// per iteration: the largest divisions and remainders of the index in the body that read nothing the
// body writes and whose every divisor is a non-zero integer or a product of factors of the bound (none
// can be zero in an iteration that runs, since the bound is not). Hoisted before the map: a bound that
// holds a call (minimum, maximum, power, a function) and the largest subterms with calls of the hoisted
// indices that read neither the index nor anything the body writes and divide by no symbolic value.
// Containers are named after the index: "<index>_bound", "<index>_extent", "<index>_index" (with the
// builder's numbering). True when the IR changed; every analysis is dropped then.
bool hoist_collapsed_indices(builder::StructuredKRELBuilder& builder,
                             analysis::AnalysisManager& analysis_manager, structured_control_flow::Map& map);

}  // namespace krel::passes::scheduler
