// Stages the tile of a pointer container that one loop touches in a small local buffer: the loop's
// accesses move to the buffer, a copy-in stands before the loop and, when the loop writes, a write-back
// after it. The buffer is private ("CPU_Stack": each executing thread has its own, a local of an enclosing
// OpenMP map's body) or, in a GPU kernel, shared by a thread block ("NV_Shared") and filled cooperatively
// between barriers; the storage follows from how the loop sits among GPU and parallel loops (the locality
// plan) and is never read from a description.
//
// Legality: the container is a pointer that the loop reads or writes through and never lets escape (no
// library node that may capture it, no symbol use, no new value), and that the body reaches under no
// other name (a view or a move of it made anywhere in the function while the body uses another container
// of one); no library node of the body has a side effect; a Reduce accumulating into it is the loop or a
// CPU Reduce inside it; one tile group of constant extents (at most 65536 elements) holds every access of
// the container in the loop, each with a per-dimension record of the tile's rank and one element type; no
// While in the body uses the container or holds a library node with a side effect (its accesses would be
// neither staged nor ordered); the loop stands in a Sequence; a loop that writes a private tile without
// provably writing all of it, under loops whose iterations run at once, has tiles that share no element
// between those iterations (else one thread's write-back would undo another's writes; the rule out-local
// storage follows too, write_back_is_race_free). A refusal changes nothing.
//
// The copies keep to the range the loop may touch: each copied element lies within the tile's bounds
// (local <= upper - lower per dimension, for a non-empty range) so a last, partial tile neither reads nor
// writes past it, and the copies run only where the loop's condition clauses other than upper bounds of
// its index hold (a flag), and where some access runs: the loops around it run their first iteration
// and the branches around it whose conditions read no index of the nest hold (else the loop touches
// nothing the copies would reach). A branch that bounds an index of the nest (i < m, i >= p around every
// access of the tile, the access's index the bounded one plus what keeps its value over the loop) keeps
// the copies within what it lets the accesses reach (clamp_to_branch_bounds), so that a container holding
// only that is not read or written past; a branch that only skips elements (i != j, imod(i, 2) == 0)
// leaves the copies reaching the whole tile. A branch comparing any other affine expression of the nest's
// indices (0 <= o + k - 1 < n, a padded window's) may keep the accesses inside a container the whole tile
// overhangs, and is refused with its reason. A nest whose conditions hold other clauses (a bound from below,
// a flag of an inner loop or one the body sets), or whose inner loop around the accesses runs in some
// iterations of the staged loop and not in others (j < idiv(m, i) in a loop over i), is refused, the
// latter with its reason in refusal(). A loop that writes gets the copy-in too, so the write-back
// returns the elements it left unwritten unchanged, unless it provably writes every element of the tile.
//
// Containers made (each through find_new_name): the buffer "_local_storage_<C>", the copy loop indices
// "_ls_ci_<C>_d<d>" and "_ls_wb_<C>_d<d>", the cooperative counter "_ls_coop_<C>"; the description is
// {"storage_type": ...} (never read back) with the loop as node "0" and the access node as node "1".
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "krel/ir/types/primitive_type.h"
#include "krel/ir/types/storage_type.h"
#include "krel/symbolic/symbolic.h"
#include "krel/transformations/transformation.h"

namespace krel {
class StructuredKREL;
}
namespace krel::data_flow {
class AccessNode;
class Memlet;
}  // namespace krel::data_flow
namespace krel::analysis {
struct MemoryTileGroup;
}
namespace krel::types {
class IType;
}
namespace krel::structured_control_flow {
class ControlFlowNode;
class Block;
class Reduce;
class Sequence;
class StructuredLoop;
}  // namespace krel::structured_control_flow

namespace krel::transformations {

class LocalStorage : public Transformation {
public:
    // The tile in the container's delinearised layout, one entry per dimension. A dimension whose extent is
    // not the integer 1 is varying and gets a buffer dimension.
    struct TileInfo {
        std::vector<symbolic::Expression> extents;
        std::vector<symbolic::Expression> lower_bounds;
        // Inclusive; empty when unknown.
        std::vector<symbolic::Expression> upper_bounds;
        std::vector<symbolic::Expression> strides;
        symbolic::Expression offset = symbolic::zero();
        // The loop's condition beyond the upper bounds of its index; the copies run only where it holds.
        symbolic::Condition entry = symbolic::__true__();
        // What the branches around the accesses keep them within (clamp_to_branch_bounds).
        std::vector<symbolic::Expression> reach_lower;
        std::vector<symbolic::Expression> reach_upper;

