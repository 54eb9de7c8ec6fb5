/*
 * Answers the questions that the shared GPU reduction dispatcher leaves open for HIP: schedule,
 * target, device language, pointer storage, file extension, includes and the launch statement. The
 * base drives the generation and calls these overrides; they keep no state of their own. Host code
 * and kernel file are separate outputs, which is why the HIP header is written for each.
 */
#include "krel/targets/rocm/rocm_reduce_dispatcher.h"

#include <memory>

#include "krel/codegen/code_snippet_factory.h"
#include "krel/codegen/dispatcher_registries.h"
#include "krel/codegen/instrumentation_info.h"
#include "krel/codegen/language_extensions/device_language_extension.h"
#include "krel/ir/structured/gpu_schedule.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/targets/rocm/rocm_error_checks.h"
#include "krel/targets/rocm/rocm_map_dispatcher.h"
#include "krel/text/pretty_printer.h"

namespace krel::rocm {

ROCMReduceDispatcher::ROCMReduceDispatcher(codegen::LanguageExtension& language_extension,
                                           StructuredKREL& function,
                                           analysis::AnalysisManager& analysis_manager,
                                           structured_control_flow::Reduce& reduce,
                                           codegen::InstrumentationPlan& instrumentation_plan,
                                           codegen::ArgCapturePlan& capture_plan)
    : GPUReduceDispatcher(language_extension, function, analysis_manager, reduce, instrumentation_plan,
                          capture_plan) {}

// The same value is the registry key below; the two have to change together.
std::string ROCMReduceDispatcher::schedule_value() const {
    return ScheduleType_ROCM::value();
}

StringEnum ROCMReduceDispatcher::target_type() const {
    return TargetType_ROCM;
}

// Each call builds a new extension over the dispatcher's function and hands its ownership to the
// caller.
std::unique_ptr<codegen::LanguageExtension> ROCMReduceDispatcher::create_device_language_extension() const {
    return std::make_unique<codegen::ROCMLanguageExtension>(function_, "");
}

bool ROCMReduceDispatcher::is_device_pointer_storage(const types::StorageType& storage) const {
    // The comparison is exact, so a storage type whose name merely begins with these characters
    // does not count as a device pointer.
    return storage.value() == "AMD_Generic";
}

std::string ROCMReduceDispatcher::device_trap() const {
    // Taken from the description the ROCm maps use, so maps and reductions trap alike.
    return rocm_kernel_target().trap;
}

std::string ROCMReduceDispatcher::kernel_file_extension() const {
    return "rocm.cpp";
}

// These go to the host side, where the launch is compiled; the kernel file gets its include from
// emit_library_preamble.
void ROCMReduceDispatcher::emit_kernel_includes(codegen::CodeSnippetFactory& factory) const {
    factory.add_global("#include <cstdio>");
    factory.add_global("#include <hip/hip_runtime.h>");
}

void ROCMReduceDispatcher::emit_library_preamble(codegen::PrettyPrinter& kernel) const {
    kernel << "#include <hip/hip_runtime.h>" << std::endl << std::endl;
}

// Kernel "k" with grid size N, block size 64 and arguments a, b gives "hipLaunchKernelGGL(k,
// dim3((int)(N), (int)(1), (int)(1)), dim3((int)(64), (int)(1), (int)(1)), 0, 0, a, b);" and then
// the error check.
void ROCMReduceDispatcher::emit_kernel_call(codegen::PrettyPrinter& printer, const std::string& kernel_name,
                                            symbolic::Expression& grid_size, symbolic::Expression& block_size,
                                            std::vector<std::string>& call_arguments) {
    // The braces give the launch and its check a scope, so that names declared inside cannot
    // collide with those of another launch in the same function.
    printer << "{" << std::endl;
    printer.changeIndent(4);
    // The first dim3 counts blocks, the second the threads in a block; only x is used. The two
    // zeros ask for no dynamic shared memory and the default stream. The casts bring the size
    // expressions to int.
    printer << "hipLaunchKernelGGL(" << kernel_name << ", dim3((int)("
            << language_extension_.expression(grid_size) << "), (int)(1), (int)(1)), dim3((int)("
            << language_extension_.expression(block_size) << "), (int)(1), (int)(1)), 0, 0";
    // Every argument brings its own leading comma, so an empty list still closes into a valid
    // call. The order must match the kernel's parameters.
    for (const std::string& argument : call_arguments) {
        printer << ", " << argument;
    }
    printer << ");" << std::endl;
    // Follows the launch directly, so no other runtime call comes between the launch and the query
    // of its error.
    check_rocm_kernel_launch_errors(printer, language_extension_);
    // Takes back the indent of 4 set above; without it, all later host code would be shifted.
    printer.changeIndent(-4);
    printer << "}" << std::endl;
}

void register_rocm_reduce_dispatcher() {
    codegen::ReduceDispatcherRegistry::instance().register_reduce_dispatcher(
        ScheduleType_ROCM::value(),
        [](codegen::LanguageExtension& language, StructuredKREL& function, analysis::AnalysisManager& manager,
           structured_control_flow::Reduce& reduce, codegen::InstrumentationPlan& instrumentation,
           codegen::ArgCapturePlan& capture) -> std::unique_ptr<codegen::NodeDispatcher> {
            return std::make_unique<ROCMReduceDispatcher>(language, function, manager, reduce,
                                                          instrumentation, capture);
        });
}

}  // namespace krel::rocm
