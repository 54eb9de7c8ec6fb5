// Tiles one loop of step 1 on two levels: LoopTiling with tile_size gives the outer tile loop over
// i_tile0 and the loop restricted to one outer tile; the same construction with tile_size_2 then puts a
// middle tile loop over the next free name (i_tile1) around the loop, from the outer tile's start while
// the loop's condition over the middle variable holds, and the loop runs over one middle tile. No schedule
// changes after the first level: a Map nest ends as an outer Map with the loop's schedule around a
// "SEQUENTIAL" middle and inner Map, a Reduce nest as three Reduce loops with the loop's reductions and
// schedule. The replayer rebuilds it from "tile_size" and "tile_size_2"; no scheduler constructs it.
//
// Refused: whatever LoopTiling refuses for tile_size (its legality rules hold unchanged), and a
// tile_size_2 below 2, not below tile_size or not dividing it.
#pragma once

#include <cstddef>
#include <string>

#include "krel/transformations/loop_tiling.h"

namespace krel::transformations {

class MultiLevelTiling : public LoopTiling {
public:
    MultiLevelTiling(structured_control_flow::StructuredLoop& loop, std::size_t tile_size,
                     std::size_t tile_size_2);

    std::string name() const override;
    bool can_be_applied(builder::StructuredKRELBuilder& builder,
                        analysis::AnalysisManager& analysis_manager) override;
    void apply(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager) override;
    // LoopTiling's description under this name, with "tile_size_2" beside "tile_size".
    void to_json(nlohmann::json& j) const override;
    // As LoopTiling::from_json, both sizes read before the element is looked up.
    static MultiLevelTiling from_json(builder::StructuredKRELBuilder& builder, const nlohmann::json& j);

    // The middle tile loop; InvalidKRELException "Accessing tiled loop before their creation." before
    // apply, as the inherited outer_loop() and inner_loop().
    structured_control_flow::StructuredLoop* middle_loop() const;

    std::size_t tile_size_2() const { return tile_size_2_; }

private:
    std::size_t tile_size_2_;
    structured_control_flow::StructuredLoop* middle_ = nullptr;
};

}  // namespace krel::transformations
