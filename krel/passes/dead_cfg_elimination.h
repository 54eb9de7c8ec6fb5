// Removes control flow that cannot have an effect and folds control flow whose outcome is decided: empty
// blocks, sequences, branches and while loops (and, when asked, empty counted loops), whatever follows a
// return, cases whose condition is false, an if/else whose first case is always taken, maps that run
// exactly once, and assignments of a symbol to itself. One sweep per run; a node that only becomes
// removable through the sweep's own edits above it is left to the next run.
#pragma once

#include <string>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/structured/control_flow_node.h"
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
    // What the sweep over a sequence does with one of its children.
    builder::StructuredKRELBuilder::ChildEdit
    fold_child(structured_control_flow::ControlFlowNode& child) const;

    bool remove_empty_loops_ = false;
};

}  // namespace krel::passes
