// What the offload map and reduce dispatchers ("CUDA_Offload", "ROCM_Offload") share: the outermost
// offloaded loop of a nest becomes one kernel (launch, forward declaration, kernel file), every offloaded
// loop inside it a coverage loop over the units of its level (grid, block or warp, in x, y or z) inside
// that kernel. The steps are written once here, over the loop, and the runtime's spellings are hooks of
// the CUDA and ROCm subclasses: the launch, the kernel language, the warp size, the device-pointer
// storage, the kernel file's extension and the launch check.
//
// A loop at level L with N iterations runs, in each unit t of L (extent D), iterations t, t + D, ... of
// its induction sequence: init + stride * (C * D + t) for C below max(1, ceil(N / D)), each guarded by the
// loop's condition unless "nested_sync" holds. A WARP loop spreads over the lanes of a warp (D the warp
// size W, t the lane), and the X_BLOCK loop that owns it over the warps of the block (D `num_warps`, t
// `warp_id`); `num_warps`, `warp_id` and `lane` are declared before the owner's coverage loop, and the
// block's x size must then be a constant multiple of W. A statement that no loop around it spreads along
// an axis of the launch (a grid or block axis, or the lanes of a warp) runs on the threads at index 0 of
// it (kernel_thread_guards.h).
//
// Before any text is written, generation refuses (InvalidKRELException) what the launch could not run: an
// argument that is no scalar and no device pointer of the runtime, a loop without a constant step, a WARP
// loop outside an X_BLOCK loop, a kernel file without the generated header to include, blocks above the
// runtime's threads along a level (CUDA 64 along z, else 1024) or above 1024 in all, grids above 2^31 - 1
// blocks along x or 65535 along y and z, shared memory (the kernel's "NV_Shared" containers and the
// partial arrays of its Shared reductions, placed or not, as they are declared) above the runtime's
// per-block limit, containers named like the warp identifiers in a kernel that declares them, and a
// nest whose threads share data that no barrier of a block can order (the guard planner's refusal). Where a
// barrier of the block orders them, it is written before the later statement (kernel_thread_guards.h).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "krel/codegen/dispatchers/node_dispatcher.h"
#include "krel/ir/structured/gpu_schedule.h"
#include "krel/symbolic/symbolic.h"
#include "krel/targets/gpu/kernel_thread_guards.h"

namespace krel::types {
class StorageType;
}
namespace krel::structured_control_flow {
class StructuredLoop;
}

namespace krel::gpu {

struct KernelMapTarget;

class GPUOffloadKernelDispatcher : public codegen::NodeDispatcher {
public:
    GPUOffloadKernelDispatcher(codegen::LanguageExtension& language_extension, StructuredKREL& function,
                               analysis::AnalysisManager& analysis_manager,
                               structured_control_flow::StructuredLoop& loop,
                               codegen::InstrumentationPlan& instrumentation_plan,
                               codegen::ArgCapturePlan& capture_plan);

    // The launch, the globals and the kernel file around dispatch_kernel_body (an outermost loop), or that
    // body alone in the enclosing kernel's printer (a nested one).
    void dispatch_node(codegen::PrettyPrinter& main, codegen::PrettyPrinter& globals,
                       codegen::CodeSnippetFactory& factory) override;
    // The loop's device code, given its induction variable, its kernel locals and its iteration count.
    virtual void dispatch_kernel_body(codegen::CodeSnippetFactory& factory, codegen::PrettyPrinter& printer,
                                      symbolic::Symbol indvar, std::vector<std::string>& locals,
                                      symbolic::Expression& num_iterations) = 0;

    // ---- The runtime's hooks ----
    // The launch block at the loop's place in the host code, ending in dispatch_kernel_launch_error_check.
    virtual void dispatch_kernel_call(codegen::PrettyPrinter& main, const std::string& kernel_name,
                                      symbolic::Expression& grid_x, symbolic::Expression& grid_y,
                                      symbolic::Expression& grid_z, symbolic::Expression& block_x,
                                      symbolic::Expression& block_y, symbolic::Expression& block_z,
                                      std::vector<std::string>& arguments) = 0;
    // The spelling of everything inside the kernel; the same object for the dispatcher's lifetime.
    virtual codegen::LanguageExtension& create_kernel_language_extension() = 0;
    virtual int get_warp_size() const = 0;
    virtual bool is_device_pointer_storage(const types::StorageType& storage) const = 0;
    // Of the kernel file snippet: "cu", "rocm.cpp".
    virtual std::string kernel_file_extension() const = 0;
    virtual void dispatch_kernel_launch_error_check(codegen::PrettyPrinter& printer,
                                                    const codegen::LanguageExtension& extension,
                                                    bool instrumented) = 0;

    // No enclosing For, Map or Reduce is offloaded (schedule category Offloader).
    bool is_outermost_map(analysis::AnalysisManager& manager);
    // "__global__ void " + name + "(" + parameters joined by ", " + ")", no line end.
    static void dispatch_header(codegen::PrettyPrinter& printer, const std::string& kernel_name,
                                const std::vector<std::string>& params);
    // The header, "{", a line end, and the indentation raised by 4.
    void dispatch_kernel_preamble(codegen::PrettyPrinter& printer, analysis::AnalysisManager& manager,
                                  const std::string& kernel_name, std::vector<std::string>& params);

protected:
    // The runtime's kernel constants that the hooks above do not give (global lines and kernel includes,
    // trap, shared memory per block): those of its kernel maps.
    virtual const KernelMapTarget& kernel_target() const = 0;

