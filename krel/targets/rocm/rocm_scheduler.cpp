/*
 * Describes the ROCm target to the shared GPU loop scheduler through a constant table of values
 * and two factory functions.
 */
#include "krel/targets/rocm/rocm_scheduler.h"

#include <memory>

#include "krel/passes/pass.h"
#include "krel/targets/gpu/gpu_launch_limits.h"
#include "krel/targets/gpu/passes/transfer_extraction_passes.h"
#include "krel/targets/gpu/transformations/rocm_transform.h"

namespace krel::passes::scheduler {

namespace {

// Only builds the transformation for one loop; the caller receives ownership and decides about
// applying it.
std::unique_ptr<transformations::Transformation> rocm_offload(structured_control_flow::StructuredLoop& loop,
                                                              int block_size, bool allow_dynamic_sizes) {
    return std::make_unique<rocm::ROCMTransform>(loop, block_size, allow_dynamic_sizes);
}

std::unique_ptr<Pass> rocm_transfer_extraction() {
    return std::make_unique<rocm::RocmLibraryNodeTransferExtractionPass>();
}

// The warp is the constant 64; rocm_wavefront_size is not asked here. Being at namespace scope,
// the table outlives any scheduler built on it.
const GPUSchedulerTarget rocm_scheduler_target{
    .threads = {.schedule_value = "ROCM", .warp = 64, .limits = &gpu::kHIPLaunchLimits},
    .nested_target = GPUTarget::ROCM,
    .offload = &rocm_offload,
    .transfer_extraction = &rocm_transfer_extraction,
};

}  // namespace

ROCMScheduler::ROCMScheduler() : GPUScheduler(rocm_scheduler_target) {}

}  // namespace krel::passes::scheduler
