// Kernel maps ("CUDA", "ROCM") as GPU kernels, written once for both runtimes: the outermost kernel map of
// a nest becomes a kernel in a file of its own, a forward declaration in the host globals and a launch at
// the map's place; every kernel map nested in it runs on a thread dimension of the same kernel and is
// written inline. One thread per iteration and dimension: the thread whose global index along X is t runs
// iteration init + t * stride of every X map of the nest (Y and Z alike), and each map guards its body with
// its own loop condition, so that a map shorter than its dimension's grid leaves the other threads out. A
// statement that no map around it spreads along a dimension of the launch runs on the threads whose global
// index along it is 0 (kernel_thread_guards.h). The launch along a dimension covers the largest count of
// its maps over every value of the kernel maps' variables around them; a map whose start uses a value the
// kernel computes defines its variable where it stands. Where that grid may exceed the runtime's blocks
// along an axis (2^31 - 1 along X, 65535 along Y and Z) for some sizes, the host launches the kernel once
// per piece of at most that many blocks, in order, and passes the piece's first block; a nested reduction
// on such an axis strides over the whole range by itself and so runs in the first piece only.
//
// Before any text is written, generation refuses (InvalidKRELException) what the launch could not run:
// an argument that is no scalar and no device pointer of the runtime, a dimension outside 0..2, an element
// type the device compiler does not take, a kernel file without the generated header to include, blocks
// above the runtime's limit along a dimension (CUDA 64 along Z, else 1024) or above 1024 in all, a
// constant iteration count that the int indices cannot hold, shared memory above the runtime's per-block
// limit or of no constant size, a map of the nest inside a loop of no thread dimension within the kernel
// (each thread would run that loop on its own; the host's loops around the kernel map launch it anew), a map
// whose count uses a value the kernel computes or varies with a kernel map's variable in a way whose
// largest value no end of its range gives, and a statement whose writes other threads use (the guard
// planner's refusal). The nest analyses' failures come first.
//
// While the kernel's body is written, its sequential loops that fold into one element of an array keep
// that element in a local of the thread (kernel_register_accumulators.h). A map whose whole body is a
// reduction of the schedule on another axis, with no other kernel loop, hands its bounds guard to the
// reduction, which combines in the block (kernel_block_combine.h), and launches one block along the
// reduction's axis.
//
// Kernel locals are declared and allocated at the top of the kernel, before the guards, and freed once per
// thread after the outermost map's guard; a device malloc that returns null ends the kernel with the
// runtime's trap. The thread-index containers that shared-memory staging adds ("_cuda_thread_idx_x" and
// its kin, "NV_Symbol" Int32) are defined from the thread index after the six index definitions.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "krel/codegen/dispatchers/node_dispatcher.h"
#include "krel/ir/structured/gpu_schedule.h"
#include "krel/ir/types/primitive_type.h"
#include "krel/symbolic/symbolic.h"
#include "krel/targets/gpu/gpu_launch_limits.h"
#include "krel/targets/gpu/kernel_thread_guards.h"

namespace krel::structured_control_flow {
class Map;
}
namespace krel::analysis {
class AnalysisManager;
}

