// Skews the inner loop of a perfectly nested pair by an integer factor f times the outer loop's progress:
// with s = f * (i - outer init), the inner loop runs j from its init + s while its condition holds for
// j - s, with the same update, and the body sees j - s wherever it used j (a read of j as data, which an
// access node cannot hold as an expression, reads a copy assigned j - s first: replace_index_reads).
// Every iteration runs with the values it had, in the same order, so no dependence test is needed; the
// skew is what lets LoopInterchange turn a nest with the distance (1, -1) into a wavefront (a factor
// f >= 1 leaves the parallelogram it rewrites). Both loops stay where they are and keep their identity. The
// Python API and the replayer construct it; the replayer from "skew_factor".
//
// Refused: a factor of 0; a factor after which the nest computes a value out of the range of j's kind in
// its last outer iteration, symbolic bounds included (computed_value_fits, loop_legality.h): the skew
// f * (last - outer init), and the inner init and the one-past-the-last inner value, with and without it; an
// inner init, condition or update that reads i (the nest must be rectangular, which is also why a second skew
// of the same pair is refused); an outer body with anything besides the inner loop; an inner update that adds
// no constant (j - s would then be another value than the unskewed j); an outer init that reads j (s is
// evaluated where j is skewed); a body that writes i, j or a container that the outer init or the inner init
// or condition reads (s and the new bound are evaluated in every inner iteration, after the body ran); and a
// value of j after the nest that a later read may see (the skewed loop leaves j + s).
#pragma once

#include <string>

#include "krel/transformations/transformation.h"

namespace krel {
class Function;
}
namespace krel::structured_control_flow {
class StructuredLoop;
}

namespace krel::transformations {

class LoopSkewing : public Transformation {
public:
    LoopSkewing(structured_control_flow::StructuredLoop& outer_loop,
                structured_control_flow::StructuredLoop& inner_loop, int skew_factor);

    std::string name() const override;
    bool can_be_applied(builder::StructuredKRELBuilder& builder,
                        analysis::AnalysisManager& analysis_manager) override;
    void apply(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager) override;
    // "parameters": {"skew_factor": the factor as a JSON integer}.
    void to_json(nlohmann::json& j) const override;
    // Both element ids and the factor are read before either element is looked up. The factor is an
    // integer of the 32-bit range, possibly written as a floating-point number without a fraction: a
    // boolean or a fraction is InvalidTransformationDescriptionException "LoopSkewing: skew_factor is not
    // an integer: <value>", a number outside the range "LoopSkewing: skew_factor is out of range:
    // <value>", a string or another type the library's type error. Then std::runtime_error "Element with
    // ID <id> not found." / "... is not a StructuredLoop.", the first element before the second.
    static LoopSkewing from_json(builder::StructuredKRELBuilder& builder, const nlohmann::json& j);

    int skew_factor() const { return skew_factor_; }

private:
    bool skewed_range_fits(const Function& function) const;

    structured_control_flow::StructuredLoop& outer_loop_;
    structured_control_flow::StructuredLoop& inner_loop_;
    int skew_factor_;
};

}  // namespace krel::transformations
