// Reductions scheduled "CUDA" or "ROCM" as GPU code, written once for both runtimes; a subclass per runtime
// answers the hooks at the end with its spellings. Every thread walks a grid-stride slice of the loop's
// iterations, accumulates each reduction into a private partial that starts at the operation's identity
// (the body, left as it is, writes through an alias of the accumulator's name that points the accumulator's
// index before the partial), and then merges the partial into the accumulator's one slot with a single
// atomic: atomicAdd where the device has it for the type, else the run-time library's combine function
// (krel/targets/gpu/gpu_reduction_accumulators.h). A standalone kernel, and a nested reduction whose
// kernel map hands its bounds guard down (kernel_block_combine.h), first combine the partials of each block
// in shared memory in a fixed order and merge once per block; any other nested reduction merges once per
// thread, in no fixed order. A merge happens only where one of the iterations ran a statement that touches
// the accumulator (a flag each such statement raises, combined with the partials): where the loops inside
// the body run no time, the program touches no slot, and the device copy need not hold one.
//
// A reduction inside a kernel map of the same schedule is written inline into that map's kernel, spread
// over the threads of its own "dimension"; any other becomes a kernel of its own ("kernel_" + function +
// "_" + id) on dimension X with one-dimensional blocks of its "block_size", launched at the reduction's
// place, declared in the host globals and written into a file of its own.
//
// Before any text is written, generation refuses (InvalidKRELException, messages beginning
// "GPUReduceDispatcher: " except the argument one) a reduction without reductions, an invalid dimension, a
// nested one whose dimension an enclosing kernel map already uses (each thread would add only its stride of
// its own enclosing iteration), one inside another GPU reduction of its schedule, an argument that is no
// scalar and no device pointer of the runtime, a block size that is not a constant in 1..1024, a loop without
// a constant step, a kernel file without the generated header to include, and every accumulator fault of the
// shared analysis, in that order.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "krel/codegen/dispatchers/node_dispatcher.h"
#include "krel/ir/function.h"
#include "krel/ir/structured/gpu_schedule.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/storage_type.h"
#include "krel/symbolic/symbolic.h"

namespace krel::gpu {

class GPUReduceDispatcher : public codegen::NodeDispatcher {
public:
    GPUReduceDispatcher(codegen::LanguageExtension& language_extension, StructuredKREL& function,
                        analysis::AnalysisManager& analysis_manager, structured_control_flow::Reduce& reduce,
                        codegen::InstrumentationPlan& instrumentation_plan,
                        codegen::ArgCapturePlan& capture_plan);

    // The reduction's id, "reduce", target_type(), the GPU event set, its loop statistics and its flop
    // count ("flop") when generated code can evaluate it.
    codegen::InstrumentationInfo instrumentation_info() const override;

    // Inline into the enclosing kernel, or the launch, the includes, the declaration and the kernel file.
    void dispatch_node(codegen::PrettyPrinter& main, codegen::PrettyPrinter& globals,
                       codegen::CodeSnippetFactory& factory) override;

    // The reduction code in braces: thread index and count, the partials, the alias block with the
    // declarations and allocations of `locals` (when declare_locals), the grid-stride loop and the frees
    // of those locals, then the merges.
    void dispatch_reduce_core(codegen::CodeSnippetFactory& factory, codegen::PrettyPrinter& printer,
                              GPUDimension dimension, bool declare_locals,
                              const std::vector<std::string>& locals);
    // One partial into the accumulator's slot.
    void dispatch_atomic_merge(codegen::PrettyPrinter& printer, codegen::CodeSnippetFactory& factory,
                               const structured_control_flow::ReductionInfo& reduction);
    // Whether a kernel map of schedule_value() encloses the reduction.
    bool is_nested_in_gpu_kernel();

    // ---- The runtime's answers ----
    // The schedule value of the enclosing kernel maps that take the reduction inline ("CUDA").
    virtual std::string schedule_value() const = 0;
    // The target type of the instrumentation record.
    virtual StringEnum target_type() const = 0;
    // The language of kernel code; a new object on every call.
    virtual std::unique_ptr<codegen::LanguageExtension> create_device_language_extension() const = 0;
    // The storage of the device pointers a kernel takes.
    virtual bool is_device_pointer_storage(const types::StorageType& storage) const = 0;
    // Of the kernel file ("cu").
    virtual std::string kernel_file_extension() const = 0;
    // The statement that ends a thread whose device heap allocation failed ("__trap()").
    virtual std::string device_trap() const = 0;
    // What the host source needs for the launch.
    virtual void emit_kernel_includes(codegen::CodeSnippetFactory& factory) const = 0;
    // The kernel file's opening after the header's include.
    virtual void emit_library_preamble(codegen::PrettyPrinter& kernel) const = 0;
    // The launch block at the reduction's place: one-dimensional grid and block.
    virtual void emit_kernel_call(codegen::PrettyPrinter& printer, const std::string& kernel_name,
                                  symbolic::Expression& grid_size, symbolic::Expression& block_size,
                                  std::vector<std::string>& call_arguments) = 0;

protected:
    structured_control_flow::Reduce& reduce_;

private:
    struct Kernel;

    // Every refusal, before anything is written; the standalone kernel's plan (empty when nested).
    Kernel plan();
    GPUDimension nested_dimension() const;
};

}  // namespace krel::gpu
