/*
 * Emits the device code of a reduction loop offloaded to the GPU: each thread accumulates into a
 * partial of its own, and the partials are then combined into the accumulator. The checks refuse
 * placements the emitted code cannot honour, above all barriers or lane exchanges under a guard
 * that splits the threads. The text then comes in a fixed order: partials set to the identity,
 * coverage loop, a pointer inside it that shadows the accumulator, body, publication to shared
 * memory, combine. Nested reductions of one accumulator cooperate by looking up and down the loop
 * nest, so that one loop declares the shared array and the others write into it.
 */
#include "krel/targets/gpu/gpu_offload_reduce_dispatcher.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/gpu_nest_analysis.h"
#include "krel/analysis/loop_analysis.h"
#include "krel/builder/function_builder.h"
#include "krel/codegen/code_snippet_factory.h"
#include "krel/codegen/language_extensions/c_family_spelling.h"
#include "krel/codegen/language_extensions/language_extension.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/types/type.h"
#include "krel/targets/gpu/gpu_reduction_accumulators.h"
#include "krel/targets/gpu/kernel_map_dispatcher.h"
#include "krel/text/pretty_printer.h"

namespace krel::gpu {

namespace scf = structured_control_flow;
namespace sym = symbolic;

namespace {

constexpr const char* kReduceClass = "GPUOffloadReduceDispatcher";
constexpr ReductionDispatcher kOffload = ReductionDispatcher::Offload;

std::string reduce_failure(const std::string& text) {
    return std::string(kReduceClass) + ": " + text;
}

// A null node or one that is not a structured loop gives false, so callers may static_cast to
// StructuredLoop once this returned true.
bool is_offloaded_node(const scf::ControlFlowNode* node) {
    const auto* loop = dynamic_cast<const scf::StructuredLoop*>(node);
    return loop != nullptr && loop->schedule_type().category() == scf::ScheduleTypeCategory_Offloader;
}

TargetLevel reduce_level_of(const scf::StructuredLoop& loop) {
    return ScheduleType_GPU_Offload::target_level(loop.schedule_type());
}

// A plain map gives false, as it carries no reductions; the tests on enclosing loops rely on this
// to pass over maps.
bool reduces_container(const scf::StructuredLoop& loop, const std::string& container) {
    const auto* reduce = dynamic_cast<const scf::Reduce*>(&loop);
    return reduce != nullptr &&
           std::any_of(reduce->reductions().begin(), reduce->reductions().end(),
                       [&](const scf::ReductionInfo& reduction) { return reduction.container == container; });
}

// The element types every device combines: 32- and 64-bit integers, Float and Double.
bool reducible_on_gpu(types::PrimitiveType element) {
    switch (element) {
    case types::PrimitiveType::Int32:
    case types::PrimitiveType::UInt32:
    case types::PrimitiveType::Int64:
    case types::PrimitiveType::UInt64:
    case types::PrimitiveType::Float:
    case types::PrimitiveType::Double:
        return true;
    default:
        return false;
    }
}

bool floating_element(types::PrimitiveType element) {
    return element == types::PrimitiveType::Float || element == types::PrimitiveType::Double;
}

// A missing property and an empty one read the same, as an empty string, which callers take as "no
// placed buffer".
std::string placed_partials_property(const scf::StructuredLoop& loop) {
    const auto& properties = loop.schedule_type().properties();
    const auto found = properties.find("partial_container");
    return found == properties.end() ? std::string() : found->second;
}

// An inner reduction of the same container reuses this name in its own nested scope and hides the
// outer variable. That works because the inner one reaches the outer partial through the shadow
// pointer or the shared array, not through this name.
std::string register_partial_name(const std::string& container) {
    return "__tavio_reduce_reg_" + container;
}

// Names a loop in error messages, as in "loop #12 (i)" for element 12 with induction variable i.
std::string reduce_loop_label(const scf::StructuredLoop& loop) {
    return "loop #" + std::to_string(loop.element_id()) + " (" + loop.indvar()->get_name() + ")";
}

}  // namespace

// Builds the text of a combined with b. Operands are wrapped in parentheses so that any expression
// can be passed. Min and Max write each operand twice, so an operand must be cheap and free of
// side effects. When the comparison is false, as with equal values or a NaN, Min yields b and Max
// yields a.
std::string combine_expression(scf::ReductionOperation operation, const std::string& a,
                               const std::string& b) {
    switch (operation) {
    case scf::ReductionOperation_Add:
        return "(" + a + ") + (" + b + ")";
    case scf::ReductionOperation_Mul:
        return "(" + a + ") * (" + b + ")";
    case scf::ReductionOperation_Min:
        return "((" + a + ") < (" + b + ") ? (" + a + ") : (" + b + "))";
    case scf::ReductionOperation_Max:
        return "((" + a + ") < (" + b + ") ? (" + b + ") : (" + a + "))";
    }
    // The switch has no default, so a value outside the four operations ends here instead of
    // emitting an empty expression.
    throw InvalidKRELException(reduce_failure("unknown reduction operation"));
}

GPUOffloadReduceDispatcher::GPUOffloadReduceDispatcher(codegen::LanguageExtension& language_extension,
                                                       StructuredKREL& function,
                                                       analysis::AnalysisManager& analysis_manager,
                                                       scf::Reduce& reduce,
                                                       codegen::InstrumentationPlan& instrumentation_plan,
                                                       codegen::ArgCapturePlan& capture_plan)
    : GPUOffloadKernelDispatcher(language_extension, function, analysis_manager, reduce, instrumentation_plan,
                                 capture_plan),
      reduce_(reduce) {}

// Runs the stages in the order the kernel text needs. Partials are declared before the coverage
// loop so that they outlive its iterations, while the shadow is emitted inside it so that the body
// writes to the partial. Publish and combine follow the loop, where the accumulator's name again
// means what it meant outside. The induction variable and count passed in are ignored.
void GPUOffloadReduceDispatcher::dispatch_kernel_body(codegen::CodeSnippetFactory& factory,
                                                      codegen::PrettyPrinter& printer, symbolic::Symbol,
                                                      std::vector<std::string>& locals,
                                                      symbolic::Expression&) {
    codegen::LanguageExtension& kernel = create_kernel_language_extension();
    // Stays empty for a nested reduce, which declares no kernel locals and so has none to free at
    // the end.
    std::vector<std::string> freed;
    if (is_outermost_map(analysis_manager_)) {
        freed = dispatch_kernel_locals(printer, kernel, locals);
    }
    const TargetLevel level = reduce_level_of(reduce_);
    dispatch_reduction_declarations(kernel, printer, factory, level);
    const CoverageLoop coverage = open_coverage_loop(printer, kernel);
    dispatch_reduction_shadow(kernel, printer, level);
    dispatch_loop_body(printer, factory, kernel);
    close_coverage_loop(printer, coverage);
    dispatch_reduction_publish(kernel, printer, level);
    dispatch_reduction_combine(kernel, printer, factory, level);
    // After the combine, which may still read a local accumulator.
    dispatch_kernel_local_frees(printer, freed);
}

// ---- Checks ----

void GPUOffloadReduceDispatcher::check_reduction(const KernelPlan& plan) {
    // The strategy must fit the level. Register partials are exchanged between lanes, so they need
    // WARP; Shared partials are folded by trees over the threads of a block, so they need a block
    // level; any other strategy is refused at WARP, where the combine has only the lane exchange
    // to offer.
    const TargetLevel level = reduce_level_of(reduce_);
    const ReduceStrategy strategy = ScheduleType_GPU_Offload::partial_storage(reduce_.schedule_type());
    if (strategy == ReduceStrategy::Register && !is_warp_level(level)) {
        throw InvalidKRELException(reduce_failure("Register partial storage is only valid at WARP level"));
    }
    if (strategy == ReduceStrategy::Shared && !is_block_level(level)) {
        throw InvalidKRELException(reduce_failure("Shared partial storage is only valid at block levels"));
    }
    if (strategy != ReduceStrategy::Register && strategy != ReduceStrategy::Shared && is_warp_level(level)) {
        throw InvalidKRELException(reduce_failure("Global partial storage is not valid at WARP level"));
    }
    check_partial_container(plan, strategy);
    for (const scf::ReductionInfo& reduction : reduce_.reductions()) {
        // The returned name is dropped: the call is made for the operations it refuses. The same
        // holds for the identity and the slot index below, which the emitting methods ask for
        // again later.
        reduction_operation_name(reduction.op, kOffload);
        const types::PrimitiveType element =
            accumulator_element_type(function_, reduction.container, kOffload);
        if (!reducible_on_gpu(element)) {
            throw InvalidKRELException(reduce_failure(std::string("element type ") +
                                                      types::primitive_type_to_string(element) +
                                                      " cannot be reduced on a GPU"));
        }
        reduction_identity(reduction.op, element, kOffload);
        slot_index(reduction.container);
    }
    // Comes last because it looks at the enclosing loops, once the strategy itself is known to fit
    // the level.
    check_uniform_control(level, strategy);
}

// Checks the buffer name a schedule may supply for the shared partials. One name can hold the
// partials of one accumulator only, hence the limit to a single reduction. The name need not exist
// in the function, but if it does, its container must live in shared memory.
void GPUOffloadReduceDispatcher::check_partial_container(const KernelPlan& plan, ReduceStrategy strategy) {
    const std::string name = placed_partials_property(reduce_);
    if (name.empty()) {
        return;
    }
    if (strategy != ReduceStrategy::Shared) {
        throw InvalidKRELException(reduce_failure("partial_container requires Shared partial storage"));
    }
    if (reduce_.reductions().size() != 1) {
        throw InvalidKRELException(reduce_failure(
            "partial_container names a single buffer but the reduce carries multiple reductions"));
    }
    if (function_.exists(name) &&
        function_.type(name).storage_type().value() != types::StorageType::NV_Shared().value()) {
        throw InvalidKRELException(
            reduce_failure("placed partials container '" + name + "' must be NV_Shared"));
    }
    // The name becomes an array the kernel declares: an identifier of our own, clashing with nothing the
    // kernel already declares.
    try {
        builder::check_name(name, "Partial container");
    } catch (const InvalidKRELException& error) {
        // Thrown again so that the message carries this dispatcher's prefix like the other
        // failures.
        throw InvalidKRELException(reduce_failure(error.what()));
    }
    std::vector<std::string> declared = plan.arguments;
    declared.insert(declared.end(), plan.locals.begin(), plan.locals.end());
    // Induction variables are collected separately from the plan's arguments and locals, and the
    // reduce's own is added after the loop because offloaded_ancestors leaves the reduce itself
    // out.
    for (scf::StructuredLoop* loop : offloaded_ancestors()) {
        declared.push_back(loop->indvar()->get_name());
    }
    declared.push_back(reduce_.indvar()->get_name());
    if (std::find(declared.begin(), declared.end(), name) != declared.end()) {
        throw InvalidKRELException(reduce_failure("placed partials container '" + name +
                                                  "' is already a parameter or local of the kernel"));
    }
}

// A halving tree waits at barriers of the block, and a lane exchange needs every lane of the warp: the code
// around them must be the same for all the threads concerned. Grid-level guards are the same for a whole
// block; so are block-level guards for the lanes of one warp, since a warp's lanes share their y and z
// index (the x size is a multiple of the warp) and the owner of a WARP loop spreads over whole warps.
void GPUOffloadReduceDispatcher::check_uniform_control(TargetLevel level, ReduceStrategy strategy) {
    for (const scf::ReductionInfo& reduction : reduce_.reductions()) {
        // Only the outermost block-level reduction of an accumulator emits the halving trees, so a
        // Shared reduction nested in another one of the same container has no barriers of its own
        // to protect.
        const bool barriers =
            strategy == ReduceStrategy::Shared && !has_enclosing_block_reduction(reduction.container);
        const bool exchanges = is_warp_level(level);
        if (!barriers && !exchanges) {
            continue;
        }
        for (scf::StructuredLoop* loop : offloaded_ancestors()) {
            const TargetLevel around = reduce_level_of(*loop);
            // Loops scheduled with nested_sync are exempt from both refusals below.
            if (ScheduleType_GPU_Offload::nested_sync(loop->schedule_type())) {
                continue;
            }
            // With a block-level loop around, threads whose index lies past its bounds would skip
            // the barrier that the others wait at. A grid-level loop is accepted, since its guard
            // comes out the same for the whole block.
            if (barriers && (is_block_level(around) || is_warp_level(around))) {
                throw InvalidKRELException(reduce_failure(
                    "the Shared reduction of " + reduction.container +
                    " would wait at block barriers inside the bounds guard of " + reduce_loop_label(*loop) +
                    ", which not every thread of the block passes"));
            }
            // A block-level loop around is accepted here, unlike for barriers, because its guard
            // does not split a warp; only another WARP loop would let some lanes miss the shuffle.
            if (exchanges && is_warp_level(around)) {
                throw InvalidKRELException(
                    reduce_failure("the WARP reduction of " + reduction.container +
                                   " would exchange lanes inside the bounds guard of " +
                                   reduce_loop_label(*loop) + ", which not every lane of the warp passes"));
            }
        }
    }
}

// ---- The loops around ----

std::vector<scf::StructuredLoop*> GPUOffloadReduceDispatcher::offloaded_ancestors() {
    // Walks from the parent outwards, so the result runs from the innermost loop to the outermost
    // and excludes the reduce itself. Callers depend on that order: reduce_block_dim takes the
    // last entry as the root of the nest, and target_is_enclosing_partial stops at the first one
    // that decides.
    const auto& loops = analysis_manager_.get<analysis::LoopAnalysis>();
    std::vector<scf::StructuredLoop*> result;
    for (analysis::LoopAnalysis::Node* node = loops.parent_loop(&reduce_); node != nullptr;
         node = loops.parent_loop(node)) {
        if (is_offloaded_node(node)) {
            result.push_back(static_cast<scf::StructuredLoop*>(node));
        }
    }
    return result;
}

std::vector<scf::Reduce*> GPUOffloadReduceDispatcher::offloaded_descendant_reductions() {
    const auto& loops = analysis_manager_.get<analysis::LoopAnalysis>();
    // The descendants come as an unordered set of pointers, so they serve only as a membership
    // test. Iterating the pre-order list instead keeps the order of the emitted trees and
    // conditions the same from run to run.
    const std::unordered_set<analysis::LoopAnalysis::Node*> below = loops.descendants(&reduce_);
    std::vector<scf::Reduce*> result;
    for (analysis::LoopAnalysis::Node* node : loops.loops_in_pre_order()) {
        auto* reduce = dynamic_cast<scf::Reduce*>(node);
        if (reduce != nullptr && below.count(node) > 0 && is_offloaded_node(node)) {
            result.push_back(reduce);
        }
    }
    return result;
}

// Looks at any depth below, not just at direct children. A true result means that lane 0 of each
// warp writes the warp's total, so the level above must keep its partial where that write can
// reach it.
bool GPUOffloadReduceDispatcher::has_nested_warp_reduction(const std::string& container) {
    const std::vector<scf::Reduce*> below = offloaded_descendant_reductions();
    return std::any_of(below.begin(), below.end(), [&](scf::Reduce* reduce) {
        return is_warp_level(reduce_level_of(*reduce)) && reduces_container(*reduce, container);
    });
}

bool GPUOffloadReduceDispatcher::has_nested_block_reduction(const std::string& container) {
    const std::vector<scf::Reduce*> below = offloaded_descendant_reductions();
    return std::any_of(below.begin(), below.end(), [&](scf::Reduce* reduce) {
        return is_block_level(reduce_level_of(*reduce)) && reduces_container(*reduce, container);
    });
}

// True when some block-level loop further out reduces the same container. That loop, or one beyond
// it, then owns the shared array, and this reduction must neither declare it nor run its trees.
bool GPUOffloadReduceDispatcher::has_enclosing_block_reduction(const std::string& container) {
    const std::vector<scf::StructuredLoop*> above = offloaded_ancestors();
    return std::any_of(above.begin(), above.end(), [&](scf::StructuredLoop* loop) {
        return is_block_level(reduce_level_of(*loop)) && reduces_container(*loop, container);
    });
}

bool GPUOffloadReduceDispatcher::has_enclosing_grid_reduction(const std::string& container) {
    const std::vector<scf::StructuredLoop*> above = offloaded_ancestors();
    return std::any_of(above.begin(), above.end(), [&](scf::StructuredLoop* loop) {
        return is_grid_level(reduce_level_of(*loop)) && reduces_container(*loop, container);
    });
}

// Decides whether a Shared reduction may accumulate in a local variable and copy it to the array
// once after the loop. This holds only when it is the sole block or warp reduction of the
// container along its nest: nested ones, or an enclosing owner, work on the array slot directly,
// and a final copy from the variable would overwrite what they stored.
bool GPUOffloadReduceDispatcher::uses_register_partial(TargetLevel level, const std::string& container) {
    return is_block_level(level) &&
           ScheduleType_GPU_Offload::partial_storage(reduce_.schedule_type()) == ReduceStrategy::Shared &&
           !has_nested_warp_reduction(container) && !has_nested_block_reduction(container) &&
           !has_enclosing_block_reduction(container);
}

// The array belongs to the outermost block-level Shared reduction of the accumulator, which declares it;
// the reductions inside it reach it under that reduction's name.
std::string GPUOffloadReduceDispatcher::partials_buffer_name(const std::string& container) const {
    // The walk does not stop at the first match: each match further out replaces the owner, so the
    // outermost one wins, and reductions at all depths arrive at the same name.
    const scf::StructuredLoop* owner = &reduce_;
    const auto& loops = analysis_manager_.get<analysis::LoopAnalysis>();
    for (analysis::LoopAnalysis::Node* node = loops.parent_loop(&reduce_); node != nullptr;
         node = loops.parent_loop(node)) {
        const auto* loop = dynamic_cast<const scf::StructuredLoop*>(node);
        if (is_offloaded_node(node) && is_block_level(reduce_level_of(*loop)) &&
            reduces_container(*loop, container) &&
            ScheduleType_GPU_Offload::partial_storage(loop->schedule_type()) == ReduceStrategy::Shared) {
            owner = loop;
        }
    }
    const std::string placed = placed_partials_property(*owner);
    return placed.empty() ? "__tavio_reduce_smem_" + container : placed;
}

// The extent the kernel was launched with along the level: the coverage loops spread their iterations over
// all of it, so every thread along it holds a partial.
sym::Expression GPUOffloadReduceDispatcher::reduce_block_dim(TargetLevel level) {
    // Starts as the reduce itself, which is right when nothing offloaded encloses it, and ends as
    // the last ancestor, the root of the kernel's nest. The sizes are gathered from there, so a
    // sibling or outer loop's axis counts too. A level that no loop uses has extent 1.
    scf::StructuredLoop* outermost = &reduce_;
    for (scf::StructuredLoop* loop : offloaded_ancestors()) {
        outermost = loop;
    }
    std::unordered_map<TargetLevel, scf::ScheduleType> levels;
    get_nested_schedule_types(*outermost, analysis_manager_, levels);
    const auto found = levels.find(level);
    return found == levels.end() ? sym::one() : ScheduleType_GPU_Offload::parallel_size(found->second);
}

sym::Expression GPUOffloadReduceDispatcher::reduce_block_size_product() {
    // One slot for each thread of the block, including threads along axes this reduction does not
    // spread over, because the slots are addressed by the linear index over all three axes.
    return sym::mul(reduce_block_dim(TargetLevel::X_BLOCK),
                    sym::mul(reduce_block_dim(TargetLevel::Y_BLOCK), reduce_block_dim(TargetLevel::Z_BLOCK)));
}

// Computes x + y * bx + z * bx * by, with x running fastest. In a block of 8 by 4 by 2, thread (3,
// 2, 1) gets 3 + 16 + 32 = 51, within the 64 slots of the array. reduce_axis_stride must follow
// the same layout.
std::string GPUOffloadReduceDispatcher::reduce_linear_thread_index(codegen::LanguageExtension& kernel) {
    const sym::Expression bx = reduce_block_dim(TargetLevel::X_BLOCK);
    const sym::Expression by = reduce_block_dim(TargetLevel::Y_BLOCK);
    return kernel.expression(
        sym::add(sym::threadIdx_x(),
                 sym::add(sym::mul(sym::threadIdx_y(), bx), sym::mul(sym::threadIdx_z(), sym::mul(bx, by)))));
}

// Distance in the array between two threads that are neighbours along the level's axis. In an 8 by
// 4 block it is 1 along x, 8 along y and 32 along z.
std::string GPUOffloadReduceDispatcher::reduce_axis_stride(codegen::LanguageExtension& kernel,
                                                           TargetLevel level) {
    const sym::Expression bx = reduce_block_dim(TargetLevel::X_BLOCK);
    switch (level) {
    case TargetLevel::Y_GRID:
    case TargetLevel::Y_BLOCK:
        return kernel.expression(bx);
    case TargetLevel::Z_GRID:
    case TargetLevel::Z_BLOCK:
        return kernel.expression(sym::mul(bx, reduce_block_dim(TargetLevel::Y_BLOCK)));
    default:
        return kernel.expression(sym::one());
    }
}

// Selects the threads that hold a finished result after the halving trees: index 0 on this
// reduction's axis and on the axis of each nested block-level reduction of the container, which
// are the axes the trees folded. Other block axes are left out, so each index along them has a
// leader of its own.
std::string GPUOffloadReduceDispatcher::block_reduce_leader_condition(codegen::LanguageExtension& kernel,
                                                                      const std::string& container) {
    std::string condition =
        "(" + kernel.expression(get_target_level_idx(reduce_level_of(reduce_))) + " == 0)";
    for (scf::Reduce* nested : offloaded_descendant_reductions()) {
        if (is_block_level(reduce_level_of(*nested)) && reduces_container(*nested, container)) {
            condition +=
                " && (" + kernel.expression(get_target_level_idx(reduce_level_of(*nested))) + " == 0)";
        }
    }
    return condition;
}

// Tells whether several blocks may write the same slot. A grid loop whose induction variable does
// not occur in the index sends all its blocks to one slot: with grid loop i, index i gives false,
// while index 0 or j gives true and the update must be atomic.
bool GPUOffloadReduceDispatcher::block_result_collides_across_grid(const sym::Expression& index) {
    std::unordered_set<std::string> names;
    for (const sym::Symbol& atom : sym::atoms(index)) {
        names.insert(atom->get_name());
    }
    for (scf::StructuredLoop* loop : offloaded_ancestors()) {
        if (is_grid_level(reduce_level_of(*loop)) && names.count(loop->indvar()->get_name()) == 0) {
            return true;
        }
    }
    return false;
}

// The innermost enclosing reduction of the accumulator that shadows it decides what the name means here.
// A block-level one with a WARP reduction of it below writes no shadow, so the name reaches past it.
bool GPUOffloadReduceDispatcher::target_is_enclosing_partial(const std::string& container) {
    const auto& loops = analysis_manager_.get<analysis::LoopAnalysis>();
    for (scf::StructuredLoop* loop : offloaded_ancestors()) {
        if (!reduces_container(*loop, container)) {
            continue;
        }
        // Grid and WARP reductions emit a shadow whatever is nested in them, so the name means
        // their partial. Only a block-level one needs the search below for a WARP reduction.
        if (!is_block_level(reduce_level_of(*loop))) {
            return true;
        }
        const std::unordered_set<analysis::LoopAnalysis::Node*> below = loops.descendants(loop);
        const bool warp_below =
            std::any_of(below.begin(), below.end(), [&](analysis::LoopAnalysis::Node* node) {
                const auto* inner = dynamic_cast<const scf::Reduce*>(node);
                return inner != nullptr && is_offloaded_node(node) &&
                       is_warp_level(reduce_level_of(*inner)) && reduces_container(*inner, container);
            });
        if (!warp_below) {
            return true;
        }
    }
    return false;
}

std::string GPUOffloadReduceDispatcher::element_spelling(codegen::LanguageExtension& kernel,
                                                         const std::string& container) {
    return kernel.primitive_type(accumulator_element_type(function_, container, kOffload));
}

sym::Expression GPUOffloadReduceDispatcher::slot_index(const std::string& container) {
    return accumulator_index(reduce_, container, kOffload);
}

// ---- The reduction's text ----

void GPUOffloadReduceDispatcher::dispatch_reduction_declarations(codegen::LanguageExtension& kernel,
                                                                 codegen::PrettyPrinter& printer,
                                                                 codegen::CodeSnippetFactory& factory,
                                                                 TargetLevel level) {
    // Sets up the partials before the coverage loop. Each starts at the operation's identity, so a
    // thread that runs no iteration contributes nothing to the result.
    const ReduceStrategy strategy = ScheduleType_GPU_Offload::partial_storage(reduce_.schedule_type());
    bool barrier = false, integral = false, floating = false;
    for (const scf::ReductionInfo& reduction : reduce_.reductions()) {
        const std::string& c = reduction.container;
        const types::PrimitiveType element = accumulator_element_type(function_, c, kOffload);
        (floating_element(element) ? floating : integral) = true;
        const std::string type = kernel.primitive_type(element);
        const std::string identity = reduction_identity(reduction.op, element, kOffload);
        if (strategy != ReduceStrategy::Shared) {
            printer << type << " " << register_partial_name(c) << " = " << identity << ";" << std::endl;
            continue;
        }
        const std::string array = partials_buffer_name(c);
        const std::string size = kernel.expression(reduce_block_size_product());
        // The array is left without initial values here: each thread overwrites its slot with the
        // variable in the publish step before any tree reads it. For this reason the branch asks
        // for no barrier either.
        if (uses_register_partial(level, c)) {
            printer << type << " " << register_partial_name(c) << " = " << identity << ";" << std::endl;
            printer << "__shared__ " << type << " " << array << "[" << size << "];" << std::endl;
        } else if (!has_enclosing_block_reduction(c)) {
            // Nested reductions will accumulate straight into the slots, so each thread sets its
            // own to the identity first. A reduction with an enclosing block-level one reaches
            // neither branch and uses the array its owner has set up.
            printer << "__shared__ " << type << " " << array << "[" << size << "];" << std::endl;
            printer << array << "[" << reduce_linear_thread_index(kernel) << "] = " << identity << ";"
                    << std::endl;
            barrier = true;
        }
    }
    if (barrier) {
        // One barrier serves all the accumulators of this reduce, since their slots are all
        // initialised before it.
        printer << "__syncthreads();" << std::endl;
    }
    // The flags gather the element kinds over all reductions, so each header is requested at most
    // once here.
    if (integral) {
        factory.add_global("#include <cstdint>");
    }
    if (floating) {
        factory.add_global("#include <cmath>");
    }
}

void GPUOffloadReduceDispatcher::dispatch_reduction_shadow(codegen::LanguageExtension& kernel,
                                                           codegen::PrettyPrinter& printer,
                                                           TargetLevel level) {
    const ReduceStrategy strategy = ScheduleType_GPU_Offload::partial_storage(reduce_.schedule_type());
    for (const scf::ReductionInfo& reduction : reduce_.reductions()) {
        const std::string& c = reduction.container;
        // No shadow at this level: the WARP reduction below writes the thread's array slot by
        // name, and code that uses the container's name sees what it means further out.
        // target_is_enclosing_partial mirrors this rule, so the two must change together.
        if (is_block_level(level) && has_nested_warp_reduction(c)) {
            continue;
        }
        std::string partial = "&" + register_partial_name(c);
        if (strategy == ReduceStrategy::Shared && !uses_register_partial(level, c)) {
            partial = "&" + partials_buffer_name(c) + "[" + reduce_linear_thread_index(kernel) + "]";
        }
        // The body still addresses the accumulator by its original index, so the pointer is moved
        // back by that much. With index 3 the text is "&partial - (3)", and the body's c[3] lands
        // on the partial. Index 0 needs no shift.
        const sym::Expression index = slot_index(c);
        // A level whose nested loop shadows the container again reads none of its own.
        printer << kMaybeUnused << element_spelling(kernel, c) << " *" << c << " = " << partial;
        if (!sym::eq(index, sym::zero())) {
            printer << " - (" << kernel.expression(index) << ")";
        }
        printer << ";" << std::endl;
    }
}

void GPUOffloadReduceDispatcher::dispatch_reduction_publish(codegen::LanguageExtension& kernel,
                                                            codegen::PrettyPrinter& printer,
                                                            TargetLevel level) {
    for (const scf::ReductionInfo& reduction : reduce_.reductions()) {
        const std::string& c = reduction.container;
        // Other Shared reductions have accumulated in the array all along and need no copy. The
        // write touches the thread's own slot only, and the barrier that opens the halving tree
        // makes it visible to the others.
        if (uses_register_partial(level, c)) {
            printer << partials_buffer_name(c) << "[" << reduce_linear_thread_index(kernel)
                    << "] = " << register_partial_name(c) << ";" << std::endl;
        }
    }
}

// Folds the partials along one axis into the threads at index 0 by halving the active range m each
// round. With extent 5, h is 3 and threads 0 and 1 take in 3 and 4; then m is 3, h is 2 and thread
// 0 takes in 2; then m is 2 and thread 0 takes in 1. Rounding h up lets extents that are not
// powers of two work. An extent of 1 leaves just the first barrier.
void GPUOffloadReduceDispatcher::emit_halving_tree(codegen::LanguageExtension& kernel,
                                                   codegen::PrettyPrinter& printer, TargetLevel level,
                                                   scf::ReductionOperation operation,
                                                   const std::string& container) {
    const std::string name = target_level_to_string(level);
    const std::string m = "__tavio_reduce_m_" + container + "_" + name;
    const std::string h = "__tavio_reduce_half_" + container + "_" + name;
    const std::string array = partials_buffer_name(container);
    const std::string tid = reduce_linear_thread_index(kernel);
    const std::string own = array + "[" + tid + "]";
    const std::string other = array + "[" + tid + " + " + h + " * " + reduce_axis_stride(kernel, level) + "]";
    // Waits until all partials are stored, since the first round already reads slots of other
    // threads.
    printer << "__syncthreads();" << std::endl;
    printer << "for (int " << m << " = " << kernel.expression(reduce_block_dim(level)) << "; " << m
            << " > 1; ) {" << std::endl;
    printer.changeIndent(4);
    printer << "int " << h << " = (" << m << " + 1) / 2;" << std::endl;
    // Writers have an index below m - h, which is at most h, and they read from index h upwards.
    // No slot is thus both written by its owner and read by another thread in the same round.
    printer << "if (" << kernel.expression(get_target_level_idx(level)) << " < " << m << " - " << h << ") {"
            << std::endl;
    printer.changeIndent(4);
    printer << own << " = " << combine_expression(operation, own, other) << ";" << std::endl;
    printer.changeIndent(-4);
    printer << "}" << std::endl;
    // Stands outside the if because threads with nothing to fold must still reach the barrier. The
    // next round reads what this one wrote.
    printer << "__syncthreads();" << std::endl;
    printer << m << " = " << h << ";" << std::endl;
    printer.changeIndent(-4);
    printer << "}" << std::endl;
}

// Adds one value to the target in the cheapest way that stays correct: a plain update when the
// target is a partial, a native atomicAdd where the element type has one, and otherwise the
// combine function for this operation and type, called with the slot's address.
void GPUOffloadReduceDispatcher::emit_slot_update(codegen::LanguageExtension& kernel,
                                                  codegen::PrettyPrinter& printer,
                                                  const scf::ReductionInfo& reduction,
                                                  const std::string& target, const std::string& value) {
    if (target_is_enclosing_partial(reduction.container)) {
        // The enclosing reduction's partial is this thread's own.
        printer << target << " = " << combine_expression(reduction.op, target, value) << ";" << std::endl;
        return;
    }
    const types::PrimitiveType element = accumulator_element_type(function_, reduction.container, kOffload);
    if (reduction.op == scf::ReductionOperation_Add && has_native_atomic_add(element)) {
        printer << "atomicAdd(&" << target << ", " << value << ");" << std::endl;
        return;
    }
    printer << reduction_combine_function(reduction.op, element, kernel.primitive_type(element), kOffload)
            << "(&" << target << ", " << value << ");" << std::endl;
}

void GPUOffloadReduceDispatcher::dispatch_reduction_combine(codegen::LanguageExtension& kernel,
                                                            codegen::PrettyPrinter& printer,
                                                            codegen::CodeSnippetFactory&, TargetLevel level) {
    // Delivers the partials in one of three ways: Register exchanges between lanes and lets lane 0
    // deliver, Shared folds the array with trees and lets the block's leader deliver, and the
    // remaining strategy updates the target straight from each thread's variable.
    const ReduceStrategy strategy = ScheduleType_GPU_Offload::partial_storage(reduce_.schedule_type());
    // Along the axes nothing around or inside the reduction spreads over, the threads at index 0 hold the
    // partials (the others' accumulations are guarded off): they alone deliver.
    const std::string uncovered = uncovered_condition(kernel);
    // Written to be appended to a condition that already exists; it stays empty when no axis is
    // uncovered, so no dangling "&&" is emitted.
    const std::string also = uncovered.empty() ? "" : " && " + uncovered;
    for (const scf::ReductionInfo& reduction : reduce_.reductions()) {
        const std::string& c = reduction.container;
        const std::string type = element_spelling(kernel, c);
        const sym::Expression index = slot_index(c);
        // This text stands after the coverage loop, so the container's name no longer means this
        // reduction's shadow but the accumulator or the partial of a reduction further out.
        const std::string target =
            "reinterpret_cast<" + type + " *>(" + c + ")[" + kernel.expression(index) + "]";
        const std::string reg = register_partial_name(c);
        if (strategy == ReduceStrategy::Register) {
            const std::string shuffled = "__tavio_reduce_shfl_" + c;
            // Each round combines a lane with the one whose number differs in one bit. For a warp
            // of 32 the masks are 16, 8, 4, 2 and 1, and after these five rounds each lane holds
            // the total of all 32.
            printer << "for (int __tavio_reduce_mask = "
                    << kernel.expression(get_target_level_dim(TargetLevel::WARP, get_warp_size()))
                    << " / 2; __tavio_reduce_mask > 0; __tavio_reduce_mask >>= 1) {" << std::endl;
            printer.changeIndent(4);
            // The shuffled value goes into a variable first because Min and Max name their operand
            // twice, which would otherwise repeat the exchange.
            printer << type << " " << shuffled << " = " << warp_shuffle_xor(reg, "__tavio_reduce_mask") << ";"
                    << std::endl;
            printer << reg << " = " << combine_expression(reduction.op, reg, shuffled) << ";" << std::endl;
            printer.changeIndent(-4);
            printer << "}" << std::endl;
            // All lanes now hold the same total, so only one may deliver it; otherwise a sum would
            // be counted once per lane.
            printer << "if (lane == 0" << also << ") {" << std::endl;
            printer.changeIndent(4);
            if (has_enclosing_block_reduction(c)) {
                // The slot belongs to the thread that is lane 0, so a plain update is enough. It
                // combines with the slot's content instead of replacing it, as the WARP loop may
                // run many times inside the block-level loop. The enclosing reduction's trees pick
                // the slot up later.
                const std::string slot =
                    partials_buffer_name(c) + "[" + reduce_linear_thread_index(kernel) + "]";
                printer << slot << " = " << combine_expression(reduction.op, slot, reg) << ";" << std::endl;
            } else {
                emit_slot_update(kernel, printer, reduction, target, reg);
            }
            printer.changeIndent(-4);
            printer << "}" << std::endl;
        } else if (strategy == ReduceStrategy::Shared) {
            // Nothing to emit: the results stay in the shared array, and the outermost block-level
            // reduction folds this axis together with its own.
            if (has_enclosing_block_reduction(c)) {
                continue;
            }
            // The nested axes are folded before this reduction's own. With x nested in y, the x
            // tree leaves the total of each row at x = 0, and the y tree then gathers those rows
            // into thread (0, 0). Each nested tree uses the operation that its own reduce declares
            // for the container.
            for (scf::Reduce* nested : offloaded_descendant_reductions()) {
                if (is_block_level(reduce_level_of(*nested)) && reduces_container(*nested, c)) {
                    for (const scf::ReductionInfo& inner : nested->reductions()) {
                        if (inner.container == c) {
                            emit_halving_tree(kernel, printer, reduce_level_of(*nested), inner.op, c);
                        }
                    }
                }
            }
            emit_halving_tree(kernel, printer, level, reduction.op, c);
            const std::string slot = partials_buffer_name(c) + "[" + reduce_linear_thread_index(kernel) + "]";
            // The leader condition matches the axes folded above; threads elsewhere on those axes
            // hold intermediate values that must not reach the target.
            printer << "if ("
                    << codegen::without_enclosing_parentheses(block_reduce_leader_condition(kernel, c) + also)
                    << ") {" << std::endl;
            printer.changeIndent(4);
            if (target_is_enclosing_partial(c) || !block_result_collides_across_grid(index)) {
                // Only this block's leader delivers to the slot: combined with what it holds.
                printer << target << " = " << combine_expression(reduction.op, target, slot) << ";"
                        << std::endl;
            } else {
                emit_slot_update(kernel, printer, reduction, target, slot);
            }
            printer.changeIndent(-4);
            printer << "}" << std::endl;
        } else {
            // The threads of a block share the grid index, so without a nested block or warp
            // reduction they run the same coverage iterations and end with copies of one partial.
            // Thread 0 alone delivers; if all 64 threads of a block did so, a sum would come out
            // 64 times too large.
            const bool leader_only =
                !has_nested_block_reduction(c) && !has_nested_warp_reduction(c) && is_grid_level(level);
            const bool guarded = leader_only || !uncovered.empty();
            if (leader_only) {
                printer << "if (" << reduce_linear_thread_index(kernel) << " == 0" << also << ") {"
                        << std::endl;
            } else if (guarded) {
                // With nested reductions only their leaders have written into this level's
                // partials. The other threads still hold the identity, so their updates change
                // nothing and no test for thread 0 is needed, just the one for uncovered axes.
                printer << "if (" << uncovered << ") {" << std::endl;
            }
            if (guarded) {
                printer.changeIndent(4);
            }
            emit_slot_update(kernel, printer, reduction, target, reg);
            if (guarded) {
                printer.changeIndent(-4);
                printer << "}" << std::endl;
            }
        }
    }
}

}  // namespace krel::gpu
