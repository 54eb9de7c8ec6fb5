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
    for (std::size_t i = 0; i < children_.size(); ++i) {
        if (children_[i].get() == &node) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

}  // namespace krel::structured_control_flow
