#include "krel/targets/gpu/kernel_map_dispatcher.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iomanip>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/arguments_analysis.h"
#include "krel/analysis/loop_analysis.h"
#include "krel/codegen/code_snippet_factory.h"
#include "krel/codegen/dispatchers/sequence_dispatcher.h"
#include "krel/codegen/dispatchers/statement_guards.h"
#include "krel/codegen/instrumentation_plan.h"
#include "krel/codegen/language_extensions/c_family_spelling.h"
#include "krel/codegen/language_extensions/language_extension.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/type.h"
#include "krel/ir/types/type_utilities.h"
#include "krel/symbolic/polynomials.h"
#include "krel/targets/gpu/kernel_block_combine.h"
#include "krel/targets/gpu/kernel_file_header.h"
#include "krel/targets/gpu/kernel_register_accumulators.h"
#include "krel/targets/gpu/kernel_thread_guards.h"
#include "krel/text/pretty_printer.h"
#include "krel/transformations/local_storage_helpers.h"
#include "symcore/add.h"
#include "symcore/functions.h"
#include "symcore/integer.h"
#include "symcore/mul.h"

namespace krel::gpu {

namespace scf = structured_control_flow;
namespace sym = symbolic;

namespace {

constexpr std::array<const char*, 3> kKernelAxes{"x", "y", "z"};

std::array<sym::Symbol, 3> thread_indices() {
    return {sym::threadIdx_x(), sym::threadIdx_y(), sym::threadIdx_z()};
}

// threadIdx + blockIdx * blockDim along each axis; along an axis of a launch in pieces, the block is
// blockIdx + the piece's first block (`offsets`, null elsewhere).
std::array<sym::Expression, 3> global_indices(const std::array<sym::Expression, 3>& offsets) {
    const std::array<sym::Symbol, 3> threads{sym::threadIdx_x(), sym::threadIdx_y(), sym::threadIdx_z()};
    const std::array<sym::Symbol, 3> blocks{sym::blockIdx_x(), sym::blockIdx_y(), sym::blockIdx_z()};
    const std::array<sym::Symbol, 3> sizes{sym::blockDim_x(), sym::blockDim_y(), sym::blockDim_z()};
    std::array<sym::Expression, 3> indices;
    for (std::size_t d = 0; d < 3; ++d) {
        const sym::Expression block = offsets[d].is_null() ? blocks[d] : sym::add(blocks[d], offsets[d]);
        indices[d] = sym::add(threads[d], sym::mul(block, sizes[d]));
    }
    return indices;
}

bool managed(types::AllocationType allocation) {
    return allocation == types::AllocationType::Managed;
}

// "nested_sync" is "true" exactly: condition propagation has put the map's guards inside it.
bool guards_propagated(const scf::ScheduleType& schedule) {
    const auto found = schedule.properties().find("nested_sync");
    return found != schedule.properties().end() && found->second == "true";
}

// The loops of the nest from `map` down with the schedule value (any, for an empty one), in pre-order of
// the loop tree.
std::vector<scf::StructuredLoop*> kernel_loops(analysis::AnalysisManager& manager, scf::StructuredLoop& map,
                                               const std::string& value) {
    const auto& loops = manager.get<analysis::LoopAnalysis>();
    std::vector<scf::StructuredLoop*> found;
    std::vector<analysis::LoopAnalysis::Node*> pending{&map};
    while (!pending.empty()) {
        analysis::LoopAnalysis::Node* node = pending.back();
        pending.pop_back();
        auto* loop = dynamic_cast<scf::StructuredLoop*>(node);
        if (loop != nullptr && (value.empty() || loop->schedule_type().value() == value)) {
            found.push_back(loop);
        }
        const std::vector<analysis::LoopAnalysis::Node*>& children = loops.children(node);
        pending.insert(pending.end(), children.rbegin(), children.rend());
    }
    return found;
}

// The outermost map of the schedule value around the map (the map itself when none is): its kernel.
scf::Map& kernel_map_of(analysis::AnalysisManager& manager, scf::Map& map, const std::string& value) {
    const auto& loops = manager.get<analysis::LoopAnalysis>();
    scf::Map* kernel = &map;
    for (analysis::LoopAnalysis::Node* node = loops.parent_loop(&map); node != nullptr;
         node = loops.parent_loop(node)) {
        auto* enclosing = dynamic_cast<scf::Map*>(node);
        if (enclosing != nullptr && enclosing->schedule_type().value() == value) {
            kernel = enclosing;
        }
    }
    return *kernel;
}

// The map's start or step uses a value the kernel computes (a variable of a loop around it that runs on no
// thread dimension, or another local): its induction variable is defined at the map, not at the kernel's
// start, where that value does not exist yet.
bool defined_at_map(analysis::AnalysisManager& manager, scf::Map& map, const std::string& value) {
    scf::Map& kernel = kernel_map_of(manager, map, value);
    if (&kernel == &map) {
        return false;
    }
    const std::map<std::string, analysis::RegionArgument>& arguments =
        manager.get<analysis::ArgumentsAnalysis>().arguments(manager, kernel);
    const auto& loops = manager.get<analysis::LoopAnalysis>();
    std::set<std::string> known;
    for (analysis::LoopAnalysis::Node* node = loops.parent_loop(&map); node != nullptr;
         node = loops.parent_loop(node)) {
        auto* enclosing = dynamic_cast<scf::Map*>(node);
        if (enclosing != nullptr && enclosing->schedule_type().value() == value) {
            known.insert(enclosing->indvar()->get_name());
        }
    }
    for (const sym::Expression& part : std::vector<sym::Expression>{map.init(), map.stride()}) {
        if (part.is_null()) {
            continue;
        }
        for (const sym::Symbol& atom : sym::atoms(part)) {
            const std::string& name = atom->get_name();
            if (arguments.count(name) == 0 && known.count(name) == 0) {
                return true;
            }
        }
    }
    return false;
}

// Whether e, as a function of v, takes its largest value over an interval at one of its ends: affine, or a
// maximum, a sum or a positive multiple of such (convex and piecewise linear).
bool largest_at_an_end(const sym::Expression& e, const sym::Symbol& v) {
    if (!sym::uses(e, v) || sym::affine_decomposition(e, v).success) {
        return true;
    }
    if (symcore::is_a<symcore::Max>(*e) || symcore::is_a<symcore::Add>(*e)) {
        for (const symcore::RCP<const symcore::Basic>& argument : e->get_args()) {
            if (!largest_at_an_end(argument, v)) {
                return false;
            }
        }
        return true;
    }
    if (symcore::is_a<symcore::Mul>(*e)) {
        const symcore::vec_basic factors = e->get_args();
        return factors.size() == 2 && symcore::is_a<symcore::Integer>(*factors[0]) &&
               symcore::down_cast<const symcore::Integer&>(*factors[0]).is_positive() &&
               largest_at_an_end(factors[1], v);
    }
    return false;
}

// The shared memory a block's combine may take beside the program's own: a partial of at most 8 bytes and
// a flag per thread and reduction.
constexpr std::int64_t kCombineSharedBytes = 16 * 1024;

// The reduction of the schedule, on an axis of its own, that is the whole body of a kernel map with no other
// kernel loop: every thread of the block reaches its end, so that its threads may combine there.
scf::Reduce* reduction_alone(analysis::AnalysisManager& manager, scf::Map& map, const std::string& value,
                             const std::array<sym::Expression, 3>& block) {
    if (map.root().size() != 1 || kernel_loops(manager, map, value).size() != 2) {
        return nullptr;
    }
    std::int64_t threads = 1;
    for (const sym::Expression& extent : block) {
        const std::optional<std::int64_t> constant = sym::int64_constant(extent);
        if (!constant || *constant < 1 || *constant > 1024) {
            return nullptr;
        }
        threads *= *constant;
    }
    auto* reduce = dynamic_cast<scf::Reduce*>(&map.root().at(0));
    if (reduce == nullptr || reduce->schedule_type().value() != value || reduce->reductions().empty() ||
        reduce->schedule_type().properties().count("dimension") == 0 ||
        gpu_dimension(reduce->schedule_type()) == gpu_dimension(map.schedule_type()) ||
        codegen::StatementGuards::condition_of(*reduce) != nullptr ||
        static_cast<std::int64_t>(reduce->reductions().size()) * threads * 9 > kCombineSharedBytes) {
        return nullptr;
    }
    return reduce;
}

}  // namespace

struct KernelMapDispatcher::Plan {
    analysis::AnalysisManager* manager = nullptr;
    std::string kernel_name;
    bool outermost = false;
    // Launch arguments and their parameter declarations, in byte order of the names.
    std::vector<std::string> arguments;
    std::vector<std::string> declarations;
    // The region's containers the kernel declares itself, in byte order; the thread-index containers the
    // preamble defines are among them and are left out of the declarations.
    std::vector<std::string> locals;
    std::set<std::string> preamble_defined;
    std::array<sym::Expression, 3> block_sizes, iterations, grid;
    // The axes whose grid may exceed the runtime's limit for some sizes: the host launches the kernel once
    // per piece of at most the limit's blocks, and the kernel takes the piece's first block as a parameter.
    std::array<bool, 3> pieces{};
    // The kernel map's own iterations at their most: none, and the host skips the launch (a grid holds at
    // least one block, whose threads would all find nothing to do).
    sym::Expression extent;
    // Each GPU map's induction variable from its dimension's thread index, in dimension order, once each.
    std::vector<std::pair<std::string, sym::Expression>> indvar_definitions;
    // The statements that run on index 0 of the dimensions no map around them spreads over.
    codegen::StatementGuards::Conditions guards;
    // The reduction that is the kernel map's whole body and combines in the block; one block along its
    // axis, whose threads stride over its iterations.
    scf::Reduce* combined = nullptr;
};

KernelMapDispatcher::KernelMapDispatcher(const KernelMapTarget& target,
                                         codegen::LanguageExtension& language_extension,
                                         StructuredKREL& function,
                                         analysis::AnalysisManager& analysis_manager, scf::Map& map,
                                         codegen::InstrumentationPlan& instrumentation_plan,
                                         codegen::ArgCapturePlan& capture_plan)
    : NodeDispatcher(language_extension, function, analysis_manager, map, instrumentation_plan, capture_plan),
      map_(map), target_(target) {}

void KernelMapDispatcher::dispatch_header(codegen::PrettyPrinter& printer, const std::string& kernel_name,
                                          const std::vector<std::string>& declarations) {
    printer << "__global__ void " << kernel_name << "(";
    for (std::size_t k = 0; k < declarations.size(); ++k) {
        printer << (k == 0 ? "" : ", ") << declarations[k];
    }
    printer << ")";
}

KernelMapDispatcher::Plan KernelMapDispatcher::plan() {
    Plan plan;
    plan.manager = &analysis_manager_;
    analysis::AnalysisManager& manager = *plan.manager;
    plan.kernel_name = "kernel_" + function_.name() + "_" + std::to_string(map_.element_id());
    auto& arguments_analysis = manager.get<analysis::ArgumentsAnalysis>();

    for (const auto& [name, argument] : arguments_analysis.arguments(manager, map_)) {
        const types::IType& type = function_.type(name);
        if (type.storage_type().value() == types::StorageType::NV_Symbol().value()) {
            continue;
        }
        plan.arguments.push_back(name);
    }
    std::sort(plan.arguments.begin(), plan.arguments.end());
    for (const std::string& name : plan.arguments) {
        const types::IType& type = function_.type(name);
        if (type.storage_type().value() != target_.device_storage &&
            type.type_id() != types::TypeID::Scalar) {
            throw InvalidKRELException("Argument " + name + " is not a scalar or device pointer");
        }
    }
    const int dimension = static_cast<int>(gpu_dimension(map_.schedule_type()));
    if (dimension < 0 || dimension > 2) {
        throw InvalidKRELException(std::string("Invalid ") + target_.schedule_value + " dimension");
    }

    const std::string& own = map_.indvar()->get_name();
    std::array<sym::SymbolSet, 3> gpu_indvars;
    for (int d = 0; d < 3; ++d) {
        gpu_indvars[d] = target_.indvars(map_, manager, static_cast<GPUDimension>(d));
    }
    for (const std::string& name : arguments_analysis.locals(manager, map_)) {
        const bool is_gpu_indvar =
            std::any_of(gpu_indvars.begin(), gpu_indvars.end(),
                        [&](const sym::SymbolSet& set) { return set.count(sym::symbol(name)) > 0; });
        if (name != own && !is_gpu_indvar) {
            plan.locals.push_back(name);
        }
    }
    std::sort(plan.locals.begin(), plan.locals.end());
    for (const char* axis : kKernelAxes) {
        const std::string name = target_.thread_index_container_prefix + std::string(axis);
        if (function_.exists(name) && transformations::is_thread_index_container(function_.type(name))) {
            plan.preamble_defined.insert(name);
        }
    }
    for (const std::string& name : plan.arguments) {
        const types::IType& type = function_.type(name);
        plan.declarations.push_back(language_extension_.declaration(
            type.storage_type().value() == target_.device_storage ? "__restrict__ " + name : name, type,
            false, false));
    }

    plan.outermost = target_.is_outermost(map_, manager);
    if (plan.outermost) {
        for (int d = 0; d < 3; ++d) {
            plan.block_sizes[d] = target_.block_size(map_, manager, static_cast<GPUDimension>(d));
        }
        for (int d = 0; d < 3; ++d) {
            // The nest analysis checks the nest's schedules and counts; the launch takes the bounds below.
            target_.iterations(map_, manager, static_cast<GPUDimension>(d));
            plan.iterations[d] = sym::one();
        }
        for (scf::StructuredLoop* loop : kernel_loops(manager, map_, target_.schedule_value)) {
            const auto d = static_cast<std::size_t>(gpu_dimension(loop->schedule_type()));
            const sym::Expression count = launch_count(plan, *loop);
            plan.iterations[d] = sym::max(plan.iterations[d], count);
            if (loop == &map_) {
                plan.extent = count;
            }
        }
        plan.combined = reduction_alone(manager, map_, target_.schedule_value, plan.block_sizes);
        for (int d = 0; d < 3; ++d) {
            plan.grid[d] = sym::max(sym::divide_ceil(plan.iterations[d], plan.block_sizes[d]), sym::one());
            if (plan.combined != nullptr &&
                static_cast<int>(gpu_dimension(plan.combined->schedule_type())) == d) {
                plan.grid[d] = sym::one();
            }
            // No grid the int indices can count reaches the limit along x; along y and z it may.
            const std::int64_t most = target_.launch_limits.grid[static_cast<std::size_t>(d)];
            const std::optional<std::int64_t> blocks = sym::int64_constant(plan.grid[d]);
            const std::optional<std::int64_t> block = sym::int64_constant(plan.block_sizes[d]);
            const bool may_exceed =
                !block || *block < 1 ||
                kKernelMaxIterations / *block + (kKernelMaxIterations % *block != 0) > most;
            plan.pieces[d] = may_exceed && (!blocks || *blocks > most);
            if (plan.pieces[d]) {
                plan.declarations.push_back("int " + block_offset_name(d));
            }
        }
        check_launch(plan);
        define_indvars(plan);
        plan_guards(plan);
    }
    check_element_types(plan);
    return plan;
}

// The most iterations the loop has in any run of the kernel maps around it, for the launch, which the host
// sizes before the kernel computes anything: a count takes its largest value at the first or the last
// value of each enclosing map's variable where it is affine or convex in it, taken innermost first (an
// outer variable may bound an inner map). Only the kernel's arguments may remain. A loop of no thread
// dimension between the loop and the kernel map is refused: nothing keeps the threads in step through it.
// The loops around the kernel map itself are the host's: each of their iterations launches the kernel
// anew, with the count its own values give.
sym::Expression KernelMapDispatcher::launch_count(const Plan& plan, scf::StructuredLoop& loop) const {
    const std::string kernel = std::string(target_.schedule_value) + " kernel " + plan.kernel_name;
    const std::string label = "map #" + std::to_string(loop.element_id()) + " (" + loop.indvar()->get_name() +
                              ") along " +
                              kKernelAxes[static_cast<std::size_t>(gpu_dimension(loop.schedule_type())) % 3];
    sym::Expression count = loop.num_iterations();
    const auto& loops = plan.manager->get<analysis::LoopAnalysis>();
    for (analysis::LoopAnalysis::Node* node = &loop == &map_ ? nullptr : loops.parent_loop(&loop);
         node != nullptr; node = loops.parent_loop(node)) {
        auto* enclosing = dynamic_cast<scf::StructuredLoop*>(node);
        // Each thread runs a loop of no thread dimension on its own: the threads along the map would run
        // different iterations of it at once, and the map's instances would overlap.
        if (node != &map_ &&
            (enclosing == nullptr || enclosing->schedule_type().value() != target_.schedule_value)) {
            throw InvalidKRELException(kernel + ": " + label + " lies in " +
                                       (enclosing != nullptr
                                            ? "loop #" + std::to_string(enclosing->element_id()) + " (" +
                                                  enclosing->indvar()->get_name() + ")"
                                            : "while loop #" + std::to_string(node->element_id())) +
                                       ", which each thread runs in order: its threads would run different "
                                       "iterations of it at once");
        }
        if (enclosing != nullptr) {
            const sym::Expression covered = launch_cover(count, *enclosing);
            if (covered.is_null()) {
                throw InvalidKRELException(
                    kernel + ": " + label + " has a count, " + count->__str__() +
                    ", that no launch can cover: it varies with " + enclosing->indvar()->get_name() +
                    " of loop #" + std::to_string(enclosing->element_id()) + " otherwise than linearly");
            }
            count = covered;
        }
        if (node == &map_) {
            break;
        }
    }
    for (const sym::Symbol& atom : sym::atoms(count)) {
        if (std::find(plan.arguments.begin(), plan.arguments.end(), atom->get_name()) ==
            plan.arguments.end()) {
            throw InvalidKRELException(kernel + ": " + label + " has a count, " +
                                       loop.num_iterations()->__str__() + ", that uses " + atom->get_name() +
                                       ", which the kernel computes: the launch is sized before it runs");
        }
    }
    return count;
}

sym::Expression launch_cover(const sym::Expression& count, const scf::StructuredLoop& enclosing) {
    if (!sym::uses(count, enclosing.indvar())) {
        return count;
    }
    const sym::Expression n = enclosing.num_iterations();
    if (!largest_at_an_end(count, enclosing.indvar()) || n.is_null() || enclosing.stride().is_null()) {
        return {};
    }
    const sym::Expression last =
        sym::add(enclosing.init(), sym::mul(enclosing.stride(), sym::sub(n, sym::one())));
    return sym::max(sym::subs(count, enclosing.indvar(), enclosing.init()),
                    sym::subs(count, enclosing.indvar(), last));
}

KernelThreads kernel_map_threads(const Function& function, analysis::AnalysisManager& manager,
                                 scf::Map& kernel, const std::string& value, const scf::StructuredLoop* as_if,
                                 int as_if_dimension) {
    constexpr std::array<ThreadAxes, 3> axes{kBlockX, kBlockY, kBlockZ};
    KernelThreads threads;
    threads.spreads = [value, axes, as_if, as_if_dimension](const scf::StructuredLoop& loop) -> ThreadAxes {
        std::size_t d = 3;
        if (&loop == as_if) {
            d = static_cast<std::size_t>(as_if_dimension);
        } else if (loop.schedule_type().value() == value) {
            d = static_cast<std::size_t>(gpu_dimension(loop.schedule_type()));
        }
        return d < 3 ? axes[d] : 0;
    };
    for (scf::StructuredLoop* loop : kernel_loops(manager, kernel, "")) {
        threads.launch |= threads.spreads(*loop);
    }
    for (const std::string& name : manager.get<analysis::ArgumentsAnalysis>().locals(manager, kernel)) {
        if (function.exists(name) && held_by_each_thread(function.type(name))) {
            threads.private_containers.insert(name);
        }
    }
    // Kernel reductions merge from every thread, with no barrier.
    threads.synchronizes = [](const scf::Reduce&) {
        return false;
    };
    threads.leader_axes = [](const scf::Reduce&) -> ThreadAxes {
        return 0;
    };
    threads.axis_names = [axes](ThreadAxes mask) {
        std::string names;
        for (std::size_t d = 0; d < 3; ++d) {
            if ((mask & axes[d]) != 0) {
                names += (names.empty() ? "" : " and ") + std::string(kKernelAxes[d]);
            }
        }
        return names;
    };
    return threads;
}

// What no map around it spreads along a dimension runs on the threads whose global index along it is 0.
void KernelMapDispatcher::plan_guards(Plan& plan) const {
    const std::string kernel = std::string(target_.schedule_value) + " kernel " + plan.kernel_name;
    const ThreadGuards guards = plan_thread_guards(
        *plan.manager, map_, kernel_map_threads(function_, *plan.manager, map_, target_.schedule_value),
        kernel);
    const std::array<ThreadAxes, 3> axes{kBlockX, kBlockY, kBlockZ};
    for (const auto& [node, mask] : guards) {
        std::string condition;
        for (std::size_t d = 0; d < 3; ++d) {
            if ((mask & axes[d]) != 0) {
                condition += (condition.empty() ? "" : " && ") + std::string(target_.index_prefix) +
                             "indvar_" + kKernelAxes[d] + " == 0";
            }
        }
        plan.guards.emplace(node, condition);
    }
    // A reduction on an axis in pieces strides over its whole range in every piece: the first one runs it.
    for (scf::StructuredLoop* loop : kernel_loops(*plan.manager, map_, target_.schedule_value)) {
        const auto d = static_cast<int>(gpu_dimension(loop->schedule_type()));
        if (dynamic_cast<scf::Reduce*>(loop) == nullptr || d < 0 || d > 2 || !plan.pieces[d]) {
            continue;
        }
        const std::string first = block_offset_name(d) + " == 0";
        auto [found, added] = plan.guards.emplace(loop, first);
        if (!added) {
            found->second += " && " + first;
        }
    }
}

// "map #<id> (<variable>)" of the first map of the nest on the dimension, which gives its block size; empty
// when no map of the nest is on it.
std::string KernelMapDispatcher::sizing_map_label(const Plan& plan, int dimension) const {
    const std::vector<scf::Map*> maps =
        target_.maps(map_, *plan.manager, static_cast<GPUDimension>(dimension));
    if (maps.empty()) {
        return "";
    }
    return " (map #" + std::to_string(maps.front()->element_id()) + ", " +
           maps.front()->indvar()->get_name() + ")";
}

void KernelMapDispatcher::check_launch(const Plan& plan) {
    const std::string kernel = std::string(target_.schedule_value) + " kernel " + plan.kernel_name;
    const LaunchLimits& limits = target_.launch_limits;
    std::int64_t threads = 1;
    std::array<std::int64_t, 3> blocks{};
    for (int d = 0; d < 3; ++d) {
        const std::optional<std::int64_t> block = sym::int64_constant(plan.block_sizes[d]);
        const std::int64_t most = limits.block[static_cast<std::size_t>(d)];
        if (!block || *block < 1 || *block > most) {
            throw InvalidKRELException(
                kernel + ": block size " + sym::expand(plan.block_sizes[d])->__str__() + " along " +
                kKernelAxes[d] + sizing_map_label(plan, d) + " is outside 1.." + std::to_string(most));
        }
        blocks[d] = *block;
        threads *= *block;
    }
    if (threads > limits.threads) {
        throw InvalidKRELException(kernel + ": " + std::to_string(threads) + " threads per block (" +
                                   std::to_string(blocks[0]) + " x " + std::to_string(blocks[1]) + " x " +
                                   std::to_string(blocks[2]) + ") exceed " + std::to_string(limits.threads));
    }
    for (int d = 0; d < 3; ++d) {
        const sym::Expression& count = plan.iterations[d];
        if (symcore::is_a<symcore::Integer>(*count)) {
            const std::optional<std::int64_t> value = sym::int64_constant(count);
            if (!value || *value > kKernelMaxIterations) {
                throw InvalidKRELException(kernel + ": " + count->__str__() + " iterations along " +
                                           kKernelAxes[d] + " exceed what its int indices hold (2147483647)");
            }
        }
    }
    // Each thread runs init + index * step: a map without a constant step has no such iteration.
    for (int d = 0; d < 3; ++d) {
        for (scf::Map* map : target_.maps(map_, *plan.manager, static_cast<GPUDimension>(d))) {
            if (map->stride().is_null()) {
                throw InvalidKRELException(kernel + ": map #" + std::to_string(map->element_id()) +
                                           " has no constant step to spread over threads");
            }
        }
    }
    check_shared_memory(plan);
}

std::string KernelMapDispatcher::block_offset_name(int dimension) const {
    return target_.index_prefix + std::string("block_offset_") +
           kKernelAxes[static_cast<std::size_t>(dimension)];
}

sym::Expression KernelMapDispatcher::indvar_value(scf::Map& map) const {
    const auto d = static_cast<std::size_t>(gpu_dimension(map.schedule_type()));
    sym::Expression value = sym::symbol(target_.index_prefix + std::string("indvar_") + kKernelAxes[d]);
    const auto stride = map.stride();
    if (!sym::eq(stride, sym::one())) {
        value = sym::mul(value, stride);
    }
    if (!sym::eq(map.init(), sym::zero())) {
        value = sym::add(map.init(), value);
    }
    return value;
}

// In pre-order of the nest, so that a map's start may use the variable of a kernel map around it.
void KernelMapDispatcher::define_indvars(Plan& plan) const {
    std::unordered_map<std::string, sym::Expression> defined;
    for (scf::StructuredLoop* loop : kernel_loops(*plan.manager, map_, target_.schedule_value)) {
        auto* map = dynamic_cast<scf::Map*>(loop);
        if (map == nullptr || defined_at_map(*plan.manager, *map, target_.schedule_value)) {
            continue;
        }
        const sym::Expression value = indvar_value(*map);
        const std::string& name = map->indvar()->get_name();
        const auto found = defined.find(name);
        if (found == defined.end()) {
            plan.indvar_definitions.emplace_back(name, value);
            defined.emplace(name, value);
        } else if (!sym::eq(found->second, value)) {
            throw InvalidKRELException("Conflicting expressions for Map #" +
                                       std::to_string(map_.element_id()) + " indvar " + name + ": " +
                                       language_extension_.expression(found->second) + " vs " +
                                       language_extension_.expression(value));
        }
    }
}

void KernelMapDispatcher::check_shared_memory(const Plan& plan) const {
    const std::string kernel = std::string(target_.schedule_value) + " kernel " + plan.kernel_name;
    std::int64_t total = 0;
    for (const std::string& name : plan.locals) {
        const types::IType& type = function_.type(name);
        if (type.storage_type().value() != types::StorageType::NV_Shared().value()) {
            continue;
        }
        const std::optional<std::int64_t> bytes = sym::int64_constant(types::get_type_size(type, false));
        if (!bytes || *bytes < 0) {
            throw InvalidKRELException(kernel + ": shared buffer " + name + " has no constant size");
        }
        total += *bytes;
        if (total > target_.shared_memory_limit) {
            throw InvalidKRELException(kernel + " holds " + std::to_string(total) +
                                       " bytes of shared memory, more than the " +
                                       std::to_string(target_.shared_memory_limit) + " a block has");
        }
    }
}

void KernelMapDispatcher::check_element_types(const Plan& plan) const {
    for (const std::vector<std::string>* names : {&plan.arguments, &plan.locals}) {
        for (const std::string& name : *names) {
            const types::PrimitiveType element = function_.type(name).primitive_type();
            if (std::find(target_.refused_element_types.begin(), target_.refused_element_types.end(),
                          element) != target_.refused_element_types.end()) {
                throw InvalidKRELException(std::string(target_.schedule_value) + " kernel " +
                                           plan.kernel_name + ": " + name + " holds " +
                                           types::primitive_type_to_string(element) + ", which " +
                                           target_.device_compiler + " does not compile in device code");
            }
        }
    }
}

void KernelMapDispatcher::dispatch_node(codegen::PrettyPrinter& main, codegen::PrettyPrinter& globals,
                                        codegen::CodeSnippetFactory& factory) {
    const Plan planned = plan();
    if (!planned.outermost) {
        dispatch_kernel_body(factory, main, planned);
        return;
    }
    dispatch_kernel_call(main, planned);
    for (const std::string& line : target_.global_lines) {
        factory.add_global(line);
    }
    dispatch_header(globals, planned.kernel_name, planned.declarations);
    globals << ";" << std::endl;

    codegen::PrettyPrinter& kernel = factory.require(planned.kernel_name, target_.file_extension, true);
    include_generated_header(kernel, factory);
    for (const std::string& line : target_.kernel_file_includes) {
        kernel << line << std::endl;
    }
    dispatch_kernel_preamble(kernel, planned);
    {
        const codegen::StatementGuards guards(planned.guards);
        const RegisterAccumulation registers;
        dispatch_kernel_body(factory, kernel, planned);
    }
    kernel.changeIndent(-4);
    kernel << "}" << std::endl;
}

// A launch in pieces along some axes: a host loop per such axis, outermost first, over the first blocks of
// its pieces, each launch taking at most the runtime's limit of blocks along it and checked on its own.
void KernelMapDispatcher::dispatch_kernel_call(codegen::PrettyPrinter& printer, const Plan& plan) {
    std::array<std::string, 3> grid;
    for (int d = 0; d < 3; ++d) {
        grid[d] = language_extension_.expression(plan.grid[d]);
    }
    std::string arguments;
    for (const std::string& name : plan.arguments) {
        arguments += (arguments.empty() ? "" : ", ") + name;
    }
    printer << "{" << std::endl;
    printer.changeIndent(4);
    int loops = 0;
    const std::optional<std::int64_t> extent =
        plan.extent.is_null() ? std::nullopt : sym::int64_constant(plan.extent);
    if (!plan.extent.is_null() && !(extent && *extent > 0)) {
        printer << "if ((" << language_extension_.expression(plan.extent) << ") > 0) {" << std::endl;
        printer.changeIndent(4);
        ++loops;
    }
    for (int d = 0; d < 3; ++d) {
        if (!plan.pieces[d]) {
            continue;
        }
        const std::string total = target_.index_prefix + std::string("grid_") + kKernelAxes[d];
        const std::string first = block_offset_name(d);
        const std::string most = std::to_string(target_.launch_limits.grid[static_cast<std::size_t>(d)]);
        printer << "const long long " << total << " = (long long)(" << grid[d] << ");" << std::endl;
        printer << "for (long long " << first << " = 0; " << first << " < " << total << "; " << first
                << " += " << most << ") {" << std::endl;
        printer.changeIndent(4);
        ++loops;
        grid[d] = total + " - " + first + " < " + most + " ? " + total + " - " + first + " : " + most;
        arguments += (arguments.empty() ? "(int)" : ", (int)") + first;
    }
    const auto sizes = [](const std::array<std::string, 3>& values) {
        std::string text = "dim3(";
        for (std::size_t d = 0; d < 3; ++d) {
            text += std::string(d == 0 ? "" : ", ") + "(int)(" + values[d] + ")";
        }
        return text + ")";
    };
    std::array<std::string, 3> block;
    for (int d = 0; d < 3; ++d) {
        block[d] = language_extension_.expression(plan.block_sizes[d]);
    }
    if (target_.triple_chevron_launch) {
        printer << plan.kernel_name << "<<<" << sizes(grid) << ", " << sizes(block) << ">>>(" << arguments
                << ");" << std::endl;
    } else {
        printer << "hipLaunchKernelGGL(" << plan.kernel_name << ", " << sizes(grid) << ", " << sizes(block)
                << ", 0, 0" << (arguments.empty() ? "" : ", ") << arguments << ");" << std::endl;
    }
    target_.launch_check(printer, language_extension_, instrumentation_plan_.should_instrument(map_));
    for (; loops > 0; --loops) {
        printer.changeIndent(-4);
        printer << "}" << std::endl;
    }
    printer.changeIndent(-4);
    printer << "}" << std::endl;
}

void KernelMapDispatcher::dispatch_kernel_preamble(codegen::PrettyPrinter& printer, const Plan& plan) {
    dispatch_header(printer, plan.kernel_name, plan.declarations);
    printer << "{" << std::endl;
    printer.changeIndent(4);
    const std::array<sym::Symbol, 3> threads = thread_indices();
    std::array<sym::Expression, 3> offsets;
    for (int d = 0; d < 3; ++d) {
        if (plan.pieces[d]) {
            offsets[d] = sym::symbol(block_offset_name(d));
        }
    }
    const std::array<sym::Expression, 3> globals = global_indices(offsets);
    // Every index of every axis is defined for whatever the body may ask of it; most kernels use a few,
    // and the device compilers warn of each one left unread.
    for (int d = 0; d < 3; ++d) {
        printer << kMaybeUnused << "int " << target_.index_prefix << "thread_idx_" << kKernelAxes[d] << " = "
                << language_extension_.expression(threads[d]) << ";" << std::endl;
        printer << kMaybeUnused << "int " << target_.index_prefix << "indvar_" << kKernelAxes[d] << " = "
                << language_extension_.expression(globals[d]) << ";" << std::endl;
    }
    for (int d = 0; d < 3; ++d) {
        const std::string name = target_.thread_index_container_prefix + std::string(kKernelAxes[d]);
        if (plan.preamble_defined.count(name) > 0) {
            printer << kMaybeUnused << "int " << name << " = " << language_extension_.expression(threads[d])
                    << ";" << std::endl;
        }
    }
    for (const auto& [name, value] : plan.indvar_definitions) {
        printer << kMaybeUnused << "int " << name << " = " << language_extension_.expression(value) << ";"
                << std::endl;
    }
}

std::vector<std::string> write_kernel_locals(codegen::PrettyPrinter& printer,
                                             codegen::LanguageExtension& device, const Function& function,
                                             const std::vector<std::string>& locals,
                                             const std::string& trap) {
    std::vector<std::string> freed;
    for (const std::string& name : locals) {
        const types::IType& type = function.type(name);
        const std::string declaration = device.declaration(name, type, false, true);
        if (!declaration.empty()) {
            printer << kMaybeUnused << declaration << ";" << std::endl;
        }
        const types::StorageType& storage = type.storage_type();
        if (managed(storage.allocation())) {
            printer << name << " = "
                    << device.type_cast("malloc(" + device.expression(storage.allocation_size()) + ")", type)
                    << ";" << std::endl;
            printer << "if (" << name << " == nullptr) {" << std::endl;
            printer.changeIndent(4);
            printer << trap << ";" << std::endl;
            printer.changeIndent(-4);
            printer << "}" << std::endl;
        }
        if (managed(storage.deallocation())) {
            freed.push_back(name);
        }
    }
    return freed;
}

void write_kernel_local_frees(codegen::PrettyPrinter& printer, const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        printer << "free(" << name << ");" << std::endl;
    }
}

