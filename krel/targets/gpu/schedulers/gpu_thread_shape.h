// The thread axes and the block of each kernel the GPU schedulers made, once every level of it that runs
// on threads has its dimension. The lanes of a warp are consecutive along x, so the index that walks
// contiguous memory in the kernel's dominant accesses goes on x: a warp's access of consecutive elements
// takes one or two 128-byte segments, where lanes one row apart take one each. The dimension whose loops'
// variables step the innermost subscript of device memory by one element or leave the access in place (one
// address for every lane), weighted by how often each access runs (the constant counts of the loops around
// it that no thread dimension runs, 16 for each other), changes places with x when it outweighs the
// dimension on x; one whose constant count is below 8 does not (a warp along it would read less than half
// a segment of doubles, where lanes a short row apart still share segments).
// An accumulator of a reduction on a thread dimension is each thread's register and does not count.
//
// Then the blocks: a kernel of one dimension takes 128 threads, one of more 256; x takes a multiple of the
// warp (32 lanes for CUDA, 64 for ROCm, which covers both of its wavefront widths), at most 64 where other
// dimensions share the block. No dimension takes more threads than its constant count needs (x rounded
// up to the warp), and what a short dimension leaves goes to x: a nest of three long rows runs 192 threads
// over their elements instead of three.
#pragma once

#include <cstdint>
#include <vector>

#include "krel/targets/gpu/gpu_launch_limits.h"

namespace krel {
class Function;
}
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

struct KernelThreadTarget {
    // The schedule value of the runtime's kernel maps ("CUDA", "ROCM").
    const char* schedule_value;
    // The lanes of a warp the blocks' x extent is a multiple of.
    std::int64_t warp;
    const gpu::LaunchLimits* limits;
};

// The threads per block of a kernel of the loop alone: 128, or its constant count rounded up to the warp
// where that is less. The schedulers offload with it, so that a kernel that stays one-dimensional keeps
// the block its recorded offload names.
std::int64_t one_dimension_block(const structured_control_flow::StructuredLoop& loop,
                                 const KernelThreadTarget& target);

// Whether a Reduce directly inside a kernel's map along x stays sequential in each thread rather than
// spreading over the next dimension with an atomic per element: where the map's variable walks device memory
// contiguously in the sum's accesses at least as often as the sum's own does, and the map gives the threads
// their work (a count of at least 128 or none known until launch). A thread then owns its slot, keeps the
// running value in a register and stores it once, and the result is the same from run to run. A few
// columns (the spread sum is the only parallelism) and a sum along a row keep their threads.
bool reduce_stays_in_its_thread(structured_control_flow::StructuredLoop& loop,
                                const structured_control_flow::StructuredLoop* parent,
                                const char* schedule_value, const Function& function);

// Each listed map that is a kernel of the target (an outermost map of its schedule value) gets its axes
// and its blocks; every analysis is invalidated where anything changed. A kernel whose loops name a
// dimension outside 0..2 is left as it is.
void shape_kernel_threads(builder::StructuredKRELBuilder& builder,
                          analysis::AnalysisManager& analysis_manager,
                          const std::vector<structured_control_flow::Map*>& maps,
                          const KernelThreadTarget& target);

}  // namespace krel::passes::scheduler
