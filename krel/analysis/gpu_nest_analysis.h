// Questions about a GPU kernel's loop nest as a whole: which map is the kernel's outermost, which maps run
// on a thread dimension and how many iterations and threads per block that dimension needs, which
// offloaded loop owns the block a warp-level loop runs in, which schedule sizes each level of the launch,
// and whether a loop inside a kernel may run in parallel. The map dispatchers size launches and write
// thread indices from these answers; the nested-map parallelisations refuse their rewrite on them.
//
// The nest of a loop is the loop and every loop below it in the loop analysis; While loops take no part.
// Every walk goes in pre-order of the loop tree, children in sequence order, enclosing loops outermost
// first, so that a choice among several loops (the block size of a dimension that several maps share, the
// owner among several X_BLOCK loops) and the order of results are the same on every run. Which of several
// faults of one nest is reported follows the same order. Nothing here changes the IR; the analyses come
// from the manager's cache. A loop unknown to the loop analysis gives std::out_of_range "unordered_map::at"
// (for find_x_block_owning_warp_level only when the loop itself is at WARP).
#pragma once

#include <unordered_map>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/ir/structured/gpu_schedule.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/symbolic/symbolic.h"

namespace krel::gpu {

// ---- Kernel maps, over the tag T (cuda::ScheduleType_CUDA or rocm::ScheduleType_ROCM) ----
// A schedule "has T's value" when its value text is T::value() exactly. "dimension" and "block_size" are
// read as gpu_dimension reads them, with its failures.

// No enclosing Map has T's value (enclosing For and Reduce loops and maps of other values do not count).
template <class T>
bool is_outermost_gpu_map(structured_control_flow::Map& map, analysis::AnalysisManager& manager);

// The Maps of the nest with T's value whose "dimension" is `dimension`, in pre-order.
template <class T>
std::vector<structured_control_flow::Map*>
get_gpu_maps(structured_control_flow::Map& map, analysis::AnalysisManager& manager, GPUDimension dimension);

// The induction variables of get_gpu_maps.
template <class T>
symbolic::SymbolSet get_gpu_indvars(structured_control_flow::Map& map, analysis::AnalysisManager& manager,
                                    GPUDimension dimension);

// The symbolic maximum of the iteration counts of the nest's loops with T's value on `dimension`, 1 when
// none runs on it. InvalidKRELException "Nested map in GPU kernel not GPU or Sequential" for a loop of the
// nest scheduled neither T's value nor "SEQUENTIAL", "Cannot determine number of iterations for nested
// map in GPU kernel" for a matching loop without a count.
template <class T>
symbolic::Expression find_nested_gpu_iterations(structured_control_flow::Map& map,
                                                analysis::AnalysisManager& manager, GPUDimension dimension);

// The threads per block along `dimension`: the first loop of the nest with T's value on it gives its
// "block_size" (read by positive_int_property: a launch of 0 threads is refused here), else the default
// for the dimension (x T::default_block_size_x, y 8, z 4); 1 when no loop runs on it. First each path of
// the loop tree from the map down is checked for a second loop with T's value on one dimension:
// InvalidKRELException "Nested map in GPU kernel has repeated X dimension" (Y, Z); sibling branches may
// share one. Then the value check of find_nested_gpu_iterations, with its message.
template <class T>
symbolic::Expression find_nested_gpu_blocksize(structured_control_flow::Map& map,
                                               analysis::AnalysisManager& manager, GPUDimension dimension);

// ---- Offloaded nests: loops of category Offloader and their "target_level" ----
// A kernel-map schedule has that category too, so a "CUDA" or "ROCM" map of the nest without
// "target_level" fails with "unordered_map::at" here.

// For a loop at WARP, the outermost enclosing offloaded loop at X_BLOCK; null when there is none or the
// loop is at another level. The loop's own "target_level" is required, whatever its category.
structured_control_flow::StructuredLoop*
find_x_block_owning_warp_level(structured_control_flow::StructuredLoop& loop,
                               analysis::AnalysisManager& manager);

// For each level used by an offloaded loop of the nest, the schedule with the largest "parallel_size"
// (the first met on equal sizes). Entries already in `levels` compete as if met first; the map is never
// cleared and keeps what was put into it when a read fails. "parallel_size" is read only when a level is
// met a second time, with the failure of ScheduleType_GPU_Offload::parallel_size.
void get_nested_schedule_types(
    structured_control_flow::StructuredLoop& loop, analysis::AnalysisManager& manager,
    std::unordered_map<TargetLevel, structured_control_flow::ScheduleType>& levels);

// An offloaded loop of the nest is at WARP.
bool nested_warp_dim(structured_control_flow::StructuredLoop& loop, analysis::AnalysisManager& manager);

// The induction variables of the nest's offloaded loops at `level`.
symbolic::SymbolSet target_level_indvars(structured_control_flow::StructuredLoop& loop,
                                         analysis::AnalysisManager& manager, TargetLevel level);

// Whether running the loop in parallel inside its kernel could conflict with the code around it. The
// kernel is the outermost enclosing Map not scheduled "SEQUENTIAL" (none: false). Climbing from the loop
// to the kernel through the sequences that hold it, every other child of each sequence, in order, is
// compared with the loop: true when a container that is not local to the kernel is written by the loop
// and used by the child, written by a child that is no Map (every thread along the loop's new dimension
// would run it and write the container), or both written and read by a Map scheduled "SEQUENTIAL". A node
// whose parent is no sequence ends the climb with false.
bool nested_parallelization_is_unsafe(structured_control_flow::StructuredLoop& loop,
                                      analysis::AnalysisManager& manager);

}  // namespace krel::gpu
