#include "krel/ir/structured/sequence.h"

#include "krel/ir/visitor/structured_krel_visitor.h"

namespace krel::structured_control_flow {

Sequence::Sequence(std::uint64_t element_id, const DebugInfo& debug_info, ControlFlowNode* parent)
    : ControlFlowNode(element_id, debug_info, parent) {}

Sequence::~Sequence() {
    for (auto& child : children_) {
        child.reset();
    }
}

void Sequence::validate(const Function& function) const {
    for (const auto& child : children_) {
        child->validate(function);
    }
}

void Sequence::replace(symbolic::Expression old_expression, symbolic::Expression new_expression) {
    for (auto& child : children_) {
        child->replace(old_expression, new_expression);
    }
}

void Sequence::replace(const symbolic::ExpressionMap& replacements) {
    for (auto& child : children_) {
        child->replace(replacements);
    }
}

bool Sequence::accept(visitor::ActualStructuredKRELVisitor& visitor) {
    return visitor.visit(*this);
}

int Sequence::index(const ControlFlowNode& node) const {
    const std::size_t hint = node.position_hint_.load(std::memory_order_relaxed);
    // The guess, or one step off it when one child was added or removed in front of the node since.
    // (hint - 1 wraps around at 0 and is then out of range.)
    for (const std::size_t guess : {hint, hint - 1, hint + 1}) {
        if (guess < children_.size() && children_[guess].get() == &node) {
            node.position_hint_.store(guess, std::memory_order_relaxed);
            return static_cast<int>(guess);
        }
    }
    // Edits since the last search moved children further: one search renews every child's guess.
    int found = -1;
    for (std::size_t i = 0; i < children_.size(); ++i) {
        children_[i]->position_hint_.store(i, std::memory_order_relaxed);
        if (children_[i].get() == &node) {
            found = static_cast<int>(i);
        }
    }
    return found;
}

}  // namespace krel::structured_control_flow
