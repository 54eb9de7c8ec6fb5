// Stages the tile of a container that a loop only reads in a small buffer: a copy of the tile directly
// before the loop, and every read of the tile in the body addresses the buffer instead. With "CPU_Stack"
// the buffer is an array of the running thread (inside a "CPU_PARALLEL" map a local of the map body, so
// each thread has its own) filled by a sequential copy nest; with "NV_Shared" the loop sits in a GPU
// kernel, the buffer is the thread block's shared memory and the block's threads fill it together between
// two barriers. The tile is the memory-layout analysis' group of the loop that holds the first suitable
// memlet out of the given access node.
//
// Refused: a container that is no pointer, unused in the body, written there, or exposed under another
// name (a view or a move: a write through the other name would miss the buffer), or used while the body
// also uses another container of a view or a move made anywhere in the function, which may reach the
// same memory (a view made before the loop, say); a loop whose parent is no Sequence; a tile whose
// memlets are not all element accesses of one scalar type; a "CPU_Stack" tile
// whose extents are not positive integer constants of at most 65536 elements in all; "NV_Shared" on an
// outermost loop or without a cooperative GPU dimension; a GPU dimension that names no thread index; the
// GPU placement rules of local_storage_helpers.h; a nest whose conditions hold a clause other than an
// upper bound of a loop's index that the copies cannot be guarded with (nest_entry_condition: a bound
// from below, a flag the body sets or one of an inner loop), or whose inner loop around the accesses runs
// in some iterations of the staged loop and not in others, or a branch around the accesses compares an
// affine expression of the nest's indices the copies cannot follow (0 <= o + k - 1: the tile would
// overhang the container; both named by refusal()). Only "CPU_Stack" and
// "NV_Shared" without allocation fields are staging storage types. Copies stay within the range the loop
// touches (a last partial tile reads no element past it, and nothing is copied while a flag of the loop's
// condition, or the first iteration's condition of an inner loop around the accesses, keeps them from
// running, and nothing past what a branch bounding an index of the nest, i < m say, lets the accesses reach:
// clamp_to_branch_bounds). Reads inside a While of the body stay on the container, which is still correct.
//
// The buffer is "_in_local_storage_" + the container (the builder keeps "__tavio_" for the generated
// code's names), the copy's loop variables "_ils_<container>_d<dimension>", the cooperative counter
// "_ils_coop_<container>", each through find_new_name. Invalidates every analysis.
#pragma once

#include <string>

#include "krel/transformations/staged_tile_transformation.h"

namespace krel::transformations {

class InLocalStorage : public StagedTileTransformation {
public:
    InLocalStorage(structured_control_flow::StructuredLoop& loop, const data_flow::AccessNode& access_node,
                   const types::StorageType& storage_type);

    std::string name() const override;
    bool can_be_applied(builder::StructuredKRELBuilder& builder,
                        analysis::AnalysisManager& analysis_manager) override;
    // InvalidKRELException "InLocalStorage: Parent of loop must be a Sequence!" (nothing changed) when the
    // loop's parent is not a Sequence, and "InLocalStorage: apply without a passing test" without one.
    void apply(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager) override;
    // See read_local_storage_description.
    static InLocalStorage from_json(builder::StructuredKRELBuilder& builder, const nlohmann::json& j);

private:
    // The tile of the first memlet out of the access node whose group has extents the storage type can
    // hold; false when there is none.
    bool choose_tile(analysis::AnalysisManager& analysis_manager);
};

}  // namespace krel::transformations
