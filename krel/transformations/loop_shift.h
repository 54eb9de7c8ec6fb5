// Moves a loop's iteration range down by an offset d (by default its init, so that it starts at 0): i
// runs over the old values minus d, the body sees the old values i + d through a new container
// "__i_orig__" assigned at the top of each iteration, and after the loop i gets i + d, the value the
// unshifted loop left. The loop normal form pass shifts every loop to 0 before and after rotation; the
// replayer rebuilds shifts from their descriptions ("offset" as text).
//
// Refused: an offset of 0 or one that reads i; an offset that is no finite integer expression (an
// infinity, a fraction or a relation would become the loop's init); a shift after which the loop computes a
// value out of the range of i's kind, symbolic bounds included (computed_value_fits, loop_legality.h): the
// offset itself, the new init, and the one-past-the-last value the update reaches, each minus the offset
// (an int64 loop cannot start at -2^70, an unsigned one not below 0, and a loop up to n shifted by
// -(2^63 - 1) would step past the range); an update that does not add a constant (the update is kept, so any
// other one would see other values and might not end); and, through body_writes_indvar_or_inputs
// (loop_legality.h), an offset that reads what the body writes, since i + d runs in every iteration and after
// the loop. Early exits are fine.
#pragma once

#include <string>

#include "krel/symbolic/symbolic.h"
#include "krel/transformations/transformation.h"

namespace krel::structured_control_flow {
class StructuredLoop;
}

namespace krel::transformations {

class LoopShift : public Transformation {
public:
    // The offset is the loop's init as it is now.
    explicit LoopShift(structured_control_flow::StructuredLoop& loop);
    LoopShift(structured_control_flow::StructuredLoop& loop, const symbolic::Expression& offset);

    std::string name() const override;
    bool can_be_applied(builder::StructuredKRELBuilder& builder,
                        analysis::AnalysisManager& analysis_manager) override;
    void apply(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager) override;
    // "parameters": {"offset": the offset's text}.
    void to_json(nlohmann::json& j) const override;
    // The offset's JSON type is tested before the element is looked up; then std::runtime_error "Element
    // with ID <id> not found." / "... is not a StructuredLoop.", then the offset as an expression parameter
    // (parse_expression_parameter: "LoopShift: offset ...").
    static LoopShift from_json(builder::StructuredKRELBuilder& builder, const nlohmann::json& j);

    const symbolic::Expression& offset() const { return offset_; }

private:
    structured_control_flow::StructuredLoop& loop_;
    symbolic::Expression offset_;
    std::string orig_container_name_;
};

}  // namespace krel::transformations
