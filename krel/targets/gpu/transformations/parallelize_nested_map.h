// Nested-map parallelisation: a still sequential Map or Reduce directly inside a kernel map ("CUDA",
// "ROCM") becomes a kernel map of the next thread dimension (X gives Y, Y gives Z) with its own block size.
// Only the nested loop's schedule changes; the kernel-map dispatchers realise the dimension in the kernel.
// CUDAParallelizeNestedMap and ROCMParallelizeNestedMap are one implementation over the runtime's
// kernel-map schedule tag.
//
// Refused (can_be_applied false, nothing reported): another loop kind or a schedule other than
// "SEQUENTIAL"; a Reduce into anything but a pointer to a 32- or 64-bit scalar; a direct parent loop that
// is not a Map of the runtime's kernel schedule, or is one of dimension Z (or of a "dimension" outside
// 0..2); a condition that reads the induction variable of an enclosing map; a count that varies with an
// enclosing kernel map's variable otherwise than the launch can cover (its largest value at an end of that
// variable's range, launch_cover); a loop whose variable another loop of the kernel also has (the kernel
// sets it from the thread index at its top, where the other loop would move it); a loop that shares an
// array of the host staged in the kernel with the code beside it (each thread holds its own buffer); a loop
// that nested_parallelization_is_unsafe names, or whose kernel the dispatchers would then refuse (a statement
// beside it, which only the first thread along the new dimension runs, writes what other threads use, or
// a value each thread holds for itself that the other threads then read: kernel_thread_guards.h); a block
// size outside the runtime's threads along the new dimension (1..1024,
// for CUDA 1..64 along Z); a block (the block sizes of the kernel's dimensions down to the new one, 32 or
// 64, 8 and 4 where "block_size" is absent) above 1024 threads; a constant trip count above 2^31 - 1, which
// the kernel's int indices cannot hold. A grid longer than the runtime takes along the new dimension is no
// refusal: the kernel-map dispatchers launch it in pieces.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "krel/ir/structured/gpu_schedule.h"
#include "krel/targets/gpu/gpu_launch_limits.h"
#include "krel/transformations/transformation.h"

namespace krel::structured_control_flow {
class StructuredLoop;
}

namespace krel::gpu {

// Tag: a kernel-map schedule tag (cuda::ScheduleType_CUDA, rocm::ScheduleType_ROCM) and the class name.
template <class Tag> class GPUParallelizeNestedMap : public transformations::Transformation {
public:
    GPUParallelizeNestedMap(structured_control_flow::StructuredLoop& loop, std::uint64_t block_size);

    std::string name() const override { return Tag::name; }
    bool can_be_applied(builder::StructuredKRELBuilder& builder,
                        analysis::AnalysisManager& analysis_manager) override;
    // The schedule Tag's value, Offloader, "dimension" the parent's plus one and "block_size". The
    // parent's dimension read as can_be_applied reads it; InvalidKRELException "Parent loop is Z
    // dimension, cannot parallelize nested map." for one outside 0..1, the loop unchanged.
    void apply(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager) override;
    // "parameters": {"block_size": the number}; "subgraph" "0" the loop.
    void to_json(nlohmann::json& j) const override;
    // "subgraph"/"0"/"element_id" and "parameters"/"block_size" through the checked readers; an unknown
    // id or another element than a loop: InvalidTransformationDescriptionException "Element with ID <id>
    // is not a loop.".
    static GPUParallelizeNestedMap from_json(builder::StructuredKRELBuilder& builder,
                                             const nlohmann::json& j);

    structured_control_flow::StructuredLoop& loop() const { return loop_; }
    std::uint64_t block_size() const { return block_size_; }

private:
    structured_control_flow::StructuredLoop& loop_;
    std::uint64_t block_size_;
};

struct CUDANestedMapTag : cuda::ScheduleType_CUDA {
    static constexpr const char* name = "CUDAParallelizeNestedMap";
    static constexpr const LaunchLimits* limits = &kCUDALaunchLimits;
};
struct ROCMNestedMapTag : rocm::ScheduleType_ROCM {
    static constexpr const char* name = "ROCMParallelizeNestedMap";
    static constexpr const LaunchLimits* limits = &kHIPLaunchLimits;
};

}  // namespace krel::gpu

namespace krel::transformations {

using CUDAParallelizeNestedMap = gpu::GPUParallelizeNestedMap<gpu::CUDANestedMapTag>;
using ROCMParallelizeNestedMap = gpu::GPUParallelizeNestedMap<gpu::ROCMNestedMapTag>;

}  // namespace krel::transformations
