/*
 * Passes work on a loop down to its body: validating a while or replacing symbols in it goes
 * straight to the sequence it owns, as the loop holds no condition or other expression of its own.
 * The two jumps hold no expressions either, so the same calls do nothing on them. In a traversal
 * each node hands itself to the visitor and returns the visitor's bool unchanged.
 */
#include "krel/ir/structured/while.h"

#include "krel/ir/visitor/structured_krel_visitor.h"

namespace krel::structured_control_flow {

// A loop made with id 7 gets a body with id 8, so a caller that numbers elements itself must skip
// 8 too.
While::While(std::uint64_t element_id, const DebugInfo& debug_info, ControlFlowNode* parent)
    : ControlFlowNode(element_id, debug_info, parent),
      root_(std::make_unique<Sequence>(element_id + 1, debug_info, this)) {}

void While::validate(const Function& function) const {
    root_->validate(function);
}

void While::replace(symbolic::Expression old_expression, symbolic::Expression new_expression) {
    root_->replace(old_expression, new_expression);
}

void While::replace(const symbolic::ExpressionMap& replacements) {
    root_->replace(replacements);
}

// Here *this has the static type While, which selects the visitor's overload; inheriting one
// shared accept would lose that.
bool While::accept(visitor::ActualStructuredKRELVisitor& visitor) {
    return visitor.visit(*this);
}

Break::Break(std::uint64_t element_id, const DebugInfo& debug_info, ControlFlowNode* parent)
    : ControlFlowNode(element_id, debug_info, parent) {}

void Break::validate(const Function&) const {}

void Break::replace(symbolic::Expression, symbolic::Expression) {}

void Break::replace(const symbolic::ExpressionMap&) {}

bool Break::accept(visitor::ActualStructuredKRELVisitor& visitor) {
    return visitor.visit(*this);
}

Continue::Continue(std::uint64_t element_id, const DebugInfo& debug_info, ControlFlowNode* parent)
    : ControlFlowNode(element_id, debug_info, parent) {}

void Continue::validate(const Function&) const {}

void Continue::replace(symbolic::Expression, symbolic::Expression) {}

void Continue::replace(const symbolic::ExpressionMap&) {}

bool Continue::accept(visitor::ActualStructuredKRELVisitor& visitor) {
    return visitor.visit(*this);
}

}  // namespace krel::structured_control_flow
