/*
 * Describes ROCm to the shared kernel-map dispatcher as a table of strings, limits and function
 * pointers, and registers a dispatcher built on that table. The shared base class does the work of
 * emitting kernels; this code supplies what differs for HIP. Registration makes the factory
 * available under the ROCM schedule value, and the table itself is built when it is first asked
 * for.
 */
#include "krel/targets/rocm/rocm_map_dispatcher.h"

#include <memory>

#include "krel/analysis/gpu_nest_analysis.h"
#include "krel/codegen/dispatcher_registries.h"
#include "krel/codegen/language_extensions/device_language_extension.h"
#include "krel/ir/structured/gpu_schedule.h"
#include "krel/targets/gpu/kernel_register_accumulators.h"
#include "krel/targets/rocm/rocm_error_checks.h"

namespace krel::rocm {

namespace {

// Adapts the launch check to the signature of the table's launch_check entry; the flag is ignored
// because the debug switch decides which checks are printed.
void rocm_launch_check(codegen::PrettyPrinter& printer, const codegen::LanguageExtension& extension, bool) {
    check_rocm_kernel_launch_errors(printer, extension);
}

}  // namespace

const gpu::KernelMapTarget& rocm_kernel_target() {
    // Static, so the reference handed to each dispatcher stays valid until the program ends.
    // Designated initialisers must keep the order in which the struct declares its fields. The
    // analysis entries are all instantiated for ScheduleType_ROCM; mixing in another schedule type
    // would make nest queries look for the wrong maps.
    static const gpu::KernelMapTarget target{
        .schedule_value = "ROCM",
        .index_prefix = "__tavio_hip_",
        .thread_index_container_prefix = "_hip_thread_idx_",
        .device_storage = "AMD_Generic",
        .file_extension = "rocm.cpp",
        .global_lines = {"#include <cstdio>", "#include <hip/hip_runtime.h>"},
        .kernel_file_includes = {"#include <hip/hip_runtime.h>"},
        .triple_chevron_launch = false,
        .trap = "__builtin_trap()",
        .shared_memory_limit = 64 * 1024,
        .launch_limits = gpu::kHIPLaunchLimits,
        .refused_element_types = {types::PrimitiveType::BFloat},
        .device_compiler = "hipcc",
        .is_outermost = &gpu::is_outermost_gpu_map<ScheduleType_ROCM>,
        .maps = &gpu::get_gpu_maps<ScheduleType_ROCM>,
        .indvars = &gpu::get_gpu_indvars<ScheduleType_ROCM>,
        .iterations = &gpu::find_nested_gpu_iterations<ScheduleType_ROCM>,
        .block_size = &gpu::find_nested_gpu_blocksize<ScheduleType_ROCM>,
        .device_extension = [](const Function& function) -> std::unique_ptr<codegen::LanguageExtension> {
            // Each call makes a fresh extension for the given function, owned by the caller.
            return std::make_unique<codegen::ROCMLanguageExtension>(function, "");
        },
        .launch_check = &rocm_launch_check,
    };
    return target;
}

ROCMMapDispatcher::ROCMMapDispatcher(codegen::LanguageExtension& language_extension, StructuredKREL& function,
                                     analysis::AnalysisManager& analysis_manager,
                                     structured_control_flow::Map& map,
                                     codegen::InstrumentationPlan& instrumentation_plan,
                                     codegen::ArgCapturePlan& capture_plan)
    : KernelMapDispatcher(rocm_kernel_target(), language_extension, function, analysis_manager, map,
                          instrumentation_plan, capture_plan) {}

codegen::InstrumentationInfo ROCMMapDispatcher::instrumentation_info() const {
    // The target is ROCM but the event type is CUDA, the one used for GPU events on this path as
    // well.
    return loop_instrumentation_info(TargetType_ROCM, true, codegen::InstrumentationEventType::CUDA);
}

void register_rocm_map_dispatcher() {
    // Kernel maps rely on the register accumulators, so their registration is bundled here and
    // callers need no separate step.
    gpu::register_kernel_register_accumulators();
    // The lambda captures nothing; all it needs arrives as arguments when a map is dispatched.
    codegen::MapDispatcherRegistry::instance().register_map_dispatcher(
        ScheduleType_ROCM::value(),
        [](codegen::LanguageExtension& language, StructuredKREL& function, analysis::AnalysisManager& manager,
           structured_control_flow::Map& map, codegen::InstrumentationPlan& instrumentation,
           codegen::ArgCapturePlan& capture) -> std::unique_ptr<codegen::NodeDispatcher> {
            return std::make_unique<ROCMMapDispatcher>(language, function, manager, map, instrumentation,
                                                       capture);
        });
}

}  // namespace krel::rocm
