// Strip-mines one loop of step 1: a new tile loop over t (i's name + "_tile" + the first free counter,
// with i's type) from the loop's init while C[i := t] in steps of T goes around it, and the loop runs from
// t while i < t + T and C. The kind stays: a Map gets an outer Map with its schedule and becomes
// "SEQUENTIAL" itself (the tiles are what runs in parallel), a Reduce gets an outer Reduce with the same
// reductions and schedule and keeps its own, a For an outer For. The schedulers and the GPU and
// Tenstorrent tilings construct it and reach the new loops through outer_loop() and inner_loop();
// MultiLevelTiling derives from it; the replayer rebuilds it from "tile_size".
//
// The rewritten loop stops a tile early where C fails, and the tile loop then tests C at the next tile's
// start; the two agree only when C, once false, stays false for larger i with nothing run in between.
// So besides a tile size of 2 or more and the constant step 1 it refuses: a condition without a
// canonical bound (i != 10 would go on in the next tile); a Break (loop_legality.h) that leaves the loop,
// which would end only the current tile; a body that writes i or a container the condition reads (a lower
// bound raised by the body would end the loop, and the tile loop would start it again); a tile size that
// i's type cannot hold, or beyond 2^63 - 1, since t + T is computed in that type, and one whose tile ends
// can overflow that type: the last tile's end t + T, exact where init and bound are integers, else the
// bound - 1 + T, is checked by computed_value_fits (loop_legality.h), so symbolic bounds count too; a
// value of i after the
// loop that a later read may see (a loop that runs zero times leaves i unchanged once tiled, not at the
// init); a tile variable name that check_name refuses; and a condition of kMaxTiledConditionTerms terms
// or more, which from_json refuses by name.
#pragma once

#include <cstddef>
#include <string>

#include "krel/transformations/transformation.h"

namespace krel::structured_control_flow {
class StructuredLoop;
}

namespace krel::transformations {

// Each tiling adds a term to the loop's condition (and a copy of the condition to the tile loop), so tiling
// one loop again and again would make every step cost more than the last. A loop whose condition holds
// this many terms is not tiled: far past any real nest, and it bounds the work a replayed sequence builds.
inline constexpr std::size_t kMaxTiledConditionTerms = 16;

class LoopTiling : public Transformation {
public:
    LoopTiling(structured_control_flow::StructuredLoop& loop, std::size_t tile_size);

    std::string name() const override;
    bool can_be_applied(builder::StructuredKRELBuilder& builder,
                        analysis::AnalysisManager& analysis_manager) override;
    void apply(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager) override;
    // "parameters": {"tile_size": the size as an unsigned number}.
    void to_json(nlohmann::json& j) const override;
    // InvalidTransformationDescriptionException "Element with ID <id> not found." / "... is not a
    // StructuredLoop."; "tile_size" of another JSON type than a number or a boolean fails with the
    // library's type error, a fractional, floating-point or boolean one with "LoopTiling: tile_size is not
    // an integer: <value>"; a negative integer reads as unsigned and can_be_applied refuses it.
    static LoopTiling from_json(builder::StructuredKRELBuilder& builder, const nlohmann::json& j);

    // The loop itself, which after apply runs inside one tile; InvalidKRELException "Accessing tiled loop
    // before their creation." before apply.
    structured_control_flow::StructuredLoop* inner_loop() const;
    // The tile loop apply created; the same exception before.
    structured_control_flow::StructuredLoop* outer_loop() const;

    std::size_t tile_size() const { return tile_size_; }

protected:
    // The tile loop over a new variable put around `loop`, stepping by `size`, with the loop's kind, current
    // schedule, reductions and debug information; the loop is restricted to one tile. No schedule changes.
    static structured_control_flow::StructuredLoop&
    add_tile_loop(builder::StructuredKRELBuilder& builder, structured_control_flow::StructuredLoop& loop,
                  std::size_t size);
    // The size read from "parameters" / key (see from_json).
    static std::size_t read_size(const nlohmann::json& j, const std::string& key,
                                 const std::string& class_name);
    void check_applied() const;

    structured_control_flow::StructuredLoop* loop_;
    std::size_t tile_size_;
    bool applied_ = false;
    structured_control_flow::StructuredLoop* inner_ = nullptr;
    structured_control_flow::StructuredLoop* outer_ = nullptr;
};

}  // namespace krel::transformations
