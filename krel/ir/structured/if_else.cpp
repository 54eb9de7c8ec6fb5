/*
 * Keeps a branch as two parallel vectors, where the sequence at one position is guarded by the
 * condition at the same position. Replacement and access by position use one index for both, so an
 * edit has to keep them in step. The completeness tests leave the case bodies aside: they join the
 * conditions into one disjunction and ask the symbolic library whether it holds for all values.
 */
#include "krel/ir/structured/if_else.h"

#include "krel/ir/exceptions.h"
#include "krel/ir/integer_expression_rule.h"
#include "krel/ir/visitor/structured_krel_visitor.h"
#include "krel/symbolic/conjunctive_normal_form.h"

namespace krel::structured_control_flow {

IfElse::IfElse(std::uint64_t element_id, const DebugInfo& debug_info, ControlFlowNode* parent)
    : ControlFlowNode(element_id, debug_info, parent) {}

void IfElse::validate(const Function& function) const {
    for (const auto& branch : cases_) {
        branch->validate(function);
    }
    for (const auto& condition : conditions_) {
        // Tested apart from the next check, which would also refuse a null, so that a null gets
        // its own message.
        if (condition.is_null()) {
            throw InvalidKRELException("IfElse: Conditions cannot be null");
        }
        if (!is_boolean_expression(condition)) {
            throw InvalidKRELException("IfElse: Conditions must be boolean expressions");
        }
        // The prefix is passed as a lambda, so its text is built only if the check calls it.
        validate_integer_expression(function, condition, symbolic::IntegerPlace::condition, [this] {
            return "IfElse #" + std::to_string(element_id()) + ": Condition";
        });
    }
    if (conditions_.size() != cases_.size()) {
        throw InvalidKRELException("IfElse: Number of cases must be equal to number of conditions");
    }
}

void IfElse::replace(symbolic::Expression old_expression, symbolic::Expression new_expression) {
    for (std::size_t i = 0; i < cases_.size(); ++i) {
        cases_[i]->replace(old_expression, new_expression);
        // A reference, so that the assignment below changes the stored condition and not a copy.
        auto& condition = conditions_.at(i);
        condition = symbolic::subs(condition, old_expression, new_expression);
    }
}

void IfElse::replace(const symbolic::ExpressionMap& replacements) {
    for (std::size_t i = 0; i < cases_.size(); ++i) {
        cases_[i]->replace(replacements);
        auto& condition = conditions_.at(i);
        condition = symbolic::subs(condition, replacements);
    }
}

bool IfElse::accept(visitor::ActualStructuredKRELVisitor& visitor) {
    return visitor.visit(*this);
}

std::pair<Sequence&, const symbolic::Condition&> IfElse::at(std::size_t index) {
    // Both halves of the pair are references into this branch, so they must not be used after the
    // case is removed.
    return {*cases_.at(index), conditions_.at(index)};
}

std::pair<const Sequence&, const symbolic::Condition&> IfElse::at(std::size_t index) const {
    return {*cases_.at(index), conditions_.at(index)};
}

int IfElse::index(const Sequence& branch) const {
    for (std::size_t i = 0; i < cases_.size(); ++i) {
        if (cases_[i].get() == &branch) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

bool IfElse::is_complete() const {
    // False is the neutral start for Or; without any cases the disjunction stays false.
    symbolic::Condition disjunction = symbolic::__false__();
    for (const auto& condition : conditions_) {
        disjunction = symbolic::Or(disjunction, condition);
    }
    // Answers early when Or has already folded to true, which avoids the conversion into clauses
    // and the exception it may raise.
    if (symbolic::is_true(disjunction)) {
        return true;
    }
    // A conjunction holds for all values only if each clause does, so one clause that is not shown
    // to be a tautology settles the answer. For x < 5 and 7 <= x, the value x = 5 satisfies
    // neither condition, and the branch is incomplete.
    for (const auto& clause : symbolic::conjunctive_normal_form(disjunction)) {
        if (!symbolic::is_tautology(clause)) {
            return false;
        }
    }
    return true;
}

bool IfElse::is_surely_complete() const {
    try {
        return is_complete();
    } catch (const symbolic::CNFException&) {
        return false;
    }
}

}  // namespace krel::structured_control_flow
