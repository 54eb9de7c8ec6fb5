// Gives a nest of compound-condition loops (a constant bound and a symbolic one, i < 4 && i < N) constant
// trip counts: the loop and the perfectly nested such loops below it become 0-based loops of their bound
// trip count a (i < a * stride, the old update), the copied body reads i + init wherever it read i (as data
// too, through a copy: replace_index_reads), and the loops' own conditions, shifted the same way, guard it.
// Constant trip counts are what register tiles, vectorisation and the full-unroll mark work with.
//
// Two forms. Predicated: one new nest whose body is an if/else with the guard as its only case, inside a
// sequence where the loop stood. Hoisted (the default): an if/else where the loop stood, whose first case,
// taken when every condition still holds at its loop's last constant iteration, holds the nest with the
// unguarded body, and whose second case holds the guarded nest as the remainder.
//
// Peelable loop: a positive constant stride, a constant bound trip count of 1 or more and an exact trip
// count that is present but no positive constant. The rewrite is exact only when the guard holds on a
// prefix of the constant iterations and nowhere after it, and when the headers can be read once before the
// nest, so a loop is also refused (and a nested loop does not join the chain) when its condition is more
// than a conjunction of upper bounds of its variable (i > M would hold again in later iterations); when
// its init or condition reads its own variable or a variable of a loop above it in the chain (the copied
// body would read the renamed counter, and the full-range test, evaluated before the nest, a variable
// without a value there); when its body writes its variable or a container its init or condition reads;
// when its new bound does not fit its variable's kind; and when the value its variable has after the loop
// can be read (the new loops leave other values). The description is {"predicate": bool} with the loop as
// node "0".
#pragma once

#include <string>

#include "krel/transformations/transformation.h"

namespace krel::structured_control_flow {
class StructuredLoop;
}

namespace krel::transformations {

class LoopPeeling : public Transformation {
public:
    LoopPeeling(structured_control_flow::StructuredLoop& loop, bool predicate);

    std::string name() const override;
    bool can_be_applied(builder::StructuredKRELBuilder& builder,
                        analysis::AnalysisManager& analysis_manager) override;
    // InvalidTransformationException "Transformation LoopPeeling cannot be applied." when the test refuses
    // (the rewrite needs the bound trip count); nothing changes then.
    void apply(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager) override;
    void to_json(nlohmann::json& j) const override;
    // InvalidTransformationDescriptionException "Element with ID <id> not found." / "... is not a
    // structured loop."; then "predicate", false unless "parameters" is an object holding it, and a
    // "predicate" that is no Boolean is nlohmann's type error.
    static LoopPeeling from_json(builder::StructuredKRELBuilder& builder, const nlohmann::json& j);

    bool predicate() const { return predicate_; }

private:
    structured_control_flow::StructuredLoop* loop_;
    bool predicate_;
};

}  // namespace krel::transformations
