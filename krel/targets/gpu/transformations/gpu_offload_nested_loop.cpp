/*
 * Places one more loop of an offloaded nest on a grid, block or warp level by rewriting its
 * schedule. can_be_applied reads the levels and sizes that enclosing loops carry in their schedule
 * properties, and tests the new level against them and the launch limits. apply then writes the
 * same two properties, so a loop placed here counts as an enclosing level for the next one inside
 * it. Nests are therefore placed from the outside in, and apply repeats none of the tests. to_json
 * and from_json carry the level and the size as text.
 */
#include "krel/targets/gpu/transformations/gpu_offload_nested_loop.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <utility>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/gpu_nest_analysis.h"
#include "krel/analysis/loop_analysis.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/serializer/json_serializer.h"
#include "krel/targets/gpu/transformations/gpu_offload_transform.h"
#include "krel/transformations/transformation_description.h"
#include "krel/transformations/transformation_exceptions.h"

namespace krel::gpu {

namespace scf = structured_control_flow;
namespace sym = symbolic;

namespace {

// Whether `size` threads or blocks fit the level; any other level value fits nothing.
bool fits_level(TargetLevel level, std::int64_t size, std::int64_t warp, const LaunchLimits& limits) {
    // The enum values double as table indexes: the grid levels must stay 0 to 2 and the block
    // levels 3 to 5, in x, y, z order. Z_BLOCK, at 5, reads block[2]. Only upper bounds are tested
    // for these six, so the caller has to refuse sizes below 1 itself.
    switch (level) {
    case TargetLevel::X_GRID:
    case TargetLevel::Y_GRID:
    case TargetLevel::Z_GRID:
        return size <= limits.grid[static_cast<std::size_t>(level)];
    case TargetLevel::X_BLOCK:
    case TargetLevel::Y_BLOCK:
    case TargetLevel::Z_BLOCK:
        return size <= limits.block[static_cast<std::size_t>(level) - 3];
    case TargetLevel::WARP:
        return size == warp;
    }
    return false;
}

// The grid level a block level (or, for WARP, X_BLOCK) needs above it; none for a grid level.
std::optional<TargetLevel> required_level(TargetLevel level) {
    // One step of the hierarchy only: for WARP the answer is X_BLOCK, and whether an X_GRID lies
    // above that is not asked again.
    switch (level) {
    case TargetLevel::X_BLOCK:
        return TargetLevel::X_GRID;
    case TargetLevel::Y_BLOCK:
        return TargetLevel::Y_GRID;
    case TargetLevel::Z_BLOCK:
        return TargetLevel::Z_GRID;
    case TargetLevel::WARP:
        return TargetLevel::X_BLOCK;
    default:
        return std::nullopt;
    }
}

bool combinable_reduction(scf::ReductionOperation op) {
    return op == scf::ReductionOperation_Add || op == scf::ReductionOperation_Mul ||
           op == scf::ReductionOperation_Min || op == scf::ReductionOperation_Max;
}

}  // namespace

template <class Tag>
GPUOffloadNestedLoop<Tag>::GPUOffloadNestedLoop(scf::StructuredLoop& loop, TargetLevel target_level,
                                                symcore::RCP<const symcore::Integer> parallel_size)
    : target_level_(target_level), loop_(loop), parallel_size_(std::move(parallel_size)) {}

template <class Tag>
bool GPUOffloadNestedLoop<Tag>::can_be_applied(builder::StructuredKRELBuilder&,
                                               analysis::AnalysisManager& analysis_manager) {
    constexpr std::int64_t warp = OffloadWarp<Tag>::width;
    auto* reduce = dynamic_cast<scf::Reduce*>(&loop_);
    // One cast has to succeed; reduce stays null for a Map, which later skips the test of the
    // reduction operators.
    if (dynamic_cast<scf::Map*>(&loop_) == nullptr && reduce == nullptr) {
        return false;
    }
    auto& loops = analysis_manager.get<analysis::LoopAnalysis>();
    if (loops.parent_loop(&loop_) == nullptr) {
        return false;
    }
    // A size beyond 64 bits counts nothing a launch could take; refused rather than converted.
    const std::optional<std::int64_t> size =
        parallel_size_.is_null() ? std::nullopt : sym::int64_constant(parallel_size_);
    const LaunchLimits& limits = *OffloadWarp<Tag>::limits;
    // The empty optional is tested first, since both later operands dereference it.
    if (!size || *size < 1 || !fits_level(target_level_, *size, warp, limits)) {
        return false;
    }

    std::vector<std::pair<TargetLevel, std::int64_t>> levels;
    for (scf::ControlFlowNode* ancestor : loops.ancestors(&loop_)) {
        auto* offloaded = dynamic_cast<scf::StructuredLoop*>(ancestor);
        // Only schedules of this instance's own runtime count: for the CUDA instance an enclosing
        // ROCm level is passed over like a sequential loop. Such loops may lie between two
        // offloaded levels without breaking the nest.
        if (offloaded == nullptr || offloaded->schedule_type().value() != Tag::value() ||
            offloaded->schedule_type().properties().count("target_level") == 0) {
            continue;
        }
        const TargetLevel level =
            target_level_from_string(offloaded->schedule_type().properties().at("target_level"));
        // The extent comes from the schedule, not from the loop's iteration count; one that is no
        // 64-bit constant refuses the whole nest.
        const std::optional<std::int64_t> extent =
            sym::int64_constant(ScheduleType_GPU_Offload::parallel_size(offloaded->schedule_type()));
        // An enclosing level of no thread cannot be launched either.
        if (!extent || *extent < 1) {
            return false;
        }
        levels.emplace_back(level, *extent);
    }
    if (levels.empty()) {
        return false;
    }
    const auto recorded = [&levels](TargetLevel wanted) {
        for (const auto& [level, extent] : levels) {
            if (level == wanted) {
                return true;
            }
        }
        return false;
    };
    // The warp is the innermost level, so nothing can be distributed below it.
    if (recorded(TargetLevel::WARP)) {
        return false;
    }
    if (const std::optional<TargetLevel> needed = required_level(target_level_);
        needed && !recorded(*needed)) {
        return false;
    }
    // Each factor is at most 1024 when it counts, so the product stays far from overflow until it passes
    // 1024, where it stops.
    std::int64_t threads = is_grid_level(target_level_) ? 1 : *size;
    // Grid levels multiply the number of blocks, not the threads within one, so they are skipped.
    // For a new Y_BLOCK of 32 under an X_BLOCK of 64 the product is 32 * 64 = 2048 and the loop is
    // refused; with 16 it is exactly 1024 and passes.
    for (const auto& [level, extent] : levels) {
        if (!is_block_level(level)) {
            continue;
        }
        // Tested before the multiplication: this bounds the factor, which was read from a schedule
        // and may hold any number.
        if (!fits_level(level, extent, warp, limits)) {
            return false;
        }
        threads *= extent;
        if (threads > limits.threads) {
            return false;
        }
    }
    if (target_level_ == TargetLevel::WARP && threads < warp) {
        return false;
    }
    if (reduce != nullptr) {
        // One operator outside the four refuses the whole loop, even if its other reductions would
        // pass.
        for (const scf::ReductionInfo& reduction : reduce->reductions()) {
            if (!combinable_reduction(reduction.op)) {
                return false;
            }
        }
    }
    return !nested_parallelization_is_unsafe(loop_, analysis_manager);
}

template <class Tag>
void GPUOffloadNestedLoop<Tag>::apply(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager&) {
    // The schedule is built from nothing and replaces the old one whole, so no property of an
    // earlier schedule survives. Both properties are set before the loop is touched.
    scf::ScheduleType schedule(Tag::value(), scf::ScheduleTypeCategory_Offloader);
    schedule.set_property("target_level", target_level_to_string(target_level_));
    schedule.set_property("parallel_size", serializer::JSONSerializer::expression(parallel_size_));
    builder.update_schedule_type(loop_, schedule);
}

template <class Tag> void GPUOffloadNestedLoop<Tag>::to_json(nlohmann::json& j) const {
    const std::string level = target_level_to_string(target_level_);
    transformations::write_description(
        j, name(),
        {{"target_level", level}, {"parallel_size", serializer::JSONSerializer::expression(parallel_size_)}},
        {&loop_});
}

template <class Tag>
GPUOffloadNestedLoop<Tag> GPUOffloadNestedLoop<Tag>::from_json(builder::StructuredKRELBuilder& builder,
                                                               const nlohmann::json& j) {
    // The parameters are read and checked before the loop is looked up, so a description with both
    // a bad size and an unknown id reports the size.
    const std::string class_name = "GPUOffloadNestedLoop";
    const std::uint64_t id = transformations::read_element_id(j, "0", class_name);
    const TargetLevel level =
        target_level_from_string(transformations::read_string_parameter(j, "target_level", class_name));
    const std::string text = transformations::read_string_parameter(j, "parallel_size", class_name);
    const sym::Expression size =
        transformations::parse_expression_parameter(builder, text, "parallel_size", class_name);
    // The text "32" parses to an integer and passes, while a symbol such as "N" raises. Zero and
    // negative integers get through here and are refused by can_be_applied.
    if (!symcore::is_a<symcore::Integer>(*size)) {
        throw transformations::InvalidTransformationDescriptionException(
            class_name + ": parallel_size is not an integer constant: " + text);
    }
    scf::StructuredLoop& loop =
        transformations::find_described_loop(builder, id, transformations::kDescriptionErrorNotALoop);
    // The static cast checks nothing itself; it is valid only because of the is_a test above.
    return GPUOffloadNestedLoop(loop, level, symcore::rcp_static_cast<const symcore::Integer>(size));
}

// The member bodies are visible in this source file only, so each runtime needs its instance here,
// and a specialisation of OffloadWarp for its tag.
template class GPUOffloadNestedLoop<cuda::ScheduleType_CUDA_Offload>;
template class GPUOffloadNestedLoop<rocm::ScheduleType_ROCM_Offload>;

}  // namespace krel::gpu
