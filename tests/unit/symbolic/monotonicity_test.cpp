/*
 * Checks the proofs that an expression strictly grows with a loop symbol, and that two index lists
 * never coincide in two different iterations. Two table-driven tests fix the expected verdict for
 * chosen expressions, given the ranges and constant marks of a Facts table. A third draws
 * expressions at random and checks each positive verdict against exact values at the points of a
 * small box. A false verdict only means that nothing was proven, so the random test skips it.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "krel/symbolic/monotonicity.h"
#include "tests/unit/symbolic/isl_testing.h"

namespace {

using namespace isl_test;
namespace maps = krel::symbolic::maps;

TEST(Monotonicity, SingleExpressions) {
    Facts facts;
    facts.range("i", "0", "9").range("k", "-3", "3").range("N", "1", "8").constant("N");
    facts.range("Z", "0", "8").constant("Z");
    const Symbol i = sym::symbol("i");
    const Symbol k = sym::symbol("k");
    struct Row {
        const char* name;
        Expression e;
        Symbol v;
        bool affine, power;
    };
    // The sign of the coefficient decides the affine rows: N starts at 1, so N*i grows, but Z may
    // be 0, which makes Z*i flat, and M has no range at all. Powers need a base that cannot be
    // negative, so k**3 is refused because k reaches -3. Some expressions that do grow, such as (i
    // + 1)**2 and the one whose coefficient exceeds 64 bits, are expected to stay unproven.
    const Row rows[] = {
        {"2*i + N", P("2*i + N"), i, true, false},
        {"-i", P("-i"), i, false, false},
        {"N*i with N >= 1", P("N*i"), i, true, false},
        {"Z*i with Z >= 0", P("Z*i"), i, false, false},
        {"M*i without bounds", P("M*i"), i, false, false},
        {"i*i", P("i*i"), i, false, true},
        {"constant", P("7"), i, false, false},
        {"no i", P("N + 3"), i, false, false},
        {"cube, i non-negative", P("i**3"), i, false, true},
        {"cube, k may be negative", P("k**3"), k, false, false},
        {"inverse", P("i**(-1)"), i, false, false},
        {"N squared", P("N**2"), i, false, false},
        {"(i + 1) squared", P("(i + 1)**2"), i, false, false},
        {"function of i", P("idiv(i, 2) + i"), i, false, false},
        {"huge coefficient", P("100000000000000000000*i"), i, false, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(maps::is_monotonic_affine(row.e, row.v, facts.table()), row.affine) << row.name;
        EXPECT_EQ(maps::is_monotonic_pow(row.e, row.v, facts.table()), row.power) << row.name;
        // The combined query must hold exactly when one of the two narrower ones does, so its
        // expectation is derived from the row.
        EXPECT_EQ(maps::is_monotonic(row.e, row.v, facts.table()), row.affine || row.power) << row.name;
    }
}

TEST(Monotonicity, DisjointAcrossIterations) {
    const Symbol i = sym::symbol("i");
    Facts facts;
    facts.range("i", "0", "9").range("j", "0", "9").range("N", "1", "8").constant("N");
    // A copy, so that marking j constant does not alter the table the other rows use.
    Facts j_constant = facts;
    j_constant.constant("j");
    Facts n_varies;
    n_varies.range("i", "0", "9").range("N", "1", "8");
    struct Row {
        const char* name;
        std::vector<Expression> a, b;
        // Held by reference, so the Facts objects must outlive the rows; list a is judged under
        // the first table and b under the second.
        const Facts& table_a;
        const Facts& table_b;
        bool disjoint;
    };
    // One position must hold the same expression on both sides, grow with i and have its other
    // symbols constant in both tables. i against i + 1 fails because iteration 1 of the first
    // equals iteration 0 of the second. Lists of unequal length are refused even if a shared
    // position would do, as with (i) against (i, j).
    const Row rows[] = {
        {"first position", V({"i", "j"}), V({"i", "j + 1"}), facts, facts, true},
        {"j not increasing in i", V({"j"}), V({"j"}), facts, facts, false},
        {"j constant, still not increasing", V({"j"}), V({"j"}), j_constant, j_constant, false},
        {"no equal position", V({"i"}), V({"i + 1"}), facts, facts, false},
        {"b shorter", V({"j", "2*i"}), V({"j"}), facts, facts, false},
        {"b longer", V({"i"}), V({"i", "j"}), facts, facts, false},
        {"constant symbol", V({"N*i + 3"}), V({"N*i + 3"}), facts, facts, true},
        {"varies where b happens", V({"i + N"}), V({"i + N"}), facts, n_varies, false},
        {"symbol without entry, later position proves", V({"q", "i"}), V({"q", "i"}), facts, facts, true},
        {"symbol without entry only", V({"i + q"}), V({"i + q"}), facts, facts, false},
        {"empty", {}, {}, facts, facts, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(maps::is_disjoint_monotonic(row.a, row.b, i, row.table_a.table(), row.table_b.table()),
                  row.disjoint)
            << row.name;
    }
}

// Random affine and power expressions over i and two constants: a proof of monotonicity must hold at
// every pair of neighbouring iterations of the box, and a proof of disjointness at every pair of distinct
// iterations.
TEST(Monotonicity, BruteForce) {
    const Symbol i = sym::symbol("i");
    Facts facts;
    // i starts below zero and N can be -1 or 0, so i**2 and N*i do not grow throughout the box,
    // whereas N + 2 is at least 1 and 2*M at least 2.
    facts.range("i", "-2", "5").range("N", "-1", "2").constant("N").range("M", "1", "3").constant("M");
    const std::vector<std::string> names{"i", "M", "N"};
    const auto points = bounds_test::points(facts.table(), names, -3, 6);
    std::mt19937 random(44);
    const char* coefficients[] = {"1", "2", "-1", "0", "N", "M", "M - 1", "N + 2", "2*M"};
    const char* offsets[] = {"0", "3", "N", "M*N", "-M"};
    const char* powers[] = {"1", "2", "3"};
    int proven = 0;
    for (int round = 0; round < 300; ++round) {
        // The parentheses make the coefficient multiply as a whole: M - 1 with power 2 and offset
        // N gives (M - 1)*i**2 + N.
        std::string text = std::string("(") + coefficients[random() % 9] + ")*i**" + powers[random() % 3] +
                           " + " + offsets[random() % 5];
        if (round % 4 == 0) {
            text = std::string("i**") + powers[random() % 3];
        }
        const Expression e = P(text);
        if (!maps::is_monotonic(e, i, facts.table())) {
            continue;
        }
        ++proven;
        for (const auto& point : points) {
            auto next = point;
            next["i"] += 1;
            // A step from i = 5 to 6 leaves the range, where the proof promises nothing.
            if (!bounds_test::holds_at(facts.table(), next)) {
                continue;
            }
            mpq_class here;
            mpq_class there;
            ASSERT_TRUE(bounds_test::value_at(e, point, here) && bounds_test::value_at(e, next, there));
            EXPECT_LT(here, there) << text << " at " << describe(point);
        }
        // N is the same in every iteration and cannot separate two of them, so the proof has to
        // come from the second position.
        EXPECT_TRUE(maps::is_disjoint_monotonic({P("N"), e}, {P("N"), e}, i, facts.table(), facts.table()));
        // Each point is evaluated once up front, since the pair loop below reads every value many
        // times.
        std::vector<mpq_class> values(points.size());
        for (std::size_t p = 0; p < points.size(); ++p) {
            ASSERT_TRUE(bounds_test::value_at(e, points[p], values[p]));
        }
        for (std::size_t p = 0; p < points.size(); ++p) {
            for (std::size_t q = 0; q < points.size(); ++q) {
                const auto& x = points[p];
                const auto& y = points[q];
                // N and M are constant, so only points that agree on both can be two iterations of
                // one execution. Without this condition i + N would clash at i = 0, N = 1 and i =
                // 1, N = 0, which both give 1.
                if (x.at("i") != y.at("i") && x.at("N") == y.at("N") && x.at("M") == y.at("M")) {
                    EXPECT_NE(values[p], values[q]) << text << " at " << describe(x) << "and " << describe(y);
                }
            }
        }
    }
    // The generator reaches the proofs it is meant to check.
    EXPECT_GT(proven, 30);
}

}  // namespace
