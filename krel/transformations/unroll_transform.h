// Marks a loop with a constant trip count for full unrolling: the schedule's property "unroll" becomes
// "full", which the sequential code generation turns into the compiler's unroll directive, so that small
// register tiles stay in scalars. The IR keeps one copy of the body; nothing but the property changes.
// The description has no parameters, the loop as node "0". A loop of more trips than max_copies is refused:
// its unrolled body holds the compiler for seconds to minutes (a 512-trip loop around an inner loop took
// clang 10 s per loop) for code no faster than a partial unroll.
#pragma once

#include <cstdint>
#include <string>

#include "krel/transformations/transformation.h"

namespace krel::structured_control_flow {
class StructuredLoop;
}

namespace krel::transformations {

class UnrollTransform : public Transformation {
public:
    explicit UnrollTransform(structured_control_flow::StructuredLoop& loop);

    // The most copies of the body a full unroll makes.
    static constexpr std::int64_t max_copies = 64;

    std::string name() const override;
    // The exact trip count is an integer constant above 0 and at most max_copies.
    bool can_be_applied(builder::StructuredKRELBuilder& builder,
                        analysis::AnalysisManager& analysis_manager) override;
    // After a refusal for the bound: the trip count, the bound and how to unroll the loop partially.
    std::string refusal() const override { return refusal_; }
    void apply(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager) override;
    void to_json(nlohmann::json& j) const override;
    // InvalidTransformationDescriptionException "Element with ID <id> not found." / "... is not a structured
    // loop."; parameters are not read.
    static UnrollTransform from_json(builder::StructuredKRELBuilder& builder, const nlohmann::json& j);

private:
    structured_control_flow::StructuredLoop* loop_;
    std::string refusal_;
};

}  // namespace krel::transformations
