// Removes control flow that cannot have an effect and folds control flow whose outcome is decided: empty
// blocks, sequences, branches and while loops (and, when asked, empty counted loops), whatever follows a
// return, cases whose condition is false, an if/else whose first case is always taken, maps that run
// exactly once (the body reads the init for the variable, as data through a copy: replace_index_reads),
// and assignments of a symbol to itself. An empty For whose variable is used outside it
// leaves the assignment of the variable's final value; one whose trip count is not known stays. One sweep per
// run; a node that only becomes removable through the sweep's own edits above it is left to the next run.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/structured/control_flow_node.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/passes/pass.h"

namespace krel::passes {

class DeadCFGElimination : public Pass {
public:
    DeadCFGElimination() = default;
    explicit DeadCFGElimination(bool remove_empty_loops) : remove_empty_loops_(remove_empty_loops) {}

    std::string name() const override { return "DeadCFGElimination"; }
    bool run_pass(builder::StructuredKRELBuilder& builder,
                  analysis::AnalysisManager& analysis_manager) override;
    using Pass::run_pass;

    // The node does nothing and can be dropped from its sequence.
    bool is_dead(const structured_control_flow::ControlFlowNode& node) const;
    // The map runs its body exactly once, with a unit step.
    static bool is_trivial(const structured_control_flow::Map* map);

private:
    // Empty For loops whose variable the program reads outside them, with the value the loop would have
    // left (init + stride * trip count), or a null expression when the trip count is not known and the loop
    // must stay. Found once, before the sweep changes anything.
    using LoopsLeavingTheirVariable =
        std::unordered_map<const structured_control_flow::ControlFlowNode*, symbolic::Expression>;

    // What the sweep over a sequence does with one of its children; a For of `leaving` first appends the
    // assignment of its variable's final value to `sequence`, which then lands in the loop's place.
    builder::StructuredKRELBuilder::ChildEdit fold_child(builder::StructuredKRELBuilder& builder,
                                                         structured_control_flow::Sequence& sequence,
                                                         structured_control_flow::ControlFlowNode& child,
                                                         const LoopsLeavingTheirVariable& leaving) const;
    // Every For that is dead now and whose variable is used outside it.
    LoopsLeavingTheirVariable loops_leaving_their_variable(builder::StructuredKRELBuilder& builder,
                                                           analysis::AnalysisManager& manager) const;

    bool remove_empty_loops_ = false;
};

}  // namespace krel::passes
