/*
 * Turns "CUDA_Offload" reductions into CUDA kernels, with the same target table and warp size as
 * the offload maps. What it adds to them is the expression with which the lanes of a warp exchange
 * partial values, which the shared reduce dispatcher gets through a virtual call.
 */
#include "krel/targets/cuda/cuda_offload_reduce_dispatcher.h"

#include <memory>

#include "krel/codegen/dispatcher_registries.h"
#include "krel/ir/structured/gpu_schedule.h"
#include "krel/targets/cuda/cuda_map_dispatcher.h"
#include "krel/targets/cuda/cuda_offload_map_dispatcher.h"

namespace krel::cuda {

CUDAOffloadReduceDispatcher::CUDAOffloadReduceDispatcher(codegen::LanguageExtension& language_extension,
                                                         StructuredKREL& function,
                                                         analysis::AnalysisManager& analysis_manager,
                                                         structured_control_flow::Reduce& reduce,
                                                         codegen::InstrumentationPlan& instrumentation_plan,
                                                         codegen::ArgCapturePlan& capture_plan)
    : GPUOffloadRuntime(cuda_kernel_target(), &cuda_warp_size, language_extension, function, analysis_manager,
                        reduce, instrumentation_plan, capture_plan) {}

codegen::InstrumentationInfo CUDAOffloadReduceDispatcher::instrumentation_info() const {
    return loop_instrumentation_info(TargetType_CUDA, true, codegen::InstrumentationEventType::CUDA);
}

std::string CUDAOffloadReduceDispatcher::warp_shuffle_xor(const std::string& value,
                                                          const std::string& lane_mask) const {
    // The mask has 32 bits set, one for each lane of cuda_warp_size(), and every lane it names has
    // to execute the same shuffle. With value "x" and lane_mask "16" the text is
    // "__shfl_xor_sync(0xffffffff, x, 16)": lane 3 receives the x of lane 19, since 3 xor 16 is
    // 19, and lane 19 that of lane 3. Both texts are pasted in without parentheses, so a comma at
    // their top level would split the argument.
    return "__shfl_xor_sync(0xffffffff, " + value + ", " + lane_mask + ")";
}

void register_cuda_offload_reduce_dispatcher() {
    // The key is the one the offload maps use, but reductions have a registry of their own, so the
    // two entries do not collide.
    codegen::ReduceDispatcherRegistry::instance().register_reduce_dispatcher(
        ScheduleType_CUDA_Offload::value(),
        [](codegen::LanguageExtension& language, StructuredKREL& function, analysis::AnalysisManager& manager,
           structured_control_flow::Reduce& reduce, codegen::InstrumentationPlan& instrumentation,
           codegen::ArgCapturePlan& capture) -> std::unique_ptr<codegen::NodeDispatcher> {
            return std::make_unique<CUDAOffloadReduceDispatcher>(language, function, manager, reduce,
                                                                 instrumentation, capture);
        });
}

}  // namespace krel::cuda
