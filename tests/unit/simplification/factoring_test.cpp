/*
 * Checks the factoring of sums into products and the inversion of expressions in one symbol. Rows
 * compare a result with an exact expected form, including inputs that must come back unchanged.
 * Other tests compare values over a box of integer points, so they need no expected form and catch
 * a rewrite that looks plausible but changes the value.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "krel/symbolic/factoring.h"
#include "krel/symbolic/symbolic.h"
#include "rows.h"

namespace {

using namespace simplification_test;

class Factoring : public Symbols {
protected:
    // c2*x^2 + c1*x + c0.
    Expression quadratic(Expression c2, Expression c1, Expression c0) {
        return add(add(mul(c2, pow(x, I(2))), mul(c1, x)), c0);
    }
    // Plain integers are turned into expressions and handed to the overload above, which also
    // takes symbolic coefficients such as N.
    Expression quadratic(long c2, long c1, long c0) { return quadratic(I(c2), I(c1), I(c0)); }
    Expression x_plus(long k) { return add(x, I(k)); }
};

TEST_F(Factoring, SumsBecomeProducts) {
    // The row is named after the expression itself and expects factoring to give it back as it
    // was.
    const auto unchanged = [](const Expression& e) {
        return Row{e->__str__(), sym::factor(e), e};
    };
    const auto square = [](const Expression& e) {
        return pow(e, I(2));
    };
    // Constant and symbolic contents come out in front, as in -2(x + 1)^2 and N(x + 1)^2. A square
    // is recognised from its middle term: in 4x^2 + 12x + 9 it is 2*2*3 = 12, giving (2x + 3)^2.
    // Factoring goes into powers and products but not into the arguments of idiv. The sum x^21 + x
    // stays as it is despite the common factor x.
    expect_rows({
        unchanged(x),
        unchanged(I(7)),
        {"x^2 + x", sym::factor(quadratic(1, 1, 0)), mul(x, x_plus(1))},
        {"x^2 - 1", sym::factor(quadratic(1, 0, -1)), mul(x_plus(-1), x_plus(1))},
        {"2x^2 - 2", sym::factor(quadratic(2, 0, -2)), mul(I(2), mul(x_plus(-1), x_plus(1)))},
        {"x^2 + 2x + 1", sym::factor(quadratic(1, 2, 1)), square(x_plus(1))},
        {"4x^2 + 12x + 9", sym::factor(quadratic(4, 12, 9)), square(add(mul(I(2), x), I(3)))},
        {"-2x^2 - 4x - 2", sym::factor(quadratic(-2, -4, -2)), mul(I(-2), square(x_plus(1)))},
        {"N x^2 + 2N x + N", sym::factor(quadratic(n, mul(I(2), n), n)), mul(n, square(x_plus(1)))},
        {"2x^2 + 3x + 1", sym::factor(quadratic(2, 3, 1)), mul(x_plus(1), add(mul(I(2), x), I(1)))},
        {"x^3 - x^2", sym::factor(sub(pow(x, I(3)), pow(x, I(2)))), mul(pow(x, I(2)), x_plus(-1))},
        {"3x^2", sym::factor(mul(I(3), pow(x, I(2)))), mul(I(3), pow(x, I(2)))},
        {"x^3 + 2x^2 + x", sym::factor(add(add(pow(x, I(3)), mul(I(2), pow(x, I(2)))), x)),
         mul(x, square(x_plus(1)))},
        {"x(4x^2 + 12x + 9)", sym::factor(sym::expand(mul(x, quadratic(4, 12, 9)))),
         mul(x, square(add(mul(I(2), x), I(3))))},
        unchanged(quadratic(1, 0, 1)),
        unchanged(x_plus(1)),
        unchanged(add(pow(x, I(21)), x)),
        {"(x^2 - 1)^3", sym::factor(pow(quadratic(1, 0, -1), I(3))), pow(mul(x_plus(-1), x_plus(1)), I(3))},
        {"y (x^2 - 1)", sym::factor(mul(y, quadratic(1, 0, -1))), mul(y, mul(x_plus(-1), x_plus(1)))},
        unchanged(fn("idiv", {quadratic(1, 0, -1), I(2)})),
    });
}

// Coefficients near the ends of 64 bits: no candidate may overflow (UBSan traps signed overflow), and a
// coefficient that cannot be negated leaves the sum alone.
TEST_F(Factoring, SixtyFourBitLimits) {
    // With the content 2^63 - 1 taken out, x^2 - 1 is left and can be factored with small numbers.
    const auto max64 = I(INT64_MAX);
    const auto unchanged = [](const Expression& e) {
        return Row{e->__str__(), sym::factor(e), e};
    };
    // Unchanged here does not mean irreducible. The row with 2^62 - 1 and -2^62 equals (x - 1)(x +
    // 2^62), and the last row, whose leading coefficient is 2^70, has the common factor x; both
    // are still expected to stay sums.
    expect_rows({
        {"(2^63 - 1)(x^2 - 1)", sym::factor(quadratic(max64, I(0), mul(I(-1), max64))),
         mul(max64, mul(x_plus(-1), x_plus(1)))},
        unchanged(quadratic(I(10), I(INT64_MAX - 3), I(1))),
        unchanged(quadratic(I(INT64_MIN), I(1), I(0))),
        unchanged(quadratic(I(1), I(4611686018427387903), I(-4611686018427387904))),
        unchanged(quadratic(I(1), I(1), I(1000000000000037))),
        unchanged(quadratic(big("1180591620717411303424"), I(1), I(0))),
    });
}

TEST_F(Factoring, KeepsValuesAtEveryPoint) {
    // The list reaches forms that the rows above do not fix, such as 6x^2 - 5x - 6 = (2x - 3)(3x +
    // 2), coefficients with several symbols and a fifth power.
    const std::vector<Expression> expressions = {
        quadratic(1, 1, 0),
        quadratic(6, -5, -6),
        quadratic(-3, 0, 12),
        quadratic(9, -6, 1),
        quadratic(n, mul(I(-3), n), mul(I(2), n)),
        quadratic(mul(n, y), mul(mul(I(4), n), y), mul(mul(I(4), n), y)),
        sym::expand(mul(add(n, I(1)), pow(x_plus(1), I(2)))),
        sym::expand(mul(mul(x_plus(-6), x_plus(4)), add(mul(I(2), x), I(-3)))),
        sym::expand(pow(x_plus(1), I(5))),
        sym::expand(mul(pow(x, I(3)), pow(x_plus(-2), I(2)))),
        sub(pow(x, I(20)), pow(x, I(19))),
        add(add(mul(I(2), pow(x, I(4))), mul(I(-2), pow(x, I(2)))), y),
        add(mul(pow(y, I(2)), x), mul(y, x)),
        quadratic(I(INT64_MAX), I(0), I(-INT64_MAX)),
        quadratic(I(10), I(INT64_MAX - 3), I(1)),
        mul(y, pow(quadratic(1, 0, -4), I(2))),
    };
    const IntegerBox box{{"N", "x", "y"}};
    for (const auto& e : expressions) {
        const auto factored = sym::factor(e);
        // An empty string means that no point was found where the two differ.
        EXPECT_EQ(first_difference(*e, *factored, box), "") << e << " factored to " << factored;
    }
}

TEST_F(Factoring, Inverse) {
    // In the result, i stands for the value of the original expression: from v = 4i + 3 follows
    // idiv(v - 3, 4). A null expression says that there is no inverse to offer, either because i
    // is absent or because the expression is not affine in it.
    expect_rows({
        {"4i + 3", sym::inverse(add(mul(I(4), i), I(3)), i), fn("idiv", {sub(i, I(3)), I(4)})},
        {"i^2", sym::inverse(pow(i, I(2)), i), Expression()},
        {"N", sym::inverse(n, i), Expression()},
        {"idiv(i, 2)", sym::inverse(fn("idiv", {i, I(2)}), i), Expression()},
    });
    // The inverse applied to the value of e gives back i.
    const std::vector<Expression> expressions = {
        add(mul(I(4), i), I(3)),
        add(mul(I(-2), i), j),
        add(i, n),
        mul(I(3), i),
        add(add(mul(I(5), i), mul(I(2), j)), I(-7)),
    };
    const IntegerBox box{{"N", "i", "j"}};
    for (const auto& e : expressions) {
        const auto inverted = sym::inverse(e, i);
        // The assertion has to come first, since the next check dereferences the result.
        ASSERT_FALSE(inverted.is_null()) << e;
        // Putting e in place of i feeds the inverse its own input: idiv((4i + 3) - 3, 4) is i
        // again. The division is exact at such values, so rounding plays no part.
        EXPECT_EQ(first_difference(*i, *sym::subs(inverted, i, e), box), "")
            << e << " inverted to " << inverted;
    }
}

}  // namespace
