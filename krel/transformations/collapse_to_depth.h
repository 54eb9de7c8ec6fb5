// Reduces a rectangular nest of maps to one map (target 1) or two (target 2) by merging consecutive
// levels with MapCollapse, so that a scheduler gets one or two parallel levels of the right size. The
// depth counts the maps reached by stepping into a body that holds exactly one map whose start and
// condition read no index above it. With target 2 and depth d >= 3 the outer group is the first
// floor(d / 2) + 1 levels (d = 3, 4, 5, 6, 7 gives 2, 3, 3, 4, 4) and the rest is the inner group; the inner
// group is collapsed first, so that the outer collapse sees it as the body of its last level. A nest of
// depth 1 with any target is offered to MapCollapse as an imperfect nest of two levels.
//
// Every edit is a MapCollapse, with its legality and its invalidation of the analyses; this class edits
// nothing itself. The description is {"target_loops": t} with the outer map as node "0".
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "krel/transformations/transformation.h"

namespace krel::structured_control_flow {
class Map;
}

namespace krel::transformations {

// The levels of the nest headed by `outer` as the depth above counts them, outermost first (`outer` alone
// for a map whose body is not exactly one such map).
std::vector<structured_control_flow::Map*> collapsible_map_levels(structured_control_flow::Map& outer);

class CollapseToDepth : public Transformation {
public:
    CollapseToDepth(structured_control_flow::Map& loop, std::size_t target_loops);

    std::string name() const override;
    bool can_be_applied(builder::StructuredKRELBuilder& builder,
                        analysis::AnalysisManager& analysis_manager) override;
    void apply(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager) override;
    void to_json(nlohmann::json& j) const override;
    // InvalidTransformationDescriptionException "Element with ID <id> not found." / "... is not a Map.".
    static CollapseToDepth from_json(builder::StructuredKRELBuilder& builder, const nlohmann::json& j);

    // After apply the outer map of the result; before, the map given to the constructor.
    structured_control_flow::Map* outer_loop() const;
    // After apply the inner map of the result, null when the nest became one map; before apply
    // InvalidKRELException "Accessing collapsed loop before transformation has been applied.".
    structured_control_flow::Map* inner_loop() const;

private:
    structured_control_flow::Map* loop_;
    std::size_t target_loops_;
    bool applied_ = false;
    structured_control_flow::Map* outer_ = nullptr;
    structured_control_flow::Map* inner_ = nullptr;
};

}  // namespace krel::transformations
