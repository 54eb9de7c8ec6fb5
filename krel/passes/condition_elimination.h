// Drops a guard that repeats the entry test of the loop it guards, as in
// if (0 < n) { for (i = 0; i < n; i++) ... }: without the guard the loop runs, or does not, under its own
// condition. The guard stays when the induction variable is read outside the guarded branch, since the
// loop's init then becomes visible on the path where the guard used to skip it.
#pragma once

#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/visitor/structured_krel_visitor.h"

namespace krel::passes {

class ConditionElimination : public visitor::NonStoppingStructuredKRELVisitor {
public:
    ConditionElimination(builder::StructuredKRELBuilder& builder,
                         analysis::AnalysisManager& analysis_manager);

    bool accept(structured_control_flow::Sequence& sequence) override;
    using visitor::NonStoppingStructuredKRELVisitor::accept;

    // `if_else` is a child of `parent` with one case whose only child is a counted loop. Replaces the
    // if/else by a sequence holding the loop when the guard is redundant; true then.
    bool eliminate_condition(structured_control_flow::Sequence& parent,
                             structured_control_flow::IfElse& if_else);

private:
    // An if/else with one case whose only child is a counted loop.
    static bool is_candidate(const structured_control_flow::ControlFlowNode& node);
    // The candidate's guard repeats its loop's entry test and the induction variable is read only inside.
    bool is_redundant(structured_control_flow::IfElse& if_else);
};

}  // namespace krel::passes
