/*
 * Binds the shared GPU offload dispatcher for reductions to ROCm and registers it under the
 * ROCM_Offload schedule. The kernel target and wavefront function are those of the offload maps;
 * what reductions add is the spelling of the lane exchange, whose mask has to agree with the warp
 * size the base reports.
 */
#include "krel/targets/rocm/rocm_offload_reduce_dispatcher.h"

#include <memory>

#include "krel/codegen/dispatcher_registries.h"
#include "krel/ir/structured/gpu_schedule.h"
#include "krel/targets/rocm/rocm_map_dispatcher.h"
#include "krel/targets/rocm/rocm_wavefront.h"

namespace krel::rocm {

ROCMOffloadReduceDispatcher::ROCMOffloadReduceDispatcher(codegen::LanguageExtension& language_extension,
                                                         StructuredKREL& function,
                                                         analysis::AnalysisManager& analysis_manager,
                                                         structured_control_flow::Reduce& reduce,
                                                         codegen::InstrumentationPlan& instrumentation_plan,
                                                         codegen::ArgCapturePlan& capture_plan)
    : GPUOffloadRuntime(rocm_kernel_target(), &rocm_wavefront_size, language_extension, function,
                        analysis_manager, reduce, instrumentation_plan, capture_plan) {}

codegen::InstrumentationInfo ROCMOffloadReduceDispatcher::instrumentation_info() const {
    // As with the maps, the record says ROCM but counts with the event set named CUDA.
    return loop_instrumentation_info(TargetType_ROCM, true, codegen::InstrumentationEventType::CUDA);
}

// Builds the text of an expression and emits nothing itself. Both operands are pasted without
// parentheses, so a comma at their top level would become a further argument. With 64 lanes, value
// "acc" and lane mask "16" give "__shfl_xor_sync(0xffffffffffffffffULL, acc, 16)".
std::string ROCMOffloadReduceDispatcher::warp_shuffle_xor(const std::string& value,
                                                          const std::string& lane_mask) const {
    // One bit per lane takes part: a warp size of 64 sets all 64 bits, 32 only the lower half.
    // Both literals keep the ULL suffix, so the argument's type does not change with the
    // wavefront.
    const char* mask = get_warp_size() > 32 ? "0xffffffffffffffffULL" : "0x00000000ffffffffULL";
    return std::string("__shfl_xor_sync(") + mask + ", " + value + ", " + lane_mask + ")";
}

void register_rocm_offload_reduce_dispatcher() {
    codegen::ReduceDispatcherRegistry::instance().register_reduce_dispatcher(
        ScheduleType_ROCM_Offload::value(),
        [](codegen::LanguageExtension& language, StructuredKREL& function, analysis::AnalysisManager& manager,
           structured_control_flow::Reduce& reduce, codegen::InstrumentationPlan& instrumentation,
           codegen::ArgCapturePlan& capture) -> std::unique_ptr<codegen::NodeDispatcher> {
            return std::make_unique<ROCMOffloadReduceDispatcher>(language, function, manager, reduce,
                                                                 instrumentation, capture);
        });
}

}  // namespace krel::rocm
