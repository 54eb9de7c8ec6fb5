// Substitution (whole-term keys, simultaneous replacement, the power rule, which results are the same
// object), the structural queries, and the split into numerator and denominator.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "symcore/symcore.h"
#include "tests/unit/symcore/random_expressions.h"

namespace symcore {
namespace {

using testkit::I;
using testkit::Q;
using testkit::S;

// Replaces terms in expressions and checks the outcome in three ways: by printed text, by whether
// a result is the very same object, and by exact evaluation at random points. The table of rows
// fixes what counts as a match, and later tests fix sharing, rebuilding and the exception for a
// non-Boolean operand. The query tests collect symbols and nodes from an expression without
// changing it, and the last test checks a numerator and denominator split first by text and then
// by value.
struct SubsRow {
    const char* what;
    RCP<const Basic> expr;
    map_basic_basic map;
    const char* text;
};

// The power rule divides the exponents and applies when the quotient is an integer. With x**2
// replaced by y, x**4 gives 4/2 = 2 and so y**2, and x**(-4) gives y**(-2), but x**3 gives 3/2 and
// stays. For (z + 1)**6 the base is replaced first, giving (x + 1)**6, which then meets the key (x
// + 1)**3 with quotient 2.
TEST(Subs, Rows) {
    auto x = S("x"), y = S("y"), z = S("z"), i = S("i"), N = S("N");
    // Inside a sum, 3*x*y counts as 3 times the term x*y, so the key x*y matches and leaves 3*z.
    // Standing alone, 3*x*y is one product that differs from the key, so nothing happens. Results
    // are simplified again on the way up: ceiling(x/2) with x = 3 is ceiling(3/2), which folds to
    // 2.
    std::vector<SubsRow> rows{
        {"a whole sum", add(x, y), {{add(x, y), z}}, "z"},
        {"a whole product inside a sum", add(mul({I(3), x, y}), I(1)), {{mul(x, y), z}}, "1 + 3*z"},
        {"a product is not a part of a scaled product", mul({I(3), x, y}), {{mul(x, y), z}}, "3*x*y"},
        {"a sum is not a part of a longer sum", add({x, y, I(1)}), {{add(x, y), z}}, "1 + x + y"},
        {"a scaled term as a key", add(mul(I(2), x), y), {{mul(I(2), x), z}}, "y + z"},
        {"simultaneous: swap", add(x, mul(I(2), y)), {{x, y}, {y, x}}, "2*x + y"},
        {"values are not substituted again", add(x, y), {{x, y}, {y, z}}, "y + z"},
        {"power rule", pow(x, I(4)), {{pow(x, I(2)), y}}, "y**2"},
        {"power rule, negative quotient", pow(x, I(-4)), {{pow(x, I(2)), y}}, "y**(-2)"},
        {"power rule needs an integer quotient", pow(x, I(3)), {{pow(x, I(2)), y}}, "x**3"},
        {"power rule in a product", mul(pow(x, I(4)), z), {{pow(x, I(2)), y}}, "y**2*z"},
        {"power rule with a symbolic exponent", pow(x, mul(I(2), N)), {{pow(x, N), y}}, "y**2"},
        {"power rule after the base is replaced",
         pow(add(z, I(1)), I(6)),
         {{z, x}, {pow(add(x, I(1)), I(3)), y}},
         "y**2"},
        {"to a number folds", add(mul(I(2), x), I(1)), {{x, I(3)}}, "7"},
        {"a zero factor", mul({x, y, z}), {{y, I(0)}}, "0"},
        {"inside functions", function_symbol("idiv", vec_basic{add(i, I(1)), N}), {{i, I(3)}}, "idiv(4, N)"},
        {"max folds", max({x, I(3)}), {{x, I(5)}}, "5"},
        {"min rebuilt", min({x, y}), {{x, N}}, "min(N, y)"},
        {"ceiling folds", ceiling(div(x, I(2))), {{x, I(3)}}, "2"},
        {"relation decides", Lt(i, N), {{i, I(1)}, {N, I(4)}}, "True"},
        {"relation rebuilt", Le(I(0), i), {{i, add(N, I(-1))}}, "0 <= -1 + N"},
        {"equality rebuilt in order", Eq(i, I(0)), {{i, N}}, "N == 0"},
        {"And folds", logical_and({Lt(i, N), Lt(I(0), i)}), {{i, I(2)}}, "2 < N"},
        {"number key meets a coefficient", add(mul(I(2), x), I(3)), {{I(2), z}}, "3 + x*z"},
        {"number key meets the constant", add(mul(I(2), x), I(3)), {{I(3), z}}, "2*x + z"},
        {"number key in a product", mul(I(2), x), {{I(2), z}}, "x*z"},
        {"Boolean key", add(x, Lt(x, y)), {{Lt(x, y), I(1)}}, "1 + x"},
        {"empty map", add(x, I(1)), {}, "1 + x"},
    };
    // The memo, switched off by the third argument, may change speed and sharing but not the
    // result, so each row runs both ways and through the member function.
    for (const auto& r : rows) {
        EXPECT_EQ(subs(r.expr, r.map)->__str__(), r.text) << r.what;
        EXPECT_EQ(subs(r.expr, r.map, false)->__str__(), r.text) << r.what << " (no cache)";
        EXPECT_EQ(r.expr->subs(r.map)->__str__(), r.text) << r.what << " (member)";
    }
    // xreplace is the same without the power rule.
    EXPECT_EQ(xreplace(pow(x, I(4)), {{pow(x, I(2)), y}})->__str__(), "x**4");
    // The swap must happen in one step: replacing x by y and then y by x would give 2*x instead of
    // x + y.
    EXPECT_EQ(xreplace(add(x, y), {{x, y}, {y, x}})->__str__(), "x + y");
    // A key equal to the whole power still matches here, since that needs no division of
    // exponents.
    EXPECT_EQ(xreplace(pow(x, I(2)), {{pow(x, I(2)), y}})->__str__(), "y");
}

// Which results are the input object itself: leaves, unchanged powers and relations; sums, products,
// functions and connectives are always rebuilt (the layer above tells "nothing to do" from identity).
TEST(Subs, IdentityRules) {
    auto x = S("x"), i = S("i"), j = S("j"), k = S("k"), N = S("N");
    map_basic_basic unrelated{{k, I(0)}};
    // On these handles == asks for the same object, while eq compares content. Both lists need the
    // two kinds of check, because a rebuilt result is equal to its input and still not identical.
    vec_basic same{i, I(5), Q(1, 2), Inf, Nan, boolTrue, pow(i, N), Lt(i, N), Eq(i, I(0)), Le(I(0), i)};
    for (const auto& e : same)
        EXPECT_TRUE(subs(e, unrelated) == e) << e;
    vec_basic rebuilt{
        add(i, I(1)), mul(I(2), i), function_symbol("f", i),           max({i, j}),
        min({i, j}),  ceiling(i),   logical_and({Lt(i, N), Lt(j, N)}), logical_or({Lt(i, N), Lt(j, N)})};
    for (const auto& e : rebuilt) {
        auto r = subs(e, unrelated);
        EXPECT_FALSE(r == e) << e;
        EXPECT_TRUE(eq(*r, *e)) << e;
    }
    // A key equal to the whole expression gives the value object itself.
    auto v = add(x, I(7));
    // The key is a second, separately built i + 1, so the lookup goes by content, while the value
    // comes back as the object that was put in the map.
    EXPECT_TRUE(subs(add(i, I(1)), {{add(i, I(1)), v}}) == v);
    EXPECT_TRUE(subs(i, {{symbol("i"), v}}) == v);
}

// A subclass comes back from substitution as a plain function symbol of its name (create).
class Marked : public FunctionSymbol {
public:
    explicit Marked(vec_basic args) : FunctionSymbol("mark", std::move(args)) {}
};

TEST(Subs, FunctionsAreRecreated) {
    auto i = S("i");
    auto m = make_rcp<const Marked>(vec_basic{i});
    auto r = subs(m, {{i, I(2)}});
    EXPECT_EQ(r->__str__(), "mark(2)");
    // is_a tests for exactly this class and is_a_sub also accepts derived ones, so the pair shows
    // that nothing of Marked is left but its name.
    EXPECT_TRUE(is_a<FunctionSymbol>(*r));
    EXPECT_FALSE(is_a_sub<Marked>(*r));
}

TEST(Subs, LogicalOperandsMustStayBoolean) {
    auto x = S("x"), y = S("y"), z = S("z");
    std::vector<RCP<const Basic>> cases{
        logical_and({Lt(x, y), Lt(y, z)}),
        logical_or({Lt(x, y), Lt(y, z)}),
        logical_xor({Lt(x, y), Lt(y, z)}),
        logical_xor({Lt(x, y), Lt(y, z)})->logical_not(),
    };
    for (const auto& e : cases) {
        // The catch block allows the message to be compared. ADD_FAILURE is reached only when subs
        // returns normally, and it does not throw, so the remaining cases still run.
        try {
            subs(e, {{Lt(x, y), x}});
            ADD_FAILURE() << "no exception for " << e;
        } catch (const SymEngineException& ex) {
            EXPECT_STREQ(ex.what(), "expected an object of type Boolean") << e;
        }
    }
}

// A shared subexpression is rewritten once per call and comes back as one object.
TEST(Subs, SharedSubexpressionsAreRewrittenOnce) {
    auto x = S("x"), y = S("y");
    auto shared = add(x, I(1));
    auto e = function_symbol("f", vec_basic{shared, shared});
    auto r = subs(e, {{x, y}});
    auto args = r->get_args();
    // Both arguments were one object before the call, and the memo hands back the same rewritten
    // object for the second one.
    EXPECT_TRUE(args[0] == args[1]);
    EXPECT_EQ(r->__str__(), "f(1 + y, 1 + y)");
    // Without the memo the result is equal, not shared.
    auto r2 = subs(e, {{x, y}}, false);
    EXPECT_TRUE(eq(*r2, *r));
    // A deep chain of sharing stays linear.
    RCP<const Basic> chain = x;
    // Each level uses the one below twice, so 60 levels are about 60 objects but 2 to the power 60
    // paths. Any walk without a memo would not finish, and printing the chain would grow in the
    // same way, so keep its text out of failure messages.
    for (int k = 0; k < 60; ++k)
        chain = function_symbol("g", vec_basic{chain, chain});
    auto big = subs(chain, {{x, I(1)}});
    EXPECT_EQ(free_symbols(*big).size(), 0u);
}

// Substituting values for symbols agrees with evaluating at those values, also when the values are
// expressions in the other symbols.
TEST(Subs, AgreesWithEvaluation) {
    testkit::RandomExpressions gen(17);
    int checked = 0;
    for (int k = 0; k < 300; ++k) {
        auto e = gen.expr(3);
        auto g = gen.affine();
        auto values = gen.values();
        rational_class vg;
        ASSERT_TRUE(testkit::try_evaluate(g, values, vg));
        // A fractional value is skipped because the symbol values used here are integers, and only
        // the numerator is stored below.
        if (vg.get_den() != 1)
            continue;
        // e with a := g, evaluated, against e evaluated where a has g's value.
        auto shifted = values;
        // The change goes into a copy, because the substituted result must be evaluated at the
        // original values. With g = b + 1 and b = 2, the copy has a = 3 and e = 2*a gives 6;
        // substitution gives 2*(b + 1), which is also 6 at b = 2.
        shifted["a"] = vg.get_num();
        rational_class expected, got;
        if (!testkit::try_evaluate(e, shifted, expected))
            continue;
        auto r = subs(e, {{S("a"), g}});
        testkit::expect_canonical(r);
        ASSERT_TRUE(testkit::try_evaluate(r, values, got)) << e << " with a = " << g << " gave " << r;
        EXPECT_EQ(got, expected) << e << " with a = " << g << " gave " << r;
        // All symbols to numbers at once leaves no symbol.
        map_basic_basic all;
        for (const auto& [name, v] : values)
            all[S(name)] = integer(v);
        auto n = subs(e, all);
        EXPECT_TRUE(free_symbols(*n).empty()) << n;
        ++checked;
    }
    // Samples without a usable value are skipped, so this bound keeps the test from passing on too
    // few of the 300.
    EXPECT_GT(checked, 150);
}

TEST(Queries, FreeSymbolsAndHasSymbol) {
    auto x = S("x"), y = S("y"), z = S("z"), w = S("w");
    // The symbols sit in different places on purpose: w in an exponent, z inside a max inside a
    // call.
    auto e = add(vec_basic{mul(x, pow(y, w)), function_symbol("f", max({z, I(1)}))});
    auto fs = free_symbols(*e);
    std::vector<std::string> names;
    for (const auto& s : fs)
        names.push_back(s->__str__());
    EXPECT_EQ(names, (std::vector<std::string>{"w", "x", "y", "z"}));
    EXPECT_TRUE(free_symbols(*I(3)).empty());
    EXPECT_EQ(free_symbols(*logical_and({Lt(x, I(1)), Eq(y, z)})).size(), 3u);
    EXPECT_EQ(free_symbols(*ceiling(div(x, y))).size(), 2u);

    struct Row {
        RCP<const Basic> expr;
        RCP<const Basic> sym;
        bool has;
    };
    std::vector<Row> rows{
        {e, w, true},
        {e, S("z"), true},
        {e, S("v"), false},
        {pow(I(2), x), x, true},
        {Lt(I(0), x), x, true},
        {logical_or({Lt(x, I(1)), Lt(y, I(0))}), y, true},
        {function_symbol("f", vec_basic{}), x, false},
        {x, x, true},
        {I(1), x, false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(has_symbol(*r.expr, *r.sym), r.has) << r.expr << " has " << r.sym;
}

TEST(Queries, Atoms) {
    auto x = S("x"), y = S("y");
    auto strs = [](const set_basic& s) {
        std::vector<std::string> out;
        for (const auto& e : s)
            out.push_back(e->__str__());
        return out;
    };
    auto e = add(mul(I(2), x), I(3));
    // Asking for Basic collects each distinct node, the coefficient 2 and the whole expression
    // included. The set's order is kept by strs, so the expected lists pin that order as well.
    EXPECT_EQ(strs(atoms<Basic>(*e)), (std::vector<std::string>{"2", "3", "x", "2*x", "3 + 2*x"}));
    EXPECT_EQ(strs(atoms<Symbol>(*e)), (std::vector<std::string>{"x"}));
    auto f = add(function_symbol("f", x), function_symbol("g", function_symbol("f", S("x"))));
    EXPECT_EQ(strs(atoms<FunctionSymbol>(*f)), (std::vector<std::string>{"f(x)", "g(f(x))"}));
    EXPECT_EQ(strs(atoms<Symbol, Integer>(*add(x, I(1)))), (std::vector<std::string>{"1", "x"}));
    // Subclasses count as their base class.
    auto m = make_rcp<const Marked>(vec_basic{y});
    EXPECT_EQ(strs(atoms<FunctionSymbol>(*add(m, x))), (std::vector<std::string>{"mark(y)"}));
    EXPECT_EQ(strs(atoms<Number>(*add(Q(1, 2), x))), (std::vector<std::string>{"1/2"}));
    EXPECT_EQ(strs(atoms<Relational>(*logical_and({Lt(x, I(1)), Lt(y, I(1))}))),
              (std::vector<std::string>{"x < 1", "y < 1"}));
}

TEST(Queries, NumerDenom) {
    auto x = S("x"), y = S("y"), z = S("z");
    struct Row {
        const char* what;
        RCP<const Basic> expr;
        const char* numer;
        const char* denom;
    };
    // The sign stays with the numerator, and a double is not split, so 0.5 has denominator 1. For
    // x + 1/2 the common denominator 2 gives (1 + 2*x)/2. For x/(y + 1) + z it is 1 + y, and z*(1
    // + y) is left as a product.
    std::vector<Row> rows{
        {"rational", Q(3, 4), "3", "4"},
        {"negative rational", Q(-3, 4), "-3", "4"},
        {"integer", I(5), "5", "1"},
        {"double", real_double(0.5), "0.5", "1"},
        {"symbol", x, "x", "1"},
        {"negative power", pow(x, I(-2)), "1", "x**2"},
        {"negative rational power", pow(x, Q(-1, 2)), "1", "sqrt(x)"},
        {"exponent with a negative coefficient", pow(x, neg(y)), "1", "x**y"},
        {"positive power", pow(x, I(2)), "x**2", "1"},
        {"quotient", div(x, y), "x", "y"},
        {"coefficient and factors", mul(Q(2, 3), pow(x, I(-1))), "2", "3*x"},
        {"sum over a common denominator", add(div(I(1), x), div(I(1), y)), "x + y", "x*y"},
        {"sum with a rational", add(x, Q(1, 2)), "1 + 2*x", "2"},
        {"not expanded", add(div(x, add(y, I(1))), z), "x + z*(1 + y)", "1 + y"},
        {"function arguments untouched", function_symbol("f", div(I(1), x)), "f(x**(-1))", "1"},
    };
    for (const auto& r : rows) {
        RCP<const Basic> n, d;
        as_numer_denom(r.expr, outArg(n), outArg(d));
        EXPECT_EQ(n->__str__(), r.numer) << r.what;
        EXPECT_EQ(d->__str__(), r.denom) << r.what;
    }
    // The split keeps the value.
    testkit::RandomExpressions gen(23);
    for (int k = 0; k < 150; ++k) {
        auto e = gen.expr(3, false);
        auto values = gen.values();
        RCP<const Basic> n, d;
        as_numer_denom(e, outArg(n), outArg(d));
        rational_class ve, vn, vd;
        // vd is tested last because the call just before it fills it, and a zero must be caught
        // before the division below. The arithmetic is rational and exact, so the comparison needs
        // no tolerance.
        if (!testkit::try_evaluate(e, values, ve) || !testkit::try_evaluate(n, values, vn) ||
            !testkit::try_evaluate(d, values, vd) || vd == 0)
            continue;
        EXPECT_EQ(ve, vn / vd) << e << " = (" << n << ") / (" << d << ")";
    }
}

}  // namespace
}  // namespace symcore
