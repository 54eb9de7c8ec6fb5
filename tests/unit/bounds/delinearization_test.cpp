/*
 * Checks that a flat symbolic offset is split into row-major indices and dimensions only when the
 * facts about its symbols prove the split. Each test builds a Facts table, parses an offset, calls
 * sym::delinearize and hands the result to a helper. expect_split compares it with the expected
 * texts, expect_unsplit expects the offset back as a single index, and expect_proven evaluates the
 * split at integer points that satisfy the facts. A final randomized test builds offsets from
 * known indices and expects to get them back.
 */
#include "krel/symbolic/delinearization.h"

#include <gtest/gtest.h>

#include <random>
#include <type_traits>

#include "facts.h"
#include "krel/symbolic/simplification.h"

namespace {

using namespace bounds_test;
using sym::AssumptionsBounds;
using sym::DelinearizeResult;

// The context refers to the caller's table instead of copying it, as the address check in
// OneContextServesManyOffsets shows. A temporary table would be gone before the first query, so
// construction from an rvalue must not compile.
static_assert(!std::is_constructible_v<AssumptionsBounds, sym::Assumptions&&>);
static_assert(std::is_constructible_v<AssumptionsBounds, const sym::Assumptions&>);

// Compares by value, not by form: the difference is expanded and simplified and must come out as
// 0. So "N - 1 - i" matches the same sum however delinearize arranged or factored it.
bool same_value(const Expression& a, const Expression& b) {
    return sym::eq(sym::simplify(sym::expand(sym::sub(a, b))), I(0));
}

std::string texts(const std::vector<Expression>& list) {
    std::string text = "[";
    for (const auto& e : list) {
        // A size above 1 means an element already follows the opening bracket, so the separator
        // goes between elements only.
        text += (text.size() > 1 ? ", " : "") + e->__str__();
    }
    return text + "]";
}

// A successful split must hold at every point of the box that satisfies the facts: the indices recompose
// to the offset and each lies in [0, its dimension).
void expect_proven(const Expression& expr, const DelinearizeResult& r, const Facts& facts,
                   const std::vector<std::string>& box, long low, long high) {
    // A failing ASSERT leaves this helper but not the calling test, so success is checked again
    // here even when expect_split ran just before.
    ASSERT_TRUE(r.success);
    // The outermost index has no dimension, so there is one dimension fewer than there are
    // indices.
    ASSERT_EQ(r.dimensions.size() + 1, r.indices.size());
    const auto valid = points(facts.table(), box, low, high);
    // With no valid point the loop below would pass without checking anything, so the box has to
    // overlap the facts.
    ASSERT_FALSE(valid.empty());
    for (const auto& point : valid) {
        mpq_class offset;
        ASSERT_TRUE(value_at(expr, point, offset)) << describe(point);
        mpq_class sum = 0;
        mpq_class stride = 1;
        // Runs from the innermost index outwards while stride collects the dimensions passed so
        // far. For indices {i, j}, dimension N = 3, i = 2 and j = 1, sum becomes 1, stride becomes
        // 3, and the outer index brings sum to 1 + 3*2 = 7. The test on k comes before the
        // decrement, so the unsigned counter ends cleanly after 0.
        for (std::size_t k = r.indices.size(); k-- > 0;) {
            mpq_class index;
            ASSERT_TRUE(value_at(r.indices[k], point, index)) << describe(point);
            // A lone index is the offset itself, which may be negative; the lower limit is a
            // promise of real splits.
            if (r.indices.size() > 1) {
                EXPECT_GE(index, 0) << r.indices[k]->__str__() << " at " << describe(point);
            }
            // dimensions[k - 1] is the size that indices[k] must stay below. Index 0 has no size
            // and gets no upper check.
            if (k > 0) {
                mpq_class dimension;
                ASSERT_TRUE(value_at(r.dimensions[k - 1], point, dimension));
                EXPECT_LT(index, dimension) << r.indices[k]->__str__() << " at " << describe(point);
                sum += stride * index;
                stride *= dimension;
            } else {
                sum += stride * index;
            }
        }
        EXPECT_EQ(sum, offset) << describe(point);
    }
}

// The counts are asserted before the loops because both index the result by the length of the
// expected lists.
void expect_split(const DelinearizeResult& r, const std::vector<std::string>& indices,
                  const std::vector<std::string>& dimensions) {
    ASSERT_TRUE(r.success);
    ASSERT_EQ(r.indices.size(), indices.size()) << texts(r.indices);
    ASSERT_EQ(r.dimensions.size(), dimensions.size()) << texts(r.dimensions);
    for (std::size_t k = 0; k < indices.size(); ++k) {
        EXPECT_TRUE(same_value(r.indices[k], P(indices[k]))) << texts(r.indices);
    }
    for (std::size_t k = 0; k < dimensions.size(); ++k) {
        EXPECT_TRUE(same_value(r.dimensions[k], P(dimensions[k]))) << texts(r.dimensions);
    }
}

// Uses plain eq, not same_value: an offset that is not split has to come back as it was given,
// without rearrangement. The flag success tells an offset that needs no split from one whose split
// could not be proven.
void expect_unsplit(const DelinearizeResult& r, const Expression& expr, bool success) {
    EXPECT_EQ(r.success, success);
    ASSERT_EQ(r.indices.size(), 1u) << texts(r.indices);
    EXPECT_TRUE(sym::eq(r.indices[0], expr));
    EXPECT_TRUE(r.dimensions.empty());
}

TEST(Delinearize, WithoutVariablesTheOffsetIsItsOwnIndex) {
    Facts facts;
    facts.constant("N").constant("M");
    const auto expr = P("N*M + 3");
    expect_unsplit(sym::delinearize(expr, facts.table()), expr, true);
    // Symbols without facts are parameters too.
    const sym::Assumptions none;
    const auto plain = P("i*N + j");
    expect_unsplit(sym::delinearize(plain, none), plain, true);
}

// Every row is checked twice, against the expected texts and by evaluation, so a mistake in the
// expected texts shows up too.
TEST(Delinearize, AffineOffsets) {
    struct Row {
        const char* name;
        Facts facts;
        std::string expr;
        std::vector<std::string> indices;
        std::vector<std::string> dimensions;
        std::vector<std::string> box;
    };
    // i has no upper bound here on purpose: the outermost index needs none for the split to be
    // unique.
    const auto base = [] {
        Facts f;
        f.constant("N").lower("N", "1").lower("i", "0").range("j", "0", "N - 1");
        return f;
    };
    // The expected splits can be checked by hand. N*i + j + N + 1 is N*(i + 1) + (j + 1), and j <=
    // N - 2 keeps j + 1 below N. N*i + N - 1 read as N*(i + 1) - 1 has inner index -1, so one N is
    // borrowed back, giving i and N - 1. In the triangle, j <= M - 1 - i keeps i + j below M.
    // Strides 8, 2, 1 give the dimensions 8/2 = 4 and 2/1 = 2.
    const std::vector<Row> rows = {
        {"two dimensions", base(), "i*N + j", {"i", "j"}, {"N"}, {"N", "i", "j"}},
        {"reversed outer index",
         Facts()
             .constant("N")
             .constant("M")
             .lower("M", "1")
             .lower("N", "1")
             .upper("i", "N - 1")
             .lower("i", "0")
             .range("j", "0", "M - 1"),
         "N*M - M - i*M + j",
         {"N - 1 - i", "j"},
         {"M"},
         {"N", "M", "i", "j"}},
        {"constant offset spread over the dimensions",
         Facts().constant("N").lower("N", "1").lower("i", "0").range("j", "0", "N - 2"),
         "N*i + j + N + 1",
         {"i + 1", "j + 1"},
         {"N"},
         {"N", "i", "j"}},
        {"unit term and a borrow",
         Facts().constant("N").lower("N", "1").lower("i", "0"),
         "N*i + N - 1",
         {"i", "N - 1"},
         {"N"},
         {"N", "i"}},
        {"three dimensions",
         Facts()
             .constant("N")
             .constant("M")
             .lower("N", "1")
             .lower("M", "1")
             .lower("i", "0")
             .range("j", "0", "N - 1")
             .range("k", "0", "M - 1"),
         "i*N*M + j*M + k",
         {"i", "j", "k"},
         {"N", "M"},
         {"N", "M", "i", "j", "k"}},
        {"a triangle's row from the diagonal on: j < M - i once the loop starts at 0",
         Facts()
             .constant("M")
             .lower("M", "1")
             .range("i", "0", "M - 1")
             .map("i", "1 + i")
             .range("j", "0", "M - 1 - i")
             .map("j", "1 + j"),
         "i + j + i*M",
         {"i", "i + j"},
         {"M"},
         {"M", "i", "j"}},
        {"integer strides",
         Facts().range("i", "0", "9").range("j", "0", "3").range("k", "0", "1"),
         "8*i + 2*j + k",
         {"i", "j", "k"},
         {"4", "2"},
         {"i", "j", "k"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto expr = P(row.expr);
        const auto r = sym::delinearize(expr, row.facts.table());
        expect_split(r, row.indices, row.dimensions);
        // The box is cut down by the facts, so N = 0 drops out through N >= 1. Only bounds and
        // constraints filter points; the constant flag and the map do not.
        expect_proven(expr, r, row.facts, row.box, 0, 4);
    }
}

// With N = 3, (i, j) = (0, 3) and (1, 0) both give offset 3, so a split into i and j would not be
// unique.
TEST(Delinearize, AnInnerIndexWithoutAnUpperBoundIsNoProof) {
    // j < N cannot be shown, so i*N + j and i*N + j' may be the same offset for different indices.
    Facts facts;
    facts.constant("N").lower("N", "1").lower("i", "0").lower("j", "0");
    const auto expr = P("i*N + j");
    expect_unsplit(sym::delinearize(expr, facts.table()), expr, false);
    // The spread offset pushes j + 1 up to N when j reaches N - 1.
    Facts spread;
    spread.constant("N").lower("N", "1").lower("i", "0").range("j", "0", "N - 1");
    // With N = 3, i = 0 and j = 2 the offset is 6, which is row 2, column 0, while the spread
    // indices would be 1 and 3.
    const auto shifted = P("N*i + j + N + 1");
    expect_unsplit(sym::delinearize(shifted, spread.table()), shifted, false);
    // A triangle's row one element too long: i + j reaches N at j = N - i.
    Facts triangle;
    triangle.constant("N").lower("N", "1").range("i", "0", "N - 1").range("j", "0", "N - i");
    const auto row = P("i*N + i + j");
    expect_unsplit(sym::delinearize(row, triangle.table()), row, false);
}

TEST(Delinearize, IntegerStridesThatNeverReachOneFail) {
    Facts facts;
    facts.range("i", "0", "9").range("j", "0", "3");
    // Strides 4 and 2 leave an innermost stride of 2, whereas a row-major split has to end in
    // stride 1.
    const auto expr = P("4*i + 2*j");
    expect_unsplit(sym::delinearize(expr, facts.table()), expr, false);
}

TEST(Delinearize, PeelingMovesParameterSummandsIntoTheOffset) {
    // i**2 keeps the affine path out; the main path moves N*P into the offset and spreads it back.
    Facts facts;
    facts.constant("N")
        .lower("N", "1")
        .constant("P")
        .lower("P", "0")
        .range("i", "0", "3")
        .range("j", "0", "N - 1");
    // P >= 0 is what keeps the outer index i**2 + P from going negative, and j <= N - 1 keeps the
    // inner one below N.
    const auto expr = P("N*(i**2 + P) + j");
    const auto r = sym::delinearize(expr, facts.table());
    expect_split(r, {"i**2 + P", "j"}, {"N"});
    expect_proven(expr, r, facts, {"N", "P", "i", "j"}, 0, 4);
}

TEST(Delinearize, FoldingAnIntegerStrideIntoAFinerOne) {
    // 8 does not fit above 2*j**2 + k**2, so its term joins the first finer term, of stride 2, as 4*i.
    Facts facts;
    facts.range("i", "0", "3").range("j", "0", "3").range("k", "0", "1");
    // The finer terms reach 2*9 + 1 = 19, so stride 8 cannot stand alone: i = 0, j = 3 and i = 2,
    // j = 1 both give 18 when k = 0. After folding, the offset is 2*(4*i + j**2) + k**2, and k**2
    // <= 1 fits below 2.
    const auto expr = P("8*i + 2*j**2 + k**2");
    const auto r = sym::delinearize(expr, facts.table());
    expect_split(r, {"4*i + j**2", "k**2"}, {"2"});
    expect_proven(expr, r, facts, {"i", "j", "k"}, 0, 3);
}

TEST(Delinearize, FailuresKeepTheOffset) {
    struct Row {
        const char* name;
        Facts facts;
        std::string expr;
    };
    // Each row lacks one thing a proof needs. For example, j up to 8 cannot be shown to stay below
    // N when only N >= 1 is known, and i = -2 would make the outer index of 2*i + j negative.
    const std::vector<Row> rows = {
        {"stride not shown to be at least one",
         Facts().lower("i", "0").range("j", "0", "3").entry("N").constant("N"), "N*i**2 + j"},
        {"negative remainder",
         Facts().range("i", "0", "3").range("j", "-3", "3").constant("N").lower("N", "1"), "N*i**2 + j"},
        {"remainder that does not fit a symbolic stride",
         Facts().range("i", "0", "3").range("j", "0", "8").constant("N").lower("N", "1"), "N*i**2 + j"},
        {"last stride not one", Facts().range("i", "0", "3").range("j", "0", "3"), "6*i**2 + 2*j"},
        {"negative index", Facts().range("i", "-2", "3").range("j", "0", "1"), "2*i + j"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto expr = P(row.expr);
        expect_unsplit(sym::delinearize(expr, row.facts.table()), expr, false);
    }
}

TEST(Delinearize, BorrowStopsAfterItsBudget) {
    // j is about -100 dimensions of 2 below zero: 64 borrows do not lift it, and nothing is split.
    Facts facts;
    // Raising j = -200 to zero takes 100 borrows of 2, beyond the budget, although i >= 100 would
    // keep an outer index of i - 100 from going negative.
    facts.lower("i", "100").range("j", "-200", "-190");
    const auto expr = P("2*i + j");
    expect_unsplit(sym::delinearize(expr, facts.table()), expr, false);
    // One borrow suffices when the spread offset leaves the inner index at -1.
    Facts one;
    one.lower("i", "10").range("j", "0", "0");
    // -11 is 2*(-5) - 1, so the first spread leaves i - 5 and j - 1. Borrowing one 2 gives i - 6
    // and j + 1; at i = 10, j = 0 that is 2*4 + 1 = 9, the value of the offset.
    const auto shifted = P("2*i + j - 11");
    const auto r = sym::delinearize(shifted, one.table());
    expect_split(r, {"i - 6", "j + 1"}, {"2"});
    // i starts at 10, so the box must reach past it; up to 14 it holds five valid points.
    expect_proven(shifted, r, one, {"i", "j"}, 0, 14);
}

// The bounds of i and j refer to each other, so following them naively would never end. The test
// leaves the verdict open: it needs the call to return, and any split it reports to be correct.
TEST(Delinearize, CyclicAssumptionsTerminate) {
    Facts facts;
    facts.constant("N").lower("N", "1").lower("i", "0").upper("i", "j").upper("j", "i + 1").lower("j", "i");
    const auto expr = P("i*N + j");
    const auto r = sym::delinearize(expr, facts.table());
    if (r.success && r.indices.size() > 1) {
        expect_proven(expr, r, facts, {"N", "i", "j"}, 0, 4);
    }
}

TEST(Delinearize, OneContextServesManyOffsets) {
    Facts facts;
    facts.constant("N").lower("N", "1").lower("i", "0").range("j", "0", "N - 1");
    AssumptionsBounds context(facts.table());
    EXPECT_TRUE(&context.assumptions == &facts.table());
    // Comparing addresses shows that repeated calls hand out one shared empty set.
    EXPECT_TRUE(&AssumptionsBounds::empty_params() == &AssumptionsBounds::empty_params());
    EXPECT_TRUE(AssumptionsBounds::empty_params().empty());
    // The second round repeats both questions on a context that has already answered them, so
    // state kept from earlier calls must not change a result.
    for (int round = 0; round < 2; ++round) {
        expect_split(sym::delinearize(P("i*N + j"), context), {"i", "j"}, {"N"});
        expect_split(sym::delinearize(P("N*i + N - 1"), context), {"i", "N - 1"}, {"N"});
    }
}

// Random row-major offsets of two and three dimensions, with symbolic and integer sizes, every term
// order: they split back into their own indices, proven in range.
TEST(Delinearize, RandomRowMajorOffsetsRecompose) {
    // The fixed seed repeats the same draws on every run. Adding or reordering a draw changes all
    // later offsets.
    std::mt19937 random(20261217);
    const std::vector<std::string> sizes = {"N", "M", "3", "4", "7"};
    const std::vector<std::string> names = {"i", "j", "k"};
    for (int round = 0; round < 24; ++round) {
        const std::size_t rank = 2 + random() % 2;
        Facts facts;
        facts.constant("N").constant("M").lower("N", "1").lower("M", "1");
        std::vector<std::string> dims;
        for (std::size_t d = 1; d < rank; ++d) {
            dims.push_back(sizes[random() % sizes.size()]);
        }
        facts.lower("i", "0").upper("i", "5");
        for (std::size_t d = 1; d < rank; ++d) {
            // dims[d - 1] is the size of names[d]; i, the outermost, has no size and got its own
            // range above.
            facts.range(names[d], "0", dims[d - 1] + " - 1");
        }
        std::vector<Expression> terms;
        for (std::size_t d = 0; d < rank; ++d) {
            Expression stride = I(1);
            // The stride of index d is the product of the sizes after it: dims {N, 4} give 4*N, 4
            // and 1.
            for (std::size_t e = d; e + 1 < rank; ++e) {
                stride = sym::mul(stride, P(dims[e]));
            }
            terms.push_back(sym::mul(stride, S(names[d])));
        }
        std::shuffle(terms.begin(), terms.end(), random);
        Expression expr = I(0);
        for (const auto& t : terms) {
            expr = sym::add(expr, t);
        }
        expr = sym::expand(expr);
        SCOPED_TRACE(expr->__str__());
        const auto r = sym::delinearize(expr, facts.table());
        std::vector<std::string> expected(names.begin(), names.begin() + static_cast<long>(rank));
        expect_split(r, expected, dims);
        // N and M stay in the box even if only integer sizes were drawn, because the table has
        // entries for both and points evaluates the symbol of every entry.
        std::vector<std::string> box = {"N", "M"};
        box.insert(box.end(), expected.begin(), expected.end());
        expect_proven(expr, r, facts, box, 0, 3);
    }
}

}  // namespace
