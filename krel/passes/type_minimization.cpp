/*
 * Works in three steps per block or for loop: gather the truncation calls by their form alone,
 * prove them one by one against the bounds at that node, then substitute the proven ones. The
 * accept overloads share NodeBounds, which holds the bounds and the proven pairs for one node and
 * is discarded with it. Both return before writing to the tree when no call is found or none is
 * proven.
 */
#include "krel/passes/type_minimization.h"

#include <unordered_map>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/assumptions_analysis.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/passes/symbolic_facts.h"
#include "symcore/functions.h"

namespace krel::passes {

namespace scf = structured_control_flow;

namespace type_minimization_detail {

using Replacements = std::unordered_map<symbolic::Expression, symbolic::Expression,
                                        symbolic::BoundAnalysis::BasicHash, symbolic::BoundAnalysis::BasicEq>;

// The calls of trunc_i32 anywhere in e, in the order of the expression set.
void collect_truncations(const symbolic::Expression& e, symbolic::ExpressionSet& found) {
    if (symcore::is_a<symcore::FunctionSymbol>(*e)) {
        const auto& call = symcore::down_cast<const symcore::FunctionSymbol&>(*e);
        // A call without arguments is not gathered, as the users of the set take the first
        // argument unchecked.
        if (call.get_name() == "trunc_i32" && !call.get_vec().empty()) {
            found.insert(e);
        }
    }
    // The walk also enters the argument of a truncation: trunc_i32(trunc_i32(i) + 1) yields both
    // calls, and each must be proven on its own.
    for (const symbolic::Expression& argument : e->get_args()) {
        collect_truncations(argument, found);
    }
}

// The bounds at a node, built from the assumptions in effect there; lower and upper as the safety test
// reads them.
struct NodeBounds {
    NodeBounds(analysis::AnalysisManager& manager, const Function& function, const scf::ControlFlowNode& node,
               const symbolic::ExpressionSet& calls)
        : assumptions(facts_at(manager, function, node, arguments(calls))),
          lower(parameters, assumptions, true), upper(parameters, assumptions, false) {}

    // The symbols of the calls' arguments, for the facts about them.
    static symbolic::SymbolSet arguments(const symbolic::ExpressionSet& calls) {
        symbolic::SymbolSet all;
        for (const symbolic::Expression& call : calls) {
            const symbolic::SymbolSet atoms = symbolic::atoms(call->get_args().front());
            all.insert(atoms.begin(), atoms.end());
        }
        return all;
    }

    // Members are initialized in declaration order, so these two must stay above the analyses
    // whose constructors take them. The parameter set is left empty.
    const symbolic::SymbolSet parameters;
    const symbolic::Assumptions assumptions;
    symbolic::BoundAnalysis lower;
    symbolic::BoundAnalysis upper;
    Replacements replacements;

    void collect(const symbolic::Expression& e) {
        symbolic::ExpressionSet calls;
        collect_truncations(e, calls);
        for (const symbolic::Expression& call : calls) {
            // A call proven in an earlier dimension or memlet is not tested again; one that failed
            // is tested each time it is met.
            if (replacements.count(call) == 0) {
                const symbolic::Expression x = call->get_args().front();
                if (TypeMinimization::is_safe_trunc(x, lower, upper)) {
                    replacements.emplace(call, x);
                }
            }
        }
    }

    symbolic::Expression substitute(symbolic::Expression e) const {
        // Each pair works on the result of the one before, so a truncation brought in by a
        // replacement can still go in a later step.
        for (const auto& [call, x] : replacements) {
            e = symbolic::subs(e, call, x);
        }
        return e;
    }
};

}  // namespace type_minimization_detail

TypeMinimization::TypeMinimization(builder::StructuredKRELBuilder& builder,
                                   analysis::AnalysisManager& analysis_manager)
    : NonStoppingStructuredKRELVisitor(builder, analysis_manager) {}

bool TypeMinimization::is_safe_trunc(const symbolic::Expression& x, symbolic::BoundAnalysis& lower,
                                     symbolic::BoundAnalysis& upper) {
    // No bound at all counts as unsafe, like a negative one. If x is bounded by 1 and 100, both
    // tests pass; with a lower bound of -1 the call stays and the upper bound is not computed.
    const symbolic::Expression l = lower.lower_bound(x);
    if (l == nullptr || !symbolic::is_true(symbolic::Ge(l, symbolic::zero()))) {
        return false;
    }
    const symbolic::Expression u = upper.upper_bound(x);
    return u != nullptr && symbolic::is_true(symbolic::Le(u, symbolic::integer(2147483647)));
}

bool TypeMinimization::accept(scf::Block& block) {
    data_flow::DataFlowGraph& graph = block.dataflow();
    // The calls of all memlets are pooled so that one set of bounds, covering the symbols of all
    // their arguments, serves the whole block.
    symbolic::ExpressionSet calls;
    for (const data_flow::Memlet& memlet : graph.edges()) {
        for (const symbolic::Expression& dimension : memlet.subset()) {
            type_minimization_detail::collect_truncations(dimension, calls);
        }
    }
    // The assumptions at a node cost a table of their own: only asked for where there is a truncation.
    if (calls.empty()) {
        return false;
    }
    type_minimization_detail::NodeBounds bounds(analysis_manager_, builder_.subject(), block, calls);
    for (const data_flow::Memlet& memlet : graph.edges()) {
        for (const symbolic::Expression& dimension : memlet.subset()) {
            bounds.collect(dimension);
        }
    }
    if (bounds.replacements.empty()) {
        return false;
    }
    for (data_flow::Memlet& memlet : graph.edges()) {
        // The subset is edited as a copy and set as a whole; a memlet without a proven call gets
        // equal expressions back.
        std::vector<symbolic::Expression> subset = memlet.subset();
        for (symbolic::Expression& dimension : subset) {
            dimension = bounds.substitute(dimension);
        }
        memlet.set_subset(subset);
    }
    return true;
}

bool TypeMinimization::accept(scf::For& loop) {
    symbolic::ExpressionSet calls;
    type_minimization_detail::collect_truncations(loop.condition(), calls);
    if (calls.empty()) {
        return false;
    }
    // The bounds are those at the loop node, not at a node of its body.
    type_minimization_detail::NodeBounds bounds(analysis_manager_, builder_.subject(), loop, calls);
    bounds.collect(loop.condition());
    if (bounds.replacements.empty()) {
        return false;
    }
    symbolic::Condition condition = loop.condition();
    // The pairs are applied here directly, since the header needs a Condition and substitute()
    // returns a plain Expression. With n proven, i < trunc_i32(n) becomes i < n.
    for (const auto& [call, x] : bounds.replacements) {
        condition = symbolic::subs(condition, call, x);
    }
    // The header is replaced as a whole, so variable, init and update are handed back unchanged.
    builder_.update_loop(loop, loop.indvar(), condition, loop.init(), loop.update());
    return true;
}

}  // namespace krel::passes
