#include "krel/targets/gpu/transformations/parallelize_nested_map.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <unordered_set>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/arguments_analysis.h"
#include "krel/analysis/gpu_nest_analysis.h"
#include "krel/analysis/loop_analysis.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/pointer.h"
#include "krel/serializer/json_serializer.h"
#include "krel/targets/gpu/gpu_reduction_accumulators.h"
#include "krel/targets/gpu/kernel_map_dispatcher.h"
#include "krel/targets/gpu/kernel_thread_guards.h"
#include "krel/targets/gpu/transformations/gpu_offload_transform.h"
#include "krel/transformations/transformation_description.h"

namespace krel::gpu {

namespace scf = structured_control_flow;
namespace sym = symbolic;

namespace {

// A reduction accumulates through a pointer to a 32- or 64-bit scalar.
bool reducible_container(const types::IType& type) {
    if (type.type_id() != types::TypeID::Pointer) {
        return false;
    }
    const auto& pointer = static_cast<const types::Pointer&>(type);
    if (!pointer.has_pointee_type() || pointer.pointee_type().type_id() != types::TypeID::Scalar) {
        return false;
    }
    switch (pointer.pointee_type().primitive_type()) {
    case types::PrimitiveType::Int32:
    case types::PrimitiveType::UInt32:
    case types::PrimitiveType::Float:
    case types::PrimitiveType::Int64:
    case types::PrimitiveType::UInt64:
    case types::PrimitiveType::Double:
        return true;
    default:
        return false;
    }
}

// The threads of a block of the kernel once the loop takes `dimension` with `block_size`: the block sizes
// of the dimensions the enclosing kernel maps hold (their "block_size", else the default of the
// dimension), times the new one.
template <class Tag>
std::int64_t threads_per_block(scf::Map& parent, analysis::LoopAnalysis& loops, int dimension,
                               std::int64_t block_size) {
    std::array<bool, 3> seen{};
    std::int64_t threads = block_size;
    for (scf::ControlFlowNode* node = &parent; node != nullptr; node = loops.parent_loop(node)) {
        auto* map = dynamic_cast<scf::Map*>(node);
        if (map == nullptr || map->schedule_type().value() != Tag::value()) {
            continue;
        }
        const int d = static_cast<int>(gpu_dimension(map->schedule_type()));
        if (d < 0 || d >= dimension || seen[d]) {
            continue;
        }
        seen[d] = true;
        const std::optional<std::int64_t> size = sym::int64_constant(gpu_block_size(map->schedule_type()));
        if (!size || *size < 1 || *size > kMaxThreadsPerBlock) {
            return kMaxThreadsPerBlock + 1;
        }
        threads *= *size;
    }
    return threads;
}

// The outermost kernel map of the schedule around the loop; null where none is.
template <class Tag> scf::Map* enclosing_kernel(analysis::LoopAnalysis& loops, scf::StructuredLoop& loop) {
    scf::Map* kernel = nullptr;
    for (scf::ControlFlowNode* node = loops.parent_loop(&loop); node != nullptr;
         node = loops.parent_loop(node)) {
        auto* map = dynamic_cast<scf::Map*>(node);
        if (map != nullptr && map->schedule_type().value() == Tag::value()) {
            kernel = map;
        }
    }
    return kernel;
}

// Spread over a dimension, the loop's variable is set from the thread index at the kernel's top: another
// loop of the kernel over the same variable (a sibling may share its name) would leave it elsewhere
// before the loop's guard reads it.
bool shares_its_variable(analysis::LoopAnalysis& loops, scf::Map& kernel, scf::StructuredLoop& loop) {
    std::unordered_set<scf::ControlFlowNode*> nodes = loops.descendants(&kernel);
    nodes.insert(&kernel);
    for (scf::ControlFlowNode* node : nodes) {
        auto* other = dynamic_cast<scf::StructuredLoop*>(node);
        if (other != nullptr && other != &loop && sym::eq(other->indvar(), loop.indvar())) {
            return true;
        }
    }
    return false;
}

// An array of the host staged inside the kernel is a buffer of each thread: spread over the new dimension,
// a loop that shares it with the code beside it (the staging copy before it, the copy back after it) would
// find in its threads' copies what other threads wrote. Such a loop keeps to its thread, which holds the
// whole buffer.
bool shares_thread_array(const Function& function, analysis::AnalysisManager& manager,
                         scf::StructuredLoop& loop) {
    for (const auto& [name, argument] : manager.get<analysis::ArgumentsAnalysis>().arguments(manager, loop)) {
        if (const types::IType* type = function.find_type(name); type != nullptr && is_host_array(*type)) {
            return true;
        }
    }
    return false;
}

// Once the loop spreads over the new dimension, what no loop around it spreads over that dimension runs on
// its first thread: a statement beside the loop whose writes the loop, or a statement every thread runs,
// reads would need a barrier the kernel cannot place. The kernel-map dispatchers refuse such a kernel;
// it stays as it is instead.
template <class Tag>
bool guards_would_conflict(const Function& function, analysis::AnalysisManager& manager,
                           analysis::LoopAnalysis& loops, scf::StructuredLoop& loop, int dimension) {
    scf::Map* kernel = enclosing_kernel<Tag>(loops, loop);
    if (kernel == nullptr) {
        return false;
    }
    try {
        plan_thread_guards(manager, *kernel,
                           kernel_map_threads(function, manager, *kernel, Tag::value(), &loop, dimension),
                           "");
    } catch (const InvalidKRELException&) {
        return true;
    }
    return false;
}

}  // namespace

template <class Tag>
GPUParallelizeNestedMap<Tag>::GPUParallelizeNestedMap(scf::StructuredLoop& loop, std::uint64_t block_size)
    : loop_(loop), block_size_(block_size) {}

template <class Tag>
bool GPUParallelizeNestedMap<Tag>::can_be_applied(builder::StructuredKRELBuilder& builder,
                                                  analysis::AnalysisManager& analysis_manager) {
    if (dynamic_cast<scf::Map*>(&loop_) == nullptr && dynamic_cast<scf::Reduce*>(&loop_) == nullptr) {
        return false;
    }
    auto& loops = analysis_manager.get<analysis::LoopAnalysis>();
    if (loop_.schedule_type().value() != scf::ScheduleType_Sequential::value) {
        return false;
    }
    if (auto* reduce = dynamic_cast<scf::Reduce*>(&loop_)) {
        for (const scf::ReductionInfo& reduction : reduce->reductions()) {
            if (!reducible_container(builder.subject().type(reduction.container))) {
                return false;
            }
            // Spread over threads, the reduction merges one partial per thread into one slot: a slot that
            // a loop inside moves (a matrix product's column map below its sum) the generator refuses.
            try {
                accumulator_index(*reduce, reduction.container, ReductionDispatcher::Kernel);
            } catch (const InvalidKRELException&) {
                return false;
            }
        }
    }
    auto* parent = dynamic_cast<scf::Map*>(loops.parent_loop(&loop_));
    if (parent == nullptr || parent->schedule_type().value() != Tag::value()) {
        return false;
    }
    const int parent_dimension = static_cast<int>(gpu_dimension(parent->schedule_type()));
    // Z has no next dimension; a number outside 0..2 names none at all.
    if (parent_dimension != 0 && parent_dimension != 1) {
        return false;
    }
    // The launch is sized on the host: a count that varies with an enclosing map's variable must take its
    // largest value at an end of that variable's range, as the generator requires.
    const sym::SymbolSet bound = sym::atoms(loop_.condition());
    sym::Expression covered = loop_.num_iterations();
    for (scf::ControlFlowNode* node = parent; node != nullptr; node = loops.parent_loop(node)) {
        if (auto* map = dynamic_cast<scf::Map*>(node)) {
            for (const sym::Symbol& atom : bound) {
                if (sym::eq(atom, map->indvar())) {
                    return false;
                }
            }
            if (!covered.is_null() && map->schedule_type().value() == Tag::value()) {
                covered = launch_cover(covered, *map);
                if (covered.is_null()) {
                    return false;
                }
            }
        }
    }
    if (shares_its_variable(loops, *enclosing_kernel<Tag>(loops, loop_), loop_) ||
        shares_thread_array(builder.subject(), analysis_manager, loop_) ||
        nested_parallelization_is_unsafe(loop_, analysis_manager) ||
        guards_would_conflict<Tag>(builder.subject(), analysis_manager, loops, loop_, parent_dimension + 1)) {
        return false;
    }
    // A block of 0 threads launches nothing; one beyond the runtime's limit along the dimension it does
    // not take.
    const LaunchLimits& limits = *Tag::limits;
    if (block_size_ < 1 || block_size_ > static_cast<std::uint64_t>(
                                             limits.block[static_cast<std::size_t>(parent_dimension) + 1])) {
        return false;
    }
    const auto block = static_cast<std::int64_t>(block_size_);
    if (threads_per_block<Tag>(*parent, loops, parent_dimension + 1, block) > limits.threads) {
        return false;
    }
    // The kernel launches a grid too long for the runtime in pieces; a constant count the kernel's int
    // indices cannot hold it refuses.
    const sym::Expression trips = loop_.num_iterations();
    if (trips.is_null() || !symcore::is_a<symcore::Integer>(*trips)) {
        return true;
    }
    const std::optional<std::int64_t> count = sym::int64_constant(trips);
    if (!count) {
        // Beyond 64 bits: more than any index holds, or no iterations at all.
        return symcore::down_cast<const symcore::Integer&>(*trips).is_negative();
    }
    return *count <= kKernelMaxIterations;
}

template <class Tag>
void GPUParallelizeNestedMap<Tag>::apply(builder::StructuredKRELBuilder& builder,
                                         analysis::AnalysisManager& analysis_manager) {
    auto& loops = analysis_manager.get<analysis::LoopAnalysis>();
    auto* parent = dynamic_cast<scf::StructuredLoop*>(loops.parent_loop(&loop_));
    if (parent == nullptr) {
        throw InvalidKRELException(std::string(Tag::name) + ": loop #" + std::to_string(loop_.element_id()) +
                                   " has no parent loop");
    }
    const int parent_dimension = static_cast<int>(gpu_dimension(parent->schedule_type()));
    if (parent_dimension != 0 && parent_dimension != 1) {
        throw InvalidKRELException("Parent loop is Z dimension, cannot parallelize nested map.");
    }
    scf::ScheduleType schedule(Tag::value(), scf::ScheduleTypeCategory_Offloader);
    schedule.set_property("dimension", std::to_string(parent_dimension + 1));
    schedule.set_property("block_size", serializer::JSONSerializer::expression(
                                            sym::integer(static_cast<std::int64_t>(block_size_))));
    builder.update_schedule_type(loop_, schedule);
}

template <class Tag> void GPUParallelizeNestedMap<Tag>::to_json(nlohmann::json& j) const {
    transformations::write_description(j, name(), {{"block_size", block_size_}}, {&loop_});
}

template <class Tag>
GPUParallelizeNestedMap<Tag> GPUParallelizeNestedMap<Tag>::from_json(builder::StructuredKRELBuilder& builder,
                                                                     const nlohmann::json& j) {
    const std::string class_name = Tag::name;
    const std::uint64_t id = transformations::read_element_id(j, "0", class_name);
    const std::uint64_t block_size = transformations::read_unsigned_parameter(j, "block_size", class_name);
    scf::StructuredLoop& loop =
        transformations::find_described_loop(builder, id, transformations::kDescriptionErrorNotALoop);
    return GPUParallelizeNestedMap(loop, block_size);
}

template class GPUParallelizeNestedMap<CUDANestedMapTag>;
template class GPUParallelizeNestedMap<ROCMNestedMapTag>;

}  // namespace krel::gpu
