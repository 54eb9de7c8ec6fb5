/*
 * Factoring walks down powers and products to the sums inside them and tries each sum as a
 * polynomial in one of its symbols after another, until one of them yields a factorisation. Such a
 * sum becomes a dense vector of 64-bit coefficients beside a symbolic content, and each step moves
 * a factor from the vector into the content, so that content times vector stays equal to the sum.
 * Integer roots are sought among the divisors of the constant term and divided out by synthetic
 * division. Arithmetic that could leave 64 bits ends the attempt at hand instead of wrapping,
 * which can cost a factor but leaves the value unchanged.
 */
#include "krel/symbolic/factoring.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "krel/symbolic/polynomials.h"

namespace krel::symbolic {

namespace {

using Coefficients = std::vector<std::int64_t>;  // w[k] is the coefficient of x^k

constexpr int lowest_degree = 2;
// Also caps the dense coefficient vector at 21 entries, however sparse the sum is.
constexpr int highest_degree = 20;
// Tested before each candidate, and a candidate can add a pair, so a list may end with 201
// entries.
constexpr std::size_t divisor_list_limit = 200;
// Horner evaluation gives up once |acc| * (|r| + 1) could exceed this.
constexpr std::int64_t evaluation_bound = 1000000000000000;
// Up to this size the perfect-square test 4*w2*w0 = w1^2 stays within 64 bits.
constexpr std::int64_t square_test_bound = 999999999;

// A 64-bit value whose negation and absolute value are 64-bit values too.
std::optional<std::int64_t> coefficient_value(const Expression& e) {
    if (!symcore::is_a<symcore::Integer>(*e)) {
        return std::nullopt;
    }
    const auto& value = symcore::down_cast<const symcore::Integer&>(*e);
    // The minimum is refused because the callers negate coefficients and take std::abs of them,
    // and neither result would fit.
    if (!value.is_small() || value.small() == std::numeric_limits<std::int64_t>::min()) {
        return std::nullopt;
    }
    return value.small();
}

// Shifts and subtractions only. For 12 and 18 the common factor 2 goes into shift, leaving 6 and
// 9; a becomes 3, b goes 9, 6, 3, 0, and 3 << 1 gives 6. A zero argument returns the other one, so
// a running gcd can start from 0.
std::uint64_t binary_gcd(std::uint64_t a, std::uint64_t b) {
    if (a == 0) {
        return b;
    }
    if (b == 0) {
        return a;
    }
    int shift = 0;
    while (((a | b) & 1) == 0) {
        a >>= 1;
        b >>= 1;
        ++shift;
    }
    while ((a & 1) == 0) {
        a >>= 1;
    }
    // Both values are odd at the subtraction, so the difference is even and the next round can
    // halve it again.
    do {
        while ((b & 1) == 0) {
            b >>= 1;
        }
        if (a > b) {
            std::swap(a, b);
        }
        b -= a;
    } while (b != 0);
    return a << shift;
}

// w(r) by Horner's rule; nothing when the evaluation leaves the safe range (-2^63 included, which has
// no absolute value). A root r has
// |w0| = |acc * r| < evaluation_bound at the last step, which the divisor search relies on.
std::optional<std::int64_t> evaluate_at(const Coefficients& w, std::int64_t r) {
    std::int64_t acc = w.back();
    // While |acc| stays within this limit, acc * r cannot overflow; only adding w[j], which may be
    // any 64-bit coefficient, still needs the checked addition.
    const std::int64_t limit = evaluation_bound / (std::abs(r) + 1);
    for (std::size_t j = w.size() - 1; j-- > 0;) {
        if (std::abs(acc) > limit) {
            return std::nullopt;
        }
        if (__builtin_add_overflow(acc * r, w[j], &acc) || acc == std::numeric_limits<std::int64_t>::min()) {
            return std::nullopt;
        }
    }
    return acc;
}

// w / (x - r) when the division leaves no remainder and every coefficient has a 64-bit absolute value.
std::optional<Coefficients> divide_by_root(const Coefficients& w, std::int64_t r) {
    const std::size_t degree = w.size() - 1;
    Coefficients q(degree);
    std::int64_t carry = w[degree];
    for (std::size_t j = degree; j-- > 0;) {
        q[j] = carry;
        std::int64_t product;
        if (__builtin_mul_overflow(r, carry, &product) || __builtin_add_overflow(w[j], product, &carry) ||
            carry == std::numeric_limits<std::int64_t>::min()) {
            return std::nullopt;
        }
    }
    if (carry != 0) {
        return std::nullopt;
    }
    return q;
}

// 1, a, then the further divisor pairs by increasing smaller divisor, at most about 200 entries.
std::vector<std::int64_t> divisors(std::int64_t a) {
    std::vector<std::int64_t> list;
    // No root can have a constant term this large (see evaluate_at), so the search would find nothing.
    if (a >= evaluation_bound) {
        return list;
    }
    for (std::int64_t i = 1; i * i <= a; ++i) {
        if (list.size() >= divisor_list_limit) {
            break;
        }
        if (a % i == 0) {
            list.push_back(i);
            if (a / i != i) {
                list.push_back(a / i);
            }
        }
    }
    return list;
}

// The square of a linear factor with integer coefficients, (s*x + t)^2 = w2*x^2 + w1*x + w0.
Expression square_of_linear(const Coefficients& w, const Expression& x) {
    if (w.size() != 3) {
        return Expression();
    }
    for (const auto value : w) {
        if (std::abs(value) > square_test_bound) {
            return Expression();
        }
    }
    // Equality here means a zero discriminant, that is a double root. For 4*x^2 + 12*x + 9, 4*4*9
    // = 144 = 12^2, then s = 2 and t = 12 / 4 = 3, giving (2*x + 3)^2.
    if (w[2] <= 0 || 4 * w[2] * w[0] != w[1] * w[1]) {
        return Expression();
    }
    // The rounded root is only a candidate; the exact test s * s != w[2] below turns away a
    // leading coefficient that is no square.
    const std::int64_t s = std::llround(std::sqrt(static_cast<double>(w[2])));
    if (s <= 0 || s * s != w[2] || w[1] % (2 * s) != 0) {
        return Expression();
    }
    const std::int64_t t = w[1] / (2 * s);
    if (t * t != w[0]) {
        return Expression();
    }
    const auto linear =
        s == 1 ? symbolic::add(x, integer(t)) : symbolic::add(symbolic::mul(integer(s), x), integer(t));
    return symbolic::pow(linear, integer(2));
}

Expression rebuild(const Coefficients& w, const Expression& x) {
    Expression result = zero();
    for (std::size_t k = w.size(); k-- > 0;) {
        if (w[k] == 0) {
            continue;
        }
        if (k >= 2) {
            result = symbolic::add(
                result, symbolic::mul(integer(w[k]), symbolic::pow(x, integer(static_cast<long>(k)))));
        } else if (k == 1) {
            result = symbolic::add(result, symbolic::mul(integer(w[1]), x));
        } else {
            result = symbolic::add(result, integer(w[0]));
        }
    }
    return result;
}

// The integer coefficients w of e in x, with the content taken out so far (1, or the common symbolic
// factor); nothing when the coefficients are not integers, or not integer multiples of one factor.
std::optional<std::pair<Coefficients, Expression>> integer_coefficients(const std::vector<Expression>& c) {
    Coefficients w(c.size(), 0);
    bool all_integers = true;
    for (std::size_t k = 0; k < c.size() && all_integers; ++k) {
        const auto value = coefficient_value(c[k]);
        all_integers = value.has_value();
        w[k] = value.value_or(0);
    }
    if (all_integers) {
        return std::make_pair(w, one());
    }
    // The candidate is the coefficient with the fewest symbols, the lowest power winning a tie.
    // For 2*N*x^2 + 3*N*x + N it is N, and w becomes {1, 3, 2}. Plain integers are passed over as
    // candidates but must still divide evenly below.
    Expression common;
    std::size_t fewest_symbols = 0;
    for (const auto& coefficient : c) {
        if (eq(coefficient, zero()) || symcore::is_a<symcore::Integer>(*coefficient)) {
            continue;
        }
        const auto count = atoms(coefficient).size();
        if (common.is_null() || count < fewest_symbols) {
            common = coefficient;
            fewest_symbols = count;
        }
    }
    // Reached when the coefficients are all integers but one of them does not fit
    // coefficient_value.
    if (common.is_null()) {
        return std::nullopt;
    }
    for (std::size_t k = 0; k < c.size(); ++k) {
        if (eq(c[k], zero())) {
            w[k] = 0;
            continue;
        }
        const auto [quotient, remainder] = polynomial_div(c[k], common);
        const auto value = coefficient_value(quotient);
        if (!eq(remainder, zero()) || !value) {
            return std::nullopt;
        }
        w[k] = *value;
    }
    return std::make_pair(w, common);
}

// e factored as a polynomial in x, or null when x does not qualify or nothing was found.
Expression factor_in(const Expression& e, const Symbol& x) {
    const auto poly = polynomial(e, {x});
    if (poly.is_null() || poly->size() == 0) {
        return Expression();
    }
    int degree = 0;
    for (const auto& [exponents, coefficient] : poly->get_poly().dict_) {
        degree = std::max(degree, exponents.at(0));
    }
    if (degree < lowest_degree || degree > highest_degree) {
        return Expression();
    }
    std::vector<Expression> c(static_cast<std::size_t>(degree) + 1, zero());
    for (const auto& [exponents, coefficient] : poly->get_poly().dict_) {
        c[static_cast<std::size_t>(exponents[0])] = coefficient.get_basic();
    }
    auto split = integer_coefficients(c);
    // A nonzero leading coefficient is relied on below: it makes the gcd nonzero and stops the
    // scan for zeros. Division by x - r preserves it.
    if (!split || split->first.back() == 0) {
        return Expression();
    }
    auto& [w, content] = *split;

    std::uint64_t gcd = 0;
    for (const auto value : w) {
        gcd = binary_gcd(gcd, static_cast<std::uint64_t>(std::abs(value)));
    }
    if (gcd > 1) {
        for (auto& value : w) {
            value /= static_cast<std::int64_t>(gcd);
        }
        content = symbolic::mul(content, integer(static_cast<long>(gcd)));
    }
    // A positive leading coefficient is what square_of_linear accepts; -x^2 - 2 goes on as x^2 + 2
    // with content -1.
    if (w.back() < 0) {
        for (auto& value : w) {
            value = -value;
        }
        content = symbolic::mul(content, integer(-1));
    }

    bool found = false;
    // Invariant: the sum equals content * w(x). A pass that continues has lowered the degree, so
    // the loop ends. With content N and w = {1, 3, 2}, the root -1 moves x + 1 into the content
    // and leaves {1, 2}; no integer root remains, and the result is N * (x + 1) * (2*x + 1).
    while (w.size() > 1) {
        if (w[0] == 0) {
            std::size_t zeros = 0;
            while (w[zeros] == 0) {
                ++zeros;
            }
            w.erase(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(zeros));
            content = symbolic::mul(content, symbolic::pow(x, integer(static_cast<long>(zeros))));
            found = true;
            continue;
        }
        bool divided = false;
        // A nonzero integer root of an integer polynomial divides its constant term, and w[0] is
        // nonzero here. The list belongs to the current w, so after a successful division the
        // outer loop starts over with a new one.
        for (const auto v : divisors(std::abs(w[0]))) {
            for (const auto r : {v, -v}) {
                const auto value = evaluate_at(w, r);
                if (!value || *value != 0) {
                    continue;
                }
                long multiplicity = 0;
                // Repeats the same root until a remainder appears, so that (x - r)^m enters the
                // content as one power.
                while (w.size() > 1) {
                    auto quotient = divide_by_root(w, r);
                    if (!quotient) {
                        break;
                    }
                    w = std::move(*quotient);
                    ++multiplicity;
                }
                // The division can give up on a quotient coefficient that does not fit even though
                // r is a root; w is then untouched and the next candidate is tried.
                if (multiplicity == 0) {
                    continue;
                }
                content = symbolic::mul(content,
                                        symbolic::pow(symbolic::sub(x, integer(r)), integer(multiplicity)));
                found = true;
                divided = true;
                break;
            }
            if (divided) {
                break;
            }
        }
        if (divided) {
            continue;
        }
        if (const auto square = square_of_linear(w, x); !square.is_null()) {
            return symbolic::mul(content, square);
        }
        // A numeric or symbolic content alone does not count as a find: 2*x^2 + 2 yields null here
        // although the 2 was taken out.
        if (!found) {
            return Expression();
        }
        return symbolic::mul(content, rebuild(w, x));
    }
    // Only the leading coefficient is left once the linear factors have used up the whole degree.
    return w[0] == 1 ? content : symbolic::mul(content, integer(w[0]));
}

}  // namespace

// Powers and products are rebuilt only if a part changed, otherwise e itself comes back. Other
// kinds of node, function calls among them, are not entered.
Expression factor(Expression e) {
    switch (e->get_type_code()) {
    case symcore::SYMCORE_INTEGER:
    case symcore::SYMCORE_SYMBOL:
        return e;
    case symcore::SYMCORE_POW: {
        const auto& power = symcore::down_cast<const symcore::Pow&>(*e);
        const auto base = factor(power.get_base());
        return eq(base, power.get_base()) ? e : symbolic::pow(base, power.get_exp());
    }
    case symcore::SYMCORE_MUL: {
        Expression product = one();
        bool changed = false;
        for (const auto& f : e->get_args()) {
            const auto g = factor(f);
            changed = changed || !eq(g, f);
            product = symbolic::mul(product, g);
        }
        return changed ? product : e;
    }
    // The first symbol that yields a factorisation decides, and its factors are not factored
    // again. A sum of degree 1 in each symbol, such as i*N + i*M, comes back unchanged.
    case symcore::SYMCORE_ADD:
        for (const auto& x : atoms(e)) {
            if (auto result = factor_in(e, x); !result.is_null()) {
                return result;
            }
        }
        return e;
    default:
        return e;
    }
}

Expression inverse(Expression e, Symbol s) {
    const auto poly = polynomial(e, {s});
    // Answered before the coefficients are read, since the null result has no polynomial to take
    // them from.
    if (poly.is_null()) {
        return Expression();
    }
    return affine_inverse(affine_coefficients(poly), s);
}

}  // namespace krel::symbolic
