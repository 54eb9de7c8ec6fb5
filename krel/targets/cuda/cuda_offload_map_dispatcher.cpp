/*
 * Turns "CUDA_Offload" maps into CUDA kernels by giving the shared offload runtime the CUDA target
 * table and the warp size. The class adds only the construction and the instrumentation record;
 * the kernel itself is written by the base classes.
 */
#include "krel/targets/cuda/cuda_offload_map_dispatcher.h"

#include <memory>

#include "krel/codegen/dispatcher_registries.h"
#include "krel/ir/structured/gpu_schedule.h"
#include "krel/targets/cuda/cuda_map_dispatcher.h"

namespace krel::cuda {

// A function and not a constant because the offload runtime takes its address; the reduce
// dispatcher passes the same one, so both kinds of kernel agree on the warp.
int cuda_warp_size() {
    return 32;
}

CUDAOffloadMapDispatcher::CUDAOffloadMapDispatcher(codegen::LanguageExtension& language_extension,
                                                   StructuredKREL& function,
                                                   analysis::AnalysisManager& analysis_manager,
                                                   structured_control_flow::Map& map,
                                                   codegen::InstrumentationPlan& instrumentation_plan,
                                                   codegen::ArgCapturePlan& capture_plan)
    : GPUOffloadRuntime(cuda_kernel_target(), &cuda_warp_size, language_extension, function, analysis_manager,
                        map, instrumentation_plan, capture_plan) {}

codegen::InstrumentationInfo CUDAOffloadMapDispatcher::instrumentation_info() const {
    // The record names the target "CUDA", the same as for plain "CUDA" maps, so the target alone
    // does not tell the two schedules apart.
    return loop_instrumentation_info(TargetType_CUDA, true, codegen::InstrumentationEventType::CUDA);
}

void register_cuda_offload_map_dispatcher() {
    // Files the dispatcher only; the register accumulators are registered by
    // register_cuda_map_dispatcher() and register_cuda_plugin().
    codegen::MapDispatcherRegistry::instance().register_map_dispatcher(
        ScheduleType_CUDA_Offload::value(),
        [](codegen::LanguageExtension& language, StructuredKREL& function, analysis::AnalysisManager& manager,
           structured_control_flow::Map& map, codegen::InstrumentationPlan& instrumentation,
           codegen::ArgCapturePlan& capture) -> std::unique_ptr<codegen::NodeDispatcher> {
            return std::make_unique<CUDAOffloadMapDispatcher>(language, function, manager, map,
                                                              instrumentation, capture);
        });
}

}  // namespace krel::cuda
