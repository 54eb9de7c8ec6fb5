/*
 * Adds a second tile level on top of LoopTiling: the base class makes the outer tile loop, and
 * this class wraps the remaining loop in a middle one. Checks, description and the loop_ it works
 * on are the base's, extended by tile_size_2_.
 */
#include "krel/transformations/multi_level_tiling.h"

#include <cstdint>

#include "krel/analysis/analysis_manager.h"
#include "krel/transformations/transformation_description.h"

namespace krel::transformations {

namespace scf = structured_control_flow;

MultiLevelTiling::MultiLevelTiling(scf::StructuredLoop& loop, std::size_t tile_size, std::size_t tile_size_2)
    : LoopTiling(loop, tile_size), tile_size_2_(tile_size_2) {}

std::string MultiLevelTiling::name() const {
    return "MultiLevelTiling";
}

bool MultiLevelTiling::can_be_applied(builder::StructuredKRELBuilder& builder,
                                      analysis::AnalysisManager& analysis_manager) {
    // The test for less than 2 comes first and keeps a zero out of the remainder. Sizes 64 and 8
    // pass; 64 and 24 do not, as 64 mod 24 = 16 would leave a partial middle tile in each full
    // outer one.
    if (tile_size_2_ < 2 || tile_size_2_ >= tile_size_ || tile_size_ % tile_size_2_ != 0) {
        return false;
    }
    return LoopTiling::can_be_applied(builder, analysis_manager);
}

void MultiLevelTiling::apply(builder::StructuredKRELBuilder& builder,
                             analysis::AnalysisManager& analysis_manager) {
    LoopTiling::apply(builder, analysis_manager);
    // Must follow the base's apply, which has already narrowed loop_ to one outer tile.
    middle_ = &add_tile_loop(builder, *loop_, tile_size_2_);
    analysis_manager.invalidate_all();
}

void MultiLevelTiling::to_json(nlohmann::json& j) const {
    LoopTiling::to_json(j);
    j["transformation_type"] = name();
    j["parameters"]["tile_size_2"] = static_cast<std::uint64_t>(tile_size_2_);
}

MultiLevelTiling MultiLevelTiling::from_json(builder::StructuredKRELBuilder& builder,
                                             const nlohmann::json& j) {
    const std::uint64_t id = read_element_id(j, "0", "MultiLevelTiling");
    const std::size_t tile_size = read_size(j, "tile_size", "MultiLevelTiling");
    const std::size_t tile_size_2 = read_size(j, "tile_size_2", "MultiLevelTiling");
    return MultiLevelTiling(find_described_loop(builder, id, kDescriptionErrorStructuredLoop), tile_size,
                            tile_size_2);
}

scf::StructuredLoop* MultiLevelTiling::middle_loop() const {
    check_applied();
    return middle_;
}

}  // namespace krel::transformations
