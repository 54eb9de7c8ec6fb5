// "CUDA" maps as CUDA kernels (krel/targets/gpu/kernel_map_dispatcher.h): kernel files "cu" launched as
// kernel<<<grid, block>>>(arguments), device pointers "NV_Generic", indices "__tavio_cuda_", at most 48 KiB
// of shared memory per block. Half, BFloat and the 128-bit floating kinds are refused in kernels: nvcc
// compiles none of the spellings the CUDA language extension gives them (__fp16, __bf16, __float128) in
// device code. The instrumentation record names the target "CUDA" on the GPU event set.
#pragma once

#include "krel/targets/gpu/kernel_map_dispatcher.h"

namespace krel::cuda {

const gpu::KernelMapTarget& cuda_kernel_target();

class CUDAMapDispatcher final : public gpu::KernelMapDispatcher {
public:
    CUDAMapDispatcher(codegen::LanguageExtension& language_extension, StructuredKREL& function,
                      analysis::AnalysisManager& analysis_manager, structured_control_flow::Map& map,
                      codegen::InstrumentationPlan& instrumentation_plan,
                      codegen::ArgCapturePlan& capture_plan);

    // The map's id, "map", "CUDA", the GPU event set, its loop statistics and its flop count ("flop",
    // spelled by the host-side extension) when generated code can evaluate it.
    codegen::InstrumentationInfo instrumentation_info() const override;
};

// "CUDA" in the map-dispatcher registry; a key registered before keeps its entry.
void register_cuda_map_dispatcher();

}  // namespace krel::cuda
