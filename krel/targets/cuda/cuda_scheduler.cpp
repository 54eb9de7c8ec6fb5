/*
 * Configures the generic GPU scheduler for CUDA through one constant descriptor, which holds the
 * schedule name, warp width, launch limits and two factory functions for the offload
 * transformation and the transfer extraction pass.
 */
#include "krel/targets/cuda/cuda_scheduler.h"

#include <memory>

#include "krel/passes/pass.h"
#include "krel/targets/gpu/gpu_launch_limits.h"
#include "krel/targets/gpu/passes/transfer_extraction_passes.h"
#include "krel/targets/gpu/transformations/cuda_transform.h"

namespace krel::passes::scheduler {

namespace {

// A new transformation per loop, owned by the caller; the loop is passed on by reference and has
// to outlive it.
std::unique_ptr<transformations::Transformation> cuda_offload(structured_control_flow::StructuredLoop& loop,
                                                              int block_size, bool allow_dynamic_sizes) {
    return std::make_unique<cuda::CUDATransform>(loop, block_size, allow_dynamic_sizes);
}

std::unique_ptr<Pass> cuda_transfer_extraction() {
    return std::make_unique<cuda::CudaLibraryNodeTransferExtractionPass>();
}

const GPUSchedulerTarget cuda_scheduler_target{
    .threads = {.schedule_value = "CUDA", .warp = 32, .limits = &gpu::kCUDALaunchLimits},
    .nested_target = GPUTarget::CUDA,
    .offload = &cuda_offload,
    .transfer_extraction = &cuda_transfer_extraction,
};

}  // namespace

// The descriptor has static storage duration, so it stays valid for as long as a scheduler exists.
CUDAScheduler::CUDAScheduler() : GPUScheduler(cuda_scheduler_target) {}

}  // namespace krel::passes::scheduler
