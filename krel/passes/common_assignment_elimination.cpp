#include "krel/passes/common_assignment_elimination.h"

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/structured/block.h"
#include "krel/passes/structural_walk.h"
#include "krel/symbolic/symbolic.h"

namespace krel::passes {

namespace scf = structured_control_flow;

namespace cae {

// The assignment block that ends the branch, null when it ends otherwise or is empty.
const scf::AssignmentBlock* last_assignments(const scf::Sequence& branch) {
    if (branch.size() == 0 || branch.at(branch.size() - 1).element_type() != ElementType_AssignmentBlock) {
        return nullptr;
    }
    return &static_cast<const scf::AssignmentBlock&>(branch.at(branch.size() - 1));
}

bool reads_any_assigned(const symbolic::Expression& e, const scf::AssignmentBlock& block) {
    for (const auto& atom : symbolic::atoms(e)) {
        if (block.assignments().count(atom) > 0) {
            return true;
        }
    }
    return false;
}

bool mentions_any(const symbolic::Expression& e, const scf::Assignments& common) {
    for (const auto& [symbol, value] : common) {
        if (symbolic::uses(e, symbol)) {
            return true;
        }
    }
    return false;
}

// The assignments with which every branch ends, equal in all of them and safe to restate after the
// if/else; empty when there are none.
scf::Assignments common_assignments(const scf::IfElse& if_else) {
    scf::Assignments common;
    if (if_else.size() < 2 || !if_else.is_surely_complete()) {
        return common;
    }
    std::vector<const scf::AssignmentBlock*> ends;
    for (std::size_t j = 0; j < if_else.size(); ++j) {
        const scf::AssignmentBlock* end = last_assignments(if_else.at(j).first);
        if (end == nullptr || end->empty()) {
            return common;
        }
        ends.push_back(end);
    }
    for (const auto& [symbol, value] : ends.front()->assignments()) {
        bool shared = true;
        for (const scf::AssignmentBlock* end : ends) {
            const auto it = end->assignments().find(symbol);
            if (it == end->assignments().end() || !symbolic::eq(it->second, value) ||
                reads_any_assigned(value, *end)) {
                shared = false;
                break;
            }
        }
        if (shared) {
            common.emplace(symbol, value);
        }
    }
    return common;
}

// Child i of the sequence is an if/else; true when an assignment was restated after it.
bool restate_after(builder::StructuredKRELBuilder& builder, scf::Sequence& sequence, std::size_t i) {
    const scf::Assignments common = common_assignments(static_cast<const scf::IfElse&>(sequence.at(i)));
    if (common.empty()) {
        return false;
    }
    if (i + 1 < sequence.size() && sequence.at(i + 1).element_type() == ElementType_AssignmentBlock) {
        auto& next = static_cast<scf::AssignmentBlock&>(sequence.at(i + 1));
        bool clash = false;
        for (const auto& [symbol, value] : next.assignments()) {
            clash = clash || mentions_any(value, common);
        }
        if (!clash) {
            bool inserted = false;
            for (const auto& [symbol, value] : common) {
                inserted |= next.add_if_not_overwritten(symbol, value);
            }
            return inserted;
        }
    }
    builder.add_assignments_at(sequence, static_cast<int>(i + 1), common, sequence.debug_info());
    return true;
}

}  // namespace cae

bool CommonAssignmentElimination::run_pass(builder::StructuredKRELBuilder& builder,
                                           analysis::AnalysisManager&) {
    return sweep_sequences(builder.subject().root(), [&](scf::Sequence& sequence) {
        bool changed = false;
        for (std::size_t i = 0; i < sequence.size(); ++i) {
            if (sequence.at(i).element_type() == ElementType_IfElse) {
                changed |= cae::restate_after(builder, sequence, i);
            }
        }
        return changed;
    });
}

}  // namespace krel::passes
