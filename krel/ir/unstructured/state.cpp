/*
 * Hands validation and substitution on a state to its data-flow graph, and for a return state also
 * checks and renames what it returns. The ReturnState overrides call the State versions first, so
 * an error in the graph is reported before one in the return value.
 */
#include "krel/ir/unstructured/state.h"

#include "krel/ir/exceptions.h"
#include "krel/ir/unstructured/krel.h"

namespace krel::control_flow {

State::State(std::uint64_t element_id, const DebugInfo& debug_info, graph::Vertex vertex)
    : Element(element_id, debug_info), vertex_(vertex), dataflow_(this) {}

void State::validate(const Function& function) const {
    dataflow_.validate(function);
}

void State::replace(symbolic::Expression old_expression, symbolic::Expression new_expression) {
    dataflow_.replace(old_expression, new_expression);
}

ReturnState::ReturnState(std::uint64_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                         const std::string& data)
    : State(element_id, debug_info, vertex), data_(data) {}

ReturnState::ReturnState(std::uint64_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                         const std::string& data, const types::IType& type)
    : State(element_id, debug_info, vertex), data_(data), type_(type.clone()) {}

void ReturnState::validate(const Function& function) const {
    State::validate(function);

    // Whether transitions leave the state is a fact of the state graph, which only a KREL has.
    const auto* owner = dynamic_cast<const KREL*>(&function);
    // The cast gives null for any function that is not a KREL, so this test must come before owner
    // is used below.
    if (owner == nullptr) {
        throw InvalidKRELException("ReturnState must be validated against the KREL that owns it");
    }
    if (owner->out_degree(*this) > 0) {
        throw InvalidKRELException("ReturnState must not have outgoing transitions");
    }

    // type() is null for a data return, so both kinds of return go through this one call.
    function.validate_returned(data_, type());
}

void ReturnState::replace(symbolic::Expression old_expression, symbolic::Expression new_expression) {
    State::replace(old_expression, new_expression);
    // The whole text must match: replacing i by j turns the data i into j but leaves i1 alone.
    // type_ is untouched, so a data return stays a data return.
    if (data_ == old_expression->__str__()) {
        data_ = new_expression->__str__();
    }
}

}  // namespace krel::control_flow
