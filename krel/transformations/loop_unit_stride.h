// Makes a loop that starts at 0 and steps by a constant s with |s| >= 2 step by one: i counts the
// iterations (down for a negative step), the body sees the old values |s| * i through a new container
// "__i_orig__" assigned at the top of each iteration, the condition is rewritten over that product, and
// after the loop i gets |s| * i, the value the strided loop left. The loop normal form pass applies it
// right after shifting a loop to start at 0.
//
// The step is read as the signed 64-bit value of stride() (loop_legality.h's stride_value); a step beyond
// that range, or whose magnitude does not fit (the smallest 64-bit value), is refused. Also refused,
// through body_writes_indvar_or_inputs, a body that writes i. Early exits are fine.
#pragma once

#include <string>

#include "krel/transformations/transformation.h"

namespace krel::structured_control_flow {
class StructuredLoop;
}

namespace krel::transformations {

class LoopUnitStride : public Transformation {
public:
    explicit LoopUnitStride(structured_control_flow::StructuredLoop& loop);

    std::string name() const override;
    bool can_be_applied(builder::StructuredKRELBuilder& builder,
                        analysis::AnalysisManager& analysis_manager) override;
    void apply(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager) override;
    void to_json(nlohmann::json& j) const override;
    // std::runtime_error "LoopUnitStride: Element with ID <id> not found." / "... is not a loop.".
    static LoopUnitStride from_json(builder::StructuredKRELBuilder& builder, const nlohmann::json& j);

    // The container made by apply; empty before.
    std::string strided_container_name() const { return strided_container_name_; }

private:
    structured_control_flow::StructuredLoop& loop_;
    std::string strided_container_name_;
};

}  // namespace krel::transformations
