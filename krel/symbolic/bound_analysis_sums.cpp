// Bounds of sums: the affine form term by term, tightened by combining the linear constraints of its
// variables; monomial by monomial for other polynomials; argument by argument for everything else.
#include <cstdlib>
#include <limits>
#include <string>

#include "krel/symbolic/bound_analysis.h"

namespace krel::symbolic {

namespace {

// With more symbols to bound than this, visit_add skips the polynomial forms and goes straight to
// the argument-by-argument sum.
constexpr std::size_t kMaxVariables = 16;
// Caps the rounds of row subtraction in combine_constraints. Stopping after any round still leaves
// a valid bound.
constexpr int kCombinationSteps = 32;

// Adds the bounds of terms side by side; a side that meets an unknown term stays unknown.
class SumOfBounds {
public:
    // The sides are independent: adding 1..2 and a term of at least 3 with no upper bound gives 4
    // and an unknown upper.
    void add(const Interval& term) {
        add_side(lower_, lower_open_, term.lower);
        add_side(upper_, upper_open_, term.upper);
        any_ = true;
    }
    Interval result() const {
        // Without this an empty sum would be indistinguishable from a running one; it reports no
        // bound rather than 0..0.
        if (!any_) {
            return {};
        }
        return {lower_open_ ? Expression() : lower_, upper_open_ ? Expression() : upper_};
    }

private:
    static void add_side(Expression& acc, bool& open, const Expression& v) {
        // The flag is separate from the null accumulator, which also means "nothing added yet".
        // Without it the next known term would restart the sum and the unknown one would be
        // forgotten.
        if (open) {
            return;
        }
        if (v.is_null()) {
            open = true;
            acc = Expression();
            return;
        }
        acc = acc.is_null() ? v : symbolic::add(acc, v);
    }

