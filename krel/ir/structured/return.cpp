/*
 * Holds what a function returns as text, with the presence of a type telling a literal from a
 * container name; validation is left to the function, which gets both.
 */
#include "krel/ir/structured/return.h"

#include "krel/ir/exceptions.h"
#include "krel/ir/function.h"
#include "krel/ir/visitor/structured_krel_visitor.h"

namespace krel::structured_control_flow {

Return::Return(std::uint64_t element_id, const DebugInfo& debug_info, ControlFlowNode* parent,
               const std::string& data)
    : ControlFlowNode(element_id, debug_info, parent), data_(data) {}

Return::Return(std::uint64_t element_id, const DebugInfo& debug_info, ControlFlowNode* parent,
               const std::string& data, const types::IType& type)
    : ControlFlowNode(element_id, debug_info, parent), data_(data), type_(type.clone()) {}

void Return::validate(const Function& function) const {
    function.validate_returned(data_, type());
}

void Return::replace(symbolic::Expression old_expression, symbolic::Expression new_expression) {
    // The container is a plain name, so expressions are compared by their printed text: replacing
    // i by j turns "i" into "j". The is_data test keeps a literal "0" unchanged when 0 is
    // replaced.
    if (is_data() && data_ == symcore::str(*old_expression)) {
        data_ = symcore::str(*new_expression);
    }
}

bool Return::accept(visitor::ActualStructuredKRELVisitor& visitor) {
    return visitor.visit(*this);
}

}  // namespace krel::structured_control_flow
