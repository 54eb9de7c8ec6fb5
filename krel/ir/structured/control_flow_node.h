// The nodes of a structured function's body: a tree of sequences, branches and loops whose leaves are
// blocks of data flow, symbol assignments and jumps. Every node is an element of its function, knows the
// node that holds it and is created, moved and removed only by the structured builder.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>

#include "krel/ir/debug_info.h"
#include "krel/ir/element.h"
#include "krel/symbolic/symbolic.h"

namespace krel::builder {
class StructuredKRELBuilder;
}

namespace krel::visitor {
class ActualStructuredKRELVisitor;
}

namespace krel::structured_control_flow {

class ControlFlowNode : public Element {
public:
    ControlFlowNode(std::uint64_t element_id, const DebugInfo& debug_info, ControlFlowNode* parent);
    ControlFlowNode(const ControlFlowNode&) = delete;
    ControlFlowNode& operator=(const ControlFlowNode&) = delete;

    // Calls the one visit operation of the visitor that matches the node's class.
    virtual bool accept(visitor::ActualStructuredKRELVisitor& visitor) = 0;

    // The enclosing node: the sequence that holds it, the branching IfElse of a case, the loop of a body;
    // null for the root of a function.
    ControlFlowNode* get_parent() { return parent_; }
    const ControlFlowNode* get_parent() const { return parent_; }

    // The ancestors of the node, nearest first; empty for a root.
    static std::list<ControlFlowNode*> parent_chain(ControlFlowNode& node);

protected:
    friend class builder::StructuredKRELBuilder;

    ControlFlowNode* parent_;

private:
    friend class Sequence;

    // Where the node stood among its sequence's children when the sequence last searched them: a guess
    // that the sequence checks before it searches again, so that asking a large sequence for the
    // positions of many children costs one search, not one each. Atomic because readers of one tree may
    // ask from several threads.
    mutable std::atomic<std::size_t> position_hint_{0};
};

// Exactly the relations, connectives and truth values of the symbolic library; null is none of them.
bool is_boolean_expression(const symbolic::Condition& condition);

}  // namespace krel::structured_control_flow
