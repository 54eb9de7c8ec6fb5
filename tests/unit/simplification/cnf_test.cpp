/*
 * Checks the conversion of conditions to conjunctive normal form and the helpers around it. A
 * clause list is a conjunction of clauses, and each clause is a disjunction of literals. The tests
 * fix the exact clauses and their order, the forms that are refused, and the steps used to
 * recognise tautologies: reading a relation as a difference compared with zero, flipping its sign,
 * and asking whether the relations cover every value. A last test evaluates conditions and clauses
 * over integer points, which checks meaning where the others check structure.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "krel/symbolic/conjunctive_normal_form.h"
#include "krel/symbolic/symbolic.h"
#include "rows.h"

namespace {

using namespace simplification_test;
using krel::testing::for_each_point;
using sym::ClauseList;
using sym::CNFException;
using sym::Condition;
using sym::RelOp;

// Clauses are put in brackets with their literals separated by commas, so two clauses read as
// "[a][b, c]". An empty list gives an empty string and an empty clause gives "[]", which keeps the
// two apart in failure messages.
std::string text(const ClauseList& clauses) {
    std::string result;
    for (const auto& clause : clauses) {
        result += "[";
        for (std::size_t k = 0; k < clause.size(); ++k) {
            result += (k == 0 ? "" : ", ") + clause[k]->__str__();
        }
        result += "]";
    }
    return result;
}

// The order of clauses and of literals counts, and literals are compared by structure, not by
// meaning.
void expect_clauses(const ClauseList& actual, const ClauseList& expected, const std::string& what) {
    bool same = actual.size() == expected.size();
    // Both loops stop as soon as a size or literal differs, so the expected list is never indexed
    // past its end.
    for (std::size_t k = 0; same && k < actual.size(); ++k) {
        same = actual[k].size() == expected[k].size();
        for (std::size_t l = 0; same && l < actual[k].size(); ++l) {
            same = sym::eq(actual[k][l], expected[k][l]);
        }
    }
    EXPECT_TRUE(same) << what << ": got " << text(actual) << ", expected " << text(expected);
}

// A negation as a node of its own: the core builds one only around an exclusive or, but other producers
// may hand over any.
Condition raw_not(const Condition& c) {
    return symcore::make_rcp<const symcore::Not>(c);
}

// The core may store operands in another order than they were given. Reading them back by position
// lets the expected clauses follow the stored order; a position that does not exist throws.
Condition arg(const Condition& c, std::size_t k) {
    return symcore::rcp_dynamic_cast<const symcore::Boolean>(c->get_args().at(k));
}

class ConjunctiveNormalForm : public Symbols {
protected:
    Condition p = sym::Lt(x, y);
    Condition q = sym::Le(y, I(2));
    Condition r = sym::Eq(x, I(0));
    // An exclusive or has no clause form in these tests: it passes through the conversion as a
    // single literal.
    Condition exclusive = symcore::logical_xor({sym::Lt(x, I(0)), sym::Lt(y, I(0))});
};

TEST_F(ConjunctiveNormalForm, Conversion) {
    const auto q_and_r = sym::And(q, r);
    const auto p_or_qr = sym::Or(p, q_and_r);
    // The first distribution case expects p at the front of both clauses, which depends on this
    // order. The assertion stops the test with a clear reason if the core sorts differently.
    ASSERT_TRUE(sym::eq(arg(p_or_qr, 0), p)) << "the relation comes first in the disjunction";
    const auto three = symcore::logical_and({p, q, r});
    const auto binary_and = sym::And(p, q);
    const auto binary_or = sym::Or(p, q);
    // These are the expected results of negating the binary forms by De Morgan's laws. They are
    // built by the core, so that their operands are in the order the conversion will meet.
    const auto negated_or = sym::Or(sym::Not(p), sym::Not(q));
    const auto negated_and = sym::And(sym::Not(p), sym::Not(q));

    struct Case {
        const char* name;
        Condition condition;
        ClauseList expected;
    };
    // Distributing p over (q and r) gives two clauses, (p or q) and (p or r). A relation compared
    // with a truth constant is unwrapped: "(x < y) == false" becomes y <= x. A disjunction
    // compared with true is kept whole as one literal.
    const std::vector<Case> cases = {
        {"relation", p, {{p}}},
        {"true", sym::__true__(), {{sym::__true__()}}},
        {"false", sym::__false__(), {{sym::__false__()}}},
        {"xor", exclusive, {{exclusive}}},
        {"p or (q and r)", p_or_qr, {{p, arg(q_and_r, 0)}, {p, arg(q_and_r, 1)}}},
        {"p and q", binary_and, {{arg(binary_and, 0)}, {arg(binary_and, 1)}}},
        {"three-way and", three, {{arg(three, 0)}, {arg(three, 1)}, {arg(three, 2)}}},
        {"(p) == true", sym::Eq(p, sym::__true__()), {{p}}},
        {"(p) != false", sym::Ne(p, sym::__false__()), {{p}}},
        {"(p) == false", sym::Eq(p, sym::__false__()), {{sym::Le(y, x)}}},
        {"(p) != true", sym::Ne(p, sym::__true__()), {{sym::Le(y, x)}}},
        {"x == y", sym::Eq(x, y), {{sym::Eq(x, y)}}},
        {"(p) == (q)", sym::Eq(p, q), {{sym::Eq(p, q)}}},
        {"(p or q) == true, not relational",
         sym::Eq(binary_or, sym::__true__()),
         {{sym::Eq(binary_or, sym::__true__())}}},
        {"not not p", raw_not(raw_not(p)), {{p}}},
        {"not (x < y)", raw_not(p), {{sym::Le(y, x)}}},
        {"not (y <= 2)", raw_not(q), {{sym::Lt(I(2), y)}}},
        {"not (x == 0)", raw_not(r), {{sym::Ne(x, I(0))}}},
        {"not (x != 0)", raw_not(sym::Ne(x, I(0))), {{r}}},
        {"not (p and q)", raw_not(binary_and), {{arg(negated_or, 0), arg(negated_or, 1)}}},
        {"not (p or q)", raw_not(binary_or), {{arg(negated_and, 0)}, {arg(negated_and, 1)}}},
    };
    for (const auto& c : cases) {
        expect_clauses(sym::conjunctive_normal_form(c.condition), c.expected, c.name);
    }
}

TEST_F(ConjunctiveNormalForm, FormsThatCannotBeConverted) {
    // The operands are passed together to make one node with three of them; the conversion negates
    // only And and Or nodes with two.
    const auto three_and = symcore::logical_and({p, q, r});
    const auto three_or = symcore::logical_or({p, q, r});
    struct Case {
        const char* name;
        Condition condition;
        const char* message;
    };
    // The last row hides the refused negation under an Or, which shows that the exception comes
    // out of the recursion instead of leaving a partial result.
    const std::vector<Case> cases = {
        {"not of a three-way and", raw_not(three_and), "Non-binary And encountered"},
        {"not of a three-way or", raw_not(three_or), "Non-binary Or encountered"},
        {"not of an xor", raw_not(exclusive), "Unknown Not encountered"},
        {"not of true", raw_not(sym::__true__()), "Unknown Not encountered"},
        {"nested under an or", sym::Or(sym::Lt(z, I(1)), raw_not(three_and)), "Non-binary And encountered"},
    };
    for (const auto& c : cases) {
        try {
            sym::conjunctive_normal_form(c.condition);
            ADD_FAILURE() << c.name << ": no exception";
        } catch (const CNFException& error) {
            EXPECT_STREQ(error.what(), c.message) << c.name;
        }
    }
    // Without the negation the three-way disjunction is fine: it is already one clause with three
    // literals.
    EXPECT_EQ(sym::conjunctive_normal_form(three_or).size(), 1u);
    EXPECT_EQ(sym::conjunctive_normal_form(three_or).front().size(), 3u);
}

TEST_F(ConjunctiveNormalForm, Distribution) {
    const ClauseList a = {{p}, {q, r}};
    const ClauseList b = {{r}, {exclusive}, {q}};
    // The result pairs each clause on the left with each on the right, 2 * 3 = 6, with the left
    // one varying slowest. Literals are joined without removing duplicates, hence {q, r, r}.
    expect_clauses(sym::distribute_or(a, b),
                   {{p, r}, {p, exclusive}, {p, q}, {q, r, r}, {q, r, exclusive}, {q, r, q}}, "two by three");
    // An empty list is a conjunction of nothing and so means true. "Or true" is true again, which
    // is why an empty side gives an empty list and not the other side.
    expect_clauses(sym::distribute_or(a, {}), {}, "empty right");
    expect_clauses(sym::distribute_or({}, b), {}, "empty left");
}

TEST_F(ConjunctiveNormalForm, RelationsAndSigns) {
    // The outputs start with values that a failed call must leave alone, so that a caller can tell
    // from the return value whether to use them.
    RelOp op = RelOp::NE;
    Expression diff = x;
    EXPECT_FALSE(sym::extract_relational(exclusive, op, diff));
    EXPECT_FALSE(sym::extract_relational(sym::__true__(), op, diff));
    EXPECT_EQ(op, RelOp::NE);
    EXPECT_TRUE(sym::eq(diff, x)) << "outputs stay as they were";

    struct Case {
        const char* name;
        Condition literal;
        RelOp op;
        Expression diff;
    };
    // A relation "a op b" is read as "a - b op 0". The core holds x > y as y < x, so the result is
    // LT with the difference y - x. The last row shows that the difference is expanded: (x + 1)^2
    // comes out as x^2 + 2x + 1.
    const std::vector<Case> cases = {
        {"x < 5", sym::Lt(x, I(5)), RelOp::LT, sub(x, I(5))},
        {"5 <= x", sym::Le(I(5), x), RelOp::LE, sub(I(5), x)},
        {"x > y", sym::Gt(x, y), RelOp::LT, sub(y, x)},
        {"x != 2", sym::Ne(x, I(2)), RelOp::NE, sub(x, I(2))},
        {"(x + 1)^2 == 0", sym::Eq(pow(add(x, I(1)), I(2)), I(0)), RelOp::EQ,
         add(add(pow(x, I(2)), mul(I(2), x)), I(1))},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(sym::extract_relational(c.literal, op, diff)) << c.name;
        EXPECT_EQ(op, c.op) << c.name;
        EXPECT_TRUE(sym::eq(diff, c.diff)) << c.name << ": " << diff;
    }

    // Flipping gives the relation that holds for the negated difference: d < 0 is the same as -d >
    // 0. It is not the logical negation, which would turn LT into GE. A value outside the
    // enumeration is returned unchanged.
    const std::vector<std::pair<RelOp, RelOp>> flips = {
        {RelOp::EQ, RelOp::EQ},
        {RelOp::NE, RelOp::NE},
        {RelOp::LT, RelOp::GT},
        {RelOp::LE, RelOp::GE},
        {RelOp::GT, RelOp::LT},
        {RelOp::GE, RelOp::LE},
        {static_cast<RelOp>(9), static_cast<RelOp>(9)},
    };
    for (const auto& [from, to] : flips) {
        EXPECT_EQ(sym::flip_sign(from), to) << static_cast<int>(from);
    }
}

TEST_F(ConjunctiveNormalForm, DomainCover) {
    using O = RelOp;
    // The relations all compare the same difference with zero, and the question is whether any
    // value escapes them. LT and GT together miss zero, EQ and LE miss the positive values, and NE
    // alone misses zero. Order and repetition make no difference, and no relations cover nothing.
    const std::vector<std::pair<std::vector<RelOp>, bool>> cases = {
        {{O::EQ, O::NE}, true},
        {{O::NE, O::LE}, true},
        {{O::NE, O::GE}, true},
        {{O::LT, O::GE}, true},
        {{O::LE, O::GT}, true},
        {{O::LE, O::GE}, true},
        {{O::EQ, O::LT, O::GT}, true},
        {{O::GT, O::EQ, O::LT, O::LT}, true},
        {{O::LT, O::GT}, false},
        {{O::EQ, O::LE}, false},
        {{O::NE}, false},
        {{O::NE, O::NE}, false},
        {{}, false},
    };
    for (const auto& [ops, covered] : cases) {
        std::string names;
        for (const auto op : ops) {
            names += std::to_string(static_cast<int>(op)) + " ";
        }
        EXPECT_EQ(sym::comparisions_cover_domain(ops), covered) << names;
    }
}

TEST_F(ConjunctiveNormalForm, Tautologies) {
    struct Case {
        const char* name;
        sym::Clause clause;
        bool tautology;
    };
    // In "x < 5 or 5 <= x" the differences are x - 5 and 5 - x. Flipping the second gives x - 5 >=
    // 0, and LT with GE covers the domain. "x < y or y < x + 1" holds for all integers too, but
    // its differences are not opposite, so the answer is false: only true is a proof.
    const std::vector<Case> cases = {
        {"empty", {}, false},
        {"true", {p, sym::__true__()}, true},
        {"x < 5 or 5 <= x", {sym::Lt(x, I(5)), sym::Le(I(5), x)}, true},
        {"x < 5 or 5 < x", {sym::Lt(x, I(5)), sym::Lt(I(5), x)}, false},
        {"x == y or x != y", {sym::Eq(x, y), sym::Ne(x, y)}, true},
        {"x <= y or y <= x", {sym::Le(x, y), sym::Le(y, x)}, true},
        {"x < y or y < x", {sym::Lt(x, y), sym::Lt(y, x)}, false},
        {"x < y or z < 0 or y <= x", {sym::Lt(x, y), sym::Lt(z, I(0)), sym::Le(y, x)}, true},
        {"2x < y or y <= 2x", {sym::Lt(mul(I(2), x), y), sym::Le(y, mul(I(2), x))}, true},
        {"x < y or y < x + 1, differences not opposite", {sym::Lt(x, y), sym::Lt(y, add(x, I(1)))}, false},
        {"xor or its negation", {exclusive, exclusive->logical_not()}, true},
        {"xor alone", {exclusive}, false},
        {"xor beside a cover", {exclusive, sym::Ne(x, I(3)), sym::Eq(x, I(3))}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sym::is_tautology(c.clause), c.tautology) << c.name;
    }
}

// Over a box of integer points: the clauses hold exactly where the condition holds, and a clause called a
// tautology holds everywhere.
TEST_F(ConjunctiveNormalForm, ClausesKeepTheTruthValue) {
    // The conditions mix nested conjunctions, raw negations, comparisons with truth constants and
    // an exclusive or, so that the different rewriting rules act together.
    const std::vector<Condition> conditions = {
        sym::Or(p, sym::And(q, r)),
        sym::Or(sym::And(p, q), sym::And(r, sym::Lt(z, x))),
        sym::Or(sym::Or(sym::And(p, q), sym::And(r, sym::Lt(z, x))), sym::Le(y, z)),
        raw_not(sym::And(p, sym::Or(q, r))),
        raw_not(sym::Or(sym::And(p, q), sym::Ne(z, I(1)))),
        sym::Eq(sym::Or(p, q), sym::__false__()),
        sym::Ne(p, sym::__true__()),
        sym::Or(sym::Lt(x, I(0)), sym::Le(I(0), x)),
        sym::And(sym::Or(sym::Lt(x, y), sym::Le(y, x)), sym::Or(sym::Eq(z, I(2)), sym::Ne(z, I(2)))),
        sym::Or(exclusive, sym::And(p, r)),
    };
    const IntegerBox box{{"x", "y", "z"}, -3, 3};
    const auto value = [](const Condition& c, const symcore::SymbolValues& values) {
        return symcore::evaluate(*c, values) != 0;
    };
    for (const auto& condition : conditions) {
        const auto clauses = sym::conjunctive_normal_form(condition);
        // Whether a clause is a tautology does not depend on the point, so it is decided once for
        // each clause before the points are visited.
        std::vector<bool> tautology;
        for (const auto& clause : clauses) {
            tautology.push_back(sym::is_tautology(clause));
        }
        std::string difference;
        // Later points do not overwrite the first difference found, so the message names a single
        // point that reproduces the problem.
        for_each_point(box, [&](const symcore::SymbolValues& values) {
            // These start values give the right meaning to empty lists: no clauses count as true,
            // and a clause without literals counts as false.
            bool all = true;
            for (std::size_t k = 0; k < clauses.size(); ++k) {
                bool any = false;
                for (const auto& literal : clauses[k]) {
                    any = any || value(literal, values);
                }
                // A clause claimed to be a tautology is refuted by a single point where none of
                // its literals holds.
                if (!any && tautology[k] && difference.empty()) {
                    difference = "clause " + std::to_string(k) + " is no tautology at " +
                                 krel::testing::describe(values);
                }
                all = all && any;
            }
            if (all != value(condition, values) && difference.empty()) {
                difference = "clauses differ at " + krel::testing::describe(values);
            }
        });
        EXPECT_EQ(difference, "") << condition << " gave " << text(clauses);
    }
}

}  // namespace
