/*
 * Tests the predicates that try to prove the sign or order of symbolic expressions from assumed
 * bounds. A true verdict is a proof, while false means only that nothing was shown. The questions
 * come in two forms, one taking parameters, table and tight flag per call, the other a
 * BoundAnalysis shared between calls, and most tests ask both. The first tests pin single
 * verdicts, including those where a minimum or maximum has to be replaced by one of its arguments.
 * The last two sweep many expressions and check each proven claim at the integer points that
 * satisfy the facts.
 */
#include "krel/symbolic/predicates.h"

#include <gtest/gtest.h>

#include <array>

#include "facts.h"
#include "soundness_cases.h"

namespace {

using namespace bounds_test;
using sym::BoundAnalysis;

// With no parameters and no facts, constants must still be decided. Zero is the edge case: it is
// nonneg and nonpos but neither positive nor negative.
TEST(Predicates, ConstantsNeedNoAnalysis) {
    const sym::Assumptions none;
    const sym::SymbolSet empty;
    BoundAnalysis analysis(empty, none, false);
    EXPECT_TRUE(sym::is_positive(I(3), empty, none, false));
    EXPECT_FALSE(sym::is_positive(I(0), empty, none, false));
    EXPECT_TRUE(sym::is_nonneg(I(0), empty, none, false));
    EXPECT_TRUE(sym::is_negative(I(-2), empty, none, false));
    EXPECT_FALSE(sym::is_negative(I(0), empty, none, false));
    EXPECT_TRUE(sym::is_nonpos(I(0), empty, none, false));
    EXPECT_TRUE(sym::is_positive(I(3), analysis));
    EXPECT_FALSE(sym::is_positive(I(0), analysis));
    EXPECT_TRUE(sym::is_nonneg(I(0), analysis));
    EXPECT_TRUE(sym::is_negative(I(-2), analysis));
    EXPECT_TRUE(sym::is_eq(S("x"), S("x"), empty, none, false));
    // False does not mean that x and y differ, only that their equality was not shown.
    EXPECT_FALSE(sym::is_eq(S("x"), S("y"), empty, none, false));
    EXPECT_TRUE(sym::is_eq(S("x"), S("x"), analysis));
    EXPECT_FALSE(sym::is_eq(S("x"), S("y"), analysis));
    // symcore decides x + 1 > x on its own.
    EXPECT_TRUE(sym::is_gt(P("x + 1"), S("x"), empty, none, false));
}

TEST(Predicates, MinimumAndMaximum) {
    Facts facts;
    facts.range("i", "0", "N - 1");
    const auto parameters = params({"N"});
    // i runs from 0 to N - 1, so i + 1 runs from 1 to N. N may stay in the result because it is a
    // parameter.
    EXPECT_TRUE(sym::eq(sym::minimum(P("i + 1"), parameters, facts.table(), false), I(1)));
    EXPECT_TRUE(sym::eq(sym::maximum(P("i + 1"), parameters, facts.table(), false), S("N")));
    // x has neither facts nor parameter status, so the sum has no bound and the result is null;
    // callers have to test for that.
    EXPECT_TRUE(sym::minimum(P("i + x"), parameters, facts.table(), false).is_null());
    // range() records ordinary bounds only, and tight mode finds no tight bound of i to use.
    EXPECT_TRUE(sym::maximum(P("i"), parameters, facts.table(), true).is_null());
}

TEST(Predicates, FromAssumptions) {
    Facts facts;
    facts.range("i", "0", "N - 1").range("j", "1", "5").lower("N", "1").lower("k", "0");
    // p and r each get a tight lower bound that is itself a symbol, q or s, so min(p, r) has no
    // single constant to start from.
    facts.tight("p", "q", "").upper("p", "10").range("q", "0", "5");
    facts.tight("r", "s", "").upper("r", "10").range("s", "0", "5");
    const auto& table = facts.table();
    const auto with_n = params({"N"});
    const auto without = params({});
    // Verdicts with N a parameter (shared analysis, then per question, which retries without parameters
    // and so sees N >= 1), and with no parameters (both families).
    struct Row {
        const char* text;
        std::array<bool, 3> positive;
        std::array<bool, 3> nonneg;
    };
    // Some rows traced: with N a parameter, i is at most N - 1, so N - i is at least 1 and N - 1 -
    // i at least 0. j - 1 and j*k reach 0 at j = 1 and k = 0, so they are nonneg but not positive.
    // k - i is -1 at k = 0, i = 1. In min(p, r) + 1, q and s are at least 0, which makes both
    // split parts at least 1.
    const std::vector<Row> rows = {
        {"i", {false, false, false}, {true, true, true}},
        {"i + 1", {true, true, true}, {true, true, true}},
        {"j - 1", {false, false, false}, {true, true, true}},
        // Without N as a parameter, i's upper bound N - 1 leaves 2 - N.
        {"N - i", {true, true, false}, {true, true, false}},
        {"N - 1 - i", {false, false, false}, {true, true, false}},
        {"N", {false, true, true}, {false, true, true}},
        {"j*k", {false, false, false}, {true, true, true}},
        {"k - i", {false, false, false}, {false, false, false}},
        // The lower bound min(q, s) + 1 is split into q + 1 and s + 1.
        {"min(p, r) + 1", {true, true, true}, {true, true, true}},
        // No bound of max(j, x); its first argument shows the rest.
        {"max(j, x) - 1", {false, false, false}, {true, true, true}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        const auto e = P(row.text);
        // Both analyses are built anew for each row, so a verdict cannot depend on the rows asked
        // before it.
        BoundAnalysis shared_n(with_n, table, false);
        BoundAnalysis shared(without, table, false);
        EXPECT_EQ(sym::is_positive(e, shared_n), row.positive[0]);
        EXPECT_EQ(sym::is_positive(e, with_n, table, false), row.positive[1]);
        EXPECT_EQ(sym::is_positive(e, shared), row.positive[2]);
        // Without parameters there is nothing to drop for a retry, so both families share the last
        // column.
        EXPECT_EQ(sym::is_positive(e, without, table, false), row.positive[2]);
        EXPECT_EQ(sym::is_nonneg(e, shared_n), row.nonneg[0]);
        EXPECT_EQ(sym::is_nonneg(e, with_n, table, false), row.nonneg[1]);
        EXPECT_EQ(sym::is_nonneg(e, shared), row.nonneg[2]);
        EXPECT_EQ(sym::is_nonneg(e, without, table, false), row.nonneg[2]);
    }
}

// Compares verdicts with each other, not with the truth: two false answers pass. This lets the
// sweep at the end ask is_gt and is_le alone, since is_lt and is_ge have to agree with them.
TEST(Predicates, ComparisonsAreMirrored) {
    Facts facts;
    facts.range("i", "0", "3").range("j", "5", "9").lower("k", "0");
    const auto parameters = params({});
    // The list includes x, which has no facts, and each text is also paired with itself, so
    // unknown and equal operands are mirrored too.
    const std::vector<std::string> texts = {"i", "j", "k", "min(i, x)", "max(j, 2)", "3", "i + j", "x"};
    for (bool tight : {false, true}) {
        BoundAnalysis analysis(parameters, facts.table(), tight);
        for (const auto& a_text : texts) {
            for (const auto& b_text : texts) {
                SCOPED_TRACE(a_text + " vs " + b_text);
                const auto a = P(a_text);
                const auto b = P(b_text);
                EXPECT_EQ(sym::is_lt(a, b, parameters, facts.table(), tight),
                          sym::is_gt(b, a, parameters, facts.table(), tight));
                EXPECT_EQ(sym::is_le(a, b, parameters, facts.table(), tight),
                          sym::is_ge(b, a, parameters, facts.table(), tight));
                EXPECT_EQ(sym::is_lt(a, b, analysis), sym::is_gt(b, a, analysis));
                EXPECT_EQ(sym::is_le(a, b, analysis), sym::is_ge(b, a, analysis));
            }
        }
    }
}

TEST(Predicates, OnlyGreaterThanSplitsAMinimumOfItsRightSide) {
    Facts facts;
    facts.range("i", "0", "3");
    const auto parameters = params({});
    BoundAnalysis analysis(parameters, facts.table(), false);
    const auto m = P("min(i, x)");
    // min(i, x) is at most i, and i is at most 3, so 5 is greater whatever x is. One argument
    // below the left side is enough.
    EXPECT_TRUE(sym::is_gt(I(5), m, parameters, facts.table(), false));
    EXPECT_TRUE(sym::is_gt(I(5), m, analysis));
    EXPECT_TRUE(sym::is_gt(I(5), P("min(i, x) + 1"), analysis));
    // 5 >= min(i, x) is true as well, but is_ge does not split the minimum and so cannot show it.
    // The expectation records how far the predicate reaches; teaching is_ge to split means
    // changing these two lines.
    EXPECT_FALSE(sym::is_ge(I(5), m, parameters, facts.table(), false));
    EXPECT_FALSE(sym::is_ge(I(5), m, analysis));
}

TEST(Predicates, MaximaAndMinimaInDecreasingPositionsProveNothing) {
    // 3 - max(i, j) is 3 - i at best: j may be 10. Replacing the maximum by i would "show" 3 - i > 0.
    Facts facts;
    facts.range("i", "0", "2").range("j", "0", "10").lower("x", "-4");
    const auto parameters = params({});
    BoundAnalysis analysis(parameters, facts.table(), false);
    // y has no facts. Putting i in place of the maximum would give 3 - 2 = 1 at worst, yet y = 10
    // makes the real value -7.
    EXPECT_FALSE(sym::is_positive(P("3 - max(i, y)"), parameters, facts.table(), false));
    EXPECT_FALSE(sym::is_positive(P("3 - max(i, y)"), analysis));
    EXPECT_FALSE(sym::is_positive(P("3 - 2*max(i, y)"), analysis));
    // With a positive coefficient the replacement is valid: max(i, y) >= i >= 0, so the sum is at
    // least 3.
    EXPECT_TRUE(sym::is_positive(P("3 + 2*max(i, y)"), analysis));
    // 0 > -min(i, x) needs min(i, x) > 0, which x = -4 breaks; 0 > -i alone holds for i >= 1 only.
    Facts positive;
    positive.range("i", "1", "3").lower("x", "-4");
    BoundAnalysis other(parameters, positive.table(), false);
    EXPECT_FALSE(sym::is_gt(I(0), P("-min(i, x)"), parameters, positive.table(), false));
    EXPECT_FALSE(sym::is_gt(I(0), P("-min(i, x)"), other));
    // The same minimum, now on the right without the minus sign, may be split again: min(i, x) <=
    // i <= 3 < 4.
    EXPECT_TRUE(sym::is_gt(I(4), P("min(i, x)"), other));
}

TEST(Predicates, WithoutALowerBoundOnlyTheMaximumSplitRemains) {
    Facts facts;
    facts.lower("i", "3");
    const auto parameters = params({});
    BoundAnalysis analysis(parameters, facts.table(), false);
    // x is unbounded, so the sum has no lower bound of its own. Replacing the maximum by i leaves
    // i - 2, which is at least 1.
    EXPECT_TRUE(sym::is_positive(P("max(i, x) - 2"), analysis));
    EXPECT_FALSE(sym::is_positive(P("x - 2"), analysis));
    // Minus infinity is no finite constant and must not pass as positive.
    EXPECT_FALSE(sym::is_positive(P("-oo"), analysis));
}

// Every verdict "shown" holds at every point of the box that satisfies the facts. Both families are asked
// with the bound sets; the tight mode, which only changes the analysis underneath, with the shared one.
// One mode per test, so that the two halves of this long sweep run side by side.
void check_proven_predicates_at_every_point(bool tight) {
    // A minimum, a plain symbol and a falling term, so the right side covers the splitting and the
    // sign changes as well.
    const std::vector<std::string> right_sides = {"min(i, j)", "N", "1 - j"};
    for (const auto& c : soundness_cases()) {
        SCOPED_TRACE(c.name);
        const auto parameters = params(c.parameters);
        const auto& table = c.facts.table();
        const auto valid = points(table, c.box, -4, 4);
        // An empty point list would make every claim of the case pass unchecked.
        ASSERT_FALSE(valid.empty());
        // Each claim is first turned into "difference > 0" or "difference >= 0", with strict
        // choosing between them. Points where the difference has no value, such as a division by
        // zero, are skipped because the claim says nothing there.
        const auto check = [&](const std::string& what, const Expression& difference, bool strict) {
            for (const auto& point : valid) {
                mpq_class v;
                if (value_at(difference, point, v)) {
                    EXPECT_TRUE(strict ? v > 0 : v >= 0) << what << " at " << describe(point);
                }
            }
        };
        {
            // One analysis serves all expressions of a case, so answers that depended wrongly on
            // earlier questions could surface as well.
            BoundAnalysis analysis(parameters, table, tight);
            const std::string mode = tight ? " (tight)" : "";
            // True when either form claims a proof; the shared one is asked only if the other was
            // left out or showed nothing. Either claim leads to the same check, so one is enough.
            // A false verdict is not examined: this sweep looks for wrong proofs, not for missed
            // ones.
            const auto shown = [&](auto per_question, auto shared) {
                return (!tight && per_question()) || shared();
            };
            for (const auto& text : soundness_expressions()) {
                const auto e = P(text);
                // e < 0 is checked as -e > 0 and e <= 0 as -e >= 0, so check needs no upper-bound
                // variant.
                const auto minus = sym::mul(I(-1), e);
                if (shown([&] { return sym::is_positive(e, parameters, table, false); },
                          [&] { return sym::is_positive(e, analysis); })) {
                    check(text + " > 0" + mode, e, true);
                }
                if (shown([&] { return sym::is_nonneg(e, parameters, table, false); },
                          [&] { return sym::is_nonneg(e, analysis); })) {
                    check(text + " >= 0" + mode, e, false);
                }
                if (shown([&] { return sym::is_negative(e, parameters, table, false); },
                          [&] { return sym::is_negative(e, analysis); })) {
                    check(text + " < 0" + mode, minus, true);
                }
                if (shown([&] { return sym::is_nonpos(e, parameters, table, false); },
                          [&] { return sym::is_nonpos(e, analysis); })) {
                    check(text + " <= 0" + mode, minus, false);
                }
                for (const auto& rhs_text : right_sides) {
                    const auto rhs = P(rhs_text);
                    const auto difference = sym::sub(e, rhs);
                    if (shown([&] { return sym::is_gt(e, rhs, parameters, table, false); },
                              [&] { return sym::is_gt(e, rhs, analysis); })) {
                        check(text + " > " + rhs_text + mode, difference, true);
                    }
                    if (shown([&] { return sym::is_le(e, rhs, parameters, table, false); },
                              [&] { return sym::is_le(e, rhs, analysis); })) {
                        // e <= rhs is the claim that rhs - e >= 0, hence the negated difference
                        // and the non-strict comparison.
                        check(text + " <= " + rhs_text + mode, sym::mul(I(-1), difference), false);
                    }
                }
            }
        }
    }
}

TEST(Predicates, ProvenPredicatesHoldAtEveryPointOfABox) {
    check_proven_predicates_at_every_point(false);
}

// Tight mode runs through the shared analysis alone. The points used satisfy the tight bounds too,
// since the filter treats them as ordinary limits.
TEST(Predicates, ProvenPredicatesHoldAtEveryPointOfABoxTight) {
    check_proven_predicates_at_every_point(true);
}

}  // namespace
