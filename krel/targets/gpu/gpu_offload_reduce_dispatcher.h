// Offloaded reductions ("CUDA_Offload", "ROCM_Offload") as GPU code, on the kernel steps the offload
// dispatchers share (krel/targets/gpu/gpu_offload_kernel_dispatcher.h): the outermost offloaded loop of a
// nest becomes a kernel, a reduction nested in an offloaded loop the coverage loop of its level inside that
// kernel. The CUDA and ROCm subclasses give the runtime's hooks, the lane exchange and the instrumentation
// record.
//
// The body keeps accumulating into its accumulator c at one slot idx (accumulator_index,
// krel/targets/gpu/gpu_reduction_accumulators.h). Inside the coverage loop a pointer named c, the shadow,
// points idx elements before the thread's private partial, so that the unchanged body accumulates into the
// partial. After the loop the partials are combined level by level: by lane exchanges within a warp
// (WARP, "Register"), by halving trees over the block's shared partial array ("Shared", block levels), and
// by one atomic update per thread ("Global"), or one per block where several blocks reach the slot. A
// result that lands in an enclosing reduction's private partial (its shadow is in scope) is combined
// plainly: that partial is the thread's own. A block's result that only its leader delivers to a slot no
// other block reaches is combined plainly too, with what the slot held, as every other road keeps it.
// Along the axes of the launch that nothing around or inside the reduction spreads over, only the threads
// at index 0 accumulate (their accumulations are guarded as any write) and deliver.
//
// Before any text is written, generation refuses (InvalidKRELException "GPUOffloadReduceDispatcher: ...")
// what the kernel could not run: a strategy at a level that does not hold it, a "partial_container" that is
// no identifier, names a kernel parameter or local, a container not in "NV_Shared" or serves several
// reductions, an accumulator of another element type than 32- and 64-bit integers, Float and Double, an
// accumulator the body does not reach at one slot, and barriers or lane exchanges that the threads of a
// block or the lanes of a warp would not all reach: a "Shared" reduction that combines its partials inside
// a block-level or WARP loop's bounds guard, a WARP reduction inside a WARP loop's guard.
#pragma once

#include <string>
#include <vector>

#include "krel/ir/structured/gpu_schedule.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/symbolic/symbolic.h"
#include "krel/targets/gpu/gpu_offload_kernel_dispatcher.h"

namespace krel::gpu {

class GPUOffloadReduceDispatcher : public GPUOffloadKernelDispatcher {
public:
    GPUOffloadReduceDispatcher(codegen::LanguageExtension& language_extension, StructuredKREL& function,
                               analysis::AnalysisManager& analysis_manager,
                               structured_control_flow::Reduce& reduce,
                               codegen::InstrumentationPlan& instrumentation_plan,
                               codegen::ArgCapturePlan& capture_plan);

    codegen::InstrumentationInfo instrumentation_info() const override = 0;

    // The text of an expression that yields `value` as the lane whose index is this lane's XOR `lane_mask`
    // holds it, executed by every lane of the warp.
    virtual std::string warp_shuffle_xor(const std::string& value, const std::string& lane_mask) const = 0;

    // The device code of the reduction: the kernel locals (outermost only), the partials, the coverage loop
    // with its index, guard, shadows and body, then publish and combine, then the frees of the locals.
    void dispatch_kernel_body(codegen::CodeSnippetFactory& factory, codegen::PrettyPrinter& printer,
                              symbolic::Symbol indvar, std::vector<std::string>& locals,
                              symbolic::Expression& num_iterations) override;

