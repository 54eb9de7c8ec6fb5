/*
 * Checks how expressions are read as polynomials in chosen symbols and what is built on that:
 * leading terms, division with remainder, affine coefficients, inverses and bounds. Symbols that
 * are not chosen belong to the coefficients, so the same expression can be affine for one choice
 * and not for another. Failure is reported through the result, as a null polynomial or expression,
 * an empty map or a cleared success flag. Exact forms are compared row by row, and division is
 * also checked by value over integer points.
 */
#include <gtest/gtest.h>

#include <vector>

#include "krel/symbolic/polynomials.h"
#include "krel/symbolic/symbolic.h"
#include "rows.h"

namespace {

using namespace simplification_test;

class Polynomials : public Symbols {
protected:
    // The coefficients as (symbol, value) pairs, compared whatever the map's order.
    void expect_coefficients(const sym::AffineCoefficients& actual,
                             const std::vector<std::pair<Symbol, Expression>>& expected, const char* what) {
        // With equal sizes, finding each of the distinct expected symbols also rules out extra
        // entries.
        EXPECT_EQ(actual.size(), expected.size()) << what;
        for (const auto& [s, value] : expected) {
            const auto found = actual.find(s);
            // This assertion keeps the end iterator from being dereferenced below. It leaves this
            // helper only; the calling test goes on.
            ASSERT_NE(found, actual.end()) << what << ": no entry for " << s->__str__();
            EXPECT_TRUE(sym::eq(found->second, value))
                << what << ": " << s->__str__() << " has " << found->second << ", expected " << value;
        }
    }
};

TEST_F(Polynomials, ReadsExpressionsInChosenSymbols) {
    const auto quadratic = sym::polynomial(add(add(pow(x, I(2)), mul(I(3), x)), I(2)), {x});
    ASSERT_FALSE(quadratic.is_null());
    // The size counts terms: x^2, 3x and 2.
    EXPECT_EQ(quadratic->size(), 3u);

    const auto product = sym::polynomial(add(mul(x, y), I(1)), {x});
    ASSERT_FALSE(product.is_null());
    // The key {1} is the exponent of x, the one chosen symbol. Its coefficient is y, since y was
    // not chosen.
    EXPECT_TRUE(sym::eq(product->get_poly().dict_.at({1}).get_basic(), y));

    const auto unused = sym::polynomial(y, {x, x});
    ASSERT_FALSE(unused.is_null());
    EXPECT_EQ(unused->get_vars().size(), 1u) << "duplicate symbols merge, an absent one is still a variable";

    // A chosen symbol inside idiv, in a denominator or inside max cannot be expressed by powers,
    // so the result is null.
    EXPECT_TRUE(sym::polynomial(fn("idiv", {x, I(2)}), {x}).is_null());
    EXPECT_TRUE(sym::polynomial(symcore::div(I(1), x), {x}).is_null());
    EXPECT_TRUE(sym::polynomial(sym::max(x, y), {x}).is_null());
}

TEST_F(Polynomials, LeadingTerm) {
    const auto [exponents, coefficient] =
        sym::get_leading_term(*sym::polynomial(add(add(mul(I(3), pow(x, I(2))), mul(I(2), x)), I(1)), {x}));
    EXPECT_EQ(exponents, symcore::vec_int{2});
    EXPECT_TRUE(sym::eq(coefficient, I(3)));

    // The exponents are ordered as (x, y), so x*y is {1, 1} and 5y^3 is {0, 3}. The first position
    // decides, and 7xy leads despite its lower degree.
    const auto [mixed, mixed_coefficient] =
        sym::get_leading_term(*sym::polynomial(add(mul(I(5), pow(y, I(3))), mul(I(7), mul(x, y))), {x, y}));
    EXPECT_EQ(mixed, (symcore::vec_int{1, 1})) << "lexicographic from the first variable, not by degree";
    EXPECT_TRUE(sym::eq(mixed_coefficient, I(7)));

    // The zero polynomial has no terms, so there is no exponent vector to return; callers must
    // expect it to be empty.
    const auto [none, zero] = sym::get_leading_term(*sym::polynomial(I(0), {x}));
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(sym::eq(zero, I(0)));
}

TEST_F(Polynomials, Division) {
    struct Case {
        const char* name;
        Expression p, q, quotient, remainder;
    };
    // Coefficients are divided as integers: 3x / 2x takes the quotient 3 / 2 = 1 and leaves 3x -
    // 2x = x. A zero divisor or one that is no polynomial gives quotient 0 and the whole dividend
    // as remainder, so p = quotient * q + remainder still holds.
    const std::vector<Case> cases = {
        {"(x^2 + 3x + 2) / (x + 1)", add(add(pow(x, I(2)), mul(I(3), x)), I(2)), add(x, I(1)), add(x, I(2)),
         I(0)},
        {"(2x + 1) / 2x", add(mul(I(2), x), I(1)), mul(I(2), x), I(1), I(1)},
        {"3x / 2x", mul(I(3), x), mul(I(2), x), I(1), x},
        {"0 / q", I(0), add(x, I(1)), I(0), I(0)},
        {"8 / 3", I(8), I(3), I(2), I(2)},
        {"N*x / N", mul(n, x), n, x, I(0)},
        {"x / idiv(x, 2), no polynomial", x, fn("idiv", {x, I(2)}), I(0), x},
        {"(2x + 1) / 0", add(mul(I(2), x), I(1)), I(0), I(0), add(mul(I(2), x), I(1))},
    };
    for (const auto& c : cases) {
        const auto [quotient, remainder] = sym::polynomial_div(c.p, c.q);
        expect_rows({{std::string(c.name) + " quotient", quotient, c.quotient},
                     {std::string(c.name) + " remainder", remainder, c.remainder}});
    }
}

// p = quotient * q + remainder must hold as values, whatever the division managed.
TEST_F(Polynomials, DivisionKeepsTheIdentity) {
    // The cases include divisions that cannot come out even, such as 7x^2 + y by 3x, and a
    // negative coefficient, -7x by 2x. The identity does not depend on how a quotient is rounded,
    // as long as the remainder matches it.
    const std::vector<std::pair<Expression, Expression>> cases = {
        {add(add(pow(x, I(3)), mul(I(-2), x)), I(5)), add(x, I(-2))},
        {add(mul(I(6), mul(x, y)), mul(I(4), y)), mul(I(2), y)},
        {add(mul(I(7), pow(x, I(2))), y), mul(I(3), x)},
        {add(pow(x, I(2)), pow(y, I(2))), add(x, y)},
        {add(mul(x, y), I(1)), add(x, I(1))},
        {add(mul(I(5), x), I(3)), I(2)},
        {mul(I(-7), x), mul(I(2), x)},
        {add(mul(x, fn("idiv", {x, I(3)})), x), fn("idiv", {x, I(3)})},
    };
    const IntegerBox box{{"x", "y"}};
    for (const auto& [p, q] : cases) {
        const auto [quotient, remainder] = sym::polynomial_div(p, q);
        const auto recombined = add(mul(quotient, q), remainder);
        EXPECT_EQ(first_difference(*p, *recombined, box), "")
            << p << " / " << q << " gave " << quotient << " rest " << remainder;
    }
}

TEST_F(Polynomials, AffineCoefficients) {
    // The constant term is stored in the same map under a reserved key, next to the entries of the
    // chosen symbols.
    expect_coefficients(
        sym::affine_coefficients(sym::polynomial(add(add(mul(I(2), x), mul(I(3), y)), I(5)), {x, y})),
        {{x, I(2)}, {y, I(3)}, {sym::affine_constant_key(), I(5)}}, "2x + 3y + 5");
    // A chosen symbol that does not occur still gets an entry, with coefficient 0, so a lookup for
    // it succeeds.
    expect_coefficients(sym::affine_coefficients(sym::polynomial(I(7), {x})),
                        {{x, I(0)}, {sym::affine_constant_key(), I(7)}}, "7");
    expect_coefficients(sym::affine_coefficients(sym::polynomial(add(mul(n, x), n), {x})),
                        {{x, n}, {sym::affine_constant_key(), n}}, "N*x + N");
    // An empty map means not affine. Here x*y has degree two because both symbols were chosen; a
    // null polynomial is answered the same way.
    EXPECT_TRUE(sym::affine_coefficients(sym::polynomial(add(mul(x, y), I(1)), {x, y})).empty());
    EXPECT_TRUE(sym::affine_coefficients(sym::polynomial(pow(x, I(2)), {x})).empty());
    EXPECT_TRUE(sym::affine_coefficients(sym::Polynomial()).empty());
}

TEST_F(Polynomials, AffineInverseAndDecomposition) {
    sym::AffineCoefficients coefficients{{x, I(2)}, {sym::affine_constant_key(), I(3)}};
    const auto decomposed = sym::affine_decomposition(add(mul(I(2), i), I(3)), i);
    EXPECT_TRUE(decomposed.success);
    // The inverse of 2x + 3 solves for the symbol: subtract the constant, then divide by the
    // coefficient. A missing symbol or a coefficient of 0 leaves nothing to divide by and gives
    // null.
    expect_rows({
        {"inverse of 2x + 3", sym::affine_inverse(coefficients, x), fn("idiv", {sub(x, I(3)), I(2)})},
        {"inverse without x", sym::affine_inverse(coefficients, y), Expression()},
        {"inverse, coefficient 0", sym::affine_inverse({{x, I(0)}, {sym::affine_constant_key(), I(3)}}, x),
         Expression()},
        {"coefficient of 2i + 3", decomposed.coefficient, I(2)},
        {"offset of 2i + 3", decomposed.offset, I(3)},
    });
    // Decomposition asks for more than being affine: i must occur, and its coefficient must not be
    // a symbol, as in i*j + 1, a fraction, or a number beyond 64 bits such as 2^70.
    const std::vector<std::pair<const char*, Expression>> failures = {
        {"5", I(5)},
        {"i/2", symcore::div(i, I(2))},
        {"i*j + 1", add(mul(i, j), I(1))},
        {"i^2", pow(i, I(2))},
        {"idiv(i, 2)", fn("idiv", {i, I(2)})},
        {"2^70 i", mul(big("1180591620717411303424"), i)},
    };
    for (const auto& [name, e] : failures) {
        const auto result = sym::affine_decomposition(e, i);
        EXPECT_FALSE(result.success) << name;
        // A failure leaves both parts null, so no half-filled result can be mistaken for an
        // answer.
        EXPECT_TRUE(result.coefficient.is_null() && result.offset.is_null()) << name;
    }
}

TEST_F(Polynomials, SolveAffineBound) {
    // The expected rows are the same for both values of the flag, so none of these cases may
    // depend on it.
    for (const bool flag : {false, true}) {
        // Solving moves the other terms to the bound and divides: 4i + j = 12 gives idiv(12 - j,
        // 4). With coefficient 1 no idiv appears. The negative coefficient in -i = N and the
        // absence of i in j = N both give null.
        expect_rows({
            {"i + 3 = N", sym::solve_affine_bound(add(i, I(3)), i, n, flag), sub(n, I(3))},
            {"2i + 3 = N", sym::solve_affine_bound(add(mul(I(2), i), I(3)), i, n, flag),
             fn("idiv", {sub(n, I(3)), I(2)})},
            {"-i = N", sym::solve_affine_bound(mul(I(-1), i), i, n, flag), Expression()},
            {"j = N", sym::solve_affine_bound(Expression(j), i, n, flag), Expression()},
            {"4i + j = 12", sym::solve_affine_bound(add(mul(I(4), i), j), i, I(12), flag),
             fn("idiv", {sub(I(12), j), I(4)})},
        });
    }
}

}  // namespace
