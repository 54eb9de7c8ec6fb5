// Nested-loop offload: a Map or Reduce inside a loop nest already offloaded to a GPU ("CUDA_Offload",
// "ROCM_Offload" with a "target_level") is mapped to a further level of the launch hierarchy, a grid
// dimension, a block dimension or the warp. Only the loop's schedule changes ("target_level",
// "parallel_size"); the offload dispatchers realise the level in the kernel. One implementation over the
// runtime's offload schedule tag, with the warp width of the runtime (32 CUDA, 64 ROCm); both instances
// report the name "GPUOffloadNestedLoop".
//
// Refused (can_be_applied false, nothing reported): another loop kind; no enclosing loop; a parallel size
// below 1 or beyond 64 bits; a size above the level's limit (2^31 - 1 for X_GRID, 65535 for Y_GRID and
// Z_GRID, the runtime's threads along a block level (CUDA 64 along z, else 1024), exactly the warp width
// for WARP); no enclosing offloaded loop with a
// level; one at WARP; a block level without its grid level, WARP without X_BLOCK; a block (the new size
// for a block or warp level, times the sizes of the enclosing block levels) above 1024 threads, or below
// the warp width for WARP; an enclosing level whose size is below 1; a reduction other than add, mul, min
// or max; a loop that nested_parallelization_is_unsafe names. The loop's own schedule is not examined. An
// enclosing level with a "target_level" that names no level, or a "parallel_size" that is no 32-bit
// number, raises the schedule readers' errors.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "krel/ir/structured/gpu_schedule.h"
#include "krel/targets/gpu/gpu_launch_limits.h"
#include "krel/transformations/transformation.h"
#include "symcore/integer.h"

namespace krel::structured_control_flow {
class StructuredLoop;
}

namespace krel::gpu {

// The warp width and the launch limits of an offload schedule tag.
template <class Tag> struct OffloadWarp;
template <> struct OffloadWarp<cuda::ScheduleType_CUDA_Offload> {
    static constexpr std::int64_t width = 32;
    static constexpr const LaunchLimits* limits = &kCUDALaunchLimits;
};
template <> struct OffloadWarp<rocm::ScheduleType_ROCM_Offload> {
    static constexpr std::int64_t width = 64;
    static constexpr const LaunchLimits* limits = &kHIPLaunchLimits;
};

template <class Tag> class GPUOffloadNestedLoop : public transformations::Transformation {
public:
    // No checks here.
    GPUOffloadNestedLoop(structured_control_flow::StructuredLoop& loop, TargetLevel target_level,
                         symcore::RCP<const symcore::Integer> parallel_size);

    std::string name() const override { return "GPUOffloadNestedLoop"; }
    bool can_be_applied(builder::StructuredKRELBuilder& builder,
                        analysis::AnalysisManager& analysis_manager) override;
    // The schedule Tag's value, Offloader, exactly "target_level" and "parallel_size";
    // InvalidKRELException "Invalid TargetLevel" for a level outside the seven, the loop unchanged.
    void apply(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager) override;
    // "parameters": {"target_level": name, "parallel_size": text}; "subgraph" "0" the loop. The same
    // "Invalid TargetLevel" for a level outside the seven.
    void to_json(nlohmann::json& j) const override;
    // "subgraph"/"0"/"element_id", then "parameters"/"target_level" (InvalidKRELException "Invalid
    // TargetLevel: " + text for another name), then "parameters"/"parallel_size" through the checked
    // expression reader, which must give an integer constant (InvalidTransformationDescriptionException
    // "GPUOffloadNestedLoop: parallel_size is not an integer constant: <text>"); an unknown id or an element
    // that is no loop: InvalidTransformationDescriptionException "Element with ID <id> is not a loop.".
    static GPUOffloadNestedLoop from_json(builder::StructuredKRELBuilder& builder, const nlohmann::json& j);

    structured_control_flow::StructuredLoop& loop() const { return loop_; }
    TargetLevel target_level() const { return target_level_; }
    const symcore::RCP<const symcore::Integer>& parallel_size() const { return parallel_size_; }

private:
    TargetLevel target_level_;
    structured_control_flow::StructuredLoop& loop_;
    symcore::RCP<const symcore::Integer> parallel_size_;
};

}  // namespace krel::gpu

namespace krel::transformations {

template <class Tag> using GPUOffloadNestedLoop = gpu::GPUOffloadNestedLoop<Tag>;
using CUDAOffloadNestedLoop = gpu::GPUOffloadNestedLoop<cuda::ScheduleType_CUDA_Offload>;
using ROCMOffloadNestedLoop = gpu::GPUOffloadNestedLoop<rocm::ScheduleType_ROCM_Offload>;

}  // namespace krel::transformations
