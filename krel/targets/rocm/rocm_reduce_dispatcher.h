// "ROCM" reductions (krel/targets/gpu/gpu_reduce_dispatcher.h): kernel files "rocm.cpp" that open with
// "#include <hip/hip_runtime.h>", launched with hipLaunchKernelGGL, device pointers "AMD_Generic",
// "#include <cstdio>" and "#include <hip/hip_runtime.h>" among the host globals; the record names the target
// "ROCM" on the GPU event set.
#pragma once

#include "krel/targets/gpu/gpu_reduce_dispatcher.h"

namespace krel::rocm {

class ROCMReduceDispatcher final : public gpu::GPUReduceDispatcher {
public:
    ROCMReduceDispatcher(codegen::LanguageExtension& language_extension, StructuredKREL& function,
                         analysis::AnalysisManager& analysis_manager, structured_control_flow::Reduce& reduce,
                         codegen::InstrumentationPlan& instrumentation_plan,
                         codegen::ArgCapturePlan& capture_plan);

    std::string schedule_value() const override;
    StringEnum target_type() const override;
    std::unique_ptr<codegen::LanguageExtension> create_device_language_extension() const override;
    bool is_device_pointer_storage(const types::StorageType& storage) const override;
    std::string kernel_file_extension() const override;
    std::string device_trap() const override;
    void emit_kernel_includes(codegen::CodeSnippetFactory& factory) const override;
    void emit_library_preamble(codegen::PrettyPrinter& kernel) const override;
    void emit_kernel_call(codegen::PrettyPrinter& printer, const std::string& kernel_name,
                          symbolic::Expression& grid_size, symbolic::Expression& block_size,
                          std::vector<std::string>& call_arguments) override;
};

// "ROCM" in the reduce-dispatcher registry; a key registered before keeps its entry.
void register_rocm_reduce_dispatcher();

}  // namespace krel::rocm
