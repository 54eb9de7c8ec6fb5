// What is known about the integer symbols wherever a control-flow node runs: the global and declared
// assumptions, the bounds that enclosing counted loops put on their induction variables and, for private
// instances, the facts that enclosing branch conditions give. Every later legality decision reads these
// tables, so a fact is kept only where it holds at every point of its scope; the function's parameters
// (arguments that never change) come with them.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "krel/analysis/analysis.h"
#include "krel/ir/structured/control_flow_node.h"
#include "krel/symbolic/assumptions.h"
#include "krel/symbolic/symbolic.h"

namespace krel::structured_control_flow {
class StructuredLoop;
}

namespace krel::analysis {

class Users;

class AssumptionsAnalysis : public Analysis {
public:
    // Branch conditions are ignored: the instance the manager builds.
    explicit AssumptionsAnalysis(StructuredKREL& krel);
    // With use_conditions, the branches of every if/else become scopes refined by their conditions'
    // comparisons of integer values (integer_values.h); one that reads a floating-point value or a number
    // that is no integer gives no fact. Such an instance is built, run and owned by its caller and never
    // sees the manager's global assumptions.
    AssumptionsAnalysis(StructuredKREL& krel, bool use_conditions);
    ~AssumptionsAnalysis() override;

    // Recomputes everything from the current function; fetches Users from the manager.
    void run(AnalysisManager& manager) override;
    std::string name() const override { return "AssumptionsAnalysis"; }

    // The table in effect at the node: with the function's declared assumptions merged in (true) or
    // without (false). A node the last run did not reach gets an empty table. Valid until the next run.
    // The full table of a scope is built on its first request, so even reads are for one thread at a time.
    const symbolic::Assumptions& get(const structured_control_flow::ControlFlowNode& node,
                                     bool with_function_assumptions) const;
    // The record of the symbol in the table get(node, false) gives, or null when it has none, found
    // without building that table: a lookup costs the depth of the scopes around the node.
    const symbolic::Assumption* find(const structured_control_flow::ControlFlowNode& node,
                                     const symbolic::Symbol& symbol) const;

    // The scalar arguments never written and the pointer arguments never re-pointed.
    const symbolic::SymbolSet& parameters() const { return parameters_; }
    bool is_parameter(const symbolic::Symbol& symbol) const;
    // InvalidKRELException for the names the symbol constructor refuses.
    bool is_parameter(const std::string& name) const;

    // The symbols that a unit clause (<, <= or ==) of the condition bounds on its own; empty when the
    // condition cannot be brought into clauses.
    static symbolic::SymbolSet per_symbol_refined_symbols(const symbolic::Condition& condition);

    // The full table at the node restricted to the given symbols and, transitively, to every symbol their
    // facts mention: all that bounds over those symbols can look up, without copying the whole table.
    symbolic::Assumptions reachable_full_table(const structured_control_flow::ControlFlowNode& node,
                                               const symbolic::SymbolSet& symbols) const;

private:
    friend class MemoryLayoutAnalysis;

    using Tables = std::unordered_map<const structured_control_flow::ControlFlowNode*, symbolic::Assumptions>;
    // A scope keeps only the records it adds or refines, each already merged with what the enclosing
    // scopes say of its symbol, and links to the scope it refines: sibling scopes share the enclosing
    // tables instead of each holding a copy of them.
    struct ScopeFacts {
        const structured_control_flow::ControlFlowNode* outer = nullptr;
        symbolic::Assumptions own;
    };

    void determine_parameters(AnalysisManager& manager);
    // `scope` is the node whose tables are in effect at `node`.
    void traverse(structured_control_flow::ControlFlowNode& node,
                  const structured_control_flow::ControlFlowNode& scope);
    void traverse_structured_loop(structured_control_flow::StructuredLoop* loop,
                                  const structured_control_flow::ControlFlowNode& scope);
    void traverse_branches(structured_control_flow::ControlFlowNode& if_else,
                           const structured_control_flow::ControlFlowNode& scope);
    // Makes the scope's facts from its local ones and those of the enclosing scope `outer`.
    void propagate(structured_control_flow::ControlFlowNode& scope, symbolic::Assumptions local,
                   const structured_control_flow::ControlFlowNode& outer);
    // The symbol's record in the scope's plain table, or null.
    const symbolic::Assumption* find_in_scope(const structured_control_flow::ControlFlowNode& scope,
                                              const symbolic::Symbol& symbol) const;
    // The scope's whole plain table, built on its first request: its own records first, then those of the
    // enclosing table it does not refine, in that table's order.
    const symbolic::Assumptions& plain_table(const structured_control_flow::ControlFlowNode& scope) const;
    void propagate_ref(structured_control_flow::ControlFlowNode& node,
                       const structured_control_flow::ControlFlowNode& scope);

    // A scope's full table differs from its plain one only by what the declared assumptions add at the
    // root, with the lowest precedence: it is built from the two on its first request.
    const symbolic::Assumptions& full_table(const structured_control_flow::ControlFlowNode& scope) const;

    // ---- Where symbols change ----
    // Numbers the tree in pre-order and files every write and re-pointing of a container under the
    // position of the node that makes it, so that "written inside this subtree" is one binary search.
    void index_writes();
    bool written_in(const std::string& name, const structured_control_flow::ControlFlowNode& scope) const;
    bool mentions_written(const symbolic::Expression& e,
                          const structured_control_flow::ControlFlowNode& scope) const;
    // Drops from a scope's derived facts every fact that a write inside the scope can invalidate: all
    // facts of a symbol written there (its update map stays) and every bound or constraint mentioning one.
    void keep_facts_valid_in(const structured_control_flow::ControlFlowNode& scope,
                             symbolic::Assumptions& local) const;

    // The facts of every scope; whole plain and full tables as they are asked for.
    std::unordered_map<const structured_control_flow::ControlFlowNode*, ScopeFacts> scope_facts_;
    mutable Tables scope_tables_;
    mutable Tables scope_tables_full_;
    // For every node reached, the scope whose tables are in effect there.
    std::unordered_map<const structured_control_flow::ControlFlowNode*,
                       const structured_control_flow::ControlFlowNode*>
        node_scopes_;
    // What the function's declared assumptions add to the root's plain table: a symbol with a global
    // assumption gets only the declared bounds, any other the whole declared record.
    symbolic::Assumptions declared_;
    symbolic::SymbolSet parameters_;
    Users* users_ = nullptr;
    bool use_conditions_;

    // Pre-order position and end of the subtree of every node.
    std::unordered_map<const structured_control_flow::ControlFlowNode*, std::pair<std::size_t, std::size_t>>
        positions_;
    // Per container, the sorted positions of the nodes that write or re-point it.
    std::unordered_map<std::string, std::vector<std::size_t>> writes_at_;
    // Scalars whose address is taken: they may change through the alias anywhere.
    std::unordered_set<std::string> escaped_;
};

}  // namespace krel::analysis
