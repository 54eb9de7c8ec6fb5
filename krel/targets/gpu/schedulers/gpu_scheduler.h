// The loop scheduler of the CUDA and ROCm targets, written once over a table of what the two differ in.
// It takes the outermost maps of unscheduled nests (the map-nest rule) and each lone Reduce that holds no
// map and whose slots a GPU reduction kernel merges into (a kernel of its own whose blocks combine their
// threads' partials), collapses each map nest to two levels (blocks and threads), offloads every loop the
// target's kernel-map transformation accepts, and then
// shapes the kernels it made: nested maps move outward past the for loops between them and the kernel map,
// one further level of nested loops goes onto the GPU's next thread dimension, the index that walks
// contiguous memory goes on x and each kernel gets its block (gpu_thread_shape.h), sequential loops inside
// the kernels are tiled for shared memory, and the host/device transfers of GPU library nodes are made
// explicit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

#include "krel/passes/scheduler/loop_scheduler_registry.h"
#include "krel/targets/gpu/passes/gpu_nested_parallelization_pass.h"
#include "krel/targets/gpu/schedulers/gpu_thread_shape.h"

namespace krel {
class Function;
}
namespace krel::transformations {
class Transformation;
}
namespace krel::passes {
class Pass;
}

namespace krel::passes::scheduler {

struct GPUSchedulerTarget {
    // The runtime's kernels and warps, for their thread axes and blocks (the offload's own block is the
    // one-dimensional kernel's).
    KernelThreadTarget threads;
    // The target of the nested parallelisation.
    GPUTarget nested_target;
    // The kernel-map transformation of `loop`. The scheduler builds it with allow_dynamic_sizes: a kernel
    // map of a count known only at run time is launched with that count, and the pass's
    // offload_unknown_sizes changes nothing here.
    std::unique_ptr<transformations::Transformation> (*offload)(structured_control_flow::StructuredLoop& loop,
                                                                int block_size, bool allow_dynamic_sizes);
    // The pass that makes the transfers of the target's library nodes explicit.
    std::unique_ptr<Pass> (*transfer_extraction)();
};

// The nested parallelisation works with blocks of this many threads on its dimension.
inline constexpr std::uint64_t kGPUNestedBlockSize = 8;
// The tiles of the kernels' sequential loops.
inline constexpr std::size_t kGPUTileSize = 8;

class GPUScheduler : public LoopScheduler {
public:
    SchedulerAction find(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& am,
                         structured_control_flow::StructuredLoop& loop, bool offload_unknown_sizes) override;
    SchedulerAction find(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& am,
                         structured_control_flow::While& loop, bool offload_unknown_sizes) override;
    // Every map nest collapsed to two levels, then cleaned up (map_nest_rule.h).
    void pre_schedule(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& am,
                      std::vector<structured_control_flow::StructuredLoop*>& loops) override;
    bool can_apply_schedule(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& am,
                            structured_control_flow::StructuredLoop& loop,
                            bool offload_unknown_sizes) override;
    // Under a recorder, a refusal is InvalidTransformationException "Transformation CUDATransform cannot
    // be applied." (ROCMTransform for ROCm), with nothing changed.
    void apply_schedule(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& am,
                        structured_control_flow::StructuredLoop& loop, bool offload_unknown_sizes) override;
    // The kernel shaping over the offloaded loops. Each pass runs through Pass::run and is followed by
    // the manager's invalidate_all; an exception of a pass reaches the caller with the changes made so
    // far.
    void post_schedule(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& am,
                       std::vector<structured_control_flow::StructuredLoop*>& loops) override;
    // Unscheduled nests only.
    std::unordered_set<structured_control_flow::ScheduleTypeCategory> compatible_types() override;

protected:
    explicit GPUScheduler(const GPUSchedulerTarget& target) : target_(target) {}

private:
    static bool reduces_in_a_kernel(const Function& function, structured_control_flow::StructuredLoop& loop);
    // The target's kernel offload of the loop; of a Reduce, one that takes it.
    std::unique_ptr<transformations::Transformation>
    kernel_offload(structured_control_flow::StructuredLoop& loop) const;

    const GPUSchedulerTarget& target_;
};

}  // namespace krel::passes::scheduler
