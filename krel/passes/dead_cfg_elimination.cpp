#include "krel/passes/dead_cfg_elimination.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "krel/analysis/users.h"
#include "krel/analysis/users_view.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/structured/while.h"
#include "krel/passes/structural_walk.h"
#include "krel/symbolic/symbolic.h"
#include "krel/transformations/loop_rotate.h"

namespace krel::passes {

namespace scf = structured_control_flow;

namespace {

bool graph_is_empty(const data_flow::DataFlowGraph& graph) {
    const auto nodes = graph.nodes();
    return nodes.begin() == nodes.end();
}

// Drops i := i; true when any went.
bool erase_self_assignments(scf::AssignmentBlock& block) {
    symbolic::SymbolSet self_assigned;
    for (const auto& [symbol, expression] : block.assignments()) {
        if (symbolic::eq(symbol, expression)) {
            self_assigned.insert(symbol);
        }
    }
    for (const auto& symbol : self_assigned) {
        block.assignments().erase(symbol);
    }
    return !self_assigned.empty();
}

// Some use of the loop's variable lies outside the loop (after it, or before it in a loop around it).
// A loop the users analysis never reaches (behind a return, or after branches that all return) leaves no
// value that anything could read.
bool used_outside(analysis::Users& users, scf::StructuredLoop& loop) {
    std::optional<analysis::UsersView> reached;
    try {
        reached.emplace(users, loop);
    } catch (const std::out_of_range&) {
        return false;
    }
    const analysis::UsersView& inside = *reached;
    const std::string& name = loop.indvar()->get_name();
    const std::vector<analysis::User*> own = inside.uses(name);
    for (const analysis::User* use : users.uses(name)) {
        if (std::find(own.begin(), own.end(), use) == own.end()) {
            return true;
        }
    }
    return false;
}

}  // namespace

// The program may read a For's variable after the loop, which leaves it at init + stride * trip count
// (init when the body never runs), so an empty For that goes leaves that assignment in its place; one
// whose trip count is not known stays. A map's or reduction's variable has no value after the loop.
// The uses are found once for the whole program, before the sweep: its edits only remove code, so a use
// seen here that the sweep then removes costs at most one needless assignment.
DeadCFGElimination::LoopsLeavingTheirVariable
DeadCFGElimination::loops_leaving_their_variable(builder::StructuredKRELBuilder& builder,
                                                 analysis::AnalysisManager& manager) const {
    LoopsLeavingTheirVariable leaving;
    std::vector<scf::StructuredLoop*> empty_fors;
    StructuralWorkList work{&builder.subject().root()};
    while (!work.empty()) {
        scf::ControlFlowNode* node = take_front(work);
        if (node->element_type() == ElementType_For && is_dead(*node)) {
            empty_fors.push_back(static_cast<scf::StructuredLoop*>(node));
        }
        // A loop is no leaf: the leaves need not go through the list.
        append_nested(*node, work, false);
    }
    if (empty_fors.empty()) {
        return leaving;
    }
    analysis::Users users(builder.subject());
    users.run(manager);
    for (scf::StructuredLoop* loop : empty_fors) {
        if (!used_outside(users, *loop)) {
            continue;
        }
        const symbolic::Expression trips = loop->num_iterations();
        leaving.emplace(
            loop,
            trips.is_null()
                ? symbolic::Expression()
                : symbolic::add(loop->init(), symbolic::mul(symbolic::Expression(loop->stride()), trips)));
    }
    return leaving;
}

bool DeadCFGElimination::is_dead(const scf::ControlFlowNode& node) const {
    switch (node.element_type()) {
    case ElementType_Block:
        return graph_is_empty(static_cast<const scf::Block&>(node).dataflow());
    case ElementType_AssignmentBlock:
        return static_cast<const scf::AssignmentBlock&>(node).empty();
    case ElementType_Sequence:
        return static_cast<const scf::Sequence&>(node).size() == 0;
    case ElementType_IfElse:
        return static_cast<const scf::IfElse&>(node).size() == 0;
    case ElementType_While:
        return static_cast<const scf::While&>(node).root().size() == 0;
    case ElementType_For:
    case ElementType_Map:
    case ElementType_Reduce:
        return remove_empty_loops_ && static_cast<const scf::StructuredLoop&>(node).root().size() == 0;
    default:
        return false;
    }
}

bool DeadCFGElimination::is_trivial(const scf::Map* map) {
    if (map == nullptr || !map->is_contiguous()) {
        return false;
    }
    const symbolic::Expression iterations = map->num_iterations();
    return !iterations.is_null() && symbolic::eq(iterations, symbolic::one());
}

// What happens to a child of a sequence: what follows a return goes, dead children go, and a decided
// branch or a map that runs once gives way to its body, whose children are looked at in their turn.
builder::StructuredKRELBuilder::ChildEdit
DeadCFGElimination::fold_child(builder::StructuredKRELBuilder& builder, scf::Sequence& sequence,
                               scf::ControlFlowNode& child, const LoopsLeavingTheirVariable& leaving) const {
    using ChildEdit = builder::StructuredKRELBuilder::ChildEdit;
    if (child.element_type() == ElementType_Return) {
        return ChildEdit::keep_last();
    }
    if (is_dead(child)) {
        const auto left = leaving.find(&child);
        if (left == leaving.end()) {
            return ChildEdit::remove();
        }
        if (left->second.is_null()) {
            return ChildEdit::keep();
        }
        // Appended now, the assignment lands in front of the loop, so in its place once the loop goes.
        auto& loop = static_cast<scf::StructuredLoop&>(child);
        builder.add_assignments_at(sequence, static_cast<int>(sequence.size()),
                                   {{loop.indvar(), left->second}}, loop.debug_info());
        return ChildEdit::remove();
    }
    if (child.element_type() == ElementType_IfElse) {
        auto& if_else = static_cast<scf::IfElse&>(child);
        if (symbolic::is_true(if_else.at(0).second)) {
            return ChildEdit::splice(if_else.at(0).first);
        }
    }
    if (child.element_type() == ElementType_Map) {
        auto& map = static_cast<scf::Map&>(child);
        if (is_trivial(&map)) {
            // A tasklet reading the variable as data reads a copy of the init, as no access node can name
            // the init itself.
            transformations::replace_index_reads(builder, map.root(), map.indvar(), map.init());
            return ChildEdit::splice(map.root());
        }
    }
    return ChildEdit::keep();
}

bool DeadCFGElimination::run_pass(builder::StructuredKRELBuilder& builder,
                                  analysis::AnalysisManager& manager) {
    scf::Sequence& root = builder.subject().root();
    if (root.size() == 0) {
        return false;
    }
    bool changed = false;
    const LoopsLeavingTheirVariable leaving =
        remove_empty_loops_ ? loops_leaving_their_variable(builder, manager) : LoopsLeavingTheirVariable();
    StructuralWorkList work{&root};
    while (!work.empty()) {
        scf::ControlFlowNode* node = take_front(work);
        if (node == nullptr) {
            continue;
        }
        switch (node->element_type()) {
        case ElementType_Sequence: {
            auto& sequence = static_cast<scf::Sequence&>(*node);
            changed |= builder.edit_children(sequence, [&](scf::ControlFlowNode& child) {
                return fold_child(builder, sequence, child, leaving);
            });
            // Only a sequence holds assignment blocks. They are treated here, while the edit has just
            // touched them, rather than taken from the list after the whole level: what the edit decided
            // about them does not depend on it, and nothing after the edit looks at them again.
            for (std::size_t i = 0; i < sequence.size(); ++i) {
                scf::ControlFlowNode& child = sequence.at(i);
                if (child.element_type() == ElementType_AssignmentBlock) {
                    changed |= erase_self_assignments(static_cast<scf::AssignmentBlock&>(child));
                }
            }
            append_nested(sequence, work, false);
            break;
        }
        case ElementType_IfElse: {
            auto& if_else = static_cast<scf::IfElse&>(*node);
            for (std::size_t i = 0; i < if_else.size();) {
                if (symbolic::is_false(if_else.at(i).second)) {
                    builder.remove_case(if_else, i, DebugInfo());
                    changed = true;
                } else {
                    ++i;
                }
            }
            if (if_else.size() > 0 && is_dead(if_else.at(if_else.size() - 1).first)) {
                builder.remove_case(if_else, if_else.size() - 1, DebugInfo());
                changed = true;
            }
            if (if_else.size() == 2 && symbolic::is_negation(if_else.at(0).second, if_else.at(1).second)) {
                if (if_else.at(1).first.size() == 0) {
                    builder.remove_case(if_else, 1, DebugInfo());
                    changed = true;
                } else if (if_else.at(0).first.size() == 0) {
                    builder.remove_case(if_else, 0, DebugInfo());
                    changed = true;
                }
            }
            append_nested(if_else, work);
            break;
        }
        default:
            append_nested(*node, work);
            break;
        }
    }
    return changed;
}

}  // namespace krel::passes
