/*
 * Condition rewriting for one loop works in four steps, each taking the result of the one before:
 * Boolean comparisons are dissolved, offsets beside the induction variable move across, not-equal
 * tests become strict bounds, and the loop's init leaves strict maxima. The helpers in
 * loop_conditions look at the condition alone and come as a test and a rewrite that must reach the
 * same literals. LoopFacts adds what the last two steps need from the loop itself: its step, what
 * its body writes, and where it starts. can_be_applied runs the tests without changing the loop;
 * apply runs the rewrites in that order, gives the final condition to the builder and invalidates
 * the analyses.
 */
#include "krel/transformations/loop_condition_normalize.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <set>
#include <utility>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/assumptions_analysis.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/symbolic/conjunctive_normal_form.h"
#include "krel/symbolic/polynomials.h"
#include "krel/symbolic/predicates.h"
#include "krel/transformations/loop_legality.h"
#include "krel/transformations/transformation_description.h"

namespace krel::transformations {

namespace scf = structured_control_flow;
namespace sym = symbolic;

namespace loop_conditions {

namespace {

bool is_relation(const symcore::Basic& c) {
    return symcore::is_a<symcore::Equality>(c) || symcore::is_a<symcore::Unequality>(c) ||
           symcore::is_a<symcore::LessThan>(c) || symcore::is_a<symcore::StrictLessThan>(c);
}

// <, <= and !=: the relations whose offsets move.
bool is_offset_relation(const symcore::Basic& c) {
    return symcore::is_a<symcore::Unequality>(c) || symcore::is_a<symcore::LessThan>(c) ||
           symcore::is_a<symcore::StrictLessThan>(c);
}

// The cast is only valid for a relation, so callers test the kind of the literal first.
const symcore::Relational& relation(const sym::Condition& c) {
    return symcore::down_cast<const symcore::Relational&>(*c);
}

// The static cast does not check anything: e must already be known to be a Boolean, as
// compared_relation makes sure with is_relation.
sym::Condition as_condition(const sym::Expression& e) {
    return symcore::rcp_static_cast<const symcore::Boolean>(e);
}

// The same kind of relation between new sides.
sym::Condition same_relation(const sym::Condition& c, const sym::Expression& lhs,
                             const sym::Expression& rhs) {
    if (symcore::is_a<symcore::StrictLessThan>(*c)) {
        return sym::Lt(lhs, rhs);
    }
    if (symcore::is_a<symcore::LessThan>(*c)) {
        return sym::Le(lhs, rhs);
    }
    if (symcore::is_a<symcore::Unequality>(*c)) {
        return sym::Ne(lhs, rhs);
    }
    return sym::Eq(lhs, rhs);
}

// The rewrite of every literal reached through And (and Or, with through_or), rebuilt from the left.
sym::Condition rebuild(const sym::Condition& c,
                       const std::function<sym::Condition(const sym::Condition&)>& leaf,
                       bool through_or = true) {
    const bool conjunction = symcore::is_a<symcore::And>(*c);
    const bool disjunction = symcore::is_a<symcore::Or>(*c);
    // Whatever is neither And nor Or counts as a literal, a Not included: a relation under a Not
    // is not visited on its own, the leaf gets the whole Not.
    if (!conjunction && !disjunction) {
        return leaf(c);
    }
    // A disjunction that is not entered comes back as it is, with everything nested in it, even an
    // And.
    if (disjunction && !through_or) {
        return c;
    }
    // The result starts as null instead of true or false, so the first rewritten argument stands
    // alone and no neutral element enters the condition.
    sym::Condition result;
    for (const sym::Condition& argument :
         symcore::down_cast<const symcore::BooleanSet&>(*c).get_container()) {
        const sym::Condition rewritten = rebuild(argument, leaf, through_or);
        if (result == nullptr) {
            result = rewritten;
        } else {
            result = conjunction ? sym::And(result, rewritten) : sym::Or(result, rewritten);
        }
    }
    return result;
}

// Some literal reached the same way passes the test.
bool any_literal(const sym::Condition& c, const std::function<bool(const sym::Condition&)>& test,
                 bool through_or = true) {
    // The descent must stay the same as in rebuild. If one entered a node that the other skips, a
    // test could accept a condition that its rewrite leaves unchanged, or miss one it would
    // change.
    const bool conjunction = symcore::is_a<symcore::And>(*c);
    const bool disjunction = symcore::is_a<symcore::Or>(*c);
    if (!conjunction && !disjunction) {
        return test(c);
    }
    if (disjunction && !through_or) {
        return false;
    }
    for (const sym::Condition& argument :
         symcore::down_cast<const symcore::BooleanSet&>(*c).get_container()) {
        if (any_literal(argument, test, through_or)) {
            return true;
        }
    }
    return false;
}

bool is_boolean_constant(const sym::Expression& e) {
    return sym::is_true(e) || sym::is_false(e);
}

// The relation side of r == b or r != b with a Boolean constant b, or null.
sym::Condition compared_relation(const sym::Condition& c) {
    if (!symcore::is_a<symcore::Equality>(*c) && !symcore::is_a<symcore::Unequality>(*c)) {
        return {};
    }
    const sym::Expression& a = relation(c).get_arg1();
    const sym::Expression& b = relation(c).get_arg2();
    // The other side must be a relation, not just a Boolean: with a plain Boolean symbol p, p ==
    // true is left alone. Both operand orders are handled, since the constant may stand on either
    // side.
    if (is_relation(*a) && is_boolean_constant(b)) {
        return as_condition(a);
    }
    if (is_relation(*b) && is_boolean_constant(a)) {
        return as_condition(b);
    }
    return {};
}

// The affine view of e in i: the coefficient map, empty when e is no polynomial of degree 1 in i.
sym::AffineCoefficients affine_view(const sym::Symbol& i, const sym::Expression& e) {
    const sym::Polynomial polynomial = sym::polynomial(e, {i});
    // No polynomial in i gives an empty map, so the lookups of i in the callers fail and they
    // treat e as having no usable offset.
    if (polynomial == nullptr) {
        return {};
    }
    return sym::affine_coefficients(polynomial);
}

bool is_integer_one(const sym::Expression& e) {
    return symcore::is_a<symcore::Integer>(*e) && symcore::down_cast<const symcore::Integer&>(*e).is_one();
}

// The side of a relation that reads i when exactly one does (first: it is the left side), else none.
std::optional<bool> sole_indvar_side(const sym::Condition& c, const sym::Symbol& i) {
    const bool left = sym::uses(relation(c).get_arg1(), i);
    const bool right = sym::uses(relation(c).get_arg2(), i);
    // Equal flags mean that both sides read i or neither does, and in both cases there is no
    // single side to isolate. In the returned optional, empty means "no such side" while false
    // means "the right side", so callers must test for a value before they read it.
    if (left == right) {
        return std::nullopt;
    }
    return left;
}

}  // namespace

sym::Condition negate_relational(const sym::Condition& c) {
    if (symcore::is_a<symcore::LessThan>(*c)) {
        return sym::Gt(relation(c).get_arg1(), relation(c).get_arg2());
    }
    if (symcore::is_a<symcore::StrictLessThan>(*c)) {
        return sym::Ge(relation(c).get_arg1(), relation(c).get_arg2());
    }
    return sym::Not(c);
}

bool contains_boolean_comparison(const sym::Condition& c) {
    return any_literal(c,
                       [](const sym::Condition& literal) { return compared_relation(literal) != nullptr; });
}

sym::Condition simplify_boolean_comparisons(const sym::Condition& c) {
    return rebuild(c, [](const sym::Condition& literal) -> sym::Condition {
        const sym::Condition r = compared_relation(literal);
        if (r == nullptr) {
            return literal;
        }
        const sym::Expression& a = relation(literal).get_arg1();
        const sym::Expression& b = relation(literal).get_arg2();
        const bool against_true = sym::is_true(is_boolean_constant(a) ? a : b);
        const bool equality = symcore::is_a<symcore::Equality>(*literal);
        // The relation is kept when the operator and the constant agree, and negated when they
        // differ. For (i < n) == false, equality is true and against_true is false, so the result
        // is i >= n; for (i < n) != false both are false and i < n stays.
        return equality == against_true ? r : negate_relational(r);
    });
}

bool is_indvar_plus_offset(const sym::Symbol& i, const sym::Expression& e) {
    // A bare i is turned away before the polynomial is built, as it has no offset to move.
    if (!sym::uses(e, i) || sym::eq(e, i)) {
        return false;
    }
    const sym::AffineCoefficients coefficients = affine_view(i, e);
    const auto coefficient = coefficients.find(i);
    // The coefficient has to be the integer 1: for 2*i + 3 < n, subtracting 3 would still leave
    // 2*i on the left, not i itself.
    if (coefficient == coefficients.end() || !is_integer_one(coefficient->second)) {
        return false;
    }
    const auto constant = coefficients.find(sym::affine_constant_key());
    return constant != coefficients.end() && !sym::eq(constant->second, sym::zero());
}

std::optional<sym::Expression> indvar_offset(const sym::Symbol& i, const sym::Expression& e) {
    const sym::AffineCoefficients coefficients = affine_view(i, e);
    const auto coefficient = coefficients.find(i);
    if (coefficient == coefficients.end() || !is_integer_one(coefficient->second)) {
        return std::nullopt;
    }
    const auto constant = coefficients.find(sym::affine_constant_key());
    // A missing constant term means an offset of zero, so i alone gives 0 and i + 3 gives 3. An
    // empty result is kept for expressions where i has another coefficient or is not affine.
    return constant == coefficients.end() ? sym::zero() : constant->second;
}

bool contains_indvar_offset(const sym::Condition& c, const sym::Symbol& i) {
    return any_literal(c, [&](const sym::Condition& literal) {
        if (!is_offset_relation(*literal)) {
            return false;
        }
        // Only where the move acts: with i on both sides nothing moves.
        const std::optional<bool> left = sole_indvar_side(literal, i);
        if (!left) {
            return false;
        }
        return is_indvar_plus_offset(i, *left ? relation(literal).get_arg1() : relation(literal).get_arg2());
    });
}

sym::Condition move_indvar_offsets(const sym::Condition& c, const sym::Symbol& i) {
    return rebuild(c, [&](const sym::Condition& literal) -> sym::Condition {
        if (!is_offset_relation(*literal)) {
            return literal;
        }
        const std::optional<bool> left = sole_indvar_side(literal, i);
        if (!left) {
            return literal;
        }
        const sym::Expression& l = relation(literal).get_arg1();
        const sym::Expression& r = relation(literal).get_arg2();
        const std::optional<sym::Expression> k = indvar_offset(i, *left ? l : r);
        // A zero offset returns the literal itself, which matches is_indvar_plus_offset being
        // false for it.
        if (!k || sym::eq(*k, sym::zero())) {
            return literal;
        }
        // Each side keeps its place, so the direction of the relation holds: i + 3 < n becomes i <
        // n - 3, and n <= i + 2 becomes n - 2 <= i.
        if (*left) {
            return same_relation(literal, i, sym::expand(sym::sub(r, *k)));
        }
        return same_relation(literal, sym::expand(sym::sub(l, *k)), i);
    });
}

bool max_contains(const sym::Expression& e, const sym::Expression& init) {
    if (!symcore::is_a<symcore::Max>(*e)) {
        return false;
    }
    for (const sym::Expression& argument : e->get_args()) {
        if (sym::eq(argument, init)) {
            return true;
        }
    }
    return false;
}

sym::Expression remove_from_max(const sym::Expression& e, const sym::Expression& init) {
    if (!max_contains(e, init)) {
        return e;
    }
    symcore::vec_basic others;
    for (const sym::Expression& argument : e->get_args()) {
        if (!sym::eq(argument, init)) {
            others.push_back(argument);
        }
    }
    // A single remaining argument is returned without a maximum around it: max(init, n) gives n,
    // while max(init, n, m) gives max(n, m).
    return others.size() == 1 ? others.front() : symcore::max(others);
}

namespace {

// i < max(init, ...): exact to drop init only for i itself against a strict bound.
bool is_strict_bound_with_init(const sym::Condition& literal, const sym::Symbol& i,
                               const sym::Expression& init) {
    // With init = 5 and n = 3, i < max(5, 3) and i < 3 are both false at i = 5. With <= the first
    // would hold at 5 and the second would not, which is why only the strict relation qualifies.
    return symcore::is_a<symcore::StrictLessThan>(*literal) && sym::eq(relation(literal).get_arg1(), i) &&
           max_contains(relation(literal).get_arg2(), init);
}

}  // namespace

bool contains_init_in_max_bound(const sym::Condition& c, const sym::Symbol& i, const sym::Expression& init,
                                bool through_or) {
    return any_literal(
        c, [&](const sym::Condition& literal) { return is_strict_bound_with_init(literal, i, init); },
        through_or);
}

sym::Condition remove_init_from_max_bounds(const sym::Condition& c, const sym::Symbol& i,
                                           const sym::Expression& init, bool through_or) {
    return rebuild(
        c,
        [&](const sym::Condition& literal) -> sym::Condition {
            if (!is_strict_bound_with_init(literal, i, init)) {
                return literal;
            }
            return sym::Lt(i, remove_from_max(relation(literal).get_arg2(), init));
        },
        through_or);
}

}  // namespace loop_conditions

namespace {

namespace lc = loop_conditions;

// The clauses of c; a condition the conversion cannot handle is one literal.
sym::ClauseList clauses_of(const sym::Condition& c) {
    try {
        return sym::conjunctive_normal_form(c);
    } catch (const std::exception&) {
        // The whole condition becomes one clause with one literal. If it is an And or an Or,
        // bounded_form turns it down for not being an Unequality, so the condition passes through
        // unchanged.
        return {{c}};
    }
}

// What the rewrites need to know of the loop besides its condition, read once per test or apply.
class LoopFacts {
public:
    // The step and the written names do not depend on the condition, so one LoopFacts stays valid
    // while apply replaces the condition step by step.
    LoopFacts(scf::StructuredLoop& loop, analysis::AnalysisManager& manager)
        : loop_(loop), manager_(manager), step_(stride_value(loop)), written_(written_containers(loop)) {}

