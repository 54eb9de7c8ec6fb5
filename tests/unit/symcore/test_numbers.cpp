// Numbers: inline and GMP integers (overflow moves to GMP, never wraps), canonical rationals, finite
// doubles, the infinities and NaN; their mixed arithmetic; and the handles that own them.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "symcore/symcore.h"
#include "tests/unit/symcore/random_expressions.h"

namespace symcore {
namespace {

using testkit::D;
using testkit::I;
using testkit::Q;

// Checks numeric values and the reference-counted handles that hold them, mostly through tables
// whose rows pair an expression with its expected value or text. Table rows are evaluated while
// the vector is being built, so the loop that follows only compares finished results. Three kinds
// of comparison are used: eq for equal content, == on handles for the same object, and __str__ for
// the printed form. The free arithmetic functions return handles to Basic, so this helper casts
// them down where Number methods are needed, and it throws if the value is not a Number.
RCP<const Number> num(const RCP<const Basic>& b) {
    return rcp_dynamic_cast<const Number>(b);
}

// Takes the digits as text because values such as 10^20 do not fit any standard C++ integer
// literal.
integer_class big(const char* digits) {
    return integer_class(digits);
}

TEST(Numbers, IntegersOverflowIntoGmp) {
    auto max = integer(LONG_MAX), min = integer(LONG_MIN);
    // GMP copies of the two limits, so the expected values are computed without overflow. Writing
    // LONG_MAX + 1 in plain long arithmetic would be undefined behaviour.
    integer_class M(LONG_MAX), m(LONG_MIN);
    struct Row {
        const char* what;
        RCP<const Basic> got;
        integer_class expected;
    };
    std::vector<Row> rows{
        {"max + 1", add(max, I(1)), M + 1},
        {"min - 1", sub(min, I(1)), m - 1},
        {"max * 2", mul(max, I(2)), M * 2},
        {"min * -1", mul(min, I(-1)), -m},
        {"-min", neg(min), -m},
        {"min / -1", div(min, I(-1)), -m},
        {"max * max", mul(max, max), M * M},
        {"(max + 1) - 1 back inline", sub(add(max, I(1)), I(1)), M},
        {"big + big", add(integer(big("99999999999999999999")), integer(big("1"))),
         big("100000000000000000000")},
        {"big * -big", mul(integer(big("-10000000000")), integer(big("10000000000"))),
         big("-100000000000000000000")},
        {"big / small exact", div(integer(big("100000000000000000000")), I(4)), big("25000000000000000000")},
    };
    for (const auto& r : rows) {
        // Must be the fatal form: the static_cast below is unchecked, so a result of another class
        // has to end the test here.
        ASSERT_TRUE(is_a<Integer>(*r.got)) << r.what << ": " << r.got;
        const auto& i = static_cast<const Integer&>(*r.got);
        EXPECT_EQ(i.as_integer_class(), r.expected) << r.what;
        // The representation is canonical: inline exactly when the value fits.
        EXPECT_EQ(i.is_small(), r.expected.fits_slong_p() != 0) << r.what;
        EXPECT_EQ(i.__str__(), r.expected.get_str()) << r.what;
    }
    // Pins the printed square of 2^63 - 1, which presumes a 64-bit long.
    EXPECT_EQ(mul(max, max)->__str__(), "85070591730234615847396907784232501249");
    // Division that is not exact gives a rational, also beyond 64 bits.
    auto q = div(min, I(-3));
    ASSERT_TRUE(is_a<Rational>(*q));
    // The two minus signs cancel, leaving 2^63 over 3. That numerator is one more than LONG_MAX
    // and is not divisible by 3, so nothing reduces.
    EXPECT_EQ(q->__str__(), "9223372036854775808/3");
}

TEST(Numbers, IntegerAccessors) {
    EXPECT_EQ(static_cast<const Integer&>(*integer(-42)).as_int(), -42);
    EXPECT_EQ(static_cast<const Integer&>(*integer(LONG_MIN)).as_int(), LONG_MIN);
    EXPECT_EQ(static_cast<const Integer&>(*integer(42)).as_uint(), 42u);
    // The largest value as_uint accepts. It is already too large for as_int, so it returns in the
    // table of failures below.
    auto ulong_max = integer(integer_class(ULONG_MAX));
    EXPECT_EQ(static_cast<const Integer&>(*ulong_max).as_uint(), ULONG_MAX);
    struct Bad {
        RCP<const Integer> value;
        bool as_uint;
        const char* message;
    };
    // Most rows sit one step outside a limit. The row with -10^20 is both negative and too large
    // in magnitude, and fixes which message wins: the sign is reported before the size.
    std::vector<Bad> bad{
        {ulong_max, false, "as_int: Integer larger than int"},
        {integer(integer_class(LONG_MIN) - 1), false, "as_int: Integer larger than int"},
        {integer(-1), true, "as_uint: negative Integer"},
        {integer(integer_class("-100000000000000000000")), true, "as_uint: negative Integer"},
        {integer(integer_class(ULONG_MAX) + 1), true, "as_uint: Integer larger than uint"},
    };
    for (const auto& b : bad) {
        try {
            if (b.as_uint)
                b.value->as_uint();
            else
                b.value->as_int();
            // Reached only if the call returned normally. This failure is not fatal, so the
            // remaining rows still run.
            ADD_FAILURE() << "no exception for " << b.value;
        } catch (const SymEngineException& e) {
            EXPECT_STREQ(e.what(), b.message) << b.value;
        }
    }
    EXPECT_EQ(integer(integer_class("-12345678901234567890"))->as_integer_class(),
              integer_class("-12345678901234567890"));
    // The preallocated integers are shared objects; the constants are among them.
    EXPECT_TRUE(integer(7) == integer(7));
    // The same small value given as a long and as a GMP integer must lead to one shared object.
    EXPECT_TRUE(integer(1024) == integer(integer_class(1024)));
    EXPECT_TRUE(integer(-256) == integer(-256));
    EXPECT_TRUE(zero == integer(0) && one == integer(1) && minus_one == integer(-1) && two == integer(2));
    // For 5000 only equal content is asserted; callers should not compare such handles by
    // identity.
    EXPECT_TRUE(eq(*integer(5000), *integer(5000)));
}

TEST(Numbers, Rationals) {
    auto h = Q(2, 4);
    ASSERT_TRUE(is_a<Rational>(*h));
    // A reference into the object owned by h, which must stay alive because r is used again at the
    // end of the test.
    const auto& r = static_cast<const Rational&>(*h);
    EXPECT_TRUE(eq(*r.get_num(), *I(1)));
    EXPECT_TRUE(eq(*r.get_den(), *I(2)));
    EXPECT_EQ(Q(3, -6)->__str__(), "-1/2");  // the sign moves to the numerator
    EXPECT_EQ(Q(-3, -6)->__str__(), "1/2");
    EXPECT_TRUE(is_a<Integer>(*Q(6, 3)));
    // The quotient is 2^63, one past LONG_MAX, so moving the sign to the numerator has to go
    // through GMP.
    EXPECT_TRUE(eq(*Q(LONG_MIN, -1), *integer(integer_class(LONG_MIN) * -1)));
    EXPECT_TRUE(eq(*Q(0, 5), *zero));
    // Both parts exceed 64 bits, so the common factor 10^20 has to be removed in GMP arithmetic.
    auto from_big = Rational::from_two_ints(
        static_cast<const Integer&>(*integer(integer_class("100000000000000000000"))),
        static_cast<const Integer&>(*integer(integer_class("300000000000000000000"))));
    EXPECT_EQ(from_big->__str__(), "1/3");
    // The unary plus turns each lambda into a plain function pointer. Without it the two lambdas
    // have different types and the braced list could not be deduced.
    for (auto make : {+[] { return rational(1, 0); },
                      +[] {
                          return Rational::from_two_ints(static_cast<const Integer&>(*one),
                                                         static_cast<const Integer&>(*zero));
                      }}) {
        try {
            make();
            ADD_FAILURE() << "no exception";
        } catch (const DivisionByZeroError& e) {
            EXPECT_STREQ(e.what(), "Division by zero");
        }
    }
    // Arithmetic stays in lowest terms and leaves the class when the denominator goes.
    EXPECT_TRUE(eq(*add(Q(1, 2), Q(1, 2)), *one));
    EXPECT_TRUE(eq(*mul(Q(2, 3), Q(3, 2)), *one));
    EXPECT_TRUE(eq(*sub(Q(1, 2), Q(1, 3)), *Q(1, 6)));
    EXPECT_TRUE(eq(*div(Q(1, 2), Q(1, 4)), *two));
    EXPECT_FALSE(r.is_zero() || r.is_one() || r.is_minus_one());
    EXPECT_TRUE(r.is_positive() && !r.is_negative() && r.is_exact());
}

TEST(Numbers, Doubles) {
    auto d = real_double(0.5);
    ASSERT_TRUE(is_a<RealDouble>(*d));
    EXPECT_EQ(static_cast<const RealDouble&>(*d).as_double(), 0.5);
    // These compare handles, so a non-finite input must yield the shared constant itself and not a
    // RealDouble that holds it.
    EXPECT_TRUE(real_double(INFINITY) == Inf);
    EXPECT_TRUE(real_double(-INFINITY) == NegInf);
    EXPECT_TRUE(real_double(NAN) == Nan);
    // 0.0 and 1.0 are not the exact 0 and 1: they stay in sums and products.
    auto zd = num(D(0.0)), od = num(D(1.0));
    EXPECT_FALSE(zd->is_zero() || od->is_one() || num(D(-1.0))->is_minus_one());
    EXPECT_FALSE(zd->is_exact());
    struct Row {
        const char* what;
        RCP<const Basic> got;
        const char* text;
    };
    // Dividing by the inexact 0.0 follows floating point and gives oo, whereas an exact 0 divisor
    // gives zoo in the next test. In the big integer row, 10^20 + 1 rounds back to 10^20 because
    // neighbouring doubles there are 16384 apart.
    std::vector<Row> rows{
        {"double + integer", add(D(0.5), I(1)), "1.5"},
        {"double * rational", mul(D(3.0), Q(1, 2)), "1.5"},
        {"integer / double", div(I(1), D(4.0)), "0.25"},
        {"overflow to oo", mul(D(1e308), I(10)), "oo"},
        {"overflow to -oo", mul(D(-1e308), D(1e10)), "-oo"},
        {"1 / 0.0", div(I(1), D(0.0)), "oo"},
        {"0.0 / 0.0", div(D(0.0), D(0.0)), "nan"},
        {"double with a big integer", add(D(1.0), integer(integer_class("100000000000000000000"))), "1e+20"},
        {"1.0 * x kept", mul(D(1.0), testkit::S("x")), "1.0*x"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(r.got->__str__(), r.text) << r.what;
}

// The arithmetic of infinities and NaN: finite + oo = oo, oo - oo = nan, oo * positive / negative / 0,
// finite/oo = 0, non-zero/0 = zoo, 0/0 = nan; NaN absorbs everything.
TEST(Numbers, InfinitiesAndNan) {
    struct Row {
        const char* what;
        RCP<const Basic> got;
        RCP<const Basic> expected;
    };
    // Expecting Nan works because eq is structural: Nan equals itself here, unlike a
    // floating-point NaN.
    std::vector<Row> rows{
        {"5 + oo", add(I(5), Inf), Inf},
        {"1/2 - oo", sub(Q(1, 2), Inf), NegInf},
        {"0.5 + oo", add(D(0.5), Inf), Inf},
        {"oo + oo", add(Inf, Inf), Inf},
        {"oo - oo", sub(Inf, Inf), Nan},
        {"oo + zoo", add(Inf, ComplexInf), Nan},
        {"zoo + 1", add(ComplexInf, I(1)), ComplexInf},
        {"oo * 3", mul(Inf, I(3)), Inf},
        {"oo * -1/2", mul(Inf, Q(-1, 2)), NegInf},
        {"oo * -2.0", mul(Inf, D(-2.0)), NegInf},
        {"oo * 0", mul(Inf, I(0)), Nan},
        {"oo * 0.0", mul(Inf, D(0.0)), Nan},
        {"-oo * -oo", mul(NegInf, NegInf), Inf},
        {"oo * zoo", mul(Inf, ComplexInf), ComplexInf},
        {"-oo", neg(Inf), NegInf},
        {"-zoo", neg(ComplexInf), ComplexInf},
        {"3 / oo", div(I(3), Inf), zero},
        {"3 / 0", div(I(3), I(0)), ComplexInf},
        {"1/2 / 0", div(Q(1, 2), I(0)), ComplexInf},
        {"oo / 0", div(Inf, I(0)), ComplexInf},
        {"0 / 0", div(I(0), I(0)), Nan},
        {"0.0 / 0", div(D(0.0), I(0)), Nan},
        {"oo / oo", div(Inf, Inf), Nan},
        {"oo / -2", div(Inf, I(-2)), NegInf},
        {"nan + 1", add(Nan, I(1)), Nan},
        {"nan * 0", mul(Nan, I(0)), Nan},
        {"0 * nan", mul(I(0), Nan), Nan},
        {"nan - nan", sub(Nan, Nan), Nan},
        {"-nan", neg(Nan), Nan},
        {"nan / 0", div(Nan, I(0)), Nan},
    };
    for (const auto& r : rows)
        EXPECT_TRUE(eq(*r.got, *r.expected)) << r.what << ": got " << r.got << ", expected " << r.expected;
    // The constants are the only infinity and NaN objects.
    EXPECT_TRUE(Infty::from_int(5) == Inf && Infty::from_int(-3) == NegInf &&
                Infty::from_int(0) == ComplexInf);
    // Stronger than the table row for oo - oo: the result must be the Nan object itself, not
    // merely equal to it.
    EXPECT_TRUE(sub(Inf, Inf) == Nan);
    const auto& oo = static_cast<const Infty&>(*Inf);
    EXPECT_TRUE(oo.is_positive_infinity() && !oo.is_negative_infinity() && !oo.is_complex_infinity());
    EXPECT_EQ(oo.get_direction(), 1);
    EXPECT_EQ(NegInf->get_direction(), -1);
    EXPECT_TRUE(ComplexInf->is_complex_infinity());
    EXPECT_FALSE(ComplexInf->is_positive() || ComplexInf->is_negative());
    EXPECT_FALSE(Nan->is_positive() || Nan->is_negative() || Nan->is_zero() || Nan->is_exact());
}

TEST(Numbers, NumberMethods) {
    auto a = num(Q(1, 2)), b = num(I(3));
    EXPECT_TRUE(eq(*a->add(*b), *Q(7, 2)));
    EXPECT_TRUE(eq(*a->sub(*b), *Q(-5, 2)));
    EXPECT_TRUE(eq(*a->mul(*b), *Q(3, 2)));
    EXPECT_TRUE(eq(*a->div(*b), *Q(1, 6)));
    EXPECT_TRUE(eq(*b->pow(*num(I(-2))), *Q(1, 9)));
    // 4^(1/2) is allowed because 4 is a perfect square and the result is exactly 2; the same
    // exponent on 2 throws below.
    EXPECT_TRUE(eq(*num(I(4))->pow(*a), *two));
    EXPECT_TRUE(eq(*addnum(a, num(zero)), *a));
    EXPECT_TRUE(eq(*mulnum(num(one), b), *b));
    EXPECT_TRUE(eq(*subnum(b, b), *zero));
    EXPECT_TRUE(eq(*divnum(b, num(two)), *Q(3, 2)));
    // A power without a numeric value cannot be a Number.
    EXPECT_THROW(num(I(2))->pow(*a), NotImplementedError);
    EXPECT_TRUE(I(3)->get_args().empty());
    // The infinities and NaN count as numbers, so a true is_a_Number does not imply a finite
    // value.
    EXPECT_TRUE(is_a_Number(*Nan) && is_a_Number(*Inf) && !is_a_Number(*testkit::S("x")));
}

TEST(Numbers, Handles) {
    auto x = symbol("x");
    RCP<const Basic> b = x;
    EXPECT_TRUE(b == x);  // identity
    // A second symbol("x") call creates a separate object, so the handles differ although the
    // contents are equal.
    EXPECT_FALSE(b == symbol("x"));
    // The two owners are x and b; the counts below build on this.
    EXPECT_EQ(x->use_count(), 2u);
    {
        RCP<const Basic> c = b;
        EXPECT_EQ(x->use_count(), 3u);
        RCP<const Basic> moved = std::move(c);
        // Moving hands over the reference instead of adding one: c becomes null and the count
        // stays at 3, held by x, b and moved.
        EXPECT_TRUE(c.is_null());
        EXPECT_EQ(x->use_count(), 3u);
    }
    EXPECT_EQ(x->use_count(), 2u);
    EXPECT_TRUE(b->rcp_from_this() == x);

    RCP<const Basic> null;
    EXPECT_TRUE(null.is_null());
    EXPECT_TRUE(null == nullptr);
    auto sym = rcp_dynamic_cast<const Symbol>(b);
    EXPECT_EQ(sym->get_name(), "x");
    EXPECT_TRUE(rcp_static_cast<const Symbol>(b) == sym);
    // A null handle and a handle to the wrong class fail in the same way, with an exception and
    // not a null result.
    for (const auto& bad : {null, RCP<const Basic>(integer(1))}) {
        try {
            rcp_dynamic_cast<const Symbol>(bad);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "rcp_dynamic_cast: cannot convert.");
        }
    }
    EXPECT_EQ(down_cast<const Symbol&>(*b).get_name(), "x");
    // A deep chain is released without trouble.
    const uint32_t before = x->use_count();
    RCP<const Basic> chain = x;
    // Each new node keeps the previous one alive, and the assignment then drops chain's own
    // reference to it. After the loop only the outermost of the 2000 nodes is held directly.
    for (int k = 0; k < 2000; ++k)
        chain = function_symbol("g", chain);
    chain.reset();
    // Dropping the outermost node must release every node beneath it, down to the reference on x.
    // If any node survived, the count would stay above its earlier value.
    EXPECT_EQ(x->use_count(), before);
}

}  // namespace
}  // namespace symcore
