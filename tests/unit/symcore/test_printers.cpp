// StrPrinter and CodePrinter texts: every number form, sums and products with their signs and
// denominators, powers and their parentheses, calls, relations; the hooks refinements override.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "symcore/symcore.h"
#include "tests/unit/symcore/random_expressions.h"

namespace symcore {
namespace {

using testkit::D;
using testkit::I;
using testkit::Q;
using testkit::S;

// Builds symbolic expressions and compares their printed text with literal strings. Tables of rows
// pass through one helper that prints each expression with both printers and with the free str
// function, so a row pins all three. Two small visitors then test extension: one overrides
// printing hooks, the other counts which overload a node reaches. The last test goes the other way
// and parses random texts.
struct PrintRow {
    RCP<const Basic> expr;
    const char* str;
    const char* code;  // null: the same as str
};

// The checks are EXPECT, not ASSERT, so a bad row does not hide the rows after it.
void expect_printed(const std::vector<PrintRow>& rows) {
    for (const auto& r : rows) {
        EXPECT_EQ(StrPrinter().apply(r.expr), r.str);
        EXPECT_EQ(CodePrinter().apply(r.expr), r.code ? r.code : r.str) << "CodePrinter, " << r.str;
        EXPECT_EQ(str(*r.expr), r.str);
    }
}

// The C text writes a fraction with floating literals because 1/2 in C is integer division and
// gives 0, while 1.0/2.0 gives 0.5. Whole doubles keep their .0 so that 1.0 stays distinct from
// the integer 1. The 30-digit integer exceeds 64 bits, so it is built from a string.
TEST(Printers, Numbers) {
    expect_printed({
        {I(0), "0", nullptr},
        {I(-7), "-7", nullptr},
        {integer(integer_class("-123456789012345678901234567890")), "-123456789012345678901234567890",
         nullptr},
        {Q(1, 2), "1/2", "1.0/2.0"},
        {Q(-1, 2), "-1/2", "-1.0/2.0"},
        {D(0.5), "0.5", nullptr},
        {D(1.0), "1.0", nullptr},
        {D(-2.0), "-2.0", nullptr},
        {D(1e20), "1e+20", nullptr},
        {D(0.1), "0.1", nullptr},
        {D(-0.0), "-0.0", nullptr},
        {D(1.0 / 3.0), "0.3333333333333333", nullptr},
        {D(5e-324), "5e-324", nullptr},
        {Inf, "oo", nullptr},
        {NegInf, "-oo", nullptr},
        {ComplexInf, "zoo", nullptr},
        {Nan, "nan", "NAN"},
        {boolTrue, "True", nullptr},
        {boolFalse, "False", nullptr},
    });
}

// A double prints as the shortest text that reads back to the same bits.
TEST(Printers, DoublesRoundTrip) {
    std::vector<double> values{
        0.1,           0.2,       0.30000000000000004, 1.0 / 3.0, 2.0 / 3.0, 1e-300, 1.7976931348623157e308,
        123456789.125, -4.9e-324, 6.02214076e23,       100.0,     1e16,      1e15};
    for (double d : values) {
        std::string t = D(d)->__str__();
        // A bare 100 would read back as an integer, so a point or an exponent mark must be there
        // even for whole values.
        EXPECT_NE(t.find_first_of(".e"), std::string::npos) << t;
        EXPECT_EQ(std::strtod(t.c_str(), nullptr), d) << t;
    }
}

// A later term with a negative coefficient prints as a subtraction: x plus (-3/2)*y becomes x -
// 3*y/2. A coefficient's denominator moves behind the product, so both printers give /2 there,
// while a fraction that is a term by itself becomes 1.0/2.0 in C text. In a product, numeric
// negative exponents go below the line, but y**(-z) stays a factor. A lone y**(-1) keeps the power
// form, whereas 3*y**(-1) prints as 3/y.
TEST(Printers, SumsAndProducts) {
    auto x = S("x"), y = S("y"), z = S("z"), i = S("i"), N = S("N"), M = S("M");
    expect_printed({
        {add(i, I(1)), "1 + i", nullptr},
        {add(N, I(-1)), "-1 + N", nullptr},
        {expand(pow(add(x, I(1)), I(2))), "1 + 2*x + x**2", nullptr},
        {sub(x, y), "x - y", nullptr},
        {sub(y, x), "-x + y", nullptr},
        {sub(x, mul(I(2), y)), "x - 2*y", nullptr},
        {sub(z, add(x, y)), "z - (x + y)", nullptr},
        {add(x, mul(Q(1, 2), add(y, z))), "x + (y + z)/2", "x + (y + z)/2"},
        {add(x, mul(Q(-3, 2), y)), "x - 3*y/2", nullptr},
        {add(x, mul(D(-2.5), y)), "x - 2.5*y", nullptr},
        {add(x, D(-0.5)), "-0.5 + x", nullptr},
        {add(Q(1, 2), x), "1/2 + x", "1.0/2.0 + x"},
        {add(x, pow(y, I(-1))), "x + y**(-1)", nullptr},
        {sub(x, pow(y, I(2))), "x - y**2", nullptr},
        {add(x, mul(I(3), pow(y, I(-1)))), "x + 3/y", nullptr},
        {mul(I(2), x), "2*x", nullptr},
        {neg(x), "-x", nullptr},
        {div(x, y), "x/y", nullptr},
        {div(x, mul(y, z)), "x/(y*z)", nullptr},
        {div(x, I(2)), "x/2", nullptr},
        {neg(div(x, I(2))), "-x/2", nullptr},
        {mul(Q(2, 3), x), "2*x/3", nullptr},
        {div(I(-1), y), "-1/y", nullptr},
        {div(I(1), mul(y, z)), "1/(y*z)", nullptr},
        {div(x, mul(I(2), y)), "x/(2*y)", nullptr},
        {mul(I(2), add(x, I(1))), "2*(1 + x)", nullptr},
        {neg(add(x, y)), "-(x + y)", nullptr},
        {mul(D(-1.0), x), "-1.0*x", nullptr},
        {mul(D(2.5), pow(x, I(-1))), "2.5/x", nullptr},
        {mul(Inf, x), "oo*x", nullptr},
        {mul(NegInf, div(x, y)), "-oo*x/y", nullptr},
        {mul(M, N), "M*N", nullptr},
        {mul(N, I(4)), "4*N", nullptr},
        {add(add(I(0), mul(i, I(8))), mul(S("j"), I(1))), "8*i + j", nullptr},
        {mul({S("m"), S("n"), S("k"), Lt(M, I(8))}), "k*m*n*(M < 8)", nullptr},
        {mul(x, pow(add(y, I(1)), I(-1))), "x/(1 + y)", nullptr},
        {mul(x, pow(y, I(-2))), "x/y**2", nullptr},
        {mul(x, pow(y, Q(-1, 2))), "x/sqrt(y)", nullptr},
        {mul(I(2), pow(x, Q(-1, 2))), "2/sqrt(x)", nullptr},
        {neg(pow(x, Q(-1, 2))), "-1/sqrt(x)", nullptr},
        {div(pow(x, Q(-1, 2)), y), "1/(sqrt(x)*y)", nullptr},
        {mul(x, pow(y, neg(z))), "x*y**(-z)", nullptr},
        {mul(pow(I(2), x), y), "2**x*y", nullptr},
    });
}

// Without its parentheses (-2)**x could read as -(2**x), and x**y**z could group either way; a
// call such as f(x) needs none. Exponent 1/2 becomes sqrt, but a lone -1/2 keeps the power form
// and turns into 1/sqrt(x) only within a product.
TEST(Printers, Powers) {
    auto x = S("x"), y = S("y"), z = S("z");
    expect_printed({
        {pow(x, I(2)), "x**2", nullptr},
        {pow(x, I(-1)), "x**(-1)", nullptr},
        {pow(x, Q(1, 3)), "x**(1/3)", "x**(1.0/3.0)"},
        {pow(x, Q(1, 2)), "sqrt(x)", nullptr},
        {pow(x, Q(-1, 2)), "x**(-1/2)", "x**(-1.0/2.0)"},
        {pow(I(-2), x), "(-2)**x", nullptr},
        {pow(Q(1, 2), x), "(1/2)**x", "(1.0/2.0)**x"},
        {pow(D(-0.5), x), "(-0.5)**x", nullptr},
        {pow(add(x, I(1)), I(2)), "(1 + x)**2", nullptr},
        {pow(mul(I(2), add(x, I(1))), x), "(2*(1 + x))**x", nullptr},
        {pow(x, pow(y, z)), "x**(y**z)", nullptr},
        {pow(pow(x, y), z), "(x**y)**z", nullptr},
        {pow(x, add(y, z)), "x**(y + z)", nullptr},
        {pow(x, mul(I(2), y)), "x**(2*y)", nullptr},
        {pow(add(x, I(1)), Q(1, 2)), "sqrt(1 + x)", nullptr},
        {pow(function_symbol("f", x), I(2)), "f(x)**2", nullptr},
        {pow(I(2), Q(1, 2)), "sqrt(2)", nullptr},
    });
}

// C's fmax and fmin take two arguments, so longer lists nest to the right: max(x, y, z) becomes
// fmax(x, fmax(y, z)). Eq and Ne put their operands in a fixed order, so Eq(0, i) and Eq(i, 0)
// print alike; < and <= keep the order given, since a swap would change the meaning.
TEST(Printers, CallsAndRelations) {
    auto x = S("x"), y = S("y"), i = S("i"), N = S("N"), n = S("n");
    expect_printed({
        {function_symbol("idiv", vec_basic{i, I(4)}), "idiv(i, 4)", nullptr},
        {function_symbol("B", i), "B(i)", nullptr},
        {function_symbol("sizeof", vec_basic{}), "sizeof()", nullptr},
        {function_symbol("f", vec_basic{Q(1, 2), add(x, I(1))}), "f(1/2, 1 + x)", "f(1.0/2.0, 1 + x)"},
        {max({x, y, S("z")}), "max(x, y, z)", "fmax(x, fmax(y, z))"},
        {max({x, y}), "max(x, y)", "fmax(x, y)"},
        {min({I(2), x}), "min(2, x)", "fmin(2, x)"},
        {min({I(1), x, y, S("z")}), "min(1, x, y, z)", "fmin(1, fmin(x, fmin(y, z)))"},
        {ceiling(div(I(6), n)), "ceiling(6/n)", "ceil(6/n)"},
        {ceiling(add(x, Q(1, 2))), "ceiling(1/2 + x)", "ceil(1.0/2.0 + x)"},
        {Lt(i, N), "i < N", nullptr},
        {Le(I(0), i), "0 <= i", nullptr},
        {Eq(i, I(0)), "i == 0", nullptr},
        {Eq(I(0), i), "i == 0", nullptr},
        {Ne(x, y), "y != x", nullptr},
        {Eq(Lt(x, y), boolTrue), "(x < y) == True", nullptr},
        {Lt(add(i, I(1)), mul(I(2), N)), "1 + i < 2*N", nullptr},
        {add(x, Lt(x, y)), "x + (x < y)", nullptr},
        {logical_and({Lt(i, N), Le(I(0), i)}), "And(0 <= i, i < N)", nullptr},
        {logical_or({Lt(i, N), Eq(i, I(0))}), "Or(i == 0, i < N)", nullptr},
        {logical_xor({Lt(i, N), Lt(x, y)}), "Xor(i < N, x < y)", nullptr},
        {logical_xor({Lt(i, N), Lt(x, y)})->logical_not(), "Not(Xor(i < N, x < y))", nullptr},
        {symbol("threadIdx.x"), "threadIdx.x", nullptr},
    });
}

// The golden texts of the layers above that need only these classes.
TEST(Printers, GoldenTexts) {
    auto i = S("i"), N = S("N"), j = S("j");
    EXPECT_EQ(str(*integer(0)), "0");
    EXPECT_EQ(str(*Lt(i, N)), "i < N");
    EXPECT_EQ(str(*add(i, I(1))), "1 + i");
    EXPECT_EQ(str(*add(add(I(0), mul(i, I(8))), mul(j, I(1)))), "8*i + j");
    EXPECT_EQ(str(*mul(N, I(4))), "4*N");
    EXPECT_EQ(str(*add(N, I(1))), "1 + N");
    EXPECT_EQ(CodePrinter().apply(mul(I(2), S("n"))), "2*n");
    EXPECT_EQ(str(*Le(I(0), i)), "0 <= i");
    EXPECT_EQ(str(*Le(i, N)), "i <= N");
    std::ostringstream o;
    // Both an expression and a handle can be streamed, and an empty handle prints as null.
    o << *add(i, I(1)) << " " << add(i, I(2)) << " " << RCP<const Basic>();
    EXPECT_EQ(o.str(), "1 + i 2 + i null");
}

// A refinement that overrides the power hook and the parentheses: every power reaches the hook, alone,
// as a factor, in a denominator (exponent negated) and inside other nodes; operands print through the
// refinement at every depth.
class HookPrinter : public BaseVisitor<HookPrinter, CodePrinter> {
public:
    using CodePrinter::bvisit;
    // Angle brackets mark symbols printed by this class, so a bare x in an output means that some
    // node went past the override. The using line above matters because declaring one bvisit here
    // hides the inherited overloads.
    void bvisit(const Symbol& x) { str_ = "<" + x.get_name() + ">"; }
    // Holds hook texts in the order the calls finish, so a power nested in another is recorded
    // before the one around it.
    std::vector<std::string> powers;

protected:
    void _print_pow(std::ostringstream& o, const RCP<const Basic>& base,
                    const RCP<const Basic>& exp) override {
        // Operands go back through apply on this object and so meet the same overrides. The comma
        // already separates them, so no grouping is added: (x + 1)**2 gives pw(1 + <x>, 2).
        std::string text = "pw(" + apply(base) + ", " + apply(exp) + ")";
        powers.push_back(text);
        o << text;
    }
    // Square brackets tell grouping that passes through this hook from the round ones that belong
    // to a call.
    std::string parenthesize(const std::string& s) override { return "[" + s + "]"; }
};

TEST(Printers, HooksActAtEveryDepth) {
    auto x = S("x"), y = S("y");
    struct HookRow {
        RCP<const Basic> expr;
        const char* text;
    };
    // Exponent -1 below the line leaves a plain base, so y/x shows no pw at all. Exponent 1/2 does
    // reach the hook, which replaces the usual sqrt form.
    std::vector<HookRow> rows{
        {pow(x, I(2)), "pw(<x>, 2)"},
        {pow(x, Q(1, 2)), "pw(<x>, 1.0/2.0)"},
        {mul(I(3), pow(x, I(2))), "3*pw(<x>, 2)"},
        {div(y, pow(x, I(3))), "<y>/pw(<x>, 3)"},
        {div(y, x), "<y>/<x>"},
        {div(I(1), mul(x, pow(y, I(2)))), "1/[<x>*pw(<y>, 2)]"},
        {add(I(1), pow(x, I(2))), "1 + pw(<x>, 2)"},
        {function_symbol("f", pow(add(x, I(1)), I(2))), "f(pw(1 + <x>, 2))"},
        {max({pow(x, I(2)), y}), "fmax(<y>, pw(<x>, 2))"},
        {mul(I(2), add(x, y)), "2*[<x> + <y>]"},
        {Lt(pow(x, I(2)), y), "pw(<x>, 2) < <y>"},
    };
    for (const auto& r : rows) {
        HookPrinter p;
        EXPECT_EQ(p.apply(r.expr), r.text);
    }
    HookPrinter p;
    p.apply(div(pow(y, I(5)), pow(x, I(3))));
    // The exact list shows that each power met the hook once and with a positive exponent, 3
    // rather than -3. x comes first although its power stands in the denominator, so the order of
    // calls is not the order of the text.
    EXPECT_EQ(p.powers, (std::vector<std::string>{"pw(<x>, 3)", "pw(<y>, 5)"}));
    // Function symbol subclasses visit as function symbols.
    class Sub : public FunctionSymbol {
    public:
        Sub() : FunctionSymbol("sizeof", {}) {}
    };
    EXPECT_EQ(HookPrinter().apply(make_rcp<const Sub>()), "sizeof()");
}

// A visitor that handles a few classes and leaves the rest to a fallback, as refinements do.
class Counter : public BaseVisitor<Counter> {
public:
    // Reached by a node with no closer overload, such as a sum; Number and Relational catch their
    // subclasses.
    void bvisit(const Basic&) { ++others; }
    void bvisit(const Number&) { ++numbers; }
    void bvisit(const Symbol&) { ++symbols; }
    void bvisit(const Relational&) { ++relations; }
    int others = 0, numbers = 0, symbols = 0, relations = 0;
};

TEST(Printers, BaseVisitorPicksTheMostSpecificOverload) {
    Counter c;
    for (const auto& e : vec_basic{I(1), Q(1, 2), D(1.0), Inf, Nan, S("x"), Lt(S("x"), I(1)),
                                   Eq(S("x"), I(1)), add(S("x"), I(1)), boolTrue, ceiling(S("x"))})
        e->accept(c);
    // accept visits just the node it is called on, so the x inside x < 1 is not counted. The 11
    // nodes split into five numbers (1, 1/2, 1.0, Inf, Nan), one symbol, two relations, and the
    // sum, the truth value and the ceiling as others.
    EXPECT_EQ(c.numbers, 5);
    EXPECT_EQ(c.symbols, 1);
    EXPECT_EQ(c.relations, 2);
    EXPECT_EQ(c.others, 3);
}

// Random expressions print deterministically and every text reads back to an equal expression.
TEST(Printers, RandomTextsReadBack) {
    testkit::RandomExpressions gen(31);
    for (int k = 0; k < 300; ++k) {
        auto e = gen.expr(static_cast<int>(k % 5));
        std::string t = e->__str__();
        EXPECT_EQ(t, StrPrinter().apply(*e));
        auto back = parse(t);
        EXPECT_TRUE(eq(*back, *e)) << t << " read back as " << back;
    }
}

}  // namespace
}  // namespace symcore
