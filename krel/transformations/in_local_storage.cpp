/*
 * Decides whether the tile a loop only reads can be staged and leaves the staging itself to the
 * base class. The test runs the base's common checks, then looks for a tile, then checks that
 * tile, and sets tested_ only when all of them pass. The rewrite just passes on the name prefixes
 * for what the base creates. The JSON path reads the loop, access node and storage type back and
 * builds the object through the same constructor.
 */
#include "krel/transformations/in_local_storage.h"

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/memory_layout_analysis.h"
#include "krel/ir/data_flow/data_flow_graph.h"

namespace krel::transformations {

namespace {

constexpr const char* kInLocalStorageName = "InLocalStorage";

}  // namespace

InLocalStorage::InLocalStorage(structured_control_flow::StructuredLoop& loop,
                               const data_flow::AccessNode& access_node,
                               const types::StorageType& storage_type)
    : StagedTileTransformation(loop, access_node, storage_type) {}

std::string InLocalStorage::name() const {
    return kInLocalStorageName;
}

bool InLocalStorage::choose_tile(analysis::AnalysisManager& analysis_manager) {
    const auto& layout = analysis_manager.get<analysis::MemoryLayoutAnalysis>();
    // A memlet without a group, or with one take_tile turns down, only moves the search to the
    // next edge. An access node without outgoing edges gives false.
    for (const data_flow::Memlet& memlet : access_node_.get_parent().out_edges(access_node_)) {
        const analysis::MemoryTileGroup* group = layout.tile_group_for(loop_, memlet);
        if (group != nullptr && take_tile(*group)) {
            return true;
        }
    }
    return false;
}

bool InLocalStorage::can_be_applied(builder::StructuredKRELBuilder& builder,
                                    analysis::AnalysisManager& analysis_manager) {
    const std::optional<BodyUses> uses = check_common(builder, analysis_manager);
    // The order matters: uses is dereferenced only once it is known to hold a value, and
    // check_tile runs only after choose_tile has taken a tile.
    if (!uses.has_value() || uses->written || !choose_tile(analysis_manager) ||
        !check_tile(builder, analysis_manager)) {
        return false;
    }
    tested_ = true;
    return true;
}

void InLocalStorage::apply(builder::StructuredKRELBuilder& builder,
                           analysis::AnalysisManager& analysis_manager) {
    stage(builder, analysis_manager, {"_in_local_storage_", "_ils_", "_ils_coop_", "", ""});
}

InLocalStorage InLocalStorage::from_json(builder::StructuredKRELBuilder& builder, const nlohmann::json& j) {
    const LocalStorageDescription description =
        read_local_storage_description(builder, j, kInLocalStorageName);
    return InLocalStorage(description.loop, description.access_node, description.storage_type);
}

}  // namespace krel::transformations