    Expression lower_;
    Expression upper_;
    bool lower_open_ = false;
    bool upper_open_ = false;
    bool any_ = false;
};

bool has_side(const Interval& r) {
    return !r.lower.is_null() || !r.upper.is_null();
}

bool known_nonneg(const Expression& e) {
    return !e.is_null() && symbolic::is_true(symbolic::Ge(e, symbolic::zero()));
}

bool known_nonpos(const Expression& e) {
    return !e.is_null() && symbolic::is_true(symbolic::Le(e, symbolic::zero()));
}

// A missing factor makes the product unknown, even when the other factor is zero.
Expression product(const Expression& a, const Expression& b) {
    return a.is_null() || b.is_null() ? Expression() : symbolic::mul(a, b);
}

// The extreme of k*x over k in [kl, ku] at one fixed end x of the variable's range: the smaller (or
// larger) of the two ends of k, which is one of them when k is a single value or the sign of x is known.
Expression extreme_over_coefficient(const Expression& kl, const Expression& ku, const Expression& x,
                                    bool lower, bool use_kl_when_x_nonneg) {
    if (x.is_null()) {
        return {};
    }
    // A single-valued coefficient needs no sign of x, so symbolic ends of unknown sign still give
    // a bound.
    if (!kl.is_null() && !ku.is_null() && symbolic::eq(kl, ku)) {
        return symbolic::mul(kl, x);
    }
    if (known_nonneg(x)) {
        // For a lower side with k in 2..3, x = 4 takes kl and gives 8, while x = -4 takes ku and
        // gives -12. Only the chosen end of k has to be known.
        return product(use_kl_when_x_nonneg ? kl : ku, x);
    }
    if (known_nonpos(x)) {
        return product(use_kl_when_x_nonneg ? ku : kl, x);
    }
    if (kl.is_null() || ku.is_null()) {
        return {};
    }
    // The sign of x is undecided, so both candidates are kept in a symbolic min or max.
    return lower ? symbolic::min(symbolic::mul(kl, x), symbolic::mul(ku, x))
                 : symbolic::max(symbolic::mul(kl, x), symbolic::mul(ku, x));
}

// An int128 value as an Integer (the combination's coefficients stay within 64-bit magnitudes plus one).
Expression integer_of(__int128 v) {
    // Zero is handled here, so the digit loop below starts from a nonzero magnitude and the string
    // is never empty.
    if (v >= std::numeric_limits<long>::min() && v <= std::numeric_limits<long>::max()) {
        return symbolic::integer(static_cast<long>(v));
    }
    const bool negative = v < 0;
    // Adding one before the negation and one after keeps the lowest 128-bit value from
    // overflowing: -8 becomes -7, then 7, then 8.
    unsigned __int128 magnitude = negative ? static_cast<unsigned __int128>(-(v + 1)) + 1 : v;
    std::string digits;
    while (magnitude != 0) {
        // Digits come out least significant first, so each goes to the front.
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
        magnitude /= 10;
    }
    symcore::integer_class big(digits);
    if (negative) {
        big = -big;
    }
    return symcore::integer(big);
}

__int128 magnitude(__int128 v) {
    return v < 0 ? -v : v;
}

}  // namespace

// Tries the most precise form first: affine with coupled constraints, then monomials, then
// separate arguments. A later form runs only when the earlier one found neither side; a one-sided
// result is returned as it is.
Interval BoundAnalysis::visit_add(const symcore::RCP<const symcore::Add>& e, std::uint64_t depth) {
    std::vector<Symbol> variables;
    for (const auto& s : symbolic::atoms(e)) {
        if (parameters_.count(s) != 0) {
            continue;
        }
        const auto found = assumptions_.find(s);
        if (found == assumptions_.end()) {
            // Nothing is known about this symbol, so the whole sum is given up.
            return {};
        }
        if (!found->second.map().is_null()) {
            // A symbol with a recorded update does not become a polynomial variable. It stays
            // inside the coefficients, which are bounded by their own visits.
            continue;
        }
        variables.push_back(s);
    }
    if (!variables.empty() && variables.size() <= kMaxVariables) {
        const auto poly = symbolic::polynomial(e, variables);
        if (!poly.is_null()) {
            const auto coefficients = symbolic::affine_coefficients(poly);
            if (!coefficients.empty()) {
                auto r = visit_add_affine(coefficients, variables, depth);
                // With a single variable there is nothing to couple: visit_symbol already applies
                // that variable's constraints.
                if (variables.size() >= 2) {
                    const auto c = visit_add_coupled_constraints(coefficients, variables, depth);
                    if (!c.upper.is_null()) {
                        // Both values are valid upper bounds, so the smaller one is too. With i in
                        // 0..9, j in 1..10 and the constraint i - j + 1 <= 0, the terms of i - j
                        // alone give 8 and the combination gives -1.
                        r.upper = r.upper.is_null() ? c.upper : symbolic::min(r.upper, c.upper);
                    }
                    if (!c.lower.is_null()) {
                        r.lower = r.lower.is_null() ? c.lower : symbolic::max(r.lower, c.lower);
                    }
                }
                if (has_side(r)) {
                    return r;
                }
            }
            const auto r = visit_add_polynomial(poly, variables, depth);
            if (has_side(r)) {
                return r;
            }
        }
    }
    return visit_add_argwise(e->get_args(), depth);
}

Interval BoundAnalysis::visit_add_affine(const AffineCoefficients& coefficients, const std::vector<Symbol>&,
                                         std::uint64_t depth) {
    if (coefficients.empty()) {
        return {};
    }
    const auto constant_key = symbolic::affine_constant_key();
    SumOfBounds sum;
    for (const auto& [x, k] : coefficients) {
        if (symbolic::eq(x, constant_key)) {
            // The constant entry has no variable to multiply, so its own bounds are the term.
            sum.add(visit(k, depth + 1));
            continue;
        }
        const auto [kl, ku] = visit(k, depth + 1);
        const auto [xl, xu] = visit(x, depth + 1);
        Interval term;
        if (known_nonneg(kl)) {
            // k >= 0: k*x grows with x, so the ends of x give the ends of the term; at each end the
            // extreme over k depends on that end's sign unless k is one value.
            term.lower = extreme_over_coefficient(kl, ku, xl, true, true);
            term.upper = extreme_over_coefficient(kl, ku, xu, false, false);
        } else if (known_nonpos(ku)) {
            // k <= 0 reverses the order, so the upper end of x gives the lower end of the term: k
            // in -3..-2 and x in 1..5 give -15..-2.
            term.lower = extreme_over_coefficient(kl, ku, xu, true, true);
            term.upper = extreme_over_coefficient(kl, ku, xl, false, false);
        } else if (!kl.is_null() && !ku.is_null() && !xl.is_null() && !xu.is_null()) {
            // The sign of k is open, so all four corners count: k in -1..2 and x in 3..4 give -3,
            // -4, 6 and 8, hence -4..8. If an end is missing, the term stays empty and opens both
            // sides of the sum.
            term.lower = symbolic::min(symbolic::min(symbolic::mul(kl, xl), symbolic::mul(kl, xu)),
                                       symbolic::min(symbolic::mul(ku, xl), symbolic::mul(ku, xu)));
            term.upper = symbolic::max(symbolic::max(symbolic::mul(kl, xl), symbolic::mul(kl, xu)),
                                       symbolic::max(symbolic::mul(ku, xl), symbolic::mul(ku, xu)));
        }
        sum.add(term);
    }
    return sum.result();
}

Interval BoundAnalysis::visit_add_polynomial(const Polynomial& poly, const std::vector<Symbol>&,
                                             std::uint64_t depth) {
    const auto& generators = poly->get_vars();
    SumOfBounds sum;
    for (const auto& [exponents, coefficient] : poly->get_poly().dict_) {
        Expression term = coefficient.get_basic();
        std::size_t i = 0;
        for (const auto& generator : generators) {
            if (i < exponents.size() && exponents[i] != 0) {
                // The power enters as one factor, so visit_pow can use its parity: i^2 with i in
                // -3..2 gives 0..9, where i times i taken as independent factors would give -6..9.
                term = symbolic::mul(term, symbolic::pow(generator, symbolic::integer(exponents[i])));
            }
            ++i;
        }
        sum.add(visit(term, depth + 1));
    }
    return sum.result();
}

// Bounds each argument by itself and ignores symbols they share, so the range may be wide but
// holds for any argument that has a rule.
Interval BoundAnalysis::visit_add_argwise(const symcore::vec_basic& args, std::uint64_t depth) {
    SumOfBounds sum;
    for (const auto& arg : args) {
        sum.add(visit(arg, depth + 1));
    }
    return sum.result();
}

Interval BoundAnalysis::visit_add_coupled_constraints(const AffineCoefficients& coefficients,
                                                      const std::vector<Symbol>& variables,
                                                      std::uint64_t depth) {
    if (variables.empty()) {
        return {};
    }
    const auto constant_key = symbolic::affine_constant_key();
    // The target and every row use the order of variables as their index; a variable absent from
    // the sum keeps 0.
    std::vector<std::int64_t> target(variables.size(), 0);
    for (std::size_t i = 0; i < variables.size(); ++i) {
        const auto found = coefficients.find(variables[i]);
        if (found == coefficients.end()) {
            continue;
        }
        // The combination divides coefficients exactly, so a symbolic one such as N rules out the
        // whole attempt. In a constraint it rules out only that row.
        if (!is_a<symcore::Integer>(*found->second)) {
            return {};
        }
        target[i] = symcore::down_cast<const symcore::Integer&>(*found->second).as_int();
    }
    const auto constant_entry = coefficients.find(constant_key);
    const Expression constant =
        constant_entry == coefficients.end() ? symbolic::zero() : constant_entry->second;

    std::vector<ConstraintRow> rows;
    ExpressionSet seen;
    for (const auto& v : variables) {
        const auto found = assumptions_.find(v);
        if (found == assumptions_.end()) {
            continue;
        }
        for (const auto& c : found->second.constraints()) {
            // The same constraint may be recorded under several of the variables; one row is
            // enough.
            if (!seen.insert(c).second) {
                continue;
            }
            const auto p = symbolic::polynomial(c, variables);
            if (p.is_null()) {
                continue;
            }
            const auto m = symbolic::affine_coefficients(p);
            if (m.empty()) {
                continue;
            }
            ConstraintRow row{c, std::vector<std::int64_t>(variables.size(), 0), symbolic::zero()};
            bool usable = true;
            for (const auto& [s, k] : m) {
                if (symbolic::eq(s, constant_key)) {
                    // The constant may be symbolic: i - N + 1 with parameter N becomes coefficient
                    // 1 for i and constant 1 - N.
                    row.constant = k;
                    continue;
                }
                if (!is_a<symcore::Integer>(*k)) {
                    usable = false;
                    break;
                }
                const auto& coefficient = symcore::down_cast<const symcore::Integer&>(*k);
                if (coefficient.is_zero()) {
                    continue;
                }
                std::size_t position = variables.size();
                for (std::size_t j = 0; j < variables.size(); ++j) {
                    if (symbolic::eq(variables[j], s)) {
                        position = j;
                        break;
                    }
                }
                if (position == variables.size()) {
                    usable = false;
                    break;
                }
                row.coefficients[position] = coefficient.as_int();
            }
            if (usable) {
                rows.push_back(std::move(row));
            }
        }
    }
    if (rows.empty()) {
        return {};
    }
    const auto plus = combine_constraints(+1, target, constant, variables, rows, depth);
    // With sign -1 the helper bounds the negated sum from above, and negating that gives the lower
    // bound: if -sum <= 4, then sum >= -4.
    const auto minus = combine_constraints(-1, target, constant, variables, rows, depth);
    Interval result;
    if (!plus.is_null()) {
        // Expanding lets terms cancel first. The result is visited again because the constants of
        // the sum and the rows can bring in symbols that are not parameters.
        result.upper = visit(symbolic::expand(plus), depth + 1).upper;
    }
    if (!minus.is_null()) {
        result.lower = visit(symbolic::expand(symbolic::mul(symbolic::integer(-1), minus)), depth + 1).lower;
    }
    return result;
}

// An upper bound of sign * (target . variables + constant): subtracting q times a row, which is <= 0,
// with q >= 1 only raises the value, so what is left, bounded by the variables' own bounds, bounds it.
// Arithmetic is in 128 bits: the coefficients never grow in magnitude, but negating -2^63 leaves 64 bits.
Expression BoundAnalysis::combine_constraints(int sign, const std::vector<std::int64_t>& target,
                                              const Expression& constant,
                                              const std::vector<Symbol>& variables,
                                              const std::vector<ConstraintRow>& rows, std::uint64_t depth) {
    const std::size_t n = variables.size();
    // Coefficients still to be bounded. Throughout the loop the signed sum is at most r .
    // variables + acc.
    std::vector<__int128> r(n);
    for (std::size_t i = 0; i < n; ++i) {
        r[i] = static_cast<__int128>(sign) * target[i];
    }
    Expression acc = sign > 0 ? constant : symbolic::mul(symbolic::integer(-1), constant);
    std::vector<__int128> next(n);
    int budget = kCombinationSteps;
    while (budget > 0) {
        bool applied = false;
        for (std::size_t i = 0; i < n && !applied; ++i) {
            if (r[i] == 0) {
                continue;
            }
            for (const auto& row : rows) {
                const auto& a = row.coefficients;
                if (a[i] == 0) {
                    continue;
                }
                const __int128 q = r[i] / a[i];
                // The division must be exact and the signs equal, since a row may be subtracted
                // only a positive number of times; a negative multiple would lower the value and
                // break the bound.
                if (q * a[i] != r[i] || q < 1) {
                    continue;
                }
                bool fits = true;
                for (std::size_t j = 0; j < n && fits; ++j) {
                    next[j] = r[j] - q * a[j];
                    // A variable already eliminated must not come back, and no other coefficient
                    // may grow.
                    fits = r[j] == 0 ? next[j] == 0 : magnitude(next[j]) <= magnitude(r[j]);
                }
                if (!fits) {
                    continue;
                }
                // Entry i is now zero and no zero entry was reopened, so there can be at most n
                // such steps.
                r = next;
                // For 2*i - 2*j and the row i - j + 3 <= 0, q is 2, both coefficients vanish and
                // acc becomes -6.
                acc = symbolic::sub(acc, symbolic::mul(integer_of(q), row.constant));
                applied = true;
                // The first fitting row is taken without going back, so the order of rows can
                // affect how tight the bound is, but not whether it holds.
                break;
            }
        }
        if (!applied) {
            break;
        }
        --budget;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (r[i] == 0) {
            continue;
        }
        const auto b = visit(variables[i], depth + 1);
        // A positive remainder is largest at the variable's upper bound, a negative one at its
        // lower bound. One missing side leaves the whole combination without a bound.
        const auto& side = r[i] > 0 ? b.upper : b.lower;
        if (side.is_null()) {
            return {};
        }
        acc = symbolic::add(acc, symbolic::mul(integer_of(r[i]), side));
    }
    return acc;
}

}  // namespace krel::symbolic
