/*
 * Writes a nest of offloaded loops as one GPU kernel, together with the host code that launches
 * it. The outermost offloaded loop first plans the kernel: its arguments and locals, the launch
 * sizes, the checks of loops, reductions and shared memory, and the guards for code that no loop
 * spreads. What the plan refuses is thrown as InvalidKRELException before this loop prints its
 * first line. The launch, the prototype and the kernel file follow, then the body. An offloaded
 * loop inside the nest takes the same entry point but only writes its own part into the kernel
 * that is already open.
 */
#include "krel/targets/gpu/gpu_offload_kernel_dispatcher.h"

#include <algorithm>
#include <array>
#include <iomanip>
#include <limits>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/arguments_analysis.h"
#include "krel/analysis/gpu_nest_analysis.h"
#include "krel/analysis/loop_analysis.h"
#include "krel/codegen/code_snippet_factory.h"
#include "krel/codegen/dispatcher_registries.h"
#include "krel/codegen/dispatchers/sequence_dispatcher.h"
#include "krel/codegen/dispatchers/statement_guards.h"
#include "krel/codegen/instrumentation_plan.h"
#include "krel/codegen/language_extensions/c_family_spelling.h"
#include "krel/codegen/language_extensions/language_extension.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/scalar.h"
#include "krel/ir/types/type.h"
#include "krel/ir/types/type_utilities.h"
#include "krel/targets/gpu/kernel_file_header.h"
#include "krel/targets/gpu/kernel_map_dispatcher.h"
#include "krel/text/pretty_printer.h"

