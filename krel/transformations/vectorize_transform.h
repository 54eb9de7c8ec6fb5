// Gives a sequential map or reduction the "VECTORIZE" schedule, which code generation prints as the
// plain loop under a hint to vectorise and interleave it; the compiler keeps its own legality checks, and
// may reorder a floating-point reduction under it. The description: "parameters" {} and the loop as node
// "0".
#pragma once

#include <string>

#include "krel/transformations/transformation.h"

namespace krel::structured_control_flow {
class StructuredLoop;
}

namespace krel::transformations {

class VectorizeTransform : public Transformation {
public:
    explicit VectorizeTransform(structured_control_flow::StructuredLoop& loop);

    std::string name() const override;
    // "not a Map or Reduce" (a For), then "not sequential" when the schedule's category is not None.
    bool can_be_applied(builder::StructuredKRELBuilder& builder,
                        analysis::AnalysisManager& analysis_manager) override;
    // "VECTORIZE" (category Vectorizer, no properties).
    void apply(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager) override;
    void to_json(nlohmann::json& j) const override;
    // InvalidTransformationDescriptionException "Element with ID <id> not found." / "... is not a
    // StructuredLoop." (a For is accepted here and refused by the test).
    static VectorizeTransform from_json(builder::StructuredKRELBuilder& builder, const nlohmann::json& j);

private:
    structured_control_flow::StructuredLoop* loop_;
};

}  // namespace krel::transformations
