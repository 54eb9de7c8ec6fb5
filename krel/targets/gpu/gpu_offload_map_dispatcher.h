// Offloaded maps ("CUDA_Offload", "ROCM_Offload") as GPU code
// (krel/targets/gpu/gpu_offload_kernel_dispatcher.h): the outermost offloaded loop of a nest becomes a
// kernel, and a map nested in an offloaded loop becomes the coverage loop of its level inside that kernel.
// The CUDA and ROCm subclasses give the runtime's hooks and the instrumentation record.
//
// Kernel locals are declared and allocated once per thread at the top of the kernel, before the coverage
// loop; those with deallocation 1 are freed once per thread after it. Nested maps declare and free nothing.
#pragma once

#include <string>
#include <vector>

#include "krel/targets/gpu/gpu_offload_kernel_dispatcher.h"

namespace krel::structured_control_flow {
class Map;
}

namespace krel::gpu {

class GPUOffloadMapDispatcher : public GPUOffloadKernelDispatcher {
public:
    GPUOffloadMapDispatcher(codegen::LanguageExtension& language_extension, StructuredKREL& function,
                            analysis::AnalysisManager& analysis_manager, structured_control_flow::Map& map,
                            codegen::InstrumentationPlan& instrumentation_plan,
                            codegen::ArgCapturePlan& capture_plan);

    codegen::InstrumentationInfo instrumentation_info() const override = 0;

    // The device code of the map: the kernel locals (outermost map only), its coverage loop with the
    // induction variable and the guard, the body, and the frees of the locals. The map's own induction
    // variable and count are read from the map.
    void dispatch_kernel_body(codegen::CodeSnippetFactory& factory, codegen::PrettyPrinter& printer,
                              symbolic::Symbol indvar, std::vector<std::string>& locals,
                              symbolic::Expression& num_iterations) override;

protected:
    structured_control_flow::Map& map_;
};

}  // namespace krel::gpu
