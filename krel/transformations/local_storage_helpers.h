// What staging a tile of a container in a local buffer is made of, shared by in-local and out-local
// storage: the tile a loop touches (from the memory-layout analysis), the buffer that holds it, the GPU
// placement rules, the index formulas, the copies between container and buffer and the rewrite of the
// loop body's accesses. The buffer is one-dimensional; its shape lives only in the index formulas: the
// block size of every per-thread GPU dimension, then the tile's extents other than 1.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "krel/analysis/analysis.h"
#include "krel/analysis/memory_layout_analysis.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/structured/gpu_schedule.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/primitive_type.h"
#include "krel/ir/types/storage_type.h"
#include "krel/symbolic/symbolic.h"

namespace krel::transformations {

// The staged part of a container. The element at per-dimension indices i is the container's flat element
// offset + Σ strides[d] · i[d]; the loop touches at most lower_bounds[d] .. upper_bounds[d] (inclusive)
// along d, and extents[d] bounds that count by an expression the buffer can be sized with. The loop runs
// only where `entry` holds (nest_entry_condition), and so do the copies. Along d the accesses reach no
// element below reach_lower[d] nor above reach_upper[d] (inclusive; null, or a shorter vector: no such
// bound), which the branches around them set (clamp_to_branch_bounds); the copies keep within them too.
struct LocalStorageTile {
    std::string container;
    std::vector<symbolic::Expression> extents;
    std::vector<symbolic::Expression> lower_bounds;
    std::vector<symbolic::Expression> upper_bounds;
    std::vector<symbolic::Expression> strides;
    symbolic::Expression offset;
    std::unordered_set<const data_flow::Memlet*> tile_memlets;
    symbolic::Condition entry = symbolic::__true__();
    std::vector<symbolic::Expression> reach_lower{};
    std::vector<symbolic::Expression> reach_upper{};
};

// The buffer: its container's name and type (an Array), its shape, and the thread indices of the
// per-thread GPU dimensions that select each thread's slice (none without a GPU context).
struct LocalStorageBuffer {
    std::string name;
    const types::IType* type = nullptr;
    std::vector<symbolic::Expression> shape;
    std::vector<symbolic::Expression> thread_indices;
};

// One GPU map around the staged loop.
struct GPUThreadDim {
    int dimension = 0;
    symbolic::Symbol indvar;
    symbolic::Symbol thread_index;
    symbolic::Expression block_size;
    bool used_by_tile = false;  // a lower bound of the tile uses indvar: each thread stages its own tile
};

enum class CopyPosition { before, after };
enum class CopyDirection { into_buffer, out_of_buffer };

// The dimensions whose extent is not the integer 1, in order, and their extents.
std::vector<std::size_t> non_unit_dimensions(const std::vector<symbolic::Expression>& extents);
std::vector<symbolic::Expression> non_unit_extents(const std::vector<symbolic::Expression>& extents);

// The row-major position of the indices in the shape (0 for no index); unsimplified.
symbolic::Expression linearize_index(const std::vector<symbolic::Expression>& indices,
                                     const std::vector<symbolic::Expression>& shape);
// {offset + Σ strides[d] · (lower_bounds[d] + the next local index, for a non-unit d)}.
std::vector<symbolic::Expression> tile_source_index(const LocalStorageTile& tile,
                                                    const std::vector<symbolic::Expression>& local_indices);
// The local indices of a flat counter over the non-unit extents, outermost first.
std::vector<symbolic::Expression> delinearize_index(const symbolic::Expression& counter,
                                                    const std::vector<symbolic::Expression>& extents);

// The GPU rules for staging the tile at the loop: "NV_Shared" needs an enclosing GPU map that shares
// the tile (its index in no lower bound) and constant extents (a tile sized by a kernel's symbolic
// iteration count would outgrow a block-sized buffer once the kernel runs in several blocks); any other
// storage needs every enclosing GPU map's index in some lower bound, or, outside any kernel, no GPU map at
// or below the loop. The tile is left as it is.
bool check_gpu_placement(analysis::AnalysisManager& manager, structured_control_flow::StructuredLoop& loop,
                         const types::StorageType& storage_type, std::vector<symbolic::Expression>& extents,
                         std::vector<symbolic::Expression>& lower_bounds);

// The enclosing GPU maps, per-thread then cooperative, each sorted by dimension; adds their thread-index
// containers "_cuda_thread_idx_<x|y|z>" ("_hip_..." when a map above is "ROCM"): the builder keeps the
// "__tavio_" prefix for the generated code's own names. Refuses (InvalidKRELException) a dimension outside
// 0..2, which names no thread index.
std::pair<std::vector<GPUThreadDim>, std::vector<GPUThreadDim>>
collect_gpu_thread_dims(builder::StructuredKRELBuilder& builder,
                        structured_control_flow::StructuredLoop& loop,
                        const std::vector<symbolic::Expression>& lower_bounds);
// A container of a thread-index name is the kernel dispatchers' own exactly when it is an Int32 scalar of
// "NV_Symbol" storage: they define that one from the thread index. Any other container of the name is
// the program's, and a staging that took it for the index would read the program's values.
bool is_thread_index_container(const types::IType& type);
// Why the container of that name cannot serve as the thread index (it exists and is not the dispatchers'
// own); empty when it is absent or is their own.
std::string thread_index_container_conflict(const Function& function, const std::string& name);
// An Int32 "NV_Symbol" container of the symbol's name, unless the dispatchers' own exists already;
// InvalidKRELException with thread_index_container_conflict's reason for a container of another kind.
void ensure_thread_index_container(builder::StructuredKRELBuilder& builder, const symbolic::Symbol& index);
// The highest GPU dimension that names a thread index; a dimension above it is refused up front.
bool gpu_dimension_has_thread_index(int dimension);

// A sequential nest over the non-unit extents, directly before or after the loop in its parent, copying
// each tile element the loop may touch (lower_bounds + local index ≤ upper_bounds, and the tile's entry
// condition) between container and buffer; the loop variables are find_new_name(prefix + container + "_d" +
// d).
void build_copy_nest(builder::StructuredKRELBuilder& builder, structured_control_flow::Sequence& parent,
                     structured_control_flow::StructuredLoop& loop, CopyPosition position,
                     CopyDirection direction, const std::string& name_prefix, const LocalStorageTile& tile,
                     const LocalStorageBuffer& buffer);
// The "NV_Shared" copy shared by a block's threads between two barriers: thread t copies the elements
// t, t + T, ... of the tile (T the threads along the cooperative dimensions), guarded as above.
void build_cooperative_copy(builder::StructuredKRELBuilder& builder,
                            structured_control_flow::Sequence& parent,
                            structured_control_flow::StructuredLoop& loop, CopyPosition position,
                            CopyDirection direction, const std::string& name_prefix,
                            const LocalStorageTile& tile, const LocalStorageBuffer& buffer,
                            const std::vector<GPUThreadDim>& per_thread,
                            const std::vector<GPUThreadDim>& cooperative);

// Every access of the container below the node that is a tile memlet with an access record of the
// tile's rank now addresses the buffer. An access node whose memlets all are such moves to the buffer
// whole; otherwise those memlets move to a new access node of the buffer and the rest stay. A While is
// not entered.
void redirect_accesses(builder::StructuredKRELBuilder& builder, const analysis::MemoryLayoutAnalysis& layout,
                       structured_control_flow::ControlFlowNode& node, const LocalStorageTile& tile,
                       const LocalStorageBuffer& buffer);

// The pieces the copies are made of, for a transformation that arranges its own copies: the condition
// that the element at the local indices lies within the tile's bounds and the tile's entry condition
// holds (true without upper bounds and entry condition), one
// element copied between the container at `source` and the buffer at `position` (in a branch on
// `inside` unless it is the constant true), and a block holding one local barrier, inserted at `at`.
symbolic::Condition tile_boundary_condition(const LocalStorageTile& tile,
                                            const std::vector<symbolic::Expression>& local_indices);
void add_tile_element_copy(builder::StructuredKRELBuilder& builder,
                           structured_control_flow::Sequence& sequence, CopyDirection direction,
                           const LocalStorageTile& tile, const LocalStorageBuffer& buffer,
                           const std::vector<symbolic::Expression>& source,
                           const symbolic::Expression& position, const symbolic::Condition& inside);
void add_local_barrier_block(builder::StructuredKRELBuilder& builder,
                             structured_control_flow::Sequence& parent, std::size_t at,
                             const DebugInfo& debug_info);

// ---- What in-local and out-local storage share around the pieces above ----

// The storage types a staging transformation builds buffers in: the running thread's own array
// ("CPU_Stack") or a thread block's shared memory ("NV_Shared"), without allocation fields of their own.
// The value is compared, never copied into code.
bool is_local_storage_type(const types::StorageType& storage_type);

// The most elements a "CPU_Stack" buffer holds: a tile bounded by a type's whole range would otherwise
// become an array of billions of elements on the thread's stack.
inline constexpr long kMaxStackBufferElements = 65536;
// Positive integer constants whose product is at most kMaxStackBufferElements.
bool fits_stack_buffer(const std::vector<symbolic::Expression>& extents);

// The tile fields from a group of the memory-layout analysis: extents_approx, the per-dimension minimum
// and maximum, strides, offset and memlets.
LocalStorageTile tile_of_group(const std::string& container, const analysis::MemoryTileGroup& group);

// The one element type of the tile: every tile memlet is computational and selects a Scalar, all of the
// same primitive type (elements of another type through the same buffer would be reinterpreted); none
// otherwise.
std::optional<types::PrimitiveType> tile_element_type(const Function& function, const LocalStorageTile& tile);

// Every GPU map around the loop has a dimension that names a thread index. The schedules' own errors
// (a missing or non-numeric "dimension") pass on.
bool gpu_dimensions_have_thread_indices(structured_control_flow::StructuredLoop& loop);
// The first conflict (thread_index_container_conflict) among the thread-index containers that a staging
// in the GPU maps around the loop would use, in dimension order; empty when there is none.
std::string gpu_thread_index_conflict(const Function& function,
                                      structured_control_flow::StructuredLoop& loop);

// How a loop body uses a container: at all, reading, writing, and exposing its memory under another name
// (a view or a move, through which a write would miss a buffer). None when the users analysis has no view
// of the body (one that cannot complete, say).
struct BodyUses {
    bool used = false;
    bool read = false;
    bool written = false;
    bool exposed = false;
};
std::optional<BodyUses> body_uses(analysis::AnalysisManager& manager,
                                  structured_control_flow::StructuredLoop& loop,
                                  const std::string& container);

// Whether the body may reach the container under another name: the container is viewed or re-pointed
// anywhere in the function (a view made before the loop, say) and the body uses another container that
// is, too. Such a use would write what staged reads do not see, or read what staged writes have not yet
// written back. True as well when the users analysis has no view of the body.
bool reached_through_alias(analysis::AnalysisManager& manager, structured_control_flow::StructuredLoop& loop,
                           const std::string& container);

// Every memlet of the tile's container below the node is a tile memlet with an access record of the tile's
// rank, and none lies inside a While (whose accesses are not redirected).
bool uses_stay_in_tile(const analysis::MemoryLayoutAnalysis& layout,
                       structured_control_flow::ControlFlowNode& node, const LocalStorageTile& tile);
// The clauses of the loop's condition other than an upper bound of its index (a·index + b < or <= an
// expression free of the index, a > 0), each one condition (the disjunction of its literals); none when the
// condition has no conjunctive normal form. Such a clause (a flag, a bound from below) may stop the loop
// before its first iteration, or before its bound, while the tile's range up to that bound is not empty.
std::optional<std::vector<symbolic::Condition>>
clauses_beyond_bound(const structured_control_flow::StructuredLoop& loop);
// What the staged loop's condition holds besides upper bounds of its index, all of it, and what makes
// some access of the container run: for each block of accesses, the first iteration's condition of every
// loop from the staged one down to it (what the loops around it do not hold already) and the conditions
// of the branch cases on the way that keep their value over the staged loop; the disjunction over the
// blocks. That is the condition when the nest runs to its bounds whenever it holds and touches nothing
// otherwise: every clause of a loop reads neither an index of the nest nor a container the body writes
// (it keeps its value on entry), and no loop below holds a clause other than upper bounds of its index.
// None otherwise (a bound from below, a flag the body sets, a flag of an inner loop, an inner loop that
// runs in some iterations and not in others, as j < idiv(m, i) in a loop over i): the loop may then touch
// less than the tile's bounds tell, and a copy would read or write elements outside what it touches, past
// the end of a shorter container. None, too, where a branch around the accesses compares an affine
// expression of the nest's indices that clamp_to_branch_bounds does not follow (o + k - 1 >= 0: the tile
// may overhang the container there). Why, then, in `refusal` when it is given. A branch whose condition
// reads an index of the nest (i != j) does not guard the copies: they reach the elements it skips, unless
// it bounds the index (clamp_to_branch_bounds).
std::optional<symbolic::Condition> nest_entry_condition(analysis::AnalysisManager& manager,
                                                        structured_control_flow::StructuredLoop& loop,
                                                        const std::string& container,
                                                        std::string* refusal = nullptr);
// Sets the tile's reach_lower and reach_upper from the branches around its accesses. A branch condition
// that bounds an index of a loop around the branch, at or below the staged one, from above or below by an
// expression that keeps its value over the staged loop and reads no thread index (i < m, i <= m - 1,
// i >= p, i == q: a unit clause, the index with coefficient 1 or -1) bounds each access whose index along
// a dimension is that index plus a shift of the same kind (a constant, - m); the tile's reach along the
// dimension is the widest over all its accesses, and none where one access has no such bound. Any other
// branch that reads an index of the nest (i != j, i < j, (i - ii)^2 < 4, i < m | f) clamps nothing: the
// copies then reach the whole tile, also the elements it skips, which stay within the tile's bounds. Nothing
// is clamped when some access of the container below the loop is not a tile memlet with a record of the
// tile's rank.
void clamp_to_branch_bounds(analysis::AnalysisManager& manager, structured_control_flow::StructuredLoop& loop,
                            LocalStorageTile& tile);
// A Return lies below the node.
bool holds_return(structured_control_flow::ControlFlowNode& node);

// Whether the loop writes every element of the tile within lower_bounds .. upper_bounds whenever that
// range is not empty, so that a write-back after it needs no fill before. Proven only for one write of the
// tile that runs unconditionally (no branch, While, Break, Continue or Return on the way) in a rectangular
// nest of step-1 loops from the staged loop down, each loop's index walking exactly one non-unit
// dimension of the tile over the tile's whole range, and each loop's condition holding nothing but upper
// bounds of its index (clauses_beyond_bound); false when that cannot be shown.
bool tile_surely_written(analysis::AnalysisManager& manager, structured_control_flow::StructuredLoop& loop,
                         const LocalStorageTile& tile);

// A loop whose iterations may run at once: a GPU map, or a loop of any schedule but a sequential one.
bool iterations_run_at_once(const structured_control_flow::StructuredLoop& loop);

// Whether a write-back after the loop of the tile it writes, from a buffer that each iteration of the
// loops around it whose iterations run at once fills for itself, leaves alone what other iterations wrote
// meanwhile: true when there is no such loop, when the loop provably writes all of the tile
// (tile_surely_written), or when for each such loop the tiles of different iterations share no element
// (along some dimension the lower bound is c · index + rest, rest the same in every iteration, and |c ·
// step| at least the extent). Otherwise one thread would return elements another thread wrote to the
// values it copied in, a race the unstaged program does not have. A "NV_Shared" buffer is one for the
// threads of the GPU maps that share the tile (whose index is in no lower bound): they write it between
// barriers, and only the other loops count for it, as long as all its iterations run in one block (a
// constant count within the block size): each block of a longer map writes back a buffer of its own.
bool write_back_is_race_free(analysis::AnalysisManager& manager,
                             structured_control_flow::StructuredLoop& loop, const LocalStorageTile& tile,
                             const types::StorageType& storage_type);

// What a staging transformation adds: the buffer's name prefix, and the loop-variable (sequential) or
// counter (cooperative) prefixes of the copy into the buffer before the loop and of the copy out of it
// after the loop; an empty pair of prefixes makes no copy.
struct StagingNames {
    std::string buffer;
    std::string copy_in, copy_in_cooperative;
    std::string copy_out, copy_out_cooperative;
};
// Stages the tile: the buffer of `element` (its shape the block sizes of the per-thread GPU dimensions
// under "NV_Shared", then the non-unit extents), the copies the names ask for around the loop, and the
// body's accesses redirected. Returns the buffer's name. InvalidKRELException "<class_name>: Parent of
// loop must be a Sequence!" before any change when the loop's parent is not a Sequence.
std::string stage_tile(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& manager,
                       structured_control_flow::StructuredLoop& loop, const LocalStorageTile& tile,
                       const types::StorageType& storage_type, types::PrimitiveType element,
                       const StagingNames& names, const std::string& class_name);

// The description of a staging transformation: {"transformation_type", "parameters": {"storage_type"},
// "subgraph": {"0": the loop, "1": {"element_id": the access node's, "type": "access_node"}}}.
void write_local_storage_description(nlohmann::json& j, const std::string& transformation_type,
                                     const structured_control_flow::StructuredLoop& loop,
                                     const data_flow::AccessNode& access_node,
                                     const types::StorageType& storage_type);
struct LocalStorageDescription {
    structured_control_flow::StructuredLoop& loop;
    data_flow::AccessNode& access_node;
    types::StorageType storage_type;
};
// The loop ("Element with ID <id> not found." / "... is not a structured loop."), the access node
// ("Access node with ID <id> not found.") and the storage type ("CPU_Stack" when "parameters" holds no
// "storage_type"), each an InvalidTransformationDescriptionException; a storage type that is no object,
// or not one of is_local_storage_type's, is refused by name.
LocalStorageDescription read_local_storage_description(const builder::StructuredKRELBuilder& builder,
                                                       const nlohmann::json& j,
                                                       const std::string& class_name);

}  // namespace krel::transformations
