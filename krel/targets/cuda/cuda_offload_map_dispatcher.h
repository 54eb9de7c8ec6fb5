// "CUDA_Offload" maps as CUDA kernels (krel/targets/gpu/gpu_offload_map_dispatcher.h) with the answers of
// the CUDA kernel maps (cuda_kernel_target): kernel files "cu" spelled by the CUDA language extension,
// launched as kernel<<<grid, block>>>(arguments) and checked by check_cuda_kernel_launch_errors, device
// pointers "NV_Generic" exactly, warps of 32 threads.
#pragma once

#include "krel/targets/gpu/gpu_offload_map_dispatcher.h"
#include "krel/targets/gpu/gpu_offload_runtime.h"

namespace krel::cuda {

class CUDAOffloadMapDispatcher final
    : public gpu::GPUOffloadRuntime<gpu::GPUOffloadMapDispatcher, structured_control_flow::Map> {
public:
    CUDAOffloadMapDispatcher(codegen::LanguageExtension& language_extension, StructuredKREL& function,
                             analysis::AnalysisManager& analysis_manager, structured_control_flow::Map& map,
                             codegen::InstrumentationPlan& instrumentation_plan,
                             codegen::ArgCapturePlan& capture_plan);

    // The map's id, "map", "CUDA", the GPU event set, its loop statistics and its flop count ("flop") when
    // generated code can evaluate it.
    codegen::InstrumentationInfo instrumentation_info() const override;
};

// The warp of every CUDA device: 32.
int cuda_warp_size();

// "CUDA_Offload" in the map-dispatcher registry; a key registered before keeps its entry.
void register_cuda_offload_map_dispatcher();

}  // namespace krel::cuda
