// Loop reordering below a GPU map: in a nest that is a single chain below the map, every nested Map moves
// outward past the For loops above it, one LoopInterchange per exchange, so that the maps stand next to
// the kernel map (where nested parallelisation can give them a thread dimension) and the For loops
// innermost. A bubble sort over the chain: a For above a Map is exchanged with it when the interchange
// accepts; a refused exchange leaves the pair, and the sort goes on. Reduces and whiles never move.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "krel/transformations/transformation.h"

namespace krel::structured_control_flow {
class Map;
}

namespace krel::transformations {

class GPULoopReordering : public Transformation {
public:
    explicit GPULoopReordering(structured_control_flow::Map& map);

    std::string name() const override { return "GPULoopReordering"; }
    // Exactly one loop path from the map, of two loops at least, and a GPU schedule on the map.
    bool can_be_applied(builder::StructuredKRELBuilder& builder,
                        analysis::AnalysisManager& analysis_manager) override;
    // The sort over the first path as it stands; invalidates every analysis at the end.
    void apply(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager) override;
    // "parameters" empty; "subgraph" "0" the map.
    void to_json(nlohmann::json& j) const override;
    // "subgraph"/"0"/"element_id" through the checked reader (a missing member is
    // InvalidTransformationDescriptionException naming it); an id of no element or of another element than
    // a map: std::runtime_error "Invalid first_loop_id in GPULoopReordering deserialization".
    static GPULoopReordering from_json(builder::StructuredKRELBuilder& builder, const nlohmann::json& j);

    structured_control_flow::Map& map() const { return map_; }

private:
    structured_control_flow::Map& map_;
};

}  // namespace krel::transformations
