/*
 * Binds the shared GPU offload dispatcher for maps to ROCm and enters it in the map-dispatcher
 * registry under the ROCM_Offload schedule. The registry calls the lambda with a map and its
 * surroundings, and the base class then generates the kernel from the ROCm target description and
 * the warp size function it was given.
 */
#include "krel/targets/rocm/rocm_offload_map_dispatcher.h"

#include <memory>

#include "krel/codegen/dispatcher_registries.h"
#include "krel/ir/structured/gpu_schedule.h"
#include "krel/targets/rocm/rocm_map_dispatcher.h"
#include "krel/targets/rocm/rocm_wavefront.h"

namespace krel::rocm {

// The address of rocm_wavefront_size is passed, not its result, so building a dispatcher does not
// itself evaluate it here; the first call may run rocminfo.
ROCMOffloadMapDispatcher::ROCMOffloadMapDispatcher(codegen::LanguageExtension& language_extension,
                                                   StructuredKREL& function,
                                                   analysis::AnalysisManager& analysis_manager,
                                                   structured_control_flow::Map& map,
                                                   codegen::InstrumentationPlan& instrumentation_plan,
                                                   codegen::ArgCapturePlan& capture_plan)
    : GPUOffloadRuntime(rocm_kernel_target(), &rocm_wavefront_size, language_extension, function,
                        analysis_manager, map, instrumentation_plan, capture_plan) {}

codegen::InstrumentationInfo ROCMOffloadMapDispatcher::instrumentation_info() const {
    // The target name is ROCM while the event type is CUDA, the enumerator that stands for the GPU
    // event set on both platforms.
    return loop_instrumentation_info(TargetType_ROCM, true, codegen::InstrumentationEventType::CUDA);
}

void register_rocm_offload_map_dispatcher() {
    codegen::MapDispatcherRegistry::instance().register_map_dispatcher(
        ScheduleType_ROCM_Offload::value(),
        [](codegen::LanguageExtension& language, StructuredKREL& function, analysis::AnalysisManager& manager,
           structured_control_flow::Map& map, codegen::InstrumentationPlan& instrumentation,
           codegen::ArgCapturePlan& capture) -> std::unique_ptr<codegen::NodeDispatcher> {
            // The lambda captures nothing: all state of a dispatcher arrives as arguments, so one
            // entry serves any number of maps.
            return std::make_unique<ROCMOffloadMapDispatcher>(language, function, manager, map,
                                                              instrumentation, capture);
        });
}

}  // namespace krel::rocm