namespace krel::gpu {

// What a runtime's kernels spell differently; one constant record per runtime.
struct KernelMapTarget {
    // The schedule value ("CUDA", "ROCM"), also the name in messages ("Invalid CUDA dimension").
    const char* schedule_value;
    // Of the generated code's own index names: "__tavio_cuda_", "__tavio_hip_".
    const char* index_prefix;
    // Of the thread-index containers of staged shared memory: "_cuda_thread_idx_", "_hip_thread_idx_".
    const char* thread_index_container_prefix;
    // The storage of device pointers the kernel takes.
    const char* device_storage;
    // Of the kernel file: "cu", "rocm.cpp".
    const char* file_extension;
    // Lines for the host globals, in order, and the kernel file's includes after the header's.
    std::vector<std::string> global_lines;
    std::vector<std::string> kernel_file_includes;
    // The launch: true for kernel<<<grid, block>>>(arguments), false for hipLaunchKernelGGL.
    bool triple_chevron_launch;
    // The statement that ends a thread that cannot go on ("__trap();").
    const char* trap;
    // Bytes of "NV_Shared" memory a block may hold.
    long long shared_memory_limit;
    // Threads per block by axis and in all, blocks by axis.
    LaunchLimits launch_limits;
    // Element kinds the device compiler refuses, and its name for the message.
    std::vector<types::PrimitiveType> refused_element_types;
    const char* device_compiler;
    // The nest analyses (krel/analysis/gpu_nest_analysis.h) over the runtime's schedule tag.
    bool (*is_outermost)(structured_control_flow::Map&, analysis::AnalysisManager&);
    std::vector<structured_control_flow::Map*> (*maps)(structured_control_flow::Map&,
                                                       analysis::AnalysisManager&, GPUDimension);
    symbolic::SymbolSet (*indvars)(structured_control_flow::Map&, analysis::AnalysisManager&, GPUDimension);
    symbolic::Expression (*iterations)(structured_control_flow::Map&, analysis::AnalysisManager&,
                                       GPUDimension);
    symbolic::Expression (*block_size)(structured_control_flow::Map&, analysis::AnalysisManager&,
                                       GPUDimension);
    // The device language of kernel bodies.
    std::unique_ptr<codegen::LanguageExtension> (*device_extension)(const Function&);
    // The checks after a launch (the host extension; whether the map is instrumented).
    void (*launch_check)(codegen::PrettyPrinter&, const codegen::LanguageExtension&, bool);
};

// Before a name a kernel declares for a body that may not read it (an index of an axis the loops leave
// alone, a local only some paths use): nvcc warns of every such name otherwise.
inline constexpr const char* kMaybeUnused = "[[maybe_unused]] ";

// The declarations of a kernel's locals in the device language, once per thread at the top of the kernel
// (kMaybeUnused): a local whose storage the kernel allocates gets the device heap's memory, and a null answer
// ends the thread with `trap`. Returns the locals the kernel frees (write_kernel_local_frees, once per thread
// after their last use).
std::vector<std::string> write_kernel_locals(codegen::PrettyPrinter& printer,
                                             codegen::LanguageExtension& device, const Function& function,
                                             const std::vector<std::string>& locals, const std::string& trap);
void write_kernel_local_frees(codegen::PrettyPrinter& printer, const std::vector<std::string>& names);

// A kernel loop's count where it varies with the variable of `enclosing`, a loop of the kernel around it,
// as the launch sized on the host covers it: its largest value at the first or the last value of that
// variable, where it is affine or convex in it; null where no launch can cover it.
symbolic::Expression launch_cover(const symbolic::Expression& count,
                                  const structured_control_flow::StructuredLoop& enclosing);

// The threads of the kernel whose outermost kernel map is `kernel` (schedule value `value`), as the guard
// planner sees them (kernel_thread_guards.h): the dimensions its loops of that value spread over, its
// locals each thread holds alone. `as_if`, when given, is a loop of the kernel taken to spread over
// `as_if_dimension` already, for a transformation that asks before it makes it so.
KernelThreads kernel_map_threads(const Function& function, analysis::AnalysisManager& manager,
                                 structured_control_flow::Map& kernel, const std::string& value,
                                 const structured_control_flow::StructuredLoop* as_if = nullptr,
                                 int as_if_dimension = -1);

class KernelMapDispatcher : public codegen::NodeDispatcher {
public:
    KernelMapDispatcher(const KernelMapTarget& target, codegen::LanguageExtension& language_extension,
                        StructuredKREL& function, analysis::AnalysisManager& analysis_manager,
                        structured_control_flow::Map& map, codegen::InstrumentationPlan& instrumentation_plan,
                        codegen::ArgCapturePlan& capture_plan);

    // The launch, the globals and the kernel file (an outermost map), or the map's guarded body in the
    // enclosing kernel's printer (a nested one).
    void dispatch_node(codegen::PrettyPrinter& main, codegen::PrettyPrinter& globals,
                       codegen::CodeSnippetFactory& factory) override;

    // "__global__ void " + name + "(" + declarations + ")", no line end.
    static void dispatch_header(codegen::PrettyPrinter& printer, const std::string& kernel_name,
                                const std::vector<std::string>& declarations);

protected:
    structured_control_flow::Map& map_;

private:
    struct Plan;

    Plan plan();
    void check_launch(const Plan& plan);
    std::string sizing_map_label(const Plan& plan, int dimension) const;
    void check_element_types(const Plan& plan) const;
    void check_shared_memory(const Plan& plan) const;
    void define_indvars(Plan& plan) const;
    symbolic::Expression launch_count(const Plan& plan, structured_control_flow::StructuredLoop& loop) const;
    // init + the dimension's global index * stride.
    symbolic::Expression indvar_value(structured_control_flow::Map& map) const;
    // The kernel parameter, and the host loop's variable, of the first block of a launch's piece along
    // the dimension.
    std::string block_offset_name(int dimension) const;
    void plan_guards(Plan& plan) const;
    void dispatch_kernel_call(codegen::PrettyPrinter& printer, const Plan& plan);
    void dispatch_kernel_preamble(codegen::PrettyPrinter& printer, const Plan& plan);
    void dispatch_kernel_body(codegen::CodeSnippetFactory& factory, codegen::PrettyPrinter& printer,
                              const Plan& plan);

    const KernelMapTarget& target_;
};

}  // namespace krel::gpu