    // ---- The accumulators and the levels around them ----
    // An offloaded Reduce below (above) this one reduces c at WARP, at a block level, at a grid level.
    bool has_nested_warp_reduction(const std::string& container);
    bool has_nested_block_reduction(const std::string& container);
    bool has_enclosing_block_reduction(const std::string& container);
    bool has_enclosing_grid_reduction(const std::string& container);
    // A block-level "Shared" reduction that keeps c in a register during the loop and publishes it into the
    // array after it: nothing nested or enclosing at WARP or block level reduces c.
    bool uses_register_partial(TargetLevel level, const std::string& container);
    // "partial_container" when it is set, else "__tavio_reduce_smem_" + c.
    std::string partials_buffer_name(const std::string& container) const;
    // The parallel size of the level among this loop, its ancestors and its descendants (the last one met
    // wins), 1 where none is at that level.
    symbolic::Expression reduce_block_dim(TargetLevel level);
    symbolic::Expression reduce_block_size_product();
    // threadIdx.x + threadIdx.y * Bx + threadIdx.z * (Bx * By).
    std::string reduce_linear_thread_index(codegen::LanguageExtension& kernel);
    // The distance in that index between neighbours along the level: Bx for y, Bx * By for z, else 1.
    std::string reduce_axis_stride(codegen::LanguageExtension& kernel, TargetLevel level);
    // The thread that holds the block's result: index 0 along this level and along every nested block-level
    // reduction of c.
    std::string block_reduce_leader_condition(codegen::LanguageExtension& kernel,
                                              const std::string& container);
    // Some enclosing offloaded grid-level loop's induction variable is not in the slot's index: blocks that
    // differ along it reach the same slot.
    bool block_result_collides_across_grid(const symbolic::Expression& index);

    // ---- The reduction's text, in the order the body writes it ----
    void dispatch_reduction_declarations(codegen::LanguageExtension& kernel, codegen::PrettyPrinter& printer,
                                         codegen::CodeSnippetFactory& factory, TargetLevel level);
    void dispatch_reduction_shadow(codegen::LanguageExtension& kernel, codegen::PrettyPrinter& printer,
                                   TargetLevel level);
    void dispatch_reduction_publish(codegen::LanguageExtension& kernel, codegen::PrettyPrinter& printer,
                                    TargetLevel level);
    void dispatch_reduction_combine(codegen::LanguageExtension& kernel, codegen::PrettyPrinter& printer,
                                    codegen::CodeSnippetFactory& factory, TargetLevel level);

protected:
    structured_control_flow::Reduce& reduce_;

    // Every refusal above; `kernel` is the plan of the kernel's outermost loop, whose parameters and locals
    // a placed partials array must not name.
    void check_reduction(const KernelPlan& kernel) override;

private:
    void check_partial_container(const KernelPlan& plan, ReduceStrategy strategy);
    void check_uniform_control(TargetLevel level, ReduceStrategy strategy);
    // An enclosing offloaded Reduce of c whose shadow is in scope here, so that the slot seen through c is
    // that reduction's private partial.
    bool target_is_enclosing_partial(const std::string& container);
    std::vector<structured_control_flow::StructuredLoop*> offloaded_ancestors();
    std::vector<structured_control_flow::Reduce*> offloaded_descendant_reductions();
    // The reduction's element type as the kernel spells it, and the accumulator's slot.
    std::string element_spelling(codegen::LanguageExtension& kernel, const std::string& container);
    symbolic::Expression slot_index(const std::string& container);
    void emit_halving_tree(codegen::LanguageExtension& kernel, codegen::PrettyPrinter& printer,
                           TargetLevel level, structured_control_flow::ReductionOperation operation,
                           const std::string& container);
    // The update of the slot by a value: plain into an enclosing partial, else atomicAdd or the run-time
    // library's combine function.
    void emit_slot_update(codegen::LanguageExtension& kernel, codegen::PrettyPrinter& printer,
                          const structured_control_flow::ReductionInfo& reduction, const std::string& target,
                          const std::string& value);
};

// The text of op applied to two expression texts: "(a) + (b)", "(a) * (b)", and the conditional forms of
// min and max; "GPUOffloadReduceDispatcher: unknown reduction operation" for another operation.
std::string combine_expression(structured_control_flow::ReductionOperation operation, const std::string& a,
                               const std::string& b);

}  // namespace krel::gpu
