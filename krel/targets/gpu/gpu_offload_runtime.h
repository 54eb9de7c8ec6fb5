// The runtime's answers to the offload dispatchers' hooks (gpu_offload_kernel_dispatcher.h), written once
// over the runtime's kernel-map record (kernel_map_dispatcher.h) and its warp size, so that the CUDA and
// ROCm map and reduce dispatchers each add only their constructor and their instrumentation record: the
// launch in the record's form, the record's device language (one object, built at construction on the
// function, for the whole kernel), device pointers of exactly the record's storage, the record's file
// extension and launch check.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "krel/codegen/language_extensions/language_extension.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/types/storage_type.h"
#include "krel/targets/gpu/kernel_map_dispatcher.h"

namespace krel::gpu {

// Base: GPUOffloadMapDispatcher or the reduce dispatcher; Node: the loop kind it takes.
template <class Base, class Node> class GPUOffloadRuntime : public Base {
public:
    GPUOffloadRuntime(const KernelMapTarget& target, int (*warp_size)(),
                      codegen::LanguageExtension& language_extension, StructuredKREL& function,
                      analysis::AnalysisManager& analysis_manager, Node& node,
                      codegen::InstrumentationPlan& instrumentation_plan,
                      codegen::ArgCapturePlan& capture_plan)
        : Base(language_extension, function, analysis_manager, node, instrumentation_plan, capture_plan),
          target_(target), warp_size_(warp_size), kernel_language_(target.device_extension(function)) {}

    void dispatch_kernel_call(codegen::PrettyPrinter& main, const std::string& kernel_name,
                              symbolic::Expression& grid_x, symbolic::Expression& grid_y,
                              symbolic::Expression& grid_z, symbolic::Expression& block_x,
                              symbolic::Expression& block_y, symbolic::Expression& block_z,
                              std::vector<std::string>& arguments) override {
        this->write_launch_block(main, kernel_name, {grid_x, grid_y, grid_z}, {block_x, block_y, block_z},
                                 arguments);
    }
    codegen::LanguageExtension& create_kernel_language_extension() override { return *kernel_language_; }
    int get_warp_size() const override { return warp_size_(); }
    bool is_device_pointer_storage(const types::StorageType& storage) const override {
        return storage.value() == target_.device_storage;
    }
    std::string kernel_file_extension() const override { return target_.file_extension; }
    void dispatch_kernel_launch_error_check(codegen::PrettyPrinter& printer,
                                            const codegen::LanguageExtension& extension,
                                            bool instrumented) override {
        target_.launch_check(printer, extension, instrumented);
    }

protected:
    const KernelMapTarget& kernel_target() const override { return target_; }

private:
    const KernelMapTarget& target_;
    int (*warp_size_)();
    std::unique_ptr<codegen::LanguageExtension> kernel_language_;
};

}  // namespace krel::gpu
