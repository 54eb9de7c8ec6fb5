/*
 * Stages a tile, a box of a container's elements, in a small buffer around a loop, and decides
 * beforehand whether that can be done. The checks read the analyses of the unchanged tree: they
 * bound the tile, find the condition under which its copies may run, and look for aliases,
 * escaping uses and racing write-backs. The edits then follow a fixed order: stage_tile declares
 * the buffer, adds the copy-in and copy-out beside the loop, redirects the body's accesses and
 * drops the analyses. What ties the steps together is the LocalStorageTile, whose memlets are
 * known by address, and a shared index order in which thread indices precede the non-unit tile
 * dimensions. The last functions write and read the JSON description of such a step.
 */
#include "krel/transformations/local_storage_helpers.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <tuple>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/users.h"
#include "krel/analysis/users_view.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/stable_sort.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/return.h"
#include "krel/ir/structured/while.h"
#include "krel/ir/types/array.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/library_nodes/core/barrier_local_node.h"
#include "krel/serializer/json_serializer.h"
#include "krel/symbolic/conjunctive_normal_form.h"
#include "krel/symbolic/polynomials.h"
#include "krel/symbolic/simplification.h"
#include "krel/transformations/transformation_description.h"
#include "krel/transformations/transformation_exceptions.h"

namespace krel::transformations {

namespace {

namespace scf = structured_control_flow;
namespace sym = symbolic;

bool is_one(const sym::Expression& e) {
    return sym::eq(e, sym::one());
}

// Null and symbolic expressions both answer false, so a caller that needs a number treats an
// extent such as N as unknown instead of comparing it.
bool is_integer_constant(const sym::Expression& e) {
    return e != nullptr && symcore::is_a<symcore::Integer>(*e);
}

// A null bound is skipped: a bound that is not there depends on no index.
bool uses_indvar(const std::vector<sym::Expression>& bounds, const sym::Symbol& indvar) {
    return std::any_of(bounds.begin(), bounds.end(), [&](const sym::Expression& bound) {
        return bound != nullptr && sym::uses(bound, indvar);
    });
}

// Takes null as well, since the cast of a null pointer gives null. The result is null for a map
// whose schedule is not a GPU one.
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

// A container whose memory the function also reaches under another name: viewed (q = &c[...]) or
// itself re-pointed (c = &d[...]).
bool container_aliased(const analysis::Users& users, const std::string& container) {
    return users.num_views(container) > 0 || users.num_moves(container) > 0;
}

// Whether the node or any node below it satisfies the test; the body of a While too.
template <class Test> bool any_node_below(scf::ControlFlowNode& node, const Test& test) {
    // The node itself is tested before its children, and the first hit ends the walk. Callers that
    // want to visit the whole subtree pass a test that collects what it needs and returns false.
    if (test(node)) {
        return true;
    }
    if (auto* sequence = dynamic_cast<scf::Sequence*>(&node)) {
        for (std::size_t k = 0; k < sequence->size(); ++k) {
            if (any_node_below(sequence->at(k), test)) {
                return true;
            }
        }
        return false;
    }
    if (auto* loop = dynamic_cast<scf::StructuredLoop*>(&node)) {
        return any_node_below(loop->root(), test);
    }
    if (auto* loop = dynamic_cast<scf::While*>(&node)) {
        return any_node_below(loop->root(), test);
    }
    if (auto* branches = dynamic_cast<scf::IfElse*>(&node)) {
        for (std::size_t k = 0; k < branches->size(); ++k) {
            if (any_node_below(branches->at(k).first, test)) {
                return true;
            }
        }
    }
    return false;
}

// The access nodes of the container in the block.
std::vector<data_flow::AccessNode*> container_nodes(scf::Block& block, const std::string& container) {
    // The nodes are collected into a list of their own because redirect_accesses adds access nodes
    // to the same block while it works through them.
    std::vector<data_flow::AccessNode*> nodes;
    for (data_flow::AccessNode* access : block.dataflow().data_nodes()) {
        if (access->data() == container) {
            nodes.push_back(access);
        }
    }
    return nodes;
}

bool holds_gpu_map(scf::ControlFlowNode& node) {
    return any_node_below(node, [](scf::ControlFlowNode& below) { return gpu_map(&below) != nullptr; });
}

// The access record that places a tile memlet in the buffer: null for a memlet outside the tile and for
// one whose indices are not known per dimension, which would keep the container's indices on the small
// buffer.
const analysis::MemoryAccess* tile_access_record(const analysis::MemoryLayoutAnalysis& layout,
                                                 const LocalStorageTile& tile,
                                                 const data_flow::Memlet& memlet) {
    // Membership goes by the memlet's address. A memlet created by a later edit is therefore
    // outside the tile, which keeps the copies' own accesses to the container from being
    // redirected.
    if (tile.tile_memlets.count(&memlet) == 0) {
        return nullptr;
    }
    const analysis::MemoryAccess* record = layout.access(memlet);
    // Callers index the subset with each dimension of the tile, so a record of another rank is
    // treated like no record.
    return record != nullptr && record->subset.size() == tile.extents.size() ? record : nullptr;
}

// The container side of a copy is addressed by one flat index (see tile_source_index), so its
// memlet is typed as a pointer to the element and not with the container's own type.
types::Pointer element_pointer(const LocalStorageBuffer& buffer) {
    return types::Pointer(types::Scalar(buffer.type->primitive_type()));
}

// The element each thread copies may lie past what the loop touches at a partial tile: only the
// elements within lower_bounds .. upper_bounds are copied. The local index is unsigned, so the test is
// lower ≤ upper (between the tile's own, signed bounds) and then local ≤ upper - lower, never
// lower + local ≤ upper: with an empty range (upper = lower - 1 = -1) that sum would compare unsigned and
// pass. A dimension whose bounds differ by a constant the extent covers needs no test. The tile's reach
// is tested the same way: lower ≤ reach_upper and local ≤ reach_upper - lower, and reach_lower ≤ lower or
// reach_lower - lower ≤ local (the difference then positive); along a unit dimension lower alone.
sym::Condition within_reach(const LocalStorageTile& tile, std::size_t d, const sym::Expression& index) {
    // Starting from true, a dimension without reach adds no test. With lower 6, reach_upper 9 and
    // reach_lower 8, the local index has to be at most 3 and at least 2, so of the tile only the
    // elements 8 and 9 are copied.
    sym::Condition inside = sym::__true__();
    const sym::Expression& lower = tile.lower_bounds.at(d);
    if (d < tile.reach_upper.size() && tile.reach_upper[d] != nullptr) {
        const sym::Expression& reach = tile.reach_upper[d];
        inside = sym::Le(lower, reach);
        if (index != nullptr) {
            inside = sym::And(inside, sym::Le(index, sym::expand(sym::sub(reach, lower))));
        }
    }
    if (d < tile.reach_lower.size() && tile.reach_lower[d] != nullptr) {
        const sym::Expression& reach = tile.reach_lower[d];
        inside =
            sym::And(inside, index == nullptr ? sym::Le(reach, lower)
                                              : sym::Or(sym::Le(reach, lower),
                                                        sym::Le(sym::expand(sym::sub(reach, lower)), index)));
    }
    return inside;
}

// Joins the tile's entry condition with the tests of each dimension. local_indices holds one index
// per non-unit dimension, in the order of non_unit_dimensions; a shorter list makes at() throw.
sym::Condition within_tile(const LocalStorageTile& tile, const std::vector<sym::Expression>& local_indices) {
    sym::Condition inside = tile.entry;
    for (std::size_t d = 0; d < tile.extents.size(); ++d) {
        // A unit dimension has no local index, so the null expression makes within_reach compare
        // the lower bound alone.
        if (is_one(tile.extents[d])) {
            inside = sym::And(inside, within_reach(tile, d, sym::Expression()));
        }
    }
    std::size_t k = 0;
    for (const std::size_t d : non_unit_dimensions(tile.extents)) {
        const sym::Expression index = local_indices.at(k++);
        inside = sym::And(inside, within_reach(tile, d, index));
        if (tile.upper_bounds.size() <= d || tile.upper_bounds[d] == nullptr) {
            continue;
        }
        // For a tile of 4 at lower bound t and upper bound min(M - 1, t + 3), t = 8 and M = 10
        // give a span of 1: local indices 0 and 1 are copied, 2 and 3 are not. With the upper
        // bound t + 3 the span is the constant 3, which covers the extent, and the test is
        // dropped.
        const sym::Expression span = sym::expand(sym::sub(tile.upper_bounds[d], tile.lower_bounds.at(d)));
        if (is_integer_constant(span) && is_integer_constant(tile.extents[d]) &&
            sym::is_true(sym::Le(sym::sub(tile.extents[d], sym::one()), span))) {
            continue;
        }
        inside = sym::And(
            inside, sym::And(sym::Le(tile.lower_bounds.at(d), tile.upper_bounds[d]), sym::Le(index, span)));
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
    // A condition that is literally true gets no branch, so the copy block then sits directly in
    // the sequence. In both cases the sequence gains exactly one child, which build_copy_nest
    // relies on for a single element.
    if (!sym::eq(inside, sym::__true__())) {
        scf::IfElse& guard = builder.add_if_else(sequence, DebugInfo());
        target = &builder.add_case(guard, inside, DebugInfo());
    }
    scf::Block& block = builder.add_block(*target, DebugInfo());
    data_flow::AccessNode& container = builder.add_access(block, tile.container, DebugInfo());
    data_flow::AccessNode& local = builder.add_access(block, buffer.name, DebugInfo());
    auto& copy = builder.add_tasklet(block, data_flow::TaskletCode::assign, "_out", {"_in"}, DebugInfo());
    const types::Pointer pointer = element_pointer(buffer);
    // The two directions differ in which side feeds "_in". Source index and pointer type belong to
    // the container, position and array type to the buffer, and the pairs have to stay together
    // when the sides swap.
    if (direction == CopyDirection::into_buffer) {
        builder.add_computational_memlet(block, container, copy, "_in", source, pointer, DebugInfo());
        builder.add_computational_memlet(block, copy, "_out", local, {position}, *buffer.type, DebugInfo());
    } else {
        builder.add_computational_memlet(block, local, copy, "_in", {position}, *buffer.type, DebugInfo());
        builder.add_computational_memlet(block, copy, "_out", container, source, pointer, DebugInfo());
    }
}

// A loop at index 2 gives 2 for a copy before it, which pushes the loop to 3, and 3 for a copy
// after it. The result holds only until the next insertion, so each copy asks for it anew.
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

// Sets the order of local indices for the whole of the staging: guards, copy loops, buffer shape
// and redirected accesses go through this list. {1, 4, N} gives {1, 2}. Only an extent equal to
// the constant one is dropped; a symbolic extent stays, even if it turns out to be one at run
// time.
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

// Row-major position, the last index moving fastest: {2, 3} in the shape {8, 4} gives 3 + 2 * 4 =
// 11. No indices give 0, the place of a single element. The first entry of the shape does not
// influence the result, but at() still requires it to be there.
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

// Adds the local indices to the tile's lower bounds and flattens the sum with the container's
// strides. With offset 0, strides {100, 1}, lower bounds {5, 8}, extents {1, 4} and local index
// {2}, the result is 500 + 10 = 510. A unit dimension takes its lower bound and uses up no local
// index.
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

// The inverse of linearize_index: counter 11 with extents {8, 4} gives 11 / 4 = 2 and the rest 3.
// The first index is not wrapped, so the counter has to stay below the product of the extents. A
// tile without varying dimensions gives an empty list.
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

// Whether the storage type fits the place of the loop among the GPU maps. Shared memory needs
// constant extents and at least one enclosing GPU map whose index the lower bounds do not use,
// since that map's threads are the ones that share a tile; outside a kernel there is no such map
// and the answer is false.
bool check_gpu_placement(analysis::AnalysisManager&, scf::StructuredLoop& loop,
                         const types::StorageType& storage_type, std::vector<sym::Expression>& extents,
                         std::vector<sym::Expression>& lower_bounds) {
    const std::vector<scf::Map*> maps = enclosing_gpu_maps(loop);
    if (storage_type.value() == "NV_Shared") {
        // A tile sized by a kernel's symbolic iteration count is not resized to the block: a kernel of more
        // than one block would touch the elements past the block-sized buffer, and a lower bound placed
        // by that count would stage the wrong elements whenever the count is not the block size.
        if (!std::all_of(extents.begin(), extents.end(), is_integer_constant)) {
            return false;
        }
        return std::any_of(maps.begin(), maps.end(),
                           [&](scf::Map* map) { return !uses_indvar(lower_bounds, map->indvar()); });
    }
    if (!maps.empty()) {
        // A private tile has to move with each enclosing GPU map. If the bounds ignored one map's
        // index, the threads along that map would hold separate copies of the same elements.
        return std::all_of(maps.begin(), maps.end(),
                           [&](scf::Map* map) { return uses_indvar(lower_bounds, map->indvar()); });
    }
    // Outside a kernel the loop may neither be nor contain a GPU map: the copies would run outside
    // the kernel while the accesses they serve run inside it.
    return !holds_gpu_map(loop);
}

// The bounds of the "xyz" lookup in collect_gpu_thread_dims, which turns dimension 0, 1 or 2 into
// the suffix of the thread index name.
bool gpu_dimension_has_thread_index(int dimension) {
    return dimension >= 0 && dimension <= 2;
}

bool is_thread_index_container(const types::IType& type) {
    return type.type_id() == types::TypeID::Scalar && type.primitive_type() == types::PrimitiveType::Int32 &&
           type.storage_type().value() == types::StorageType::NV_Symbol().value();
}

// An empty string means that there is no conflict: the name is free, or it already belongs to a
// container of the thread index type. Otherwise the text explains the clash and serves both as a
// refusal and as the message of an exception.
std::string thread_index_container_conflict(const Function& function, const std::string& name) {
    if (!function.exists(name) || is_thread_index_container(function.type(name))) {
        return "";
    }
    return "the container " + name + " (" + function.type(name).print() +
           ") is the program's own, not the Int32 NV_Symbol thread index of that name";
}

// May be called repeatedly for one index: the first call declares the container and later ones
// find it. A container of another type under that name ends in an exception, because the copies
// would read the program's own data as a thread number.
void ensure_thread_index_container(builder::StructuredKRELBuilder& builder, const sym::Symbol& index) {
    const std::string name = index->get_name();
    if (const std::string conflict = thread_index_container_conflict(builder.subject(), name);
        !conflict.empty()) {
        throw InvalidKRELException("Local storage: " + conflict);
    }
    if (builder.subject().exists(name)) {
        return;
    }
    builder.add_container(name,
                          types::Scalar(types::StorageType::NV_Symbol(), 0, "", types::PrimitiveType::Int32),
                          false, false);
}

// Sorts the enclosing GPU maps into two roles. If the lower bounds use a map's index, its threads
// work on different tiles and get a place of their own in the buffer (the first list); otherwise
// they share a tile and split the copying (the second list). For a tile starting at i, a map over
// i is per-thread and a map over j cooperative.
std::pair<std::vector<GPUThreadDim>, std::vector<GPUThreadDim>>
collect_gpu_thread_dims(builder::StructuredKRELBuilder& builder, scf::StructuredLoop& loop,
                        const std::vector<sym::Expression>& lower_bounds) {
    const std::vector<scf::Map*> maps = enclosing_gpu_maps(loop);
    // One ROCM map among the enclosing ones decides the name prefix for the whole nest.
    // gpu_thread_index_conflict chooses in the same way, so the names it checks are the names used
    // here.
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
        // Ordering by dimension puts x before y before z. stage_tile builds both the buffer's
        // shape and its thread indices from this order, and the two have to agree.
        krel::stable_sort(list->begin(), list->end(), [](const GPUThreadDim& a, const GPUThreadDim& b) {
            return a.dimension < b.dimension;
        });
    }
    // The containers are declared in a second pass, after the dimension of each map has been
    // accepted, so an unusable dimension throws before the program is changed.
    for (const std::vector<GPUThreadDim>* list : {&per_thread, &cooperative}) {
        for (const GPUThreadDim& dim : *list) {
            ensure_thread_index_container(builder, dim.thread_index);
        }
    }
    return {per_thread, cooperative};
}

// Builds one sequential loop from 0 to the extent for each non-unit dimension, nested in dimension
// order, with the element copy in the innermost body. Extents {1, 4, 8} give a loop of 4 around a
// loop of 8, with d1 and d2 in the counters' names.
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
        // Only the outermost loop has to land at a given place among the parent's children; the
        // inner ones are appended to the still empty body of the loop before them.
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
                         linearize_index({}, buffer.shape), within_tile(tile, {}));
        builder.move_children(single, parent, at);
        builder.remove_child(parent, at + 1);
        return;
    }
    // Thread indices before tile indices, the same order as in buffer.shape; otherwise the copy
    // would fill places the redirected accesses do not read.
    std::vector<sym::Expression> position_indices = buffer.thread_indices;
    position_indices.insert(position_indices.end(), indices.begin(), indices.end());
    add_element_copy(builder, *current, direction, tile, buffer, tile_source_index(tile, indices),
                     linearize_index(position_indices, buffer.shape), within_tile(tile, indices));
}

