// Exchanges two perfectly nested structured loops: the nest is then headed by a loop with the inner
// loop's header (kind, variable, bounds, update, schedule, reductions, debug information) around a loop
// with the outer one's, and the statements move unchanged into the new inner loop. Stride minimisation
// drives it; schedulers, the Python API and the replayer construct it too.
//
// Two shapes are handled. A rectangular nest (the inner init and condition do not read i) swaps the
// headers as they stand. A parallelogram nest (For loops, outer step 1, inner step 1, inner init a*i + b
// and inner bound a*i + c with one integer a >= 1) gets new bounds: j from the first row's init to the
// last row's bound, and i from max(i0, floor((j - c) / a) + 1) to min(U_i, floor((j - b) / a) + 1),
// the floor built from the IR's truncating div and mod so that it is exact for every sign.
//
// Legality. Refused, whatever the loop kinds: a Break or Return in the body (a Continue still ends the
// same iteration), a body that writes i, j or a container a header reads, an outer header that reads j,
// and an exit value of i or j that some read after the nest may see. An outer Map then needs no
// dependence test (its iterations are independent, so no distance has a negative inner component); an
// inner Map does (For i { Map j { A[i+1][j] = A[i][j+1] } } carries (1, -1)). Otherwise every pair of
// LoopCarriedDependencyAnalysis::pairs of both loops, all three kinds, must keep its order: a pair of the
// outer loop must name j among its dimensions and its j component may never be negative (nor 0 with a
// negative i component); a pair of the inner loop may not have a negative j component. An undetermined
// distance fails, except on the variables of loops nested in the inner loop (their headers write them
// first in each iteration) and on a per-iteration temporary: a scalar with write-after-write pairs only,
// none of whose writes reaches a read outside the nest. Each isl test runs in a context of its own in
// continue mode, and a text isl cannot read fails the test.
#pragma once

#include <string>

#include "krel/transformations/transformation.h"

namespace krel::structured_control_flow {
class StructuredLoop;
}

namespace krel::transformations {

class LoopInterchange : public Transformation {
public:
    LoopInterchange(structured_control_flow::StructuredLoop& outer_loop,
                    structured_control_flow::StructuredLoop& inner_loop);

    std::string name() const override;
    bool can_be_applied(builder::StructuredKRELBuilder& builder,
                        analysis::AnalysisManager& analysis_manager) override;
    void apply(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager) override;
    // Whether the exchange would be legal once the inner loop is the outer Map's only child (the Map's
    // other children distributed into loops of their own): the shape, header and exit tests of
    // can_be_applied without the perfect nesting. False for an outer loop that is no Map, whose test reads
    // the distances of the nest as the distribution would leave it.
    bool can_be_applied_once_alone(analysis::AnalysisManager& analysis_manager);
    void to_json(nlohmann::json& j) const override;
    // krel::InvalidKRELException "Element with ID <id> not found." / "... is not a StructuredLoop.", both
    // lookups before both kind tests.
    static LoopInterchange from_json(builder::StructuredKRELBuilder& builder, const nlohmann::json& j);

    // The loops heading the nest after apply; InvalidKRELException "Transformation has not been applied
    // yet." before.
    structured_control_flow::StructuredLoop* new_outer_loop() const;
    structured_control_flow::StructuredLoop* new_inner_loop() const;

private:
    bool nest_is_separable(analysis::AnalysisManager& analysis_manager);
    // The tests of nest_is_separable but the perfect nesting.
    bool headers_are_separable(analysis::AnalysisManager& analysis_manager);
    bool distances_allow(builder::StructuredKRELBuilder& builder,
                         analysis::AnalysisManager& analysis_manager);

    structured_control_flow::StructuredLoop& outer_loop_;
    structured_control_flow::StructuredLoop& inner_loop_;
    bool applied_ = false;
    structured_control_flow::StructuredLoop* new_outer_loop_ = nullptr;
    structured_control_flow::StructuredLoop* new_inner_loop_ = nullptr;
};

}  // namespace krel::transformations
