// "CUDA_Offload" reductions as CUDA kernels (krel/targets/gpu/gpu_offload_reduce_dispatcher.h) with the
// answers of the CUDA offload maps (krel/targets/gpu/gpu_offload_runtime.h): kernel files "cu", the
// triple-chevron launch, device pointers "NV_Generic", warps of 32 lanes exchanging values with
// __shfl_xor_sync over the full mask.
#pragma once

#include <string>

#include "krel/targets/gpu/gpu_offload_reduce_dispatcher.h"
#include "krel/targets/gpu/gpu_offload_runtime.h"

namespace krel::cuda {

class CUDAOffloadReduceDispatcher final
    : public gpu::GPUOffloadRuntime<gpu::GPUOffloadReduceDispatcher, structured_control_flow::Reduce> {
public:
    CUDAOffloadReduceDispatcher(codegen::LanguageExtension& language_extension, StructuredKREL& function,
                                analysis::AnalysisManager& analysis_manager,
                                structured_control_flow::Reduce& reduce,
                                codegen::InstrumentationPlan& instrumentation_plan,
                                codegen::ArgCapturePlan& capture_plan);

    // The reduction's id, "reduce", "CUDA", the GPU event set, its loop statistics and its flop count
    // ("flop") when generated code can evaluate it.
    codegen::InstrumentationInfo instrumentation_info() const override;
    // "__shfl_xor_sync(0xffffffff, " + value + ", " + lane_mask + ")".
    std::string warp_shuffle_xor(const std::string& value, const std::string& lane_mask) const override;
};

// "CUDA_Offload" in the reduce-dispatcher registry; a key registered before keeps its entry.
void register_cuda_offload_reduce_dispatcher();

}  // namespace krel::cuda