    const sym::Symbol& indvar() const { return loop_.indvar(); }
    bool unit_step() const { return step_ && (*step_ == 1 || *step_ == -1); }
    // This is also false when the step is not a known constant, so false means "descending" only
    // after unit_step has been checked.
    bool ascending() const { return step_ && *step_ > 0; }
    bool writes_indvar() const { return written_.count(loop_.indvar()->get_name()) > 0; }
    bool writes_any_of(const sym::Expression& e) const { return reads_any(e, written_); }

    // The max rule holds for a constant step when neither i nor init changes in the body.
    bool max_rule_holds() const { return step_ && !writes_indvar() && !writes_any_of(loop_.init()); }

    // The replacement of a not-equal literal (of its clause, among all clauses), or none.
    std::optional<sym::Condition> bounded_form(const sym::Condition& literal, const sym::Clause& clause,
                                               const sym::ClauseList& clauses) {
        // A step of 2 from 0 jumps over 5, so i != 5 would go on where i < 5 stops. In a clause
        // such as i != 5 || p, the literal is true again at 6 while i < 5 stays false. Both cases
        // are therefore refused.
        if (!symcore::is_a<symcore::Unequality>(*literal) || clause.size() != 1 || !unit_step()) {
            return std::nullopt;
        }
        const auto& relation = symcore::down_cast<const symcore::Relational&>(*literal);
        const sym::Symbol& i = indvar();
        const bool left = sym::uses(relation.get_arg1(), i);
        if (left == sym::uses(relation.get_arg2(), i)) {
            return std::nullopt;
        }
        const sym::Expression& f = left ? relation.get_arg1() : relation.get_arg2();
        const std::optional<sym::Expression> c = lc::indvar_offset(i, f);
        if (!c) {
            return std::nullopt;
        }
        // The offset is taken off the other side here as well: i + 2 != n gives o = n - 2.
        const sym::Expression o = sym::expand(sym::sub(left ? relation.get_arg2() : relation.get_arg1(), *c));
        // The argument that i walks from init to o one unit at a time needs o to stay fixed and i
        // to change only through the update.
        if (writes_indvar() || writes_any_of(o)) {
            return std::nullopt;
        }
        // Either reason is enough. The start is tried first; the second test covers loops whose
        // start cannot be compared with o but which have no other way to end.
        if (!starts_on_the_near_side(o) && !ends_only_at(literal, clauses)) {
            return std::nullopt;
        }
        // Ascending from 0, i != 10 becomes i < 10; descending from 10, i != 0 becomes i > 0.
        return ascending() ? sym::Lt(i, o) : sym::Gt(i, o);
    }

private:
    // init <= o for an ascending loop, init >= o for a descending one: by constants, else by the
    // assumptions at the loop.
    bool starts_on_the_near_side_by(const sym::Expression& low, const sym::Expression& high) {
        // Expanding lets common symbols cancel, so init = n - 3 against o = n gives the gap 3 and
        // needs no assumptions. A constant gap decides the question both ways: 0 is accepted,
        // since the loop then does not run under either form, and a negative gap is refused
        // without asking the analysis.
        const sym::Expression gap = sym::expand(sym::sub(high, low));
        if (symcore::is_a<symcore::Integer>(*gap)) {
            return !symcore::down_cast<const symcore::Integer&>(*gap).is_negative();
        }
        const analysis::AssumptionsAnalysis& assumptions = manager_.get<analysis::AssumptionsAnalysis>();
        return sym::is_le(low, high, assumptions.parameters(), assumptions.get(loop_, true), false);
    }
    bool starts_on_the_near_side(const sym::Expression& o) {
        return ascending() ? starts_on_the_near_side_by(loop_.init(), o)
                           : starts_on_the_near_side_by(o, loop_.init());
    }

