// The transitions of the unstructured form: a guarded edge between two states that, when taken, assigns
// new values to integer symbols. The owning KREL creates each one together with its graph edge.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "krel/ir/element.h"
#include "krel/ir/graph/graph.h"
#include "krel/symbolic/symbolic.h"

namespace krel::control_flow {

class State;

// At most one expression per symbol; keys compare structurally; no defined order.
using Assignments =
    std::unordered_map<symbolic::Symbol, symbolic::Expression, symcore::RCPBasicHash, symcore::RCPBasicKeyEq>;

class InterstateEdge : public Element {
public:
    // src and dst are the states at the ends of edge and must outlive the transition.
    InterstateEdge(std::uint64_t element_id, const DebugInfo& debug_info, const graph::Edge& edge,
                   const State& src, const State& dst, symbolic::Condition condition,
                   const Assignments& assignments);
    InterstateEdge(const InterstateEdge&) = delete;
    InterstateEdge& operator=(const InterstateEdge&) = delete;

    ElementType element_type() const override { return ElementType_InterstateEdge; }
    // Assignments first (integer scalars on the left, integer scalars or pointers on the right), then
    // the condition (present, Boolean, over integer scalars or pointers). The null pointer is allowed
    // wherever a symbol is.
    void validate(const Function& function) const override;
    // Substitutes in the condition and the assigned values; renaming one symbol to another also moves
    // the assignment to it. No other key changes.
    void replace(symbolic::Expression old_expression, symbolic::Expression new_expression) override;
    using Element::replace;

    const graph::Edge& edge() const { return edge_; }
    const State& src() const { return src_; }
    const State& dst() const { return dst_; }
    symbolic::Condition condition() const { return condition_; }
    const Assignments& assignments() const { return assignments_; }
    // Only the constant true counts; a condition that merely always holds does not.
    bool is_unconditional() const;

private:
    graph::Edge edge_;
    const State& src_;
    const State& dst_;
    symbolic::Condition condition_;
    Assignments assignments_;
};

}  // namespace krel::control_flow
