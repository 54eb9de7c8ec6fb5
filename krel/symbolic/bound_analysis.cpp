/*
 * Computes lower and upper bounds of an expression by recursing over its tree with one rule per
 * node kind. The public queries enter visit at depth 0; visit applies the depth limit and the
 * cache, then hands the node to visit_uncached, which picks the rule, and the rules visit their
 * operands one level deeper. Facts enter at the symbols: visit_symbol reads the symbol's
 * assumption and bounds the expressions found there in turn. The cache, the set of symbols being
 * expanded and the count of cut cycles are shared by the whole recursion.
 */
#include "krel/symbolic/bound_analysis.h"

#include <array>
#include <limits>

#include "krel/symbolic/simplification.h"

namespace krel::symbolic {

namespace {

// Each nested visit adds one level, so this ends the recursion even where neither the cache nor
// the cycle check does.
constexpr std::uint64_t kMaxDepth = 100;
// Corner enumeration costs 2^n products: 16 factors already give 65536 corners, and each further
// factor doubles that.
constexpr std::size_t kMaxCornerFactors = 16;

bool is_integer(const Expression& e) {
    return is_a<symcore::Integer>(*e);
}

// Compares as big integers, so a value outside the range of long is no problem and matches
// nothing. A symbolic bound is never a limit.
bool is_limit_of(const Expression& e, const std::array<long, 4>& lows, const std::array<long, 7>& highs,
                 bool lower) {
    if (!is_integer(e)) {
        return false;
    }
    const auto& value = symcore::down_cast<const symcore::Integer&>(*e);
    const auto big = value.as_integer_class();
    if (lower) {
        for (long v : lows) {
            if (big == v) {
                return true;
            }
        }
        return false;
    }
    for (long v : highs) {
        if (big == v) {
            return true;
        }
    }
    return false;
}

// The bounds that a symbol of a signed 8..64-bit type, or the top of an unsigned 8..32-bit type, gets from
// its type: they say nothing about the program, so a real bound beside them wins.
bool is_type_range_limit(const Expression& e, bool lower) {
    // Zero is not listed, so a lower bound of 0 counts as a real one. A bound of 127 or 255
    // written by the program is taken for a limit too: it is still used, but only when no other
    // bound on its side has a value.
    static const std::array<long, 4> lows = {-128L, -32768L, -2147483648L, std::numeric_limits<long>::min()};
    static const std::array<long, 7> highs = {
        127L, 255L, 32767L, 65535L, 2147483647L, 4294967295L, std::numeric_limits<long>::max()};
    return is_limit_of(e, lows, highs, lower);
}

bool both_sides(const Interval& r) {
    return !r.lower.is_null() && !r.upper.is_null();
}

// False means "not shown", not "negative": a null side and an undecided comparison both give
// false.
bool proven_nonneg(const Expression& e) {
    return !e.is_null() && symbolic::is_true(symbolic::Ge(e, symbolic::zero()));
}

bool proven_nonpos(const Expression& e) {
    return !e.is_null() && symbolic::is_true(symbolic::Le(e, symbolic::zero()));
}

// A null accumulator means that nothing was folded yet, so the first value is taken as it is.
// Callers filter out null values of v beforehand, since here they would pass for an empty fold.
Expression fold_max(const Expression& acc, const Expression& v) {
    return acc.is_null() ? v : symbolic::max(acc, v);
}

Expression fold_min(const Expression& acc, const Expression& v) {
    return acc.is_null() ? v : symbolic::min(acc, v);
}

// Removes the symbol from the in-progress set however its rule ends.
class InProgress {
public:
    InProgress(SymbolSet& set, const Symbol& s) : set_(set), s_(s) { set_.insert(s_); }
    ~InProgress() { set_.erase(s_); }
    InProgress(const InProgress&) = delete;
    InProgress& operator=(const InProgress&) = delete;

private:
    SymbolSet& set_;
    Symbol s_;
};

}  // namespace

BoundAnalysis::BoundAnalysis(const SymbolSet& parameters, const Assumptions& assumptions, bool tight)
    : parameters_(parameters), assumptions_(assumptions), tight_(tight) {}

Interval BoundAnalysis::bound(const Expression& e) {
    return visit(e, 0);
}

// Both sides are computed and one is dropped.
Expression BoundAnalysis::lower_bound(const Expression& e) {
    return visit(e, 0).lower;
}

Expression BoundAnalysis::upper_bound(const Expression& e) {
    return visit(e, 0).upper;
}

Interval BoundAnalysis::visit(const Expression& e, std::uint64_t depth) {
    if (depth > kMaxDepth) {
        // Giving up yields no bound, which costs precision but not correctness.
        return {};
    }
    const auto cached = cache_.find(e);
    if (cached != cache_.end()) {
        return cached->second;
    }
    // The counter only grows, so comparing it after the visit tells whether a cycle was cut
    // anywhere below. If i is bounded by j and j by i, a query for i meets j with i already cut,
    // and the interval found for j there may differ from the one a direct query for j gives.
    const auto cuts = cycle_cuts_;
    Interval r = visit_uncached(e, depth);
    // A result that rests on a cut cycle depends on where the query entered the cycle.
    if (both_sides(r) && cycle_cuts_ == cuts) {
        // Incomplete intervals are not stored: a missing side may be due only to the depth at
        // which the node was reached, and a later query may find it.
        cache_.emplace(e, r);
    }
    return r;
}

Interval BoundAnalysis::visit_uncached(const Expression& e, std::uint64_t depth) {
    using namespace symcore;
    const Basic& b = *e;
    if (is_a<Integer>(b) || is_a<Rational>(b)) {
        return {e, e};
    }
    if (is_a<symcore::Symbol>(b)) {
        auto s = rcp_static_cast<const symcore::Symbol>(e);
        // This test comes before visit_symbol, so a parameter stands for itself even when the
        // table holds an assumption about it.
        if (parameters_.count(s) != 0) {
            return {e, e};
        }
        return visit_symbol(s, depth);
    }
    if (is_a<Mul>(b)) {
        return visit_mul(rcp_static_cast<const Mul>(e), depth);
    }
    if (is_a<Add>(b)) {
        return visit_add(rcp_static_cast<const Add>(e), depth);
    }
    if (is_a<Pow>(b)) {
        return visit_pow(rcp_static_cast<const Pow>(e), depth);
    }
    if (is_a<FunctionSymbol>(b)) {
        return visit_function(rcp_static_cast<const FunctionSymbol>(e), depth);
    }
    if (is_a<Max>(b)) {
        return visit_max(e, depth);
    }
    if (is_a<Min>(b)) {
        return visit_min(e, depth);
    }
    return {};
}

Interval BoundAnalysis::visit_symbol(const symcore::RCP<const symcore::Symbol>& s, std::uint64_t depth) {
    // The symbol is already being expanded further up, so its facts have led back to it. Counting
    // the cut keeps the enclosing visits from caching what they derive from it.
    if (in_progress_.count(s) != 0) {
        ++cycle_cuts_;
        return {};
    }
    // Must come after the check above, which would otherwise find the symbol just inserted. It
    // also covers the early return below and exceptions thrown by nested visits.
    InProgress guard(in_progress_, s);
    const auto found = assumptions_.find(s);
    if (found == assumptions_.end()) {
        return {};
    }
    const Assumption& a = found->second;
    Expression lo;
    Expression up;
    if (tight_) {
        if (!a.tight_lower_bound().is_null()) {
            // The tight bound may itself mention other symbols, so it is bounded in turn, and only
            // its lower end is a valid lower bound here.
            lo = visit(a.tight_lower_bound(), depth + 1).lower;
        }
        if (!a.tight_upper_bound().is_null()) {
            up = visit(a.tight_upper_bound(), depth + 1).upper;
        }
    } else {
        // The tightest of the real bounds; the type's range only when there is no real one.
        const auto from_set = [&](const ExpressionSet& set, bool lower) {
            // The largest lower bound and the smallest upper bound are the tightest: lower bounds
            // 0 and 3 give 3.
            const auto fold = lower ? fold_max : fold_min;
            Expression real;
            Expression limit;
            for (const auto& b : set) {
                const auto r = visit(b, depth + 1);
                const auto& v = lower ? r.lower : r.upper;
                if (v.is_null()) {
                    continue;
                }
                // The bound is tested as written, not by its value v. With the upper bounds
                // 2147483647 and N - 1, N being a parameter, the result is plain N - 1 rather than
                // a min of the two.
                auto& candidate = is_type_range_limit(b, lower) ? limit : real;
                candidate = fold(candidate, v);
            }
            return real.is_null() ? limit : real;
        };
        lo = from_set(a.lower_bounds(), true);
        up = from_set(a.upper_bounds(), false);
        if (lo.is_null() && !a.tight_lower_bound().is_null()) {
            lo = a.tight_lower_bound();
        }
        if (up.is_null() && !a.tight_upper_bound().is_null()) {
            up = a.tight_upper_bound();
        }
    }
    for (const auto& c : a.constraints()) {
        // c <= 0 with a positive coefficient of s bounds s from above, with a negative one from below.
        auto v = symbolic::solve_affine_bound(c, s, symbolic::zero(), false);
        if (!v.is_null()) {
            const auto w = visit(v, depth + 1).upper;
            if (!w.is_null()) {
                up = fold_min(up, w);
            }
        }
        // Negating turns c <= 0 into -c >= 0: the constraint 3 - i <= 0 becomes i - 3 >= 0 and
        // gives i >= 3.
        v = symbolic::solve_affine_bound(symbolic::expand(symbolic::mul(symbolic::integer(-1), c)), s,
                                         symbolic::zero(), true);
        if (!v.is_null()) {
            const auto w = visit(v, depth + 1).lower;
            if (!w.is_null()) {
                lo = fold_max(lo, w);
            }
        }
    }
    // With no update recorded, a constant symbol has a single value and can serve as its own bound
    // where nothing better was found. The result may then name a symbol outside the parameter set.
    if (a.constant() && a.map().is_null()) {
        if (lo.is_null()) {
            lo = s;
        }
        if (up.is_null()) {
            up = s;
        }
    }
    return {lo, up};
}

Interval BoundAnalysis::visit_function(const symcore::RCP<const symcore::FunctionSymbol>& f,
                                       std::uint64_t depth) {
    const auto& name = f->get_name();
    const auto args = f->get_args();
    if ((name == "zext_i64" || name == "trunc_i32") && !args.empty()) {
        const auto r = visit(args[0], depth + 1);
        if (!both_sides(r)) {
            return {};
        }
        // Both functions wrap: the ends of the range bound the result only where the function is
        // monotone over the whole range, which a single point always is.
        bool monotone = symbolic::eq(r.lower, r.upper);
        if (name == "zext_i64") {
            monotone = monotone || proven_nonneg(r.lower);
            if (!monotone) {
                return {};
            }
            return {symbolic::zext_i64(r.lower), symbolic::zext_i64(r.upper)};
        }
        // The whole range must fit a signed 32-bit integer. An upper end of 2147483648 is already
        // too large, unless the range is a single point.
        monotone = monotone || (symbolic::is_true(symbolic::Ge(r.lower, symbolic::integer(-2147483648L))) &&
                                symbolic::is_true(symbolic::Le(r.upper, symbolic::integer(2147483647L))));
        if (!monotone) {
            return {};
        }
        return {symbolic::trunc_i32(r.lower), symbolic::trunc_i32(r.upper)};
    }
    if (name == "idiv" && args.size() == 2) {
        if (!is_integer(args[1])) {
            return {};
        }
        const auto ra = visit(args[0], depth + 1);
        const auto rb = visit(args[1], depth + 1);
        if (!both_sides(ra) || !both_sides(rb)) {
            return {};
        }
        // The divisor is an integer literal, so rb is one value, and only a positive one goes on.
        // Dividing by it keeps the order of the ends: 7..20 by 3 gives div(7, 3) and div(20, 3).
        if (symbolic::is_true(symbolic::Le(rb.lower, symbolic::zero()))) {
            return {};
        }
        return {symbolic::div(ra.lower, rb.upper), symbolic::div(ra.upper, rb.lower)};
    }
    if (name == "imod" && args.size() == 2) {
        const auto& m = args[1];
        if (!is_integer(m)) {
            return {};
        }
        const auto& modulus = symcore::down_cast<const symcore::Integer&>(*m);
        // The remainder by zero has no value; no bound is better than an empty range.
        if (modulus.is_zero()) {
            return {};
        }
        const auto r = visit(args[0], depth + 1);
        if (!both_sides(r)) {
            return {};
        }
        // A modulus of 5 or -5 has magnitude 5 and leaves remainders in -4..4.
        const auto magnitude = symbolic::simplify(symbolic::abs(m));
        const auto low = symbolic::sub(symbolic::one(), magnitude);
        const auto high = symbolic::sub(magnitude, symbolic::one());
        // A range shorter than m wraps at most once. 11..13 modulo 5 keeps its ends as 1..3, while
        // 13..16 gives 3 and 1, which shows a wrap, and falls back to 0..4.
        if (modulus.is_positive() && symbolic::is_true(symbolic::Lt(symbolic::sub(r.upper, r.lower), m))) {
            const auto ml = symbolic::simplify(symbolic::mod(r.lower, m));
            const auto mu = symbolic::simplify(symbolic::mod(r.upper, m));
            // Only a range shown not to wrap keeps its ends; an undecided comparison may hide a wrap.
            if (symbolic::is_true(symbolic::Le(ml, mu))) {
                return {ml, mu};
            }
        }
        // The remainder has the sign of the dividend and a magnitude below |m|; a side is 0 only where the
        // dividend's sign is shown.
        const auto lower = proven_nonneg(r.lower) ? symbolic::zero() : low;
        const auto upper =
            symbolic::is_true(symbolic::Lt(r.upper, symbolic::zero())) ? symbolic::zero() : high;
        return {lower, upper};
    }
    return {};
}

Interval BoundAnalysis::visit_pow(const symcore::RCP<const symcore::Pow>& p, std::uint64_t depth) {
    const auto args = p->get_args();
    if (args.size() != 2 || !is_integer(args[1])) {
        return {};
    }
    long n = 0;
    try {
        n = symcore::down_cast<const symcore::Integer&>(*args[1]).as_int();
    } catch (const symcore::SymEngineException&) {
        // An exponent too large for the conversion throws; it is treated as having no bound.
        return {};
    }
    if (n < 0) {
        return {};
    }
    if (n == 0) {
        // Returned before the base is visited, so an unknown base does no harm.
        return {symbolic::one(), symbolic::one()};
    }
    const auto r = visit(args[0], depth + 1);
    if (!both_sides(r)) {
        return {};
    }
    const auto exponent = symbolic::integer(n);
    const auto lo = symbolic::pow(r.lower, exponent);
    const auto hi = symbolic::pow(r.upper, exponent);
    // Odd powers keep the order of the ends: -2..3 cubed is -8..27.
    if (n % 2 != 0) {
        return {lo, hi};
    }
    // An even power over a range around zero has its minimum inside, not at an end: -3..2 squared
    // is 0..9, although the ends give 9 and 4.
    if (proven_nonpos(r.lower) && proven_nonneg(r.upper)) {
        return {symbolic::zero(), symbolic::max(lo, hi)};
    }
    if (proven_nonneg(r.lower)) {
        return {lo, hi};
    }
    // Below zero an even power reverses the order, so the ends swap: -3..-2 squared is 4..9.
    if (proven_nonpos(r.upper)) {
        return {hi, lo};
    }
    return {};
}

// Factors are treated as independent, so a symbol shared between them gives a valid but wider
// range: x * (x - 1) with x in -1..2 gives -4..2.
Interval BoundAnalysis::visit_mul(const symcore::RCP<const symcore::Mul>& m, std::uint64_t depth) {
    const auto factors = m->get_args();
    if (factors.empty()) {
        return {symbolic::one(), symbolic::one()};
    }
    std::vector<Interval> bounds;
    bounds.reserve(factors.size());
    bool complete = true;
    for (const auto& factor : factors) {
        auto r = visit(factor, depth + 1);
        // One missing side is tolerated for now, because the nonnegative case below can still give
        // a lower bound without the uppers.
        if (r.lower.is_null() && r.upper.is_null()) {
            return {};
        }
        complete = complete && both_sides(r);
        bounds.push_back(std::move(r));
    }
    bool nonneg = true;
    for (const auto& r : bounds) {
        if (!proven_nonneg(r.lower)) {
            nonneg = false;
            break;
        }
    }
    if (nonneg) {
        Expression lo = symbolic::one();
        Expression up = symbolic::one();
        for (const auto& r : bounds) {
            lo = symbolic::mul(lo, r.lower);
            // Once null, the upper side stays null: 2..3 times a factor of at least 4 with no
            // upper bound gives 8 and no upper.
            up = r.upper.is_null() || up.is_null() ? Expression() : symbolic::mul(up, r.upper);
        }
        return {lo, up};
    }
    if (!complete) {
        return {};
    }
    // A product is multilinear in its factors, so its extremes over a box lie at the corners. There are
    // 2^n of them: past the cap (as for sums) there is no bound rather than an endless enumeration.
    const std::size_t n = bounds.size();
    if (n > kMaxCornerFactors) {
        return {};
    }
    Interval result;
    for (std::uint64_t mask = 0; mask < (std::uint64_t{1} << n); ++mask) {
        Expression corner = symbolic::integer(1);
        for (std::size_t i = 0; i < n; ++i) {
            // Bit i of the mask selects the end of factor i. For -2..3 times 4..5 the corners are
            // -8, 12, -10 and 15, hence -10..15.
            corner = symbolic::mul(corner, (mask >> i) & 1 ? bounds[i].upper : bounds[i].lower);
        }
        result.lower = fold_min(result.lower, corner);
        result.upper = fold_max(result.upper, corner);
    }
    return result;
}

Interval BoundAnalysis::visit_max(const Expression& e, std::uint64_t depth) {
    return visit_extremum(e, depth, true);
}

Interval BoundAnalysis::visit_min(const Expression& e, std::uint64_t depth) {
    return visit_extremum(e, depth, false);
}

// Max and min are monotone in every argument: their sides are the max (min) of the arguments' sides.
Interval BoundAnalysis::visit_extremum(const Expression& e, std::uint64_t depth, bool is_max) {
    const auto args = e->get_args();
    if (args.empty()) {
        return {};
    }
    const auto fold = is_max ? fold_max : fold_min;
    Interval result;
    for (const auto& arg : args) {
        const auto r = visit(arg, depth + 1);
        // An argument with even one side missing drops both sides of the result.
        if (!both_sides(r)) {
            return {};
        }
        // For max, 1..4 and 2..3 combine to 2..4.
        result.lower = fold(result.lower, r.lower);
        result.upper = fold(result.upper, r.upper);
    }
    return result;
}

}  // namespace krel::symbolic
