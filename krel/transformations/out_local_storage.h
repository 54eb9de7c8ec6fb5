// Stages the tile of a container that a loop writes in a small buffer: the body reads and writes the
// buffer, a copy after the loop writes the buffer back to the container, and a copy before the loop fills
// the buffer first when the body reads the container or may leave an element of the tile unwritten (a
// write under a condition, a tile wider than what is written, a loop whose condition holds more than an
// upper bound of its index and may stop it early), whose value the write-back would otherwise replace
// with one never set. Storage as for in-local storage: "CPU_Stack" is an array of the
// running thread with sequential copy nests, "NV_Shared" the thread block's shared memory with
// cooperative copies between barriers. GPU tiling stages the tiles of its kernels with it.
//
// Refused besides what in-local storage refuses (no write instead of a write): a use of the container in
// the body outside the staged tile group, or one without a per-dimension access record of the tile's
// rank (it would read stale data, or its write would be overwritten by the write-back); a use inside a
// While of the body (not redirected); a Return in the body (the write-back would never run); a tile not
// provably written whole, under loops whose iterations run at once and stage tiles that share elements
// (write_back_is_race_free: one thread's write-back would undo another's writes).
//
// The buffer is "_out_local_storage_" + the container, the fill's loop variables "_ols_init_<container>
// _d<dimension>", the write-back's "_ols_wb_<container>_d<dimension>", the cooperative counters
// "_ols_coop_init_<container>" and "_ols_coop_wb_<container>", each through find_new_name. Invalidates
// every analysis.
#pragma once

#include <string>

#include "krel/transformations/staged_tile_transformation.h"

namespace krel::transformations {

class OutLocalStorage : public StagedTileTransformation {
public:
    OutLocalStorage(structured_control_flow::StructuredLoop& loop, const data_flow::AccessNode& access_node,
                    const types::StorageType& storage_type);

    std::string name() const override;
    bool can_be_applied(builder::StructuredKRELBuilder& builder,
                        analysis::AnalysisManager& analysis_manager) override;
    // InvalidKRELException "OutLocalStorage: Parent of loop must be a Sequence!" (nothing changed) when
    // the loop's parent is not a Sequence, and "OutLocalStorage: apply without a passing test" without one.
    void apply(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager) override;
    // See read_local_storage_description.
    static OutLocalStorage from_json(builder::StructuredKRELBuilder& builder, const nlohmann::json& j);

    // After a passing test: whether apply fills the buffer before the loop, and whether the body reads
    // the container.
    bool fills() const { return fills_; }
    bool has_reads() const { return has_reads_; }

private:
    // The group of the first memlet into, then out of, the access node that has one; false for none.
    bool choose_tile(analysis::AnalysisManager& analysis_manager);

    bool has_reads_ = false;
    bool fills_ = false;
};

}  // namespace krel::transformations
