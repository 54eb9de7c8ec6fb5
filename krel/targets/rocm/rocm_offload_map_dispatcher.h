// "ROCM_Offload" maps as HIP kernels (krel/targets/gpu/gpu_offload_map_dispatcher.h) with the answers of
// the ROCm kernel maps (rocm_kernel_target): kernel files "rocm.cpp" spelled by the ROCm language
// extension, launched with hipLaunchKernelGGL and checked by check_rocm_kernel_launch_errors, device
// pointers "AMD_Generic" exactly, warps of the wavefront size (rocm_wavefront_size, read once per process).
// The instrumentation record names the target "ROCM" on the GPU event set.
#pragma once

#include "krel/targets/gpu/gpu_offload_map_dispatcher.h"
#include "krel/targets/gpu/gpu_offload_runtime.h"

namespace krel::rocm {

class ROCMOffloadMapDispatcher final
    : public gpu::GPUOffloadRuntime<gpu::GPUOffloadMapDispatcher, structured_control_flow::Map> {
public:
    ROCMOffloadMapDispatcher(codegen::LanguageExtension& language_extension, StructuredKREL& function,
                             analysis::AnalysisManager& analysis_manager, structured_control_flow::Map& map,
                             codegen::InstrumentationPlan& instrumentation_plan,
                             codegen::ArgCapturePlan& capture_plan);

    // The map's id, "map", "ROCM", the GPU event set, its loop statistics and its flop count ("flop") when
    // generated code can evaluate it.
    codegen::InstrumentationInfo instrumentation_info() const override;
};

// "ROCM_Offload" in the map-dispatcher registry; a key registered before keeps its entry.
void register_rocm_offload_map_dispatcher();

}  // namespace krel::rocm
