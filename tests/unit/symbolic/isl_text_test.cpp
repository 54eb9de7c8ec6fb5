/*
 * Checks the texts handed to isl: single expressions, constraints, access maps with their
 * parameters, bounds and strides, and the pair of maps plus order relation used to compare two
 * iterations. The tables compare whole strings, spaces included, so a change in wording or
 * ordering shows up here first. Most texts are then read back by isl through reads_as_map, because
 * a text can match its row and still be useless. The reverse matters as much: an expression isl
 * cannot represent has to yield a text it refuses, not one it reads with another meaning. The
 * remaining tests cover the symbol table lookups that throw, the renaming of map dimensions and
 * the small helpers for matching and joining.
 */
#include <gtest/gtest.h>

#include <isl/map.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "krel/symbolic/isl_text.h"
#include "tests/unit/symbolic/isl_testing.h"

namespace {

using namespace isl_test;

// Without a table the printer knows no signs, so a quotient cannot be shown to round down and
// keeps its idiv form.
std::string print(const Expression& e) {
    sym::ISLSymbolicPrinter printer;
    return printer.apply(e);
}

// With a table the printer can look up bounds, which is what allows floord in place of idiv.
std::string print(const Expression& e, const sym::Assumptions& table) {
    sym::ISLSymbolicPrinter printer(table);
    return printer.apply(e);
}

// Builds the call as it stands, so the printer sees idiv and imod even where sym::div or sym::mod
// would simplify them.
Expression F(const char* name, symcore::vec_basic args) {
    return symcore::function_symbol(name, args);
}

// Creates the power node directly. sym::pow folds constant powers, so 2 to the power 2 would reach
// the printer as a plain number and the row would test nothing.
Expression raw_pow(const Expression& base, long exponent) {
    return symcore::make_rcp<const symcore::Pow>(base, I(exponent));
}

TEST(IslPrinter, Rows) {
    struct Row {
        const char* name;
        Expression e;
        const char* text;
    };
    const Expression i = S("i");
    // The power rows mark a boundary. Exponents up to 10 are written out as products, and zero
    // gives "1", while 11, negative and symbolic exponents keep the ** form. A sum as base is put
    // in parentheses for each factor. Relations appear as less-than forms, so i >= 0 prints as "0
    // <= i", and a maximum of three becomes nested calls with two arguments.
    const Row rows[] = {
        // No table: the truncating quotient is not known to be the rounded-down one.
        {"idiv", F("idiv", {i, I(4)}), "idiv(i, 4)"},
        {"imod", F("imod", {i, I(4)}), "imod(i, 4)"},
        {"iabs", F("iabs", {S("x")}), "iabs(x)"},
        {"other function", sym::zext_i64(i), "zext_i64(i)"},
        {"square", sym::pow(i, I(2)), "i*i"},
        {"eleventh", sym::pow(i, I(11)), "(i)**(11)"},
        {"inverse", sym::pow(i, I(-1)), "(i)**(-1)"},
        {"symbolic exponent", sym::pow(i, S("N")), "(i)**(N)"},
        {"cube of sum", sym::pow(P("i + 1"), I(3)), "(1 + i)*(1 + i)*(1 + i)"},
        {"exponent zero", raw_pow(i, 0), "1"},
        {"exponent ten", sym::pow(i, I(10)), "i*i*i*i*i*i*i*i*i*i"},
        {"integer base", raw_pow(I(2), 2), "2*2"},
        {"power factor", sym::mul(I(3), sym::pow(i, I(2))), "3*i*i"},
        {"lower bound", sym::Ge(i, I(0)), "0 <= i"},
        {"upper bound", sym::Le(i, S("N")), "i <= N"},
        {"strict", sym::Lt(i, S("N")), "i < N"},
        {"equality", sym::Eq(i, S("N")), "i == N"},
        {"unequality", sym::Ne(i, S("N")), "i != N"},
        {"sum", P("2*i + N - 1"), "-1 + N + 2*i"},
        {"min", sym::min(i, S("N")), "fmin(N, i)"},
        {"max of three", symcore::max({i, S("N"), S("M")}), "fmax(M, fmax(N, i))"},
        {"ceiling", symcore::ceiling(P("i/2")), "ceil(i/2)"},
        {"rational", P("1/2"), "1.0/2.0"},
        {"conjunction", sym::And(sym::Lt(i, S("N")), sym::Lt(S("j"), S("N"))), "And(i < N, j < N)"},
        {"truth", sym::__true__(), "True"},
        {"infinity", symcore::Inf, "(oo)"},
        {"negative infinity", symcore::NegInf, "(-oo)"},
        {"nan", symcore::Nan, "nan()"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(print(row.e), row.text) << row.name;
    }
}

// floord rounds down and idiv rounds toward zero, so they agree for a non-negative dividend and a
// positive divisor. With k = -3, idiv(k, 4) is 0 but floord(k, 4) is -1; printing floord there
// would change the value.
TEST(IslPrinter, FloorDivisionOnlyWhereItAgrees) {
    Facts facts;
    // The sign of each dividend follows from these ranges: i is at least 0 and N at least 1, so i
    // + N is at least 1, while k may go down to -3. q is left out on purpose for the row about an
    // unknown symbol.
    facts.range("i", "0", "9").range("k", "-3", "3").range("N", "1", "8").constant("N");
    struct Row {
        const char* name;
        Expression e;
        const char* text;
    };
    // The divisor has to be a number: idiv(i, N) keeps its form although N is known to be at least
    // 1. In the nested row the inner quotient must itself be shown non-negative before the outer
    // one can use floord.
    const Row rows[] = {
        {"non-negative dividend", P("idiv(i, 4)"), "floord(i, 4)"},
        {"sum of non-negatives", P("idiv(i + N, 2)"), "floord(N + i, 2)"},
        {"dividend may be negative", P("idiv(k, 4)"), "idiv(k, 4)"},
        {"negative divisor", P("idiv(i, -4)"), "idiv(i, -4)"},
        {"symbolic divisor", P("idiv(i, N)"), "idiv(i, N)"},
        {"unknown symbol", P("idiv(q, 4)"), "idiv(q, 4)"},
        {"nested", P("idiv(idiv(i, 2), 2)"), "floord(floord(i, 2), 2)"},
        {"absolute value", P("iabs(k)"), "iabs(k)"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(print(row.e, facts.table()), row.text) << row.name;
    }
}

// The printer of the exact reach, whose writer constrains each dividend itself: divisions and remainders
// by positive numbers, maxima and minima are isl's own and read as a map; anything else stays unreadable.
TEST(IslPrinter, BoundedDividendsPrintIslsDivisionsAndExtrema) {
    struct Row {
        const char* name;
        Expression e;
        const char* text;
        // States whether isl accepts the text, so that a row covers both the spelling and its use.
        bool readable;
    };
    const Expression i = S("i");
    // No facts about i are given, yet floord and mod are printed, because this printer leaves the
    // limits on the dividend to its caller. A remainder is wrapped in parentheses so that it can
    // stand inside another expression, as in the nested row. The extrema appear as min and max,
    // not as the fmin and fmax of the default printer.
    const Row rows[] = {
        {"idiv", F("idiv", {i, I(4)}), "floord(i, 4)", true},
        {"imod", F("imod", {P("i + 1"), I(3)}), "((1 + i) mod 3)", true},
        {"imod of a product", F("imod", {P("2*i"), I(3)}), "((2*i) mod 3)", true},
        {"nested", F("idiv", {F("imod", {i, I(12)}), I(4)}), "floord((i mod 12), 4)", true},
        {"min", sym::min(I(3), sym::max(I(0), i)), "min(3, max(0, i))", true},
        {"max of three", symcore::max({i, S("N"), S("M")}), "max(M, max(N, i))", true},
        {"negative divisor", F("idiv", {i, I(-4)}), "idiv(i, -4)", false},
        {"symbolic divisor", F("imod", {i, S("N")}), "imod(i, N)", false},
        {"absolute value", F("iabs", {i}), "iabs(i)", false},
    };
    for (const auto& row : rows) {
        sym::ISLSymbolicPrinter printer = sym::ISLSymbolicPrinter::for_bounded_dividends();
        const std::string text = printer.apply(row.e);
        EXPECT_EQ(text, row.text) << row.name;
        // The surrounding map declares every symbol the rows use: N and M as parameters and i as a
        // dimension. A refusal is therefore due to the form of the expression and not to an
        // undeclared name.
        EXPECT_EQ(reads_as_map("[N, M] -> { [i] -> [" + text + "] }"), row.readable) << row.name;
    }
}

// The texts isl must refuse, so that a test meeting them answers "not proven".
TEST(IslPrinter, UnrepresentableExpressionsAreUnreadable) {
    Facts facts;
    facts.range("i", "0", "9").range("x", "-5", "5").range("N", "1", "8").constant("N");
    // The control group. These pass through the same function and table as the refused ones, so a
    // table or a map frame that broke everything would be noticed here.
    const char* readable[] = {"2*i + N", "idiv(i, 4)", "idiv(i + 3, 2) - 1", "-i"};
    for (const char* text : readable) {
        const std::string map = sym::expression_to_map_str({P(text)}, facts.table());
        EXPECT_TRUE(reads_as_map(map)) << text << ": " << map;
    }
    // Several of these look harmless but have no isl reading in this form: imod and min are
    // printed as unknown calls even though i is non-negative, and products such as N*i are not
    // affine. Infinities, fractions and conditions are refused as values of a map too.
    const std::vector<Expression> unreadable = {
        P("iabs(x)"),
        P("idiv(x, 4)"),
        P("idiv(i, N)"),
        P("imod(i, 4)"),
        P("i*i"),
        P("N*i"),
        P("i**11"),
        P("i**(-1)"),
        P("min(i, N)"),
        P("max(i, 3)"),
        sym::zext_i64(S("i")),
        symcore::Inf,
        symcore::NegInf,
        symcore::Nan,
        P("0.5"),
        sym::__true__(),
        sym::Lt(S("i"), S("N")),
    };
    for (const auto& e : unreadable) {
        // One expression per map, so that a refused text cannot cover for another one that isl
        // would accept.
        const std::string map = sym::expression_to_map_str({e}, facts.table());
        EXPECT_FALSE(reads_as_map(map)) << map;
    }
}

TEST(IslConstraints, Rows) {
    const Expression i = S("i");
    const Expression N = S("N");
    struct Row {
        const char* name;
        Expression c;
        const char* text;
    };
    // An empty text means that there is nothing to add, "false" that no point satisfies the
    // condition. A bound such as i <= oo holds for every finite i and is dropped, whereas i >= oo
    // holds for none. The conjunction and the plain symbol also give an empty text. Leaving a
    // condition out can only enlarge the set described, so a caller that needs both halves of a
    // conjunction has to pass them one by one.
    const Row rows[] = {
        {"le", sym::Le(i, N), "i <= N"},
        {"ge", sym::Ge(i, I(0)), "0 <= i"},
        {"lt", sym::Lt(i, N), "i < N"},
        {"eq", sym::Eq(i, N), "i == N"},
        {"ne", sym::Ne(i, N), "i != N"},
        {"below infinity", sym::Le(i, symcore::Inf), ""},
        {"above minus infinity", sym::Ge(i, symcore::NegInf), ""},
        {"strictly below infinity", sym::Lt(i, symcore::Inf), ""},
        {"not infinite", sym::Ne(i, symcore::Inf), ""},
        {"above infinity", sym::Ge(i, symcore::Inf), "false"},
        {"below minus infinity", sym::Le(i, symcore::NegInf), "false"},
        {"equal to infinity", sym::Eq(i, symcore::Inf), "false"},
        {"true", sym::__true__(), ""},
        {"false", sym::__false__(), "false"},
        {"conjunction", sym::And(sym::Lt(i, N), sym::Lt(I(0), i)), ""},
        {"not a condition", i, ""},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(sym::constraint_to_isl_str(row.c), row.text) << row.name;
    }
}

TEST(IslConstraints, GenerateFollowsBoundsOnce) {
    Facts facts;
    // The bounds form a cycle: i is bounded by j, j by N, and N again by i. The walk ends only
    // because a symbol already handled is not followed a second time.
    facts.range("i", "0", "j").range("j", "1", "N").upper("N", "i + 100").tight("i", "0", "5");
    facts.constraint("i", "i - 3");
    // Just i is asked for; j and N have to be found through the bounds.
    sym::SymbolSet symbols{sym::symbol("i")};
    sym::SymbolSet handled;
    const auto constraints = sym::generate_constraints(symbols, facts.table(), handled);
    std::vector<std::string> texts;
    for (const auto& c : constraints) {
        texts.push_back(sym::constraint_to_isl_str(c));
    }
    // Only bound sets: the tight bounds and the constraint of i add nothing; N's bound on i is not
    // repeated, every symbol contributes once.
    EXPECT_EQ(texts, (std::vector<std::string>{"0 <= i", "1 <= j", "N <= 100 + i", "i <= j", "j <= N"}));
    std::vector<std::string> names;
    for (const auto& s : handled) {
        names.push_back(s->get_name());
    }
    // The set is also an output. It holds the symbols reached through bounds, not only those
    // passed in, which is what makes the next call return nothing.
    EXPECT_EQ(names, (std::vector<std::string>{"N", "i", "j"}));
    // A second call with the same handled set adds nothing.
    EXPECT_TRUE(sym::generate_constraints(symbols, facts.table(), handled).empty());
}

TEST(IslMapText, Examples) {
    struct Row {
        const char* name;
        Facts facts;
        std::vector<Expression> vector;
        const char* text;
    };
    // A symbol of the vector is a dimension unless it is constant and has no update; a symbol met
    // only in a bound becomes a parameter and needs no table entry. A stride is written when both
    // the tight start and the step are integers and the step is not one. For start 3 and step 4 it
    // says i = 3 + t * 4 for some integer t, so 7 and 11 belong to it and 8 does not. With a
    // symbolic start or step the clause is left out, which admits more points but loses none.
    const Row rows[] = {
        {"empty vector", Facts(), {}, "{ [] -> []  }"},
        {"stride", Facts().lower("i", "0").tight("i", "0", "").map("i", "i + 2"), V({"i"}),
         "{ [i] -> [i]  : 0 <= i and exists __tavio_iterator_i : i = 0 + __tavio_iterator_i * 2 }"},
        {"parameter from a bound", Facts().upper("i", "N").constant("N"), V({"i"}),
         "[N] -> { [i] -> [i]  : i <= N }"},
        {"parameter only in a bound", Facts().upper("i", "N"), V({"i"}), "[N] -> { [i] -> [i]  : i <= N }"},
        {"no entry for a bound symbol", Facts().range("i", "0", "M"), V({"i"}),
         "[M] -> { [i] -> [i]  : 0 <= i and i <= M }"},
        {"sorted parameters", Facts().range("i", "0", "M").constant("N"), V({"i + N"}),
         "[M, N] -> { [i] -> [N + i]  : 0 <= i and i <= M }"},
        {"constant with update is a dimension", Facts().constant("k").map("k", "k + 1"), V({"k"}),
         "{ [k] -> [k]  }"},
        {"step one", Facts().tight("i", "0", "").map("i", "i + 1"), V({"i"}), "{ [i] -> [i]  }"},
        {"step four from three", Facts().tight("i", "3", "").map("i", "4 + i"), V({"i"}),
         "{ [i] -> [i]  : exists __tavio_iterator_i : i = 3 + __tavio_iterator_i * 4 }"},
        {"negative step", Facts().tight("i", "1", "").map("i", "i - 2"), V({"i"}),
         "{ [i] -> [i]  : exists __tavio_iterator_i : i = 1 + __tavio_iterator_i * -2 }"},
        {"no start", Facts().map("i", "i + 4"), V({"i"}), "{ [i] -> [i]  }"},
        {"symbolic start", Facts().tight("i", "N", "").map("i", "i + 4"), V({"i"}), "{ [i] -> [i]  }"},
        {"symbolic step", Facts().tight("i", "0", "").map("i", "i + N"), V({"i"}), "{ [i] -> [i]  }"},
        {"infinite bound dropped", Facts().range("i", "0", "oo"), V({"i"}), "{ [i] -> [i]  : 0 <= i }"},
        {"two dimensions", Facts().range("i", "0", "9").range("j", "0", "i"), V({"j", "i + j"}),
         "{ [i, j] -> [j, i + j]  : 0 <= i and 0 <= j and i <= 9 and j <= i }"},
        {"floor division proven", Facts().range("i", "0", "9"), V({"idiv(i, 2)"}),
         "{ [i] -> [floord(i, 2)]  : 0 <= i and i <= 9 }"},
    };
    for (const auto& row : rows) {
        const std::string text = sym::expression_to_map_str(row.vector, row.facts.table());
        EXPECT_EQ(text, row.text) << row.name;
        // An exact match alone would not show that isl accepts the syntax, for instance the exists
        // clause or the empty tuple.
        EXPECT_TRUE(reads_as_map(text)) << row.name << ": " << text;
    }
}

TEST(IslMapText, MissingDimensionEntryThrows) {
    Facts facts;
    facts.range("i", "0", "9");
    // q appears in the vector itself, so it is a dimension and its entry is required. This differs
    // from a symbol met only in a bound, such as M in the examples above, which may lack one.
    EXPECT_THROW(sym::expression_to_map_str(V({"i + q"}), facts.table()), std::out_of_range);
}

TEST(IslIntersectionText, Examples) {
    Facts a;
    a.range("i", "0", "N - 1").map("i", "i + 1").constant("N").range("N", "1", "8");
    // A copy, so both sides start from the same facts but go in as two separate tables.
    Facts b = a;
    const auto [ta, tb, order] = sym::expressions_to_intersection_map_str(
        V({"i"}), V({"i + 1"}), sym::symbol("i"), a.table(), b.table());
    // Dimensions carry the suffix _1 here and _2 in the other map, which keeps the two iterations
    // apart. N has no suffix: as a parameter it has the same value in both.
    EXPECT_EQ(ta, "[N] -> { [i_1] -> [i_1]  : 0 <= i_1 and 1 <= N and N <= 8 and i_1 <= -1 + N }");
    EXPECT_EQ(tb, "[N] -> { [i_2] -> [1 + i_2]  : 0 <= i_2 and 1 <= N and N <= 8 and i_2 <= -1 + N }");
    // Leads from the later iteration to the earlier one. In this example both maps reach the same
    // element when i_1 = i_2 + 1, which i_1 < i_2 rules out, so the two accesses do not meet in
    // that order.
    EXPECT_EQ(order, "{ [i_2] -> [i_1] : i_1 < i_2 }");
    for (const auto& text : {ta, tb, order}) {
        EXPECT_TRUE(reads_as_map(text)) << text;
    }
}

TEST(IslIntersectionText, Classification) {
    const Symbol i = sym::symbol("i");
    // Constant in both tables: a parameter, whatever its update; constant in a only: a dimension. The
    // loop variable, found only in a bound, is a dimension; other bound symbols are parameters, in order
    // of discovery (not sorted).
    Facts a;
    // N is a parameter here although it has an update, while in a single map a constant with an
    // update is a dimension. K is constant in this table only, which is not enough.
    a.constant("N").map("N", "N + 1").constant("K").upper("j", "i").upper("N", "M");
    Facts b;
    b.constant("N").upper("j", "i").upper("K", "M");
    b.entry("K");
    // Every dimension is looked up for its stride, the loop variable included.
    a.entry("i");
    b.entry("i");
    const auto [ta, tb, order] =
        sym::expressions_to_intersection_map_str(V({"j + N + K"}), V({"j"}), i, a.table(), b.table());
    // Dimensions and parameters are the same in both texts even where a bound exists on one side
    // only: N <= M comes from a, K_2 <= M from b. Both maps need equal spaces for isl to combine
    // them.
    EXPECT_EQ(ta, "[N, M] -> { [K_1, j_1, i_1] -> [K_1 + N + j_1]  : N <= M and j_1 <= i_1 }");
    EXPECT_EQ(tb, "[N, M] -> { [K_2, j_2, i_2] -> [j_2]  : K_2 <= M and j_2 <= i_2 }");
    EXPECT_EQ(order, "{ [K_2, j_2, i_2] -> [K_1, j_1, i_1] : i_1 < i_2 }");
    for (const auto& text : {ta, tb, order}) {
        EXPECT_TRUE(reads_as_map(text)) << text;
    }

    // A loop variable that occurs nowhere: the order relation relates every pair.
    Facts c;
    // No entry and no bound mentions i, so there is no i_1 or i_2 to compare.
    c.range("j", "0", "9");
    const auto texts = sym::expressions_to_intersection_map_str(V({"j"}), V({"j"}), i, c.table(), c.table());
    EXPECT_EQ(std::get<2>(texts), "{ [j_2] -> [j_1] }");
}

TEST(IslIntersectionText, StridesAndFailures) {
    const Symbol i = sym::symbol("i");
    Facts a;
    // An integer start together with an integer step gives a stride. The name of the helper
    // variable contains the suffixed symbol, so the clauses of two maps could not clash.
    a.tight("i", "3", "").map("i", "i + 4");
    Facts b;
    // The same step but no start, so the second map must come out without a stride clause.
    b.map("i", "i + 4");
    const auto [ta, tb, order] =
        sym::expressions_to_intersection_map_str(V({"i"}), V({"i"}), i, a.table(), b.table());
    EXPECT_EQ(ta, "{ [i_1] -> [i_1]  : exists __tavio_iterator_i_1 : i_1 = 3 + __tavio_iterator_i_1 * 4 }");
    EXPECT_EQ(tb, "{ [i_2] -> [i_2]  }");
    EXPECT_TRUE(reads_as_map(ta));

    Facts c;
    c.range("i", "0", "9");
    // A symbol without an entry in the table of a; a constant one without an entry in the table of b.
    EXPECT_THROW(sym::expressions_to_intersection_map_str(V({"q"}), V({"i"}), i, c.table(), c.table()),
                 std::out_of_range);
    // N gets its entry in d only. With d as the first table and c as the second, the first lookup
    // succeeds and the one in the second table fails.
    Facts d = c;
    d.constant("N");
    EXPECT_THROW(sym::expressions_to_intersection_map_str(V({"N"}), V({"i"}), i, d.table(), c.table()),
                 std::out_of_range);
    // A parameter named like a suffixed dimension would be read as that dimension.
    Facts e;
    // The upper bound would be written i_1 <= i_1 once i gets its suffix, which is true for every
    // point. The clash has to be an error, since isl would read such a text without complaint.
    e.range("i", "0", "i_1").constant("i_1");
    EXPECT_THROW(sym::expressions_to_intersection_map_str(V({"i"}), V({"i"}), i, e.table(), e.table()),
                 std::invalid_argument);
}

TEST(IslMapText, CanonicalNames) {
    // The context has to outlive the map. It is declared first, and the map is freed by hand
    // before the end of the test.
    sym::polyhedral::IslCtx context;
    isl_map* map = isl_map_read_from_str(context.ctx, "[N] -> { [i, j] -> [i + j, N] }");
    ASSERT_NE(map, nullptr);
    // The call works on the caller's pointer, so it is checked again before use: isl reports a
    // failed operation by a null map.
    sym::canonicalize_map_dims(map, "in_", "out_");
    ASSERT_NE(map, nullptr);
    char* text = isl_map_to_str(map);
    // Input and output dimensions are numbered from zero under their own prefixes, and the
    // parameter N keeps its name.
    EXPECT_EQ(std::string(text), "[N] -> { [in_0, in_1] -> [out_0 = in_0 + in_1, out_1 = N] }");
    // isl returns a string allocated with malloc, which the caller has to release with free.
    free(text);
    isl_map_free(map);

    isl_map* none = nullptr;
    // A null map, such as the result of a failed read, is passed through and stays null.
    sym::canonicalize_map_dims(none, "in_", "out_");
    EXPECT_EQ(none, nullptr);
}

TEST(IslMapText, VectorsMatch) {
    // The renaming is applied to the first vector only, so i + 1 matches k + 1 but k does not
    // match i.
    const sym::ExpressionMap renaming{{S("i"), S("k")}};
    struct Row {
        const char* name;
        std::vector<Expression> a, b;
        bool plain, renamed;
    };
    // With the renaming the "equal" row no longer matches, since i + 1 turns into k + 1 on one
    // side. Vectors of different length do not match even if one begins with the other.
    const Row rows[] = {
        {"empty", {}, {}, true, true},
        {"equal", V({"i + 1", "j"}), V({"1 + i", "j"}), true, false},
        {"renamed", V({"i + 1"}), V({"k + 1"}), false, true},
        {"prefix", V({"i"}), V({"i", "j"}), false, false},
        {"renaming b is not applied", V({"k"}), V({"i"}), false, false},
        {"second differs", V({"i", "j"}), V({"i", "j + 1"}), false, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(sym::vectors_of_expressions_match(row.a, row.b), row.plain) << row.name;
        EXPECT_EQ(sym::vectors_of_expressions_match(row.a, row.b, renaming), row.renamed) << row.name;
    }
}

TEST(IslMapText, Join) {
    std::vector<std::string> none;
    std::vector<std::string> three{"a", "b", "c"};
    // An empty list gives an empty string, and the separator stands between items only, so a
    // condition built this way has no trailing "and".
    EXPECT_EQ(krel::helpers::join(none, ", "), "");
    EXPECT_EQ(krel::helpers::join(three, " and "), "a and b and c");
}

}  // namespace
