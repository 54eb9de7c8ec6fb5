/*
 * Turns a reduction loop into GPU code, either as a kernel of its own with its launch or in place
 * inside the kernel of an enclosing map. Planning comes first and throws before any text is
 * printed; both roads then meet in the same core routine. There each thread folds a strided share
 * of the iterations into a private partial, the partials are combined over the block where its
 * shape is known, and what remains is merged atomically into the target. A flag per accumulator
 * travels beside the partial, so that a thread that reduced nothing leaves the target alone.
 */
#include "krel/targets/gpu/gpu_reduce_dispatcher.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iomanip>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/arguments_analysis.h"
#include "krel/analysis/loop_analysis.h"
#include "krel/codegen/code_snippet_factory.h"
#include "krel/codegen/dispatchers/sequence_dispatcher.h"
#include "krel/codegen/dispatchers/statement_guards.h"
#include "krel/codegen/language_extensions/c_family_spelling.h"
#include "krel/codegen/language_extensions/language_extension.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/types/type.h"
#include "krel/targets/gpu/gpu_reduction_accumulators.h"
#include "krel/targets/gpu/kernel_block_combine.h"
#include "krel/targets/gpu/kernel_file_header.h"
#include "krel/targets/gpu/kernel_map_dispatcher.h"
#include "krel/targets/gpu/kernel_thread_guards.h"
#include "krel/text/pretty_printer.h"

