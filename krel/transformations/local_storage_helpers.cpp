#include "krel/transformations/local_storage_helpers.h"

#include <algorithm>

#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/library_nodes/core/barrier_local_node.h"
#include "krel/symbolic/simplification.h"

namespace krel::transformations {

namespace {

namespace scf = structured_control_flow;
namespace sym = symbolic;

bool is_one(const sym::Expression& e) {
    return sym::eq(e, sym::one());
}

bool is_integer_constant(const sym::Expression& e) {
    return e != nullptr && symcore::is_a<symcore::Integer>(*e);
}

bool uses_indvar(const std::vector<sym::Expression>& bounds, const sym::Symbol& indvar) {
    return std::any_of(bounds.begin(), bounds.end(), [&](const sym::Expression& bound) {
        return bound != nullptr && sym::uses(bound, indvar);
    });
}

scf::Map* gpu_map(scf::ControlFlowNode* node) {
    auto* map = dynamic_cast<scf::Map*>(node);
    return map != nullptr && gpu::is_gpu_schedule(map->schedule_type()) ? map : nullptr;
}

std::vector<scf::Map*> enclosing_gpu_maps(scf::StructuredLoop& loop) {
    std::vector<scf::Map*> maps;
    for (scf::ControlFlowNode* ancestor : scf::ControlFlowNode::parent_chain(loop)) {
        if (scf::Map* map = gpu_map(ancestor)) {
            maps.push_back(map);
        }
    }
    return maps;
}

bool holds_gpu_map(scf::ControlFlowNode& node) {
    if (auto* sequence = dynamic_cast<scf::Sequence*>(&node)) {
        for (std::size_t k = 0; k < sequence->size(); ++k) {
            if (holds_gpu_map(sequence->at(k))) {
                return true;
            }
        }
        return false;
    }
    if (auto* loop = dynamic_cast<scf::StructuredLoop*>(&node)) {
        return gpu_map(loop) != nullptr || holds_gpu_map(loop->root());
    }
    if (auto* branches = dynamic_cast<scf::IfElse*>(&node)) {
        for (std::size_t k = 0; k < branches->size(); ++k) {
            if (holds_gpu_map(branches->at(k).first)) {
                return true;
            }
        }
    }
    return false;
}

types::Pointer element_pointer(const LocalStorageBuffer& buffer) {
    return types::Pointer(types::Scalar(buffer.type->primitive_type()));
}

// The element each thread copies may lie past what the loop touches at a partial tile: only the
// elements within lower_bounds .. upper_bounds are copied.
sym::Condition within_tile(const LocalStorageTile& tile, const std::vector<sym::Expression>& local_indices) {
    sym::Condition inside = sym::__true__();
    std::size_t k = 0;
    for (const std::size_t d : non_unit_dimensions(tile.extents)) {
        const sym::Expression index = local_indices.at(k++);
        if (tile.upper_bounds.size() > d && tile.upper_bounds[d] != nullptr) {
            inside =
                sym::And(inside, sym::Le(sym::add(tile.lower_bounds.at(d), index), tile.upper_bounds[d]));
        }
    }
    return inside;
}

// The block copying one element between the container at `source` and the buffer at `position`, in a
// branch of `inside` unless that is always true.
void add_element_copy(builder::StructuredKRELBuilder& builder, scf::Sequence& sequence,
                      CopyDirection direction, const LocalStorageTile& tile, const LocalStorageBuffer& buffer,
                      const std::vector<sym::Expression>& source, const sym::Expression& position,
                      const sym::Condition& inside) {
    scf::Sequence* target = &sequence;
    if (!sym::eq(inside, sym::__true__())) {
        scf::IfElse& guard = builder.add_if_else(sequence, DebugInfo());
        target = &builder.add_case(guard, inside, DebugInfo());
    }
    scf::Block& block = builder.add_block(*target, DebugInfo());
    data_flow::AccessNode& container = builder.add_access(block, tile.container, DebugInfo());
    data_flow::AccessNode& local = builder.add_access(block, buffer.name, DebugInfo());
    auto& copy = builder.add_tasklet(block, data_flow::TaskletCode::assign, "_out", {"_in"}, DebugInfo());
    const types::Pointer pointer = element_pointer(buffer);
    if (direction == CopyDirection::into_buffer) {
        builder.add_computational_memlet(block, container, copy, "_in", source, pointer, DebugInfo());
        builder.add_computational_memlet(block, copy, "_out", local, {position}, *buffer.type, DebugInfo());
    } else {
        builder.add_computational_memlet(block, local, copy, "_in", {position}, *buffer.type, DebugInfo());
        builder.add_computational_memlet(block, copy, "_out", container, source, pointer, DebugInfo());
    }
}

std::size_t position_of(scf::Sequence& parent, scf::StructuredLoop& loop, CopyPosition position) {
    const int index = parent.index(loop);
    if (index < 0) {
        throw InvalidKRELException("Local storage: the loop is not a child of its parent sequence");
    }
    return static_cast<std::size_t>(index) + (position == CopyPosition::after ? 1 : 0);
}

void add_barrier_block(builder::StructuredKRELBuilder& builder, scf::Sequence& parent, std::size_t at,
                       const DebugInfo& debug_info) {
    scf::Block& block = builder.add_block_at(parent, static_cast<int>(at), debug_info);
    builder.add_library_node<data_flow::BarrierLocalNode>(block, DebugInfo());
}

}  // namespace

std::vector<std::size_t> non_unit_dimensions(const std::vector<sym::Expression>& extents) {
    std::vector<std::size_t> dimensions;
    for (std::size_t d = 0; d < extents.size(); ++d) {
        if (!is_one(extents[d])) {
            dimensions.push_back(d);
        }
    }
    return dimensions;
}

std::vector<sym::Expression> non_unit_extents(const std::vector<sym::Expression>& extents) {
    std::vector<sym::Expression> result;
    for (const std::size_t d : non_unit_dimensions(extents)) {
        result.push_back(extents[d]);
    }
    return result;
}

sym::Expression linearize_index(const std::vector<sym::Expression>& indices,
                                const std::vector<sym::Expression>& shape) {
    sym::Expression linear = sym::zero();
    sym::Expression stride = sym::one();
    for (std::size_t i = indices.size(); i-- > 0;) {
        linear = sym::add(linear, sym::mul(indices[i], stride));
        stride = sym::mul(stride, shape.at(i));
    }
    return linear;
}

std::vector<sym::Expression> tile_source_index(const LocalStorageTile& tile,
                                               const std::vector<sym::Expression>& local_indices) {
    sym::Expression flat = tile.offset;
    std::size_t k = 0;
    for (std::size_t d = 0; d < tile.extents.size(); ++d) {
        sym::Expression index = tile.lower_bounds.at(d);
        if (!is_one(tile.extents[d])) {
            index = sym::add(index, local_indices.at(k++));
        }
        flat = sym::add(flat, sym::mul(tile.strides.at(d), index));
    }
    return {flat};
}

std::vector<sym::Expression> delinearize_index(const sym::Expression& counter,
                                               const std::vector<sym::Expression>& extents) {
    std::vector<sym::Expression> indices;
    if (extents.empty()) {
        return indices;
    }
    sym::Expression rest = counter;
    for (std::size_t k = 0; k + 1 < extents.size(); ++k) {
        sym::Expression stride = sym::one();
        for (std::size_t j = k + 1; j < extents.size(); ++j) {
            stride = sym::mul(stride, extents[j]);
        }
        indices.push_back(sym::div(rest, stride));
        rest = sym::mod(rest, stride);
    }
    indices.push_back(rest);
    return indices;
}

bool check_gpu_placement(analysis::AnalysisManager&, scf::StructuredLoop& loop,
                         const types::StorageType& storage_type, std::vector<sym::Expression>& extents,
                         std::vector<sym::Expression>& lower_bounds) {
    const std::vector<scf::Map*> maps = enclosing_gpu_maps(loop);
    if (storage_type.value() == "NV_Shared") {
        for (scf::Map* map : maps) {
            const sym::Expression block_size = gpu::gpu_block_size(map->schedule_type());
            const sym::Condition& condition = map->condition();
            if (!symcore::is_a<symcore::StrictLessThan>(*condition)) {
                continue;
            }
            const auto& relation = symcore::down_cast<const symcore::Relational&>(*condition);
            if (!sym::eq(relation.get_arg1(), map->indvar())) {
                continue;
            }
            const sym::Expression count = sym::sub(relation.get_arg2(), map->init());
            if (is_integer_constant(count)) {
                continue;
            }
            for (std::vector<sym::Expression>* list : {&extents, &lower_bounds}) {
                for (sym::Expression& entry : *list) {
                    entry = sym::simplify(sym::subs(entry, count, block_size));
                }
            }
        }
        if (!std::all_of(extents.begin(), extents.end(), is_integer_constant)) {
            return false;
        }
        return std::any_of(maps.begin(), maps.end(),
                           [&](scf::Map* map) { return !uses_indvar(lower_bounds, map->indvar()); });
    }
    if (!maps.empty()) {
        return std::all_of(maps.begin(), maps.end(),
                           [&](scf::Map* map) { return uses_indvar(lower_bounds, map->indvar()); });
    }
    return !holds_gpu_map(loop);
}

bool gpu_dimension_has_thread_index(int dimension) {
    return dimension >= 0 && dimension <= 2;
}

void ensure_thread_index_container(builder::StructuredKRELBuilder& builder, const sym::Symbol& index) {
    const std::string name = index->get_name();
    if (builder.subject().exists(name)) {
        return;
    }
    builder.add_container(name,
                          types::Scalar(types::StorageType::NV_Symbol(), 0, "", types::PrimitiveType::Int32),
                          false, false);
}

std::pair<std::vector<GPUThreadDim>, std::vector<GPUThreadDim>>
collect_gpu_thread_dims(builder::StructuredKRELBuilder& builder, scf::StructuredLoop& loop,
                        const std::vector<sym::Expression>& lower_bounds) {
    const std::vector<scf::Map*> maps = enclosing_gpu_maps(loop);
    const bool hip = std::any_of(maps.begin(), maps.end(),
                                 [](scf::Map* map) { return map->schedule_type().value() == "ROCM"; });
    const std::string prefix = hip ? "_hip_thread_idx_" : "_cuda_thread_idx_";
    std::vector<GPUThreadDim> per_thread, cooperative;
    for (scf::Map* map : maps) {
        GPUThreadDim dim;
        dim.dimension = static_cast<int>(gpu::gpu_dimension(map->schedule_type()));
        if (!gpu_dimension_has_thread_index(dim.dimension)) {
            throw InvalidKRELException("Local storage: GPU map #" + std::to_string(map->element_id()) +
                                       " has the dimension " + std::to_string(dim.dimension) +
                                       ", which names no thread index");
        }
        dim.indvar = map->indvar();
        dim.thread_index = sym::symbol(prefix + std::string(1, "xyz"[dim.dimension]));
        dim.block_size = gpu::gpu_block_size(map->schedule_type());
        dim.used_by_tile = uses_indvar(lower_bounds, dim.indvar);
        (dim.used_by_tile ? per_thread : cooperative).push_back(dim);
    }
    for (std::vector<GPUThreadDim>* list : {&per_thread, &cooperative}) {
        std::stable_sort(list->begin(), list->end(), [](const GPUThreadDim& a, const GPUThreadDim& b) {
            return a.dimension < b.dimension;
        });
    }
    for (const std::vector<GPUThreadDim>* list : {&per_thread, &cooperative}) {
        for (const GPUThreadDim& dim : *list) {
            ensure_thread_index_container(builder, dim.thread_index);
        }
    }
    return {per_thread, cooperative};
}

void build_copy_nest(builder::StructuredKRELBuilder& builder, scf::Sequence& parent,
                     scf::StructuredLoop& loop, CopyPosition position, CopyDirection direction,
                     const std::string& name_prefix, const LocalStorageTile& tile,
                     const LocalStorageBuffer& buffer) {
    const std::size_t at = position_of(parent, loop, position);
    scf::Sequence* current = &parent;
    std::vector<sym::Expression> indices;
    bool outermost = true;
    for (const std::size_t d : non_unit_dimensions(tile.extents)) {
        const std::string name =
            builder.find_new_name(name_prefix + tile.container + "_d" + std::to_string(d));
        builder.add_container(name, types::Scalar(types::PrimitiveType::UInt64), false, false);
        const sym::Symbol iv = sym::symbol(name);
        const sym::Condition condition = sym::Lt(iv, tile.extents[d]);
        scf::Map& map = outermost
                            ? builder.add_map_at(*current, static_cast<int>(at), iv, condition, sym::zero(),
                                                 sym::add(iv, sym::one()),
                                                 scf::ScheduleType_Sequential::create(), loop.debug_info())
                            : builder.add_map(*current, iv, condition, sym::zero(), sym::add(iv, sym::one()),
                                              scf::ScheduleType_Sequential::create(), loop.debug_info());
        outermost = false;
        current = &map.root();
        indices.push_back(iv);
    }
    if (outermost) {
        // No non-unit dimension: one block copies the single element.
        scf::Sequence& single = builder.add_sequence_at(parent, static_cast<int>(at), loop.debug_info());
        add_element_copy(builder, single, direction, tile, buffer, tile_source_index(tile, {}),
                         linearize_index({}, buffer.shape), sym::__true__());
        builder.move_children(single, parent, at);
        builder.remove_child(parent, at + 1);
        return;
    }
    std::vector<sym::Expression> position_indices = buffer.thread_indices;
    position_indices.insert(position_indices.end(), indices.begin(), indices.end());
    add_element_copy(builder, *current, direction, tile, buffer, tile_source_index(tile, indices),
                     linearize_index(position_indices, buffer.shape), within_tile(tile, indices));
}

void build_cooperative_copy(builder::StructuredKRELBuilder& builder, scf::Sequence& parent,
                            scf::StructuredLoop& loop, CopyPosition position, CopyDirection direction,
                            const std::string& name_prefix, const LocalStorageTile& tile,
                            const LocalStorageBuffer& buffer, const std::vector<GPUThreadDim>& per_thread,
                            const std::vector<GPUThreadDim>& cooperative) {
    sym::Expression threads = sym::one();
    sym::Expression thread = sym::zero();
    sym::Expression stride = sym::one();
    for (const GPUThreadDim& dim : cooperative) {
        threads = sym::mul(threads, dim.block_size);
    }
    for (std::size_t k = cooperative.size(); k-- > 0;) {
        thread = sym::add(thread, sym::mul(cooperative[k].thread_index, stride));
        stride = sym::mul(stride, cooperative[k].block_size);
    }
    const std::vector<sym::Expression> extents = non_unit_extents(tile.extents);
    sym::Expression count = sym::one();
    for (const sym::Expression& extent : extents) {
        count = sym::mul(count, extent);
    }
    std::size_t at = position_of(parent, loop, position);
    add_barrier_block(builder, parent, at++, loop.debug_info());
    const std::string name = builder.find_new_name(name_prefix + tile.container);
    builder.add_container(name, types::Scalar(types::PrimitiveType::UInt64), false, false);
    const sym::Symbol counter = sym::symbol(name);
    scf::Map& map = builder.add_map_at(parent, static_cast<int>(at++), counter, sym::Lt(counter, count),
                                       thread, sym::add(counter, threads),
                                       scf::ScheduleType_Sequential::create(), loop.debug_info());
    add_barrier_block(builder, parent, at, loop.debug_info());
    const std::vector<sym::Expression> local = delinearize_index(counter, extents);
    std::vector<sym::Expression> position_indices;
    for (const GPUThreadDim& dim : per_thread) {
        position_indices.push_back(dim.thread_index);
    }
    position_indices.insert(position_indices.end(), local.begin(), local.end());
    add_element_copy(builder, map.root(), direction, tile, buffer, tile_source_index(tile, local),
                     linearize_index(position_indices, buffer.shape), within_tile(tile, local));
}

void redirect_accesses(builder::StructuredKRELBuilder& builder, const analysis::MemoryLayoutAnalysis& layout,
                       scf::ControlFlowNode& node, const LocalStorageTile& tile,
                       const LocalStorageBuffer& buffer) {
    if (auto* block = dynamic_cast<scf::Block*>(&node)) {
        data_flow::DataFlowGraph& graph = block->dataflow();
        std::vector<data_flow::AccessNode*> nodes;
        for (data_flow::AccessNode* access : graph.data_nodes()) {
            if (access->data() == tile.container) {
                nodes.push_back(access);
            }
        }
        std::sort(nodes.begin(), nodes.end(),
                  [](const data_flow::AccessNode* a, const data_flow::AccessNode* b) {
                      return a->element_id() < b->element_id();
                  });
        const std::vector<std::size_t> dimensions = non_unit_dimensions(tile.extents);
        for (data_flow::AccessNode* access : nodes) {
            struct Record {
                data_flow::Memlet* memlet;
                sym::Expression position;
                bool read;
            };
            std::vector<Record> records;
            bool all_tile = true;
            const auto consider = [&](data_flow::Memlet& memlet, bool read) {
                const analysis::MemoryAccess* record =
                    tile.tile_memlets.count(&memlet) != 0 ? layout.access(memlet) : nullptr;
                // A memlet outside the tile, or one whose indices are not known per dimension, keeps the
                // container's indices, which would address the small buffer out of bounds.
                if (record == nullptr || record->subset.size() != tile.extents.size()) {
                    all_tile = false;
                    return;
                }
                std::vector<sym::Expression> indices = buffer.thread_indices;
                for (const std::size_t d : dimensions) {
                    indices.push_back(sym::sub(record->subset[d], tile.lower_bounds.at(d)));
                }
                records.push_back({&memlet, linearize_index(indices, buffer.shape), read});
            };
            for (data_flow::Memlet& memlet : graph.out_edges(*access)) {
                consider(memlet, true);
            }
            for (data_flow::Memlet& memlet : graph.in_edges(*access)) {
                consider(memlet, false);
            }
            if (records.empty()) {
                continue;
            }
            if (all_tile) {
                for (const Record& record : records) {
                    record.memlet->set_subset({record.position});
                    record.memlet->set_base_type(*buffer.type);
                }
                access->data(buffer.name);
                continue;
            }
            data_flow::AccessNode& local = builder.add_access(*block, buffer.name, DebugInfo());
            for (const Record& record : records) {
                data_flow::Memlet& memlet = *record.memlet;
                if (record.read) {
                    data_flow::DataFlowNode& target = memlet.dst();
                    const std::string connector = memlet.dst_conn();
                    builder.remove_memlet(*block, memlet);
                    builder.add_memlet(*block, local, "void", target, connector, {record.position},
                                       *buffer.type, DebugInfo());
                } else {
                    data_flow::DataFlowNode& source = memlet.src();
                    const std::string connector = memlet.src_conn();
                    builder.remove_memlet(*block, memlet);
                    builder.add_memlet(*block, source, connector, local, "void", {record.position},
                                       *buffer.type, DebugInfo());
                }
            }
        }
        return;
    }
    if (auto* sequence = dynamic_cast<scf::Sequence*>(&node)) {
        for (std::size_t k = 0; k < sequence->size(); ++k) {
            redirect_accesses(builder, layout, sequence->at(k), tile, buffer);
        }
        return;
    }
    if (auto* loop = dynamic_cast<scf::StructuredLoop*>(&node)) {
        redirect_accesses(builder, layout, loop->root(), tile, buffer);
        return;
    }
    if (auto* branches = dynamic_cast<scf::IfElse*>(&node)) {
        for (std::size_t k = 0; k < branches->size(); ++k) {
            redirect_accesses(builder, layout, branches->at(k).first, tile, buffer);
        }
    }
}

sym::Condition tile_boundary_condition(const LocalStorageTile& tile,
                                       const std::vector<sym::Expression>& local_indices) {
    return within_tile(tile, local_indices);
}

void add_tile_element_copy(builder::StructuredKRELBuilder& builder, scf::Sequence& sequence,
                           CopyDirection direction, const LocalStorageTile& tile,
                           const LocalStorageBuffer& buffer, const std::vector<sym::Expression>& source,
                           const sym::Expression& position, const sym::Condition& inside) {
    add_element_copy(builder, sequence, direction, tile, buffer, source, position, inside);
}

void add_local_barrier_block(builder::StructuredKRELBuilder& builder, scf::Sequence& parent, std::size_t at,
                             const DebugInfo& debug_info) {
    add_barrier_block(builder, parent, at, debug_info);
}

}  // namespace krel::transformations
