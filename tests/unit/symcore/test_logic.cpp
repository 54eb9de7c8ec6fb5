/*
 * Pins down how relations and Boolean connectives are decided, simplified and stored. Most tests
 * fill a table of computed and expected expressions, which expect_rows compares by structure.
 * Relations expected to stay undecided are mostly built as bare nodes, because a wrong decision in
 * Lt or Le would otherwise appear on both sides and go unnoticed. Refused comparisons have a table
 * of their own, with delayed calls and messages. Several tests then look into the stored nodes to
 * check operand order and operand counts.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "symcore/symcore.h"
#include "tests/unit/symcore/random_expressions.h"

namespace symcore {
namespace {

using testkit::I;
using testkit::S;

// Narrows a general expression, such as the result of parse or xreplace, to the Boolean handle
// that the logical functions work on. The cast throws when the expression is no Boolean, so a
// result of the wrong kind ends the test instead of being compared.
RCP<const Boolean> B(const RCP<const Basic>& e) {
    return rcp_dynamic_cast<const Boolean>(e);
}

// Both expressions are computed while the table is being built, so an exception in one row ends
// the test before any row is compared. Calls that are meant to throw therefore need the lambdas
// used in RefusedComparisons.
struct Row {
    std::string what;
    RCP<const Basic> got;
    RCP<const Basic> expected;
};

void expect_rows(const std::vector<Row>& rows) {
    for (const auto& r : rows) {
        // A failed row does not stop the loop, so one run reports every row that differs.
        EXPECT_TRUE(eq(*r.got, *r.expected)) << r.what << ": got " << r.got << ", expected " << r.expected;
    }
}

// Relations built node by node, so that the table does not depend on the deciding constructors.
RCP<const Basic> strict(const RCP<const Basic>& a, const RCP<const Basic>& b) {
    // No decision is made here: strict(1, 2) stays a node, while Lt(1, 2) is True.
    return make_rcp<const StrictLessThan>(a, b);
}
RCP<const Basic> less_eq(const RCP<const Basic>& a, const RCP<const Basic>& b) {
    return make_rcp<const LessThan>(a, b);
}

TEST(Logic, RelationDecisions) {
    auto x = S("x"), y = S("y"), n = S("n"), i = S("i"), N = S("N"), s = S("s");
    // Too large for 64 bits, and doubles of this size lie more than 1 apart. The rows comparing
    // big with big + 1 therefore hold only if the arithmetic is exact.
    auto big = integer(integer_class("100000000000000000000000", 10));
    auto xy = Lt(x, y);
    // A relation is decided when the difference of its sides is a number: for Lt(n - 5, n) it is
    // -5, which gives True, and for Le(n + 1, n) it is 1, which gives False. NaN is the exception
    // among equal operands: Eq(nan, nan) is False. Numbers compare by value across types, so 1/2
    // equals 0.5. A symbol against an infinity stays undecided.
    expect_rows({
        // Eq
        {"Eq(x, x)", Eq(x, x), boolTrue},
        {"Eq(x + 1, 1 + x) of distinct objects", Eq(add(x, I(1)), add(I(1), S("x"))), boolTrue},
        {"Eq(nan, x)", Eq(Nan, x), boolFalse},
        {"Eq(nan, nan)", Eq(Nan, Nan), boolFalse},
        {"Eq(2, 2)", Eq(I(2), I(2)), boolTrue},
        {"Eq(2, 3)", Eq(I(2), I(3)), boolFalse},
        {"Eq(1/2, 0.5)", Eq(rational(1, 2), real_double(0.5)), boolTrue},
        {"Eq(2, 2.0)", Eq(I(2), real_double(2.0)), boolTrue},
        {"Eq(oo, 5)", Eq(Inf, I(5)), boolFalse},
        {"Eq(big, big + 1)", Eq(big, add(big, I(1))), boolFalse},
        {"Eq(True, False)", Eq(boolTrue, boolFalse), boolFalse},
        {"Eq(True, True)", Eq(boolTrue, boolTrue), boolTrue},
        {"Eq(x + 1, x)", Eq(add(x, I(1)), x), boolFalse},
        {"Eq(2*x, x + x)", Eq(mul(I(2), x), add(x, x)), boolTrue},
        {"Eq(x, y) = Eq(y, x)", Eq(x, y), Eq(y, x)},
        // Ne
        {"Ne(x, x)", Ne(x, x), boolFalse},
        {"Ne(1, 2)", Ne(I(1), I(2)), boolTrue},
        {"Ne(nan, 1)", Ne(Nan, I(1)), boolTrue},
        {"Ne(x + 1, x)", Ne(add(x, I(1)), x), boolTrue},
        {"Ne(x, y) = Ne(y, x)", Ne(x, y), Ne(y, x)},
        // Lt, Le, Gt, Ge
        {"Lt(x, x)", Lt(x, x), boolFalse},
        {"Le(x, x)", Le(x, x), boolTrue},
        {"Lt(n - 5, n)", Lt(sub(n, I(5)), n), boolTrue},
        {"Le(n + 1, n)", Le(add(n, I(1)), n), boolFalse},
        // Subtracting a sum keeps it whole (n - (-5 + n)), but the relation decides on the difference
        // with the number distributed over the sum: the same verdict as in the other operand order.
        {"Lt(n, n - 5)", Lt(n, sub(n, I(5))), boolFalse},
        {"Le(n, n + 1)", Le(n, add(n, I(1))), boolTrue},
        {"Lt(n, 2*(n + 1) - n)", Lt(n, sub(mul(I(2), add(n, I(1))), n)), boolTrue},
        // Products are not multiplied out: n*(m + 1) against n*m + n stays undecided.
        {"Lt(n*(m + 1), n*m + n)", Lt(mul(n, add(S("m"), I(1))), add(mul(n, S("m")), n)),
         strict(mul(n, add(S("m"), I(1))), add(mul(n, S("m")), n))},
        {"Lt(1, 2)", Lt(I(1), I(2)), boolTrue},
        {"Lt(2, 1)", Lt(I(2), I(1)), boolFalse},
        {"Le(2, 2)", Le(I(2), I(2)), boolTrue},
        {"Lt(2, 2)", Lt(I(2), I(2)), boolFalse},
        {"Lt(big, big + 1)", Lt(big, add(big, I(1))), boolTrue},
        {"Lt(-big, 0)", Lt(neg(big), I(0)), boolTrue},
        {"Lt(1/3, 1/2)", Lt(rational(1, 3), rational(1, 2)), boolTrue},
        {"Lt(1/2, 0.5)", Lt(rational(1, 2), real_double(0.5)), boolFalse},
        {"Le(1/2, 0.5)", Le(rational(1, 2), real_double(0.5)), boolTrue},
        {"Lt(-oo, 5)", Lt(NegInf, I(5)), boolTrue},
        {"Lt(5, oo)", Lt(I(5), Inf), boolTrue},
        {"Lt(oo, 5)", Lt(Inf, I(5)), boolFalse},
        {"Lt(oo, oo)", Lt(Inf, Inf), boolFalse},
        {"Le(oo, oo)", Le(Inf, Inf), boolTrue},
        {"Lt(x, y)", Lt(x, y), strict(x, y)},
        {"Lt(y, x)", Lt(y, x), strict(y, x)},
        {"Le(i, N)", Le(i, N), less_eq(i, N)},
        {"Gt(i, N)", Gt(i, N), strict(N, i)},
        {"Ge(i, 5)", Ge(i, I(5)), less_eq(I(5), i)},
        {"Gt(2, 1)", Gt(I(2), I(1)), boolTrue},
        {"Ge(1, 2)", Ge(I(1), I(2)), boolFalse},
        {"Le(s, oo) stays", Le(s, Inf), less_eq(s, Inf)},
        {"Lt(-oo, s) stays", Lt(NegInf, s), strict(NegInf, s)},
        {"Lt(x + 1, 2*y)", Lt(add(x, I(1)), mul(I(2), y)), strict(add(x, I(1)), mul(I(2), y))},
        // Booleans inside Eq
        {"Eq(x < y, x < y)", Eq(xy, Lt(x, y)), boolTrue},
    });

    // Operand order of the stored nodes.
    auto e = Eq(i, I(0));
    // ASSERT_TRUE leaves the test on failure, so the down_casts below run only on the class they
    // name.
    ASSERT_TRUE(is_a<Equality>(*e));
    EXPECT_TRUE(eq(*down_cast<const Equality&>(*e).get_arg1(), *i));
    EXPECT_TRUE(eq(*down_cast<const Equality&>(*e).get_arg2(), *I(0)));
    // Equality is symmetric, so Eq(0, i) must store i first, just as Eq(i, 0) does. Both spellings
    // then give the same node.
    auto e0 = Eq(I(0), i);
    EXPECT_TRUE(eq(*down_cast<const Equality&>(*e0).get_arg1(), *i));
    auto with_boolean = Eq(xy, boolTrue);
    // Comparing an undecided relation with True is kept as an Equality and is not reduced to the
    // relation itself.
    ASSERT_TRUE(is_a<Equality>(*with_boolean));
    auto ne = Ne(I(0), i);
    ASSERT_TRUE(is_a<Unequality>(*ne));
    EXPECT_TRUE(eq(*down_cast<const Unequality&>(*ne).get_arg1(), *i));
    // The sides of an ordering cannot be rearranged freely as those of Eq can: i >= 5 is stored as
    // 5 <= i, a LessThan with 5 as its first operand.
    auto ge = Ge(i, I(5));
    ASSERT_TRUE(is_a<LessThan>(*ge));
    EXPECT_TRUE(eq(*down_cast<const LessThan&>(*ge).get_arg1(), *I(5)));
    EXPECT_TRUE(eq(*down_cast<const LessThan&>(*ge).get_arg2(), *i));
}

TEST(Logic, RefusedComparisons) {
    auto x = S("x");
    // Stays undecided because x is free, so the table covers relations as well as the constants
    // True and False.
    auto xb = Lt(x, I(1));
    struct Case {
        std::string what;
        std::function<void()> call;
        std::string message;
    };
    const std::string boolean = "Invalid comparison of Boolean objects.";
    const std::string nan = "Invalid NaN comparison.";
    const std::string zoo = "Invalid comparison of complex zoo.";
    // The refused operand appears on the left, on the right or on both sides. Equal operands give
    // no shortcut: Le(nan, nan) and Ge(x < 1, x < 1) are refused too, although Le(x, x) is True.
    // Eq and Ne differ here, since they accept NaN and return a verdict.
    std::vector<Case> cases{
        {"Lt(True, x)", [&] { Lt(boolTrue, x); }, boolean},
        {"Lt(1, False)", [&] { Lt(I(1), boolFalse); }, boolean},
        {"Le(x < 1, 2)", [&] { Le(xb, I(2)); }, boolean},
        {"Gt(x, x < 1)", [&] { Gt(x, xb); }, boolean},
        {"Ge(x < 1, x < 1)", [&] { Ge(xb, xb); }, boolean},
        {"Lt(nan, 1)", [&] { Lt(Nan, I(1)); }, nan},
        {"Le(x, nan)", [&] { Le(x, Nan); }, nan},
        {"Le(nan, nan)", [&] { Le(Nan, Nan); }, nan},
        {"Lt(zoo, 1)", [&] { Lt(ComplexInf, I(1)); }, zoo},
        {"Ge(x, zoo)", [&] { Ge(x, ComplexInf); }, zoo},
    };
    for (const auto& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.what << ": no exception";
        } catch (const SymEngineException& e) {
            // Only the text is compared, so an exception derived from SymEngineException would
            // pass as well. One from outside that family is not caught here and ends the test.
            EXPECT_EQ(std::string(e.what()), c.message) << c.what;
        }
    }
}

TEST(Logic, ConjunctionAndDisjunction) {
    auto x = S("x"), y = S("y"), i = S("i"), N = S("N");
    auto a = Lt(x, y), b = Le(I(0), i), c = Ne(i, N);
    // A Xor stands in for x in the rows And(x, Not(x)) and Or(x, Not(x)). Negating a relation
    // gives the opposite relation, whereas a negated Xor stays wrapped in a Not node, which is the
    // form these rows need.
    auto xr = logical_xor({a, b});
    auto not_xr = logical_not(xr);
    auto ab = logical_and({a, b});
    auto a_or_b = logical_or({a, b});
    // The empty And is True and the empty Or is False. These same values drop out of longer lists,
    // while False decides an And and True decides an Or. In And(a, a) the second operand is built
    // from new symbols, so duplicates have to be found by structure.
    expect_rows({
        {"And()", logical_and({}), boolTrue},
        {"And(a)", logical_and({a}), a},
        {"And(a, a)", logical_and({a, Lt(S("x"), S("y"))}), a},
        {"And(a, True)", logical_and({a, boolTrue}), a},
        {"And(a, False)", logical_and({a, boolFalse}), boolFalse},
        {"And(True, True)", logical_and({boolTrue, boolTrue}), boolTrue},
        {"And(x, Not(x))", logical_and({xr, not_xr}), boolFalse},
        {"And(And(a, b), c)", logical_and({ab, c}), logical_and({a, b, c})},
        {"Or()", logical_or({}), boolFalse},
        {"Or(a)", logical_or({a}), a},
        {"Or(a, False)", logical_or({a, boolFalse}), a},
        {"Or(a, True)", logical_or({a, boolTrue}), boolTrue},
        {"Or(x, Not(x))", logical_or({xr, not_xr}), boolTrue},
        {"Or(Or(a, b), c)", logical_or({a_or_b, c}), logical_or({a, b, c})},
        {"Or(And(a, b), c) keeps the And", logical_or({ab, c}), make_rcp<const Or>(set_boolean{ab, c})},
    });
    ASSERT_TRUE(is_a<And>(*ab));
    // The inner And is dissolved into the outer one: its a and b stand beside c, which makes three
    // operands and not two.
    EXPECT_EQ(down_cast<const And&>(*logical_and({ab, c})).get_container().size(), 3u);
    EXPECT_EQ(down_cast<const Or&>(*logical_or({a_or_b, c})).get_container().size(), 3u);
    auto mixed = logical_or({ab, c});
    ASSERT_TRUE(is_a<Or>(*mixed));
    // An And inside an Or is a different connective and is not dissolved, so the two operands are
    // the whole And and c.
    EXPECT_EQ(down_cast<const Or&>(*mixed).get_container().size(), 2u);
    // get_args lists the operands in set order.
    vec_basic args = ab->get_args();
    ASSERT_EQ(args.size(), 2u);
    // Set order means ascending by __cmp__. The comparison is strict because 0 would mean two
    // equal operands.
    EXPECT_LT(args[0]->__cmp__(*args[1]), 0);
}

TEST(Logic, Negation) {
    auto x = S("x"), y = S("y"), i = S("i"), N = S("N"), s = S("s");
    auto a = Lt(x, y), b = Le(i, N);
    auto xr = logical_xor({a, b});
    // Negating a relation swaps its sides and flips its strictness: x < y becomes y <= x, and i <=
    // N becomes N < i. And and Or exchange roles with each operand negated. Xor has no such
    // opposite, so it is wrapped in Not, and a second negation takes the wrapper off again.
    expect_rows({
        {"Not(True)", logical_not(boolTrue), boolFalse},
        {"Not(False)", logical_not(boolFalse), boolTrue},
        {"Not(Eq(x, y))", logical_not(B(Eq(x, y))), Ne(x, y)},
        {"Not(Ne(x, y))", logical_not(B(Ne(x, y))), Eq(x, y)},
        {"Not(x < y)", logical_not(a), less_eq(y, x)},
        {"Not(i <= N)", logical_not(b), strict(N, i)},
        {"Not(s <= oo)", logical_not(B(Le(s, Inf))), strict(Inf, s)},
        {"Not(And(a, b))", logical_not(B(logical_and({a, b}))), logical_or({B(Le(y, x)), B(Lt(N, i))})},
        {"Not(Or(a, b))", logical_not(B(logical_or({a, b}))), logical_and({B(Le(y, x)), B(Lt(N, i))})},
        {"Not(Xor(a, b))", logical_not(xr), make_rcp<const Not>(xr)},
        {"Not(Not(Xor(a, b)))", logical_not(logical_not(xr)), xr},
        {"Boolean::logical_not", a->logical_not(), logical_not(a)},
    });
    // Double negation gives back every kind of Boolean.
    for (const auto& e :
         std::vector<RCP<const Boolean>>{boolTrue, a, b, B(Eq(x, y)), B(Ne(i, N)), B(Gt(i, N)),
                                         logical_and({a, b}), logical_or({a, b}), xr, logical_not(xr)}) {
        // For a the path is x < y, then y <= x, then x < y again.
        EXPECT_TRUE(eq(*logical_not(logical_not(e)), *e)) << e;
    }
    // Negation goes through the deciding constructors: Not(1 < 2), built as a bare node, is Le(2, 1).
    EXPECT_TRUE(eq(*logical_not(B(strict(I(1), I(2)))), *boolFalse));
    // 3 <= 2 is built without being decided; its negation is Lt(2, 3), which is True.
    EXPECT_TRUE(eq(*logical_not(B(less_eq(I(3), I(2)))), *boolTrue));
    // A Not of the same Xor built twice is one condition.
    auto c0 = logical_xor({a, b});
    // Built from new symbols and relations, so Eq has to recognise the two negated conditions by
    // their structure.
    auto c1 = logical_not(logical_xor({B(Lt(S("x"), S("y"))), B(Le(S("i"), S("N")))}));
    EXPECT_TRUE(eq(*Eq(logical_not(c0), c1), *boolTrue));
}

// The negation that holds for unordered operands keeps each relation inside Not, through De Morgan, a
// substitution that leaves it a relation and the printed form read back; one the substitution decides
// negates the decision.
TEST(Logic, UnorderedNegation) {
    auto x = S("x"), y = S("y"), i = S("i"), N = S("N");
    auto a = Lt(x, y), b = Le(i, N);
    // Builds the expected Not node directly, since logical_not would turn x < y into y <= x. For
    // unordered operands that is no negation: with a floating-point NaN as x, both x < y and y <=
    // x are false.
    const auto kept = [](const RCP<const Boolean>& relation) {
        return make_rcp<const Not>(relation);
    };
    // Even Eq stays inside its Not here and does not become Ne. A relation that is already wrapped
    // loses the wrapper instead of gaining a second one. In the row "decided" the inner relation
    // becomes 1 < 2, which is True, so the whole is False.
    expect_rows({
        {"unordered Not(x < y)", unordered_not(a), kept(a)},
        {"unordered Not(Eq(x, y))", unordered_not(B(Eq(x, y))), kept(B(Eq(x, y)))},
        {"unordered Not(And(a, b))", unordered_not(B(logical_and({a, b}))), logical_or({kept(a), kept(b)})},
        {"unordered Not(Or(a, b))", unordered_not(B(logical_or({a, b}))), logical_and({kept(a), kept(b)})},
        {"unordered Not(True)", unordered_not(boolTrue), boolFalse},
        {"unordered Not(Not(x < y))", unordered_not(kept(a)), a},
        {"renamed", B(xreplace(kept(a), {{x, S("z")}})), kept(B(Lt(S("z"), y)))},
        {"decided", B(xreplace(kept(a), {{x, I(1)}, {y, I(2)}})), boolFalse},
        {"read back", B(parse(kept(a)->__str__())), kept(a)},
    });
    // Either negation of a relation joined with it is False.
    EXPECT_TRUE(eq(*logical_and({a, kept(a)}), *boolFalse));
}

TEST(Logic, ExclusiveOr) {
    auto x = S("x"), y = S("y"), i = S("i"), N = S("N");
    auto a = Lt(x, y), b = Le(i, N), c = Eq(x, I(0));
    auto ab = logical_xor({a, b});
    // Equal operands cancel in pairs, so what counts is whether an operand occurs an odd number of
    // times: a, a, a leaves a, and a, b, a leaves b. False drops out, and each True negates the
    // result, so two of them cancel. A nested Xor is opened before cancelling, which is why
    // Xor(Xor(a, b), a) is b.
    expect_rows({
        {"Xor()", logical_xor({}), boolFalse},
        {"Xor(True)", logical_xor({boolTrue}), boolTrue},
        {"Xor(False)", logical_xor({boolFalse}), boolFalse},
        {"Xor(a)", logical_xor({a}), a},
        {"Xor(a, a)", logical_xor({a, a}), boolFalse},
        {"Xor(a, a, a)", logical_xor({a, a, a}), a},
        {"Xor(a, b, a)", logical_xor({a, b, a}), b},
        {"Xor(a, True)", logical_xor({a, boolTrue}), logical_not(a)},
        {"Xor(a, False)", logical_xor({a, boolFalse}), a},
        {"Xor(True, True)", logical_xor({boolTrue, boolTrue}), boolFalse},
        {"Xor(a, b) = Xor(b, a)", ab, logical_xor({b, a})},
        {"Xor(a, b, True)", logical_xor({a, b, boolTrue}), make_rcp<const Not>(ab)},
        {"Xor(Xor(a, b), c)", logical_xor({ab, c}), logical_xor({a, b, c})},
        {"Xor(Xor(a, b), a)", logical_xor({ab, a}), b},
    });
    ASSERT_TRUE(is_a<Xor>(*ab));
    // Opening the inner Xor gives a, b and c. They are all different, so nothing cancels and three
    // operands remain.
    EXPECT_EQ(down_cast<const Xor&>(*logical_xor({ab, c})).get_container().size(), 3u);
}

}  // namespace
}  // namespace symcore
