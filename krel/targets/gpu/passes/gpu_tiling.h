// GPU tiling: a sequential loop inside a GPU kernel is tiled (LoopTiling), every container its inner loop
// reads that kernel local storage accepts is staged in block-shared memory with the tile loop's variable
// as offset, the kernel's barriers get their conditions propagated (SyncConditionPropagation), and what
// the inner loop writes to arrays and pointers is kept in per-thread buffers ("CPU_Stack" out-local
// storage). The test makes the whole rewrite on a clone of the function; it runs passes inside, so it
// lives above the transformations' layer.
#pragma once

#include <cstddef>
#include <set>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "krel/transformations/transformation.h"

namespace krel::structured_control_flow {
class StructuredLoop;
}

namespace krel::transformations {

class GPUTiling : public Transformation {
public:
    GPUTiling(structured_control_flow::StructuredLoop& loop, std::size_t tile_size);

    std::string name() const override { return "GPUTiling"; }
    // On a clone: the tiling applies, and at least one read of the inner loop is staged; refused too when
    // a GPU map around the new barriers is not "nested_sync" after condition propagation (its barriers
    // would run in divergent code). Records the containers to stage, forgetting those of earlier tests.
    bool can_be_applied(builder::StructuredKRELBuilder& builder,
                        analysis::AnalysisManager& analysis_manager) override;
    // Tiles, stages the recorded containers (none without a test) in ascending name order, propagates the
    // barriers' conditions and gives the inner loop's written arrays and pointers out-local storage.
    void apply(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager) override;
    // "parameters": {"size": n}; "subgraph" "0" the loop.
    void to_json(nlohmann::json& j) const override;
    // InvalidTransformationDescriptionException "Element with ID <id> not found." / "... is not a loop.".
    static GPUTiling from_json(builder::StructuredKRELBuilder& builder, const nlohmann::json& j);

    // After apply; InvalidKRELException "Accessing tiled loop before their creation." before.
    structured_control_flow::StructuredLoop* inner_loop() const;
    structured_control_flow::StructuredLoop* outer_loop() const;

    structured_control_flow::StructuredLoop& loop() const { return loop_; }
    std::size_t tile_size() const { return tile_size_; }
    const std::set<std::string>& staged_containers() const { return staged_; }

private:
    structured_control_flow::StructuredLoop& loop_;
    std::size_t tile_size_;
    bool applied_ = false;
    structured_control_flow::StructuredLoop* inner_loop_ = nullptr;
    structured_control_flow::StructuredLoop* outer_loop_ = nullptr;
    std::set<std::string> staged_;
};

}  // namespace krel::transformations
