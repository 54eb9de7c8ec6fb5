// "CUDA" reductions (krel/targets/gpu/gpu_reduce_dispatcher.h): kernel files "cu" opened by nothing but the
// header's include, launched with kernel<<<grid, block>>>(arguments), device pointers "NV_Generic",
// "#include <cstdio>" and "#include <math.h>" among the host globals; the record names the target "CUDA".
#pragma once

#include "krel/targets/gpu/gpu_reduce_dispatcher.h"

namespace krel::cuda {

class CUDAReduceDispatcher final : public gpu::GPUReduceDispatcher {
public:
    CUDAReduceDispatcher(codegen::LanguageExtension& language_extension, StructuredKREL& function,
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

// "CUDA" in the reduce-dispatcher registry; a key registered before keeps its entry.
void register_cuda_reduce_dispatcher();

}  // namespace krel::cuda
