// "CUDA" maps as CUDA kernels (krel/targets/gpu/kernel_map_dispatcher.h): kernel files "cu" launched as
// kernel<<<grid, block>>>(arguments), device pointers "NV_Generic", indices "__tavio_cuda_", at most 48 KiB
// of shared memory per block. Half, BFloat and the 128-bit floating kinds are refused in kernels: nvcc
// compiles none of the spellings the CUDA language extension gives them (__fp16, __bf16, __float128) in
// device code.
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
};

// "CUDA" in the map-dispatcher registry; a key registered before keeps its entry.
void register_cuda_map_dispatcher();

}  // namespace krel::cuda
