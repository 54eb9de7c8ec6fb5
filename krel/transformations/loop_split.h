// Cuts a unit-stride loop in two at a symbolic point s: a copy of the loop under a fresh variable runs the
// iterations below s, then the loop itself runs from max(init, s). For every s the two parts run exactly
// the loop's iterations in their order: a point below the init leaves the first part empty and the loop
// as it was, a point at or beyond the bound leaves the second part empty. A Map stays a Map with its
// schedule, a Reduce keeps its reductions, a For's copy is a plain For (an "unroll" mark stays with the
// loop).
//
// Legality. Refused: a stride other than 1, no canonical bound, a split point that is no finite integer
// expression or one whose value can pass the range of i's kind, symbolic points included
// (computed_value_fits, loop_legality.h: it becomes the second part's init), one that reads i or a
// container
// the body writes (it is read in every iteration of the first part and again as the second part's start),
// a Break that leaves the loop (the first part's break would not stop the second part), and an exit value
// of i that a read after the loop may see (a second part that runs no iteration leaves another value).
// The description is {"split_point": text} with the loop as node "0".
#pragma once

#include <string>

#include "krel/symbolic/symbolic.h"
#include "krel/transformations/transformation.h"

namespace krel::structured_control_flow {
class StructuredLoop;
}

namespace krel::transformations {

class LoopSplit : public Transformation {
public:
    LoopSplit(structured_control_flow::StructuredLoop& loop, const symbolic::Expression& split_point);

    std::string name() const override;
    bool can_be_applied(builder::StructuredKRELBuilder& builder,
                        analysis::AnalysisManager& analysis_manager) override;
    // InvalidTransformationException "Transformation LoopSplit cannot be applied." when the test refuses.
    void apply(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager) override;
    void to_json(nlohmann::json& j) const override;
    // InvalidTransformationDescriptionException "Element with ID <id> not found." / "... is not a
    // StructuredLoop."; a "split_point" that is no string is nlohmann's type error, read before the lookup;
    // then the point as an expression parameter (parse_expression_parameter: "LoopSplit: split_point ...").
    static LoopSplit from_json(builder::StructuredKRELBuilder& builder, const nlohmann::json& j);

private:
    structured_control_flow::StructuredLoop* loop_;
    symbolic::Expression split_point_;
};

}  // namespace krel::transformations
