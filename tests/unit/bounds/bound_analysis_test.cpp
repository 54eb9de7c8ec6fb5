/*
 * Checks the lower and upper bounds that BoundAnalysis gives for symbolic expressions, once
 * against expected sides written out by hand and once against the values of the expressions at the
 * points of a small box. Facts collects the assumptions, params makes the parameter set and P
 * turns text into an expression. An analysis is built from the set and the table, then asked for a
 * bound, whose sides are null where none is known. The set and the facts stay in named variables
 * for as long as the analysis is used, because its constructor refuses temporaries.
 */
#include "krel/symbolic/bound_analysis.h"

#include <gtest/gtest.h>

#include <type_traits>

#include "facts.h"
#include "krel/symbolic/simplification.h"
#include "soundness_cases.h"

namespace {

using namespace bounds_test;
using sym::BoundAnalysis;
using sym::Interval;

// A temporary set or table would be gone at the end of the statement that builds the analysis,
// while queries come later, so a temporary in either place or in both must fail to compile.
static_assert(!std::is_constructible_v<BoundAnalysis, sym::SymbolSet&&, const sym::Assumptions&, bool>);
static_assert(!std::is_constructible_v<BoundAnalysis, const sym::SymbolSet&, sym::Assumptions&&, bool>);
static_assert(!std::is_constructible_v<BoundAnalysis, sym::SymbolSet&&, sym::Assumptions&&, bool>);
// The counterpart with named objects. Without it the three checks above would also pass if the
// constructor no longer took such arguments at all.
static_assert(std::is_constructible_v<BoundAnalysis, const sym::SymbolSet&, const sym::Assumptions&, bool>);

// Structural comparison after normalising, so that only the value of a side matters; "" is no bound.
::testing::AssertionResult side_is(const Expression& actual, const std::string& expected) {
    // Handled before anything is parsed, since the empty text stands for a null side and is not an
    // expression for P.
    if (expected.empty()) {
        if (actual.is_null()) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "expected no bound, got " << actual->__str__();
    }
    if (actual.is_null()) {
        return ::testing::AssertionFailure() << "expected " << expected << ", got no bound";
    }
    // Both sides go through the same steps, so the spelling in a row is free: N - 1 + 2*(M - 1)
    // matches a result written as N + 2*M - 3.
    const auto a = sym::simplify(sym::expand(actual));
    const auto e = sym::simplify(sym::expand(P(expected)));
    if (sym::eq(a, e)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "expected " << expected << ", got " << actual->__str__();
}

// One query with its own table. An empty lower or upper expects a null side, and tight stays false
// unless a row sets it as its last value.
struct Row {
    const char* name;
    Facts facts;
    std::vector<std::string> parameters;
    std::string expression;
    std::string lower;
    std::string upper;
    bool tight = false;
};

// A constraint is an expression that is at most zero. So 2*i - N for i means 2*i <= N and gives
// the upper bound idiv(N, 2), while N - i gives the lower bound N. In the last row i + j - N caps
// i + j at N, so i + j + N is at most 2*N, where the ranges alone give 3*N; the min keeps both.
TEST(BoundAnalysis, Rules) {
    // Several rows turn on where the extremes lie. x**2 on [-3, 5] has its minimum 0 inside the
    // range, not at the end value 9. x*y with x in [-1, 4] and y in [2, 3] has the corners -2, -3,
    // 8 and 12, hence -3 and 12. imod(a, 8) keeps [3, 6] as it is, but 6 to 9 leaves the
    // remainders 6, 7, 0 and 1, so only 0 to 7 holds.
    const std::vector<Row> rows = {
        {"integer", Facts(), {}, "7", "7", "7"},
        {"rational", Facts(), {}, "1/2", "1/2", "1/2"},
        {"parameter", Facts(), {"N"}, "N", "N", "N"},
        {"unknown symbol", Facts(), {}, "x", "", ""},
        {"infinity", Facts(), {}, "oo", "", ""},
        {"type range loses to a real bound",
         Facts().lower("i", "0").lower("i", "-2147483648").upper("i", "N - 1").upper("i", "2147483647"),
         {"N"},
         "i",
         "0",
         "N - 1"},
        {"type range alone",
         Facts().lower("i", "-2147483648").upper("i", "2147483647"),
         {},
         "i",
         "-2147483648",
         "2147483647"},
        {"unsigned zero is a real bound",
         Facts().lower("i", "0").lower("i", "-5").upper("i", "255"),
         {},
         "i",
         "0",
         "255"},
        {"several real bounds",
         Facts().lower("i", "0").lower("i", "2").upper("i", "9").upper("i", "7"),
         {},
         "i",
         "2",
         "7"},
        {"tight bound itself without tight mode",
         Facts().tight("i", "j", "").range("j", "0", "3"),
         {},
         "i",
         "j",
         ""},
        {"tight bound followed in tight mode",
         Facts().tight("i", "j", "").tight("j", "1", "3"),
         {},
         "i",
         "1",
         "",
         true},
        {"tight mode ignores the bound sets", Facts().range("i", "0", "5"), {}, "i", "", "", true},
        {"constraint from above", Facts().constraint("i", "i - N"), {"N"}, "i", "", "N"},
        {"constraint with a factor", Facts().constraint("i", "2*i - N"), {"N"}, "i", "", "idiv(N, 2)"},
        {"constraint from below", Facts().constraint("i", "N - i"), {"N"}, "i", "N", ""},
        {"constraint and bound merge",
         Facts().range("i", "0", "10").constraint("i", "i - 7"),
         {},
         "i",
         "0",
         "7"},
        {"constant symbol bounds itself", Facts().constant("c"), {}, "c", "c", "c"},
        {"constant symbol with a map", Facts().constant("c").map("c", "c + 1"), {}, "c", "", ""},
        {"x^2 across zero", Facts().range("x", "-3", "5"), {}, "x**2", "0", "25"},
        {"x^3", Facts().range("x", "-3", "5"), {}, "x**3", "-27", "125"},
        {"x^2 negative", Facts().range("x", "-5", "-3"), {}, "x**2", "9", "25"},
        {"x^0", Facts(), {}, "x**0", "1", "1"},
        {"x^-1", Facts().range("x", "1", "5"), {}, "x**(-1)", "", ""},
        {"x^y", Facts().range("x", "1", "5").range("y", "1", "2"), {}, "x**y", "", ""},
        {"product of non-negatives", Facts().range("x", "0", "4").range("y", "2", "3"), {}, "x*y", "0", "12"},
        {"product with a negative factor",
         Facts().range("x", "-1", "4").range("y", "2", "3"),
         {},
         "x*y",
         "-3",
         "12"},
        {"product with an open factor", Facts().lower("x", "-1").range("y", "2", "3"), {}, "x*y", "", ""},
        {"product of non-negatives open above",
         Facts().lower("x", "0").range("y", "2", "3"),
         {},
         "x*y",
         "0",
         ""},
        {"idiv by a constant", Facts().range("a", "0", "N"), {"N"}, "idiv(a, 4)", "0", "idiv(N, 4)"},
        {"idiv by a negative constant", Facts().range("a", "0", "N"), {"N"}, "idiv(a, -4)", "", ""},
        {"idiv by a symbol", Facts().range("a", "0", "N").range("b", "1", "3"), {"N"}, "idiv(a, b)", "", ""},
        {"imod wide range", Facts().range("a", "0", "100"), {}, "imod(a, 8)", "0", "7"},
        {"imod narrow range", Facts().range("a", "3", "6"), {}, "imod(a, 8)", "3", "6"},
        {"imod range that wraps", Facts().range("a", "6", "9"), {}, "imod(a, 8)", "0", "7"},
        {"imod range with negatives", Facts().range("a", "-5", "100"), {}, "imod(a, 8)", "-7", "7"},
        {"imod of negatives", Facts().range("a", "-20", "-1"), {}, "imod(a, 8)", "-7", "0"},
        {"imod by a symbol", Facts().range("a", "0", "5"), {"m"}, "imod(a, m)", "", ""},
        {"imod by zero", Facts().range("a", "0", "5"), {}, "imod(a, 0)", "", ""},
        {"iabs", Facts().range("x", "-3", "5"), {}, "iabs(x)", "", ""},
        {"sizeof", Facts(), {}, "sizeof()", "", ""},
        {"max with an open argument", Facts().range("x", "0", "3").lower("y", "0"), {}, "max(x, y)", "", ""},
        {"max", Facts().range("x", "0", "3").range("y", "-2", "5"), {}, "max(x, y)", "0", "5"},
        {"min", Facts().range("x", "0", "3").range("y", "-2", "5"), {}, "min(x, y)", "-2", "3"},
        {"zext of a non-negative range", Facts().range("x", "0", "10"), {}, "zext_i64(x)", "0", "10"},
        {"trunc within 32 bits",
         Facts().range("x", "-5", "10"),
         {},
         "trunc_i32(x)",
         "trunc_i32(-5)",
         "trunc_i32(10)"},
        {"trunc of a parameter", Facts(), {"N"}, "trunc_i32(N)", "trunc_i32(N)", "trunc_i32(N)"},
        // Sums.
        {"parameters and constants", Facts(), {"N"}, "N + 2", "N + 2", "N + 2"},
        {"unknown symbol in a sum", Facts().range("i", "0", "3"), {}, "i + x", "", ""},
        {"affine with two ranges",
         Facts().range("i", "0", "N - 1").range("j", "0", "M - 1"),
         {"N", "M"},
         "i + 2*j",
         "0",
         "N - 1 + 2*(M - 1)"},
        {"symbolic coefficient",
         Facts().range("i", "0", "10"),
         {"N"},
         "N*i + 1",
         "min(0, 10*N) + 1",
         "max(0, 10*N) + 1"},
        {"open side of a difference", Facts().range("i", "0", "5").lower("j", "0"), {}, "i - j", "", "5"},
        {"polynomial", Facts().range("i", "0", "3"), {}, "i**2 + i", "0", "12"},
        {"mapped symbol stays in the coefficient",
         Facts().range("i", "0", "3").range("t", "0", "2").map("t", "t + 1"),
         {},
         "t*i + 1",
         "1",
         "7"},
        {"constraint with a parameter",
         Facts().range("i", "0", "N").range("j", "0", "N").constraint("i", "i + j - N"),
         {"N"},
         "i + j + N",
         "N",
         "min(3*N, 2*N)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto parameters = params(row.parameters);
        BoundAnalysis analysis(parameters, row.facts.table(), row.tight);
        const auto r = analysis.bound(P(row.expression));
        EXPECT_TRUE(side_is(r.lower, row.lower));
        EXPECT_TRUE(side_is(r.upper, row.upper));
    }
}

TEST(BoundAnalysis, CoupledConstraintTightensTheSum) {
    Facts facts;
    // Taken alone, the ranges let i + j reach 2*N. The constraint couples the two and caps the sum
    // at N, a limit that bounding i and j one at a time would miss.
    facts.range("i", "0", "N").range("j", "0", "N").constraint("i", "i + j - N");
    const auto parameters = params({"N"});
    BoundAnalysis analysis(parameters, facts.table(), false);
    const auto r = analysis.bound(P("i + j"));
    EXPECT_TRUE(side_is(r.lower, "0"));
    // SymEngine cannot order 2*N and N for an unknown N.
    EXPECT_TRUE(side_is(r.upper, "min(2*N, N)"));
    // Rows that would only apply with a negative multiple leave the plain bound.
    BoundAnalysis other(parameters, facts.table(), false);
    EXPECT_TRUE(side_is(other.bound(P("i - j")).upper, "N"));
    EXPECT_TRUE(side_is(other.bound(P("i - j")).lower, "-N"));
}

TEST(BoundAnalysis, WidthChangesAcrossTheirWrapHaveNoBound) {
    // zext of a range that contains negative values is not monotone; nor is trunc past 32 bits.
    Facts facts;
    // Zero-extending -1 gives a large positive number while 0 and 1 stay as they are, so the
    // images of the two ends do not enclose the images of the range.
    facts.range("x", "-1", "1").range("n", "0", "N");
    const auto parameters = params({"N"});
    BoundAnalysis analysis(parameters, facts.table(), false);
    const auto z = analysis.bound(P("zext_i64(x)"));
    EXPECT_TRUE(z.lower.is_null() && z.upper.is_null());
    // The argument runs from 2147483646 to 2147483648. The last value is one past the largest
    // signed 32-bit number and wraps to -2147483648, below the images of the others.
    const auto t = analysis.bound(P("trunc_i32(x + 2147483647)"));
    EXPECT_TRUE(t.lower.is_null() && t.upper.is_null());
    // Nothing limits N, so n cannot be shown to fit into 32 bits. A parameter alone is different:
    // it is one fixed value, and trunc_i32(N) bounds itself in the table of rules.
    const auto u = analysis.bound(P("trunc_i32(n)"));
    EXPECT_TRUE(u.lower.is_null() && u.upper.is_null());
}

TEST(BoundAnalysis, ImodWithASymbolicRangeDoesNotTrustAnUndecidedOrder) {
    // a in [N, N + 3]: the ends' remainders cannot be ordered, and a may be negative.
    Facts facts;
    facts.range("a", "N", "N + 3");
    const auto parameters = params({"N"});
    BoundAnalysis analysis(parameters, facts.table(), false);
    const auto r = analysis.bound(P("imod(a, 8)"));
    EXPECT_TRUE(side_is(r.lower, "-7"));
    EXPECT_TRUE(side_is(r.upper, "7"));
    // A negative modulus keeps the sign of the dividend: imod(5, -8) is 5.
    Facts positive;
    // The dividend is at least 0 and the modulus has size 8, so the remainders run from 0 to 7
    // whatever the sign of the modulus.
    positive.range("a", "0", "20");
    BoundAnalysis other(parameters, positive.table(), false);
    const auto m = other.bound(P("imod(a, -8)"));
    EXPECT_TRUE(side_is(m.lower, "0"));
    EXPECT_TRUE(side_is(m.upper, "7"));
}

TEST(BoundAnalysis, CyclicAssumptionsEndAtTheCut) {
    Facts facts;
    // The upper bound of i leads to j, whose upper bound i + 1 leads back to i, so no upper side
    // comes out. The lower side has the constant 0 to end on, and j reaches the same 0 through i.
    facts.lower("i", "0").upper("i", "j").upper("j", "i + 1").lower("j", "i");
    const auto parameters = params({});
    BoundAnalysis analysis(parameters, facts.table(), false);
    const auto r = analysis.bound(P("i"));
    EXPECT_TRUE(side_is(r.lower, "0"));
    EXPECT_TRUE(r.upper.is_null());
    // The same query again gives the same answer: a cut result is recomputed, not cached half-done.
    const auto again = analysis.bound(P("i"));
    EXPECT_TRUE(side_is(again.lower, "0"));
    EXPECT_TRUE(again.upper.is_null());
    const auto j = analysis.bound(P("j"));
    EXPECT_TRUE(side_is(j.lower, "0"));
}

TEST(BoundAnalysis, DeepChainsEndAtTheDepthLimit) {
    Facts facts;
    // s0 >= s1 >= ... >= s120 >= 0: each link is one level deeper.
    for (int k = 0; k < 120; ++k) {
        facts.lower("s" + std::to_string(k), "s" + std::to_string(k + 1));
    }
    facts.lower("s120", "0");
    facts.lower("t0", "t1").lower("t1", "t2").lower("t2", "3");
    const auto parameters = params({});
    BoundAnalysis analysis(parameters, facts.table(), false);
    // From s0 it takes 120 links to reach s120, which is past the limit, and the side comes out
    // null although 0 would be a valid bound.
    EXPECT_TRUE(analysis.lower_bound(P("s0")).is_null());
    // Fifty links still fit. The query runs on the same analysis after the one for s0 gave up, so
    // a failed result kept for a shared link would show here.
    EXPECT_TRUE(side_is(analysis.lower_bound(P("s70")), "0"));
    EXPECT_TRUE(side_is(analysis.lower_bound(P("t0")), "3"));
}

// Seventeen variables: their sum is bounded argument by argument only, and their product, 2^17 corners,
// not at all; three factors still are.
TEST(BoundAnalysis, ManyVariables) {
    Facts facts;
    // Zero and one are neutral, so each variable can be appended together with its operator.
    std::string sum = "0";
    std::string product = "1";
    for (int k = 0; k < 17; ++k) {
        const auto v = "v" + std::to_string(k);
        facts.range(v, "-1", "1");
        sum += " + " + v;
        product += "*" + v;
    }
    const auto parameters = params({});
    BoundAnalysis analysis(parameters, facts.table(), false);
    const auto r = analysis.bound(P(sum));
    EXPECT_TRUE(side_is(r.lower, "-17"));
    EXPECT_TRUE(side_is(r.upper, "17"));
    // The corner count doubles with each factor: 131072 for seventeen, which is refused, against 8
    // for the three factors below, whose corners are all -1 or 1.
    const auto p = analysis.bound(P(product));
    EXPECT_TRUE(p.lower.is_null() && p.upper.is_null());
    const auto few = analysis.bound(P("v0*v1*v2"));
    EXPECT_TRUE(side_is(few.lower, "-1"));
    EXPECT_TRUE(side_is(few.upper, "1"));
}

TEST(BoundAnalysis, HugeCoefficientOfACoupledSumPropagatesTheConversionError) {
    Facts facts;
    facts.range("i", "0", "3").range("j", "0", "3").constraint("i", "i + j - 4");
    // The coefficient, 10 to the power of 20, does not fit into 64 bits. As an upper bound of k it
    // meets the same failure one level deeper, while k itself is being worked out.
    facts.lower("k", "0").upper("k", "i + 100000000000000000000*j");
    const auto parameters = params({});
    BoundAnalysis analysis(parameters, facts.table(), false);
    EXPECT_THROW(analysis.bound(P("i + 100000000000000000000*j")), symcore::SymEngineException);
    // Thrown from inside the rule of k: a second query meets the same error rather than a cycle cut,
    // so k did not stay marked as in progress.
    EXPECT_THROW(analysis.bound(P("k")), symcore::SymEngineException);
    EXPECT_THROW(analysis.bound(P("k")), symcore::SymEngineException);
}

TEST(BoundAnalysis, ExtremeCoefficientsDoNotOverflowTheCombination) {
    Facts facts;
    facts.range("i", "0", "3").range("j", "0", "3").constraint("i", "i + j - 4");
    const auto parameters = params({});
    BoundAnalysis analysis(parameters, facts.table(), false);
    // Both coefficients are the smallest signed 64-bit number, whose negation does not fit into 64
    // bits, so combining this row with the constraint must not negate or multiply it in that
    // width.
    const auto r = analysis.bound(P("-9223372036854775808*i - 9223372036854775808*j"));
    EXPECT_TRUE(side_is(r.upper, "0"));
    // This is four times the coefficient: the constraint caps i + j at 4, where the ranges alone
    // would allow 6. The upper side 0 is reached at i = j = 0.
    EXPECT_TRUE(side_is(r.lower, "-36893488147419103232"));
}

// For each table and expression: at every point of a small box that satisfies the table, the computed
// sides hold.
TEST(BoundAnalysis, BoundsHoldAtEveryPointOfABox) {
    const auto cases = soundness_cases();
    const auto expressions = soundness_expressions();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parameters = params(c.parameters);
        const auto valid = points(c.facts.table(), c.box, -4, 4);
        // With no point left the loops below would check nothing and the test would pass without
        // meaning.
        ASSERT_FALSE(valid.empty());
        for (bool tight : {false, true}) {
            BoundAnalysis analysis(parameters, c.facts.table(), tight);
            for (const auto& text : expressions) {
                const auto e = P(text);
                const auto r = analysis.bound(e);
                for (const auto& point : valid) {
                    mpq_class v;
                    // Points where the expression itself has no value say nothing about its
                    // bounds. The values are exact rationals, so the comparisons suffer no
                    // rounding.
                    if (!value_at(e, point, v)) {
                        continue;
                    }
                    mpq_class b;
                    if (!r.lower.is_null() && value_at(r.lower, point, b)) {
                        EXPECT_LE(b, v) << text << " lower " << r.lower->__str__() << " at "
                                        << describe(point) << (tight ? "(tight)" : "");
                    }
                    if (!r.upper.is_null() && value_at(r.upper, point, b)) {
                        EXPECT_GE(b, v) << text << " upper " << r.upper->__str__() << " at "
                                        << describe(point) << (tight ? "(tight)" : "");
                    }
                    // A side that has no value where the expression has one would be no bound at all.
                    if (!r.lower.is_null() && !is_a<symcore::Infty>(*r.lower)) {
                        // The comparison above passes over a lower side that cannot be evaluated,
                        // and this check catches that case. Infinity is let through because it has
                        // no rational value to compute.
                        EXPECT_TRUE(value_at(r.lower, point, b)) << text << " " << r.lower->__str__();
                    }
                }
            }
        }
    }
}

}  // namespace
