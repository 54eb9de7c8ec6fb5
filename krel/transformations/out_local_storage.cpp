/*
 * Stages the tile a loop writes in a local buffer, on top of the steps inherited from
 * StagedTileTransformation. can_be_applied examines the body, picks the tile and leaves its
 * findings in members. apply only turns fills_ into the names of the copies and hands over to
 * stage, so the test must have passed on the same object first.
 */
#include "krel/transformations/out_local_storage.h"

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/memory_layout_analysis.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/structured/structured_loop.h"

namespace krel::transformations {

namespace {

constexpr const char* kOutLocalStorageName = "OutLocalStorage";

}  // namespace

OutLocalStorage::OutLocalStorage(structured_control_flow::StructuredLoop& loop,
                                 const data_flow::AccessNode& access_node,
                                 const types::StorageType& storage_type)
    : StagedTileTransformation(loop, access_node, storage_type) {}

std::string OutLocalStorage::name() const {
    return kOutLocalStorageName;
}

bool OutLocalStorage::choose_tile(analysis::AnalysisManager& analysis_manager) {
    const auto& layout = analysis_manager.get<analysis::MemoryLayoutAnalysis>();
    const data_flow::DataFlowGraph& graph = access_node_.get_parent();
    const analysis::MemoryTileGroup* group = nullptr;
    for (const data_flow::Memlet& memlet : graph.in_edges(access_node_)) {
        group = group != nullptr ? group : layout.tile_group_for(loop_, memlet);
    }
    for (const data_flow::Memlet& memlet : graph.out_edges(access_node_)) {
        group = group != nullptr ? group : layout.tile_group_for(loop_, memlet);
    }
    // The null test comes first because take_tile needs a group to refer to.
    return group != nullptr && take_tile(*group);
}

bool OutLocalStorage::can_be_applied(builder::StructuredKRELBuilder& builder,
                                     analysis::AnalysisManager& analysis_manager) {
    // Cleared at the start so that a refused test does not leave the answers of an earlier one
    // behind.
    has_reads_ = false;
    fills_ = false;
    const std::optional<BodyUses> uses = check_common(builder, analysis_manager);
    if (!uses.has_value() || !uses->written || holds_return(loop_.root())) {
        return false;
    }
    has_reads_ = uses->read;
    // choose_tile must come first: the three tests after it read the tile_ it settles.
    if (!choose_tile(analysis_manager) ||
        !uses_stay_in_tile(analysis_manager.get<analysis::MemoryLayoutAnalysis>(), loop_.root(), tile_) ||
        !check_tile(builder, analysis_manager) ||
        !write_back_is_race_free(analysis_manager, loop_, tile_, storage_type_)) {
        return false;
    }
    // A body that only writes, and surely writes the whole tile, needs no fill. Any read, or an
    // element that may stay unwritten, sets this to true.
    fills_ = has_reads_ || !tile_surely_written(analysis_manager, loop_, tile_);
    tested_ = true;
    return true;
}

void OutLocalStorage::apply(builder::StructuredKRELBuilder& builder,
                            analysis::AnalysisManager& analysis_manager) {
    // The two empty strings are the copy-in names, set below only when the buffer is filled before
    // the loop.
    StagingNames names{"_out_local_storage_", "", "", "_ols_wb_", "_ols_coop_wb_"};
    if (fills_) {
        names.copy_in = "_ols_init_";
        names.copy_in_cooperative = "_ols_coop_init_";
    }
    stage(builder, analysis_manager, names);
}

OutLocalStorage OutLocalStorage::from_json(builder::StructuredKRELBuilder& builder, const nlohmann::json& j) {
    const LocalStorageDescription description =
        read_local_storage_description(builder, j, kOutLocalStorageName);
    return OutLocalStorage(description.loop, description.access_node, description.storage_type);
}

}  // namespace krel::transformations