        std::vector<std::size_t> varying_dims() const;
        std::vector<symbolic::Expression> varying_sizes() const;
        // indices[d] - lower_bounds[d] for each varying d (std::out_of_range for too few indices).
        std::vector<symbolic::Expression> local_index(const std::vector<symbolic::Expression>& indices) const;
        // {offset + Σ strides[d] * full[d]}: the flat index in the container of the element at `local`.
        std::vector<symbolic::Expression>
        original_subset(const std::vector<symbolic::Expression>& local) const;
    };

    // The buffer, row-major: slot dimensions (one tile per thread along a block dimension that changes the
    // tile) and then the varying tile dimensions.
    struct TileBuffer {
        std::vector<symbolic::Expression> slot_extents;
        std::vector<symbolic::Expression> tile_extents;

        symbolic::Expression total_size() const;
        symbolic::Expression tile_total_size() const;
        // The first element of the addressed slot.
        symbolic::Expression slot_offset(const std::vector<symbolic::Expression>& slot_indices) const;
        symbolic::Expression linearize(const std::vector<symbolic::Expression>& slot_indices,
                                       const std::vector<symbolic::Expression>& tile_indices) const;
        std::vector<symbolic::Expression> delinearize_tile(const symbolic::Expression& linear) const;
    };

    // How the loop sits among the parallel and GPU loops around it.
    struct LocalityPlan {
        struct Dim {
            symbolic::Expression indvar;
            // No lower bound of the tile uses indvar: every iteration of this loop stages the same tile.
            bool tile_invariant = false;
            bool is_gpu = false;
            // 0 grid level, 1 block level (and every non-offload GPU loop and CPU loop), 2 below (warp).
            int level_class = 1;
            int target_level = 3;
            // Threads along the loop.
            symbolic::Expression size = symbolic::zero();
            bool nested_sync = false;
            symbolic::Expression init = symbolic::zero();
            symbolic::Expression stride = symbolic::one();
        };

        // Innermost first.
        std::vector<Dim> dims;
        bool is_outermost = false;
        bool loop_is_gpu = false;
        bool has_gpu_descendant = false;
        // Only computed for a GPU loop without dims.
        bool has_block_level_descendant = false;

        // The GPU dims whose threads can share one tile (tile_invariant), in order.
        std::vector<Dim> gpu_cooperative_dims() const;
    };

    // What the loop body does with the container.
    struct AccessSummary {
        bool reads = false;
        bool writes = false;
        bool escapes = false;
    };

    LocalStorage(structured_control_flow::StructuredLoop& loop, const data_flow::AccessNode& access_node);

    std::string name() const override;
    bool can_be_applied(builder::StructuredKRELBuilder& builder,
                        analysis::AnalysisManager& analysis_manager) override;
    // apply without a passing can_be_applied since the last apply: InvalidTransformationException
    // "LocalStorage: apply needs a passing can_be_applied first", before anything changes.
    void apply(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager) override;
    void to_json(nlohmann::json& j) const override;
    // After a refusal for a nest whose copies cannot be guarded (nest_entry_condition): why.
    std::string refusal() const override { return refusal_; }
    // InvalidTransformationDescriptionException "Element with ID <id> not found." / "... is not a
    // structured loop." / "Access node with ID <id> not found."; "parameters" is not read.
    static LocalStorage from_json(builder::StructuredKRELBuilder& builder, const nlohmann::json& j);

    const std::string& container() const { return container_; }
    // The buffer's name after apply; empty before.
    const std::string& local_name() const { return local_name_; }
    const types::StorageType& storage_type() const { return storage_type_; }
    const TileInfo& tile_info() const { return tile_info_; }
    const LocalityPlan& plan() const { return plan_; }
    const std::vector<structured_control_flow::Reduce*>& reduction_owners() const {
        return reduction_owners_;
    }
    bool reads() const { return reads_; }
    bool writes() const { return writes_; }

    // ---- The plan (local_storage_plan.cpp) ----

