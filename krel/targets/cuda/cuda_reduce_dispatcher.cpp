/*
 * Supplies the CUDA answers and generated text that the shared GPU reduction dispatcher asks for
 * through its virtual methods. The class adds no state of its own: the constructor hands its
 * references to the base, and the methods return fixed CUDA values or print into the stream or
 * factory they are given. Control arrives through the reduce-dispatcher registry, whose entry for
 * the CUDA schedule builds one dispatcher per request, so registration has to come before such a
 * reduction is looked up.
 */
#include "krel/targets/cuda/cuda_reduce_dispatcher.h"

#include <memory>

#include "krel/codegen/code_snippet_factory.h"
#include "krel/codegen/dispatcher_registries.h"
#include "krel/codegen/instrumentation_info.h"
#include "krel/codegen/instrumentation_plan.h"
#include "krel/codegen/language_extensions/device_language_extension.h"
#include "krel/ir/structured/gpu_schedule.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/targets/cuda/cuda_error_checks.h"
#include "krel/targets/cuda/cuda_map_dispatcher.h"
#include "krel/text/pretty_printer.h"

namespace krel::cuda {

CUDAReduceDispatcher::CUDAReduceDispatcher(codegen::LanguageExtension& language_extension,
                                           StructuredKREL& function,
                                           analysis::AnalysisManager& analysis_manager,
                                           structured_control_flow::Reduce& reduce,
                                           codegen::InstrumentationPlan& instrumentation_plan,
                                           codegen::ArgCapturePlan& capture_plan)
    : GPUReduceDispatcher(language_extension, function, analysis_manager, reduce, instrumentation_plan,
                          capture_plan) {}

// The registry key at the end is this same value; the two have to change together.
std::string CUDAReduceDispatcher::schedule_value() const {
    return ScheduleType_CUDA::value();
}

StringEnum CUDAReduceDispatcher::target_type() const {
    return TargetType_CUDA;
}

// Each call builds a new extension over the same function, and the caller owns it.
std::unique_ptr<codegen::LanguageExtension> CUDAReduceDispatcher::create_device_language_extension() const {
    return std::make_unique<codegen::CUDALanguageExtension>(function_, "");
}

// An exact, case-sensitive match on the storage text; a storage with another value counts as no
// device pointer.
bool CUDAReduceDispatcher::is_device_pointer_storage(const types::StorageType& storage) const {
    return storage.value() == "NV_Generic";
}

std::string CUDAReduceDispatcher::device_trap() const {
    return cuda_kernel_target().trap;
}

std::string CUDAReduceDispatcher::kernel_file_extension() const {
    return "cu";
}

void CUDAReduceDispatcher::emit_kernel_includes(codegen::CodeSnippetFactory& factory) const {
    factory.add_global("#include <cstdio>");
    factory.add_global("#include <math.h>");
}

void CUDAReduceDispatcher::emit_library_preamble(codegen::PrettyPrinter&) const {}

void CUDAReduceDispatcher::emit_kernel_call(codegen::PrettyPrinter& printer, const std::string& kernel_name,
                                            symbolic::Expression& grid_size, symbolic::Expression& block_size,
                                            std::vector<std::string>& call_arguments) {
    // The braces keep anything the launch check declares local to this launch, so two launches in
    // one function do not clash.
    printer << "{" << std::endl;
    printer.changeIndent(4);
    // The launch is one-dimensional, with y and z fixed at 1. The inner parentheses make the cast
    // cover the whole printed expression: a grid of n + 1 becomes (int)(n + 1), not (int)n + 1.
    printer << kernel_name << "<<<dim3((int)(" << language_extension_.expression(grid_size)
            << "), (int)(1), (int)(1)), dim3((int)(" << language_extension_.expression(block_size)
            << "), (int)(1), (int)(1))>>>(";
    // The separator precedes each argument but the first: a and b print as "(a, b)", and an empty
    // list as "()".
    for (std::size_t k = 0; k < call_arguments.size(); ++k) {
        printer << (k == 0 ? "" : ", ") << call_arguments[k];
    }
    printer << ");" << std::endl;
    // Printed after the launch because it inspects the outcome of that launch; the flag tells it
    // whether the plan instruments this reduction.
    check_cuda_kernel_launch_errors(printer, language_extension_,
                                    instrumentation_plan_.should_instrument(reduce_));
    printer.changeIndent(-4);
    printer << "}" << std::endl;
}

void register_cuda_reduce_dispatcher() {
    // The lambda captures nothing and forwards its references, so the entry itself keeps no
    // function or plan alive.
    codegen::ReduceDispatcherRegistry::instance().register_reduce_dispatcher(
        ScheduleType_CUDA::value(),
        [](codegen::LanguageExtension& language, StructuredKREL& function, analysis::AnalysisManager& manager,
           structured_control_flow::Reduce& reduce, codegen::InstrumentationPlan& instrumentation,
           codegen::ArgCapturePlan& capture) -> std::unique_ptr<codegen::NodeDispatcher> {
            return std::make_unique<CUDAReduceDispatcher>(language, function, manager, reduce,
                                                          instrumentation, capture);
        });
}

}  // namespace krel::cuda
