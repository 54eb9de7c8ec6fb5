/*
 * Checks the polyhedral questions asked about index vectors: inclusion and disjointness of
 * footprints, equality on a domain, and the distances at which a later iteration touches the same
 * element. The first half runs tables of hand-worked cases, including vectors the analysis cannot
 * express, and pins the cautious answer for those. The second half draws random affine vectors
 * from fixed seeds and compares each answer with plain enumeration. There scene() supplies both
 * the bounds table given to the analysis and the list of points to enumerate, so the two must
 * describe the same domain.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "krel/symbolic/polyhedral.h"
#include "tests/unit/symbolic/isl_testing.h"

namespace {

using namespace isl_test;
namespace maps = krel::symbolic::maps;
namespace polyhedral = krel::symbolic::polyhedral;

// ---- Tables of cases ------------------------------------------------------------------------------------

TEST(Polyhedral, SubsetAndDisjointness) {
    Facts i09;
    i09.range("i", "0", "9");
    Facts j09;
    j09.range("j", "0", "9");
    Facts j04;
    j04.range("j", "0", "4");
    Facts common;
    common.range("i", "0", "9").range("j", "0", "9");
    Facts constants;
    constants.range("N", "0", "9").constant("N").range("M", "0", "9").constant("M");
    Facts wide;
    // Here i and x reach below zero, where iabs and a truncating idiv stop being affine. With x
    // from -5 to 5, idiv(x, 2) takes the values -2 to 2.
    wide.range("i", "-5", "9").range("x", "-5", "5").range("N", "1", "8").constant("N");
    // One linearised offset each, split over the same inner size or over different ones.
    Facts rows_of_n;
    rows_of_n.range("i", "0", "M - 1").range("j", "0", "N - 1").range("N", "1", "8").constant("N");
    rows_of_n.range("M", "1", "8").constant("M");
    // Row 1 with N = 8 covers the offsets 8*1 + 0 to 8*1 + 7. The table below it covers 4*2 + 0 to
    // 4*3 + 3, which is the same span.
    Facts first_row;
    first_row.range("i", "1", "1").range("j", "0", "N - 1").range("N", "8", "8").constant("N");
    Facts later_rows;
    later_rows.range("k", "2", "3").range("l", "0", "M - 1").range("M", "4", "4").constant("M");
    // The tables are held by reference, so the Facts objects must be declared before the rows and
    // outlive them.
    struct Row {
        const char* name;
        std::vector<Expression> a, b;
        const Facts& table_a;
        const Facts& table_b;
        bool subset, disjoint;
    };
    // False on both questions covers two situations: a real partial overlap, and a vector that
    // could not be decided. The values of iabs(x) are 0 to 5 and lie inside the range of i, yet
    // the expected subset answer is false. In contrast, idiv(i + 5, 2) divides only 0 to 14, where
    // truncation and floor agree, so its inclusion is proved. Two empty vectors share the one
    // empty tuple, hence subset and not disjoint.
    const Row rows[] = {
        {"empty vectors", {}, {}, common, common, true, false},
        {"equal ranges", V({"i"}), V({"j"}), i09, j09, true, false},
        {"smaller range", V({"i"}), V({"j"}), i09, j04, false, false},
        {"larger range inside", V({"j"}), V({"i"}), j04, i09, true, false},
        // Two constants under the same bounds may differ: not a subset.
        {"two constants", V({"N"}), V({"M"}), constants, constants, false, false},
        {"one constant", V({"N"}), V({"N"}), constants, constants, true, false},
        {"even and odd", V({"2*i"}), V({"2*j + 1"}), common, common, false, true},
        {"shifted", V({"i"}), V({"i + 1"}), common, common, false, false},
        {"two dimensions", V({"i", "j"}), V({"j", "i"}), common, common, true, false},
        {"lengths differ", V({"i"}), V({"i", "j"}), common, common, false, false},
        {"absolute value", V({"iabs(x)"}), V({"i"}), wide, wide, false, false},
        {"absolute value as b", V({"x"}), V({"iabs(x)"}), wide, wide, false, false},
        {"truncating division", V({"idiv(x, 2)"}), V({"i"}), wide, wide, false, false},
        {"floor division where it agrees", V({"idiv(i + 5, 2)"}), V({"i"}), wide, wide, true, false},
        {"no entry for a dimension", V({"q"}), V({"i"}), wide, wide, false, false},
        {"same shape", V({"N*i + j"}), V({"N*i + j"}), rows_of_n, rows_of_n, true, false},
        // Delinearised, (1, j) and (2..3, l) are different tuples, yet both cover the offsets 8 to 15.
        {"different shapes", V({"N*i + j"}), V({"M*k + l"}), first_row, later_rows, false, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(sym::is_subset(row.a, row.b, row.table_a.table(), row.table_b.table()), row.subset)
            << row.name;
        EXPECT_EQ(sym::is_disjoint(row.a, row.b, row.table_a.table(), row.table_b.table()), row.disjoint)
            << row.name;
    }
}

TEST(Polyhedral, DependenceDistances) {
    const Symbol i = sym::symbol("i");
    Facts loop;
    loop.range("i", "0", "9").range("j", "0", "9").range("N", "1", "8").constant("N");
    // The map steps i by two, so distances between iterations are multiples of two. The row
    // "stride" uses it: i + 2 is met again by the next iteration, at distance 2.
    Facts stepping;
    stepping.range("i", "0", "9").tight("i", "0", "").map("i", "i + 2");
    struct Row {
        const char* name;
        std::vector<Expression> a, b;
        const Facts& table;
        // True is a proof that no later iteration meets the element. False with an empty deltas
        // text means that no distances could be given, so a dependence has to be assumed.
        bool empty;
        const char* deltas;
        std::vector<std::string> dimensions;
    };
    // The first vector belongs to the earlier iteration and the second to a later one. For i + 1
    // and i, the later value must be i + 1, which gives distance 1. Swapping them asks for a later
    // value of i - 1, which cannot be later, so the result is empty. With j alone the loop
    // variable is no dimension of the result, and only the distance 0 in j is reported.
    const Row rows[] = {
        {"same element each iteration", V({"i"}), V({"i"}), loop, true, "", {}},
        {"even and odd", V({"2*i"}), V({"2*i + 1"}), loop, true, "", {}},
        {"inner variable only", V({"j"}), V({"j"}), loop, false, "{ [j_1 = 0] }", {"j"}},
        {"later iteration reads", V({"i + 1"}), V({"i"}), loop, false, "{ [i_1 = 1] }", {"i"}},
        {"earlier iteration reads", V({"i"}), V({"i + 1"}), loop, true, "", {}},
        {"two dimensions",
         V({"i", "j + 1"}),
         V({"i - 1", "j"}),
         loop,
         false,
         "{ [i_1 = 1, j_1 = 1] }",
         {"i", "j"}},
        {"stride", V({"i + 2"}), V({"i"}), stepping, false, "{ [i_1 = 2] }", {"i"}},
        {"lengths differ", V({"i"}), V({"i", "j"}), loop, false, "", {}},
        {"empty vectors", {}, {}, loop, false, "{ [] }", {}},
        {"unreadable", V({"i*i"}), V({"j*j"}), loop, false, "", {}},
        {"no entry", V({"i + q"}), V({"i + q + 1"}), loop, false, "", {}},
    };
    for (const auto& row : rows) {
        const auto result = maps::dependence_deltas(row.a, row.b, i, row.table.table(), row.table.table());
        EXPECT_EQ(result.empty, row.empty) << row.name;
        EXPECT_EQ(result.deltas, row.deltas) << row.name;
        EXPECT_EQ(result.dimensions, row.dimensions) << row.name;
        // intersects() is the yes-or-no form of the same question, so it must also say yes where
        // the distances are unknown, as for i*i against j*j.
        EXPECT_EQ(maps::intersects(row.a, row.b, i, row.table.table(), row.table.table()), !row.empty)
            << row.name;
    }
}

TEST(Polyhedral, DistanceDimensionNames) {
    // Elsewhere a dimension i_1 in the text is listed as i. Cutting the suffix here would leave an
    // empty name, so the listed name and the name in the text are both "_1".
    const Symbol v = sym::symbol("");
    Facts facts;
    facts.range("", "0", "9");
    // The symbol of the empty name gives the dimension "_1", which keeps its suffix.
    const Expression unnamed = sym::symbol("");
    // The later value minus 1 must equal the earlier value, so the distance is 1.
    const auto named =
        maps::dependence_deltas({unnamed}, {sym::add(unnamed, I(-1))}, v, facts.table(), facts.table());
    EXPECT_EQ(named.dimensions, std::vector<std::string>{"_1"});
    EXPECT_EQ(named.deltas, "{ [_1 = 1] }");
}

TEST(Polyhedral, EqualOnDomain) {
    const Symbol i = sym::symbol("i");
    Facts facts;
    facts.range("i", "0", "9").range("j", "0", "9").range("N", "1", "8").constant("N");
    // The bounds of j are both N, so i + j and i + N agree at each point of this domain although
    // they differ as expressions.
    Facts pinned;
    pinned.range("i", "0", "9").range("j", "N", "N").range("N", "1", "8").constant("N");
    // No i satisfies 5 <= i <= 2. Over an empty domain any two vectors of the same length agree,
    // so even i and i + 1 count as equal.
    Facts contradictory;
    contradictory.range("i", "5", "2");
    struct Row {
        const char* name;
        std::vector<Expression> a, b;
        const Facts& table;
        bool equal;
    };
    // False also stands for "not proved". On 0 to 9, iabs(i) has the same value as i, but the row
    // expects false because the call is not read as an affine term. A symbol without a table
    // entry, such as q, can still be equal to itself.
    const Row rows[] = {
        {"same sum", V({"i + 1"}), V({"1 + i"}), facts, true},
        {"shifted", V({"i"}), V({"i + 1"}), facts, false},
        {"lengths differ", V({"i"}), V({"i", "j"}), facts, false},
        {"empty", {}, {}, facts, true},
        {"empty domain", V({"i"}), V({"i + 1"}), contradictory, true},
        {"equal where j is N", V({"i + j"}), V({"i + N"}), pinned, true},
        {"not equal elsewhere", V({"i + j"}), V({"i + N"}), facts, false},
        {"unreadable", V({"iabs(i)"}), V({"i"}), facts, false},
        {"no entry", V({"q"}), V({"q + 0*i"}), facts, true},
        {"no entry, different", V({"q"}), V({"i"}), facts, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(polyhedral::equal_on_domain(row.a, row.b, i, row.table.table()), row.equal) << row.name;
    }
}

TEST(Polyhedral, ContextOwnership) {
    polyhedral::IslCtx first;
    ASSERT_NE(first.ctx, nullptr);
    // The raw pointer is saved before the move, because first.ctx is null afterwards. It lets the
    // test follow one context through all three owners.
    isl_ctx* held = first.ctx;
    polyhedral::IslCtx second(std::move(first));
    EXPECT_EQ(first.ctx, nullptr);
    EXPECT_EQ(second.ctx, held);
    polyhedral::IslCtx third;
    // The assignment target already owns a context of its own here, so this covers taking over a
    // context in place of another and not just filling an empty owner.
    third = std::move(second);
    EXPECT_EQ(second.ctx, nullptr);
    EXPECT_EQ(third.ctx, held);
    auto& same = third;
    // Self-assignment must leave the owner as it was. An operator that released its own context
    // first and then copied the pointer would end up with a dead or null one.
    third = std::move(same);
    EXPECT_EQ(third.ctx, held);
    // isl answers through null objects instead of aborting.
    EXPECT_EQ(isl_map_read_from_str(third.ctx, "{ [i] -> [j"), nullptr);
}

// ---- Brute force ----------------------------------------------------------------------------------------

// Loop variables i, j and constants N, M, every loop range non-empty wherever the constants satisfy
// their bounds, so that a footprint over the vector's own symbols is the footprint over the whole
// table. The constants bound each other, so every vector reaches the bounds of both.
struct Scene {
    // The bounds handed to the analysis under test; points is the same domain written out.
    Facts facts;
    // Set when i advances by two. The bounds do not express the step, so scene() filters the
    // points by it, and the distance test relaxes its exact comparison.
    bool even_i = false;
    // Each entry gives values to i, j, M and N together.
    std::vector<symcore::SymbolValues> points;
};

Scene scene(int variant) {
    Scene s;
    // With N from 1 to 3 and M from 0 to N - 1 there are six settings of the constants: (1,0),
    // (2,0), (2,1), (3,0), (3,1) and (3,2). DependenceDistances loops over the same six, so a
    // change here must be repeated there.
    s.facts.range("N", "1", "3").lower("N", "M + 1").constant("N");
    s.facts.range("M", "0", "N - 1").constant("M");
    // The variants differ in which bounds depend on the constants. With N = 3 and M = 1, variant 0
    // has i in 0..2 and j in 0..1, variant 1 has j in 1..2, variant 2 keeps only i = 0 and i = 2,
    // and the default has i in 1..3 with j fixed at 1.
    switch (variant) {
    case 0:
        s.facts.range("i", "0", "N - 1").range("j", "0", "M");
        break;
    case 1:
        s.facts.range("i", "0", "2").range("j", "M", "2");
        break;
    case 2:
        s.facts.range("i", "0", "N - 1").range("j", "0", "M").tight("i", "0", "").map("i", "i + 2");
        s.even_i = true;
        break;
    default:
        s.facts.range("i", "1", "N").range("j", "M", "M");
        break;
    }
    // All values in the scenes lie between 0 and 3, so the box from -1 to 4 leaves a margin on
    // both sides. A wider range in a variant needs a wider box, or the enumeration would lose
    // points.
    for (const auto& p : bounds_test::points(s.facts.table(), {"i", "j", "M", "N"}, -1, 4)) {
        if (!s.even_i || p.at("i") % 2 == 0) {
            s.points.push_back(p);
        }
    }
    return s;
}

using Parameters = std::pair<long, long>;

Parameters parameters_of(const symcore::SymbolValues& p) {
    // The order is N first, then M. Lookups that spell out a key, such as distances[{n, m}], rely
    // on it.
    return {p.at("N").get_si(), p.at("M").get_si()};
}

Point evaluate(const std::vector<Expression>& v, const symcore::SymbolValues& p) {
    Point result;
    for (const auto& e : v) {
        mpq_class value;
        // An EXPECT is used because an ASSERT returns without a value and does not fit a function
        // that returns a Point.
        EXPECT_TRUE(bounds_test::value_at(e, p, value));
        // Taking the numerator alone is enough because the vectors have integer coefficients and
        // are evaluated at integers, so the denominator is 1.
        result.push_back(value.get_num().get_si());
    }
    return result;
}

std::map<Parameters, std::set<Point>> footprints(const std::vector<Expression>& v, const Scene& s) {
    std::map<Parameters, std::set<Point>> result;
    for (const auto& p : s.points) {
        // Footprints are kept apart for each setting of the constants, because inclusion is
        // decided setting by setting. The set drops elements that several iterations touch.
        result[parameters_of(p)].insert(evaluate(v, p));
    }
    return result;
}

std::string describe_vector(const std::vector<Expression>& v) {
    std::string out = "[";
    for (const auto& e : v) {
        // The text starts as "[", so a length above 1 means an entry has already been written and
        // a comma is due.
        out += (out.size() > 1 ? ", " : "") + symcore::str(*e);
    }
    return out + "]";
}

class RandomVectors {
public:
    // The seed and the order of draws fix the whole sequence. Adding or removing one draw changes
    // all later cases and may move the counts that the tests check at their end.
    explicit RandomVectors(unsigned seed) : random_(seed) {}

    // One to three affine entries over i, j, N and M; at least one symbol occurs.
    std::vector<Expression> next(std::size_t length = 0) {
        // A length of 0 asks for a random length from 1 to 3. Callers pass a.size() for the second
        // vector, since vectors of different lengths cannot be compared element by element.
        const std::size_t n = length != 0 ? length : 1 + random_() % 3;
        // A vector of plain numbers is thrown away and drawn again as a whole, which keeps the
        // requested length.
        for (;;) {
            std::vector<Expression> v;
            bool symbolic = false;
            for (std::size_t k = 0; k < n; ++k) {
                v.push_back(entry());
                symbolic = symbolic || !sym::atoms(v.back()).empty();
            }
            if (symbolic) {
                return v;
            }
        }
    }

    Expression entry() {
        // Repeated values act as weights: a loop variable gets 0 or 1 in two draws of six each,
        // and -1 or 2 in one of six each. The moduli in the draws below must match the array
        // lengths.
        static const long loop_coefficients[] = {-1, 0, 0, 1, 1, 2};
        static const long parameter_coefficients[] = {-1, 0, 0, 1};
        // The cast comes before the subtraction because the generator is unsigned: a draw of 0
        // must give -2 and not wrap to a huge value. The constant thus runs from -2 to 2.
        Expression e = I(static_cast<long>(random_() % 5) - 2);
        e = sym::add(e, sym::mul(I(loop_coefficients[random_() % 6]), S("i")));
        e = sym::add(e, sym::mul(I(loop_coefficients[random_() % 6]), S("j")));
        e = sym::add(e, sym::mul(I(parameter_coefficients[random_() % 4]), S("N")));
        e = sym::add(e, sym::mul(I(parameter_coefficients[random_() % 4]), S("M")));
        return e;
    }

    // Gives 0 to n - 1, so n must not be 0.
    unsigned pick(unsigned n) { return random_() % n; }

private:
    std::mt19937 random_;
};

// Inclusion must hold for every value of the constants, disjointness whatever values either side sees;
// on these exact affine footprints isl decides both, so the answers must equal the enumeration.
TEST(PolyhedralBruteForce, SubsetAndDisjointness) {
    const std::vector<Scene> scenes{scene(0), scene(1), scene(2), scene(3)};
    RandomVectors random(4401);
    int subsets = 0;
    int disjoint = 0;
    for (int round = 0; round < 100; ++round) {
        const Scene& sa = scenes[random.pick(4)];
        const Scene& sb = scenes[random.pick(4)];
        const auto a = random.next();
        // Each third round compares a vector with itself, though maybe in two different scenes.
        // Independent draws alone would seldom give an inclusion.
        const auto b = round % 3 == 0 ? a : random.next(a.size());
        const auto fa = footprints(a, sa);
        const auto fb = footprints(b, sb);
        bool contained = true;
        std::set<Point> all_a;
        std::set<Point> all_b;
        // The footprint of a must lie in that of b under the same N and M. An element that b
        // reaches only under other constants does not count.
        for (const auto& [parameters, points] : fa) {
            const auto other = fb.find(parameters);
            for (const auto& p : points) {
                contained = contained && other != fb.end() && other->second.count(p) != 0;
            }
            all_a.insert(points.begin(), points.end());
        }
        for (const auto& [parameters, points] : fb) {
            all_b.insert(points.begin(), points.end());
        }
        // Disjointness pools all settings of the constants instead. For [N] and [M], the two
        // differ at each setting since M < N, but the pooled sets {1, 2, 3} and {0, 1, 2} share 1
        // and 2, so they are not apart.
        bool apart = true;
        for (const auto& p : all_a) {
            apart = apart && all_b.count(p) == 0;
        }
        const std::string what = describe_vector(a) + " and " + describe_vector(b);
        EXPECT_EQ(sym::is_subset(a, b, sa.facts.table(), sb.facts.table()), contained) << what;
        EXPECT_EQ(sym::is_disjoint(a, b, sa.facts.table(), sb.facts.table()), apart) << what;
        subsets += contained ? 1 : 0;
        disjoint += apart ? 1 : 0;
    }
    // The generator reaches both answers.
    EXPECT_GT(subsets, 8);
    EXPECT_GT(disjoint, 10);
}

TEST(PolyhedralBruteForce, EqualOnDomain) {
    const Symbol i = sym::symbol("i");
    const std::vector<Scene> scenes{scene(0), scene(1), scene(2), scene(3)};
    RandomVectors random(4402);
    int equal = 0;
    for (int round = 0; round < 80; ++round) {
        const Scene& s = scenes[random.pick(4)];
        const auto a = random.next();
        auto b = a;
        // Equal only where j = M, or not at all.
        const std::size_t k = random.pick(static_cast<unsigned>(b.size()));
        // The factor is 0, 1 or 2. Zero leaves b equal to a. Otherwise they agree throughout only
        // in scene(3), which fixes j to M; in scene(0) with M = 1, the point j = 0 already shifts
        // the entry by -1 or -2.
        b[k] = sym::add(b[k], sym::mul(I(static_cast<long>(random.pick(3))), P("j - M")));
        // Each scene has points with j = M, where the entry now differs by exactly 1, so these 20
        // of the 80 rounds must come out unequal.
        if (round % 4 == 0) {
            b[k] = sym::add(b[k], I(1));
        }
        bool same = true;
        for (const auto& p : s.points) {
            same = same && evaluate(a, p) == evaluate(b, p);
        }
        EXPECT_EQ(polyhedral::equal_on_domain(a, b, i, s.facts.table()), same)
            << describe_vector(a) << " and " << describe_vector(b);
        equal += same ? 1 : 0;
    }
    // Guards against a generator that yields only unequal pairs, with which a function that always
    // says false would pass.
    EXPECT_GT(equal, 15);
}

// Every distance at which a and then b, in a later iteration of the loop over i, touch one element lies
// in the computed set; without existentials and with i among the dimensions, the set is exactly those
// distances (for each value of the constants).
TEST(PolyhedralBruteForce, DependenceDistances) {
    const Symbol i = sym::symbol("i");
    const std::vector<Scene> scenes{scene(0), scene(1), scene(2), scene(3)};
    RandomVectors random(4403);
    int known = 0;
    for (int round = 0; round < 100; ++round) {
        const Scene& s = scenes[random.pick(4)];
        const auto a = random.next();
        const auto b = random.next(a.size());
        const auto result = maps::dependence_deltas(a, b, i, s.facts.table(), s.facts.table());
        const std::string what = describe_vector(a) + " and " + describe_vector(b);

        // The values of b are computed once per round, since the loops below compare each point
        // with all others. Entry k belongs to s.points[k].
        std::vector<Point> at_b;
        for (const auto& q : s.points) {
            at_b.push_back(evaluate(b, q));
        }
        std::map<Parameters, std::set<Point>> distances;
        for (const auto& p : s.points) {
            const Point at_a = evaluate(a, p);
            for (std::size_t k = 0; k < s.points.size(); ++k) {
                const auto& q = s.points[k];
                // A pair counts when both points share the constants, q lies in a strictly later
                // iteration of i, and a at p names the same element as b at q. The variable j may
                // move either way.
                if (parameters_of(p) != parameters_of(q) || p.at("i") >= q.at("i") || at_a != at_b[k]) {
                    continue;
                }
                Point distance;
                // The distance uses just the dimensions that the result names, in its order, so
                // that it can be compared with the computed tuples.
                for (const auto& name : result.dimensions) {
                    distance.push_back(q.at(name).get_si() - p.at(name).get_si());
                }
                distances[parameters_of(p)].insert(distance);
            }
        }
        // This check has to come before the one on the text, because a proven empty result also
        // has an empty deltas text.
        if (result.empty) {
            EXPECT_TRUE(distances.empty()) << what;
            continue;
        }
        // Here the analysis gave no distances. That is allowed whatever the enumeration found, so
        // there is nothing to compare, and known counts the remaining rounds.
        if (result.deltas.empty()) {
            continue;
        }
        ++known;
        const bool loop_is_dimension =
            std::find(result.dimensions.begin(), result.dimensions.end(), "i") != result.dimensions.end();
        for (long n = 1; n <= 3; ++n) {
            for (long m = 0; m < n; ++m) {
                bool ok = false;
                const auto computed = points_of(result.deltas, {{"N", n}, {"M", m}}, ok);
                ASSERT_TRUE(ok) << what << ": " << result.deltas;
                // Indexing creates an empty set for constants under which no pair was found, so
                // the comparison below can also demand that the computed set is empty there.
                const auto& expected = distances[{n, m}];
                for (const auto& d : expected) {
                    EXPECT_EQ(computed.count(d), 1u)
                        << what << ": " << result.deltas << " at N=" << n << " M=" << m;
                }
                // Without i among the dimensions the set does not show whether a later iteration
                // exists. In scene(0) with N = 1 the loop runs once, so no distance is expected,
                // and only inclusion is checked.
                if (!s.even_i && loop_is_dimension) {
                    EXPECT_EQ(computed, expected)
                        << what << ": " << result.deltas << " at N=" << n << " M=" << m;
                }
            }
        }
    }
    EXPECT_GT(known, 8);
}

}  // namespace