namespace krel::gpu {

namespace scf = structured_control_flow;
namespace sym = symbolic;

namespace {

constexpr const char* kReducePrefix = "GPUReduceDispatcher: ";
// The refusal in plan() spells the range 1..1024 out by hand, so a change here has to be repeated
// in that text.
constexpr std::int64_t kReduceMaxThreads = 1024;
constexpr ReductionDispatcher kKernelReduction = ReductionDispatcher::Kernel;

// The launch symbols of one axis, from which the core derives a thread's index across all blocks
// and the number of threads along that axis.
struct ReduceIndices {
    sym::Symbol thread, block, block_dim, grid_dim;
};

ReduceIndices reduce_indices(GPUDimension dimension) {
    switch (dimension) {
    case GPUDimension::X:
        return {sym::threadIdx_x(), sym::blockIdx_x(), sym::blockDim_x(), sym::gridDim_x()};
    case GPUDimension::Y:
        return {sym::threadIdx_y(), sym::blockIdx_y(), sym::blockDim_y(), sym::gridDim_y()};
    case GPUDimension::Z:
        return {sym::threadIdx_z(), sym::blockIdx_z(), sym::blockDim_z(), sym::gridDim_z()};
    }
    throw InvalidKRELException(std::string(kReducePrefix) + "invalid GPU dimension");
}

// The flag of a thread whose iterations touched the reduction's target.
std::string touched_flag(const std::string& container) {
    return "__tavio_reduce_touched_" + container;
}

// The line that raises the flags before every statement below `node` that touches a reduction's target.
void mark_touches(scf::ControlFlowNode& node, const std::vector<scf::ReductionInfo>& reductions,
                  codegen::StatementGuards::Conditions& marks) {
    if (auto* block = dynamic_cast<scf::Block*>(&node)) {
        std::string line;
        // The break leaves only the search through the access nodes, so a block that touches
        // targets a and b gets both assignments on one line, separated by a space, while several
        // accesses to a raise its flag once.
        for (const scf::ReductionInfo& reduction : reductions) {
            for (const data_flow::AccessNode* access : block->dataflow().data_nodes()) {
                if (access->data() == reduction.container) {
                    line += (line.empty() ? "" : " ") + touched_flag(reduction.container) + " = true;";
                    break;
                }
            }
        }
        if (!line.empty()) {
            marks[block] = line;
        }
        return;
    }
    // Only blocks carry marks. A loop or branch passes the search on to its contents, so a flag is
    // raised when a statement really runs, not when a loop around it is merely entered.
    for (scf::ControlFlowNode* inner : inner_nodes(node)) {
        mark_touches(*inner, reductions, marks);
    }
}

// An empty condition prints neither brace nor indentation. close_bounds must be given the same
// string, or braces and indentation no longer pair up.
void open_bounds(codegen::PrettyPrinter& printer, const std::string& condition) {
    if (!condition.empty()) {
        printer << "if (" << condition << ") {" << std::endl;
        printer.changeIndent(4);
    }
}

void close_bounds(codegen::PrettyPrinter& printer, const std::string& condition) {
    if (!condition.empty()) {
        printer.changeIndent(-4);
        printer << "}" << std::endl;
    }
}

std::vector<BlockPartial> block_partials(const Function& function, const scf::Reduce& reduce,
                                         codegen::LanguageExtension& device) {
    // One record per accumulator, in the order of the reduction list. The partial and flag names
    // must stay equal to those of the locals that dispatch_reduce_core declares, since the combine
    // refers to them by name.
    std::vector<BlockPartial> partials;
    for (const scf::ReductionInfo& reduction : reduce.reductions()) {
        const types::PrimitiveType element =
            accumulator_element_type(function, reduction.container, kKernelReduction);
        partials.push_back({reduction.container, "__tavio_reduce_" + reduction.container,
                            touched_flag(reduction.container), device.primitive_type(element), reduction.op,
                            element});
    }
    return partials;
}

// nested_dimension() casts whatever integer the schedule property holds, so the enum may carry a
// value outside its enumerators; only 0, 1 and 2 name an axis.
bool valid_dimension(GPUDimension dimension) {
    const auto value = static_cast<std::int32_t>(dimension);
    return value >= 0 && value <= 2;
}

}  // namespace

// The outcome of plan(). For a nested reduction only the flag is set, because the other fields
// describe a launch, and that belongs to the enclosing kernel.
struct GPUReduceDispatcher::Kernel {
    bool nested = false;
    std::string name;
    // Launch arguments in byte order of their names, their parameter declarations, the kernel's locals.
    std::vector<std::string> arguments;
    std::vector<std::string> parameters;
    std::vector<std::string> locals;
    sym::Expression grid, block;
};

GPUReduceDispatcher::GPUReduceDispatcher(codegen::LanguageExtension& language_extension,
                                         StructuredKREL& function,
                                         analysis::AnalysisManager& analysis_manager, scf::Reduce& reduce,
                                         codegen::InstrumentationPlan& instrumentation_plan,
                                         codegen::ArgCapturePlan& capture_plan)
    : NodeDispatcher(language_extension, function, analysis_manager, reduce, instrumentation_plan,
                     capture_plan),
      reduce_(reduce) {}

codegen::InstrumentationInfo GPUReduceDispatcher::instrumentation_info() const {
    return loop_instrumentation_info(target_type(), true, codegen::InstrumentationEventType::CUDA);
}

// Climbs the loop tree until the outermost loop, whose parent is null. Only maps of the very same
// schedule value count; loops of other kinds or schedules in between are passed over and do not
// end the search.
bool GPUReduceDispatcher::is_nested_in_gpu_kernel() {
    const auto& tree = analysis_manager_.get<analysis::LoopAnalysis>().loop_tree();
    const std::string value = schedule_value();
    for (scf::ControlFlowNode* parent = tree.at(&reduce_); parent != nullptr; parent = tree.at(parent)) {
        if (const auto* map = dynamic_cast<const scf::Map*>(parent)) {
            if (map->schedule_type().value() == value) {
                return true;
            }
        }
    }
    return false;
}

// Only reads and casts the property; plan() checks the range before dispatch_node asks for the
// dimension again.
GPUDimension GPUReduceDispatcher::nested_dimension() const {
    return static_cast<GPUDimension>(std::stoi(reduce_.schedule_type().properties().at("dimension")));
}

// Decides everything about the reduction without printing. dispatch_node calls it first, so that a
// refusal leaves no half-written launch, prototype or kernel behind.
GPUReduceDispatcher::Kernel GPUReduceDispatcher::plan() {
    const std::string id = std::to_string(reduce_.element_id());
    if (reduce_.reductions().empty()) {
        throw InvalidKRELException(std::string(kReducePrefix) + "Reduce node carries no reductions");
    }
    Kernel kernel;
    kernel.nested = is_nested_in_gpu_kernel();
    const bool nested = kernel.nested;
    const auto& tree = analysis_manager_.get<analysis::LoopAnalysis>().loop_tree();
    const std::string value = schedule_value();
    if (nested) {
        const GPUDimension dimension = nested_dimension();
        if (!valid_dimension(dimension)) {
            throw InvalidKRELException(std::string(kReducePrefix) + "invalid GPU dimension");
        }
        // The core spreads the iterations over the whole axis, thread index plus block index times
        // block size. An axis that already spreads an enclosing map has no threads left to share
        // them out, so every map of this schedule on the way up is compared, not just the nearest.
        for (scf::ControlFlowNode* parent = tree.at(&reduce_); parent != nullptr; parent = tree.at(parent)) {
            const auto* map = dynamic_cast<const scf::Map*>(parent);
            if (map != nullptr && map->schedule_type().value() == value &&
                gpu_dimension(map->schedule_type()) == dimension) {
                throw InvalidKRELException(
                    std::string(kReducePrefix) +
                    "nested reduction must use a GPU dimension that no enclosing map uses");
            }
        }
    }
    // Each thread runs the body on its own: a loop of the schedule inside it would be launched from inside a
    // kernel, or merge atomically into this thread's private partial.
    const auto& loops = analysis_manager_.get<analysis::LoopAnalysis>();
    // The stack starts with the direct children and takes in the children of every loop visited,
    // whatever its schedule, so a loop of this schedule is also found beneath a sequential one.
    std::vector<scf::ControlFlowNode*> pending(loops.children(&reduce_).begin(),
                                               loops.children(&reduce_).end());
    while (!pending.empty()) {
        scf::ControlFlowNode* node = pending.back();
        pending.pop_back();
        const auto* inner = dynamic_cast<const scf::StructuredLoop*>(node);
        if (inner != nullptr && inner->schedule_type().value() == value) {
            throw InvalidKRELException(std::string(kReducePrefix) + "reduce #" + id + " holds loop #" +
                                       std::to_string(inner->element_id()) + " of its own schedule \"" +
                                       value + "\"; each thread runs the body on its own");
        }
        const std::vector<scf::ControlFlowNode*>& children = loops.children(node);
        pending.insert(pending.end(), children.begin(), children.end());
    }

    if (!nested) {
        analysis::AnalysisManager& manager = analysis_manager_;
        auto& arguments = manager.get<analysis::ArgumentsAnalysis>();
        for (const auto& [name, argument] : arguments.arguments(manager, reduce_)) {
            // Containers stored as NV_Symbol become neither launch arguments nor kernel
            // parameters.
            if (function_.type(name).storage_type().value() != types::StorageType::NV_Symbol().value()) {
                kernel.arguments.push_back(name);
            }
        }
        // The launch arguments and the parameter declarations are both built from this one sorted
        // list, so they match by position. Sorting also keeps the text independent of the order in
        // which the analysis yields the names.
        std::sort(kernel.arguments.begin(), kernel.arguments.end());
        for (const std::string& name : kernel.arguments) {
            const types::IType& type = function_.type(name);
            if (!is_device_pointer_storage(type.storage_type()) && type.type_id() != types::TypeID::Scalar) {
                throw InvalidKRELException("Argument " + name + " is not a scalar or device pointer");
            }
        }
        for (const std::string& name : kernel.arguments) {
            const types::IType& type = function_.type(name);
            // The qualifier promises the device compiler that memory written through one of these
            // pointers is not reached through another while the kernel runs.
            kernel.parameters.push_back(language_extension_.declaration(
                is_device_pointer_storage(type.storage_type()) ? "__restrict__ " + name : name, type, false,
                false));
        }
        const std::string& own = reduce_.indvar()->get_name();
        for (const std::string& name : arguments.locals(manager, reduce_)) {
            // The loop header printed by the core declares the induction variable itself, so it is
            // kept out of the locals.
            if (name != own) {
                kernel.locals.push_back(name);
            }
        }
        std::sort(kernel.locals.begin(), kernel.locals.end());

        kernel.name = "kernel_" + function_.name() + "_" + id;
        kernel.block = gpu_block_size(reduce_.schedule_type());
        const std::optional<std::int64_t> block = sym::int64_constant(kernel.block);
        // The core needs the number itself, not an expression, because the block combine is laid
        // out for a fixed count of threads.
        if (!block || *block < 1 || *block > kReduceMaxThreads) {
            throw InvalidKRELException(std::string(kReducePrefix) + "kernel " + kernel.name +
                                       ": block size " + sym::expand(kernel.block)->__str__() +
                                       " is not a constant in 1..1024");
        }
    }
    // Checked for nested reductions too, since the core scales both the first index and the step
    // of each thread by the stride.
    if (reduce_.stride().is_null()) {
        throw InvalidKRELException(std::string(kReducePrefix) + "reduce #" + id +
                                   " has no constant step to spread over threads");
    }
    if (!nested) {
        const sym::Expression iterations = reduce_.num_iterations();
        if (iterations.is_null()) {
            throw InvalidKRELException(std::string(kReducePrefix) + "kernel " + kernel.name +
                                       ": the iteration count of reduce #" + id + " is unknown");
        }
        // Counts blocks, not threads: 1000 iterations in blocks of 256 give 4. Zero iterations
        // still give one block, whose threads fail the loop condition at once, raise no flag and
        // merge nothing.
        kernel.grid = sym::max(sym::divide_ceil(iterations, kernel.block), sym::one());
    }

    // The accumulators in the order of the reduction code: types and identities, indices, merges.
    const std::unique_ptr<codegen::LanguageExtension> device = create_device_language_extension();
    // These three loops drop the results. They call the helpers that the core will call later, so
    // that an exception from one of them arrives before any text is written.
    for (const scf::ReductionInfo& reduction : reduce_.reductions()) {
        reduction_identity(reduction.op,
                           accumulator_element_type(function_, reduction.container, kKernelReduction),
                           kKernelReduction);
    }
    for (const scf::ReductionInfo& reduction : reduce_.reductions()) {
        accumulator_index(reduce_, reduction.container, kKernelReduction);
    }
    for (const scf::ReductionInfo& reduction : reduce_.reductions()) {
        const types::PrimitiveType element =
            accumulator_element_type(function_, reduction.container, kKernelReduction);
        // The same test as in dispatch_atomic_merge, and it must stay the same: an addition with a
        // native atomic never asks for a combine function, so none is looked up for it here.
        if (reduction.op != scf::ReductionOperation_Add || !has_native_atomic_add(element)) {
            reduction_combine_function(reduction.op, element, device->primitive_type(element),
                                       kKernelReduction);
        }
    }
    return kernel;
}

void GPUReduceDispatcher::dispatch_node(codegen::PrettyPrinter& main, codegen::PrettyPrinter& globals,
                                        codegen::CodeSnippetFactory& factory) {
    Kernel kernel = plan();
    // In place means no launch, prototype or kernel file. The core writes into the printer at
    // hand, on the axis the schedule names, and declares no locals.
    if (kernel.nested) {
        dispatch_reduce_core(factory, main, nested_dimension(), false, {});
        return;
    }
    emit_kernel_call(main, kernel.name, kernel.grid, kernel.block, kernel.arguments);
    emit_kernel_includes(factory);
    // The prototype here and the definition in the kernel file come from the same call with the
    // same name and parameters, which keeps the two signatures equal.
    KernelMapDispatcher::dispatch_header(globals, kernel.name, kernel.parameters);
    globals << ";" << std::endl;

    codegen::PrettyPrinter& file = factory.require(kernel.name, kernel_file_extension(), true);
    include_generated_header(file, factory);
    emit_library_preamble(file);
    KernelMapDispatcher::dispatch_header(file, kernel.name, kernel.parameters);
    file << "{" << std::endl;
    file.changeIndent(4);
    // A standalone kernel spreads its iterations along X alone, which is why the core describes
    // its block as {size, 1, 1}.
    dispatch_reduce_core(factory, file, GPUDimension::X, true, kernel.locals);
    file.changeIndent(-4);
    file << "}" << std::endl;
}

void GPUReduceDispatcher::dispatch_reduce_core(codegen::CodeSnippetFactory& factory,
                                               codegen::PrettyPrinter& printer, GPUDimension dimension,
                                               bool declare_locals, const std::vector<std::string>& locals) {
    const std::unique_ptr<codegen::LanguageExtension> device = create_device_language_extension();
    const ReduceIndices indices = reduce_indices(dimension);
    factory.add_global("#include <cstdint>");
    // With blocks of 256 threads and a grid of 4, thread 3 of block 2 gets 3 + 2 * 256 = 515 out
    // of 256 * 4 = 1024, so the indices along the axis are dense and unique.
    const sym::Expression thread = sym::add(indices.thread, sym::mul(indices.block, indices.block_dim));
    const sym::Expression threads = sym::mul(indices.block_dim, indices.grid_dim);

    // A standalone kernel's block and a kernel map that hands its guard down combine in the block.
    const BlockCombine* handed = declare_locals ? nullptr : BlockCombine::of(reduce_);
    const std::optional<std::int64_t> own_block =
        declare_locals ? sym::int64_constant(gpu_block_size(reduce_.schedule_type())) : std::nullopt;
    // When a nested reduction is handed nothing, bounds and leader both stay empty and each thread
    // that touched a target merges its own partial.
    const bool combines = handed != nullptr || own_block.has_value();
    const std::string bounds = handed != nullptr ? handed->bounds() : "";

    printer << "{" << std::endl;
    printer.changeIndent(4);
    printer << "int __tavio_reduce_tid = " << device->expression(thread) << ";" << std::endl;
    printer << "int __tavio_reduce_nthreads = " << device->expression(threads) << ";" << std::endl;
    // Partials and flags are declared outside the bounds guard because the block combine, printed
    // after the guard closes, names them. A thread that runs no iteration keeps the identity,
    // which changes no result it is combined with.
    for (const scf::ReductionInfo& reduction : reduce_.reductions()) {
        const types::PrimitiveType element =
            accumulator_element_type(function_, reduction.container, kKernelReduction);
        printer << device->primitive_type(element) << " __tavio_reduce_" << reduction.container << " = "
                << reduction_identity(reduction.op, element, kKernelReduction) << ";" << std::endl;
        printer << "bool " << touched_flag(reduction.container) << " = false;" << std::endl;
    }

    open_bounds(printer, bounds);
    // This scope holds the pointers that hide the accumulators' own names. It must close before
    // the merge, where the same names have to mean the real targets again.
    printer << "{" << std::endl;
    printer.changeIndent(4);
    for (const scf::ReductionInfo& reduction : reduce_.reductions()) {
        const std::string type = device->primitive_type(
            accumulator_element_type(function_, reduction.container, kKernelReduction));
        // The pointer is set back by the slot's index, so the unchanged body lands in the partial:
        // for slot 5 it is the partial's address minus 5, and the body's access at [5] hits the
        // partial itself. Slot 0 needs no offset.
        const sym::Expression index = accumulator_index(reduce_, reduction.container, kKernelReduction);
        printer << kMaybeUnused << type << " *" << reduction.container << " = &__tavio_reduce_"
                << reduction.container;
        if (!sym::eq(index, sym::zero())) {
            printer << " - (" << device->expression(index) << ")";
        }
        printer << ";" << std::endl;
    }
    // Once per thread, as the kernel maps hold theirs: declared and allocated before the loop, freed after
    // it.
    std::vector<std::string> freed;
    if (declare_locals) {
        freed = write_kernel_locals(printer, *device, function_, locals, device_trap());
    }
    const sym::Symbol tid = sym::symbol("__tavio_reduce_tid");
    const sym::Symbol nthreads = sym::symbol("__tavio_reduce_nthreads");
    const auto stride = reduce_.stride();
    // Iterations are dealt out in turn. With init 10, stride 2 and 4 threads the step is 8: thread
    // 0 takes 10, 18, 26 and thread 3 takes 16, 24, 32, so no index is run twice and none is left
    // out.
    sym::Expression start = tid;
    sym::Expression step = nthreads;
    if (!stride.is_null() && !sym::eq(stride, sym::one())) {
        start = sym::mul(tid, stride);
        step = sym::mul(nthreads, stride);
    }
    if (!sym::eq(reduce_.init(), sym::zero())) {
        start = sym::add(reduce_.init(), start);
    }
    const std::string& indvar = reduce_.indvar()->get_name();
    // The loop's own condition is tested on each thread's own index, so a thread whose first index
    // already lies past the end runs no iteration.
    printer << "for (int " << indvar << " = " << device->expression(start) << "; "
            << device->expression(reduce_.condition()) << "; " << indvar << " = "
            << device->expression(sym::add(reduce_.indvar(), step)) << ") {" << std::endl;
    printer.changeIndent(4);
    {
        // The marks are declared before the guard object built from them and so outlive it. The
        // braces end both with the body, which keeps the flag assignments out of whatever is
        // dispatched later.
        codegen::StatementGuards::Conditions marks;
        mark_touches(reduce_.root(), reduce_.reductions(), marks);
        const codegen::StatementGuards marked(codegen::StatementGuards::Extending{}, marks);
        // The same printer serves as main and as globals, so whatever the body's dispatchers write
        // to either ends up inside the kernel text.
        codegen::SequenceDispatcher(*device, function_, analysis_manager_, reduce_.root(),
                                    instrumentation_plan_, capture_plan_)
            .dispatch(printer, printer, factory);
    }
    printer.changeIndent(-4);
    printer << "}" << std::endl;
    // The frees stand after the loop but still inside the scope that declares the locals, and
    // under the same bounds guard as the allocations. Without declared locals the list is empty.
    write_kernel_local_frees(printer, freed);
    printer.changeIndent(-4);
    printer << "}" << std::endl;
    close_bounds(printer, bounds);
    // The block's partial lies with its threads at index 0 along the axis, inside the map's range.
    std::string leader = bounds;
    if (combines) {
        const std::array<std::int64_t, 3> block =
            handed != nullptr ? handed->block() : std::array<std::int64_t, 3>{*own_block, 1, 1};
        const auto axis = static_cast<int>(dimension);
        write_block_combine(printer, block_partials(function_, reduce_, *device), block, axis);
        // After the combine only index 0 along the axis delivers: a standalone block of 256
        // threads makes at most one update per accumulator instead of up to 256. A block of one
        // thread along the axis needs no such test, and the map's bounds still apply in either
        // case.
        if (block[static_cast<std::size_t>(axis)] > 1) {
            leader = thread_index_spelling(axis) + " == 0" + (bounds.empty() ? "" : " && " + bounds);
        }
    }
    open_bounds(printer, leader);
    // Only a thread whose iterations touched a target merges into it: one that reduced nothing, or whose
    // inner loops ran no time, would touch an element that the program does not, which the device copy
    // then need not hold.
    for (const scf::ReductionInfo& reduction : reduce_.reductions()) {
        printer << "if (" << touched_flag(reduction.container) << ") {" << std::endl;
        printer.changeIndent(4);
        dispatch_atomic_merge(printer, factory, reduction);
        printer.changeIndent(-4);
        printer << "}" << std::endl;
    }
    close_bounds(printer, leader);
    printer.changeIndent(-4);
    printer << "}" << std::endl;
}

void GPUReduceDispatcher::dispatch_atomic_merge(codegen::PrettyPrinter& printer, codegen::CodeSnippetFactory&,
                                                const scf::ReductionInfo& reduction) {
    const std::unique_ptr<codegen::LanguageExtension> device = create_device_language_extension();
    const types::PrimitiveType element =
        accumulator_element_type(function_, reduction.container, kKernelReduction);
    const std::string type = device->primitive_type(element);
    // The same index that set the shadow pointer back, now applied to the real target, since the
    // scope that hid its name has closed.
    const std::string index =
        device->expression(accumulator_index(reduce_, reduction.container, kKernelReduction));
    // The cast makes the index count elements of the accumulator's type, whatever pointee type the
    // container is declared with.
    const std::string address =
        "&(reinterpret_cast<" + type + " *>(" + reduction.container + "))[" + index + "]";
    const std::string partial = "__tavio_reduce_" + reduction.container;
    // The update stays atomic even after a block combine, because leaders of different blocks run
    // at the same time and may reach the same element. Other operations, and additions without a
    // native atomic, go through the combine function, which takes the same address and partial.
    if (reduction.op == scf::ReductionOperation_Add && has_native_atomic_add(element)) {
        printer << "atomicAdd(" << address << ", " << partial << ");" << std::endl;
        return;
    }
    printer << reduction_combine_function(reduction.op, element, type, kKernelReduction) << "(" << address
            << ", " << partial << ");" << std::endl;
}

}  // namespace krel::gpu
