/*
 * Carries the state of a staged tile from a subclass's applicability test to its rewrite.
 * check_common resets that state and answers how the body uses the container, take_tile stores the
 * tile built from a memory group, and check_tile completes it with its element type and entry
 * condition. The order matters, because check_tile reads the tile that take_tile stored. stage
 * then hands the result to stage_tile and keeps the buffer name it returns.
 */
#include "krel/transformations/staged_tile_transformation.h"

#include <algorithm>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/loop_analysis.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"

namespace krel::transformations {

// The loop and the access node are held by reference, so both must outlive this object; the
// container name is a copy.
StagedTileTransformation::StagedTileTransformation(structured_control_flow::StructuredLoop& loop,
                                                   const data_flow::AccessNode& access_node,
                                                   const types::StorageType& storage_type)
    : loop_(loop), access_node_(access_node), container_(access_node.data()), storage_type_(storage_type) {
    tile_.container = container_;
    tile_.offset = symbolic::zero();
}

// name() is virtual, so the description carries the subclass's name.
void StagedTileTransformation::to_json(nlohmann::json& j) const {
    write_local_storage_description(j, name(), loop_, access_node_, storage_type_);
}

std::optional<BodyUses> StagedTileTransformation::check_common(builder::StructuredKRELBuilder& builder,
                                                               analysis::AnalysisManager& analysis_manager) {
    // Reset before the first early return, so a refused test cannot leave an earlier test's tile
    // or refusal text behind.
    tested_ = false;
    refusal_.clear();
    tile_ = LocalStorageTile{};
    tile_.container = container_;
    tile_.offset = symbolic::zero();
    const Function& function = builder.subject();
    // exists() runs before type() looks the container up. A loop with no parent fails the cast too
    // and is refused here.
    if (!is_local_storage_type(storage_type_) || !function.exists(container_) ||
        function.type(container_).type_id() != types::TypeID::Pointer ||
        dynamic_cast<structured_control_flow::Sequence*>(loop_.get_parent()) == nullptr) {
        return std::nullopt;
    }
    if (storage_type_.value() == "NV_Shared" &&
        (analysis_manager.get<analysis::LoopAnalysis>().is_outermost_loop(&loop_) ||
         !gpu_dimensions_have_thread_indices(loop_) || !gpu_thread_index_conflict(function, loop_).empty())) {
        return std::nullopt;
    }
    const std::optional<BodyUses> uses = body_uses(analysis_manager, loop_, container_);
    // An access under another name would bypass the buffer and miss values held only there.
    if (!uses.has_value() || !uses->used || uses->exposed ||
        reached_through_alias(analysis_manager, loop_, container_)) {
        return std::nullopt;
    }
    return uses;
}

bool StagedTileTransformation::take_tile(const analysis::MemoryTileGroup& group) {
    LocalStorageTile tile = tile_of_group(container_, group);
    // The null check must precede fits_stack_buffer, which is reached only with known extents.
    if (tile.extents.empty() ||
        std::any_of(tile.extents.begin(), tile.extents.end(),
                    [](const symbolic::Expression& extent) { return extent == nullptr; }) ||
        (storage_type_.value() != "NV_Shared" && !fits_stack_buffer(tile.extents))) {
        return false;
    }
    // This replaces the whole tile, including any entry condition, which is why check_tile has to
    // follow.
    tile_ = std::move(tile);
    return true;
}

bool StagedTileTransformation::check_tile(builder::StructuredKRELBuilder& builder,
                                          analysis::AnalysisManager& analysis_manager) {
    const std::optional<types::PrimitiveType> element = tile_element_type(builder.subject(), tile_);
    // Evaluated even when the element type is missing, so refusal_ may be filled in that case as
    // well.
    const std::optional<symbolic::Condition> entry =
        nest_entry_condition(analysis_manager, loop_, container_, &refusal_);
    if (!element.has_value() || !entry.has_value() ||
        !check_gpu_placement(analysis_manager, loop_, storage_type_, tile_.extents, tile_.lower_bounds)) {
        return false;
    }
    // Reached only once every check has passed; the placement check above saw the bounds as they
    // were before clamping.
    element_ = *element;
    tile_.entry = *entry;
    clamp_to_branch_bounds(analysis_manager, loop_, tile_);
    return true;
}

void StagedTileTransformation::stage(builder::StructuredKRELBuilder& builder,
                                     analysis::AnalysisManager& analysis_manager, const StagingNames& names) {
    // Without a Sequence around the loop stage_tile names that first.
    if (!tested_ && dynamic_cast<const structured_control_flow::Sequence*>(loop_.get_parent()) != nullptr) {
        throw InvalidKRELException(name() + ": apply without a passing test");
    }
    local_name_ = stage_tile(builder, analysis_manager, loop_, tile_, storage_type_, element_, names, name());
    // One test serves one staging: under a Sequence, a second call throws until tested_ is set
    // again.
    tested_ = false;
}

}  // namespace krel::transformations
