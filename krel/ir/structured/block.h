// The two leaf nodes that do work: a block holds one data-flow graph (the computation), an assignment
// block sets integer symbols to expressions (the induction variables and sizes later code reads).
#pragma once

#include <cstddef>
#include <memory>
#include <unordered_map>

#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/structured/control_flow_node.h"

namespace krel::structured_control_flow {

class Block : public ControlFlowNode {
public:
    // With an empty graph whose parent is the new block.
    Block(std::uint64_t element_id, const DebugInfo& debug_info, ControlFlowNode* parent);

    ElementType element_type() const override { return ElementType_Block; }
    // The graph, then that the graph names this block as its parent.
    void validate(const Function& function) const override;
    void replace(symbolic::Expression old_expression, symbolic::Expression new_expression) override;
    void replace(const symbolic::ExpressionMap& replacements) override;
    bool accept(visitor::ActualStructuredKRELVisitor& visitor) override;

    data_flow::DataFlowGraph& dataflow() { return *dataflow_; }
    const data_flow::DataFlowGraph& dataflow() const { return *dataflow_; }

protected:
    friend class builder::StructuredKRELBuilder;

    std::unique_ptr<data_flow::DataFlowGraph> dataflow_;
};

// At most one expression per symbol; keys compare structurally.
using Assignments =
    std::unordered_map<symbolic::Symbol, symbolic::Expression, symcore::RCPBasicHash, symcore::RCPBasicKeyEq>;

class AssignmentBlock : public ControlFlowNode {
public:
    AssignmentBlock(std::uint64_t element_id, const DebugInfo& debug_info, ControlFlowNode* parent);
    AssignmentBlock(std::uint64_t element_id, const DebugInfo& debug_info, ControlFlowNode* parent,
                    const Assignments& assignments);

    ElementType element_type() const override { return ElementType_AssignmentBlock; }
    // Both sides must be integer (the right side may also read pointers), looked through references.
    void validate(const Function& function) const override;
    // Renaming a symbol also moves its assignment to the new name; right-hand sides are substituted.
    void replace(symbolic::Expression old_expression, symbolic::Expression new_expression) override;
    void replace(const symbolic::ExpressionMap& replacements) override;
    bool accept(visitor::ActualStructuredKRELVisitor& visitor) override;

    Assignments& assignments() { return assignments_; }
    const Assignments& assignments() const { return assignments_; }
    bool empty() const { return assignments_.empty(); }
    std::size_t size() const { return assignments_.size(); }

    // Assigns only a symbol that has no assignment yet; false (and no change) otherwise.
    bool add_if_not_overwritten(const symbolic::Symbol& symbol, const symbolic::Expression& expression);

private:
    Assignments assignments_;
};

}  // namespace krel::structured_control_flow
