// "ROCM" maps as HIP kernels (krel/targets/gpu/kernel_map_dispatcher.h): kernel files "rocm.cpp" that
// include <hip/hip_runtime.h>, launched with hipLaunchKernelGGL, device pointers "AMD_Generic", indices
// "__tavio_hip_", at most 64 KiB of shared memory per block; BFloat is refused in kernels (hipcc has no
// __bf16 for the device). The instrumentation record names the target "ROCM" on the GPU event set.
#pragma once

#include "krel/targets/gpu/kernel_map_dispatcher.h"

namespace krel::rocm {

const gpu::KernelMapTarget& rocm_kernel_target();

class ROCMMapDispatcher final : public gpu::KernelMapDispatcher {
public:
    ROCMMapDispatcher(codegen::LanguageExtension& language_extension, StructuredKREL& function,
                      analysis::AnalysisManager& analysis_manager, structured_control_flow::Map& map,
                      codegen::InstrumentationPlan& instrumentation_plan,
                      codegen::ArgCapturePlan& capture_plan);

    // The map's id, "map", "ROCM", the GPU event set, its loop statistics and its flop count ("flop")
    // when generated code can evaluate it.
    codegen::InstrumentationInfo instrumentation_info() const override;
};

// "ROCM" in the map-dispatcher registry; a key registered before keeps its entry.
void register_rocm_map_dispatcher();

}  // namespace krel::rocm
