#include "krel/transformations/out_local_storage.h"

#include <exception>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/control_flow_children.h"
#include "krel/analysis/memory_layout_analysis.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/symbolic/conjunctive_normal_form.h"
#include "krel/symbolic/polynomials.h"

namespace krel::transformations {

namespace {

constexpr const char* kOutLocalStorageName = "OutLocalStorage";

namespace scf = structured_control_flow;

// Whether the loop runs for every index from its start up to the bound its condition gives: each clause
// of the condition is one comparison "a·index + b < (or <=) something free of the index", a > 0. Any other
// clause (a flag, a bound from below) may stop the loop before its first iteration, while the tile's range
// from the start to that bound is not empty: a write-back without a fill would then store elements the
// loop never set.
bool out_local_loop_runs_to_its_bound(const scf::StructuredLoop& loop) {
    symbolic::ClauseList clauses;
    try {
        clauses = symbolic::conjunctive_normal_form(loop.condition());
    } catch (const std::exception&) {
        return false;
    }
    for (const symbolic::Clause& clause : clauses) {
        if (clause.size() != 1 || (!symcore::is_a<symcore::StrictLessThan>(*clause.front()) &&
                                   !symcore::is_a<symcore::LessThan>(*clause.front()))) {
            return false;
        }
        const auto& relation = symcore::down_cast<const symcore::Relational&>(*clause.front());
        const symbolic::AffineDecomposition bounded =
            symbolic::affine_decomposition(relation.get_arg1(), loop.indvar());
        if (!bounded.success ||
            symcore::down_cast<const symcore::Integer&>(*bounded.coefficient).sign() < 1 ||
            symbolic::uses(relation.get_arg2(), loop.indvar())) {
            return false;
        }
    }
    return true;
}

bool out_local_loops_run_to_their_bounds(scf::ControlFlowNode& node) {
    if (auto* loop = dynamic_cast<scf::StructuredLoop*>(&node);
        loop != nullptr && !out_local_loop_runs_to_its_bound(*loop)) {
        return false;
    }
    bool all = true;
    analysis::for_each_child(
        node, [&](scf::ControlFlowNode& child) { all = all && out_local_loops_run_to_their_bounds(child); });
    return all;
}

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
    return group != nullptr && take_tile(*group);
}

bool OutLocalStorage::can_be_applied(builder::StructuredKRELBuilder& builder,
                                     analysis::AnalysisManager& analysis_manager) {
    has_reads_ = false;
    fills_ = false;
    const std::optional<BodyUses> uses = check_common(builder, analysis_manager);
    if (!uses.has_value() || !uses->written || holds_return(loop_.root())) {
        return false;
    }
    has_reads_ = uses->read;
    if (!choose_tile(analysis_manager) ||
        !uses_stay_in_tile(analysis_manager.get<analysis::MemoryLayoutAnalysis>(), loop_.root(), tile_) ||
        !check_tile(builder, analysis_manager)) {
        return false;
    }
    fills_ = has_reads_ || !out_local_loops_run_to_their_bounds(loop_) ||
             !tile_surely_written(analysis_manager, loop_, tile_);
    tested_ = true;
    return true;
}

void OutLocalStorage::apply(builder::StructuredKRELBuilder& builder,
                            analysis::AnalysisManager& analysis_manager) {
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
