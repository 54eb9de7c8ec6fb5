/*
 * Supplies what the shared kernel-map dispatcher needs to know about CUDA, as one table of names,
 * limits and functions, and files the dispatcher for the "CUDA" schedule. A map of that schedule
 * reaches the registered factory, which builds a dispatcher whose base class reads the table to
 * write and launch the kernel. The offload dispatchers are built on the same table.
 */
#include "krel/targets/cuda/cuda_map_dispatcher.h"

#include <memory>

#include "krel/analysis/gpu_nest_analysis.h"
#include "krel/codegen/dispatcher_registries.h"
#include "krel/codegen/language_extensions/device_language_extension.h"
#include "krel/ir/structured/gpu_schedule.h"
#include "krel/targets/cuda/cuda_error_checks.h"
#include "krel/targets/gpu/kernel_register_accumulators.h"

namespace krel::cuda {

const gpu::KernelMapTarget& cuda_kernel_target() {
    // Built at the first call and then shared by reference for the rest of the program, so it is
    // ready whenever a dispatcher is constructed. A value changed here also changes the
    // "CUDA_Offload" map and reduction kernels. The shared memory limit is in bytes: 48 * 1024 =
    // 49152.
    static const gpu::KernelMapTarget target{
        .schedule_value = "CUDA",
        .index_prefix = "__tavio_cuda_",
        .thread_index_container_prefix = "_cuda_thread_idx_",
        .device_storage = "NV_Generic",
        .file_extension = "cu",
        .global_lines = {"#include <cstdio>"},
        .kernel_file_includes = {},
        .triple_chevron_launch = true,
        .trap = "__trap()",
        .shared_memory_limit = 48 * 1024,
        .launch_limits = gpu::kCUDALaunchLimits,
        .refused_element_types = {types::PrimitiveType::Half, types::PrimitiveType::BFloat,
                                  types::PrimitiveType::FP128, types::PrimitiveType::PPC_FP128},
        .device_compiler = "nvcc",
        .is_outermost = &gpu::is_outermost_gpu_map<ScheduleType_CUDA>,
        .maps = &gpu::get_gpu_maps<ScheduleType_CUDA>,
        .indvars = &gpu::get_gpu_indvars<ScheduleType_CUDA>,
        .iterations = &gpu::find_nested_gpu_iterations<ScheduleType_CUDA>,
        .block_size = &gpu::find_nested_gpu_blocksize<ScheduleType_CUDA>,
        .device_extension = [](const Function& function) -> std::unique_ptr<codegen::LanguageExtension> {
            // Each call makes a new extension for the function given, and the caller owns it.
            return std::make_unique<codegen::CUDALanguageExtension>(function, "");
        },
        .launch_check = &check_cuda_kernel_launch_errors,
    };
    return target;
}

CUDAMapDispatcher::CUDAMapDispatcher(codegen::LanguageExtension& language_extension, StructuredKREL& function,
                                     analysis::AnalysisManager& analysis_manager,
                                     structured_control_flow::Map& map,
                                     codegen::InstrumentationPlan& instrumentation_plan,
                                     codegen::ArgCapturePlan& capture_plan)
    : KernelMapDispatcher(cuda_kernel_target(), language_extension, function, analysis_manager, map,
                          instrumentation_plan, capture_plan) {}

codegen::InstrumentationInfo CUDAMapDispatcher::instrumentation_info() const {
    // Passes CUDA both as target and as event type; the base class adds what it knows of the loop.
    return loop_instrumentation_info(TargetType_CUDA, true, codegen::InstrumentationEventType::CUDA);
}

void register_cuda_map_dispatcher() {
    // Sequential reductions inside these kernels print through the accumulators, so they are
    // registered together with the dispatcher.
    gpu::register_kernel_register_accumulators();
    // The factory captures nothing and gets everything by argument, so it can stay in the registry
    // for good. The dispatcher it returns belongs to the caller.
    codegen::MapDispatcherRegistry::instance().register_map_dispatcher(
        ScheduleType_CUDA::value(),
        [](codegen::LanguageExtension& language, StructuredKREL& function, analysis::AnalysisManager& manager,
           structured_control_flow::Map& map, codegen::InstrumentationPlan& instrumentation,
           codegen::ArgCapturePlan& capture) -> std::unique_ptr<codegen::NodeDispatcher> {
            return std::make_unique<CUDAMapDispatcher>(language, function, manager, map, instrumentation,
                                                       capture);
        });
}

}  // namespace krel::cuda
