// Floating-point operations per execution of every control-flow node, as symbolic counts over the
// function's symbols: instrumentation reports a loop's count as its "flop" metric and the scheduler
// weighs loops by it. Counts are exact where loop bounds are known exactly and estimates elsewhere
// (branches count their costliest case, loop indices inside a count are replaced by half their range);
// precise() tells whether any estimate was made. A null count is unknown.
#pragma once

#include <string>
#include <unordered_map>

#include "krel/analysis/analysis.h"
#include "krel/ir/structured/control_flow_node.h"
#include "krel/symbolic/assumptions.h"
#include "krel/symbolic/symbolic.h"

namespace krel::structured_control_flow {
class Sequence;
class Block;
class StructuredLoop;
class IfElse;
class While;
}  // namespace krel::structured_control_flow

namespace krel::analysis {

class FlopAnalysis : public Analysis {
public:
    using Counts = std::unordered_map<const structured_control_flow::ControlFlowNode*, symbolic::Expression>;

    explicit FlopAnalysis(StructuredKREL& krel);

    // Counts every node from scratch. InvalidKRELException "FlopAnalysis: Could not find parent scope of
    // structured loop" for a loop without a parent; the counts stored before stay.
    void run(AnalysisManager& manager) override;
    std::string name() const override { return "FlopAnalysis"; }

    // Null when the node has no entry or its count is unknown.
    symbolic::Expression get(const structured_control_flow::ControlFlowNode* node) const;
    Counts get() const { return flops_; }
    // Whether the node has an entry, also one of unknown count. A loop whose body is unknown, and a
    // block whose library nodes cannot tell their count, have none.
    bool contains(const structured_control_flow::ControlFlowNode* node) const;
    // No count involved an estimate.
    bool precise() const { return precise_; }

    // The count itself when generated code can evaluate it, else null: an infinity or a
    // "dynamic_sizeof" term has no spelling there.
    static symbolic::Expression get_if_valid_for_codegen(symbolic::Expression count);

private:
    symbolic::Expression visit(structured_control_flow::ControlFlowNode& node, AnalysisManager& manager);
    symbolic::Expression visit_sequence(structured_control_flow::Sequence& sequence,
                                        AnalysisManager& manager);
    symbolic::Expression visit_block(structured_control_flow::Block& block, AnalysisManager& manager);
    symbolic::Expression visit_structured_loop(structured_control_flow::StructuredLoop& loop,
                                               AnalysisManager& manager);
    // The loop's count with the symbols fixed in `scope` as parameters.
    symbolic::Expression visit_structured_loop_with_scope(structured_control_flow::StructuredLoop& loop,
                                                          AnalysisManager& manager,
                                                          structured_control_flow::ControlFlowNode& scope,
                                                          symbolic::Expression body);
    symbolic::Expression visit_if_else(structured_control_flow::IfElse& if_else, AnalysisManager& manager);
    symbolic::Expression visit_while(structured_control_flow::While& loop, AnalysisManager& manager);

    // The containers the node uses and never changes: scalars it does not write, pointers and arrays it
    // does not re-point.
    symbolic::SymbolSet get_scope_parameters(const structured_control_flow::ControlFlowNode& node,
                                             AnalysisManager& manager);
    static bool is_parameter_expression(const symbolic::SymbolSet& parameters, const symbolic::Expression& e);
    // The integer bounds and the parameter expressions without "dynamic_sizeof" among the bounds, never
    // an infinity; all the bounds when none qualifies.
    static symbolic::ExpressionSet choose_bounds(const symbolic::SymbolSet& parameters,
                                                 const symbolic::ExpressionSet& bounds);
    // Every loop index in e (a constant symbol with an update in the table) replaced by half the width of
    // its range, an estimate.
    symbolic::Expression replace_loop_indices(const symbolic::SymbolSet& parameters, symbolic::Expression e,
                                              const symbolic::Assumptions& assumptions);

    Counts flops_;
    bool precise_ = true;
};

}  // namespace krel::analysis
