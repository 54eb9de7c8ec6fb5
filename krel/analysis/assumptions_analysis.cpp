/*
 * Collects what is known about symbols at each point of a function: bounds, exact extremes,
 * constancy, loop updates and constraints. A run first indexes where containers are written, then
 * finds the parameters, then walks the tree; a loop body, and a branch when conditions are used,
 * opens a scope with its own facts and a link to the enclosing one. Facts derived from a loop or
 * branch are filtered against the writes inside it. Queries map a node to its scope and either
 * search outward from it or build a flattened table, which is cached until the next run.
 */
#include "krel/analysis/assumptions_analysis.h"

#include <algorithm>
#include <stdexcept>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/control_flow_children.h"
#include "krel/analysis/integer_values.h"
#include "krel/analysis/users.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/structured/while.h"
#include "krel/ir/traced_exception.h"
#include "krel/ir/types/type.h"
#include "krel/symbolic/conjunctive_normal_form.h"
#include "krel/symbolic/polynomials.h"

namespace krel::analysis {

namespace scf = structured_control_flow;
namespace sym = symbolic;

namespace {

// The entry of s, made with the right symbol when it is missing (indexing would make one named "").
sym::Assumption& entry(sym::Assumptions& table, const sym::Symbol& s) {
    return table.try_emplace(s, sym::Assumption(s)).first->second;
}

bool is_integer(const sym::Expression& e) {
    return !e.is_null() && symcore::is_a<symcore::Integer>(*e);
}

const sym::Assumptions& empty_table() {
    static const sym::Assumptions table;
    return table;
}

// Adds the facts of an enclosing scope to an entry: bound and constraint sets are unions, the exact
// extremes and the update are taken only where the entry has none, constancy is an or.
void merge_entry(sym::Assumption& t, const sym::Assumption& x) {
    for (const sym::Expression& bound : x.upper_bounds()) {
        t.add_upper_bound(bound);
    }
    for (const sym::Expression& bound : x.lower_bounds()) {
        t.add_lower_bound(bound);
    }
    for (const sym::Expression& constraint : x.constraints()) {
        t.add_constraint(constraint);
    }
    if (t.tight_upper_bound().is_null()) {
        t.tight_upper_bound(x.tight_upper_bound());
    }
    if (t.tight_lower_bound().is_null()) {
        t.tight_lower_bound(x.tight_lower_bound());
    }
    if (t.map().is_null()) {
        t.map(x.map());
    }
    if (!t.constant()) {
        t.constant(x.constant());
    }
}

void merge_table(sym::Assumptions& table, const sym::Assumptions& outer) {
    for (const auto& [s, x] : outer) {
        const auto it = table.find(s);
        if (it == table.end()) {
            table.emplace(s, x);
        } else {
            merge_entry(it->second, x);
        }
    }
}

}  // namespace

// This is the constructor AnalysisManager::get can call, since it builds from the function alone,
// so the analysis shared through the manager ignores branch conditions; using them takes an
// instance built with the other constructor.
AssumptionsAnalysis::AssumptionsAnalysis(StructuredKREL& krel) : AssumptionsAnalysis(krel, false) {}

AssumptionsAnalysis::AssumptionsAnalysis(StructuredKREL& krel, bool use_conditions)
    : Analysis(krel), use_conditions_(use_conditions) {}

AssumptionsAnalysis::~AssumptionsAnalysis() = default;

// ---- Run --------------------------------------------------------------------------------------------------

void AssumptionsAnalysis::run(AnalysisManager& manager) {
    node_scopes_.clear();
    scope_facts_.clear();
    scope_tables_.clear();
    scope_tables_full_.clear();
    declared_.clear();
    parameters_.clear();

    users_ = &manager.get<Users>();
    // The order matters: determine_parameters reads the escaped names that index_writes gathers,
    // and the walk needs both results, for the filter on written symbols and for is_parameter.
    index_writes();
    determine_parameters(manager);

    scf::Sequence& root = krel_.root();
    // The root scope starts from the manager's global assumptions and has no outer scope, which is
    // where the outward searches end.
    scope_facts_.emplace(&root, ScopeFacts{nullptr, assumptions_});
    for (const auto& [s, declared] : krel_.assumptions()) {
        // Declared facts are kept apart from the scopes, so that get can answer with or without
        // them. Where the manager supplied facts of the same symbol, only the declared bounds are
        // kept; declared extremes, update, constancy and constraints are left out and so cannot
        // fill gaps in the manager's entry.
        if (assumptions_.count(s) == 0) {
            declared_.emplace(s, declared);
            continue;
        }
        sym::Assumption bounds(s);
        for (const sym::Expression& bound : declared.lower_bounds()) {
            bounds.add_lower_bound(bound);
        }
        for (const sym::Expression& bound : declared.upper_bounds()) {
            bounds.add_upper_bound(bound);
        }
        declared_.emplace(s, bounds);
    }
    traverse(root, root);
}

void AssumptionsAnalysis::determine_parameters(AnalysisManager&) {
    for (const std::string& name : krel_.arguments()) {
        const types::TypeID kind = krel_.type(name).type_id();
        // A scalar changes when written, a pointer when re-pointed; other kinds are never parameters.
        if (kind != types::TypeID::Scalar && kind != types::TypeID::Pointer) {
            continue;
        }
        const Use disqualifying = kind == types::TypeID::Scalar ? Use::WRITE : Use::MOVE;
        // An argument whose address is taken may change through the alias, wherever that is written.
        bool parameter = escaped_.count(name) == 0;
        for (const User* user : users_->uses(name)) {
            parameter = parameter && user->use() != disqualifying;
        }
        if (parameter) {
            parameters_.insert(sym::symbol(name));
        }
    }
}

// ---- Where symbols change ---------------------------------------------------------------------------------

void AssumptionsAnalysis::index_writes() {
    positions_.clear();
    writes_at_.clear();
    escaped_.clear();

    std::size_t next = 0;
    const auto number = [&](auto& self, scf::ControlFlowNode& node) -> void {
        // Each node gets the interval of numbers handed out in its subtree, its own first: with
        // root 0, loop 1, body 2 and one block 3, the loop has [1, 4) and the body [2, 4). A node
        // lies inside a scope when its number is in the scope's interval, which spares written_in
        // a walk of the tree.
        const std::size_t first = next++;
        for_each_child(node, [&](scf::ControlFlowNode& child) { self(self, child); });
        positions_[&node] = {first, next};
    };
    number(number, krel_.root());

    const auto file = [&](const User* user) {
        const scf::ControlFlowNode* node = Users::scope(user);
        const auto at = positions_.find(node);
        if (user->container().empty() || at == positions_.end()) {
            return;
        }
        writes_at_[user->container()].push_back(at->second.first);
    };
    for (const User* user : users_->writes()) {
        file(user);
    }
    // A move re-points a container, so it changes the symbol as much as a write does and is filed
    // with the writes.
    for (const User* user : users_->moves()) {
        file(user);
    }
    for (auto& [name, at] : writes_at_) {
        std::sort(at.begin(), at.end());
    }

    for (const User* user : users_->views()) {
        if (user->element() == nullptr || user->element()->element_type() != ElementType_AccessNode) {
            continue;
        }
        const auto& node = static_cast<const data_flow::AccessNode&>(*user->element());
        // Once the address has left through an edge, a later change need not appear among the
        // container's own writes, so the name is treated as written everywhere.
        for (const data_flow::Memlet& memlet : node.get_parent().out_edges(node)) {
            if (memlet.is_src_address_leak()) {
                escaped_.insert(user->container());
            }
        }
    }
}

bool AssumptionsAnalysis::written_in(const std::string& name, const scf::ControlFlowNode& scope) const {
    if (escaped_.count(name) != 0) {
        return true;
    }
    const auto writes = writes_at_.find(name);
    if (writes == writes_at_.end()) {
        return false;
    }
    // A scope without a number was not met when the tree was numbered, so a write inside it cannot
    // be ruled out.
    const auto range = positions_.find(&scope);
    if (range == positions_.end()) {
        return true;
    }
    // Finds the first write at or after the scope's start and tests whether it comes before its
    // end; this needs the positions sorted. For the interval [2, 5), writes at 1 and 6 give 6 and
    // false, writes at 1 and 4 give 4 and true.
    const auto first = std::lower_bound(writes->second.begin(), writes->second.end(), range->second.first);
    return first != writes->second.end() && *first < range->second.second;
}

bool AssumptionsAnalysis::mentions_written(const sym::Expression& e,
                                           const scf::ControlFlowNode& scope) const {
    for (const sym::Symbol& atom : sym::atoms(e)) {
        if (written_in(atom->get_name(), scope)) {
            return true;
        }
    }
    return false;
}

// Rebuilds each entry from the facts that hold throughout the scope, not just on entry to it. A
// symbol written inside loses all but its update; for an unwritten one, a single fact goes when it
// mentions a written symbol, so i <= N - 1 is dropped if the body assigns N.
void AssumptionsAnalysis::keep_facts_valid_in(const scf::ControlFlowNode& scope,
                                              sym::Assumptions& local) const {
    for (auto& [s, facts] : local) {
        sym::Assumption kept(s);
        // The update is kept even for a written symbol: traverse_branches takes a symbol with an
        // update as varying, and one without as fixed or unusable.
        kept.map(facts.map());
        if (!written_in(s->get_name(), scope)) {
            kept.constant(facts.constant());
            for (const sym::Expression& bound : facts.lower_bounds()) {
                if (!mentions_written(bound, scope)) {
                    kept.add_lower_bound(bound);
                }
            }
            for (const sym::Expression& bound : facts.upper_bounds()) {
                if (!mentions_written(bound, scope)) {
                    kept.add_upper_bound(bound);
                }
            }
            for (const sym::Expression& constraint : facts.constraints()) {
                if (!mentions_written(constraint, scope)) {
                    kept.add_constraint(constraint);
                }
            }
            if (!facts.tight_lower_bound().is_null() && !mentions_written(facts.tight_lower_bound(), scope)) {
                kept.tight_lower_bound(facts.tight_lower_bound());
            }
            if (!facts.tight_upper_bound().is_null() && !mentions_written(facts.tight_upper_bound(), scope)) {
                kept.tight_upper_bound(facts.tight_upper_bound());
            }
        }
        facts = kept;
    }
}

// ---- The walk ---------------------------------------------------------------------------------------------

void AssumptionsAnalysis::traverse(scf::ControlFlowNode& node, const scf::ControlFlowNode& scope) {
    // The node itself belongs to the scope it stands in, so a loop node sees the facts around the
    // loop, while its body sees those the loop adds.
    propagate_ref(node, scope);
    switch (node.element_type()) {
    case ElementType_Sequence:
    case ElementType_While:
        for_each_child(node, [&](scf::ControlFlowNode& child) { traverse(child, scope); });
        return;
    case ElementType_IfElse:
        if (use_conditions_) {
            traverse_branches(node, scope);
        } else {
            for_each_child(node, [&](scf::ControlFlowNode& child) { traverse(child, scope); });
        }
        return;
    case ElementType_For:
    case ElementType_Map:
    case ElementType_Reduce:
        traverse_structured_loop(static_cast<scf::StructuredLoop*>(&node), scope);
        return;
    default:
        return;
    }
}

void AssumptionsAnalysis::traverse_structured_loop(scf::StructuredLoop* loop,
                                                   const scf::ControlFlowNode& scope) {
    const sym::Symbol& indvar = loop->indvar();
    sym::Assumptions local;
    // Constancy is claimed here for every symbol of the condition and withdrawn by
    // keep_facts_valid_in for those the body writes.
    for (const sym::Symbol& s : sym::atoms(loop->condition())) {
        entry(local, s).constant(true);
    }
    sym::Assumption& facts = entry(local, indvar);
    facts.map(loop->update());
    // Constant here means unchanged during one pass through the body, not across iterations.
    facts.constant(true);

    const auto stride = loop->stride();
    if (!stride.is_null() && loop->is_monotonic()) {
        const sym::Expression& init = loop->init();
        // A start value read from the induction variable's own old value says nothing about its later ones.
        const bool init_known = sym::atoms(init).count(indvar) == 0;
        if (init_known) {
            facts.add_lower_bound(init);
            facts.tight_lower_bound(init);
        }
        const sym::Expression bound = loop->canonical_bound_upper();
        if (!bound.is_null()) {
            // The loop runs while indvar < every argument of a minimum, so each argument minus one bounds it.
            const symcore::vec_basic exclusive =
                symcore::is_a<symcore::Min>(*bound) ? bound->get_args() : symcore::vec_basic{bound};
            sym::Expression last;
            for (const sym::Expression& argument : exclusive) {
                // For i < min(N, M) this adds the bounds N - 1 and M - 1, and `last` ends as the
                // minimum of the two.
                const sym::Expression inclusive = sym::sub(argument, sym::one());
                last = last.is_null() ? inclusive : sym::min(last, inclusive);
                facts.add_upper_bound(inclusive);
            }
            const sym::Expression step = stride;
            // With step one every integer up to `last` is reached, so the extreme needs no start
            // value. A larger step may jump over it, and the value reached depends on the start:
            // from 1 in steps of 4 below 12, `last` is 11 and 1 + (11 - 1) / 4 * 4 gives 9, the
            // end of 1, 5, 9.
            if (sym::eq(step, sym::one())) {
                facts.tight_upper_bound(last);
            } else if (init_known) {
                // The last value the steps reach: last - init >= 0 wherever the body runs, so the
                // truncating division is the floor.
                facts.tight_upper_bound(sym::add(init, sym::mul(sym::div(sym::sub(last, init), step), step)));
            }
            // Wherever the body runs, every bound exceeds init, so it is at least init + 1.
            const sym::Expression next = sym::add(init, sym::one());
            // The start may mention only parameters, which keep their value through the whole
            // function; otherwise the symbols of the bound gain nothing from it.
            bool fixed = true;
            for (const sym::Symbol& s : sym::atoms(next)) {
                fixed = fixed && is_parameter(s);
            }
            if (fixed) {
                for (const sym::Expression& argument : exclusive) {
                    for (const sym::Symbol& s : sym::atoms(argument)) {
                        // Turns the loop bound into facts about its own symbols: for i from 0
                        // while i < N - 2, the relation N - 2 >= 1 gives N >= 3 inside the body.
                        const sym::Expression least = sym::solve_affine_bound(argument, s, next, true);
                        if (!least.is_null()) {
                            entry(local, s).add_lower_bound(least);
                        }
                    }
                }
            }
        }
    }

    scf::Sequence& body = loop->root();
    // The filter comes before propagate, which merges in the enclosing facts unfiltered, and
    // propagate comes before the descent, because nested scopes look this one up in scope_facts_.
    keep_facts_valid_in(body, local);
    propagate(body, std::move(local), scope);
    traverse(body, body);
}

void AssumptionsAnalysis::traverse_branches(scf::ControlFlowNode& node, const scf::ControlFlowNode& scope) {
    auto& if_else = static_cast<scf::IfElse&>(node);
    for (std::size_t k = 0; k < if_else.size(); ++k) {
        auto [branch, condition] = if_else.at(k);
        sym::Assumptions local;
        for (const sym::Symbol& s : sym::atoms(condition)) {
            entry(local, s);
        }

        // Records q as a bound of s from below (lower) or above, tightening the exact extreme when both
        // the old one and q are integers.
        const auto record = [&](const sym::Symbol& s, const sym::Expression& q, bool lower) {
            if (sym::atoms(q).count(s) != 0) {
                return;
            }
            sym::Assumption& facts = entry(local, s);
            if (lower) {
                facts.add_lower_bound(q);
            } else {
                facts.add_upper_bound(q);
            }
            if (!is_integer(q)) {
                return;
            }
            sym::Expression tight = lower ? facts.tight_lower_bound() : facts.tight_upper_bound();
            // The branch has no extreme of its own for this symbol yet, so the enclosing one is
            // the starting point. Callers pass only symbols already found in that scope, so the
            // exception guards a precondition and does not report an odd condition.
            if (tight.is_null()) {
                const sym::Assumption* outer = find_in_scope(scope, s);
                if (outer == nullptr) {
                    throw Traced<std::out_of_range>("AssumptionsAnalysis: no facts of " + s->get_name());
                }
                tight = lower ? outer->tight_lower_bound() : outer->tight_upper_bound();
            }
            // Without an integer to compare with, no new extreme is set, and propagate later fills
            // in the enclosing one.
            if (!is_integer(tight)) {
                return;
            }
            // An enclosing minimum of 0 and the condition i >= 3 give 3; an enclosing maximum of 9
            // and i <= 20 stay at 9.
            const sym::Expression combined = lower ? sym::max(tight, q) : sym::min(tight, q);
            if (is_integer(combined)) {
                if (lower) {
                    facts.tight_lower_bound(combined);
                } else {
                    facts.tight_upper_bound(combined);
                }
            }
        };
        // d <= b (upper) or d >= b (lower), solved for s directly or through -d.
        const auto apply = [&](const sym::Symbol& s, const sym::Expression& d, const sym::Expression& b,
                               bool lower) {
            sym::Expression q = sym::solve_affine_bound(d, s, b, lower);
            if (!q.is_null()) {
                record(s, q, lower);
                return;
            }
            // There was no direct solution, so both sides are negated and the direction flips: N -
            // i <= -1 becomes i - N >= 1 and yields the lower bound N + 1 for i.
            const sym::Expression negated = sym::expand(sym::mul(sym::integer(-1), d));
            q = sym::solve_affine_bound(negated, s, sym::expand(sym::mul(sym::integer(-1), b)), !lower);
            if (!q.is_null()) {
                record(s, q, !lower);
            }
        };

        sym::ClauseList clauses;
        try {
            // The clauses hold together, so each can be used alone. A condition that cannot be
            // brought into this form yields no facts, but the branch still gets its scope.
            clauses = sym::conjunctive_normal_form(condition);
        } catch (const sym::CNFException&) {
            clauses.clear();
        }
        for (const sym::Clause& clause : clauses) {
            // A clause with several literals promises only that one of them holds: i < 3 or j < 5
            // bounds neither i nor j.
            if (clause.size() != 1) {
                continue;
            }
            const sym::Condition& literal = clause.front();
            const bool strict = symcore::is_a<symcore::StrictLessThan>(*literal);
            const bool equality = symcore::is_a<symcore::Equality>(*literal);
            if (!strict && !equality && !symcore::is_a<symcore::LessThan>(*literal)) {
                continue;
            }
            const auto& relation = symcore::down_cast<const symcore::Relational&>(*literal);
            const sym::Expression d = sym::sub(relation.get_arg1(), relation.get_arg2());
            // Each relation is read as d <= hi: i < N is i - N <= -1, and i <= N is i - N <= 0. An
            // equality adds the opposite direction further down.
            const sym::Expression hi = strict ? sym::integer(-1) : sym::zero();

            std::vector<sym::Symbol> varying;
            bool usable = true;
            for (const sym::Symbol& s : sym::atoms(d)) {
                // The facts looked up are those around the branch. A symbol with an update varies
                // with a loop; one without must be constant, and an unknown or changing symbol
                // rules the literal out.
                const sym::Assumption* known = find_in_scope(scope, s);
                if (known == nullptr) {
                    usable = false;
                } else if (!known->map().is_null()) {
                    varying.push_back(s);
                } else if (!known->constant()) {
                    usable = false;
                }
            }
            // d < 0 is d <= -1 only where d is an integer: for a floating-point x, i < x also holds at
            // i = ceil(x) - 1, above x - 1; and the integer sets the facts feed read x as an integer too.
            if (!usable || varying.empty() || !integer_valued(krel_, *d)) {
                continue;
            }
            if (varying.size() == 1) {
                apply(varying.front(), d, hi, false);
                if (equality) {
                    apply(varying.front(), d, sym::zero(), true);
                }
                continue;
            }
            bool affine = true;
            // Several varying symbols give a relation rather than a plain bound, and it is kept
            // only if it is affine in each of them.
            for (const sym::Symbol& s : varying) {
                affine = affine && sym::affine_decomposition(d, s).success;
            }
            if (!affine) {
                continue;
            }
            for (const sym::Symbol& s : varying) {
                sym::Assumption& facts = entry(local, s);
                // Constraints are stored as expressions that are at most zero: i < j gives i - j +
                // 1, attached to both i and j. An equality also stores the negated difference,
                // which pins the difference to zero.
                facts.add_constraint(sym::expand(sym::sub(d, hi)));
                if (equality) {
                    facts.add_constraint(sym::expand(sym::mul(sym::integer(-1), d)));
                }
            }
        }

        keep_facts_valid_in(branch, local);
        propagate(branch, std::move(local), scope);
        traverse(branch, branch);
    }
}

void AssumptionsAnalysis::propagate(scf::ControlFlowNode& scope, sym::Assumptions local,
                                    const scf::ControlFlowNode& outer) {
    for (auto& [s, facts] : local) {
        // Each stored entry thereby contains what the enclosing scopes know of its symbol, so a
        // lookup can stop at the first scope that has one. Symbols the scope says nothing about
        // are not copied; they are found by going outward.
        if (const sym::Assumption* enclosing = find_in_scope(outer, s)) {
            merge_entry(facts, *enclosing);
        }
    }
    scope_facts_.try_emplace(&scope, ScopeFacts{&outer, std::move(local)});
}

const sym::Assumption* AssumptionsAnalysis::find_in_scope(const scf::ControlFlowNode& scope,
                                                          const sym::Symbol& symbol) const {
    for (const scf::ControlFlowNode* at = &scope; at != nullptr;) {
        const ScopeFacts& facts = scope_facts_.at(at);
        const auto found = facts.own.find(symbol);
        if (found != facts.own.end()) {
            return &found->second;
        }
        at = facts.outer;
    }
    return nullptr;
}

const sym::Assumptions& AssumptionsAnalysis::plain_table(const scf::ControlFlowNode& scope) const {
    const auto known = scope_tables_.find(&scope);
    if (known != scope_tables_.end()) {
        return known->second;
    }
    const ScopeFacts& facts = scope_facts_.at(&scope);
    sym::Assumptions table = facts.own;
    if (facts.outer != nullptr) {
        for (const auto& [s, x] : plain_table(*facts.outer)) {
            // emplace keeps an entry that is already there, which loses nothing because the
            // scope's own entries have the outer facts merged in.
            table.emplace(s, x);
        }
    }
    return scope_tables_.emplace(&scope, std::move(table)).first->second;
}

void AssumptionsAnalysis::propagate_ref(scf::ControlFlowNode& node, const scf::ControlFlowNode& scope) {
    node_scopes_.try_emplace(&node, &scope);
}

const sym::Assumptions& AssumptionsAnalysis::full_table(const scf::ControlFlowNode& scope) const {
    const auto known = scope_tables_full_.find(&scope);
    if (known != scope_tables_full_.end()) {
        return known->second;
    }
    // The declared assumptions are merged into a copy, so the plain table of the scope stays free
    // of them.
    sym::Assumptions& full = scope_tables_full_.emplace(&scope, plain_table(scope)).first->second;
    merge_table(full, declared_);
    return full;
}

sym::Assumptions AssumptionsAnalysis::reachable_full_table(const scf::ControlFlowNode& node,
                                                           const sym::SymbolSet& symbols) const {
    // Gathers the entries full_table would hold, but only for the given symbols and those their
    // facts lead to. Asked for i with i <= N - 1 and N <= M, it also collects N and M, as far as
    // facts of them exist.
    sym::Assumptions result;
    const auto scope = node_scopes_.find(&node);
    if (scope == node_scopes_.end()) {
        return result;
    }
    std::vector<sym::Symbol> pending(symbols.begin(), symbols.end());
    while (!pending.empty()) {
        const sym::Symbol s = pending.back();
        pending.pop_back();
        // This test also ends the search when facts refer to each other in a circle.
        if (result.count(s) != 0) {
            continue;
        }
        const sym::Assumption* local = find_in_scope(*scope->second, s);
        const auto declared = declared_.find(s);
        if (local == nullptr && declared == declared_.end()) {
            continue;
        }
        sym::Assumption& facts =
            result.emplace(s, local != nullptr ? *local : declared->second).first->second;
        if (local != nullptr && declared != declared_.end()) {
            merge_entry(facts, declared->second);
        }
        const auto mention = [&](const sym::Expression& e) {
            if (!e.is_null()) {
                for (const sym::Symbol& atom : sym::atoms(e)) {
                    pending.push_back(atom);
                }
            }
        };
        for (const sym::Expression& bound : facts.lower_bounds()) {
            mention(bound);
        }
        for (const sym::Expression& bound : facts.upper_bounds()) {
            mention(bound);
        }
        for (const sym::Expression& constraint : facts.constraints()) {
            mention(constraint);
        }
        mention(facts.tight_lower_bound());
        mention(facts.tight_upper_bound());
        mention(facts.map());
    }
    return result;
}

// ---- Queries ----------------------------------------------------------------------------------------------

const sym::Assumptions& AssumptionsAnalysis::get(const scf::ControlFlowNode& node,
                                                 bool with_function_assumptions) const {
    const auto scope = node_scopes_.find(&node);
    if (scope == node_scopes_.end()) {
        return empty_table();
    }
    return with_function_assumptions ? full_table(*scope->second) : plain_table(*scope->second);
}

const sym::Assumption* AssumptionsAnalysis::find(const scf::ControlFlowNode& node,
                                                 const sym::Symbol& symbol) const {
    const auto scope = node_scopes_.find(&node);
    // Answers from the scopes alone: the function's declared assumptions are not consulted, and
    // null stands for a symbol without facts as well as for an unknown node.
    return scope == node_scopes_.end() ? nullptr : find_in_scope(*scope->second, symbol);
}

bool AssumptionsAnalysis::is_parameter(const sym::Symbol& symbol) const {
    return parameters_.count(symbol) != 0;
}

bool AssumptionsAnalysis::is_parameter(const std::string& name) const {
    return is_parameter(sym::symbol(name));
}

sym::SymbolSet AssumptionsAnalysis::per_symbol_refined_symbols(const sym::Condition& condition) {
    sym::SymbolSet result;
    sym::ClauseList clauses;
    try {
        clauses = sym::conjunctive_normal_form(condition);
    } catch (const sym::CNFException&) {
        return result;
    }
    for (const sym::Clause& clause : clauses) {
        if (clause.size() != 1) {
            continue;
        }
        const sym::Condition& literal = clause.front();
        if (!symcore::is_a<symcore::LessThan>(*literal) &&
            !symcore::is_a<symcore::StrictLessThan>(*literal) &&
            !symcore::is_a<symcore::Equality>(*literal)) {
            continue;
        }
        const auto& relation = symcore::down_cast<const symcore::Relational&>(*literal);
        const sym::SymbolSet symbols = sym::atoms(sym::sub(relation.get_arg1(), relation.get_arg2()));
        // The difference must contain exactly one symbol: i < 5 yields i, whereas i < N yields
        // nothing, although traverse_branches can bound i by it when i varies and N is constant.
        if (symbols.size() == 1) {
            result.insert(*symbols.begin());
        }
    }
    return result;
}

}  // namespace krel::analysis
