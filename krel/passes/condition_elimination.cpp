#include "krel/passes/condition_elimination.h"

#include <optional>
#include <stdexcept>
#include <string>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/users.h"
#include "krel/analysis/users_view.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/symbolic/symbolic.h"

namespace krel::passes {

namespace scf = structured_control_flow;

namespace {

bool is_counted_loop(const scf::ControlFlowNode& node) {
    const ElementType type = node.element_type();
    return type == ElementType_For || type == ElementType_Map || type == ElementType_Reduce;
}

}  // namespace

ConditionElimination::ConditionElimination(builder::StructuredKRELBuilder& builder,
                                           analysis::AnalysisManager& analysis_manager)
    : NonStoppingStructuredKRELVisitor(builder, analysis_manager) {}

bool ConditionElimination::is_candidate(const scf::ControlFlowNode& node) {
    if (node.element_type() != ElementType_IfElse) {
        return false;
    }
    const auto& if_else = static_cast<const scf::IfElse&>(node);
    return if_else.size() == 1 && if_else.at(0).first.size() == 1 &&
           is_counted_loop(if_else.at(0).first.at(0));
}

bool ConditionElimination::accept(scf::Sequence& sequence) {
    bool any = false;
    for (std::size_t i = 0; i < sequence.size() && !any; ++i) {
        any = is_candidate(sequence.at(i));
    }
    if (!any) {
        return false;
    }
    // Fetched before the sweep, which holds the later children aside: a walk of the function in the middle
    // of it would miss them.
    analysis_manager_.get<analysis::Users>();
    using ChildEdit = builder::StructuredKRELBuilder::ChildEdit;
    return builder_.edit_children(sequence, [&](scf::ControlFlowNode& child) {
        if (!is_candidate(child) || !is_redundant(static_cast<scf::IfElse&>(child))) {
            return ChildEdit::keep();
        }
        // Appended now, it lands where the if/else stands.
        scf::Sequence& replacement = builder_.add_sequence(sequence, DebugInfo());
        builder_.move_children(static_cast<scf::IfElse&>(child).at(0).first, replacement);
        return ChildEdit::remove();
    });
}

bool ConditionElimination::is_redundant(scf::IfElse& if_else) {
    scf::Sequence& branch = if_else.at(0).first;
    const symbolic::Condition guard = if_else.at(0).second;
    const auto& loop = static_cast<const scf::StructuredLoop&>(branch.at(0));
    const std::string indvar = loop.indvar()->get_name();

    auto& users = analysis_manager_.get<analysis::Users>();
    // A guard the users analysis never reaches (behind a return, or after branches that all return) never
    // runs: it stays as it is.
    std::optional<analysis::UsersView> reached;
    try {
        reached.emplace(users, branch);
    } catch (const std::out_of_range&) {
        return false;
    }
    const analysis::UsersView& inside = *reached;
    if (users.num_reads(indvar) > inside.reads(indvar).size()) {
        return false;
    }
    const symbolic::Condition entry_test = symbolic::subs(loop.condition(), loop.indvar(), loop.init());
    return symbolic::eq(entry_test, guard);
}

bool ConditionElimination::eliminate_condition(scf::Sequence& parent, scf::IfElse& if_else) {
    if (!is_redundant(if_else)) {
        return false;
    }
    scf::Sequence& replacement = builder_.add_sequence_before(parent, if_else, DebugInfo());
    builder_.move_children(if_else.at(0).first, replacement);
    builder_.remove_child(parent, static_cast<std::size_t>(parent.index(if_else)));
    return true;
}

}  // namespace krel::passes
