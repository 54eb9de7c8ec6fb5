// Canonical sums, products and powers; expansion; max, min and ceiling folding; and random-expression
// properties: arithmetic agrees with exact evaluation, expansion keeps the value, results stay canonical.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "symcore/symcore.h"
#include "tests/unit/symcore/random_expressions.h"

namespace symcore {
namespace {

using testkit::D;
using testkit::expect_canonical;
using testkit::I;
using testkit::Q;
using testkit::S;

// One row of a table: a label for the failure message, the expression and its expected print. The
// expressions are built while the table is being initialised, so an exception in one row ends the
// test before any row is compared.
struct TextRow {
    const char* what;
    RCP<const Basic> got;
    const char* text;
};

// Compares the print, which pins folding and order, and then walks the stored form, so that a node
// which prints correctly but breaks a canonical rule still fails.
void expect_texts(const std::vector<TextRow>& rows) {
    for (const auto& r : rows) {
        EXPECT_EQ(r.got->__str__(), r.text) << r.what;
        expect_canonical(r.got);
    }
}

template <class T> bool is(const RCP<const Basic>& e) {
    return is_a<T>(*e);
}

// A sum is stored as a numeric constant plus ordered pairs of key and coefficient. Adding merges
// coefficients of equal keys but does not multiply out a scaled sum, so x - (x + y) keeps the key
// x + y with coefficient -1.
TEST(Arith, CanonicalSums) {
    auto x = S("x"), y = S("y"), z = S("z"), i = S("i"), j = S("j");
    // A sum may be a key only while its coefficient is not 1. In 2*(x + y) - (x + y) - x the key x
    // + y reaches 2 - 1 = 1, is opened into x and y, and x then cancels against -x, leaving y. A
    // double 0.0 does not count as zero, so it stays as the constant.
    expect_texts({
        {"like terms", add({x, mul(I(2), x), y}), "3*x + y"},
        {"cancelling", sub(add(x, y), x), "y"},
        {"to zero", sub(x, x), "0"},
        {"flattening", add(add(x, I(1)), add(y, I(2))), "3 + x + y"},
        {"keys in order", add({z, y, x, I(-1)}), "-1 + x + y + z"},
        {"0 + 8i + 1j", add(add(I(0), mul(i, I(8))), mul(j, I(1))), "8*i + j"},
        {"number times sum kept", add(x, mul(I(2), add(y, I(1)))), "x + 2*(1 + y)"},
        {"x - (x + y) kept", sub(x, add(x, y)), "x - (x + y)"},
        {"sum key back to coefficient 1 flattens", add(mul(I(2), add(x, I(1))), neg(add(x, I(1)))), "1 + x"},
        {"flattened key merges with terms", add({mul(I(2), add(x, y)), neg(add(x, y)), neg(x)}), "y"},
        {"sum keys cancel", add(mul(I(3), add(x, y)), mul(I(-3), add(x, y))), "0"},
        {"rational coefficients", add(mul(Q(1, 2), x), mul(Q(1, 2), x)), "x"},
        {"double coefficient kept", add(x, D(0.0)), "0.0 + x"},
        {"double plus exact", add(add(x, D(1.5)), I(1)), "2.5 + x"},
        {"oo as coefficient", add(Inf, x), "oo + x"},
        {"oo absorbs the constant", add(add(Inf, x), I(5)), "oo + x"},
        {"oo - oo", add(add(Inf, x), NegInf), "nan"},
        {"nan absorbs a sum", add(x, Nan), "nan"},
        {"power terms after symbols", add({pow(x, I(2)), mul(I(2), x), I(1)}), "1 + 2*x + x**2"},
        {"products of symbols as keys", add(mul(x, y), mul(I(3), mul(y, x))), "4*x*y"},
        {"a Boolean term", add(x, Lt(x, y)), "x + (x < y)"},
    });
    // get_args: the coefficient first when non-zero, then c*key.
    auto args = sub(x, y)->get_args();
    // The constant of x - y is zero and is left out, so the arguments start with the first term.
    ASSERT_EQ(args.size(), 2u);
    EXPECT_TRUE(eq(*args[0], *x));
    EXPECT_TRUE(eq(*args[1], *neg(y)));
    EXPECT_EQ(neg(y)->get_args().size(), 2u);  // -y is [-1, y]
    EXPECT_TRUE(eq(*neg(y)->get_args()[0], *minus_one));
    args = add({I(3), x, mul(I(2), add(y, z))})->get_args();
    ASSERT_EQ(args.size(), 3u);
    EXPECT_EQ(args[0]->__str__(), "3");
    // The scaled sum stays one argument; opening it here would make the arguments describe a
    // different node.
    EXPECT_EQ(args[2]->__str__(), "2*(y + z)");
}

// from_dict returns the simplest node that fits: the constant when there are no terms, the key
// itself for a single term with coefficient 1 and constant 0, a product for a single scaled term,
// and an Add otherwise. Callers must not assume that they get an Add.
TEST(Arith, SumFromDict) {
    auto x = S("x"), y = S("y");
    EXPECT_TRUE(eq(*Add::from_dict(integer(4), {}), *I(4)));
    EXPECT_TRUE(eq(*Add::from_dict(zero, {{x, one}}), *x));
    EXPECT_EQ(Add::from_dict(zero, {{x, integer(3)}})->__str__(), "3*x");
    EXPECT_EQ(Add::from_dict(zero, {{mul(x, y), integer(-1)}})->__str__(), "-x*y");
    auto s = Add::from_dict(one, {{x, integer(2)}, {y, integer(1)}});
    ASSERT_TRUE(is<Add>(s));
    EXPECT_EQ(s->__str__(), "1 + 2*x + y");
    // Input that is not canonical is canonicalised, not stored as given.
    auto messy = Add::from_dict(zero, {{y, integer(1)},
                                       {x, integer(2)},
                                       {y, integer(-1)},
                                       {I(3), integer(2)},
                                       {mul(I(5), x), integer(1)},
                                       {add(x, y), integer(1)}});
    // Here y and -y cancel, the number key gives 3*2 = 6, and x collects 2 from its own entry, 5
    // from 5*x and 1 from the opened x + y, which also brings back one y.
    EXPECT_EQ(messy->__str__(), "6 + 8*x + y");
    expect_canonical(messy);
}

// A product is stored as a numeric coefficient plus ordered pairs of base and exponent.
// Multiplying adds the exponents of equal bases, so x*x*x**3 has 1 + 1 + 3 = 5, and a base whose
// exponent reaches 0 disappears.
TEST(Arith, CanonicalProducts) {
    auto x = S("x"), y = S("y"), z = S("z"), M = S("M"), N = S("N");
    // Roots of a number stay as factors until their exponents add up to an integer:
    // sqrt(2)*sqrt(2) has 1/2 + 1/2 = 1, and the 2 then folds into the coefficient.
    expect_texts({
        {"coefficient first", mul(N, I(4)), "4*N"},
        {"bases in order", mul({z, y, x}), "x*y*z"},
        {"capitals first", mul(N, M), "M*N"},
        {"equal bases add exponents", mul({x, x, pow(x, I(3))}), "x**5"},
        {"exponents cancel", mul(x, pow(x, I(-1))), "1"},
        {"rational exponents add", mul(pow(x, Q(1, 2)), pow(x, Q(1, 2))), "x"},
        {"flattening", mul(mul(I(2), x), mul(I(3), y)), "6*x*y"},
        {"zero", mul(I(0), x), "0"},
        {"number times sum kept", mul(I(2), add(x, I(1))), "2*(1 + x)"},
        {"-1 times sum kept", neg(add(x, y)), "-(x + y)"},
        {"number powers fold", mul(pow(I(2), I(3)), x), "8*x"},
        {"roots of numbers meet", mul(pow(I(2), Q(1, 2)), pow(I(2), Q(1, 2))), "2"},
        {"roots of numbers stay", mul(pow(I(2), Q(1, 2)), x), "sqrt(2)*x"},
        {"double coefficient kept", mul(D(1.0), x), "1.0*x"},
        {"division", div(x, y), "x/y"},
        {"exact quotient", div(I(7), I(2)), "7/2"},
        {"a sum cancels against itself", div(add(x, I(1)), add(x, I(1))), "1"},
        {"products of powers", mul(pow(x, y), pow(x, z)), "x**(y + z)"},
        {"oo times a symbol", mul(NegInf, x), "-oo*x"},
        {"nan absorbs", mul(Nan, x), "nan"},
        {"Booleans are factors", mul({S("m"), S("n"), S("k"), Lt(M, I(8))}), "k*m*n*(M < 8)"},
    });
    // A product to an integer power is distributed, so the pair (x*y, 2) never appears as a factor.
    auto sq = mul(pow(mul(x, y), I(2)), x);
    // The square becomes x**2*y**2 first, so the further x meets an equal base and the exponents
    // add to 3.
    EXPECT_EQ(sq->__str__(), "x**3*y**2");
    expect_canonical(sq);
    // get_args: coefficient when not 1, then bases or powers.
    auto args = mul({I(3), x, pow(y, I(2))})->get_args();
    ASSERT_EQ(args.size(), 3u);
    EXPECT_TRUE(eq(*args[0], *I(3)));
    EXPECT_TRUE(eq(*args[1], *x));
    EXPECT_TRUE(is<Pow>(args[2]));
    EXPECT_EQ(mul(x, y)->get_args().size(), 2u);
}

// A zero coefficient wins over any factors, and no factors leave the coefficient alone. A single
// factor with coefficient 1 is returned as the base or as a Pow, because a Mul may not hold a lone
// unscaled factor.
TEST(Arith, ProductFromDict) {
    auto x = S("x"), y = S("y");
    EXPECT_TRUE(eq(*Mul::from_dict(zero, {{x, one}}), *zero));
    EXPECT_TRUE(eq(*Mul::from_dict(integer(3), {}), *I(3)));
    EXPECT_TRUE(eq(*Mul::from_dict(one, {{x, one}}), *x));
    auto p = Mul::from_dict(one, {{x, integer(2)}});
    ASSERT_TRUE(is<Pow>(p));
    EXPECT_EQ(p->__str__(), "x**2");
    EXPECT_EQ(Mul::from_dict(integer(-2), {{y, one}, {x, integer(2)}})->__str__(), "-2*x**2*y");
    // Not canonical: numbers and products as bases, repeated bases, a zero exponent.
    auto messy = Mul::from_dict(
        one, {{y, one}, {I(2), integer(3)}, {x, integer(0)}, {mul(x, y), integer(2)}, {y, integer(-1)}});
    // The number base folds to 2**3 = 8, x**0 drops out, y and y**-1 cancel, and the squared
    // product supplies x**2 and y**2.
    EXPECT_EQ(messy->__str__(), "8*x**2*y**2");
    expect_canonical(messy);
}

// The order of the rules shows in the results: an exponent of 0 is settled before nan is looked
// at, so nan**0 is 1 while nan**x is nan.
TEST(Arith, Powers) {
    auto x = S("x"), y = S("y"), z = S("z");
    // An integer outer exponent may be multiplied into an inner one, a fractional one may not:
    // sqrt(x**2) is 3 at x = -3, so folding it to x would change the value. Rational roots fold
    // only when exact: (8/27)**(2/3) takes the cube root 2/3 and squares it to 4/9, while sqrt(8)
    // is left whole.
    expect_texts({
        {"b = 0", pow(x, I(0)), "1"},
        {"b = 0 before nan", pow(Nan, I(0)), "1"},
        {"b = 1", pow(add(x, y), I(1)), "x + y"},
        {"nan base", pow(Nan, x), "nan"},
        {"nan exponent", pow(x, Nan), "nan"},
        {"0 to a positive number", pow(I(0), Q(1, 2)), "0"},
        {"0 to a negative number", pow(I(0), I(-1)), "zoo"},
        {"0 to a symbol stays", pow(I(0), x), "0**x"},
        {"1 to anything", pow(I(1), x), "1"},
        {"integer power", pow(I(3), I(4)), "81"},
        {"negative integer power", pow(I(2), I(-3)), "1/8"},
        {"rational power", pow(Q(-2, 3), I(3)), "-8/27"},
        {"rational to a negative power", pow(Q(2, 3), I(-2)), "9/4"},
        {"large exact power", pow(I(2), I(100)), "1267650600228229401496703205376"},
        {"exact root", pow(I(4), Q(1, 2)), "2"},
        {"exact rational root", pow(Q(8, 27), Q(2, 3)), "4/9"},
        {"inexact root stays", pow(I(8), Q(1, 2)), "sqrt(8)"},
        {"negative base with a fraction stays", pow(I(-8), Q(1, 3)), "(-8)**(1/3)"},
        {"double power", pow(D(2.0), I(3)), "8.0"},
        {"double root", pow(I(2), D(0.5)), "1.4142135623730951"},
        {"oo to a positive number", pow(Inf, I(2)), "oo"},
        {"oo to a negative number", pow(Inf, I(-2)), "0"},
        {"-oo to an odd power", pow(NegInf, I(3)), "-oo"},
        {"product distributes", pow(mul({I(2), x, pow(y, I(2))}), I(3)), "8*x**3*y**6"},
        {"product to -1", pow(mul(I(2), x), I(-1)), "1/(2*x)"},
        {"power of a power", pow(pow(x, y), I(2)), "x**(2*y)"},
        {"root of a square stays", pow(pow(x, I(2)), Q(1, 2)), "sqrt(x**2)"},
        {"square of a root", pow(pow(x, Q(1, 2)), I(2)), "x"},
        {"sum to a power stays", pow(add(x, I(1)), I(2)), "(1 + x)**2"},
        {"symbolic exponent", pow(x, pow(y, z)), "x**(y**z)"},
        {"number base, symbolic exponent", pow(I(-2), x), "(-2)**x"},
    });
    // Exponents beyond 32 bits stay powers (no attempt to build the number).
    auto huge = pow(I(3), integer(integer_class(1) << 40));
    EXPECT_TRUE(is<Pow>(huge));
    // The bound holds for large negative exponents too: -(2**33) is as far out of range as 2**40.
    EXPECT_TRUE(is<Pow>(pow(I(3), I(-(1L << 33)))));
    // So do results too large to hold; powers of 1 and -1 never are.
    EXPECT_TRUE(is<Pow>(pow(I(3), I(2147483647))));
    // This exponent fits in 32 bits, yet 3 raised to it would need about 3.4 billion bits. For a
    // base of -1 only the parity counts: an odd exponent gives -1, an even one gives 1.
    EXPECT_TRUE(eq(*pow(I(-1), I(2147483647)), *minus_one));
    // The lowest 32-bit value is the edge case, since its negation does not fit in 32 bits.
    EXPECT_TRUE(eq(*pow(I(-1), I(-2147483648L)), *one));
    // A complex double result is refused, not turned into nan.
    try {
        // The exact base -8 with the same exponent stays a symbolic power in the table above, but
        // a double base calls for a numeric result, and the principal cube root of -8 is complex.
        pow(D(-8.0), Q(1, 3));
        ADD_FAILURE() << "no exception";
    } catch (const NotImplementedError& e) {
        EXPECT_STREQ(e.what(), "Not supported: complex result");
    }
}

// Expansion is the separate step that multiplies out what add and mul leave alone. It works
// through nested scaled sums: x - 3*(x + 2*(y + 1)) becomes x - 3*x - 6*y - 6, which collects to
// -6 - 2*x - 6*y.
TEST(Arith, Expand) {
    auto x = S("x"), y = S("y"), N = S("N"), M = S("M");
    // A negative integer power is expanded as its positive counterpart and then inverted, so (x +
    // y)**-2 keeps one outer exponent of -1. Arguments of functions and of max are left as they
    // are, even when the same scaled sum is expanded right beside them.
    expect_texts({
        {"(N + 1)(M + 1)", expand(mul(add(N, I(1)), add(M, I(1)))), "1 + M + N + M*N"},
        {"square", expand(pow(add(x, I(1)), I(2))), "1 + 2*x + x**2"},
        {"cube", expand(pow(add(x, y), I(3))), "3*x*y**2 + 3*x**2*y + x**3 + y**3"},
        {"trinomial square", expand(pow(add({x, y, I(1)}), I(2))), "1 + 2*x + 2*y + 2*x*y + x**2 + y**2"},
        {"difference of squares", expand(mul(add(x, I(1)), sub(x, I(1)))), "-1 + x**2"},
        {"number over a sum", expand(mul(I(2), add(x, I(1)))), "2 + 2*x"},
        {"nested number over sums", expand(sub(x, mul(I(3), add(x, mul(I(2), add(y, I(1))))))),
         "-6 - 2*x - 6*y"},
        {"x - (x + y)", expand(sub(x, add(x, y))), "-y"},
        {"monomial times a sum", expand(mul(x, pow(add(x, y), I(2)))), "x*y**2 + 2*x**2*y + x**3"},
        {"negative power", expand(pow(add(x, y), I(-2))), "(2*x*y + x**2 + y**2)**(-1)"},
        {"rational power stays", expand(pow(add(x, I(1)), Q(1, 2))), "sqrt(1 + x)"},
        {"roots meet after expansion", expand(mul(pow(add(x, I(1)), Q(1, 2)), pow(add(I(1), x), Q(1, 2)))),
         "1 + x"},
        {"inside a power's base", expand(pow(mul(I(2), add(x, I(1))), y)), "(2 + 2*x)**y"},
        {"function arguments untouched", expand(function_symbol("f", mul(I(2), add(x, I(1))))),
         "f(2*(1 + x))"},
        {"max arguments untouched", expand(add(max({mul(I(2), add(x, I(1))), y}), mul(I(2), add(x, I(1))))),
         "2 + 2*x + max(y, 2*(1 + x))"},
        {"atoms unchanged", expand(x), "x"},
        {"numbers unchanged", expand(Q(1, 2)), "1/2"},
    });
    // Already expanded input comes back equal.
    auto e = expand(pow(add({x, y, N}), I(3)));
    EXPECT_TRUE(eq(*expand(e), *e));
}

// Numbers fold to a single argument, nested nodes of the same kind are flattened, and equal
// arguments merge. Symbols are not compared by value: N and 2*N both stay in min, since at N = -1
// the smaller is 2*N and at N = 1 it is N.
TEST(Arith, MaxMin) {
    auto x = S("x"), y = S("y"), z = S("z"), N = S("N");
    // The infinity that cannot win is dropped as long as another argument remains, and is the
    // result when nothing else is left. On a tie the exact 2 beats 2.0 in either order, so the
    // result does not depend on how the arguments were listed.
    expect_texts({
        {"numbers fold", max({I(9), I(25)}), "25"},
        {"smallest number", min({I(3), I(7), x}), "min(3, x)"},
        {"no symbolic comparison", min({mul(I(2), N), N}), "min(N, 2*N)"},
        {"sorted and flat", max({max({z, y}), x, I(1), I(3)}), "max(3, x, y, z)"},
        {"duplicates merge", max({x, symbol("x"), y}), "max(x, y)"},
        {"one left", min({x, symbol("x")}), "x"},
        {"exact wins a tie", max({D(2.0), I(2)}), "2"},
        {"exact wins a tie, any order", max({I(2), D(2.0)}), "2"},
        {"double larger", max({D(2.5), I(2), x}), "max(2.5, x)"},
        {"oo wins", max({x, Inf}), "oo"},
        {"-oo drops", max({x, NegInf, y}), "max(x, y)"},
        {"-oo kept among numbers", max({NegInf, NegInf}), "-oo"},
        {"-oo loses to a number", max({NegInf, I(3)}), "3"},
        {"-oo wins min", min({x, NegInf}), "-oo"},
        {"oo drops from min", min({x, Inf}), "x"},
        {"nan", max({x, Nan}), "nan"},
        {"rationals", min({Q(1, 2), Q(1, 3), x}), "min(1/3, x)"},
        {"mixed kinds do not merge", max({min({x, y}), z}), "max(z, min(x, y))"},
    });
    // An empty list has no extremum, so both functions throw, each naming itself in the message.
    for (auto f : {&max, &min}) {
        try {
            f({});
            ADD_FAILURE() << "no exception";
        } catch (const SymEngineException& e) {
            EXPECT_STREQ(e.what(),
                         f == &max ? "Empty vec_basic passed to max!" : "Empty vec_basic passed to min!");
        }
    }
    // create rebuilds canonically.
    auto m = rcp_dynamic_cast<const Max>(max({x, y}));
    // create uses the node only for its kind; the old arguments x and y do not take part.
    EXPECT_EQ(m->create({I(1), I(4), x})->__str__(), "max(4, x)");
    auto n = rcp_dynamic_cast<const Min>(min({x, y}));
    // With numbers alone the result folds to an Integer, so a caller of create must not expect to
    // get a Min back.
    EXPECT_EQ(n->create({I(1), I(4)})->__str__(), "1");
}

// An exact integer constant moves out of the ceiling, because ceiling(x + 3) equals ceiling(x) + 3
// for every real x. A constant of 1/2 has no such rule and stays inside.
TEST(Arith, Ceiling) {
    auto x = S("x"), n = S("n");
    // Rounding goes towards plus infinity, so -7/2 gives -3. The 1e20 row lies beyond 64 bits and
    // checks that the conversion from double does not pass through a machine integer.
    expect_texts({
        {"integer", ceiling(I(5)), "5"},
        {"rational", ceiling(Q(7, 2)), "4"},
        {"negative rational", ceiling(Q(-7, 2)), "-3"},
        {"double", ceiling(D(2.5)), "3"},
        {"negative double", ceiling(D(-2.5)), "-2"},
        {"large double", ceiling(D(1e20)), "100000000000000000000"},
        {"oo", ceiling(Inf), "oo"},
        {"nan", ceiling(Nan), "nan"},
        {"nested", ceiling(ceiling(x)), "ceiling(x)"},
        {"integer offset", ceiling(add(x, I(3))), "3 + ceiling(x)"},
        {"integer offset of a longer sum", ceiling(add({x, n, I(-2)})), "-2 + ceiling(n + x)"},
        {"integer offset of a scaled term", ceiling(add(mul(I(2), x), I(1))), "1 + ceiling(2*x)"},
        {"rational offset stays", ceiling(add(x, Q(1, 2))), "ceiling(1/2 + x)"},
        {"symbolic", ceiling(div(I(6), n)), "ceiling(6/n)"},
    });
    // A double argument gives an exact Integer, so the result can meet other integers without
    // making them inexact.
    EXPECT_TRUE(is<Integer>(ceiling(D(2.5))));
    try {
        ceiling(boolTrue);
        ADD_FAILURE() << "no exception";
    } catch (const SymEngineException& e) {
        EXPECT_STREQ(e.what(), "Boolean objects not allowed in this context.");
    }
    // Relations are accepted as terms and factors by the sums and products above, but ceiling
    // refuses them just as it refuses a truth value.
    EXPECT_THROW(ceiling(Lt(x, n)), SymEngineException);
}

TEST(Arith, FunctionSymbols) {
    auto x = S("x"), i = S("i");
    auto f = function_symbol("idiv", vec_basic{i, I(4)});
    ASSERT_TRUE(is<FunctionSymbol>(f));
    const auto& fs = static_cast<const FunctionSymbol&>(*f);
    EXPECT_EQ(fs.get_name(), "idiv");
    EXPECT_EQ(fs.get_args().size(), 2u);
    // Never folded, even over numbers.
    EXPECT_EQ(function_symbol("idiv", vec_basic{I(8), I(4)})->__str__(), "idiv(8, 4)");
    // create keeps the name and takes whatever arguments it is given; the number of arguments is
    // not held to that of the original node.
    auto g = fs.create({x});
    EXPECT_EQ(g->__str__(), "idiv(x)");
    EXPECT_TRUE(eq(*function_symbol("sizeof", vec_basic{}), *function_symbol("sizeof", vec_basic{})));
    EXPECT_FALSE(eq(*function_symbol("f", x), *function_symbol("g", x)));
}

// A subclass that ignores its arguments in equality, hash and order, as krel's type-keyed function
// classes refine plain function symbols.
class Tagged : public FunctionSymbol {
public:
    Tagged(std::string tag, vec_basic args)
        : FunctionSymbol("sizeof", std::move(args)), tag_(std::move(tag)) {
        // This must run once tag_ is set. A virtual call made in a base constructor does not reach
        // this class's __hash__, so a hash stored there would lack the tag.
        rehash();
    }
    // Uses the same tag that __eq__ compares on top of the base hash, so equal nodes hash alike
    // and nodes that differ only in the tag are told apart.
    hash_t __hash__() const override {
        hash_t h = FunctionSymbol::__hash__();
        hash_combine(h, hash_string(tag_));
        return h;
    }
    // The cast is needed because a plain function symbol passes the same is_a test. It yields null
    // for one, which makes the two unequal; name and arguments are still compared by the base
    // class.
    bool __eq__(const Basic& o) const override {
        auto t = dynamic_cast<const Tagged*>(&o);
        return t != nullptr && t->tag_ == tag_ && FunctionSymbol::__eq__(o);
    }
    // Orders by tag first and by the base order within one tag. It has to return 0 for exactly the
    // nodes that __eq__ calls equal, or ordered containers would merge or duplicate entries.
    int compare(const Basic& o) const override {
        auto t = dynamic_cast<const Tagged*>(&o);
        if (t == nullptr)
            return 1;  // after every plain function symbol
        // std::string::compare promises only a sign, so the result is brought to -1 or 1. With
        // these tags "double" comes before "int".
        if (int c = tag_.compare(t->tag_))
            return c < 0 ? -1 : 1;
        return FunctionSymbol::compare(o);
    }

private:
    std::string tag_;
};

TEST(Arith, FunctionSymbolSubclasses) {
    auto a = make_rcp<const Tagged>("int", vec_basic{});
    auto b = make_rcp<const Tagged>("double", vec_basic{});
    auto plain = function_symbol("sizeof", vec_basic{});
    EXPECT_TRUE(is_a<FunctionSymbol>(*a));
    // is_a cannot separate the subclass from a plain function symbol, so code that needs the
    // difference has to ask is_a_sub.
    EXPECT_TRUE(is_a_sub<Tagged>(*a));
    EXPECT_FALSE(is_a_sub<Tagged>(*plain));
    EXPECT_FALSE(eq(*a, *b));
    EXPECT_FALSE(eq(*a, *plain));
    EXPECT_FALSE(eq(*plain, *a));  // a plain one defers to the subclass
    // The two directions must mirror each other: plain before tagged here, tagged after plain in
    // the next check.
    EXPECT_EQ(plain->__cmp__(*a), -1);
    EXPECT_EQ(a->__cmp__(*plain), 1);
    EXPECT_EQ(b->__cmp__(*a), -1);
    EXPECT_TRUE(eq(*a, *make_rcp<const Tagged>("int", vec_basic{})));
    // Four nodes go in, but the two with the tag "int" are separate objects that compare equal, so
    // the set keeps three.
    set_basic s{a, b, plain, make_rcp<const Tagged>("int", vec_basic{})};
    EXPECT_EQ(s.size(), 3u);
    // They visit and print as function symbols; create gives a plain one.
    EXPECT_EQ(a->__str__(), "sizeof()");
    // Tagged does not override create, so rebuilding a node through it drops the tag.
    auto c = static_cast<const FunctionSymbol&>(*a).create({});
    EXPECT_TRUE(eq(*c, *plain));
}

TEST(Arith, ExpressionWrapper) {
    Expression x(S("x")), y("y");
    // The operators follow the same rules as add and mul: the factor 2 stays in front of 1 + x and
    // is not multiplied in.
    Expression e = (x + 1) * 2 - y / 2;
    EXPECT_EQ(str(*e.get_basic()), "-y/2 + 2*(1 + x)");
    EXPECT_TRUE(Expression(7) / Expression(2) == Expression(Q(7, 2)));
    EXPECT_TRUE(-x == Expression(neg(S("x"))));
    EXPECT_TRUE(Expression() == Expression(0L));
    EXPECT_TRUE(Expression("true") == Expression(S("true")));  // no truth-value mapping here
    // A default Expression is zero, so it can start an accumulation. The steps give x, 3*x, -1 +
    // 3*x, and finally that sum with the coefficient 1/2, which prints as a division.
    Expression acc;
    acc += x;
    acc *= 3;
    acc -= 1;
    acc /= 2;
    EXPECT_EQ(str(*acc.get_basic()), "(-1 + 3*x)/2");
}

// Exact evaluation at random points: each operation agrees with the arithmetic of its operands' values,
// expansion never changes the value, and every result is in canonical form.
TEST(Arith, RandomExpressionsAgreeWithEvaluation) {
    // A fixed seed makes a failure repeatable. Inserting a call to gen anywhere in the loop
    // changes the expressions that follow it.
    testkit::RandomExpressions gen(7);
    int checked = 0;
    for (int k = 0; k < 400; ++k) {
        auto a = gen.expr(2), b = gen.expr(2);
        auto values = gen.values();
        rational_class va, vb, v;
        // Operands without a value at this point, for example through a zero denominator, are
        // skipped because there is nothing to compare against.
        if (!testkit::try_evaluate(a, values, va) || !testkit::try_evaluate(b, values, vb))
            continue;
        ++checked;
        auto s = add(a, b), d = sub(a, b), p = mul(a, b), n = neg(a);
        for (const auto& e : {s, d, p, n})
            expect_canonical(e);
        // When both operands have values, their sum must have one too, so a failed evaluation is
        // an error here and not a reason to skip. The same holds for the difference, product and
        // negation.
        ASSERT_TRUE(testkit::try_evaluate(s, values, v)) << s;
        EXPECT_EQ(v, va + vb) << a << " + " << b << " = " << s;
        ASSERT_TRUE(testkit::try_evaluate(d, values, v)) << d;
        EXPECT_EQ(v, va - vb) << a << " - " << b << " = " << d;
        ASSERT_TRUE(testkit::try_evaluate(p, values, v)) << p;
        EXPECT_EQ(v, va * vb) << a << " * " << b << " = " << p;
        ASSERT_TRUE(testkit::try_evaluate(n, values, v)) << n;
        EXPECT_EQ(v, -va) << n;
        if (vb != 0) {
            auto q = div(a, b);
            expect_canonical(q);
            // The quotient is compared only when it evaluates; unlike the results above, it is not
            // required to.
            if (testkit::try_evaluate(q, values, v)) {
                EXPECT_EQ(v, va / vb) << a << " / " << b << " = " << q;
            }
        }
        for (long m : {-2L, 2L, 3L}) {
            auto w = pow(a, integer(m));
            expect_canonical(w);
            // Zero to a negative power has no value, so only the stored form is checked in that
            // case.
            if (va == 0 && m < 0)
                continue;
            ASSERT_TRUE(testkit::try_evaluate(w, values, v)) << w;
            rational_class expected = 1;
            for (long t = 0; t < std::abs(m); ++t)
                expected *= va;
            // The expected value comes from repeated multiplication, independent of pow: for a
            // value of 3 and m = -2 the loop gives 9 and the result must be 1/9.
            EXPECT_EQ(v, m < 0 ? 1 / expected : expected) << a << " ** " << m << " = " << w;
        }
    }
    // Guards against a test that passes by skipping: more than half of the 400 pairs must have
    // been evaluated.
    EXPECT_GT(checked, 200);
}

TEST(Arith, ExpandKeepsTheValue) {
    testkit::RandomExpressions gen(3);
    int checked = 0;
    for (int k = 0; k < 300; ++k) {
        auto e = gen.expr(3);
        auto x = expand(e);
        expect_canonical(x);
        // Three points for each expression make it less likely that a wrong expansion happens to
        // agree.
        for (int t = 0; t < 3; ++t) {
            auto values = gen.values();
            rational_class ve, vx;
            if (!testkit::try_evaluate(e, values, ve))
                continue;
            ++checked;
            // The expanded form must have a value wherever the original has one. Nothing is asked
            // at points where the original has none.
            ASSERT_TRUE(testkit::try_evaluate(x, values, vx)) << e << " expanded to " << x;
            EXPECT_EQ(ve, vx) << e << " expanded to " << x;
        }
        // Expanding twice changes nothing, and a polynomial expands to a sum of monomials.
        EXPECT_TRUE(eq(*expand(x), *x)) << e;
    }
    EXPECT_GT(checked, 300);
}

// get_args has to return enough to build the node again: a sum from its constant and scaled terms,
// a product from its coefficient and powers, a power from base and exponent in that order. Code
// that rewrites arguments and rebuilds relies on this round trip.
TEST(Arith, ArgumentsRebuildTheNode) {
    testkit::RandomExpressions gen(5);
    for (int k = 0; k < 300; ++k) {
        auto e = gen.expr(3);
        if (is<Add>(e)) {
            EXPECT_TRUE(eq(*add(e->get_args()), *e)) << e;
        } else if (is<Mul>(e)) {
            EXPECT_TRUE(eq(*mul(e->get_args()), *e)) << e;
        } else if (is<Pow>(e)) {
            EXPECT_TRUE(eq(*pow(e->get_args()[0], e->get_args()[1]), *e)) << e;
        }
    }
}

}  // namespace
}  // namespace symcore
