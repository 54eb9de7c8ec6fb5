// Turns while loops of one shape into for loops: a body that ends by choosing between continue and
// break on a condition and its negation, with one counter that an assignment block of the body updates
// once per iteration and that the condition tests. The for loop starts from the counter's value on
// entry, tests the continue condition and applies the update.
//
// The while loop runs its body once before it first tests the condition; the for loop tests it first.
// A loop is converted only when the condition provably holds on entry (from the assignment block right
// before the loop and the assumptions in effect there), so that both run the same iterations. The
// update block must stand directly in the body, so that the update happens exactly once per iteration.
// A loop header is an integer text: a condition that compares a floating-point value or a number that is
// no integer (i < x for a double x, i < 2.5) keeps its while loop.
#pragma once

#include <string>

#include "krel/passes/pass.h"

namespace krel::structured_control_flow {
class Sequence;
class While;
}  // namespace krel::structured_control_flow

namespace krel::passes {

class WhileToForConversion : public Pass {
public:
    std::string name() const override { return "WhileToForConversion"; }
    // Converts every convertible while loop of the tree, nested ones in the same run.
    bool run_pass(builder::StructuredKRELBuilder& builder,
                  analysis::AnalysisManager& analysis_manager) override;
    using Pass::run_pass;

    // Whether `loop` has the shape and provably enters its first iteration. Reads only.
    bool can_be_applied(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager,
                        structured_control_flow::While& loop);
    // Replaces `loop`, a child of `parent` for which can_be_applied held, by the for loop.
    // InvalidKRELException naming the loop when it has not the shape.
    void apply(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager,
               structured_control_flow::Sequence& parent, structured_control_flow::While& loop);
};

}  // namespace krel::passes
