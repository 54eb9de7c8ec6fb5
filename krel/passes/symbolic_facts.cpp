/*
 * Reduces each question about a condition or an expression to one test: is there a lower bound
 * that is at least a given integer. A caller first collects assumptions with facts_at and hands
 * them to provably_holds or provably_non_negative, which both rest on lower_bound_at_least. A path
 * that finds no proof returns false.
 */
#include "krel/passes/symbolic_facts.h"

#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/assumptions_analysis.h"
#include "krel/ir/function.h"
#include "krel/symbolic/bound_analysis.h"

namespace krel::passes {

namespace symbolic_facts_detail {

// The lower bound is tried with the assumptions' tight bounds and with their bound sets.
bool lower_bound_at_least(const symbolic::Expression& e, long least,
                          const symbolic::Assumptions& assumptions) {
    if (symcore::is_a<symcore::Integer>(*e)) {
        return symbolic::is_true(symbolic::Ge(e, symbolic::integer(least)));
    }
    const symbolic::SymbolSet parameters;
    for (const bool tight : {true, false}) {
        symbolic::BoundAnalysis bounds(parameters, assumptions, tight);
        // One success is enough; a null bound only moves the search on to the next setting.
        const symbolic::Expression lower = bounds.lower_bound(e);
        if (lower != nullptr && symbolic::is_true(symbolic::Ge(lower, symbolic::integer(least)))) {
            return true;
        }
    }
    return false;
}

}  // namespace symbolic_facts_detail

symbolic::Assumptions facts_at(analysis::AnalysisManager& manager, const Function& function,
                               const structured_control_flow::ControlFlowNode& node,
                               const symbolic::SymbolSet& symbols) {
    symbolic::Assumptions result;
    const analysis::AssumptionsAnalysis& local = manager.get<analysis::AssumptionsAnalysis>();
    const symbolic::Assumptions& declared = function.assumptions();
    std::vector<symbolic::Symbol> pending(symbols.begin(), symbols.end());
    while (!pending.empty()) {
        const symbolic::Symbol s = pending.back();
        pending.pop_back();
        // Facts can mention each other, as when the bound of i names n and the bound of n names i.
        // Skipping symbols already recorded is what ends the loop on such a cycle.
        if (result.count(s) != 0) {
            continue;
        }
        // The two sources are not merged: an entry found at the node hides the declared one
        // entirely. A symbol with neither is left out of the result.
        const symbolic::Assumption* found = local.find(node, s);
        if (found == nullptr) {
            const auto known = declared.find(s);
            if (known == declared.end()) {
                continue;
            }
            found = &known->second;
        }
        const symbolic::Assumption& facts = result.emplace(s, *found).first->second;
        for (const symbolic::Symbol& atom : symbolic::mentioned_symbols(facts)) {
            pending.push_back(atom);
        }
    }
    return result;
}

bool provably_holds(const symbolic::Condition& condition, const symbolic::Assumptions& assumptions) {
    if (condition == nullptr) {
        return false;
    }
    if (symbolic::is_true(condition)) {
        return true;
    }
    if (symcore::is_a<symcore::And>(*condition)) {
        for (const auto& part : condition->get_args()) {
            if (!provably_holds(symcore::rcp_static_cast<const symcore::Boolean>(part), assumptions)) {
                return false;
            }
        }
        return true;
    }
    const bool strict = symcore::is_a<symcore::StrictLessThan>(*condition);
    if (strict || symcore::is_a<symcore::LessThan>(*condition)) {
        const auto& relation = symcore::down_cast<const symcore::Relational&>(*condition);
        // Over integers a < b is the same as b - a >= 1, and a <= b the same as b - a >= 0.
        // Expanding lets common terms cancel: for n + 1 < n + 3 the gap is the constant 2, which
        // passes without any assumption about n.
        const symbolic::Expression gap =
            symbolic::expand(symbolic::sub(relation.get_arg2(), relation.get_arg1()));
        return symbolic_facts_detail::lower_bound_at_least(gap, strict ? 1 : 0, assumptions);
    }
    return false;
}

bool provably_non_negative(const symbolic::Expression& e, const symbolic::Assumptions& assumptions) {
    return e != nullptr && symbolic_facts_detail::lower_bound_at_least(e, 0, assumptions);
}

}  // namespace krel::passes
