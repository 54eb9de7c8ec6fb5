/*
 * Checks the basic symbolic operations: which inputs fold to a simpler expression, which stay as
 * idiv, imod or iabs calls, and what the relations, offset splitting and maximum merging return.
 * Most tests are tables of named rows, compared by sym::eq so that the form of the result counts
 * and not just its value. Where the value is the point, the expression is evaluated with the
 * functions from integer_functions() and held against C integer arithmetic over small ranges. Zero
 * divisors, numbers beyond 64 bits, fractions and null expressions have rows of their own, since
 * those are the inputs on which a folding rule is easily broken.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krel/ir/exceptions.h"
#include "krel/symbolic/symbolic.h"
#include "krel/testing/integer_functions.h"
#include "symcore/testing/evaluate.h"

namespace {

namespace sym = krel::symbolic;
using sym::Expression;

// Takes decimal digits because values such as 2^70 do not fit the long that sym::integer is given
// elsewhere in these tests.
Expression big(const char* digits) {
    return symcore::integer(symcore::integer_class(digits));
}
// Builds the call node directly, without going through sym::div or sym::mod. Used as an expected
// value it says that the operation was left unfolded.
Expression fn(const char* name, symcore::vec_basic args) {
    return symcore::function_symbol(name, args);
}

struct Row {
    const char* name;
    Expression actual;
    Expression expected;
};

// Uses EXPECT, so one bad row does not hide the later ones. The rows are built before the call,
// however, so an exception while building any of them ends the test before the first comparison.
void expect_rows(const std::vector<Row>& rows) {
    for (const auto& row : rows) {
        EXPECT_TRUE(sym::eq(row.actual, row.expected))
            << row.name << ": got " << row.actual << ", expected " << row.expected;
    }
}

class SymbolicCore : public testing::Test {
protected:
    Expression x = sym::symbol("x");
    Expression n = sym::symbol("n");
    Expression m = sym::symbol("m");
};

// Constant quotients round toward zero, as in C: -7/2 is -3 and not the rounded-down -4. Apart
// from constants, a division by one and a zero dividend over a symbol fold; x/x does not.
TEST_F(SymbolicCore, DivFoldsOnlyTheListedCases) {
    const auto i = [](long v) {
        return sym::integer(v);
    };
    // The last rows mark the limits of folding. 2^70/3 stays a call because the dividend is beyond
    // 64 bits. In -2^63/-1 both operands fit but the quotient 2^63 does not, so it has to come out
    // as a big integer and not wrap around. A fraction as dividend is left alone, as integer
    // division does not apply to it.
    expect_rows({
        {"7/2", sym::div(i(7), i(2)), i(3)},
        {"-7/2", sym::div(i(-7), i(2)), i(-3)},
        {"7/-2", sym::div(i(7), i(-2)), i(-3)},
        {"-7/-2", sym::div(i(-7), i(-2)), i(3)},
        {"x/1", sym::div(x, i(1)), x},
        {"0/x", sym::div(i(0), x), i(0)},
        {"x/0", sym::div(x, i(0)), fn("idiv", {x, i(0)})},
        {"0/0", sym::div(i(0), i(0)), fn("idiv", {i(0), i(0)})},
        {"x/x", sym::div(x, x), fn("idiv", {x, x})},
        {"n/4", sym::div(n, i(4)), fn("idiv", {n, i(4)})},
        {"2^70/3", sym::div(big("1180591620717411303424"), i(3)),
         fn("idiv", {big("1180591620717411303424"), i(3)})},
        {"-2^63/-1", sym::div(i(INT64_MIN), i(-1)), big("9223372036854775808")},
        {"half/2", sym::div(symcore::div(i(1), i(2)), i(2)), fn("idiv", {symcore::div(i(1), i(2)), i(2)})},
    });
}

TEST_F(SymbolicCore, ModAndAbs) {
    const auto i = [](long v) {
        return sym::integer(v);
    };
    // Unlike div, mod leaves even 7%3 as a call; the folded rows are a divisor of one and two
    // equal operands. The absolute value stays a call for a constant too, so code that needs the
    // number has to evaluate it.
    expect_rows({
        {"x%1", sym::mod(x, i(1)), i(0)},
        {"x%x", sym::mod(x, x), i(0)},
        {"7%3", sym::mod(i(7), i(3)), fn("imod", {i(7), i(3)})},
        {"x%0", sym::mod(x, i(0)), fn("imod", {x, i(0)})},
        {"n%m", sym::mod(n, m), fn("imod", {n, m})},
        {"abs(-3)", sym::abs(i(-3)), fn("iabs", {i(-3)})},
        {"abs(x)", sym::abs(x), fn("iabs", {x})},
    });
}

TEST_F(SymbolicCore, DivideCeil) {
    const auto i = [](long v) {
        return sym::integer(v);
    };
    // Three forms are covered. Two constants fold to the rounded-up quotient, so -7/2 gives -3. A
    // symbol over a constant becomes idiv(n + divisor - 1, divisor), hence n + 3 for 4. A constant
    // over a symbol becomes a ceiling node. The zero rows follow the second form: 7 + 0 - 1 = 6
    // gives idiv(6, 0).
    expect_rows({
        {"7/2", sym::divide_ceil(i(7), i(2)), i(4)},
        {"-7/2", sym::divide_ceil(i(-7), i(2)), i(-3)},
        {"8/2", sym::divide_ceil(i(8), i(2)), i(4)},
        {"n/4", sym::divide_ceil(n, i(4)), fn("idiv", {sym::add(n, i(3)), i(4)})},
        {"6/n", sym::divide_ceil(i(6), n), symcore::ceiling(symcore::div(i(6), n))},
        // Division by zero stays unfolded instead of becoming zoo or nan.
        {"7/0", sym::divide_ceil(i(7), i(0)), fn("idiv", {i(6), i(0)})},
        {"0/0", sym::divide_ceil(i(0), i(0)), fn("idiv", {i(-1), i(0)})},
        {"n/0", sym::divide_ceil(n, i(0)), fn("idiv", {sym::add(n, i(-1)), i(0)})},
    });
    // The 6/n row would also pass if the library's ceiling returned some other node, since both
    // sides are built with it. This pins the node type.
    EXPECT_TRUE(symcore::is_a<symcore::Ceiling>(*sym::divide_ceil(i(6), n)));
}

// Constant folding of div, mod and divide_ceil against C's truncating integer arithmetic.
TEST_F(SymbolicCore, ConstantFoldingMatchesIntegerSemantics) {
    // Needed to turn idiv and imod calls into numbers: mod of two constants stays a call, so its
    // value can only be compared after evaluation.
    const auto functions = krel::testing::integer_functions();
    for (long a = -9; a <= 9; ++a) {
        for (long b = -9; b <= 9; ++b) {
            const auto ea = sym::integer(a);
            const auto eb = sym::integer(b);
            // Division by zero is undefined in C, so there is no value to compare with. The row
            // checks that div stays a call and leaves before a / b is reached.
            if (b == 0) {
                EXPECT_TRUE(sym::eq(sym::div(ea, eb), fn("idiv", {ea, eb}))) << a;
                continue;
            }
            EXPECT_TRUE(sym::eq(sym::div(ea, eb), sym::integer(a / b))) << a << "/" << b;
            if (!(a == b && a == 0)) {
                // C's remainder takes the sign of the dividend, so -7 % 3 has to evaluate to -1
                // and not to 2.
                EXPECT_EQ(symcore::evaluate(*sym::mod(ea, eb), {}, functions), mpq_class(a % b))
                    << a << "%" << b;
            }
            const mpq_class ceiling_value = symcore::evaluate(*sym::divide_ceil(ea, eb), {}, functions);
            // C truncates, which is already the ceiling for a negative quotient. One is added only
            // for an inexact quotient of operands with equal signs: 7/2 goes from 3 to 4, while
            // -7/2 stays at -3.
            long expected = a / b;
            if (a % b != 0 && ((a < 0) == (b < 0))) {
                ++expected;
            }
            EXPECT_EQ(ceiling_value, mpq_class(expected)) << "ceil(" << a << "/" << b << ")";
        }
    }
}

// The symbolic form of divide_ceil is the ceiling over counts and sizes: b > 0 and a >= 1 - b.
TEST_F(SymbolicCore, SymbolicDivideCeilIsTheCeilingOfCounts) {
    const auto functions = krel::testing::integer_functions();
    for (long b = 1; b <= 7; ++b) {
        const auto e = sym::divide_ceil(n, sym::integer(b));
        // The range starts where the numerator n + b - 1 is zero. One step lower the form stops
        // being a ceiling: for b = 4 and n = -4, idiv(-1, 4) truncates to 0, while the ceiling of
        // -4/4 is -1.
        for (long value = 1 - b; value <= 30; ++value) {
            // For values from 1 - b to -1 the ceiling is 0, as the quotient lies strictly between
            // -1 and 0.
            const long expected = value >= 0 ? (value + b - 1) / b : 0;
            EXPECT_EQ(symcore::evaluate(*e, {{"n", value}}, functions), mpq_class(expected))
                << "n=" << value << " b=" << b;
        }
    }
}

TEST_F(SymbolicCore, RelationsSwapGreater) {
    const auto a = sym::symbol("a");
    const auto b = sym::symbol("b");
    // Greater-than has no node of its own: the operands are swapped and a less-than is stored.
    // Code that inspects a relation has to expect b as the first argument of Gt(a, b).
    EXPECT_TRUE(sym::eq(sym::Gt(a, b), sym::Lt(b, a)));
    EXPECT_TRUE(sym::eq(sym::Ge(a, b), sym::Le(b, a)));
    EXPECT_TRUE(symcore::is_a<symcore::StrictLessThan>(*sym::Gt(a, b)));
    EXPECT_TRUE(sym::eq(symcore::down_cast<const symcore::Relational&>(*sym::Gt(a, b)).get_arg1(), b));
    EXPECT_TRUE(symcore::is_a<symcore::LessThan>(*sym::Ge(a, sym::integer(5))));
}

TEST_F(SymbolicCore, TruthOfRelations) {
    struct Case {
        const char* name;
        sym::Condition condition;
        // Two flags because there are three outcomes. Both false means undecided, so a false
        // is_true must not be read as a proof of the opposite.
        bool is_true, is_false;
    };
    const auto i = [](long v) {
        return sym::integer(v);
    };
    // Symbolic operands are decided when their difference is a number: n - 5 < n leaves -5. For
    // 2*n >= n the difference is n, whose sign is unknown, so the row stays undecided.
    const Case cases[] = {
        {"x == x", sym::Eq(x, x), true, false},
        {"x != x", sym::Ne(x, x), false, true},
        {"x <= x", sym::Le(x, x), true, false},
        {"x < x", sym::Lt(x, x), false, true},
        {"1 < 2", sym::Lt(i(1), i(2)), true, false},
        {"3 <= 2", sym::Le(i(3), i(2)), false, true},
        {"n - 5 < n", sym::Lt(sym::sub(n, i(5)), n), true, false},
        {"n > n - 1", sym::Gt(n, sym::sub(n, i(1))), true, false},
        // Lt(n, n + 1): the difference n - (1 + n) keeps the sum as one term, but relations decide on
        // it with the number distributed, as in the other operand order.
        {"n + 1 > n", sym::Gt(sym::add(n, i(1)), n), true, false},
        {"n >= n + 1", sym::Ge(n, sym::add(n, i(1))), false, true},
        {"x < n", sym::Lt(x, n), false, false},
        {"x == n", sym::Eq(x, n), false, false},
        {"2*n >= n", sym::Ge(sym::mul(i(2), n), n), false, false},
        {"true", sym::__true__(), true, false},
        {"false", sym::__false__(), false, true},
        {"not(x < n)", sym::Not(sym::Lt(x, n)), false, false},
        {"not(1 < 2)", sym::Not(sym::Lt(i(1), i(2))), false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sym::is_true(c.condition), c.is_true) << c.name;
        EXPECT_EQ(sym::is_false(c.condition), c.is_false) << c.name;
    }
    // Negation turns the relation around instead of wrapping it, so the result can be handled like
    // any other less-or-equal.
    EXPECT_TRUE(sym::eq(sym::Not(sym::Lt(x, n)), sym::Le(n, x)));
    EXPECT_FALSE(sym::is_true(x));
}

TEST_F(SymbolicCore, EqualityAndNulls) {
    // Symbols are equal by name, so two separately created objects with the same name match.
    EXPECT_TRUE(sym::eq(sym::symbol("x"), sym::symbol("x")));
    EXPECT_FALSE(sym::eq(x, n));
    // Two nulls count as equal, and a null never equals an expression, whichever side it is on.
    EXPECT_TRUE(sym::null_safe_eq(Expression(), Expression()));
    EXPECT_FALSE(sym::null_safe_eq(Expression(), x));
    EXPECT_FALSE(sym::null_safe_eq(x, Expression()));
    EXPECT_TRUE(sym::null_safe_eq(x, sym::symbol("x")));
    EXPECT_FALSE(sym::null_safe_eq(x, n));
}

TEST_F(SymbolicCore, Uses) {
    const auto i = sym::symbol("i");
    const auto e = sym::add(sym::div(i, n), sym::integer(1));
    // The symbol sits inside the idiv call below the sum, so the search has to go through function
    // arguments as well.
    EXPECT_TRUE(sym::uses(e, i));
    EXPECT_TRUE(sym::uses(e, "n"));
    EXPECT_FALSE(sym::uses(e, "x"));
    EXPECT_TRUE(sym::uses(sym::Lt(x, n), "x"));
    EXPECT_FALSE(sym::uses(sym::integer(3), "x"));
    // The name "null" is refused with an exception rather than answered with false, unlike the
    // unused name "x" above.
    EXPECT_THROW(sym::uses(e, "null"), krel::InvalidKRELException);
}

TEST_F(SymbolicCore, SplitIntegerOffset) {
    struct Case {
        const char* name;
        Expression e;
        Expression rest;
        // For each row rest + offset equals the input. A plain number leaves 0 as the rest.
        std::int64_t offset;
    };
    const auto i = [](long v) {
        return sym::integer(v);
    };
    // 2^70 does not fit the 64-bit offset. Such a number stays in the rest with offset 0, alone or
    // inside a sum, and so does the fraction 1/2. A coefficient or a number inside a max is no
    // offset either.
    const Expression huge = big("1180591620717411303424");
    const Case cases[] = {
        {"n + 3", sym::add(n, i(3)), n, 3},
        {"7", i(7), i(0), 7},
        {"-7", i(-7), i(0), -7},
        {"0", i(0), i(0), 0},
        {"2n", sym::mul(i(2), n), sym::mul(i(2), n), 0},
        {"n - 5", sym::sub(n, i(5)), n, -5},
        {"n + m + 1", sym::add(sym::add(n, m), i(1)), sym::add(n, m), 1},
        {"n + m", sym::add(n, m), sym::add(n, m), 0},
        {"2^70", huge, huge, 0},
        {"n + 2^70", sym::add(n, huge), sym::add(n, huge), 0},
        {"n + 1/2", sym::add(n, symcore::div(i(1), i(2))), sym::add(n, symcore::div(i(1), i(2))), 0},
        {"max(n, 2)", sym::max(n, i(2)), sym::max(n, i(2)), 0},
    };
    for (const auto& c : cases) {
        const auto [rest, offset] = sym::split_integer_offset(c.e);
        EXPECT_TRUE(sym::eq(rest, c.rest)) << c.name << ": rest " << rest;
        EXPECT_EQ(offset, c.offset) << c.name;
    }
}

TEST_F(SymbolicCore, MergeMaxOffsets) {
    struct Case {
        const char* name;
        std::vector<Expression> args;
        Expression expected;  // null: nothing merged
    };
    const auto i = [](long v) {
        return sym::integer(v);
    };
    const auto n2 = sym::add(n, i(2));
    // Arguments that differ by an integer only are merged into the one with the largest offset, so
    // n, n+2, m becomes max(n+2, m). Plain numbers share the rest 0, which is how 5, 3 gives 5. A
    // null result tells the caller that no two arguments could be merged.
    const Case cases[] = {
        {"empty", {}, Expression()},
        {"n, n+2, m", {n, n2, m}, sym::max(n2, m)},
        {"n, m", {n, m}, Expression()},
        {"single", {n}, Expression()},
        {"n+1, n+1", {sym::add(n, i(1)), sym::add(n, i(1))}, sym::add(n, i(1))},
        {"5, 3", {i(5), i(3)}, i(5)},
        {"n+2, n+2, n", {n2, n2, n}, n2},
        {"n-1, m, n+4, m+1",
         {sym::sub(n, i(1)), m, sym::add(n, i(4)), sym::add(m, i(1))},
         sym::max(sym::add(n, i(4)), sym::add(m, i(1)))},
    };
    for (const auto& c : cases) {
        const Expression merged = sym::merge_max_offsets(c.args);
        EXPECT_TRUE(sym::null_safe_eq(merged, c.expected)) << c.name << ": got " << merged;
    }
    // Ties keep the earlier argument object.
    const auto first = sym::add(n, i(2));
    const auto second = sym::add(n, i(2));
    // The comparison is by object and not by structure; sym::eq would accept second just as well.
    EXPECT_TRUE(sym::merge_max_offsets({first, second, n}) == first);
}

TEST_F(SymbolicCore, DelegatedArithmetic) {
    const auto i = [](long v) {
        return sym::integer(v);
    };
    const auto M = sym::symbol("M");
    const auto N = sym::symbol("N");
    expect_rows({
        {"max(9, 25)", sym::max(i(9), i(25)), i(25)},
        {"min(9, 25)", sym::min(i(9), i(25)), i(9)},
        {"max(n, n)", sym::max(n, n), n},
        {"expand", sym::expand(sym::mul(sym::add(N, i(1)), sym::add(M, i(1)))),
         sym::add(sym::add(sym::add(i(1), M), N), sym::mul(M, N))},
        {"pow", sym::pow(i(2), i(10)), i(1024)},
        {"zero", sym::zero(), i(0)},
        {"one", sym::one(), i(1)},
    });
    // 2*N is smaller than N when N is negative, so the minimum must stay symbolic.
    EXPECT_TRUE(symcore::is_a<symcore::Min>(*sym::min(sym::mul(i(2), N), N)));
    // Both checks use == on the handles: true is one shared object, and a conjunction of trues
    // returns that object instead of a new node.
    EXPECT_TRUE(sym::__true__() == sym::__true__());
    EXPECT_TRUE(sym::And(sym::__true__(), sym::__true__()) == sym::__true__());
}

}  // namespace