    // The literal is the only one that reads i, nothing else can end the loop on the way (no early exit,
    // no other literal reads what the body writes): the loop then stops only when i meets o.
    bool ends_only_at(const sym::Condition& literal, const sym::ClauseList& clauses) {
        if (has_early_exit(loop_)) {
            return false;
        }
        for (const sym::Clause& clause : clauses) {
            for (const sym::Condition& other : clause) {
                // The literal is recognized by its address, so it must come from this same clause
                // list. An equal literal held in another object counts as a different one and, as
                // it reads i, makes the answer false.
                if (other.get() == literal.get()) {
                    continue;
                }
                // A literal that passes both tests keeps its value through the whole loop. If it
                // is false, the loop does not run under either form; if it is true, stopping is
                // left to the not-equal test.
                if (sym::uses(other, indvar()) || writes_any_of(other)) {
                    return false;
                }
            }
        }
        return true;
    }

    scf::StructuredLoop& loop_;
    analysis::AnalysisManager& manager_;
    // Empty when the step has no known constant value; unit_step, ascending and max_rule_holds are
    // then all false.
    std::optional<std::int64_t> step_;
    std::set<std::string> written_;
};

// The clause list with every not-equal literal that has a bounded form replaced, joined again from true.
sym::Condition bound_unequalities(const sym::Condition& c, LoopFacts& facts) {
    const sym::ClauseList clauses = clauses_of(c);
    sym::Condition result = sym::__true__();
    for (const sym::Clause& clause : clauses) {
        sym::Condition joined;
        for (const sym::Condition& literal : clause) {
            // The literal and the clause are passed by reference out of clauses, which
            // ends_only_at relies on when it compares addresses.
            const sym::Condition rewritten = facts.bounded_form(literal, clause, clauses).value_or(literal);
            joined = joined == nullptr ? rewritten : sym::Or(joined, rewritten);
        }
        if (joined != nullptr) {
            result = sym::And(result, joined);
        }
    }
    // The joined clauses are returned even if no literal was replaced, so a condition with an And
    // inside an Or can come back in its clause form.
    return result;
}

bool has_bounded_unequality(const sym::Condition& c, LoopFacts& facts) {
    const sym::ClauseList clauses = clauses_of(c);
    for (const sym::Clause& clause : clauses) {
        for (const sym::Condition& literal : clause) {
            // This asks the same bounded_form that bound_unequalities uses, so the test and the
            // rewrite cannot disagree about a literal.
            if (facts.bounded_form(literal, clause, clauses)) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

LoopConditionNormalize::LoopConditionNormalize(scf::StructuredLoop& loop) : loop_(loop) {}

std::string LoopConditionNormalize::name() const {
    return "LoopConditionNormalize";
}

bool LoopConditionNormalize::can_be_applied(builder::StructuredKRELBuilder&,
                                            analysis::AnalysisManager& analysis_manager) {
    const sym::Condition& condition = loop_.condition();
    const sym::Symbol& i = loop_.indvar();
    // These two tests need only the condition, so they come before the loop body is examined for
    // LoopFacts. Past this point the first two rewrites of apply would change nothing, so the
    // tests below see the same condition that apply would pass to its later steps.
    if (lc::contains_boolean_comparison(condition) || lc::contains_indvar_offset(condition, i)) {
        return true;
    }
    LoopFacts facts(loop_, analysis_manager);
    // A known constant step is established before ascending is used. For a negative step,
    // disjunctions stay closed: with init = 5 and n = 3, i < max(5, 3) || p may let i reach 4,
    // where 4 < 5 holds but 4 < 3 does not.
    if (facts.max_rule_holds() &&
        lc::contains_init_in_max_bound(condition, i, loop_.init(), facts.ascending())) {
        return true;
    }
    // The step is checked first, which saves the clause conversion for loops where no literal
    // could be replaced.
    return facts.unit_step() && has_bounded_unequality(condition, facts);
}

void LoopConditionNormalize::apply(builder::StructuredKRELBuilder& builder,
                                   analysis::AnalysisManager& analysis_manager) {
    // These are copies, not references into the loop, because they are handed to update_loop,
    // which changes that same loop.
    const sym::Symbol i = loop_.indvar();
    const sym::Expression init = loop_.init();
    const sym::Expression update = loop_.update();
    LoopFacts facts(loop_, analysis_manager);
    sym::Condition condition = lc::simplify_boolean_comparisons(loop_.condition());
    // Offsets move after the Boolean comparisons are gone, because a relation inside one is not a
    // literal of its own until then: (i + 1 < n) == true first becomes i + 1 < n, then i < n - 1.
    condition = lc::move_indvar_offsets(condition, i);
    if (facts.unit_step()) {
        condition = bound_unequalities(condition, facts);
    }
    // This comes after the not-equal step because that step can create new strict bounds: i !=
    // max(init, n), once turned into i < max(init, n), loses init here and ends as i < n.
    if (facts.max_rule_holds()) {
        condition = lc::remove_init_from_max_bounds(condition, i, init, facts.ascending());
    }
    builder.update_loop(loop_, i, condition, init, update);
    // Results computed from the old condition no longer describe the loop, so none are kept.
    analysis_manager.invalidate_all();
}

void LoopConditionNormalize::to_json(nlohmann::json& j) const {
    write_description(j, name(), nlohmann::json::object(), {&loop_});
}

LoopConditionNormalize LoopConditionNormalize::from_json(builder::StructuredKRELBuilder& builder,
                                                         const nlohmann::json& j) {
    // The id is read under the key "0" and must name a structured loop in the builder's function;
    // the new object holds a reference to that loop, not a copy.
    const std::uint64_t id = read_element_id(j, "0", "LoopConditionNormalize");
    return LoopConditionNormalize(find_described_loop(builder, id, kRuntimeErrorStructuredLoop));
}

}  // namespace krel::transformations
