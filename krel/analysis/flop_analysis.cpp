/*
 * Estimates how many floating-point operations each node of the structured tree costs, as a
 * symbolic expression. One recursive walk from the root gives each visitor its children's counts:
 * sequences add them, loops multiply them by a trip count, if/else takes the costliest case. A
 * null expression means unknown and spreads upwards through the enclosing sequences, loops and
 * branches. Trip counts come from the assumptions on the induction variable, and the uses inside a
 * scope decide which symbols are fixed there. A single flag, precise_, covers the whole run and
 * drops to false as soon as a count is estimated or unknown.
 */
#include "krel/analysis/flop_analysis.h"

#include <cstdint>
#include <unordered_set>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/assumptions_analysis.h"
#include "krel/analysis/users.h"
#include "krel/analysis/users_view.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/library_node.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/structured/while.h"
#include "krel/symbolic/polynomials.h"
#include "symcore/infinity.h"
#include "symcore/queries.h"

namespace krel::analysis {

namespace scf = krel::structured_control_flow;
namespace sym = krel::symbolic;

namespace {

// A fused multiply-add does two operations, so it is tested before the range. The range test
// relies on the enumerators from fp_neg to fp_uno being contiguous: a code inserted between them
// costs 1, one placed outside costs 0.
long tasklet_flops(data_flow::TaskletCode code) {
    const auto number = static_cast<std::uint32_t>(code);
    if (code == data_flow::TaskletCode::fp_fma) {
        return 2;
    }
    // The floating-point arithmetic and comparisons; assignments and integer codes cost nothing.
    return number >= static_cast<std::uint32_t>(data_flow::TaskletCode::fp_neg) &&
                   number <= static_cast<std::uint32_t>(data_flow::TaskletCode::fp_uno)
               ? 1
               : 0;
}

// Complex infinity has no sign and so is no bound in either direction; it is not counted here.
bool is_infinite(const sym::Expression& e) {
    return symcore::is_a<symcore::Infty>(*e) && !static_cast<const symcore::Infty&>(*e).is_complex_infinity();
}

// The extreme of a non-empty set, folded with the binary minimum or maximum.
sym::Expression fold(const sym::ExpressionSet& set,
                     sym::Expression (*combine)(sym::Expression, sym::Expression)) {
    // Starting from null spares a neutral element: the first member is taken as it is. An empty
    // set would therefore give null, which callers rule out beforehand.
    sym::Expression result;
    for (const sym::Expression& e : set) {
        result = result.is_null() ? e : combine(result, e);
    }
    return result;
}

}  // namespace

FlopAnalysis::FlopAnalysis(StructuredKREL& krel) : Analysis(krel) {}

void FlopAnalysis::run(AnalysisManager& manager) {
    // Counts are keyed by node address, so those of an earlier run must go before the tree is
    // walked again.
    flops_.clear();
    precise_ = true;
    manager.get<AssumptionsAnalysis>();
    visit(krel_.root(), manager);
}

// Null has two meanings here: the node has no entry, or its entry says that the count is unknown.
// contains() tells the two apart.
sym::Expression FlopAnalysis::get(const scf::ControlFlowNode* node) const {
    const auto it = flops_.find(node);
    return it == flops_.end() ? sym::Expression() : it->second;
}

bool FlopAnalysis::contains(const scf::ControlFlowNode* node) const {
    return flops_.count(node) != 0;
}

// Filters a count before code is generated from it: an unknown count, one with an infinity
// anywhere inside it, or one with a dynamic sizeof becomes null, so the caller has a single case
// to test.
sym::Expression FlopAnalysis::get_if_valid_for_codegen(sym::Expression count) {
    if (count.is_null() || !symcore::atoms<symcore::Infty>(*count).empty() ||
        sym::has_dynamic_sizeof(count)) {
        return sym::Expression();
    }
    return count;
}

// The returned value is the node's share in its parent's count. For a structured loop it can
// differ from the stored entry, which is counted over the loop's own scope.
sym::Expression FlopAnalysis::visit(scf::ControlFlowNode& node, AnalysisManager& manager) {
    switch (node.element_type()) {
    case ElementType_Sequence:
        return visit_sequence(static_cast<scf::Sequence&>(node), manager);
    case ElementType_Block:
        return visit_block(static_cast<scf::Block&>(node), manager);
    case ElementType_For:
    case ElementType_Map:
    case ElementType_Reduce:
        return visit_structured_loop(static_cast<scf::StructuredLoop&>(node), manager);
    case ElementType_IfElse:
        return visit_if_else(static_cast<scf::IfElse&>(node), manager);
    case ElementType_While:
        return visit_while(static_cast<scf::While&>(node), manager);
    case ElementType_Return:
    case ElementType_Break:
    case ElementType_Continue:
    case ElementType_AssignmentBlock:
        // These nodes hold no tasklets or library nodes, so zero is a known count and leaves
        // precise_ alone.
        return flops_[&node] = sym::zero();
    default:
        precise_ = false;
        return flops_[&node] = sym::Expression();
    }
}

sym::Expression FlopAnalysis::visit_sequence(scf::Sequence& sequence, AnalysisManager& manager) {
    sym::Expression sum = sym::zero();
    for (std::size_t i = 0; i < sequence.size(); ++i) {
        // Every child is visited, so that the nodes after an unknown one get their counts too.
        const sym::Expression child = visit(sequence.at(i), manager);
        // Once null, the sum stays null whatever the later children cost.
        sum = sum.is_null() || child.is_null() ? sym::Expression() : sym::add(sum, child);
    }
    if (sum.is_null()) {
        precise_ = false;
    }
    return flops_[&sequence] = sum;
}

sym::Expression FlopAnalysis::visit_block(scf::Block& block, AnalysisManager& manager) {
    long tasklets = 0;
    for (const data_flow::Tasklet* tasklet : block.dataflow().tasklets()) {
        tasklets += tasklet_flops(tasklet->code());
    }
    sym::Expression library = sym::zero();
    for (const data_flow::LibraryNode* node : block.dataflow().library_nodes()) {
        const sym::Expression flop = node->flop();
        if (flop.is_null()) {
            precise_ = false;
            // One library node of unknown cost makes the whole block unknown, however many
            // tasklets were counted.
            return sym::Expression();
        }
        library = sym::add(library, flop);
    }
    // Tasklet costs are plain integers; only library costs can name symbols, such as the index of
    // an enclosing loop. A constant cost skips the lookup of assumptions and uses.
    if (!sym::atoms(library).empty()) {
        const sym::Assumptions assumptions = manager.get<AssumptionsAnalysis>().get(block, false);
        library = replace_loop_indices(get_scope_parameters(block, manager), library, assumptions);
    }
    return flops_[&block] = sym::add(sym::integer(tasklets), library);
}

sym::Expression FlopAnalysis::visit_structured_loop(scf::StructuredLoop& loop, AnalysisManager& manager) {
    // The body is visited once and its count used for both scopes below, since a second visit
    // would only repeat the work.
    const sym::Expression body = visit(loop.root(), manager);
    if (body.is_null()) {
        precise_ = false;
        return sym::Expression();
    }
    scf::ControlFlowNode* parent = loop.get_parent();
    if (parent == nullptr) {
        throw InvalidKRELException("FlopAnalysis: Could not find parent scope of structured loop");
    }
    // The loop's own entry treats as fixed whatever the loop itself does not write. If the parent
    // assigns N before a loop up to N, N is a parameter here but not in the parent's share.
    flops_[&loop] = visit_structured_loop_with_scope(loop, manager, loop, body);
    // A symbol fixed while the loop runs need not be fixed in its parent, so the parent's share is
    // counted over the parent's parameters.
    return visit_structured_loop_with_scope(loop, manager, *parent, body);
}

// Trip count times body: (upper - lower + 1) / stride * body, with both bounds inclusive. Bounds 0
// and 9, stride 2 and a body of 4 give 10 / 2 * 4 = 20. The parameters come from the given scope,
// the assumptions from the loop body, where the induction variable has its range.
sym::Expression FlopAnalysis::visit_structured_loop_with_scope(scf::StructuredLoop& loop,
                                                               AnalysisManager& manager,
                                                               scf::ControlFlowNode& scope,
                                                               sym::Expression body) {
    const sym::SymbolSet parameters = get_scope_parameters(scope, manager);
    const sym::Assumptions assumptions = manager.get<AssumptionsAnalysis>().get(loop.root(), false);
    const auto replaced = [&](const sym::Expression& e) {
        return replace_loop_indices(parameters, e, assumptions);
    };
    const auto it = assumptions.find(loop.indvar());
    if (it == assumptions.end()) {
        precise_ = false;
        return sym::Expression();
    }
    const sym::Assumption& facts = it->second;

    // Each end: the tight bound when it is fixed in the scope, else the extreme of the bounds that are,
    // else what the loop header says; all but the first are estimates.
    sym::Expression lower;
    // True once the bound names nothing but parameters of the scope. Each later source is tried
    // only while this is false, and replaces the unsettled value before it.
    bool settled = false;
    if (!facts.tight_lower_bound().is_null()) {
        lower = replaced(facts.tight_lower_bound());
        settled = is_parameter_expression(parameters, lower);
    }
    if (!settled && !facts.lower_bounds().empty()) {
        const sym::ExpressionSet chosen = choose_bounds(parameters, facts.lower_bounds());
        if (!chosen.empty()) {
            // All lower bounds hold at once, so the largest is the tightest: of 0 and 5, 5 counts.
            // The upper end takes the smallest for the same reason.
            lower = replaced(fold(chosen, &sym::max));
            precise_ = false;
            // Tested again because choose_bounds may hand back bounds that are not parameter
            // expressions when it finds none that are.
            settled = is_parameter_expression(parameters, lower);
        }
    }
    if (!settled) {
        lower = replaced(loop.init());
        precise_ = false;
    }
    if (lower.is_null()) {
        precise_ = false;
        return sym::Expression();
    }

    sym::Expression upper;
    settled = false;
    if (!facts.tight_upper_bound().is_null()) {
        upper = replaced(facts.tight_upper_bound());
        settled = is_parameter_expression(parameters, upper);
    }
    if (!settled) {
        const sym::ExpressionSet chosen = choose_bounds(parameters, facts.upper_bounds());
        if (!chosen.empty()) {
            upper = replaced(fold(chosen, &sym::min));
            precise_ = false;
            settled = is_parameter_expression(parameters, upper);
        }
    }
    if (!settled && !loop.canonical_bound().is_null()) {
        // The canonical bound is exclusive while the count needs the last value reached: a bound
        // of N gives N - 1. Without such a bound, an unsettled upper from the steps above is kept.
        upper = replaced(sym::sub(loop.canonical_bound(), sym::one()));
        precise_ = false;
    }
    if (upper.is_null()) {
        precise_ = false;
        return sym::Expression();
    }

    // The stride is the constant term of the update read as a polynomial in the induction
    // variable: i + 2 gives 2. An update that is no such polynomial leaves the trip count unknown.
    const sym::Polynomial update = sym::polynomial(loop.update(), {loop.indvar()});
    if (update.is_null()) {
        precise_ = false;
        return sym::Expression();
    }
    const sym::AffineCoefficients coefficients = sym::affine_coefficients(update);
    const auto constant = coefficients.find(sym::affine_constant_key());
    if (constant == coefficients.end()) {
        precise_ = false;
        return sym::Expression();
    }
    const sym::Expression stride = replaced(constant->second);
    // A loop that does not step upwards (stride 0, or counting down from its bounds) would give a
    // division by zero or a negative count, which generated code must never see.
    if (symcore::is_a<symcore::Integer>(*stride) &&
        !static_cast<const symcore::Integer&>(*stride).is_positive()) {
        precise_ = false;
        return sym::Expression();
    }
    return sym::mul(sym::div(sym::add(sym::sub(upper, lower), sym::one()), stride), body);
}

sym::Expression FlopAnalysis::visit_if_else(scf::IfElse& if_else, AnalysisManager& manager) {
    if (if_else.size() == 0) {
        // With no case there is nothing to estimate, so precise_ is left as it is.
        return flops_[&if_else] = sym::zero();
    }
    sym::Expression costliest = sym::zero();
    bool known = true;
    for (std::size_t k = 0; k < if_else.size(); ++k) {
        // Later cases are visited even after an unknown one, so that the nodes inside them get
        // their entries. Cases of 3 and 8 give 8; a single unknown case makes the result null.
        const sym::Expression branch = visit(if_else.at(k).first, manager);
        known = known && !branch.is_null();
        if (known) {
            costliest = k == 0 ? branch : sym::max(costliest, branch);
        }
    }
    // The conditions are not evaluated: the costliest case is an estimate.
    precise_ = false;
    return flops_[&if_else] = known ? costliest : sym::Expression();
}

sym::Expression FlopAnalysis::visit_while(scf::While& loop, AnalysisManager& manager) {
    // The trip count of a while loop is not derived, so the body's count is dropped. The visit
    // still matters: it records entries for the nodes inside.
    visit(loop.root(), manager);
    precise_ = false;
    return flops_[&loop] = sym::Expression();
}

// The symbols that keep one value throughout the node: used inside it but not written there. The
// scope of a loop therefore excludes its own induction variable.
sym::SymbolSet FlopAnalysis::get_scope_parameters(const scf::ControlFlowNode& node,
                                                  AnalysisManager& manager) {
    const UsersView view(manager.get<Users>(), node);
    std::unordered_set<std::string> used;
    std::unordered_set<std::string> changed;
    for (const User* user : view.uses()) {
        const std::string& name = user->container();
        if (!krel_.exists(name)) {
            continue;
        }
        const types::TypeID kind = krel_.type(name).type_id();
        if (kind == types::TypeID::Array || kind == types::TypeID::Pointer) {
            used.insert(name);
            // For pointers and arrays only a MOVE counts as a change; a WRITE does not take the
            // name out of the parameters.
            if (user->use() == Use::MOVE) {
                changed.insert(name);
            }
        } else if (kind == types::TypeID::Scalar) {
            used.insert(name);
            if (user->use() == Use::WRITE) {
                changed.insert(name);
            }
        }
    }
    sym::SymbolSet parameters;
    for (const std::string& name : used) {
        if (changed.count(name) == 0) {
            parameters.insert(sym::symbol(name));
        }
    }
    return parameters;
}

bool FlopAnalysis::is_parameter_expression(const sym::SymbolSet& parameters, const sym::Expression& e) {
    // Null is refused, but an expression without symbols passes, so a constant is a parameter
    // expression of any scope.
    if (e.is_null()) {
        return false;
    }
    for (const sym::Symbol& s : sym::atoms(e)) {
        if (parameters.count(s) == 0) {
            return false;
        }
    }
    return true;
}

// Keeps the finite bounds that are integers or depend on parameters alone. From {inf, N, M} with
// only N a parameter, N remains. If none qualifies the whole set comes back, infinities included,
// so the result is empty only for empty input.
sym::ExpressionSet FlopAnalysis::choose_bounds(const sym::SymbolSet& parameters,
                                               const sym::ExpressionSet& bounds) {
    sym::ExpressionSet chosen;
    for (const sym::Expression& bound : bounds) {
        if (is_infinite(bound)) {
            continue;
        }
        if (symcore::is_a<symcore::Integer>(*bound) ||
            (!sym::has_dynamic_sizeof(bound) && is_parameter_expression(parameters, bound))) {
            chosen.insert(bound);
        }
    }
    return chosen.empty() ? bounds : chosen;
}

sym::Expression FlopAnalysis::replace_loop_indices(const sym::SymbolSet& parameters, sym::Expression e,
                                                   const sym::Assumptions& assumptions) {
    // The symbols are those of the expression as passed in. One that enters only through a
    // substituted bound is not expanded in turn, so the loop code checks the result against the
    // parameters again.
    for (const sym::Symbol& s : sym::atoms(e)) {
        const auto it = assumptions.find(s);
        // Only symbols that are constant in this scope and have a map are replaced; others stay in
        // the expression by name.
        if (it == assumptions.end() || !it->second.constant() || it->second.map().is_null()) {
            continue;
        }
        const sym::Assumption& facts = it->second;
        sym::Expression upper = facts.tight_upper_bound();
        if (upper.is_null()) {
            const sym::ExpressionSet chosen = choose_bounds(parameters, facts.upper_bounds());
            // With no bound at all the range is open, and the infinity stays visible in the count,
            // where get_if_valid_for_codegen turns it into null.
            upper = chosen.empty() ? sym::Expression(symcore::Inf) : fold(chosen, &sym::min);
        }
        sym::Expression lower = facts.tight_lower_bound();
        if (lower.is_null()) {
            const sym::ExpressionSet chosen = choose_bounds(parameters, facts.lower_bounds());
            lower = chosen.empty() ? sym::Expression(symcore::NegInf) : fold(chosen, &sym::max);
        }
        // Half the width of the range stands for the index: an estimate of its typical value.
        e = sym::subs(e, s, sym::div(sym::sub(upper, lower), sym::integer(2)));
        precise_ = false;
    }
    return e;
}

}  // namespace krel::analysis