void KernelMapDispatcher::dispatch_kernel_body(codegen::CodeSnippetFactory& factory,
                                               codegen::PrettyPrinter& printer, const Plan& plan) {
    const std::unique_ptr<codegen::LanguageExtension> device = target_.device_extension(function_);
    std::vector<std::string> freed;
    if (plan.outermost) {
        std::vector<std::string> declared;
        for (const std::string& name : plan.locals) {
            if (plan.preamble_defined.count(name) == 0) {
                declared.push_back(name);
            }
        }
        freed = write_kernel_locals(printer, *device, function_, declared, target_.trap);
    }
    // A start the kernel computes is known only here; the braces keep the name to this map.
    const bool defined_here =
        !plan.outermost && defined_at_map(analysis_manager_, map_, target_.schedule_value);
    if (defined_here) {
        printer << "{" << std::endl;
        printer.changeIndent(4);
        printer << "int " << map_.indvar()->get_name() << " = " << device->expression(indvar_value(map_))
                << ";" << std::endl;
    }
    const bool guarded = !guards_propagated(map_.schedule_type());
    // A reduction that combines in the block takes the guard: every thread reaches its barriers.
    std::optional<BlockCombine> combine;
    if (plan.combined != nullptr) {
        std::array<std::int64_t, 3> block{};
        for (std::size_t d = 0; d < 3; ++d) {
            block[d] = *sym::int64_constant(plan.block_sizes[d]);
        }
        combine.emplace(*plan.combined,
                        guarded ? codegen::without_enclosing_parentheses(device->expression(map_.condition()))
                                : std::string(),
                        block);
    }
    if (guarded && !combine) {
        printer << "if (" << codegen::without_enclosing_parentheses(device->expression(map_.condition()))
                << ") {" << std::endl;
        printer.changeIndent(4);
    }
    codegen::SequenceDispatcher(*device, function_, analysis_manager_, map_.root(), instrumentation_plan_,
                                capture_plan_)
        .dispatch(printer, printer, factory);
    if (guarded && !combine) {
        printer.changeIndent(-4);
        printer << "}" << std::endl;
    }
    if (defined_here) {
        printer.changeIndent(-4);
        printer << "}" << std::endl;
    }
    // Once per thread, after the outermost map, whatever the nested maps did.
    write_kernel_local_frees(printer, freed);
}

}  // namespace krel::gpu