    // Everything one dispatch decides before it writes: all checks run while it is made.
    struct KernelPlan {
        std::string kernel_name;
        bool outermost = false;
        // In byte order of the names; declarations only for an outermost loop.
        std::vector<std::string> arguments;
        std::vector<std::string> declarations;
        // The containers the kernel declares, in byte order: the region's locals without the induction
        // variables of the kernel's offloaded loops.
        std::vector<std::string> locals;
        symbolic::Expression num_iterations;
        // Launch sizes by axis, from the largest parallel size of each level (1 where none); outermost only.
        symbolic::Expression grid[3], block[3];
        // The statements that run on index 0 of the axes no loop around them spreads over; outermost only.
        std::unordered_map<const structured_control_flow::ControlFlowNode*, std::string> guards;
        // The barriers that stand before statements (outside their guards), as lines; outermost only.
        std::unordered_map<const structured_control_flow::ControlFlowNode*, std::string> barriers;
        // The maps whose bounds guard the guards above have taken onto their body's nodes; outermost only.
        std::unordered_set<const structured_control_flow::ControlFlowNode*> lifted;
    };

    KernelPlan plan_kernel();

    // What an offloaded reduction refuses before the kernel's first line; the outermost loop of a kernel
    // asks it of every reduction of its nest, through the reduction's registered dispatcher, with its own
    // plan as `kernel`. Maps refuse nothing more.
    virtual void check_reduction(const KernelPlan& kernel);

    // The launch, "#include <cstdio>" and the runtime's lines in the globals, the forward declaration and
    // the kernel file up to the preamble; returns the kernel file's printer, 4 deeper.
    codegen::PrettyPrinter& open_kernel(codegen::PrettyPrinter& main, codegen::PrettyPrinter& globals,
                                        codegen::CodeSnippetFactory& factory, KernelPlan& plan);
    // The kernel's closing brace, 4 shallower.
    static void close_kernel(codegen::PrettyPrinter& kernel);

    // Declarations and allocations of the locals (outermost loop only); returns the names to free.
    std::vector<std::string> dispatch_kernel_locals(codegen::PrettyPrinter& printer,
                                                    codegen::LanguageExtension& kernel,
                                                    const std::vector<std::string>& locals);
    // One free per local with deallocation 1, once per thread: after the outermost coverage loop.
    void dispatch_kernel_local_frees(codegen::PrettyPrinter& printer, const std::vector<std::string>& names);

    // What open_coverage_loop opened.
    struct CoverageLoop {
        TargetLevel level = TargetLevel::X_GRID;
        bool guarded = false;
    };
    // The warp identifiers (for the owner of a WARP loop), the coverage loop, the induction variable and
    // the bounds guard; the printer ends 4 or 8 deeper.
    CoverageLoop open_coverage_loop(codegen::PrettyPrinter& printer, codegen::LanguageExtension& kernel);
    // The loop's body through a sequence dispatcher of the kernel language.
    void dispatch_loop_body(codegen::PrettyPrinter& printer, codegen::CodeSnippetFactory& factory,
                            codegen::LanguageExtension& kernel);
    // Closes what open_coverage_loop opened.
    static void close_coverage_loop(codegen::PrettyPrinter& printer, const CoverageLoop& loop);

    // The launch block for dispatch_kernel_call, in the runtime's launch form: "{", the launch line with
    // every size cast to int and printed by the host extension, dispatch_kernel_launch_error_check, "}".
    void write_launch_block(codegen::PrettyPrinter& main, const std::string& kernel_name,
                            const symbolic::Expression (&grid)[3], const symbolic::Expression (&block)[3],
                            const std::vector<std::string>& arguments);

    // The "kernel <name>" that messages begin with.
    std::string kernel_label(const std::string& kernel_name) const;

    // The threads of the kernel whose outermost offloaded loop is `kernel`, as the guard planner sees them
    // (kernel_thread_guards.h).
    KernelThreads kernel_threads(structured_control_flow::StructuredLoop& kernel);
    // The outermost offloaded loop around this one, or this one.
    structured_control_flow::StructuredLoop& outermost_loop();
    // The condition that holds on index 0 of the axes, in the kernel language.
    std::string thread_condition(ThreadAxes axes, codegen::LanguageExtension& kernel);
    // The condition for this loop's threads on the axes no loop around it nor inside it spreads over;
    // empty when there are none.
    std::string uncovered_condition(codegen::LanguageExtension& kernel);

    structured_control_flow::StructuredLoop& loop_;

private:
    void check_loop(const KernelPlan& plan);
    void check_launch(const KernelPlan& plan);
    std::string sizing_loop_label(TargetLevel level, const symbolic::Expression& size);
    void check_shared_memory(const KernelPlan& plan);
    void check_warp_identifiers(const KernelPlan& plan);
    void check_nest_reductions(const KernelPlan& plan);
    void plan_guards(KernelPlan& plan);
    // This X_BLOCK loop owns a WARP loop of its nest.
    bool owns_warp_level();
};

// The name of a level's coverage variable: "__tavio_gpu_coverage_loop_" + the level's name.
std::string coverage_variable(TargetLevel level);

}  // namespace krel::gpu
