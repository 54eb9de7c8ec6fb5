// "ROCM_Offload" reductions as HIP kernels (krel/targets/gpu/gpu_offload_reduce_dispatcher.h) with the
// answers of the ROCm offload maps (krel/targets/gpu/gpu_offload_runtime.h): kernel files "rocm.cpp",
// hipLaunchKernelGGL, device pointers "AMD_Generic", warps of the wavefront size, lanes exchanged with
// __shfl_xor_sync over a 64- or 32-lane mask (the run-time library's device header gives that name on HIP
// versions without it).
#pragma once

#include <string>

#include "krel/targets/gpu/gpu_offload_reduce_dispatcher.h"
#include "krel/targets/gpu/gpu_offload_runtime.h"

namespace krel::rocm {

class ROCMOffloadReduceDispatcher final
    : public gpu::GPUOffloadRuntime<gpu::GPUOffloadReduceDispatcher, structured_control_flow::Reduce> {
public:
    ROCMOffloadReduceDispatcher(codegen::LanguageExtension& language_extension, StructuredKREL& function,
                                analysis::AnalysisManager& analysis_manager,
                                structured_control_flow::Reduce& reduce,
                                codegen::InstrumentationPlan& instrumentation_plan,
                                codegen::ArgCapturePlan& capture_plan);

    // The reduction's id, "reduce", "ROCM", the GPU event set, its loop statistics and its flop count
    // ("flop") when generated code can evaluate it.
    codegen::InstrumentationInfo instrumentation_info() const override;
    // "__shfl_xor_sync(" + mask + ", " + value + ", " + lane_mask + ")", the mask "0xffffffffffffffffULL"
    // for wavefronts above 32 lanes, else "0x00000000ffffffffULL".
    std::string warp_shuffle_xor(const std::string& value, const std::string& lane_mask) const override;
};

// "ROCM_Offload" in the reduce-dispatcher registry; a key registered before keeps its entry.
void register_rocm_offload_reduce_dispatcher();

}  // namespace krel::rocm