// Splits the copying of a shared tile among the threads that share it. Each thread starts at its
// own number and steps by the number of threads, so an element is copied by exactly one of them.
// If there are no cooperative dimensions, thread is 0 and threads is 1, and the loop covers the
// whole tile.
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
    // Numbers the threads with the last dimension fastest. Block sizes 4 along x and 2 along y
    // give 8 threads numbered x * 2 + y; thread x = 3, y = 1 is number 7 and copies the elements
    // 7, 15, 23 and so on while they lie below the count.
    for (std::size_t k = cooperative.size(); k-- > 0;) {
        thread = sym::add(thread, sym::mul(cooperative[k].thread_index, stride));
        stride = sym::mul(stride, cooperative[k].block_size);
    }
    const std::vector<sym::Expression> extents = non_unit_extents(tile.extents);
    // Stays 1 for a tile of a single element, so thread 0 copies it and the other threads' loops
    // end at once.
    sym::Expression count = sym::one();
    for (const sym::Expression& extent : extents) {
        count = sym::mul(count, extent);
    }
    std::size_t at = position_of(parent, loop, position);
    // Barriers enclose the copy. The one in front lets the threads finish what they did before,
    // which for a copy-out means their writes to the buffer. The one behind keeps a thread from
    // going on before the others' parts are done, which for a copy-in means reading elements not
    // yet filled.
    add_barrier_block(builder, parent, at++, loop.debug_info());
    const std::string name = builder.find_new_name(name_prefix + tile.container);
    builder.add_container(name, types::Scalar(types::PrimitiveType::UInt64), false, false);
    const sym::Symbol counter = sym::symbol(name);
    // Sequential although many threads run it: the sharing lies in the start value and the step,
    // so a GPU schedule on top would divide the elements a second time.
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

