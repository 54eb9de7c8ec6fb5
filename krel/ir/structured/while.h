// The unbounded loop and the two jumps out of a loop's current iteration. A while runs its body until
// a break leaves it; the body's element id is the loop's plus one, which the builder reserves.
#pragma once

#include <memory>

#include "krel/ir/structured/sequence.h"

namespace krel::structured_control_flow {

class While : public ControlFlowNode {
public:
    // Creates the body with element id element_id + 1, the same debug information and this loop as parent.
    While(std::uint64_t element_id, const DebugInfo& debug_info, ControlFlowNode* parent);

    ElementType element_type() const override { return ElementType_While; }
    void validate(const Function& function) const override;
    void replace(symbolic::Expression old_expression, symbolic::Expression new_expression) override;
    void replace(const symbolic::ExpressionMap& replacements) override;
    bool accept(visitor::ActualStructuredKRELVisitor& visitor) override;

    Sequence& root() { return *root_; }
    const Sequence& root() const { return *root_; }

protected:
    friend class builder::StructuredKRELBuilder;

    std::unique_ptr<Sequence> root_;
};

// Neither jump is checked to stand inside a loop.
class Break : public ControlFlowNode {
public:
    Break(std::uint64_t element_id, const DebugInfo& debug_info, ControlFlowNode* parent);

    ElementType element_type() const override { return ElementType_Break; }
    void validate(const Function& function) const override;
    void replace(symbolic::Expression old_expression, symbolic::Expression new_expression) override;
    void replace(const symbolic::ExpressionMap& replacements) override;
    bool accept(visitor::ActualStructuredKRELVisitor& visitor) override;
};

class Continue : public ControlFlowNode {
public:
    Continue(std::uint64_t element_id, const DebugInfo& debug_info, ControlFlowNode* parent);

    ElementType element_type() const override { return ElementType_Continue; }
    void validate(const Function& function) const override;
    void replace(symbolic::Expression old_expression, symbolic::Expression new_expression) override;
    void replace(const symbolic::ExpressionMap& replacements) override;
    bool accept(visitor::ActualStructuredKRELVisitor& visitor) override;
};

}  // namespace krel::structured_control_flow
