// Local storage's rewrite: the buffer, the copies around (or, for a kernel that encloses the block-level
// loops, inside) the loop, the body's accesses moved to the buffer, and the JSON description.
#include <algorithm>
#include <string>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/memory_layout_analysis.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/structured/gpu_schedule.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/array.h"
#include "krel/ir/types/scalar.h"
#include "krel/serializer/json_serializer.h"
#include "krel/transformations/local_storage.h"
#include "krel/transformations/local_storage_helpers.h"
#include "krel/transformations/local_storage_walk.h"
#include "krel/transformations/transformation_description.h"
#include "krel/transformations/transformation_exceptions.h"

namespace krel::transformations {

// The struct is filled by position, so the order here has to follow the field order of
// LocalStorageTile. Upper bounds and the two reach lists share one type: swapping them would still
// compile and would put a wrong guard on the copies.
LocalStorageTile local_storage_tile_of(const std::string& container, const LocalStorage::TileInfo& info,
                                       const std::unordered_set<const data_flow::Memlet*>& memlets) {
    return {container,   info.extents, info.lower_bounds, info.upper_bounds, info.strides,
            info.offset, memlets,      info.entry,        info.reach_lower,  info.reach_upper};
}

namespace {

namespace scf = structured_control_flow;
namespace sym = symbolic;

// The slot dimensions of a shared buffer: the block-level GPU loops along which the tile changes, each
// thread of a block holding its tile at its position along them.
void local_storage_slots(const LocalStorage::LocalityPlan& plan, std::vector<sym::Expression>& extents,
                         std::vector<sym::Expression>& indices) {
    for (const LocalStorage::LocalityPlan::Dim& dim : plan.dims) {
        if (dim.is_gpu && !dim.tile_invariant && dim.level_class == 1) {
            extents.push_back(dim.size);
            // Turns the loop index into the thread's position in the block. A loop from 4 in steps
            // of 2 with size 8 gives slot 3 at index 10, and at index 22 position 9 wraps to slot
            // 1. Extent and index are pushed as a pair, so entry k of one list belongs to entry k
            // of the other.
            indices.push_back(sym::mod(sym::div(sym::sub(dim.indvar, dim.init), dim.stride), dim.size));
        }
    }
}

// Copies and barriers are inserted as siblings of the loop, which only a Sequence can hold. apply
// calls this before its first edit, so the exception leaves the tree as it was.
scf::Sequence& local_storage_parent(scf::StructuredLoop& loop) {
    auto* parent = dynamic_cast<scf::Sequence*>(loop.get_parent());
    if (parent == nullptr) {
        throw InvalidTransformationException("LocalStorage: parent of loop must be a Sequence");
    }
    return *parent;
}

// Callers ask again before each insertion, because a node placed in front of the loop moves the
// loop's index up by one.
std::size_t local_storage_index_in(scf::Sequence& parent, scf::ControlFlowNode& child) {
    return static_cast<std::size_t>(parent.index(child));
}

}  // namespace

// The condition under which one copied element belongs to the tile, given its local indices. With
// two varying dimensions and one index given, the second dimension loses its upper bound and
// reach, so only the first one is tested by them.
sym::Condition LocalStorage::boundary_guard(const std::vector<sym::Expression>& local) const {
    const std::size_t varying = tile_info_.varying_dims().size();
    std::vector<sym::Expression> indices(local.begin(), local.begin() + std::min(varying, local.size()));
    // Dimensions past the given indices are not guarded.
    LocalStorageTile tile = local_storage_tile_of(container_, tile_info_, tile_memlets_);
    if (indices.size() < varying) {
        std::vector<std::size_t> dims = tile_info_.varying_dims();
        for (std::size_t k = indices.size(); k < varying; ++k) {
            for (std::vector<sym::Expression>* bounds :
                 {&tile.upper_bounds, &tile.reach_lower, &tile.reach_upper}) {
                if (dims[k] < bounds->size()) {
                    (*bounds)[dims[k]] = sym::Expression();
                }
            }
            // A placeholder: the helper takes one index per non-unit dimension with at(), which
            // would throw on a shorter list. Its value does not matter, as the bounds it would be
            // compared with were just cleared.
            indices.push_back(sym::zero());
        }
    }
    return tile_boundary_condition(tile, indices);
}

void LocalStorage::apply(builder::StructuredKRELBuilder& builder,
                         analysis::AnalysisManager& analysis_manager) {
    if (!tested_) {
        // The tile, plan and memlets of an earlier test may name nodes that are gone.
        throw InvalidTransformationException("LocalStorage: apply needs a passing can_be_applied first");
    }
    scf::Sequence& parent = local_storage_parent(loop_);
    // Cleared before the first edit, so a second apply, or one after an exception halfway, needs a
    // new test first.
    tested_ = false;
    // Proven before anything changes: a loop that surely writes the whole tile needs no copy-in.
    const bool fill =
        reads_ || !tile_surely_written(analysis_manager, loop_,
                                       local_storage_tile_of(container_, tile_info_, tile_memlets_));
    local_name_ = builder.find_new_name("_local_storage_" + container_);
    std::vector<sym::Expression> slot_indices;
    TileBuffer buffer;
    // Other storage types leave both slot lists empty, so their buffer holds a single tile.
    if (storage_type_.value() == types::StorageType::NV_Shared().value()) {
        local_storage_slots(plan_, buffer.slot_extents, slot_indices);
    }
    buffer.tile_extents = tile_info_.varying_sizes();
    builder.add_container(local_name_,
                          types::Array(storage_type_, 0, "", types::Scalar(element_), buffer.total_size()),
                          false, false);
    const types::IType& buffer_type = builder.subject().type(local_name_);

    if (storage_type_.value() != types::StorageType::NV_Shared().value()) {
        // A loop that writes may leave elements of the tile unwritten (a write under a condition, a tile
        // wider than what is written): the copy-in gives them their values, which the write-back returns.
        if (fill) {
            // Skipped only when the loop does not read the tile and is proven to write the whole
            // of it. A loop that reads gets the copy-in even if it also writes each element, since
            // the read may come first.
            emit_private_copy(builder, parent, buffer, buffer_type, /*write_back=*/false);
        }
        if (writes_) {
            emit_private_copy(builder, parent, buffer, buffer_type, /*write_back=*/true);
        }
    } else if (!plan_.has_block_level_descendant) {
        // With slots, a barrier also precedes the copy, so that no thread refills the buffer while
        // another thread of the block is still busy with earlier work.
        emit_cooperative_copy_in(builder, parent, buffer, buffer_type, slot_indices,
                                 /*with_leading_barrier=*/!slot_indices.empty());
    } else {
        emit_enclosing_cooperative_copy_in(builder, analysis_manager, buffer, buffer_type);
    }
    // Runs after the copies exist, yet leaves their accesses to the container alone: those memlets
    // are not among the tile's memlets, which are matched by address.
    rewrite_body(builder, analysis_manager, buffer, buffer_type, slot_indices);
    // The body now updates the buffer, so a reduction that still named the container would combine
    // a variable its loop no longer touches.
    for (scf::Reduce* reduce : reduction_owners_) {
        reduce->replace_reduction_container(container_, local_name_);
    }
    // Comes after rewrite_body, which still looks up the tile's memlets in the layout analysis.
    analysis_manager.invalidate_all();
}

// One flag switches position, direction and name prefix together: before the loop and into the
// buffer, or after the loop and out of it. The buffer has no slots here, so its shape is the
// tile's extents and the list of thread indices is empty.
void LocalStorage::emit_private_copy(builder::StructuredKRELBuilder& builder, scf::Sequence& parent,
                                     const TileBuffer& buffer, const types::IType& buffer_type,
                                     bool write_back) {
    const LocalStorageBuffer target{local_name_, &buffer_type, buffer.tile_extents, {}};
    build_copy_nest(builder, parent, loop_, write_back ? CopyPosition::after : CopyPosition::before,
                    write_back ? CopyDirection::out_of_buffer : CopyDirection::into_buffer,
                    write_back ? "_ls_wb_" : "_ls_ci_",
                    local_storage_tile_of(container_, tile_info_, tile_memlets_), target);
}

// Builds barrier (if asked for), copy map, barrier, loop, in that order. Each piece goes in at the
// loop's current index and so lands directly in front of the loop, behind the pieces added
// earlier.
void LocalStorage::emit_cooperative_copy_in(builder::StructuredKRELBuilder& builder, scf::Sequence& parent,
                                            const TileBuffer& buffer, const types::IType& buffer_type,
                                            const std::vector<sym::Expression>& slot_indices,
                                            bool with_leading_barrier) {
    // The copy map takes over this map's schedule, so the copying is spread over the threads of
    // the block in the same way as the map's own iterations.
    scf::Map* block_map = local_storage_enclosing_block_map(loop_, plan_.gpu_cooperative_dims());
    if (with_leading_barrier) {
        add_local_barrier_block(builder, parent, local_storage_index_in(parent, loop_), loop_.debug_info());
    }
    const std::string name = builder.find_new_name("_ls_coop_" + container_);
    builder.add_container(name, types::Scalar(types::PrimitiveType::UInt64), false, false);
    const sym::Symbol counter = sym::symbol(name);
    scf::Map& copy =
        builder.add_map_at(parent, static_cast<int>(local_storage_index_in(parent, loop_)), counter,
                           sym::Lt(counter, buffer.tile_total_size()), sym::zero(),
                           sym::add(counter, sym::one()), block_map->schedule_type(), loop_.debug_info());
    const std::vector<sym::Expression> local = buffer.delinearize_tile(counter);
    const LocalStorageBuffer target{local_name_, &buffer_type, {}, {}};
    // The position is passed ready-made as slot offset plus counter, which is why the target above
    // can leave shape and thread indices empty.
    add_tile_element_copy(builder, copy.root(), CopyDirection::into_buffer,
                          local_storage_tile_of(container_, tile_info_, tile_memlets_), target,
                          tile_info_.original_subset(local),
                          sym::add(buffer.slot_offset(slot_indices), counter), boundary_guard(local));
    // Threads read elements that other threads copied, so all of them have to wait here until the
    // buffer is full.
    add_local_barrier_block(builder, parent, local_storage_index_in(parent, loop_), loop_.debug_info());
}

// Here the block-level loops lie inside the staged loop, so the copy goes to the front of its body
// and is repeated in each iteration. The map at index 0 and the barrier at index 1 precede the old
// body, and the bare counter is the position because there are no slots.
void LocalStorage::emit_enclosing_cooperative_copy_in(builder::StructuredKRELBuilder& builder,
                                                      analysis::AnalysisManager&, const TileBuffer& buffer,
                                                      const types::IType& buffer_type) {
    scf::StructuredLoop* descendant = local_storage_block_level_descendant(loop_);
    scf::Sequence& body = loop_.root();
    const std::string name = builder.find_new_name("_ls_coop_" + container_);
    builder.add_container(name, types::Scalar(types::PrimitiveType::UInt64), false, false);
    const sym::Symbol counter = sym::symbol(name);
    scf::Map& copy =
        builder.add_map_at(body, 0, counter, sym::Lt(counter, buffer.tile_total_size()), sym::zero(),
                           sym::add(counter, sym::one()), descendant->schedule_type(), loop_.debug_info());
    const std::vector<sym::Expression> local = buffer.delinearize_tile(counter);
    const LocalStorageBuffer target{local_name_, &buffer_type, {}, {}};
    // Guarded like the other copies, with the largest upper bound any block-level loop reads up to.
    add_tile_element_copy(builder, copy.root(), CopyDirection::into_buffer,
                          local_storage_tile_of(container_, tile_info_, tile_memlets_), target,
                          tile_info_.original_subset(local), counter, boundary_guard(local));
    add_local_barrier_block(builder, body, 1, loop_.debug_info());
}

void LocalStorage::rewrite_body(builder::StructuredKRELBuilder& builder,
                                analysis::AnalysisManager& analysis_manager, const TileBuffer& buffer,
                                const types::IType& buffer_type,
                                const std::vector<sym::Expression>& slot_indices) {
    const auto& layout = analysis_manager.get<analysis::MemoryLayoutAnalysis>();
    // Slots come first, then the tile, matching redirect_accesses, which puts the thread indices
    // in front. With 8 slots and a tile of 4, element 2 of slot 3 lies at 3 * 4 + 2 = 14, and the
    // copy-in has to fill the same place.
    std::vector<sym::Expression> shape = buffer.slot_extents;
    shape.insert(shape.end(), buffer.tile_extents.begin(), buffer.tile_extents.end());
    const LocalStorageBuffer target{local_name_, &buffer_type, shape, slot_indices};
    redirect_accesses(builder, layout, loop_, local_storage_tile_of(container_, tile_info_, tile_memlets_),
                      target);
}

// The keys "0" for the loop and "1" for the access node are the ones from_json looks up, so both
// methods have to change together.
void LocalStorage::to_json(nlohmann::json& j) const {
    nlohmann::json storage;
    serializer::JSONSerializer(/*write_bodies=*/true).storage_type_to_json(storage, storage_type_);
    nlohmann::json loop;
    serializer::JSONSerializer(/*write_bodies=*/false).serialize_node(loop, loop_);
    j["transformation_type"] = name();
    j["parameters"] = {{"storage_type", storage}};
    j["subgraph"] = {
        {"0", loop},
        {"1",
         {{"element_id", static_cast<std::uint64_t>(access_node_.element_id())}, {"type", "access_node"}}}};
}

LocalStorage LocalStorage::from_json(builder::StructuredKRELBuilder& builder, const nlohmann::json& j) {
    const std::uint64_t loop_id = read_element_id(j, "0", "LocalStorage");
    scf::StructuredLoop& loop =
        find_described_loop(builder, loop_id, kDescriptionErrorStructuredLoopLowercase);
    const std::uint64_t access_id = read_element_id(j, "1", "LocalStorage");
    // An id that belongs to another kind of element gives null from the cast and ends in the same
    // exception as an access node that is not there.
    const auto* access = dynamic_cast<const data_flow::AccessNode*>(builder.find_element_by_id(access_id));
    if (access == nullptr) {
        throw InvalidTransformationDescriptionException("Access node with ID " + std::to_string(access_id) +
                                                        " not found.");
    }
    return LocalStorage(loop, *access);
}

}  // namespace krel::transformations
