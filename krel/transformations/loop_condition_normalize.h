// Rewrites a loop's condition into the shape the loop analytics read bounds from: a relation compared with
// a Boolean constant becomes the relation or its negation, a constant beside i moves to the other side,
// a not-equal test of a loop stepping by 1 or -1 becomes i < o (i > o), and the loop's own init leaves a
// maximum that bounds i strictly. Only the condition changes. The loop normal form pass runs it before and
// after rotation.
//
// Each rewrite is exact only where the loop's values cannot tell the two conditions apart:
// - i != o becomes i < o only as a clause of its own, when the loop starts at or below o (by constants,
//   else by is_le under the assumptions at the loop), or when that literal alone bounds i, the other
//   literals read nothing the body writes and nothing leaves the loop early (the loop can then end only
//   at o). A constant beside i (i + c != o, from the clause conversion) takes the offset rule: i < o - c.
//   In every case the body may write neither i nor a symbol of o. Inside a disjunction it stays.
// - i < max(init, n) becomes i < n only for a strict bound of i itself, a constant step, a body that
//   writes neither i nor init's symbols, and, for a negative step, a clause of its own: i <= max(init, n)
//   runs once where i <= n does not run at all.
// can_be_applied asks exactly the questions apply acts on, so a loop it accepts always changes and the
// pass that counts accepted tests as changes settles.
#pragma once

#include <optional>
#include <string>

#include "krel/symbolic/symbolic.h"
#include "krel/transformations/transformation.h"

namespace krel::structured_control_flow {
class StructuredLoop;
}

namespace krel::transformations {

class LoopConditionNormalize : public Transformation {
public:
    explicit LoopConditionNormalize(structured_control_flow::StructuredLoop& loop);

    std::string name() const override;
    // Reads the assumptions analysis only for a not-equal literal whose start the constants do not decide.
    bool can_be_applied(builder::StructuredKRELBuilder& builder,
                        analysis::AnalysisManager& analysis_manager) override;
    void apply(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager) override;
    void to_json(nlohmann::json& j) const override;
    // std::runtime_error "Element with ID <id> not found." / "... is not a StructuredLoop.".
    static LoopConditionNormalize from_json(builder::StructuredKRELBuilder& builder, const nlohmann::json& j);

private:
    structured_control_flow::StructuredLoop& loop_;
};

// The rewrites on conditions alone, each with the test that says whether it changes anything. And and Or
// are rebuilt from the left with the two-argument And and Or; every other kind a rule does not name is
// returned unchanged (and tests false).
namespace loop_conditions {

// a <= b gives a > b, a < b gives a >= b, anything else Not of it.
symbolic::Condition negate_relational(const symbolic::Condition& c);

// r == true, r != false give r; r == false, r != true give negate_relational(r), r being a relation.
bool contains_boolean_comparison(const symbolic::Condition& c);
symbolic::Condition simplify_boolean_comparisons(const symbolic::Condition& c);

// e is i + c with a constant c (possibly symbolic) that is not zero.
bool is_indvar_plus_offset(const symbolic::Symbol& i, const symbolic::Expression& e);
// The constant term of e when e's coefficient of i is the integer 1 (zero when it has none).
std::optional<symbolic::Expression> indvar_offset(const symbolic::Symbol& i, const symbolic::Expression& e);
// i + k op r gives i op r - k for <, <= and !=, when exactly one side reads i. The test asks the same.
bool contains_indvar_offset(const symbolic::Condition& c, const symbolic::Symbol& i);
symbolic::Condition move_indvar_offsets(const symbolic::Condition& c, const symbolic::Symbol& i);

// e is a maximum with an argument equal to init.
bool max_contains(const symbolic::Expression& e, const symbolic::Expression& init);
// The maximum without init (its only other argument alone); any other e unchanged.
symbolic::Expression remove_from_max(const symbolic::Expression& e, const symbolic::Expression& init);
// i < max(init, ...) drops init, for i itself on the left of a strict relation; through_or also rewrites
// inside disjunctions (exact only for a positive step).
bool contains_init_in_max_bound(const symbolic::Condition& c, const symbolic::Symbol& i,
                                const symbolic::Expression& init, bool through_or);
symbolic::Condition remove_init_from_max_bounds(const symbolic::Condition& c, const symbolic::Symbol& i,
                                                const symbolic::Expression& init, bool through_or);

}  // namespace loop_conditions

}  // namespace krel::transformations
