// Merges a nest of parallel maps into one Map over a single linear index, so that a scheduler that
// parallelises one level sees all the iterations (a 4 x 2,000,000 nest otherwise gives four threads work).
// Two shapes:
// - a perfect nest of `count` maps (count >= 2), each body but the innermost being exactly the next map;
//   the new map runs over the product of the trip counts and recomputes every index from the linear one
//   by division and remainder (i = c / (P*Q) + i0, j = (c / Q) mod P + j0, k = c mod Q + k0);
// - an imperfect nest of two levels (count 2): an outer map whose body holds inner maps among other
//   statements. The new map runs over the outer trip count times the largest inner one (at least 1, so
//   that the other statements still run where every inner map is empty); each inner map's body sits under
//   a guard "position < its own trip count", and the other statements run unguarded in every new
//   iteration.
//
// Legality. Every collapsed map steps by 1, has an exact trip count (num_iterations, never below 0) that
// reads no index of the nest, a start that reads none either, and a condition made only of upper bounds
// of its own index (any other literal, a flag say, would be lost when the condition is replaced). No
// collapsed index may be read after the nest: the maps left exit values the new map does not. In the
// imperfect shape the other statements run once per new iteration instead of once per outer iteration,
// so each must be idempotent there: no library node with a side effect, no container both read and
// written (an accumulator would add up several times), no container written that another child writes,
// or that an earlier child reads (it would see this iteration's value), and an inner map may not write
// what another child reads.
//
// Both rewrites invalidate every analysis; the description is {"count": n} with the outer map as node "0".
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "krel/symbolic/symbolic.h"
#include "krel/transformations/transformation.h"

namespace krel::structured_control_flow {
class Map;
class Sequence;
}  // namespace krel::structured_control_flow

namespace krel::transformations {

class MapCollapse : public Transformation {
public:
    MapCollapse(structured_control_flow::Map& loop, std::size_t count);

    std::string name() const override;
    bool can_be_applied(builder::StructuredKRELBuilder& builder,
                        analysis::AnalysisManager& analysis_manager) override;
    void apply(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager) override;
    void to_json(nlohmann::json& j) const override;
    // InvalidTransformationDescriptionException "Element with ID <id> not found." / "... is not a Map.";
    // a "count" that is a number but no unsigned integer is refused by name.
    static MapCollapse from_json(builder::StructuredKRELBuilder& builder, const nlohmann::json& j);

    // The new map after apply; the outer map before.
    structured_control_flow::Map& collapsed_loop() const;

private:
    // The outer count maps when they form a perfect nest; empty otherwise.
    std::vector<structured_control_flow::Map*> perfect_nest() const;
    bool check_perfect_nest(analysis::AnalysisManager& analysis_manager) const;
    bool check_imperfect(analysis::AnalysisManager& analysis_manager);
    bool is_collapsible_inner_map(structured_control_flow::Map& map,
                                  const symbolic::Symbol& outer_index) const;
    void apply_perfect(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager);
    void apply_imperfect(builder::StructuredKRELBuilder& builder,
                         analysis::AnalysisManager& analysis_manager);
    // The new map in front of the outer one, over index c from 0 while c < total, with an empty
    // assignment block as its first child.
    structured_control_flow::Map& add_collapsed_map(builder::StructuredKRELBuilder& builder,
                                                    const symbolic::Symbol& c,
                                                    const symbolic::Expression& total);

    structured_control_flow::Map& loop_;
    std::size_t count_;
    bool applied_ = false;
    structured_control_flow::Map* collapsed_ = nullptr;
};

}  // namespace krel::transformations