    // The single tile group of the container in the loop that holds every access of it there; null
    // otherwise.
    static const analysis::MemoryTileGroup* tile(structured_control_flow::StructuredLoop& loop,
                                                 const std::string& container,
                                                 analysis::AnalysisManager& analysis_manager);
    // The product of the approximated extents: 0 for no group, null when an extent is unknown.
    static symbolic::Expression tile_element_count(const analysis::MemoryTileGroup* group);
    // InvalidKRELException "Parallel size not set for schedule type: <value>", "Invalid GPU dimension",
    // "Invalid TargetLevel: <text>" and std::out_of_range / std::stoi errors for malformed GPU schedules.
    static LocalityPlan build_locality_plan(structured_control_flow::StructuredLoop& loop,
                                            const TileInfo& tile_info,
                                            analysis::AnalysisManager& analysis_manager);
    // 0 not applicable, 1 private ("CPU_Stack"), 2 shared by a GPU block ("NV_Shared"), 3 shared across
    // grid-level loops only (not applicable either).
    static int derive_storage(const LocalityPlan& plan, bool writes);

    // ---- The access checks (local_storage_access.cpp) ----

    static AccessSummary summarize(const StructuredKREL& ir, structured_control_flow::StructuredLoop& loop,
                                   const std::string& container);
    // A library node other than a local barrier with a side effect, in a block the body walk reaches.
    static bool has_side_effect(structured_control_flow::StructuredLoop& loop);
    // The loop, a loop around it or one inside it is a Reduce into the container.
    static bool is_reduction_accumulator(structured_control_flow::StructuredLoop& loop,
                                         const std::string& container,
                                         analysis::AnalysisManager& analysis_manager);
    // Appends the loop and the Reduces inside it that accumulate into the container; false when a Reduce
    // around the loop does, or one of them has a GPU schedule.
    static bool collect_reduction_owners(structured_control_flow::StructuredLoop& loop,
                                         const std::string& container,
                                         analysis::AnalysisManager& analysis_manager,
                                         std::vector<structured_control_flow::Reduce*>& owners);
    // A While below the loop whose body uses the container or holds a library node with a side effect
    // (other than a local barrier): the body walk does not enter it, so nothing there would be staged.
    static bool while_uses_container(structured_control_flow::StructuredLoop& loop,
                                     const std::string& container);

private:
    // Steps of can_be_applied.
    void reset_tile();
    bool check_uses(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager);
    // 1 accepted, 0 refused, -1 not the read-only cooperative case.
    int try_cooperative_read_only(analysis::AnalysisManager& analysis_manager);
    bool decide_storage(analysis::AnalysisManager& analysis_manager);
    // Also sets element_.
    bool tile_memlets_are_sound(builder::StructuredKRELBuilder& builder,
                                analysis::AnalysisManager& analysis_manager);
    // The tile's reach from the branches around its accesses (clamp_to_branch_bounds).
    void clamp_tile(analysis::AnalysisManager& analysis_manager);

    // Steps of apply (local_storage_apply.cpp).
    void emit_private_copy(builder::StructuredKRELBuilder& builder, structured_control_flow::Sequence& parent,
                           const TileBuffer& buffer, const types::IType& buffer_type, bool write_back);
    void emit_cooperative_copy_in(builder::StructuredKRELBuilder& builder,
                                  structured_control_flow::Sequence& parent, const TileBuffer& buffer,
                                  const types::IType& buffer_type,
                                  const std::vector<symbolic::Expression>& slot_indices,
                                  bool with_leading_barrier);
    void emit_enclosing_cooperative_copy_in(builder::StructuredKRELBuilder& builder,
                                            analysis::AnalysisManager& analysis_manager,
                                            const TileBuffer& buffer, const types::IType& buffer_type);
    void rewrite_body(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager,
                      const TileBuffer& buffer, const types::IType& buffer_type,
                      const std::vector<symbolic::Expression>& slot_indices);

public:
    // The tile's entry condition and, for each varying dimension d with an upper bound (the k-th varying
    // one): lower_bounds[d] <= upper_bounds[d] and local[k] <= upper_bounds[d] - lower_bounds[d], never
    // lower + local <= upper, which an unsigned local index would compare unsigned; the same for the
    // tile's reach.
    symbolic::Condition boundary_guard(const std::vector<symbolic::Expression>& local) const;

private:
    structured_control_flow::StructuredLoop& loop_;
    const data_flow::AccessNode& access_node_;
    std::string container_;
    std::string local_name_;
    std::string refusal_;
    types::StorageType storage_type_;
    TileInfo tile_info_;
    LocalityPlan plan_;
    std::unordered_set<const data_flow::Memlet*> tile_memlets_;
    std::vector<structured_control_flow::Reduce*> reduction_owners_;
    bool reads_ = false;
    bool writes_ = false;
    // A test passed and nothing was applied since: apply consumes the state it left.
    bool tested_ = false;
    // The one element type of the tile memlets, from the last passing test.
    types::PrimitiveType element_ = types::PrimitiveType::Void;
};

}  // namespace krel::transformations
