/*
 * Proves signs and orderings by reducing each question to whether one expression is positive or
 * non-negative. Negation and subtraction bring the public predicates into that form; the sign test
 * then tries a constant answer, a lower bound, and case splits on maxima and minima under a
 * shrinking depth. Two context types choose between a new bound analysis per bound test and one
 * analysis owned by the caller, and the splitting helpers are templates that serve both. Since
 * false only says that no proof was found, callers must not read it as the opposite fact.
 */
#include "krel/symbolic/predicates.h"

#include <vector>

#include "krel/symbolic/simplification.h"

namespace krel::symbolic {

namespace {

// Budget for nested case splits. Splitting the tested expression itself costs one level, splitting
// its lower bound costs two. At zero a bound is still tried but nothing more is split, which ends
// the recursion.
constexpr int kDepth = 4;

// The facts of the per-question family: each bound test builds its own analysis from them.
struct AssumptionContext {
    // Held by reference, so a context must not outlive the set and table it was built from; the
    // predicates create one per question and drop it on return.
    const SymbolSet& parameters;
    const Assumptions& assumptions;
    bool tight;
};

// The shared-analysis family.
struct AnalysisContext {
    BoundAnalysis& analysis;
};

// Returns a reference to a static set because AssumptionContext stores a reference, which a
// temporary set would leave dangling.
const SymbolSet& no_parameters() {
    static const SymbolSet kEmpty;
    return kEmpty;
}

// Substituted forms such as (N + 1)*M - N*M - M collapse to 0 only once expanded, and the constant
// check recognises nothing but a bare Integer.
Expression expand_simplify(const Expression& e) {
    return symbolic::simplify(symbolic::expand(e));
}

// 1 when the constant e satisfies the comparison, 0 when it does not, -1 when e is no Integer.
int integer_verdict(const Expression& e, bool strict) {
    if (!is_a<symcore::Integer>(*e)) {
        return -1;
    }
    const auto& value = symcore::down_cast<const symcore::Integer&>(*e);
    return (strict ? value.is_positive() : !value.is_negative()) ? 1 : 0;
}

// Covers expressions that are no Integer but whose comparison with zero symcore folds to true by
// itself. A relation left unevaluated counts as undecided, not as false.
bool decided(const Expression& e, bool strict) {
    return symbolic::is_true(strict ? symbolic::Gt(e, symbolic::zero()) : symbolic::Ge(e, symbolic::zero()));
}

// Depth-first with an explicit stack. A node is tested before its arguments, so an outer match is
// returned before one nested inside it; among siblings the last argument is visited first. Null
// when there is no match.
template <class Node> Expression find_first(const Expression& e) {
    std::vector<Expression> stack{e};
    while (!stack.empty()) {
        auto top = stack.back();
        stack.pop_back();
        if (is_a<Node>(*top)) {
            return top;
        }
        for (const auto& arg : top->get_args()) {
            stack.push_back(arg);
        }
    }
    return {};
}

Expression find_first_min(const Expression& e) {
    return find_first<symcore::Min>(e);
}

Expression find_first_max(const Expression& e) {
    return find_first<symcore::Max>(e);
}

bool occurs_in(const Expression& e, const Expression& node) {
    if (symbolic::eq(e, node)) {
        return true;
    }
    for (const auto& arg : e->get_args()) {
        if (occurs_in(arg, node)) {
            return true;
        }
    }
    return false;
}

// e does not decrease when node grows: node occurs only under sums, maxima, minima and products with
// non-negative numbers. Replacing a maximum by one of its arguments (or a minimum, on the other side of a
// comparison) then moves e in a known direction; anywhere else it proves nothing.
bool nondecreasing_in(const Expression& e, const Expression& node) {
    // An expression without the node does not change with it, so it passes; the node itself grows
    // with itself.
    if (symbolic::eq(e, node) || !occurs_in(e, node)) {
        return true;
    }
    const auto& b = *e;
    if (is_a<symcore::Add>(b) || is_a<symcore::Max>(b) || is_a<symcore::Min>(b)) {
        for (const auto& arg : e->get_args()) {
            if (!nondecreasing_in(arg, node)) {
                return false;
            }
        }
        return true;
    }
    // 3*max(a, b) passes and -1*max(a, b) fails. N*max(a, b) fails too, even where the assumptions
    // make N positive, because no sign is looked up here.
    if (is_a<symcore::Mul>(b)) {
        for (const auto& arg : e->get_args()) {
            if (occurs_in(arg, node)) {
                if (!nondecreasing_in(arg, node)) {
                    return false;
                }
            } else if (!is_a_Number(*arg) || symcore::down_cast<const symcore::Number&>(*arg).is_negative()) {
                return false;
            }
        }
        return true;
    }
    return false;
}

// The minimum to split a lower bound on: the bound itself, or a term of it with coefficient one.
bool splittable_min(const Expression& s, const Expression& m) {
    if (symbolic::eq(m, s)) {
        return true;
    }
    if (!is_a<symcore::Add>(*s)) {
        return false;
    }
    // In 2*min(a, b) + 1 the term is the product, not the minimum, so it does not match and no
    // split is made.
    for (const auto& arg : s->get_args()) {
        if (arg == m || symbolic::eq(arg, m)) {
            return true;
        }
    }
    return false;
}

// The sign tests and the splitting helpers below call each other. The context type picks the
// overload, and with it whether a bound comes from a new analysis or the shared one.
bool sign_test(const Expression& e, const AssumptionContext& c, bool strict, int depth);
bool sign_test(const Expression& e, const AnalysisContext& c, bool strict, int depth);

// e >= max's argument wherever e does not decrease in the maximum.
template <class Context> bool split_max(const Expression& e, const Context& c, bool strict, int depth) {
    const auto m = find_first_max(e);
    if (m.is_null() || !nondecreasing_in(e, m)) {
        return false;
    }
    // One argument is enough, since the maximum is at least each of them. To show max(N, 1) - 1 >=
    // 0, putting in 1 gives 0 and succeeds whatever is known of N; the strict question would need
    // N - 1 > 0.
    for (const auto& x : m->get_args()) {
        if (sign_test(expand_simplify(symbolic::subs(e, m, x)), c, strict, depth - 1)) {
            return true;
        }
    }
    return false;
}

// Every argument of the minimum shown positive: whichever the minimum is at a point, s is positive there.
template <class Context>
bool all_min_cases(const Expression& s, const Expression& m, const Context& c, bool strict, int depth) {
    // Unlike for a maximum, a single failing argument sinks the proof. min(N, 4) + 1 > 0 needs
    // both N + 1 > 0 and 5 > 0; the second is settled as a constant, the first needs a bound on N.
    for (const auto& x : m->get_args()) {
        if (!sign_test(expand_simplify(symbolic::subs(s, m, x)), c, strict, depth - 2)) {
            return false;
        }
    }
    return true;
}

bool bound_test(const Expression& e, const SymbolSet& q, const AssumptionContext& c, bool strict, int depth) {
    // Shows the sign of e through a lower bound: if the bound has the wanted sign, so has e. The
    // parameter set q is passed apart from the context so that the same assumptions can be tried
    // with another set.
    BoundAnalysis analysis(q, c.assumptions, c.tight);
    const auto l = analysis.lower_bound(e);
    if (l.is_null() || is_a<symcore::Infty>(*l)) {
        return false;
    }
    const auto s = expand_simplify(l);
    // Only verdict 1 ends the test. A bound of -3 does not show that e is negative, so a failed
    // check here is no answer about e.
    if (integer_verdict(s, strict) == 1 || decided(s, strict)) {
        return true;
    }
    if (depth <= 0) {
        return false;
    }
    // The cases are tested with the parameters that produced this bound, not with those of the
    // outer context.
    const AssumptionContext inner{q, c.assumptions, c.tight};
    if (split_max(s, inner, strict, depth - 1)) {
        return true;
    }
    const auto m = find_first_min(s);
    if (m.is_null() || !splittable_min(s, m)) {
        return false;
    }
    return all_min_cases(s, m, inner, strict, depth);
}

// The answer without any bound: a constant decides alone; symcore may decide the comparison itself.
// 1 true, 0 false, -1 open.
int settled(const Expression& expanded, bool strict) {
    // Here a constant may answer no as well, because this is the expression itself and not a bound
    // of it: 0 is settled as false when strict and as true otherwise.
    const int verdict = integer_verdict(expanded, strict);
    if (verdict >= 0) {
        return verdict;
    }
    return decided(expanded, strict) ? 1 : -1;
}

bool sign_test(const Expression& e, const AssumptionContext& c, bool strict, int depth) {
    const auto expanded = symbolic::expand(e);
    if (const int verdict = settled(expanded, strict); verdict >= 0) {
        return verdict == 1;
    }
    if (bound_test(expanded, c.parameters, c, strict, depth)) {
        return true;
    }
    // An empty parameter set is a second route to the same inequality under the same assumptions,
    // so either success is enough. With no parameters to begin with, it would only repeat the
    // first attempt.
    if (!c.parameters.empty() && bound_test(expanded, no_parameters(), c, strict, depth)) {
        return true;
    }
    if (depth <= 0) {
        return false;
    }
    // Last resort: splitting the expression itself can succeed where its bound was missing or too
    // weak.
    return split_max(expanded, c, strict, depth);
}

// Same order of attempts as the other overload, but with a single bound from the caller's analysis
// and no retry with an empty parameter set.
bool sign_test(const Expression& e, const AnalysisContext& c, bool strict, int depth) {
    const auto expanded = symbolic::expand(e);
    if (const int verdict = settled(expanded, strict); verdict >= 0) {
        return verdict == 1;
    }
    const auto l = c.analysis.lower_bound(expanded);
    if (l.is_null() || is_a<symcore::Infty>(*l)) {
        // Without a usable bound there is nothing to simplify or split but the expression itself.
        return depth > 0 && split_max(expanded, c, strict, depth);
    }
    const auto s = expand_simplify(l);
    if (integer_verdict(s, strict) == 1 || decided(s, strict)) {
        return true;
    }
    if (depth <= 0) {
        return false;
    }
    if (split_max(s, c, strict, depth - 1)) {
        return true;
    }
    // A failed minimum split does not end the test, as the expression itself is still tried below.
    const auto m = find_first_min(s);
    if (!m.is_null() && splittable_min(s, m) && all_min_cases(s, m, c, strict, depth)) {
        return true;
    }
    return split_max(expanded, c, strict, depth);
}

template <class Context> bool positive(const Expression& e, const Context& c) {
    return sign_test(e, c, true, kDepth);
}

template <class Context> bool nonneg(const Expression& e, const Context& c) {
    return sign_test(e, c, false, kDepth);
}

// For a = N and b = min(N - 1, M) the difference may stay open, but b <= N - 1 and N - (N - 1) = 1
// is positive, so a > b holds. One argument suffices because each is at least the minimum. The
// recursion has no depth counter and relies on each substitution removing a minimum from b.
template <class Context> bool greater(const Expression& a, const Expression& b, const Context& c) {
    if (positive(symbolic::sub(a, b), c)) {
        return true;
    }
    // b <= b' for b' = b with its first minimum replaced by an argument, where b grows with the minimum.
    const auto m = find_first_min(b);
    if (m.is_null() || !nondecreasing_in(b, m)) {
        return false;
    }
    for (const auto& x : m->get_args()) {
        if (greater(a, expand_simplify(symbolic::subs(b, m, x)), c)) {
            return true;
        }
    }
    return false;
}

// Forms that differ in structure are equal when neither side can be smaller, which takes two
// non-negativity proofs; the second is tried only after the first succeeds.
template <class Context> bool equal(const Expression& a, const Expression& b, const Context& c) {
    return symbolic::eq(a, b) || (nonneg(symbolic::sub(a, b), c) && nonneg(symbolic::sub(b, a), c));
}

}  // namespace

// The result may be null, and a caller must check it before use.
Expression minimum(Expression e, const SymbolSet& parameters, const Assumptions& assumptions, bool tight) {
    BoundAnalysis analysis(parameters, assumptions, tight);
    return analysis.lower_bound(e);
}

Expression maximum(Expression e, const SymbolSet& parameters, const Assumptions& assumptions, bool tight) {
    BoundAnalysis analysis(parameters, assumptions, tight);
    return analysis.upper_bound(e);
}

bool is_positive(const Expression& e, const SymbolSet& parameters, const Assumptions& assumptions,
                 bool tight) {
    return positive(e, AssumptionContext{parameters, assumptions, tight});
}

// e < 0 is asked as -e > 0, so a minimum in e turns up with a negative factor, where its bound has
// to carry the proof.
bool is_negative(const Expression& e, const SymbolSet& parameters, const Assumptions& assumptions,
                 bool tight) {
    return positive(symbolic::mul(symbolic::integer(-1), e),
                    AssumptionContext{parameters, assumptions, tight});
}

bool is_nonneg(const Expression& e, const SymbolSet& parameters, const Assumptions& assumptions, bool tight) {
    return nonneg(e, AssumptionContext{parameters, assumptions, tight});
}

bool is_nonpos(const Expression& e, const SymbolSet& parameters, const Assumptions& assumptions, bool tight) {
    return nonneg(symbolic::mul(symbolic::integer(-1), e), AssumptionContext{parameters, assumptions, tight});
}

bool is_gt(const Expression& a, const Expression& b, const SymbolSet& parameters,
           const Assumptions& assumptions, bool tight) {
    return greater(a, b, AssumptionContext{parameters, assumptions, tight});
}

// With the operands swapped, the replacement of minima in greater applies to a, the smaller side.
bool is_lt(const Expression& a, const Expression& b, const SymbolSet& parameters,
           const Assumptions& assumptions, bool tight) {
    return greater(b, a, AssumptionContext{parameters, assumptions, tight});
}

// The non-strict orderings test the difference directly and do not go through greater, so they
// have no replacement of minima on the smaller side.
bool is_ge(const Expression& a, const Expression& b, const SymbolSet& parameters,
           const Assumptions& assumptions, bool tight) {
    return nonneg(symbolic::sub(a, b), AssumptionContext{parameters, assumptions, tight});
}

bool is_le(const Expression& a, const Expression& b, const SymbolSet& parameters,
           const Assumptions& assumptions, bool tight) {
    return nonneg(symbolic::sub(b, a), AssumptionContext{parameters, assumptions, tight});
}

bool is_eq(const Expression& a, const Expression& b, const SymbolSet& parameters,
           const Assumptions& assumptions, bool tight) {
    return equal(a, b, AssumptionContext{parameters, assumptions, tight});
}

// From here on the predicates work on the caller's analysis, which is taken by non-const reference
// and must outlive the call. Its parameters and assumptions apply to every question put to it.
bool is_positive(const Expression& e, BoundAnalysis& analysis) {
    return positive(e, AnalysisContext{analysis});
}

bool is_negative(const Expression& e, BoundAnalysis& analysis) {
    return positive(symbolic::mul(symbolic::integer(-1), e), AnalysisContext{analysis});
}

bool is_nonneg(const Expression& e, BoundAnalysis& analysis) {
    return nonneg(e, AnalysisContext{analysis});
}

bool is_nonpos(const Expression& e, BoundAnalysis& analysis) {
    return nonneg(symbolic::mul(symbolic::integer(-1), e), AnalysisContext{analysis});
}

bool is_gt(const Expression& a, const Expression& b, BoundAnalysis& analysis) {
    return greater(a, b, AnalysisContext{analysis});
}

bool is_lt(const Expression& a, const Expression& b, BoundAnalysis& analysis) {
    return greater(b, a, AnalysisContext{analysis});
}

bool is_ge(const Expression& a, const Expression& b, BoundAnalysis& analysis) {
    return nonneg(symbolic::sub(a, b), AnalysisContext{analysis});
}

bool is_le(const Expression& a, const Expression& b, BoundAnalysis& analysis) {
    return nonneg(symbolic::sub(b, a), AnalysisContext{analysis});
}

bool is_eq(const Expression& a, const Expression& b, BoundAnalysis& analysis) {
    return equal(a, b, AnalysisContext{analysis});
}

}  // namespace krel::symbolic