namespace krel::gpu {

namespace scf = structured_control_flow;
namespace sym = symbolic;

namespace {

constexpr std::array<const char*, 3> kOffloadAxes{"x", "y", "z"};
// What the owner of a WARP loop declares for it, in this order.
constexpr std::array<const char*, 3> kWarpIdentifiers{"num_warps", "warp_id", "lane"};
// Locals whose names begin with this are not declared by dispatch_kernel_locals. The coverage
// counters begin with it too.
constexpr const char* kGeneratedLocalPrefix = "__tavio_gpu";

// The dynamic_cast yields null for a null node and for a node that is no loop, so both answer
// false.
bool is_offloaded_loop(const scf::ControlFlowNode* node) {
    const auto* loop = dynamic_cast<const scf::StructuredLoop*>(node);
    return loop != nullptr && loop->schedule_type().category() == scf::ScheduleTypeCategory_Offloader;
}

// The offloaded loops of the loop's nest (itself first), in pre-order of the loop tree: a walk down from
// the loop, so that each dispatch reads only its own nest.
std::vector<scf::StructuredLoop*> offloaded_nest(analysis::AnalysisManager& manager,
                                                 scf::StructuredLoop& loop) {
    const auto& loops = manager.get<analysis::LoopAnalysis>();
    std::vector<scf::StructuredLoop*> nest;
    std::vector<analysis::LoopAnalysis::Node*> pending{&loop};
    while (!pending.empty()) {
        analysis::LoopAnalysis::Node* node = pending.back();
        pending.pop_back();
        // A loop that is not offloaded is left out, but its children are still visited, so an
        // offloaded loop below a plain one is found.
        if (is_offloaded_loop(node)) {
            nest.push_back(static_cast<scf::StructuredLoop*>(node));
        }
        const std::vector<analysis::LoopAnalysis::Node*>& children = loops.children(node);
        // The stack is popped from its end, so the children go on in reverse: for children A and B
        // it holds B, A, and the whole subtree of A is finished before B is looked at.
        pending.insert(pending.end(), children.rbegin(), children.rend());
    }
    return nest;
}

// An offloaded Reduce of the container at a block level encloses the loop.
bool enclosing_block_reduction_of(const analysis::LoopAnalysis& loops, scf::StructuredLoop& loop,
                                  const std::string& container) {
    // The walk starts at the parent, so the loop's own reductions never count as enclosing ones.
    for (analysis::LoopAnalysis::Node* node = loops.parent_loop(&loop); node != nullptr;
         node = loops.parent_loop(node)) {
        const auto* reduce = dynamic_cast<const scf::Reduce*>(node);
        if (reduce == nullptr || !is_offloaded_loop(reduce) ||
            !is_block_level(ScheduleType_GPU_Offload::target_level(reduce->schedule_type()))) {
            continue;
        }
        for (const scf::ReductionInfo& reduction : reduce->reductions()) {
            if (reduction.container == container) {
                return true;
            }
        }
    }
    return false;
}

// Takes 0, 1 or 2 for x, y and z; the index is not checked.
std::string axis_of(int level_axis) {
    return kOffloadAxes[static_cast<std::size_t>(level_axis)];
}

}  // namespace

// The level is part of the name so that the coverage loops of an X_GRID loop and of an X_BLOCK
// loop inside it do not hide each other's counter.
std::string coverage_variable(TargetLevel level) {
    return "__tavio_gpu_coverage_loop_" + target_level_to_string(level);
}

GPUOffloadKernelDispatcher::GPUOffloadKernelDispatcher(codegen::LanguageExtension& language_extension,
                                                       StructuredKREL& function,
                                                       analysis::AnalysisManager& analysis_manager,
                                                       scf::StructuredLoop& loop,
                                                       codegen::InstrumentationPlan& instrumentation_plan,
                                                       codegen::ArgCapturePlan& capture_plan)
    : NodeDispatcher(language_extension, function, analysis_manager, loop, instrumentation_plan,
                     capture_plan),
      loop_(loop) {}

// The plan is made before anything is printed because it throws for a kernel that cannot be
// launched; a later refusal would leave half a kernel in the printers.
void GPUOffloadKernelDispatcher::dispatch_node(codegen::PrettyPrinter& main, codegen::PrettyPrinter& globals,
                                               codegen::CodeSnippetFactory& factory) {
    KernelPlan plan = plan_kernel();
    sym::Symbol indvar = loop_.indvar();
    // An offloaded loop encloses this one, so `main` is already the printer of that loop's kernel.
    // Launch, prototype and kernel file belong to the outermost loop alone.
    if (!plan.outermost) {
        dispatch_kernel_body(factory, main, indvar, plan.locals, plan.num_iterations);
        return;
    }
    codegen::PrettyPrinter& kernel = open_kernel(main, globals, factory, plan);
    {
        // The guards, barriers and lifted maps apply for the lifetime of this object, which covers
        // the body and nothing else. Code further down asks for them without being handed the
        // plan, as open_coverage_loop does through StatementGuards::lifted.
        const codegen::StatementGuards guards(plan.guards, plan.barriers, plan.lifted);
        dispatch_kernel_body(factory, kernel, indvar, plan.locals, plan.num_iterations);
    }
    close_kernel(kernel);
}

// Enclosing loops that are not offloaded do not count: an offloaded loop inside a plain host loop
// is outermost and is launched once per host iteration.
bool GPUOffloadKernelDispatcher::is_outermost_map(analysis::AnalysisManager& manager) {
    const auto& loops = manager.get<analysis::LoopAnalysis>();
    for (analysis::LoopAnalysis::Node* enclosing : loops.ancestors(&loop_)) {
        if (is_offloaded_loop(enclosing)) {
            return false;
        }
    }
    return true;
}

void GPUOffloadKernelDispatcher::dispatch_header(codegen::PrettyPrinter& printer,
                                                 const std::string& kernel_name,
                                                 const std::vector<std::string>& params) {
    KernelMapDispatcher::dispatch_header(printer, kernel_name, params);
}

// Leaves the kernel's brace open and the indent raised by 4; close_kernel takes both back.
void GPUOffloadKernelDispatcher::dispatch_kernel_preamble(codegen::PrettyPrinter& printer,
                                                          analysis::AnalysisManager&,
                                                          const std::string& kernel_name,
                                                          std::vector<std::string>& params) {
    dispatch_header(printer, kernel_name, params);
    printer << "{" << std::endl;
    printer.changeIndent(4);
}

std::string GPUOffloadKernelDispatcher::kernel_label(const std::string& kernel_name) const {
    const bool reduce = dynamic_cast<const scf::Reduce*>(&loop_) != nullptr;
    return std::string(reduce ? "GPUOffloadReduceDispatcher" : "GPUOffloadMapDispatcher") + ": kernel " +
           kernel_name;
}

// Gathers what the kernel needs and refuses what cannot be launched. For a nested loop it stops
// after check_loop, so declarations, grid, block and guards are not filled in and must not be read
// when `outermost` is false.
GPUOffloadKernelDispatcher::KernelPlan GPUOffloadKernelDispatcher::plan_kernel() {
    // The generator's manager: a fresh one per loop would compute the function's analyses once per kernel.
    analysis::AnalysisManager& manager = analysis_manager_;
    KernelPlan plan;
    // The element id keeps the kernels of one function apart: loop 12 of function f becomes
    // kernel_f_12.
    plan.kernel_name = "kernel_" + function_.name() + "_" + std::to_string(loop_.element_id());
    auto& arguments_analysis = manager.get<analysis::ArgumentsAnalysis>();

    for (const auto& [name, argument] : arguments_analysis.arguments(manager, loop_)) {
        // storage_type() returns a copy: a reference to its value would dangle.
        const std::string storage = function_.type(name).storage_type().value();
        // Containers in these two storages are not launch parameters. Shared memory, for one,
        // exists per block and only while the kernel runs, so the host has nothing to pass for it.
        if (storage == types::StorageType::NV_Shared().value() ||
            storage == types::StorageType::NV_Symbol().value()) {
            continue;
        }
        plan.arguments.push_back(name);
    }
    // The launch passes its arguments and the kernel declares its parameters in the order of this
    // vector. Sorting by name fixes that order, whatever order the analysis yields.
    std::sort(plan.arguments.begin(), plan.arguments.end());
    for (const std::string& name : plan.arguments) {
        const types::IType& type = function_.type(name);
        // A launch copies its arguments by value, so only scalars and pointers the device can
        // follow may cross; a struct, or a pointer to host storage, is refused here.
        if (!is_device_pointer_storage(type.storage_type()) && type.type_id() != types::TypeID::Scalar) {
            throw InvalidKRELException("Argument " + name + " is not a scalar or device pointer");
        }
    }

    // The offloaded loops declare their own induction variables in open_coverage_loop, so these
    // names are taken out of the locals; otherwise they would be declared a second time. The cast
    // from int relies on the TargetLevel values running from 0 to WARP without a gap.
    sym::SymbolSet kernel_indvars{loop_.indvar()};
    for (int level = 0; level <= static_cast<int>(TargetLevel::WARP); ++level) {
        for (const sym::Symbol& indvar :
             target_level_indvars(loop_, manager, static_cast<TargetLevel>(level))) {
            kernel_indvars.insert(indvar);
        }
    }
    for (const std::string& name : arguments_analysis.locals(manager, loop_)) {
        if (kernel_indvars.count(sym::symbol(name)) == 0) {
            plan.locals.push_back(name);
        }
    }
    std::sort(plan.locals.begin(), plan.locals.end());
    plan.num_iterations = loop_.num_iterations();

    plan.outermost = is_outermost_map(manager);
    check_loop(plan);
    if (!plan.outermost) {
        return plan;
    }
    // The keyword travels as part of the name, which puts it between the pointer type and the
    // container's name. It promises the device compiler that memory written through one of these
    // pointers is not reached through another.
    for (const std::string& name : plan.arguments) {
        const types::IType& type = function_.type(name);
        plan.declarations.push_back(language_extension_.declaration(
            is_device_pointer_storage(type.storage_type()) ? "__restrict__ " + name : name, type, false,
            false));
    }
    // The grid levels have the values 0 to 2 and the block levels 3 to 5, hence the casts of axis
    // and axis + 3. An axis without a loop at its level gets size 1: a nest of X_GRID 64 and
    // X_BLOCK 32 launches a grid of 64 x 1 x 1 with blocks of 32 x 1 x 1.
    std::unordered_map<TargetLevel, scf::ScheduleType> levels;
    get_nested_schedule_types(loop_, manager, levels);
    for (int axis = 0; axis < 3; ++axis) {
        const auto grid = levels.find(static_cast<TargetLevel>(axis));
        const auto block = levels.find(static_cast<TargetLevel>(axis + 3));
        plan.grid[axis] =
            grid == levels.end() ? sym::one() : ScheduleType_GPU_Offload::parallel_size(grid->second);
        plan.block[axis] =
            block == levels.end() ? sym::one() : ScheduleType_GPU_Offload::parallel_size(block->second);
    }
    check_launch(plan);
    check_warp_identifiers(plan);
    check_nest_reductions(plan);
    plan_guards(plan);
    return plan;
}

// Climbs to the root of the loop tree and keeps the last offloaded loop it meets, which is the
// topmost; plain loops in between are passed over. Without an offloaded loop above, the answer is
// the loop itself.
scf::StructuredLoop& GPUOffloadKernelDispatcher::outermost_loop() {
    const auto& loops = analysis_manager_.get<analysis::LoopAnalysis>();
    scf::StructuredLoop* outermost = &loop_;
    for (analysis::LoopAnalysis::Node* node = loops.parent_loop(&loop_); node != nullptr;
         node = loops.parent_loop(node)) {
        if (is_offloaded_loop(node)) {
            outermost = static_cast<scf::StructuredLoop*>(node);
        }
    }
    return *outermost;
}

namespace {

// An X_BLOCK loop that owns no WARP loop spreads over the whole of threadIdx.x, so it covers warps
// and lanes together, even in a kernel that has WARP loops elsewhere. `owner` makes a difference
// at X_BLOCK only.
ThreadAxes level_axes(TargetLevel level, bool warp_kernel, bool owner) {
    switch (level) {
    case TargetLevel::X_GRID:
        return kGridX;
    case TargetLevel::Y_GRID:
        return kGridY;
    case TargetLevel::Z_GRID:
        return kGridZ;
    case TargetLevel::X_BLOCK:
        // The owner of a WARP loop spreads over the warps of the block, its WARP loops over their lanes.
        return warp_kernel && owner ? kBlockX : kBlockX | kLane;
    case TargetLevel::Y_BLOCK:
        return kBlockY;
    case TargetLevel::Z_BLOCK:
        return kBlockZ;
    case TargetLevel::WARP:
        return kLane;
    }
    return 0;
}

// One accumulator in common is enough, and accumulators are compared by container name.
bool shares_a_reduction(const scf::Reduce& a, const scf::Reduce& b) {
    for (const scf::ReductionInfo& first : a.reductions()) {
        for (const scf::ReductionInfo& second : b.reductions()) {
            if (first.container == second.container) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

// Describes the kernel's threads to the guard planning: the axes the launch really has, the axes a
// loop spreads over, the containers a thread holds for itself and the threads on which a reduction
// delivers. The functions stored in the result capture their data by value and so outlive this
// call, but the loop pointers in them need the loop tree to stay as it is.
KernelThreads GPUOffloadKernelDispatcher::kernel_threads(scf::StructuredLoop& kernel) {
    const std::vector<scf::StructuredLoop*> nest = offloaded_nest(analysis_manager_, kernel);
    const bool warp_kernel = nested_warp_dim(kernel, analysis_manager_);
    std::unordered_set<const scf::StructuredLoop*> owners;
    for (scf::StructuredLoop* loop : nest) {
        if (is_warp_level(ScheduleType_GPU_Offload::target_level(loop->schedule_type()))) {
            owners.insert(find_x_block_owning_warp_level(*loop, analysis_manager_));
        }
    }
    std::unordered_map<TargetLevel, scf::ScheduleType> levels;
    get_nested_schedule_types(kernel, analysis_manager_, levels);
    KernelThreads threads;
    for (const auto& [level, schedule] : levels) {
        const std::optional<std::int64_t> size =
            sym::int64_constant(ScheduleType_GPU_Offload::parallel_size(schedule));
        // An axis of size 1 has a single index and needs no guard, while a size that is not
        // constant is taken as larger. In a WARP kernel block x counts warps, so it must exceed
        // one warp: with a warp of 32, a block of 32 has no second warp, and one of 64 has two.
        // The lanes are added separately below.
        const std::int64_t more_than = level == TargetLevel::X_BLOCK && warp_kernel ? get_warp_size() : 1;
        if (level != TargetLevel::WARP && (!size || *size > more_than)) {
            threads.launch |= level_axes(level, warp_kernel, true);
        }
    }
    if (warp_kernel) {
        threads.launch |= kLane;
    }
    threads.spreads = [warp_kernel, owners](const scf::StructuredLoop& loop) -> ThreadAxes {
        if (!is_offloaded_loop(&loop)) {
            return 0;
        }
        return level_axes(ScheduleType_GPU_Offload::target_level(loop.schedule_type()), warp_kernel,
                          owners.count(&loop) > 0);
    };
    auto& arguments = analysis_manager_.get<analysis::ArgumentsAnalysis>();
    // A value written to one of these containers stays with the thread that wrote it, unlike one
    // in memory the threads share.
    for (const std::string& name : arguments.locals(analysis_manager_, kernel)) {
        if (function_.exists(name) && held_by_each_thread(function_.type(name))) {
            threads.private_containers.insert(name);
        }
    }
    threads.synchronizes = [](const scf::Reduce& reduce) {
        return is_offloaded_loop(&reduce) &&
               ScheduleType_GPU_Offload::partial_storage(reduce.schedule_type()) != ReduceStrategy::Global;
    };
    // Gives the axes along which index 0 holds the delivered result. Shared partials are gathered
    // on the first unit of the loop's own axes, register partials on the first lane of a warp; a
    // result of 0 means that no leading thread is named.
    threads.leader_axes = [nest, spreads = threads.spreads](const scf::Reduce& reduce) -> ThreadAxes {
        const TargetLevel level = ScheduleType_GPU_Offload::target_level(reduce.schedule_type());
        switch (ScheduleType_GPU_Offload::partial_storage(reduce.schedule_type())) {
        case ReduceStrategy::Shared:
            return spreads(reduce);
        case ReduceStrategy::Register:
            return kLane;
        default:
            break;
        }
        // A grid-level reduction with no block or WARP reduction of its accumulator below it delivers
        // from the block's first thread.
        if (!is_grid_level(level)) {
            return 0;
        }
        // For example, an X_GRID Reduce of s with an X_BLOCK Reduce of s inside it returns 0.
        // Without that inner Reduce the answer is the first thread of the block along all of its
        // axes.
        for (scf::StructuredLoop* loop : nest) {
            const auto* inner = dynamic_cast<const scf::Reduce*>(loop);
            if (inner != nullptr && inner != &reduce && shares_a_reduction(*inner, reduce) &&
                !is_grid_level(ScheduleType_GPU_Offload::target_level(inner->schedule_type()))) {
                return 0;
            }
        }
        return kBlockX | kBlockY | kBlockZ | kLane;
    };
    threads.block_axes = kBlockX | kBlockY | kBlockZ | kLane;
    // Where the loop's guard is left out (condition propagation moved it inside), or its count fills every
    // pass of the threads of its level, all of them pass it. A pass spans the block's extent along the
    // level's axis, which the level's largest loop sizes, not the loop's own parallel size. The warps and
    // lanes of a WARP nest are not counted: only a loop without a guard is passed by all of them.
    std::unordered_map<TargetLevel, std::optional<std::int64_t>> extents;
    // A size that is not constant is kept as an empty optional, which passes_all below answers
    // with false.
    for (const auto& [level, schedule] : levels) {
        extents.emplace(level, sym::int64_constant(ScheduleType_GPU_Offload::parallel_size(schedule)));
    }
    threads.passes_all = [warp_kernel, owners, extents](const scf::StructuredLoop& loop) {
        if (ScheduleType_GPU_Offload::nested_sync(loop.schedule_type())) {
            return true;
        }
        const TargetLevel level = ScheduleType_GPU_Offload::target_level(loop.schedule_type());
        if (is_warp_level(level) || (warp_kernel && owners.count(&loop) > 0)) {
            return false;
        }
        const std::optional<std::int64_t> count = sym::int64_constant(loop.num_iterations());
        const auto extent = extents.find(level);
        if (!count || extent == extents.end() || !extent->second) {
            return false;
        }
        // With an extent of 32, 64 iterations fill two passes and every thread gets in twice,
        // while 48 iterations leave 16 threads out of the second pass. A count of 0 is turned down
        // as well, since no thread would get in.
        const std::int64_t size = *extent->second;
        return size > 0 && *count > 0 && *count % size == 0;
    };
    // Two loops give the same iteration to the same unit only if level, parallel size and
    // ownership all agree. Ownership matters because an owner of WARP loops hands its iterations
    // to warps, where another X_BLOCK loop of the same size hands them to threads.
    threads.same_units = [owners](const scf::StructuredLoop& a, const scf::StructuredLoop& b) {
        return ScheduleType_GPU_Offload::target_level(a.schedule_type()) ==
                   ScheduleType_GPU_Offload::target_level(b.schedule_type()) &&
               sym::eq(ScheduleType_GPU_Offload::parallel_size(a.schedule_type()),
                       ScheduleType_GPU_Offload::parallel_size(b.schedule_type())) &&
               owners.count(&a) == owners.count(&b);
    };
    // Text for messages, in the fixed order of the table: kGridX | kBlockY reads "grid x and block
    // y", and 0 gives an empty text.
    threads.axis_names = [warp_kernel](ThreadAxes axes) {
        const std::vector<std::pair<ThreadAxes, const char*>> names{
            {kGridX, "grid x"},
            {kGridY, "grid y"},
            {kGridZ, "grid z"},
            {kBlockX, warp_kernel ? "the warps of block x" : "block x"},
            {kBlockY, "block y"},
            {kBlockZ, "block z"},
            {kLane, "the lanes of a warp"}};
        std::string text;
        for (const auto& [axis, name] : names) {
            if ((axes & axis) != 0) {
                text += (text.empty() ? "" : " and ") + std::string(name);
            }
        }
        return text;
    };
    return threads;
}

// Builds the test that lets through the threads with index 0 along each given axis, joined with
// "&&". Axes of 0 give an empty text, which is no valid condition, so a caller must treat that
// case on its own, as uncovered_condition does.
std::string GPUOffloadKernelDispatcher::thread_condition(ThreadAxes axes,
                                                         codegen::LanguageExtension& kernel) {
    std::vector<std::string> terms;
    const auto zero = [&](const sym::Expression& index) {
        terms.push_back(kernel.expression(index) + " == 0");
    };
    const std::pair<ThreadAxes, sym::Expression> grid[3]{
        {kGridX, sym::blockIdx_x()}, {kGridY, sym::blockIdx_y()}, {kGridZ, sym::blockIdx_z()}};
    for (const auto& [axis, index] : grid) {
        if ((axes & axis) != 0) {
            zero(index);
        }
    }
    // Without WARP loops the lanes are never an axis of their own, and block x is threadIdx.x alone.
    if ((axes & (kBlockX | kLane)) == (kBlockX | kLane) || (axes & (kBlockX | kLane)) == kBlockX) {
        // Both bits together ask for thread 0 of the block's x axis. kBlockX alone in a WARP
        // kernel asks for the first warp with all of its lanes, and threadIdx.x == 0 would wrongly
        // shut out the other lanes. The outermost loop is asked, because a nested loop may have no
        // WARP loop below it although its kernel has one.
        if ((axes & kLane) != 0 || !nested_warp_dim(outermost_loop(), analysis_manager_)) {
            zero(sym::threadIdx_x());
        } else {
            terms.push_back("warp_id == 0");
        }
    } else if ((axes & kLane) != 0) {
        // kLane alone lets the first lane of each warp through, so one thread per warp runs the
        // guarded code.
        terms.push_back("lane == 0");
    }
    if ((axes & kBlockY) != 0) {
        zero(sym::threadIdx_y());
    }
    if ((axes & kBlockZ) != 0) {
        zero(sym::threadIdx_z());
    }
    std::string text;
    for (const std::string& term : terms) {
        text += (text.empty() ? "" : " && ") + term;
    }
    return text;
}

// The threads are described from the outermost loop, since the launch belongs to the whole kernel
// and not to this loop. An empty result means that no condition is needed.
std::string GPUOffloadKernelDispatcher::uncovered_condition(codegen::LanguageExtension& kernel) {
    scf::StructuredLoop& outermost = outermost_loop();
    const ThreadAxes axes = uncovered_axes(outermost, loop_, kernel_threads(outermost));
    return axes == 0 ? "" : thread_condition(axes, kernel);
}

// What no loop around it spreads along an axis of the launch runs on the threads whose index along it is 0.
void GPUOffloadKernelDispatcher::plan_guards(KernelPlan& plan) {
    // Only the outermost loop gets this far, as plan_kernel returns earlier for a nested one, so
    // `loop_` stands for the whole kernel here.
    const ThreadPlan threads =
        plan_kernel_threads(analysis_manager_, loop_, kernel_threads(loop_), kernel_label(plan.kernel_name));
    codegen::LanguageExtension& kernel = create_kernel_language_extension();
    for (const auto& [node, axes] : threads.guards) {
        plan.guards.emplace(node, thread_condition(axes, kernel));
    }
    // A node a lifted map's condition now guards runs within the bounds of every such map around it.
    for (const auto& [node, maps] : threads.bounds) {
        std::vector<std::string> terms;
        for (const scf::StructuredLoop* map : maps) {
            terms.push_back(codegen::without_enclosing_parentheses(kernel.expression(map->condition())));
        }
        const auto guarded = plan.guards.find(node);
        if (guarded != plan.guards.end()) {
            terms.push_back(guarded->second);
        }
        // Several terms are each put in parentheses, so that an "||" inside one cannot bind across
        // the "&&": the bound i < n and the guard lane == 0 become "(i < n) && (lane == 0)". A
        // single term stays bare.
        std::string text;
        for (const std::string& term : terms) {
            text += terms.size() == 1 ? term : (text.empty() ? "(" : " && (") + term + ")";
        }
        // The assignment replaces the plain guard, which is already part of the text; emplace
        // would keep the old entry and lose the bounds.
        plan.guards[node] = text;
    }
    plan.lifted = threads.lifted;
    // __syncthreads() waits for all threads of the block, so a barrier has to stand where no guard
    // holds any of them back.
    for (const scf::ControlFlowNode* node : threads.barriers_before) {
        plan.barriers.emplace(node, "__syncthreads();");
    }
}

// The base has nothing to refuse; check_nest_reductions calls this on the dispatcher of a Reduce,
// handing over the plan of the outermost kernel.
void GPUOffloadKernelDispatcher::check_reduction(const KernelPlan&) {}

// A nested reduction's dispatcher runs only once the kernel is half written: its refusals are asked here.
void GPUOffloadKernelDispatcher::check_nest_reductions(const KernelPlan& plan) {
    for (scf::StructuredLoop* loop : offloaded_nest(analysis_manager_, loop_)) {
        auto* reduce = dynamic_cast<scf::Reduce*>(loop);
        if (reduce == nullptr) {
            continue;
        }
        // The kernel's own loop is served by this very object, so no second dispatcher is built
        // for it.
        if (loop == &loop_) {
            check_reduction(plan);
            continue;
        }
        const codegen::ReduceDispatcherFactory factory =
            codegen::ReduceDispatcherRegistry::instance().get_reduce_dispatcher(
                reduce->schedule_type().value());
        if (!factory) {
            continue;
        }
        // This dispatcher is built only to be asked and is destroyed at the end of the iteration.
        // It receives the outermost loop's plan, so a nested reduction is judged against the sizes
        // and names of the kernel it will run in. A dispatcher of another class has no such check
        // and is passed over.
        const std::unique_ptr<codegen::NodeDispatcher> dispatcher = factory(
            language_extension_, function_, analysis_manager_, *reduce, instrumentation_plan_, capture_plan_);
        if (auto* nested = dynamic_cast<GPUOffloadKernelDispatcher*>(dispatcher.get())) {
            nested->check_reduction(plan);
        }
    }
}

// Every offloaded loop of the kernel (of the loop's own nest when it is nested) spreads a constant step
// over its units, and a WARP loop lies in an X_BLOCK loop: checked before the first line is written.
void GPUOffloadKernelDispatcher::check_loop(const KernelPlan& plan) {
    std::vector<scf::StructuredLoop*> nest = offloaded_nest(analysis_manager_, loop_);
    // A nested loop looks at itself alone, because the outermost loop's plan has been through the
    // full nest by the time the body is dispatched.
    if (!plan.outermost) {
        nest = {&loop_};
    }
    for (scf::StructuredLoop* loop : nest) {
        const TargetLevel level = ScheduleType_GPU_Offload::target_level(loop->schedule_type());
        // open_coverage_loop needs both values: the iteration count gives the number of passes,
        // and the stride turns a unit's offset into a value of the induction variable.
        if (loop->stride().is_null() || loop->num_iterations().is_null()) {
            throw InvalidKRELException(
                kernel_label(plan.kernel_name) + ": loop #" + std::to_string(loop->element_id()) + " (" +
                loop->indvar()->get_name() + ") has no constant step to spread over its level's units");
        }
        if (is_warp_level(level) && find_x_block_owning_warp_level(*loop, analysis_manager_) == nullptr) {
            throw InvalidKRELException("WARP level map must be nested within an X_BLOCK level map");
        }
    }
}

// " (loop #<id>, <variable>)" of the nest's loop whose parallel size sizes the level, empty when none is at
// the level: the first met of those of the largest size, as get_nested_schedule_types chooses it.
std::string GPUOffloadKernelDispatcher::sizing_loop_label(TargetLevel level, const sym::Expression& size) {
    for (scf::StructuredLoop* loop : offloaded_nest(analysis_manager_, loop_)) {
        if (ScheduleType_GPU_Offload::target_level(loop->schedule_type()) == level &&
            sym::eq(ScheduleType_GPU_Offload::parallel_size(loop->schedule_type()), size)) {
            return " (loop #" + std::to_string(loop->element_id()) + ", " + loop->indvar()->get_name() + ")";
        }
    }
    return "";
}

// Holds the planned sizes against the limits of the target's runtime. A size has to be a constant
// by now, so a symbolic one is refused with the same message as one out of range. The error names
// the loop that sizes the axis, if there is one.
void GPUOffloadKernelDispatcher::check_launch(const KernelPlan& plan) {
    const std::string kernel = kernel_label(plan.kernel_name);
    const LaunchLimits& limits = kernel_target().launch_limits;
    std::array<std::int64_t, 3> blocks{};
    std::int64_t threads = 1;
    for (int axis = 0; axis < 3; ++axis) {
        const std::optional<std::int64_t> block = sym::int64_constant(plan.block[axis]);
        const std::int64_t most = limits.block[static_cast<std::size_t>(axis)];
        // Each factor is bounded before it enters the product, so `threads` cannot overflow: three
        // axes of at most 1024 give 2^30.
        if (!block || *block < 1 || *block > most) {
            throw InvalidKRELException(
                kernel + ": block size " + plan.block[axis]->__str__() + " along " + axis_of(axis) +
                sizing_loop_label(static_cast<TargetLevel>(axis + 3), plan.block[axis]) + " is outside 1.." +
                std::to_string(most));
        }
        blocks[static_cast<std::size_t>(axis)] = *block;
        threads *= *block;
    }
    // Sizes that fit along each axis can still be too many together: 64 x 32 x 1 makes 2048
    // threads, more than the 1024 of either runtime.
    if (threads > limits.threads) {
        throw InvalidKRELException(kernel + ": " + std::to_string(threads) + " threads per block (" +
                                   std::to_string(blocks[0]) + " x " + std::to_string(blocks[1]) + " x " +
                                   std::to_string(blocks[2]) + ") exceed " + std::to_string(limits.threads));
    }
    for (int axis = 0; axis < 3; ++axis) {
        // The y and z axes of the grid take far less than x: 70000 blocks pass along x but are
        // refused along y, where the limit is 65535.
        const std::optional<std::int64_t> grid = sym::int64_constant(plan.grid[axis]);
        const std::int64_t most = limits.grid[static_cast<std::size_t>(axis)];
        if (!grid || *grid < 1 || *grid > most) {
            throw InvalidKRELException(kernel + ": grid size " + plan.grid[axis]->__str__() + " along " +
                                       axis_of(axis) +
                                       sizing_loop_label(static_cast<TargetLevel>(axis), plan.grid[axis]) +
                                       " is outside 1.." + std::to_string(most));
        }
    }
    if (nested_warp_dim(loop_, analysis_manager_)) {
        // The warps of a block are its x threads in groups of W: a partial warp would leave lanes out.
        const int warp = get_warp_size();
        // With a warp of 32, a block of 48 would hold one full warp and one with only 16 of its
        // lanes.
        if (blocks[0] % warp != 0) {
            throw InvalidKRELException(kernel + ": block size " + std::to_string(blocks[0]) +
                                       " along x is no multiple of the warp size " + std::to_string(warp));
        }
    }
    // Comes last because it reads the block sizes as constants without testing them again.
    check_shared_memory(plan);
}

void GPUOffloadKernelDispatcher::check_shared_memory(const KernelPlan& plan) {
    const std::string kernel = kernel_label(plan.kernel_name);
    const std::int64_t limit = kernel_target().shared_memory_limit;
    std::int64_t total = 0;
    // The limit is tested after each addition, so the total in the message is the sum up to the
    // buffer that crossed the limit, which may be less than the kernel's whole demand. A size that
    // is not constant is refused, since it could not be counted.
    const auto add = [&](const std::string& what, const sym::Expression& size) {
        const std::optional<std::int64_t> bytes = sym::int64_constant(size);
        if (!bytes || *bytes < 0) {
            throw InvalidKRELException(kernel + ": " + what + " has no constant size");
        }
        total += *bytes;
        if (total > limit) {
            throw InvalidKRELException(kernel + " holds " + std::to_string(total) +
                                       " bytes of shared memory, more than the " + std::to_string(limit) +
                                       " a block has");
        }
    };
    // Names already added to the total. A reduction whose "partial_container" is one of the shared
    // locals uses that buffer, which must not be counted twice.
    std::unordered_set<std::string> counted;
    for (const std::string& name : plan.locals) {
        const types::IType& type = function_.type(name);
        if (type.storage_type().value() == types::StorageType::NV_Shared().value()) {
            add("shared buffer " + name, types::get_type_size(type, false));
            counted.insert(name);
        }
    }
    // A Shared reduction declares one partial per thread of the block and reduction, in an array of its own
    // or under the "partial_container" name it gives, unless an enclosing block-level reduction of the
    // same accumulator declared the array already.
    std::int64_t threads = 1;
    // The dereference relies on check_launch having refused block sizes that are not constant.
    for (const sym::Expression& block : plan.block) {
        threads *= *sym::int64_constant(block);
    }
    const auto& loops = analysis_manager_.get<analysis::LoopAnalysis>();
    for (scf::StructuredLoop* loop : offloaded_nest(analysis_manager_, loop_)) {
        const auto* reduce = dynamic_cast<const scf::Reduce*>(loop);
        if (reduce == nullptr ||
            ScheduleType_GPU_Offload::partial_storage(reduce->schedule_type()) != ReduceStrategy::Shared) {
            continue;
        }
        const auto placed = reduce->schedule_type().properties().find("partial_container");
        const bool named = placed != reduce->schedule_type().properties().end() && !placed->second.empty();
        for (const scf::ReductionInfo& reduction : reduce->reductions()) {
            if (!function_.exists(reduction.container) ||
                enclosing_block_reduction_of(loops, *loop, reduction.container)) {
                continue;
            }
            const std::string array = named ? placed->second : "the partials of " + reduction.container;
            // The first use of a name counts its array; a later reduction that gives the same name
            // adds nothing.
            if (named && !counted.insert(placed->second).second) {
                continue;
            }
            const types::Scalar element(function_.type(reduction.container).primitive_type());
            // A block of 64 threads that reduces an 8-byte double needs 64 * 8 = 512 bytes for its
            // partials.
            add(named ? "shared buffer " + array : array,
                sym::mul(sym::integer(threads), types::get_type_size(element, false)));
        }
    }
}

// The owner of a WARP loop declares num_warps, warp_id and lane in the kernel's scope of its containers.
void GPUOffloadKernelDispatcher::check_warp_identifiers(const KernelPlan& plan) {
    if (!nested_warp_dim(loop_, analysis_manager_)) {
        return;
    }
    // Arguments and locals are both searched. A container named `lane`, for example, would clash
    // with the variable of that name or be hidden by it, and code that means the container would
    // read the thread's lane instead.
    for (const std::vector<std::string>* names : {&plan.arguments, &plan.locals}) {
        for (const std::string& name : *names) {
            if (std::find(kWarpIdentifiers.begin(), kWarpIdentifiers.end(), name) != kWarpIdentifiers.end()) {
                throw InvalidKRELException(kernel_label(plan.kernel_name) + ": container " + name +
                                           " has the name of a warp identifier the kernel declares");
            }
        }
    }
}

// Writes to three places: the launch into the host code, the prototype into the globals, and the
// start of the definition into a file named after the kernel. The printer returned belongs to that
// file, stands inside the kernel's open brace and must be given to close_kernel once the body is
// written.
codegen::PrettyPrinter& GPUOffloadKernelDispatcher::open_kernel(codegen::PrettyPrinter& main,
                                                                codegen::PrettyPrinter& globals,
                                                                codegen::CodeSnippetFactory& factory,
                                                                KernelPlan& plan) {
    sym::Expression grid_x = plan.grid[0], grid_y = plan.grid[1], grid_z = plan.grid[2];
    sym::Expression block_x = plan.block[0], block_y = plan.block[1], block_z = plan.block[2];
    dispatch_kernel_call(main, plan.kernel_name, grid_x, grid_y, grid_z, block_x, block_y, block_z,
                         plan.arguments);
    factory.add_global("#include <cstdio>");
    for (const std::string& line : kernel_target().global_lines) {
        factory.add_global(line);
    }
    // The prototype lets the host code name a kernel that is defined in another file. It is
    // written from the same declarations as the definition, so the two signatures agree.
    dispatch_header(globals, plan.kernel_name, plan.declarations);
    globals << ";" << std::endl;

    codegen::PrettyPrinter& kernel = factory.require(plan.kernel_name, kernel_file_extension(), true);
    include_generated_header(kernel, factory);
    for (const std::string& line : kernel_target().kernel_file_includes) {
        kernel << line << std::endl;
    }
    dispatch_kernel_preamble(kernel, analysis_manager_, plan.kernel_name, plan.declarations);
    return kernel;
}

// Prints the launch in a block of its own, so that names declared by the error check inside it
// cannot clash with those of another launch in the same function.
void GPUOffloadKernelDispatcher::write_launch_block(codegen::PrettyPrinter& main,
                                                    const std::string& kernel_name,
                                                    const sym::Expression (&grid)[3],
                                                    const sym::Expression (&block)[3],
                                                    const std::vector<std::string>& arguments) {
    // A grid of 64 x 1 x 1 is printed as dim3((int)(64), (int)(1), (int)(1)), with constants
    // spelled the way the language extension spells them.
    const auto sizes = [&](const sym::Expression(&values)[3]) {
        std::string text = "dim3(";
        for (int axis = 0; axis < 3; ++axis) {
            text += std::string(axis == 0 ? "" : ", ") + "(int)(" +
                    language_extension_.expression(values[axis]) + ")";
        }
        return text + ")";
    };
    std::string joined;
    for (const std::string& name : arguments) {
        joined += (joined.empty() ? "" : ", ") + name;
    }
    main << "{" << std::endl;
    main.changeIndent(4);
    const std::string grid_text = sizes(grid);
    const std::string block_text = sizes(block);
    // hipLaunchKernelGGL takes the dynamic shared memory size and the stream between the block
    // size and the kernel's arguments, here 0 for both. A kernel without arguments must not leave
    // a comma behind them, so the separator is printed only when there is something to join.
    if (kernel_target().triple_chevron_launch) {
        main << kernel_name << "<<<" << grid_text << ", " << block_text << ">>>(" << joined << ");"
             << std::endl;
    } else {
        main << "hipLaunchKernelGGL(" << kernel_name << ", " << grid_text << ", " << block_text << ", 0, 0"
             << (joined.empty() ? "" : ", ") << joined << ");" << std::endl;
    }
    // Stands right after the launch, inside the same block, so that it reports on this launch
    // before further statements run.
    dispatch_kernel_launch_error_check(main, language_extension_,
                                       instrumentation_plan_.should_instrument(node_));
    main.changeIndent(-4);
    main << "}" << std::endl;
}

void GPUOffloadKernelDispatcher::close_kernel(codegen::PrettyPrinter& kernel) {
    kernel.changeIndent(-4);
    kernel << "}" << std::endl;
}

std::vector<std::string>
GPUOffloadKernelDispatcher::dispatch_kernel_locals(codegen::PrettyPrinter& printer,
                                                   codegen::LanguageExtension& kernel,
                                                   const std::vector<std::string>& locals) {
    std::vector<std::string> declared;
    for (const std::string& name : locals) {
        // rfind with position 0 can match only at the start of the name, which makes it a prefix
        // test; a name that merely contains the prefix further on is still declared.
        if (name.rfind(kGeneratedLocalPrefix, 0) != 0) {
            declared.push_back(name);
        }
    }
    return write_kernel_locals(printer, kernel, function_, declared, kernel_target().trap);
}

void GPUOffloadKernelDispatcher::dispatch_kernel_local_frees(codegen::PrettyPrinter& printer,
                                                             const std::vector<std::string>& names) {
    write_kernel_local_frees(printer, names);
}

// The owner of each WARP loop is compared with this loop, since a WARP loop found in the nest may
// belong to another X_BLOCK loop further down.
bool GPUOffloadKernelDispatcher::owns_warp_level() {
    for (scf::StructuredLoop* loop : offloaded_nest(analysis_manager_, loop_)) {
        if (is_warp_level(ScheduleType_GPU_Offload::target_level(loop->schedule_type())) &&
            find_x_block_owning_warp_level(*loop, analysis_manager_) == &loop_) {
            return true;
        }
    }
    return false;
}

// Opens the loop through which the units of a level share out the iterations: unit u of an extent
// E takes the offsets u, u + E, u + 2E and so on. Ten iterations over an extent of 4 need (10 + 4
// - 1) / 4 = 3 passes; unit 1 gets 1, 5 and 9, while unit 2 gets 2, 6 and 10, and the loop's
// condition drops the 10. The result tells close_coverage_loop what was opened.
GPUOffloadKernelDispatcher::CoverageLoop
GPUOffloadKernelDispatcher::open_coverage_loop(codegen::PrettyPrinter& printer,
                                               codegen::LanguageExtension& kernel) {
    CoverageLoop opened;
    opened.level = ScheduleType_GPU_Offload::target_level(loop_.schedule_type());
    const int warp_size = get_warp_size();
    const std::string warp = kernel.expression(get_target_level_dim(TargetLevel::WARP, warp_size));
    std::string extent, unit;
    if (is_warp_level(opened.level)) {
        if (find_x_block_owning_warp_level(loop_, analysis_manager_) == nullptr) {
            throw InvalidKRELException("WARP level map must be nested within an X_BLOCK level map");
        }
        extent = warp;
        // `lane` is declared by the owning X_BLOCK loop, which is why a WARP loop without an owner
        // is refused just above.
        unit = "lane";
    } else if (opened.level == TargetLevel::X_BLOCK && owns_warp_level()) {
        const std::string threads = kernel.expression(sym::threadIdx_x());
        // The warp count is rounded up, and the lane is cut out with a mask, which is right only
        // for a warp size that is a power of two: with 32, thread 37 is lane 5 of warp 1. The
        // three variables are printed ahead of the coverage loop, so they live in the scope around
        // it and are visible to the WARP loops inside.
        printer << "uint32_t num_warps = (" << kernel.expression(sym::blockDim_x()) << " + " << warp
                << " - 1) / " << warp << ";" << std::endl;
        printer << "uint32_t warp_id = " << threads << " / " << warp << ";" << std::endl;
        printer << "uint32_t lane = " << threads << " & (" << warp << " - 1);" << std::endl;
        extent = "num_warps";
        unit = "warp_id";
    } else {
        extent = kernel.expression(get_target_level_dim(opened.level, warp_size));
        unit = kernel.expression(get_target_level_idx(opened.level));
    }
    const std::string coverage = coverage_variable(opened.level);
    // A loop with no iterations still makes one pass because of max(1, ...), and the condition
    // printed below then keeps its body out. The cast to int gives max two operands of one type,
    // as the extent may be unsigned.
    printer << "for (int " << coverage << " = 0; " << coverage << " < max(1, (int)(("
            << kernel.expression(loop_.num_iterations()) << " + " << extent << " - 1) / " << extent << ")); "
            << coverage << "++) {" << std::endl;
    printer.changeIndent(4);

    // The unit's offset in the induction variable's own type: the level's indices are unsigned, and a
    // negative step or a signed bound must not meet them unconverted.
    const std::string& name = loop_.indvar()->get_name();
    const types::IType& type = function_.type(name);
    const std::string offset = "(" + kernel.primitive_type(type.primitive_type()) + ")(" + coverage + " * " +
                               extent + " + " + unit + ")";
    // Counting down from 9 with step -1 over an extent of 4, unit 2 has the offset 1 * 4 + 2 = 6
    // in its second pass, so its variable is 9 + -1 * 6 = 3.
    printer << kernel.declaration(name, type, false, false) << " = (" << kernel.expression(loop_.init())
            << ") + " << kernel.expression(loop_.stride()) << " * " << offset << ";" << std::endl;

    // The condition is left out in two cases: with nested_sync all threads have to enter the body,
    // and for a lifted map the plan has moved the condition into the guards of the nodes below it.
    opened.guarded = !ScheduleType_GPU_Offload::nested_sync(loop_.schedule_type()) &&
                     !codegen::StatementGuards::lifted(loop_);
    if (opened.guarded) {
        // The last pass reaches past the end of the loop whenever the extent does not divide the
        // iteration count, so each unit tests its own value before it runs the body.
        printer << "if (" << codegen::without_enclosing_parentheses(kernel.expression(loop_.condition()))
                << ") {" << std::endl;
        printer.changeIndent(4);
    }
    return opened;
}

// The kernel's printer is passed twice, for the main text and for the globals, so what a nested
// node writes to either ends up at this point of the kernel. Nested offloaded loops are reached
// through this call as well, with the kernel's language extension in place of the host's.
void GPUOffloadKernelDispatcher::dispatch_loop_body(codegen::PrettyPrinter& printer,
                                                    codegen::CodeSnippetFactory& factory,
                                                    codegen::LanguageExtension& kernel) {
    codegen::SequenceDispatcher(kernel, function_, analysis_manager_, loop_.root(), instrumentation_plan_,
                                capture_plan_)
        .dispatch(printer, printer, factory);
}

// Undoes open_coverage_loop from the inside out, first the guard and then the loop. It has to get
// the value that call returned, since a wrong `guarded` would leave braces and indent unbalanced.
void GPUOffloadKernelDispatcher::close_coverage_loop(codegen::PrettyPrinter& printer,
                                                     const CoverageLoop& loop) {
    if (loop.guarded) {
        printer.changeIndent(-4);
        printer << "}" << std::endl;
    }
    printer.changeIndent(-4);
    printer << "}" << std::endl;
}

}  // namespace krel::gpu
