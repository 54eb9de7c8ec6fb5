/*
 * Checks from_basic<MExprPoly>, which splits an expression into monomials over chosen generators
 * with symbolic coefficients. Accepted inputs are compared term by term through expect_terms, and
 * the main table also converts them back and compares after expansion. Other tests cover inputs
 * that are no polynomial in the generators, a generator that is not a symbol, and exponents too
 * large for int.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "symcore/symcore.h"
#include "tests/unit/symcore/random_expressions.h"

namespace symcore {
namespace {

using testkit::I;
using testkit::S;

// The arguments have to convert to RCP<const Basic>; with none, the result is a call without
// arguments.
template <class... Args> RCP<const Basic> call(const std::string& name, Args... args) {
    return function_symbol(name, vec_basic{args...});
}

// Position k of the exponents belongs to the k-th generator in set order, not in the order a case
// lists them.
struct Term {
    vec_int exponents;
    RCP<const Basic> coefficient;
};

struct PolyCase {
    RCP<const Basic> e;
    vec_basic gens;
    std::vector<Term> terms;  // in exponent-vector order
};

void expect_terms(const MExprPoly& p, const std::vector<Term>& terms, const std::string& what) {
    // The sizes are compared first, and fatally, because the loop indexes terms by position and
    // would otherwise run past its end. The assertion leaves only this helper; the caller goes on.
    ASSERT_EQ(p.size(), terms.size()) << what;
    size_t k = 0;
    for (const auto& [exponents, coefficient] : p.get_poly().dict_) {
        EXPECT_EQ(exponents, terms[k].exponents) << what << ", term " << k;
        EXPECT_TRUE(eq(*coefficient.get_basic(), *terms[k].coefficient))
            << what << ", term " << k << ": " << coefficient.get_basic() << " vs " << terms[k].coefficient;
        ++k;
    }
}

// For example, (x + 1)*(x + N) in x gives N for x**0, N + 1 for x**1 and 1 for x**2. A zero input
// has no terms at all, not one term with coefficient 0.
TEST(Polys, ConversionTable) {
    auto x = S("x"), y = S("y"), z = S("z"), N = S("N");
    std::vector<PolyCase> cases{
        // x**2 + 3x + 2 in [x]
        {add({pow(x, I(2)), mul(I(3), x), I(2)}), {x}, {{{0}, I(2)}, {{1}, I(3)}, {{2}, I(1)}}},
        // x*y + 1 in [x]: the other symbol is a coefficient
        {add(mul(x, y), I(1)), {x}, {{{0}, I(1)}, {{1}, y}}},
        // 2x + 3y + 5 in [x, y]: generators in set order
        {add({mul(I(2), x), mul(I(3), y), I(5)}), {y, x}, {{{0, 0}, I(5)}, {{0, 1}, I(3)}, {{1, 0}, I(2)}}},
        // a generator that does not occur is still a variable
        {I(7), {x, y}, {{{0, 0}, I(7)}}},
        {y, {x}, {{{0}, y}}},
        {I(0), {x}, {}},
        // products of sums multiply out; coefficients combine unexpanded
        {mul(add(x, I(1)), add(x, N)), {x}, {{{0}, N}, {{1}, add(N, I(1))}, {{2}, I(1)}}},
        {pow(add(x, y), I(2)), {x, y}, {{{0, 2}, I(1)}, {{1, 1}, I(2)}, {{2, 0}, I(1)}}},
        {pow(x, I(0)), {x}, {{{0}, I(1)}}},
        // coefficient subexpressions are kept whole, whatever they contain
        {add(mul(call("idiv", N, I(2)), x), pow(N, I(-1))),
         {x},
         {{{0}, pow(N, I(-1))}, {{1}, call("idiv", N, I(2))}}},
        {mul(pow(N, S("k")), pow(x, I(3))), {x}, {{{3}, pow(N, S("k"))}}},
        {add(mul(Lt(N, I(8)), x), ceiling(N)), {x}, {{{0}, ceiling(N)}, {{1}, Lt(N, I(8))}}},
        {mul(I(2), add(I(1), x)), {x}, {{{0}, I(2)}, {{1}, I(2)}}},
        {div(x, I(2)), {x}, {{{1}, rational(1, 2)}}},
        // terms that cancel are dropped
        {sub(mul(add(x, I(1)), add(x, I(-1))), pow(x, I(2))), {x}, {{{0}, I(-1)}}},
        {mul(x, z), {x, z}, {{{1, 1}, I(1)}}},
    };
    for (const auto& c : cases) {
        // The set sorts the generators: a case listing {y, x} is converted with x first, so {1, 0}
        // stands for x.
        set_basic gens(c.gens.begin(), c.gens.end());
        auto p = from_basic<MExprPoly>(c.e, gens);
        std::string what = str(*c.e);
        EXPECT_EQ(p->get_vars().size(), gens.size()) << what;
        expect_terms(*p, c.terms, what);
        // The polynomial reads back as an expression equal to the input after expansion.
        EXPECT_TRUE(eq(*expand(p->as_symbolic()), *expand(c.e))) << what << " -> " << p->as_symbolic();
    }
}

TEST(Polys, NotAPolynomial) {
    auto x = S("x"), y = S("y"), N = S("N");
    // The generator x stands where no monomial can take it: under a negative, fractional or
    // symbolic exponent, in an exponent, or inside a function, min, max, ceiling or relation. An
    // exponent of 2.0 is refused as well, because it is a real double and not an integer.
    vec_basic cases{
        pow(x, I(-1)),
        div(I(1), add(x, I(1))),
        pow(x, rational(1, 2)),
        pow(x, N),
        pow(N, x),
        pow(I(2), x),
        call("idiv", x, I(2)),
        add(call("f"), call("g", mul(I(2), x))),
        max({x, y}),
        min({x, I(3)}),
        ceiling(x),
        Lt(x, I(1)),
        mul(y, Eq(x, I(0))),
        mul(N, pow(add(x, I(1)), I(-2))),
        pow(x, real_double(2.0)),
    };
    for (const auto& e : cases) {
        try {
            from_basic<MExprPoly>(e, {x});
            ADD_FAILURE() << "no exception for " << e;
        } catch (const SymEngineException& ex) {
            EXPECT_STREQ(ex.what(), "Not a polynomial") << "for " << e;
        }
    }
}

TEST(Polys, GeneratorsNeedNotBeSymbols) {
    // Any subexpression can serve as a generator; its occurrences are the monomial.
    auto x = S("x"), f = call("idiv", x, I(4));
    // Only the whole call is a generator here, so the x outside it is a coefficient of the
    // constant term.
    auto p = from_basic<MExprPoly>(add(mul(I(3), f), x), {f});
    expect_terms(*p, {{{0}, x}, {{1}, I(3)}}, "3*idiv(x, 4) + x");
}

// Exponents are stored as int, with 2147483647 as the usual maximum. 2000000000 still fits, while
// the product and the square reach 4000000000 and have to be refused instead of wrapping;
// 3000000000 is already too large on input.
TEST(Polys, ExponentOverflowIsNotAPolynomial) {
    auto x = S("x");
    auto big = pow(x, I(2000000000));
    EXPECT_THROW(from_basic<MExprPoly>(mul(big, big), {x}), SymEngineException);
    EXPECT_THROW(from_basic<MExprPoly>(pow(add(big, I(1)), I(2)), {x}), SymEngineException);
    EXPECT_THROW(from_basic<MExprPoly>(pow(x, integer(integer_class("3000000000", 10))), {x}),
                 SymEngineException);
    auto p = from_basic<MExprPoly>(big, {x});
    expect_terms(*p, {{{2000000000}, I(1)}}, "x**2000000000");
}

}  // namespace
}  // namespace symcore
