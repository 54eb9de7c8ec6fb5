// Marks a loop with a constant trip count for full unrolling: the schedule's property "unroll" becomes
// "full", which the sequential code generation turns into the compiler's unroll directive, so that small
// register tiles stay in scalars. The IR keeps one copy of the body; nothing but the property changes.
// The description has no parameters, the loop as node "0".
#pragma once

#include <string>

#include "krel/transformations/transformation.h"

namespace krel::structured_control_flow {
class StructuredLoop;
}

namespace krel::transformations {

class UnrollTransform : public Transformation {
public:
    explicit UnrollTransform(structured_control_flow::StructuredLoop& loop);

    std::string name() const override;
    // The exact trip count is an integer constant above 0.
    bool can_be_applied(builder::StructuredKRELBuilder& builder,
                        analysis::AnalysisManager& analysis_manager) override;
    void apply(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager) override;
    void to_json(nlohmann::json& j) const override;
    // InvalidTransformationDescriptionException "Element with ID <id> not found." / "... is not a structured
    // loop."; parameters are not read.
    static UnrollTransform from_json(builder::StructuredKRELBuilder& builder, const nlohmann::json& j);

private:
    structured_control_flow::StructuredLoop* loop_;
};

}  // namespace krel::transformations
