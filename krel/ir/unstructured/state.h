// The vertices of the unstructured form. A state runs its data-flow graph when control reaches it; a
// return state ends the function, returning a container's value, a literal of a given type, or nothing.
// The owning KREL creates each state with its graph vertex and keeps it keyed by that vertex.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/element.h"
#include "krel/ir/graph/graph.h"
#include "krel/ir/types/type.h"

namespace krel::control_flow {

class State : public Element {
public:
    // The data-flow graph starts empty, with this state as its owning element.
    State(std::uint64_t element_id, const DebugInfo& debug_info, graph::Vertex vertex);
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    ElementType element_type() const override { return ElementType_State; }
    // Validates the data-flow graph.
    void validate(const Function& function) const override;
    // Substitutes throughout the data-flow graph.
    void replace(symbolic::Expression old_expression, symbolic::Expression new_expression) override;
    using Element::replace;

    graph::Vertex vertex() const { return vertex_; }
    data_flow::DataFlowGraph& dataflow() { return dataflow_; }
    const data_flow::DataFlowGraph& dataflow() const { return dataflow_; }

private:
    graph::Vertex vertex_;
    data_flow::DataFlowGraph dataflow_;
};

class ReturnState : public State {
public:
    // A data return: data names the returned container, or is empty for a return without a value.
    ReturnState(std::uint64_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                const std::string& data);
    // A constant return: data is the literal's text; keeps a clone of the type.
    ReturnState(std::uint64_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                const std::string& data, const types::IType& type);

    // Besides the data-flow graph: no transition may leave the state in its KREL (the function validated
    // against must be that KREL), a data return names a container, a constant does not look like one.
    void validate(const Function& function) const override;
    // Also renames the returned container (or literal) when its text is that of the old expression.
    void replace(symbolic::Expression old_expression, symbolic::Expression new_expression) override;
    using Element::replace;

    const std::string& data() const { return data_; }
    // Null for a data return.
    const types::IType* type() const { return type_.get(); }
    bool is_data() const { return type_ == nullptr; }
    bool is_constant() const { return type_ != nullptr; }

private:
    std::string data_;
    std::unique_ptr<types::IType> type_;
};

}  // namespace krel::control_flow