// Walks down to the blocks and moves the tile's memlets from the container to the buffer. The body
// of a While is not entered; uses_stay_in_tile turns down a tile whose container is accessed in
// one.
void redirect_accesses(builder::StructuredKRELBuilder& builder, const analysis::MemoryLayoutAnalysis& layout,
                       scf::ControlFlowNode& node, const LocalStorageTile& tile,
                       const LocalStorageBuffer& buffer) {
    if (auto* block = dynamic_cast<scf::Block*>(&node)) {
        data_flow::DataFlowGraph& graph = block->dataflow();
        std::vector<data_flow::AccessNode*> nodes = container_nodes(*block, tile.container);
        // New access nodes are added in the order of this list. Sorting by element id makes the
        // result independent of the order in which the graph lists its nodes.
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
            // The edges are recorded first and changed afterwards, since removing a memlet while
            // walking over the node's edges would disturb the walk.
            std::vector<Record> records;
            bool all_tile = true;
            const auto consider = [&](data_flow::Memlet& memlet, bool read) {
                const analysis::MemoryAccess* record = tile_access_record(layout, tile, memlet);
                if (record == nullptr) {
                    // One memlet outside the tile rules out renaming the node, but the node's
                    // other memlets are still recorded and moved.
                    all_tile = false;
                    return;
                }
                std::vector<sym::Expression> indices = buffer.thread_indices;
                for (const std::size_t d : dimensions) {
                    // From the container's index to the buffer's: for the access [i, j + 2] and a
                    // tile at lower bounds {i, j} with extents {1, 4}, the position is j + 2 - j =
                    // 2. The unit dimension is not in the list and adds nothing.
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
            // Nothing of this node belongs to the tile, so it keeps the container. The container
            // side of a copy placed inside the loop body passes through here too.
            if (records.empty()) {
                continue;
            }
            // With all edges in the tile, the node itself is renamed. Subset and base type have to
            // change along with the name, because the old ones describe places in the container
            // and not in the one-dimensional buffer.
            if (all_tile) {
                for (const Record& record : records) {
                    record.memlet->set_subset({record.position});
                    record.memlet->set_base_type(*buffer.type);
                }
                access->data(buffer.name);
                continue;
            }
            // A mixed node stays for the memlets outside the tile, and a second node takes over
            // the others. Its reads and writes go to the same new node, so a value written into it
            // and read out of it in this block keeps its order.
            data_flow::AccessNode& local = builder.add_access(*block, buffer.name, DebugInfo());
            for (const Record& record : records) {
                data_flow::Memlet& memlet = *record.memlet;
                if (record.read) {
                    data_flow::DataFlowNode& target = memlet.dst();
                    // Target node and connector are taken from the memlet before it is removed,
                    // and the connector's name is copied, as the memlet cannot be asked
                    // afterwards.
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

// Opens the guard used by the copies of this file to LocalStorage, whose shared copies are built
// elsewhere but have to skip the same elements.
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

namespace {

// min(a, b) + c as min(a + c, b + c), and the same for max: a loop's last index min(M, t + 4) - 1 and the
// tile's bound min(M - 1, t + 3) are one value written two ways.
sym::Expression offset_inside_extremum(const sym::Expression& e) {
    const sym::Expression expanded = sym::expand(e);
    if (!symcore::is_a<symcore::Add>(*expanded)) {
        return expanded;
    }
    sym::Expression extremum;
    sym::Expression rest = sym::zero();
    for (const auto& term : expanded->get_args()) {
        // Only a bare Min or Max term is taken apart, and only the first one. A negated one is a
        // product and stays in the rest, since -min(a, b) is a maximum and would need the other
        // operation. A second extremum is likewise carried along as an ordinary term.
        if (extremum == nullptr &&
            (symcore::is_a<symcore::Min>(*term) || symcore::is_a<symcore::Max>(*term))) {
            extremum = term;
        } else {
            rest = sym::add(rest, term);
        }
    }
    if (extremum == nullptr) {
        return expanded;
    }
    const bool minimum = symcore::is_a<symcore::Min>(*extremum);
    sym::Expression result;
    for (const auto& argument : extremum->get_args()) {
        const sym::Expression shifted = sym::expand(sym::add(argument, rest));
        result =
            result == nullptr ? shifted : (minimum ? sym::min(result, shifted) : sym::max(result, shifted));
    }
    return result;
}

// Equal for every value of the symbols, as far as expanding shows.
bool same_value(const sym::Expression& a, const sym::Expression& b) {
    // A missing bound equals nothing, not even another missing one. False means that equality was
    // not shown, not that the values differ.
    if (a == nullptr || b == nullptr) {
        return false;
    }
    return sym::eq(sym::expand(a), sym::expand(b)) ||
           sym::eq(offset_inside_extremum(a), offset_inside_extremum(b));
}

// Whether the write at `record`, run in every iteration of the loops of `chain` (the staged loop first),
// covers the tile's range in every dimension: see tile_surely_written.
bool write_covers_tile(const std::vector<scf::StructuredLoop*>& chain, const analysis::MemoryAccess& record,
                       const LocalStorageTile& tile) {
    // Each loop has to walk one varying dimension and each varying dimension needs its own loop,
    // so the numbers must match. An additional loop would repeat the write without helping to
    // cover the tile.
    if (chain.size() != non_unit_dimensions(tile.extents).size()) {
        return false;
    }
    std::vector<sym::Expression> last(chain.size());
    for (std::size_t k = 0; k < chain.size(); ++k) {
        const sym::Expression bound = chain[k]->is_contiguous() ? chain[k]->canonical_bound_upper() : nullptr;
        const std::optional<std::vector<sym::Condition>> beyond = clauses_beyond_bound(*chain[k]);
        // The loop must be known to pass through each index from its start to its bound. A step
        // that leaves gaps, or a further clause such as a flag, could leave elements unwritten.
        // The bound is exclusive, hence the one taken off for the last index below.
        if (bound == nullptr || !beyond.has_value() || !beyond->empty()) {
            return false;
        }
        // Rectangular: no loop's range depends on another loop of the nest.
        for (const scf::StructuredLoop* other : chain) {
            if (sym::uses(chain[k]->init(), other->indvar()) || sym::uses(bound, other->indvar())) {
                return false;
            }
        }
        last[k] = sym::sub(bound, sym::one());
    }
    std::vector<bool> walked(chain.size(), false);
    for (std::size_t d = 0; d < tile.extents.size(); ++d) {
        const sym::Expression& index = record.subset[d];
        std::vector<std::size_t> loops;
        for (std::size_t k = 0; k < chain.size(); ++k) {
            if (sym::uses(index, chain[k]->indvar())) {
                loops.push_back(k);
            }
        }
        if (is_one(tile.extents[d])) {
            // One element along d, which an index that no loop moves always hits.
            if (!loops.empty()) {
                return false;
            }
            continue;
        }
        // Refuses an index such as i + j, moved by two loops, and a loop that serves two
        // dimensions: A[i][i] writes a diagonal and not the square.
        if (loops.size() != 1 || walked[loops[0]]) {
            return false;
        }
        const std::size_t k = loops[0];
        walked[k] = true;
        // What is left of the index once the loop's own index is taken off. For j running from 0
        // to 3 and the index j + 2 the shift is 2, so the write covers 2 to 5 and the tile's
        // bounds have to be exactly these. The index 2 * j leaves j in the shift and is refused.
        const sym::Expression shift = sym::expand(sym::sub(index, chain[k]->indvar()));
        if (sym::uses(shift, chain[k]->indvar()) || tile.upper_bounds.size() <= d ||
            !same_value(tile.lower_bounds.at(d), sym::add(chain[k]->init(), shift)) ||
            !same_value(tile.upper_bounds[d], sym::add(last[k], shift))) {
            return false;
        }
    }
    return true;
}

// A write of the tile below `node` that runs in every iteration of `chain` and covers the tile; the walk
// passes only sequences and structured loops.
bool find_covering_write(const analysis::MemoryLayoutAnalysis& layout, scf::ControlFlowNode& node,
                         const LocalStorageTile& tile, std::vector<scf::StructuredLoop*>& chain) {
    if (auto* block = dynamic_cast<scf::Block*>(&node)) {
        for (data_flow::AccessNode* access : container_nodes(*block, tile.container)) {
            for (data_flow::Memlet& memlet : block->dataflow().in_edges(*access)) {
                const analysis::MemoryAccess* record = tile_access_record(layout, tile, memlet);
                if (record != nullptr && write_covers_tile(chain, *record, tile)) {
                    return true;
                }
            }
        }
        return false;
    }
    if (auto* sequence = dynamic_cast<scf::Sequence*>(&node)) {
        for (std::size_t k = 0; k < sequence->size(); ++k) {
            if (find_covering_write(layout, sequence->at(k), tile, chain)) {
                return true;
            }
        }
        return false;
    }
    // chain lists the loops from the staged one down to the current node. The loop is taken off
    // again after its body, so that a sibling is judged by its own enclosing loops. Branches and
    // While loops end in the false below, as their bodies may not run at all.
    if (auto* loop = dynamic_cast<scf::StructuredLoop*>(&node)) {
        chain.push_back(loop);
        const bool found = find_covering_write(layout, loop->root(), tile, chain);
        chain.pop_back();
        return found;
    }
    return false;
}

// The symbols the tile's bounds and the loops' headers below `loop` read, other than their indices.
sym::SymbolSet symbols_of_ranges(scf::StructuredLoop& loop, const LocalStorageTile& tile) {
    sym::SymbolSet symbols;
    const auto add_atoms = [&](const sym::Expression& e) {
        if (e != nullptr) {
            for (const sym::Symbol& atom : sym::atoms(e)) {
                symbols.insert(atom);
            }
        }
    };
    for (const std::vector<sym::Expression>* list : {&tile.lower_bounds, &tile.upper_bounds}) {
        for (const sym::Expression& e : *list) {
            add_atoms(e);
        }
    }
    std::vector<sym::Symbol> indices;
    any_node_below(loop, [&](scf::ControlFlowNode& node) {
        if (auto* inner = dynamic_cast<scf::StructuredLoop*>(&node)) {
            add_atoms(inner->init());
            add_atoms(inner->condition());
            indices.push_back(inner->indvar());
        }
        return false;
    });
    // Erased after the walk and not during it: an inner loop that starts at i would put i back
    // after the loop over i had been handled.
    for (const sym::Symbol& index : indices) {
        symbols.erase(index);
    }
    return symbols;
}

// Every iteration of the GPU map runs in one thread block: a constant count within its block size. The
// blocks of a longer map each stage a shared buffer of their own and write it back over one another.
bool runs_in_one_block(const scf::StructuredLoop& map) {
    // A map of 32 iterations with a block size of 64 passes. A count N fails, since nothing shows
    // that it fits.
    const sym::Expression count = map.num_iterations();
    const sym::Expression block = gpu::gpu_block_size(map.schedule_type());
    return is_integer_constant(count) && is_integer_constant(block) && sym::is_true(sym::Le(count, block));
}

// Iterations of the concurrent loop stage tiles that share no element: along some dimension the lower
// bound is c * indvar + rest, with rest the same in every iteration (no symbol of it written in the
// loop's body) and |c * step| at least the extent.
bool iteration_tiles_disjoint(analysis::AnalysisManager& manager, scf::StructuredLoop& concurrent,
                              const LocalStorageTile& tile) {
    // For the lower bound 4 * t + m, step 1 and extent 4, neighbouring iterations start 4 elements
    // apart and do not meet. With the lower bound t, step 4 and extent 6 they overlap by two
    // elements. One such dimension is enough, because boxes that are apart along one axis share no
    // element.
    const sym::Expression indvar = concurrent.indvar();
    const sym::Expression stride =
        sym::expand(concurrent.stride().is_null() ? sym::sub(concurrent.update(), concurrent.indvar())
                                                  : sym::Expression(concurrent.stride()));
    if (!is_integer_constant(stride)) {
        return false;
    }
    for (std::size_t d = 0; d < tile.extents.size() && d < tile.lower_bounds.size(); ++d) {
        const sym::Expression& lower = tile.lower_bounds[d];
        if (lower == nullptr || !is_integer_constant(tile.extents[d])) {
            continue;
        }
        // The coefficient is the difference between the bound at index 1 and at index 0, which is
        // right only for a linear bound. For t * t it gives 1 and leaves t * t - t as the rest;
        // the rest still uses t, so the dimension is passed over below.
        const sym::Expression coefficient = sym::expand(
            sym::sub(sym::subs(lower, indvar, sym::one()), sym::subs(lower, indvar, sym::zero())));
        if (!is_integer_constant(coefficient)) {
            continue;
        }
        const sym::Expression rest = sym::expand(sym::sub(lower, sym::mul(coefficient, indvar)));
        const sym::Expression step = sym::expand(sym::mul(coefficient, stride));
        if (sym::uses(rest, symcore::rcp_static_cast<const symcore::Symbol>(indvar)) ||
            !(sym::is_true(sym::Le(tile.extents[d], step)) ||
              sym::is_true(sym::Le(tile.extents[d], sym::expand(sym::mul(sym::integer(-1), step)))))) {
            continue;
        }
        // If the body changed a symbol of the rest, the distance between two tiles would no longer
        // be the step alone. Uses that cannot be determined count as a change.
        bool fixed = true;
        for (const sym::Symbol& atom : sym::atoms(rest)) {
            const std::optional<BodyUses> uses = body_uses(manager, concurrent, atom->get_name());
            fixed = fixed && uses.has_value() && !uses->written;
        }
        if (fixed) {
            return true;
        }
    }
    return false;
}

}  // namespace

// The name of the storage type is not enough: a type with its own allocation size, arguments or
// managed allocation is turned down, so that the buffer can be declared as a plain array of the
// tile's size.
bool is_local_storage_type(const types::StorageType& storage_type) {
    return (storage_type.value() == "CPU_Stack" || storage_type.value() == "NV_Shared") &&
           storage_type.allocation_size().is_null() && storage_type.args().is_null() &&
           storage_type.allocation() == types::AllocationType::Unmanaged &&
           storage_type.deallocation() == types::AllocationType::Unmanaged;
}

// The limit is tested after each factor, not just on the final product, so the count stops growing
// as soon as it is too large. Symbolic extents and extents below one fail. An empty list counts as
// one element.
bool fits_stack_buffer(const std::vector<sym::Expression>& extents) {
    sym::Expression count = sym::one();
    for (const sym::Expression& extent : extents) {
        if (!is_integer_constant(extent) || !sym::is_true(sym::Le(sym::one(), extent))) {
            return false;
        }
        count = sym::mul(count, extent);
        if (!sym::is_true(sym::Le(count, sym::integer(kMaxStackBufferElements)))) {
            return false;
        }
    }
    return true;
}

// Carries over bounds, layout and memlets of an analysed group. Where the layout has no strides of
// its own the linear ones are used, and a missing offset becomes zero, so that tile_source_index
// can compute with them. The entry condition and the reach are not set here;
// clamp_to_branch_bounds supplies the reach.
LocalStorageTile tile_of_group(const std::string& container, const analysis::MemoryTileGroup& group) {
    LocalStorageTile tile;
    tile.container = container;
    tile.extents = group.tile.extents_approx();
    tile.lower_bounds = group.tile.min_subset;
    tile.upper_bounds = group.tile.max_subset;
    tile.strides = group.tile.layout.strides().empty() ? group.tile.layout.linear_strides()
                                                       : group.tile.layout.strides();
    tile.offset = group.tile.layout.offset() == nullptr ? sym::zero() : group.tile.layout.offset();
    tile.tile_memlets.insert(group.memlets.begin(), group.memlets.end());
    return tile;
}

// The buffer has one element type, so the memlets have to agree on a scalar. A memlet that is not
// computational, a non-scalar result, two different types or a tile without memlets gives no type.
std::optional<types::PrimitiveType> tile_element_type(const Function& function,
                                                      const LocalStorageTile& tile) {
    std::optional<types::PrimitiveType> element;
    for (const data_flow::Memlet* memlet : tile.tile_memlets) {
        if (memlet->type() != data_flow::MemletType::Computational) {
            return std::nullopt;
        }
        const std::unique_ptr<types::IType> selected = memlet->result_type(function);
        if (selected == nullptr || selected->type_id() != types::TypeID::Scalar ||
            (element.has_value() && *element != selected->primitive_type())) {
            return std::nullopt;
        }
        element = selected->primitive_type();
    }
    return element;
}

// Finds out ahead of the edits what ensure_thread_index_container would throw on. It checks the
// three axes regardless of which ones the loop's maps use, so it may report a name the staging
// would not have needed.
std::string gpu_thread_index_conflict(const Function& function, scf::StructuredLoop& loop) {
    const std::vector<scf::Map*> maps = enclosing_gpu_maps(loop);
    const bool hip = std::any_of(maps.begin(), maps.end(),
                                 [](scf::Map* map) { return map->schedule_type().value() == "ROCM"; });
    for (const char axis : {'x', 'y', 'z'}) {
        const std::string conflict = thread_index_container_conflict(
            function, std::string(hip ? "_hip_thread_idx_" : "_cuda_thread_idx_") + axis);
        if (!conflict.empty()) {
            return conflict;
        }
    }
    return "";
}

// The matching check for the exception in collect_gpu_thread_dims. A loop outside GPU maps passes.
bool gpu_dimensions_have_thread_indices(scf::StructuredLoop& loop) {
    for (scf::Map* map : enclosing_gpu_maps(loop)) {
        if (!gpu_dimension_has_thread_index(static_cast<int>(gpu::gpu_dimension(map->schedule_type())))) {
            return false;
        }
    }
    return true;
}

// Summarises how the loop's body uses a container or symbol. When the view of the body cannot be
// built the result is empty, and callers here read that as "may be written".
std::optional<BodyUses> body_uses(analysis::AnalysisManager& manager, scf::StructuredLoop& loop,
                                  const std::string& container) {
    analysis::Users& users = manager.get<analysis::Users>();
    std::optional<analysis::UsersView> body;
    try {
        body.emplace(users, loop.root());
    } catch (const std::out_of_range&) {
        return std::nullopt;
    }
    BodyUses uses;
    uses.used = !body->uses(container).empty();
    uses.read = !body->reads(container).empty();
    uses.written = !body->writes(container).empty();
    uses.exposed = !body->views(container).empty() || !body->moves(container).empty();
    return uses;
}

// For q = &c[8] set up before the loop and q read in its body, c has a view and q has a move, so
// the answer is true. It errs on the side of true: another aliased container in the body is
// enough, even if it points to different memory, and so is a body that cannot be viewed.
bool reached_through_alias(analysis::AnalysisManager& manager, scf::StructuredLoop& loop,
                           const std::string& container) {
    analysis::Users& users = manager.get<analysis::Users>();
    if (!container_aliased(users, container)) {
        return false;
    }
    std::optional<analysis::UsersView> body;
    try {
        body.emplace(users, loop.root());
    } catch (const std::out_of_range&) {
        return true;
    }
    for (const analysis::User* use : body->uses()) {
        if (use->container() != container && container_aliased(users, use->container())) {
            return true;
        }
    }
    return false;
}

// Holds when the container's accesses below the node can all be moved to the buffer. Otherwise the
// loop would work on two copies of one element, one in the buffer and one in the container. A use
// inside a While is refused even if it lies in the tile, since redirect_accesses does not go
// there.
bool uses_stay_in_tile(const analysis::MemoryLayoutAnalysis& layout, scf::ControlFlowNode& node,
                       const LocalStorageTile& tile) {
    const auto outside_tile = [&](scf::ControlFlowNode& below) {
        auto* block = dynamic_cast<scf::Block*>(&below);
        if (block == nullptr) {
            return false;
        }
        const data_flow::DataFlowGraph& graph = block->dataflow();
        const auto outside = [&](const data_flow::Memlet& memlet) {
            return tile_access_record(layout, tile, memlet) == nullptr;
        };
        for (data_flow::AccessNode* access : container_nodes(*block, tile.container)) {
            const auto reads = graph.out_edges(*access);
            const auto writes = graph.in_edges(*access);
            if (std::any_of(reads.begin(), reads.end(), outside) ||
                std::any_of(writes.begin(), writes.end(), outside)) {
                return true;
            }
        }
        return false;
    };
    const auto used_in_while = [&](scf::ControlFlowNode& below) {
        auto* loop = dynamic_cast<scf::While*>(&below);
        return loop != nullptr && any_node_below(loop->root(), [&](scf::ControlFlowNode& inner) {
                   auto* block = dynamic_cast<scf::Block*>(&inner);
                   return block != nullptr && !container_nodes(*block, tile.container).empty();
               });
    };
    return !any_node_below(node, outside_tile) && !any_node_below(node, used_in_while);
}

// Splits the loop condition into clauses and returns those that are not simple upper bounds of the
// index: i < N && i < M && flag leaves flag. An empty list means that only bounds were found; no
// value means that the condition could not be split.
std::optional<std::vector<sym::Condition>> clauses_beyond_bound(const scf::StructuredLoop& loop) {
    sym::ClauseList clauses;
    try {
        clauses = sym::conjunctive_normal_form(loop.condition());
    } catch (const std::exception&) {
        return std::nullopt;
    }
    std::vector<sym::Condition> beyond;
    for (const sym::Clause& clause : clauses) {
        if (clause.size() == 1 && (symcore::is_a<symcore::StrictLessThan>(*clause.front()) ||
                                   symcore::is_a<symcore::LessThan>(*clause.front()))) {
            const auto& relation = symcore::down_cast<const symcore::Relational&>(*clause.front());
            const sym::AffineDecomposition bounded =
                sym::affine_decomposition(relation.get_arg1(), loop.indvar());
            // A positive coefficient is needed for an upper bound: 2 * i < N limits i from above,
            // while -i < N limits it from below and is returned as a further clause. The right
            // side must not use the index either, or the limit would move with it.
            if (bounded.success &&
                symcore::down_cast<const symcore::Integer&>(*bounded.coefficient).sign() > 0 &&
                !sym::uses(relation.get_arg2(), loop.indvar())) {
                continue;
            }
        }
        // A clause of several literals is kept whole as one disjunction: in i < N || flag the
        // bound need not hold, so it cannot be taken for one.
        sym::Condition either = sym::__false__();
        for (const sym::Condition& literal : clause) {
            either = sym::Or(either, literal);
        }
        beyond.push_back(either);
    }
    return beyond;
}

namespace {

// The literal holds whatever its symbols are: a relation whose two sides differ by an integer constant
// that satisfies it (i < i + 16, say).
bool literal_always_holds(const sym::Condition& literal) {
    if (sym::is_true(literal)) {
        return true;
    }
    sym::RelOp op;
    sym::Expression difference;
    if (!sym::extract_relational(literal, op, difference)) {
        return false;
    }
    // For i < i + 16 the difference is the constant -16, which satisfies the comparison with zero
    // whatever i is. If a symbol remains, nothing is proven and the answer is false.
    const std::optional<std::int64_t> value = sym::int64_constant(difference);
    if (!value.has_value()) {
        return false;
    }
    switch (op) {
    case sym::RelOp::EQ:
        return *value == 0;
    case sym::RelOp::NE:
        return *value != 0;
    case sym::RelOp::LT:
        return *value < 0;
    case sym::RelOp::LE:
        return *value <= 0;
    default:
        return false;
    }
}

sym::Condition clause_condition(const sym::Clause& clause) {
    sym::Condition either = sym::__false__();
    for (const sym::Condition& literal : clause) {
        either = sym::Or(either, literal);
    }
    return either;
}

// The clauses of the loop's condition at its first iteration (its index at its init) that neither always
// hold nor are a clause of a loop around it (those hold wherever the loop is reached). None when a
// condition has no conjunctive normal form.
std::optional<std::vector<sym::Condition>> first_iteration_clauses(scf::StructuredLoop& member) {
    // The clauses of the enclosing loops, known to hold whenever this loop is reached. For a loop
    // over j starting at i inside a loop with i < N, the first-iteration form of j < N is i < N,
    // which is found here and dropped. A loop from 0 to M leaves 0 < M open.
    std::vector<sym::Condition> around;
    sym::ClauseList first;
    try {
        for (scf::ControlFlowNode* ancestor : scf::ControlFlowNode::parent_chain(member)) {
            if (auto* enclosing = dynamic_cast<scf::StructuredLoop*>(ancestor)) {
                for (const sym::Clause& clause : sym::conjunctive_normal_form(enclosing->condition())) {
                    around.push_back(clause_condition(clause));
                }
            }
        }
        first = sym::conjunctive_normal_form(sym::subs(member.condition(), member.indvar(), member.init()));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    std::vector<sym::Condition> open;
    for (const sym::Clause& clause : first) {
        const sym::Condition either = clause_condition(clause);
        // Clauses are compared as written. One that follows from an outer loop but has another
        // form stays open, which adds a test to the guard but does not make it wrong.
        const bool holds = std::any_of(clause.begin(), clause.end(), literal_always_holds) ||
                           std::any_of(around.begin(), around.end(),
                                       [&](const sym::Condition& known) { return sym::eq(known, either); });
        if (!holds) {
            open.push_back(either);
        }
    }
    return open;
}

// The condition reads an index of the nest, or a container the staged loop's body writes: it does not
// keep one value over the staged loop. Names what it reads in `why`.
bool varies_in_nest(analysis::AnalysisManager& manager, scf::StructuredLoop& loop,
                    const std::vector<scf::StructuredLoop*>& nest, const sym::Expression& condition,
                    std::string& why) {
    for (const sym::Symbol& atom : sym::atoms(condition)) {
        const bool index = std::any_of(nest.begin(), nest.end(), [&](scf::StructuredLoop* member) {
            return sym::eq(member->indvar(), atom);
        });
        // A symbol whose uses cannot be determined is treated as one that changes.
        const std::optional<BodyUses> uses = body_uses(manager, loop, atom->get_name());
        if (index || !uses.has_value() || uses->written) {
            why = atom->get_name() + (index ? ", an index of the nest" : ", which the loop body writes");
            return true;
        }
    }
    return false;
}

// The condition reads the index of a GPU map around the staged loop: a thread index. The copies of a
// tile in shared memory are split among the block's threads, so a thread whose own accesses do not run
// still copies its part for the others: such a condition cannot guard them.
bool reads_thread_index(scf::StructuredLoop& loop, const sym::Expression& condition) {
    const std::vector<scf::Map*> maps = enclosing_gpu_maps(loop);
    for (const sym::Symbol& atom : sym::atoms(condition)) {
        if (std::any_of(maps.begin(), maps.end(),
                        [&](scf::Map* map) { return sym::eq(map->indvar(), atom); })) {
            return true;
        }
    }
    return false;
}

// What makes the accesses of one block run, on top of the staged loop's own bound: the first iteration's
// condition of each loop from the staged one down to the block, and the condition of each branch case on
// the way that reads neither an index of the nest nor a container the body writes (one that does is left
// out: the block is then taken to run whenever the loops do); a thread index guards nothing. False, with why,
// when a loop's condition does not keep its value over the staged loop.
bool site_condition(analysis::AnalysisManager& manager, scf::StructuredLoop& loop,
                    const std::vector<scf::StructuredLoop*>& nest, const std::string& container,
                    scf::Block& block, sym::Condition& site, std::string& why) {
    site = sym::__true__();
    // The child from which the walk arrived at the current ancestor. Comparing it with the cases
    // of a branch tells in which case the block lies; the conditions of the other cases say
    // nothing about this block.
    scf::ControlFlowNode* below = &block;
    for (scf::ControlFlowNode* ancestor : scf::ControlFlowNode::parent_chain(block)) {
        if (auto* branches = dynamic_cast<scf::IfElse*>(ancestor)) {
            for (std::size_t k = 0; k < branches->size(); ++k) {
                const sym::Condition& condition = branches->at(k).second;
                std::string reads;
                if (&branches->at(k).first != below) {
                    continue;
                }
                if (!reads_thread_index(loop, condition) &&
                    !varies_in_nest(manager, loop, nest, condition, reads)) {
                    site = sym::And(site, condition);
                }
            }
        } else if (auto* member = dynamic_cast<scf::StructuredLoop*>(ancestor)) {
            const std::optional<std::vector<sym::Condition>> first = first_iteration_clauses(*member);
            if (!first.has_value()) {
                why = "The condition of the loop over " + member->indvar()->get_name() +
                      " has no conjunctive normal form.";
                return false;
            }
            for (const sym::Condition& clause : *first) {
                std::string reads;
                if (reads_thread_index(loop, clause)) {
                    continue;
                }
                if (!varies_in_nest(manager, loop, nest, clause, reads)) {
                    site = sym::And(site, clause);
                } else if (member == &loop) {
                    why = "The loop's first iteration's condition " + clause->__str__() + " reads " + reads +
                          ": the copies around it cannot be guarded by it.";
                    return false;
                } else {
                    // For an inner loop from 0 to i, with i the staged index, the first-iteration
                    // condition is 0 < i: it fails at i = 0 and holds later. No single guard
                    // around the staged loop can express that, so the tile is refused instead of
                    // copied unguarded.
                    why = "The loop over " + member->indvar()->get_name() + " around the accesses of " +
                          container + " may run in some iterations of the staged " +
                          "loop and not in others: its first iteration's condition " + clause->__str__() +
                          " reads " + reads + ", so a copy of the tile would reach elements the program " +
                          "never touches.";
                    return false;
                }
            }
        }
        // The staged loop's own first iteration has been handled by now. Branches and loops
        // further out also enclose the copies, which stand beside the loop, so they need no
        // repetition in the guard.
        if (ancestor == &loop) {
            return true;
        }
        below = ancestor;
    }
    return true;
}

// The site conditions of the blocks below the loop that access the container, each once; `always` when
// one of them is true (the accesses run wherever the staged loop does). False, with why, as for one.
bool site_conditions(analysis::AnalysisManager& manager, scf::StructuredLoop& loop,
                     const std::vector<scf::StructuredLoop*>& nest, const std::string& container,
                     std::vector<sym::Condition>& sites, bool& always, std::string& why) {
    bool guarded = true;
    // The result of the walk is of no interest; the lambda returns true just to stop it once a
    // block has been refused, with `why` describing that block.
    any_node_below(loop.root(), [&](scf::ControlFlowNode& node) {
        auto* block = dynamic_cast<scf::Block*>(&node);
        if (!guarded || block == nullptr || container_nodes(*block, container).empty()) {
            return false;
        }
        sym::Condition site;
        guarded = site_condition(manager, loop, nest, container, *block, site, why);
        always = always || sym::is_true(site);
        // Many blocks share the same condition; keeping one of each keeps the disjunction in
        // nest_entry_condition short.
        if (std::none_of(sites.begin(), sites.end(),
                         [&](const sym::Condition& known) { return sym::eq(known, site); })) {
            sites.push_back(site);
        }
        return !guarded;
    });
    return guarded;
}

// The staged loop and every structured loop below it.
std::vector<scf::StructuredLoop*> nest_loops(scf::StructuredLoop& loop) {
    std::vector<scf::StructuredLoop*> nest;
    any_node_below(loop, [&](scf::ControlFlowNode& node) {
        if (auto* member = dynamic_cast<scf::StructuredLoop*>(&node)) {
            nest.push_back(member);
        }
        return false;
    });
    return nest;
}

// What a literal of a branch condition tells of a nest index: index ≥ lower and index ≤ upper (either
// null when it tells nothing that way).
struct IndexBound {
    sym::Symbol index;
    sym::Expression lower;
    sym::Expression upper;
};

// The bound the literal sets on the index: a·index + rest ~ 0 with a = ±1 and a rest that keeps its value
// over the staged loop and reads no thread index (the copies of a shared tile are split among threads).
std::optional<IndexBound> literal_bound(analysis::AnalysisManager& manager, scf::StructuredLoop& loop,
                                        const std::vector<scf::StructuredLoop*>& nest,
                                        const sym::Condition& literal, const sym::Symbol& index) {
    sym::RelOp op;
    sym::Expression difference;
    if (!sym::extract_relational(literal, op, difference) || !sym::uses(difference, index)) {
        return std::nullopt;
    }
    const sym::AffineDecomposition affine = sym::affine_decomposition(difference, index);
    const std::optional<std::int64_t> a =
        affine.success ? sym::int64_constant(affine.coefficient) : std::optional<std::int64_t>();
    std::string why;
    // Only a coefficient of 1 or -1 can be solved for the index without a division that rounds, so
    // 2 * i < n sets no bound here. The rest has to be the same throughout the staged loop, as the
    // copies evaluate it outside that loop.
    if (!a.has_value() || (*a != 1 && *a != -1) || varies_in_nest(manager, loop, nest, affine.offset, why) ||
        reads_thread_index(loop, affine.offset)) {
        return std::nullopt;
    }
    // index + offset ~ 0, or -index + offset ~ 0, that is index ~' value.
    const sym::Expression value = *a == 1 ? sym::expand(sym::sub(sym::zero(), affine.offset)) : affine.offset;
    // Solving for an index with coefficient -1 reverses the comparison: -k + m <= 0 becomes k >= m
    // and sets the lower bound m. With coefficient 1, k - n < 0 becomes k < n.
    if (*a == -1) {
        op = sym::flip_sign(op);
    }
    IndexBound bound{index, {}, {}};
    switch (op) {
    case sym::RelOp::LT:
        // Bounds are inclusive. Over integers k < n is k <= n - 1, and k > m below is k >= m + 1
        // in the same way.
        bound.upper = sym::expand(sym::sub(value, sym::one()));
        break;
    case sym::RelOp::LE:
        bound.upper = value;
        break;
    case sym::RelOp::GT:
        bound.lower = sym::expand(sym::add(value, sym::one()));
        break;
    case sym::RelOp::GE:
        bound.lower = value;
        break;
    case sym::RelOp::EQ:
        bound.lower = value;
        bound.upper = value;
        break;
    default:
        return std::nullopt;
    }
    return bound;
}

// The bounds the branches on the way from the staged loop down to the block set on the indices of the
// nest's loops around them: of each branch case the block lies in, every unit clause of its condition
// that bounds the index of a loop above the branch (below it the index is not yet the accesses').
std::vector<IndexBound> branch_bounds(analysis::AnalysisManager& manager, scf::StructuredLoop& loop,
                                      const std::vector<scf::StructuredLoop*>& nest, scf::Block& block) {
    // Conditions of the branches passed so far on the way up. They are tried against each loop met
    // after them, so a branch inside two loops can bound both indices, while a loop inside the
    // branch has already been passed and is not bounded by it.
    std::vector<sym::Condition> below_loops;
    std::vector<IndexBound> bounds;
    scf::ControlFlowNode* below = &block;
    for (scf::ControlFlowNode* ancestor : scf::ControlFlowNode::parent_chain(block)) {
        if (auto* branches = dynamic_cast<scf::IfElse*>(ancestor)) {
            for (std::size_t k = 0; k < branches->size(); ++k) {
                if (&branches->at(k).first == below) {
                    below_loops.push_back(branches->at(k).second);
                }
            }
        } else if (auto* member = dynamic_cast<scf::StructuredLoop*>(ancestor)) {
            for (const sym::Condition& condition : below_loops) {
                sym::ClauseList clauses;
                try {
                    clauses = sym::conjunctive_normal_form(condition);
                } catch (const std::exception&) {
                    // A condition that cannot be split sets no bound. The access then counts as
                    // unbounded, and the reach is left open instead of being guessed.
                    continue;
                }
                for (const sym::Clause& clause : clauses) {
                    const std::optional<IndexBound> bound =
                        clause.size() == 1
                            ? literal_bound(manager, loop, nest, clause.front(), member->indvar())
                            : std::nullopt;
                    if (bound.has_value()) {
                        bounds.push_back(*bound);
                    }
                }
            }
        }
        if (ancestor == &loop) {
            break;
        }
        below = ancestor;
    }
    return bounds;
}

// The reach of one access along a dimension: its index there is a bounded index plus a shift that keeps
// its value over the staged loop (a constant, or i - m) and reads no thread index. The tightest of the
// bounds, null where none applies.
std::pair<sym::Expression, sym::Expression> access_reach(analysis::AnalysisManager& manager,
                                                         scf::StructuredLoop& loop,
                                                         const std::vector<scf::StructuredLoop*>& nest,
                                                         const std::vector<IndexBound>& bounds,
                                                         const sym::Expression& subscript) {
    sym::Expression lower, upper;
    for (const IndexBound& bound : bounds) {
        // The distance between the access's index and the bounded loop index. For the subscript k
        // + od - 1 and the bound k >= 1 - od it is od - 1, and the access reaches down to 0. If
        // the subscript does not follow this index one to one, an index stays in the difference
        // and the bound is skipped.
        const sym::Expression c = sym::expand(sym::sub(subscript, bound.index));
        std::string why;
        if (varies_in_nest(manager, loop, nest, c, why) || reads_thread_index(loop, c)) {
            continue;
        }
        if (bound.lower != nullptr) {
            const sym::Expression at = sym::expand(sym::add(bound.lower, c));
            // Bounds on the same access hold together, so the larger lower bound and the smaller
            // upper bound are kept. Between different accesses it is the other way round, see
            // clamp_to_branch_bounds.
            lower = lower == nullptr ? at : sym::max(lower, at);
        }
        if (bound.upper != nullptr) {
            const sym::Expression at = sym::expand(sym::add(bound.upper, c));
            upper = upper == nullptr ? at : sym::min(upper, at);
        }
    }
    return {lower, upper};
}

// Of one branch condition, the first literal that compares an affine expression of the nest's indices
// (k + od - 1 >= 0, 2*i < n, i < j) where no unit clause makes it a bound of one index that
// clamp_to_branch_bounds follows. Comparisons of other forms (i != j, imod(i, 2) == 0) only skip elements
// inside the loops' ranges; such a comparison may be what keeps the accesses inside the caller's array.
std::optional<sym::Condition> unfollowed_literal(analysis::AnalysisManager& manager,
                                                 scf::StructuredLoop& loop,
                                                 const std::vector<scf::StructuredLoop*>& nest,
                                                 const sym::Condition& condition) {
    sym::ClauseList clauses;
    try {
        clauses = sym::conjunctive_normal_form(condition);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    for (const sym::Clause& clause : clauses) {
        for (const sym::Condition& literal : clause) {
            sym::RelOp op = sym::RelOp::EQ;
            sym::Expression difference;
            if (!sym::extract_relational(literal, op, difference) || op == sym::RelOp::NE) {
                continue;
            }
            bool indexed = false;
            bool affine = true;
            for (const scf::StructuredLoop* member : nest) {
                if (!sym::uses(difference, member->indvar())) {
                    continue;
                }
                indexed = true;
                const sym::AffineDecomposition parts =
                    sym::affine_decomposition(difference, member->indvar());
                // The factor of each index has to be a plain number. In i * j < n the factor of i
                // is j, so the literal does not count as affine and is passed over.
                affine = affine && parts.success && sym::int64_constant(parts.coefficient).has_value();
            }
            if (!indexed || !affine) {
                continue;
            }
            // Followed means that literal_bound can use it for at least one index of the nest. In
            // i < j the rest contains the other index for both of them, so it is not followed.
            // Neither is i < 4 || flag, whose literal need not hold.
            const bool followed =
                clause.size() == 1 && std::any_of(nest.begin(), nest.end(), [&](scf::StructuredLoop* member) {
                    return literal_bound(manager, loop, nest, literal, member->indvar()).has_value();
                });
            if (!followed) {
                return literal;
            }
        }
    }
    return std::nullopt;
}

// A branch around the container's accesses whose condition holds an unfollowed literal (above): the tile's
// bounds, taken over the loops' ranges, may then lie outside the caller's array (a pooling window's
// padding below its first element), and copies of the whole tile would read or write there.
std::optional<sym::Condition> unfollowed_branch(analysis::AnalysisManager& manager, scf::StructuredLoop& loop,
                                                const std::vector<scf::StructuredLoop*>& nest,
                                                const std::string& container) {
    std::optional<sym::Condition> found;
    any_node_below(loop.root(), [&](scf::ControlFlowNode& node) {
        auto* block = dynamic_cast<scf::Block*>(&node);
        if (block == nullptr || container_nodes(*block, container).empty()) {
            return false;
        }
        scf::ControlFlowNode* below = block;
        for (scf::ControlFlowNode* ancestor : scf::ControlFlowNode::parent_chain(*block)) {
            // Branches around the staged loop are not looked at: the copies are placed beside the
            // loop and so stand inside those branches as well.
            if (ancestor == &loop) {
                break;
            }
            if (auto* branches = dynamic_cast<scf::IfElse*>(ancestor)) {
                for (std::size_t k = 0; k < branches->size() && !found.has_value(); ++k) {
                    if (&branches->at(k).first == below) {
                        found = unfollowed_literal(manager, loop, nest, branches->at(k).second);
                    }
                }
            }
            if (found.has_value()) {
                return true;
            }
            below = ancestor;
        }
        return false;
    });
    return found;
}

}  // namespace

// Gives the condition under which the copies around the loop may run, or no value if there is none
// they could be guarded by; the reason goes to `refusal` when the caller passes one. The structure
// of the nest is checked first, then the staged loop's own extra clauses, and last the conditions
// that let the accesses run.
std::optional<sym::Condition> nest_entry_condition(analysis::AnalysisManager& manager,
                                                   scf::StructuredLoop& loop, const std::string& container,
                                                   std::string* refusal) {
    std::string why;
    const auto refuse = [&](const std::string& text) -> std::optional<sym::Condition> {
        if (refusal != nullptr) {
            *refusal = text;
        }
        return std::nullopt;
    };
    const std::vector<scf::StructuredLoop*> nest = nest_loops(loop);
    for (scf::StructuredLoop* member : nest) {
        const std::optional<std::vector<sym::Condition>> beyond = clauses_beyond_bound(*member);
        // The staged loop is exempt because its further clauses can go into the entry condition,
        // which is done below. In an inner loop such a clause may end the loop before its bound,
        // and the copies have no way to follow that.
        if (member != &loop && (!beyond.has_value() || !beyond->empty())) {
            return refuse("The condition of the loop over " + member->indvar()->get_name() +
                          " holds more than upper bounds of its index.");
        }
    }
    if (const std::optional<sym::Condition> branch = unfollowed_branch(manager, loop, nest, container)) {
        return refuse("A branch on " + (*branch)->__str__() +
                      " bounds the indices of the nest in a way the copies cannot keep within.");
    }
    const std::optional<std::vector<sym::Condition>> own = clauses_beyond_bound(loop);
    if (!own.has_value()) {
        return refuse("The loop's condition has no conjunctive normal form.");
    }
    sym::Condition entry = sym::__true__();
    for (const sym::Condition& clause : *own) {
        // The copies evaluate this clause once, outside the loop. If the body could change it, the
        // value tested there would not be the one the loop goes by.
        if (varies_in_nest(manager, loop, nest, clause, why)) {
            return refuse("The loop's condition holds a clause beyond its bound that reads " + why + ".");
        }
        entry = sym::And(entry, clause);
    }
    // The loop, an inner loop or a branch around the accesses may keep them from running at all; the
    // copies then stand under what makes some access run, so that they reach no element where the
    // program touches none (past the end of a shorter array, say).
    std::vector<sym::Condition> sites;
    bool always = false;
    if (!site_conditions(manager, loop, nest, container, sites, always, why)) {
        return refuse(why);
    }
    // Some access runs whenever the loop does, so the conditions of the other sites cannot narrow
    // the guard.
    if (always) {
        return entry;
    }
    // One site that runs is enough for the copies to be needed, hence the disjunction: with 0 < M
    // at one site and flag at another, the copies run under the entry condition and (0 < M or
    // flag). Without sites it stays false.
    sym::Condition reached = sym::__false__();
    for (const sym::Condition& site : sites) {
        reached = sym::Or(reached, site);
    }
    return sym::And(entry, reached);
}

// Narrows the tile to what the branches around its accesses let them touch; within_tile then tests
// the result. An access is limited by its tightest bounds, while the tile has to cover the widest
// of its accesses: upper reaches 5 and 9 give 9. Extents and memlets must be set before the call,
// and an earlier reach is replaced.
void clamp_to_branch_bounds(analysis::AnalysisManager& manager, scf::StructuredLoop& loop,
                            LocalStorageTile& tile) {
    const std::size_t rank = tile.extents.size();
    tile.reach_lower.assign(rank, sym::Expression());
    tile.reach_upper.assign(rank, sym::Expression());
    const auto& layout = manager.get<analysis::MemoryLayoutAnalysis>();
    const std::vector<scf::StructuredLoop*> nest = nest_loops(loop);
    // Per dimension, whether some access has no bound that way: the tile's reach is then unbounded.
    std::vector<char> open_lower(rank, 0), open_upper(rank, 0);
    // Turns false as soon as one access of the container is outside the tile or has no usable
    // indices. The reach is then unknown in each dimension, and the walk stops.
    bool sound = true;
    // A null bound means that this access is unlimited in that direction. It is remembered in a
    // flag, because a null reach at this point can also mean that no access has been seen yet.
    const auto widen = [](sym::Expression& reach, char& open, const sym::Expression& at, bool upward) {
        if (at == nullptr) {
            open = 1;
        } else {
            reach = reach == nullptr ? at : upward ? sym::max(reach, at) : sym::min(reach, at);
        }
    };
    any_node_below(loop.root(), [&](scf::ControlFlowNode& node) {
        auto* block = dynamic_cast<scf::Block*>(&node);
        const std::vector<data_flow::AccessNode*> accesses = block == nullptr
                                                                 ? std::vector<data_flow::AccessNode*>()
                                                                 : container_nodes(*block, tile.container);
        if (accesses.empty()) {
            return false;
        }
        const std::vector<IndexBound> bounds = branch_bounds(manager, loop, nest, *block);
        const auto reach_of = [&](const data_flow::Memlet& memlet) {
            const analysis::MemoryAccess* record = tile_access_record(layout, tile, memlet);
            sound = sound && record != nullptr;
            for (std::size_t d = 0; sound && d < rank; ++d) {
                const auto [lower, upper] = access_reach(manager, loop, nest, bounds, record->subset[d]);
                widen(tile.reach_lower[d], open_lower[d], lower, false);
                widen(tile.reach_upper[d], open_upper[d], upper, true);
            }
        };
        for (data_flow::AccessNode* access : accesses) {
            for (const data_flow::Memlet& memlet : block->dataflow().out_edges(*access)) {
                reach_of(memlet);
            }
            for (const data_flow::Memlet& memlet : block->dataflow().in_edges(*access)) {
                reach_of(memlet);
            }
        }
        return !sound;
    });
    // Open directions are cleared only at the end, as a later access may still have widened a
    // reach that was already open. Null then means "no test" to within_reach, so the tile's full
    // range applies.
    for (std::size_t d = 0; d < rank; ++d) {
        if (!sound || open_lower[d]) {
            tile.reach_lower[d] = sym::Expression();
        }
        if (!sound || open_upper[d]) {
            tile.reach_upper[d] = sym::Expression();
        }
    }
}

bool holds_return(scf::ControlFlowNode& node) {
    return any_node_below(
        node, [](scf::ControlFlowNode& below) { return dynamic_cast<scf::Return*>(&below) != nullptr; });
}

// True only if a write is proven to cover the whole tile in each run of the loop, which allows the
// copy-in to be left out. False means not proven. Break, Continue and Return rule it out because
// an iteration could leave before it reaches the write.
bool tile_surely_written(analysis::AnalysisManager& manager, scf::StructuredLoop& loop,
                         const LocalStorageTile& tile) {
    const bool jumps = any_node_below(loop.root(), [](scf::ControlFlowNode& below) {
        return dynamic_cast<scf::Break*>(&below) != nullptr ||
               dynamic_cast<scf::Continue*>(&below) != nullptr ||
               dynamic_cast<scf::Return*>(&below) != nullptr;
    });
    // A tile of one element is answered at once: the chain holds at least the staged loop, so its
    // length could not match zero varying dimensions.
    if (jumps || non_unit_dimensions(tile.extents).empty()) {
        return false;
    }
    // A range read from a container the body writes is not the one the tile was bounded with.
    for (const sym::Symbol& symbol : symbols_of_ranges(loop, tile)) {
        const std::optional<BodyUses> uses = body_uses(manager, loop, symbol->get_name());
        if (!uses.has_value() || uses->written) {
            return false;
        }
    }
    std::vector<scf::StructuredLoop*> chain{&loop};
    return find_covering_write(manager.get<analysis::MemoryLayoutAnalysis>(), loop.root(), tile, chain);
}

// GPU schedules count as concurrent, and so does a schedule of another category than None. Such
// iterations may overlap in time, which matters for the write-back of a tile they share.
bool iterations_run_at_once(const scf::StructuredLoop& loop) {
    return gpu::is_gpu_schedule(loop.schedule_type()) ||
           loop.schedule_type().category() != scf::ScheduleTypeCategory_None;
}

// Looks for iterations around the loop that could undo each other's writes. If two of them stage
// the same element and one changes it, the other may write the old value back later. That cannot
// happen if the loop writes the whole tile itself, or if the tiles of different iterations do not
// meet.
bool write_back_is_race_free(analysis::AnalysisManager& manager, scf::StructuredLoop& loop,
                             const LocalStorageTile& tile, const types::StorageType& storage_type) {
    std::vector<scf::StructuredLoop*> concurrent;
    for (scf::ControlFlowNode* ancestor : scf::ControlFlowNode::parent_chain(loop)) {
        auto* enclosing = dynamic_cast<scf::StructuredLoop*>(ancestor);
        if (enclosing == nullptr || !iterations_run_at_once(*enclosing)) {
            continue;
        }
        // Threads of one block that share the tile also share the buffer, so there is no second
        // copy that could hold an old value. This requires the whole map to fit into one block,
        // since each block has a buffer of its own.
        const bool shares_buffer =
            storage_type.value() == "NV_Shared" && gpu::is_gpu_schedule(enclosing->schedule_type()) &&
            !uses_indvar(tile.lower_bounds, enclosing->indvar()) && runs_in_one_block(*enclosing);
        if (!shares_buffer) {
            concurrent.push_back(enclosing);
        }
    }
    if (concurrent.empty() || tile_surely_written(manager, loop, tile)) {
        return true;
    }
    // Each concurrent loop has to keep its tiles apart by itself; one that repeats the same tile
    // is enough to refuse.
    return std::all_of(concurrent.begin(), concurrent.end(), [&](scf::StructuredLoop* enclosing) {
        return iteration_tiles_disjoint(manager, *enclosing, tile);
    });
}

// Carries out the whole staging and returns the buffer's name. The buffer is declared first,
// because copies and redirected accesses refer to its name and type. An empty copy_in or copy_out
// prefix leaves out that copy, so a caller sets by the names which of the two it gets.
std::string stage_tile(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& manager,
                       scf::StructuredLoop& loop, const LocalStorageTile& tile,
                       const types::StorageType& storage_type, types::PrimitiveType element,
                       const StagingNames& names, const std::string& class_name) {
    auto* parent = dynamic_cast<scf::Sequence*>(loop.get_parent());
    if (parent == nullptr) {
        throw InvalidKRELException(class_name + ": Parent of loop must be a Sequence!");
    }
    const bool shared = storage_type.value() == "NV_Shared";
    LocalStorageBuffer buffer;
    buffer.name = builder.find_new_name(names.buffer + tile.container);
    std::vector<GPUThreadDim> per_thread, cooperative;
    if (shared) {
        std::tie(per_thread, cooperative) = collect_gpu_thread_dims(builder, loop, tile.lower_bounds);
    }
    // The per-thread dimensions form the front of the shape. A block size of 32 and a tile of {1,
    // 4, 8} give the shape {32, 4, 8} and 1024 elements, one tile for each of the 32 threads.
    // Private storage has no such dimensions and holds the tile alone.
    for (const GPUThreadDim& dim : per_thread) {
        buffer.shape.push_back(dim.block_size);
        buffer.thread_indices.push_back(dim.thread_index);
    }
    for (const sym::Expression& extent : non_unit_extents(tile.extents)) {
        buffer.shape.push_back(extent);
    }
    sym::Expression count = sym::one();
    for (const sym::Expression& extent : buffer.shape) {
        count = sym::mul(count, extent);
    }
    builder.add_container(buffer.name, types::Array(storage_type, 0, "", types::Scalar(element), count),
                          false, false);
    // Taken from the program after the declaration, so that the memlets are typed like the
    // declared container.
    buffer.type = &builder.subject().type(buffer.name);
    const auto copy = [&](CopyPosition position, CopyDirection direction, const std::string& prefix,
                          const std::string& cooperative_prefix) {
        if (shared) {
            build_cooperative_copy(builder, *parent, loop, position, direction, cooperative_prefix, tile,
                                   buffer, per_thread, cooperative);
        } else {
            build_copy_nest(builder, *parent, loop, position, direction, prefix, tile, buffer);
        }
    };
    if (!names.copy_in.empty()) {
        copy(CopyPosition::before, CopyDirection::into_buffer, names.copy_in, names.copy_in_cooperative);
    }
    if (!names.copy_out.empty()) {
        copy(CopyPosition::after, CopyDirection::out_of_buffer, names.copy_out, names.copy_out_cooperative);
    }
    // Given the loop's body, the walk does not meet the copies, which are siblings of the loop. It
    // still needs the layout records of the tile's memlets, so the analyses are dropped after it.
    redirect_accesses(builder, manager.get<analysis::MemoryLayoutAnalysis>(), loop.root(), tile, buffer);
    manager.invalidate_all();
    return buffer.name;
}

void write_local_storage_description(nlohmann::json& j, const std::string& transformation_type,
                                     const scf::StructuredLoop& loop,
                                     const data_flow::AccessNode& access_node,
                                     const types::StorageType& storage_type) {
    nlohmann::json storage = nlohmann::json::object();
    serializer::JSONSerializer().storage_type_to_json(storage, storage_type);
    nlohmann::json parameters = nlohmann::json::object();
    parameters["storage_type"] = std::move(storage);
    // Describes the loop first; the access node is then added to the same subgraph under "1", the
    // key read_local_storage_description asks for.
    write_description(j, transformation_type, std::move(parameters), {&loop});
    nlohmann::json node = nlohmann::json::object();
    node["element_id"] = static_cast<std::uint64_t>(access_node.element_id());
    node["type"] = "access_node";
    j["subgraph"]["1"] = std::move(node);
}

// Resolves the two ids against the program at hand and throws if one does not lead to the expected
// kind of element. A description without a storage type is accepted and means the CPU stack.
LocalStorageDescription read_local_storage_description(const builder::StructuredKRELBuilder& builder,
                                                       const nlohmann::json& j,
                                                       const std::string& class_name) {
    const std::uint64_t loop_id = read_element_id(j, "0", class_name);
    scf::StructuredLoop& loop =
        find_described_loop(builder, loop_id, kDescriptionErrorStructuredLoopLowercase);
    const std::uint64_t node_id = read_element_id(j, "1", class_name);
    auto* access_node = dynamic_cast<data_flow::AccessNode*>(builder.find_element_by_id(node_id));
    if (access_node == nullptr) {
        throw InvalidTransformationDescriptionException("Access node with ID " + std::to_string(node_id) +
                                                        " not found.");
    }
    const nlohmann::json& parameters = required_member(j, "parameters", class_name);
    if (!parameters.is_object() || !parameters.contains("storage_type")) {
        return {loop, *access_node, types::StorageType::CPU_Stack()};
    }
    const nlohmann::json& written = parameters.at("storage_type");
    // Text for the error messages. With the replace handler, dump substitutes invalid UTF-8 where
    // it would otherwise throw an error of its own and hide the real one.
    const std::string shown = written.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (!written.is_object()) {
        throw InvalidTransformationDescriptionException(class_name +
                                                        ": storage_type is not an object: " + shown);
    }
    required_member(written, "value", class_name);
    types::StorageType storage_type = serializer::JSONSerializer().json_to_storage_type(written);
    // The same test as for a type given in code, so a description cannot bring in a storage type
    // that the staging does not handle.
    if (!is_local_storage_type(storage_type)) {
        throw InvalidTransformationDescriptionException(class_name + ": unsupported storage type: " + shown);
    }
    return {loop, *access_node, storage_type};
}

}  // namespace krel::transformations
