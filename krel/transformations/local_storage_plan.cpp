// Local storage's records, its tile, the locality plan of the loops around the staged loop, the storage
// decision and the applicability test.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/loop_analysis.h"
#include "krel/analysis/memory_layout_analysis.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/gpu_schedule.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/symbolic/simplification.h"
#include "krel/transformations/local_storage.h"
#include "krel/transformations/local_storage_helpers.h"
#include "krel/transformations/local_storage_walk.h"

namespace krel::transformations {

namespace {

namespace scf = structured_control_flow;
namespace sym = symbolic;

// The largest tile a buffer may hold: a private buffer lives on each thread's stack.
constexpr long kLocalStorageMaxElements = 65536;

bool local_storage_integer(const sym::Expression& e) {
    return e != nullptr && symcore::is_a<symcore::Integer>(*e);
}

bool local_storage_integer_extents(const std::vector<sym::Expression>& extents) {
    return !extents.empty() && std::all_of(extents.begin(), extents.end(), local_storage_integer);
}

bool local_storage_bounds_use(const std::vector<sym::Expression>& bounds, const sym::Expression& indvar) {
    return std::any_of(bounds.begin(), bounds.end(), [&](const sym::Expression& bound) {
        return bound != nullptr && sym::uses(bound, symcore::rcp_static_cast<const symcore::Symbol>(indvar));
    });
}

bool fits_local_storage(const sym::Expression& count) {
    return count != nullptr && sym::is_true(sym::Le(count, sym::integer(kLocalStorageMaxElements)));
}

bool local_storage_scope_reads(scf::ControlFlowNode& node, const std::string& container) {
    bool found = false;
    for_each_local_storage_block(node, [&](scf::Block& block) {
        for (const data_flow::AccessNode* access : block.dataflow().data_nodes()) {
            found = found || access->data() == container;
        }
    });
    return found;
}

LocalStorage::LocalityPlan::Dim local_storage_plan_dim(scf::StructuredLoop& enclosing,
                                                       const LocalStorage::TileInfo& tile) {
    LocalStorage::LocalityPlan::Dim dim;
    dim.indvar = enclosing.indvar();
    dim.init = enclosing.init();
    const auto stride = enclosing.stride();
    dim.stride =
        stride.is_null() ? sym::sub(enclosing.update(), enclosing.indvar()) : sym::Expression(stride);
    dim.tile_invariant = !local_storage_bounds_use(tile.lower_bounds, dim.indvar);
    const scf::ScheduleType& schedule = enclosing.schedule_type();
    dim.is_gpu = gpu::is_gpu_schedule(schedule);
    if (!dim.is_gpu) {
        return dim;
    }
    if (is_local_storage_offload_value(schedule)) {
        const gpu::TargetLevel level = gpu::gpu_target_level(schedule);
        dim.target_level = static_cast<int>(level);
        dim.level_class = gpu::is_grid_level(level) ? 0 : (gpu::is_block_level(level) ? 1 : 2);
        const auto size = schedule.properties().find("parallel_size");
        if (size == schedule.properties().end()) {
            throw InvalidKRELException("Parallel size not set for schedule type: " + schedule.value());
        }
        dim.size = sym::integer(std::stoi(size->second));
        const auto sync = schedule.properties().find("nested_sync");
        dim.nested_sync = sync != schedule.properties().end() && sync->second == "true";
    } else {
        dim.level_class = 1;
        dim.size = gpu::gpu_block_size(schedule);
    }
    return dim;
}

// Steps 4 and 5 of the decision, for a plan with a GPU dim that shares the tile.
int local_storage_shared_decision(const LocalStorage::LocalityPlan& plan, bool writes) {
    const auto& dims = plan.dims;
    if (!writes) {
        if (plan.is_outermost) {
            return 0;
        }
        const auto shared_at = [&](int level_class) {
            return std::any_of(dims.begin(), dims.end(), [&](const LocalStorage::LocalityPlan::Dim& dim) {
                return dim.is_gpu && dim.tile_invariant && dim.level_class == level_class;
            });
        };
        return shared_at(1) ? 2 : (shared_at(0) ? 3 : 0);
    }
    const bool per_thread_below_grid =
        std::any_of(dims.begin(), dims.end(), [](const LocalStorage::LocalityPlan::Dim& dim) {
            return dim.is_gpu && !dim.tile_invariant && dim.level_class >= 1;
        });
    const bool block_shares =
        std::any_of(dims.begin(), dims.end(), [](const LocalStorage::LocalityPlan::Dim& dim) {
            return dim.is_gpu && dim.tile_invariant && dim.level_class >= 1;
        });
    return per_thread_below_grid && !block_shares ? 1 : 0;
}

}  // namespace

bool is_local_storage_offload_value(const scf::ScheduleType& schedule) {
    return schedule.value() == "CUDA_Offload" || schedule.value() == "ROCM_Offload";
}

// An offloaded block-level loop (the target level is read, with its errors, for every offloader).
bool is_local_storage_block_level_offloader(const scf::StructuredLoop& loop) {
    return loop.schedule_type().category() == scf::ScheduleTypeCategory_Offloader &&
           gpu::is_block_level(gpu::gpu_target_level(loop.schedule_type()));
}

// The first offloaded block-level loop inside the loop, in program order.
scf::StructuredLoop* local_storage_block_level_descendant(scf::StructuredLoop& loop) {
    for (scf::StructuredLoop* inner : structured_loops_in_pre_order(loop)) {
        if (is_local_storage_block_level_offloader(*inner)) {
            return inner;
        }
    }
    return nullptr;
}

// The nearest offloaded block-level Map around the loop that runs over one of the dims.
scf::Map* local_storage_enclosing_block_map(scf::StructuredLoop& loop,
                                            const std::vector<LocalStorage::LocalityPlan::Dim>& dims) {
    for (scf::ControlFlowNode* ancestor : scf::ControlFlowNode::parent_chain(loop)) {
        auto* map = dynamic_cast<scf::Map*>(ancestor);
        if (map == nullptr || !is_local_storage_offload_value(map->schedule_type()) ||
            !gpu::is_block_level(gpu::gpu_target_level(map->schedule_type()))) {
            continue;
        }
        for (const LocalStorage::LocalityPlan::Dim& dim : dims) {
            if (sym::eq(dim.indvar, map->indvar())) {
                return map;
            }
        }
    }
    return nullptr;
}

// ---- Records ----

std::vector<std::size_t> LocalStorage::TileInfo::varying_dims() const {
    return non_unit_dimensions(extents);
}

std::vector<sym::Expression> LocalStorage::TileInfo::varying_sizes() const {
    return non_unit_extents(extents);
}

std::vector<sym::Expression>
LocalStorage::TileInfo::local_index(const std::vector<sym::Expression>& indices) const {
    std::vector<sym::Expression> local;
    for (const std::size_t d : varying_dims()) {
        local.push_back(sym::sub(indices.at(d), lower_bounds.at(d)));
    }
    return local;
}

std::vector<sym::Expression>
LocalStorage::TileInfo::original_subset(const std::vector<sym::Expression>& local) const {
    const LocalStorageTile tile{"", extents, lower_bounds, upper_bounds, strides, offset, {}};
    return tile_source_index(tile, local);
}

sym::Expression LocalStorage::TileBuffer::total_size() const {
    sym::Expression size = sym::one();
    for (const sym::Expression& extent : slot_extents) {
        size = sym::mul(size, extent);
    }
    return sym::mul(size, tile_total_size());
}

sym::Expression LocalStorage::TileBuffer::tile_total_size() const {
    sym::Expression size = sym::one();
    for (const sym::Expression& extent : tile_extents) {
        size = sym::mul(size, extent);
    }
    return size;
}

sym::Expression
LocalStorage::TileBuffer::slot_offset(const std::vector<sym::Expression>& slot_indices) const {
    sym::Expression offset = sym::zero();
    sym::Expression stride = tile_total_size();
    for (std::size_t i = slot_indices.size(); i-- > 0;) {
        offset = sym::add(offset, sym::mul(slot_indices[i], stride));
        stride = sym::mul(stride, slot_extents.at(i));
    }
    return offset;
}

sym::Expression LocalStorage::TileBuffer::linearize(const std::vector<sym::Expression>& slot_indices,
                                                    const std::vector<sym::Expression>& tile_indices) const {
    std::vector<sym::Expression> shape = slot_extents;
    shape.insert(shape.end(), tile_extents.begin(), tile_extents.end());
    std::vector<sym::Expression> indices = slot_indices;
    indices.insert(indices.end(), tile_indices.begin(), tile_indices.end());
    return linearize_index(indices, shape);
}

std::vector<sym::Expression> LocalStorage::TileBuffer::delinearize_tile(const sym::Expression& linear) const {
    return delinearize_index(linear, tile_extents);
}

std::vector<LocalStorage::LocalityPlan::Dim> LocalStorage::LocalityPlan::gpu_cooperative_dims() const {
    std::vector<Dim> result;
    std::copy_if(dims.begin(), dims.end(), std::back_inserter(result),
                 [](const Dim& dim) { return dim.is_gpu && dim.tile_invariant; });
    return result;
}

// ---- Object ----

LocalStorage::LocalStorage(scf::StructuredLoop& loop, const data_flow::AccessNode& access_node)
    : loop_(loop), access_node_(access_node), container_(access_node.data()),
      storage_type_(types::StorageType::CPU_Stack()) {}

std::string LocalStorage::name() const {
    return "LocalStorage";
}

// ---- Tile and plan ----

const analysis::MemoryTileGroup* LocalStorage::tile(scf::StructuredLoop& loop, const std::string& container,
                                                    analysis::AnalysisManager& analysis_manager) {
    const auto& layout = analysis_manager.get<analysis::MemoryLayoutAnalysis>();
    const std::vector<analysis::MemoryTileGroup>* groups = layout.tile_groups(loop, container);
    if (groups == nullptr || groups->size() != 1) {
        return nullptr;
    }
    const analysis::MemoryTileGroup& group = groups->front();
    const std::unordered_set<const data_flow::Memlet*> members(group.memlets.begin(), group.memlets.end());
    bool outside = false;
    for_each_local_storage_block(loop.root(), [&](scf::Block& block) {
        data_flow::DataFlowGraph& graph = block.dataflow();
        for (data_flow::AccessNode* access : graph.data_nodes()) {
            if (access->data() != container) {
                continue;
            }
            for (const data_flow::Memlet& memlet : graph.out_edges(*access)) {
                outside = outside || members.count(&memlet) == 0;
            }
            for (const data_flow::Memlet& memlet : graph.in_edges(*access)) {
                outside = outside || members.count(&memlet) == 0;
            }
        }
    });
    return outside ? nullptr : &group;
}

sym::Expression LocalStorage::tile_element_count(const analysis::MemoryTileGroup* group) {
    if (group == nullptr) {
        return sym::zero();
    }
    sym::Expression count = sym::one();
    for (const sym::Expression& extent : group->tile.extents_approx()) {
        if (extent == nullptr) {
            return {};
        }
        count = sym::mul(count, extent);
    }
    return sym::simplify(count);
}

LocalStorage::LocalityPlan LocalStorage::build_locality_plan(scf::StructuredLoop& loop,
                                                             const TileInfo& tile_info,
                                                             analysis::AnalysisManager& analysis_manager) {
    auto& loops = analysis_manager.get<analysis::LoopAnalysis>();
    LocalityPlan plan;
    plan.is_outermost = loops.is_outermost_loop(&loop);
    plan.loop_is_gpu = gpu::is_gpu_schedule(loop.schedule_type());
    for (scf::StructuredLoop* inner : structured_loops_in_pre_order(loop)) {
        plan.has_gpu_descendant = plan.has_gpu_descendant || gpu::is_gpu_schedule(inner->schedule_type());
    }
    for (scf::ControlFlowNode* ancestor : scf::ControlFlowNode::parent_chain(loop)) {
        auto* enclosing = dynamic_cast<scf::StructuredLoop*>(ancestor);
        if (enclosing != nullptr && iterations_run_at_once(*enclosing)) {
            plan.dims.push_back(local_storage_plan_dim(*enclosing, tile_info));
        }
    }
    if (plan.dims.empty() && plan.loop_is_gpu) {
        plan.has_block_level_descendant = local_storage_block_level_descendant(loop) != nullptr;
    }
    return plan;
}

int LocalStorage::derive_storage(const LocalityPlan& plan, bool writes) {
    const auto& dims = plan.dims;
    if (std::any_of(dims.begin(), dims.end(),
                    [](const LocalityPlan::Dim& dim) { return dim.tile_invariant && !dim.is_gpu; })) {
        return 0;
    }
    if (plan.has_block_level_descendant) {
        return writes ? 0 : 2;
    }
    const bool any_gpu =
        std::any_of(dims.begin(), dims.end(), [](const LocalityPlan::Dim& dim) { return dim.is_gpu; });
    const bool gpu_shares = std::any_of(dims.begin(), dims.end(), [](const LocalityPlan::Dim& dim) {
        return dim.is_gpu && dim.tile_invariant;
    });
    if (!gpu_shares && any_gpu) {
        return 1;
    }
    if (gpu_shares) {
        return local_storage_shared_decision(plan, writes);
    }
    return plan.loop_is_gpu || plan.has_gpu_descendant ? 0 : 1;
}

// ---- The test ----

void LocalStorage::reset_tile() {
    tested_ = false;
    refusal_.clear();
    tile_info_ = TileInfo{};
    tile_memlets_.clear();
    reads_ = false;
    writes_ = false;
}

bool LocalStorage::check_uses(builder::StructuredKRELBuilder& builder,
                              analysis::AnalysisManager& analysis_manager) {
    const StructuredKREL& ir = builder.subject();
    if (!ir.exists(container_) || ir.type(container_).type_id() != types::TypeID::Pointer) {
        return false;
    }
    if (dynamic_cast<scf::Sequence*>(loop_.get_parent()) == nullptr) {
        return false;
    }
    reduction_owners_.clear();
    if (is_reduction_accumulator(loop_, container_, analysis_manager) &&
        !collect_reduction_owners(loop_, container_, analysis_manager, reduction_owners_)) {
        return false;
    }
    const AccessSummary summary = summarize(ir, loop_, container_);
    reads_ = summary.reads;
    writes_ = summary.writes;
    if (summary.escapes || has_side_effect(loop_) || while_uses_container(loop_, container_) ||
        reached_through_alias(analysis_manager, loop_, container_)) {
        return false;
    }
    const std::optional<sym::Condition> entry =
        nest_entry_condition(analysis_manager, loop_, container_, &refusal_);
    if (!entry.has_value()) {
        return false;
    }
    tile_info_.entry = *entry;
    return reads_ || writes_;
}

int LocalStorage::try_cooperative_read_only(analysis::AnalysisManager& analysis_manager) {
    if (!reads_ || writes_) {
        return -1;
    }
    const LocalityPlan read_plan = build_locality_plan(loop_, TileInfo{}, analysis_manager);
    if (!read_plan.has_block_level_descendant) {
        return -1;
    }
    std::vector<scf::StructuredLoop*> collected;
    for (scf::StructuredLoop* inner : structured_loops_in_pre_order(loop_)) {
        if (is_local_storage_block_level_offloader(*inner) &&
            local_storage_scope_reads(inner->root(), container_)) {
            collected.push_back(inner);
        }
    }
    if (collected.empty() || !is_local_storage_offload_value(collected.front()->schedule_type())) {
        return 0;
    }
    const analysis::MemoryTileGroup* first = tile(*collected.front(), container_, analysis_manager);
    if (first == nullptr || !local_storage_integer_extents(first->tile.extents_approx()) ||
        !fits_local_storage(tile_element_count(first))) {
        return 0;
    }
    const std::vector<sym::Expression> extents = first->tile.extents_approx();
    // The copy keeps to what some block-level loop may read: per dimension up to the largest of their
    // upper bounds.
    std::vector<sym::Expression> upper = first->tile.max_subset;
    tile_memlets_.clear();
    for (scf::StructuredLoop* inner : collected) {
        const analysis::MemoryTileGroup* group = tile(*inner, container_, analysis_manager);
        if (group == nullptr || group->tile.min_subset.size() != first->tile.min_subset.size()) {
            return 0;
        }
        const std::vector<sym::Expression> inner_extents = group->tile.extents_approx();
        if (inner_extents.size() != extents.size()) {
            return 0;
        }
        for (std::size_t d = 0; d < extents.size(); ++d) {
            if (!sym::null_safe_eq(group->tile.min_subset[d], first->tile.min_subset[d]) ||
                !sym::null_safe_eq(inner_extents[d], extents[d])) {
                return 0;
            }
            const sym::Expression& bound = group->tile.max_subset.at(d);
            upper[d] =
                bound == nullptr || upper[d] == nullptr ? sym::Expression() : sym::max(upper[d], bound);
        }
        tile_memlets_.insert(group->memlets.begin(), group->memlets.end());
    }
    tile_info_.extents = extents;
    tile_info_.lower_bounds = first->tile.min_subset;
    tile_info_.upper_bounds = upper;
    tile_info_.strides = first->tile.layout.strides();
    tile_info_.offset = first->tile.layout.offset();
    clamp_tile(analysis_manager);
    plan_ = read_plan;
    storage_type_ = types::StorageType::NV_Shared();
    return 1;
}

bool LocalStorage::decide_storage(analysis::AnalysisManager&) {
    switch (derive_storage(plan_, writes_)) {
    case 1:
        storage_type_ = types::StorageType::CPU_Stack();
        return true;
    case 2:
        break;
    default:
        return false;
    }
    if (writes_) {
        return false;
    }
    if (plan_.has_block_level_descendant) {
        scf::StructuredLoop* descendant = local_storage_block_level_descendant(loop_);
        if (descendant == nullptr || !is_local_storage_offload_value(descendant->schedule_type())) {
            return false;
        }
        storage_type_ = types::StorageType::NV_Shared();
        return true;
    }
    for (const LocalityPlan::Dim& dim : plan_.dims) {
        if (!dim.is_gpu || dim.level_class > 1) {
            return false;
        }
    }
    const std::vector<LocalityPlan::Dim> cooperative = plan_.gpu_cooperative_dims();
    if (cooperative.empty() || local_storage_enclosing_block_map(loop_, cooperative) == nullptr) {
        return false;
    }
    storage_type_ = types::StorageType::NV_Shared();
    return true;
}

// Every tile memlet has a per-dimension record of the tile's rank (a memlet without one would keep the
// container's indices on the small buffer) and all of them select elements of one primitive type.
bool LocalStorage::tile_memlets_are_sound(builder::StructuredKRELBuilder& builder,
                                          analysis::AnalysisManager& analysis_manager) {
    const auto& layout = analysis_manager.get<analysis::MemoryLayoutAnalysis>();
    for (const data_flow::Memlet* memlet : tile_memlets_) {
        const analysis::MemoryAccess* access = layout.access(*memlet);
        if (access == nullptr || access->subset.size() != tile_info_.extents.size()) {
            return false;
        }
    }
    const LocalStorageTile tile = local_storage_tile_of(container_, tile_info_, tile_memlets_);
    const std::optional<types::PrimitiveType> element = tile_element_type(builder.subject(), tile);
    if (tile_memlets_.empty() || !element.has_value()) {
        return false;
    }
    element_ = *element;
    return true;
}

void LocalStorage::clamp_tile(analysis::AnalysisManager& analysis_manager) {
    LocalStorageTile tile = local_storage_tile_of(container_, tile_info_, tile_memlets_);
    clamp_to_branch_bounds(analysis_manager, loop_, tile);
    tile_info_.reach_lower = std::move(tile.reach_lower);
    tile_info_.reach_upper = std::move(tile.reach_upper);
}

bool LocalStorage::can_be_applied(builder::StructuredKRELBuilder& builder,
                                  analysis::AnalysisManager& analysis_manager) {
    reset_tile();
    if (!check_uses(builder, analysis_manager)) {
        return false;
    }
    const types::StorageType previous = storage_type_;
    const int cooperative = try_cooperative_read_only(analysis_manager);
    if (cooperative >= 0) {
        if (cooperative == 1 && tile_memlets_are_sound(builder, analysis_manager)) {
            tested_ = true;
            return true;
        }
        storage_type_ = previous;
        return false;
    }
    const analysis::MemoryTileGroup* group = tile(loop_, container_, analysis_manager);
    if (group == nullptr || !local_storage_integer_extents(group->tile.extents_approx()) ||
        !fits_local_storage(tile_element_count(group))) {
        return false;
    }
    tile_info_.extents = group->tile.extents_approx();
    tile_info_.lower_bounds = group->tile.min_subset;
    tile_info_.upper_bounds = group->tile.max_subset;
    tile_info_.strides = group->tile.layout.strides();
    tile_info_.offset = group->tile.layout.offset();
    tile_memlets_.insert(group->memlets.begin(), group->memlets.end());
    clamp_tile(analysis_manager);
    plan_ = build_locality_plan(loop_, tile_info_, analysis_manager);
    if (!decide_storage(analysis_manager) || !tile_memlets_are_sound(builder, analysis_manager) ||
        (writes_ && !write_back_is_race_free(analysis_manager, loop_,
                                             local_storage_tile_of(container_, tile_info_, tile_memlets_),
                                             storage_type_))) {
        storage_type_ = previous;
        return false;
    }
    tested_ = true;
    return true;
}

}  // namespace krel::transformations
