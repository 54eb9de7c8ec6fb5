// A branch: guarded cases, each a sequence with its condition. The cases are tried in order, so a case
// is taken when its condition holds; `is_complete` tells whether some case is always taken.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "krel/ir/structured/sequence.h"

namespace krel::structured_control_flow {

class IfElse : public ControlFlowNode {
public:
    IfElse(std::uint64_t element_id, const DebugInfo& debug_info, ControlFlowNode* parent);

    ElementType element_type() const override { return ElementType_IfElse; }
    // The cases first, then the conditions, then that there are as many of each.
    void validate(const Function& function) const override;
    // Case by case: the sequence, then its condition.
    void replace(symbolic::Expression old_expression, symbolic::Expression new_expression) override;
    void replace(const symbolic::ExpressionMap& replacements) override;
    bool accept(visitor::ActualStructuredKRELVisitor& visitor) override;

    std::size_t size() const { return cases_.size(); }
    // Case `index` with its condition; std::out_of_range unless both exist.
    std::pair<Sequence&, const symbolic::Condition&> at(std::size_t index);
    std::pair<const Sequence&, const symbolic::Condition&> at(std::size_t index) const;
    // The position of that very case sequence, -1 when it is none of them.
    int index(const Sequence& branch) const;

    // The conditions together cover every value of their symbols (as far as the symbolic tautology test
    // can show it). CNFException when the disjunction cannot be brought into clauses.
    bool is_complete() const;
    // is_complete, with an undecidable disjunction counted as incomplete: the answer for analyses, to
    // which a path too many only withholds a fact, while a missing one would claim a wrong one.
    bool is_surely_complete() const;

protected:
    friend class builder::StructuredKRELBuilder;

    std::vector<std::unique_ptr<Sequence>> cases_;
    std::vector<symbolic::Condition> conditions_;
};

}  // namespace krel::structured_control_flow
