/*
 * Implements arithmetic on mixed number types: integers, rationals, doubles, infinities and NaN.
 * Each operation tests the types in a fixed order, NaN first and then infinities, because the
 * conversions used afterwards handle finite values only. Machine-size integers get a fast path,
 * doubles make the result a double, and the rest is computed with exact rationals. Powers go
 * through pow_number, which returns null when there is no numeric value or an exact one would be
 * too large, so that callers can keep the power symbolic; Number::pow turns that null into an
 * exception.
 */
#include "symcore/number.h"

#include <climits>
#include <cmath>

#include "symcore/canonical.h"
#include "symcore/errors.h"
#include "symcore/infinity.h"
#include "symcore/integer.h"
#include "symcore/nan.h"
#include "symcore/rational.h"
#include "symcore/real_double.h"

namespace symcore {

namespace {

// An unchecked cast, like the one below: the caller must have tested the type code first.
const Integer& as_integer(const Number& n) {
    return static_cast<const Integer&>(n);
}
const Rational& as_rational(const Number& n) {
    return static_cast<const Rational&>(n);
}
bool is_integer(const Number& n) {
    return n.get_type_code() == SYMCORE_INTEGER;
}
bool is_rational(const Number& n) {
    return n.get_type_code() == SYMCORE_RATIONAL;
}
bool is_real(const Number& n) {
    return n.get_type_code() == SYMCORE_REAL_DOUBLE;
}
bool is_infty(const Number& n) {
    return n.get_type_code() == SYMCORE_INFTY;
}
bool is_nan(const Number& n) {
    return n.get_type_code() == SYMCORE_NOT_A_NUMBER;
}
// Returns 1 for oo, -1 for -oo and 0 for zoo, the infinity without a direction.
int direction(const Number& n) {
    return static_cast<const Infty&>(n).get_direction();
}

// The value of an exact number.
rational_class to_mpq(const Number& n) {
    // Anything that is not an Integer is taken to be a Rational, so doubles, infinities and NaN
    // must be ruled out before the call.
    if (is_integer(n))
        return rational_class(as_integer(n).as_integer_class());
    return as_rational(n).as_rational_class();
}

// For finite numbers only; exact values may lose precision here.
double to_double(const Number& n) {
    if (is_real(n))
        return static_cast<const RealDouble&>(n).as_double();
    if (is_integer(n)) {
        const auto& i = as_integer(n);
        return i.is_small() ? static_cast<double>(i.small()) : i.big().get_d();
    }
    return as_rational(n).as_rational_class().get_d();
}

// The sign of a finite or infinite number (0 for exact and inexact zero and for zoo).
int sign_of(const Number& n) {
    return n.is_positive() ? 1 : (n.is_negative() ? -1 : 0);
}

bool is_zero_value(const Number& n) {
    return n.is_zero() || (is_real(n) && static_cast<const RealDouble&>(n).as_double() == 0.0);
}

RCP<const Number> exact(const rational_class& q) {
    return Rational::from_mpq(q);
}

RCP<const Number> add_numbers(const Number& a, const Number& b) {
    if (is_nan(a) || is_nan(b))
        return Nan;
    if (is_infty(a) && is_infty(b)) {
        int da = direction(a), db = direction(b);
        // Infinities add up only when they share a direction: oo + oo is oo, while oo - oo and zoo
        // + zoo are NaN.
        return (da == db && da != 0) ? Infty::from_int(da) : RCP<const Number>(Nan);
    }
    if (is_infty(a))
        return Infty::from_int(direction(a));
    if (is_infty(b))
        return Infty::from_int(direction(b));
    if (is_integer(a) && is_integer(b)) {
        const auto &x = as_integer(a), &y = as_integer(b);
        long r;
        // On overflow, as for LONG_MAX + 1, the sum is redone with big integers.
        if (x.is_small() && y.is_small() && !__builtin_add_overflow(x.small(), y.small(), &r))
            return integer(r);
        return integer(x.as_integer_class() + y.as_integer_class());
    }
    if (is_real(a) || is_real(b))
        return real_double(to_double(a) + to_double(b));
    return exact(to_mpq(a) + to_mpq(b));
}

RCP<const Number> mul_numbers(const Number& a, const Number& b) {
    if (is_nan(a) || is_nan(b))
        return Nan;
    if (is_infty(a) || is_infty(b)) {
        const Number& inf = is_infty(a) ? a : b;
        const Number& other = is_infty(a) ? b : a;
        // Zero times an infinity is undefined, and that includes the double 0.0.
        if (is_zero_value(other))
            return Nan;
        int s = is_infty(other) ? direction(other) : sign_of(other);
        // Directions multiply like signs: oo * (-2) gives 1 * -1, so -oo. A zoo contributes 0,
        // which makes the result zoo.
        return Infty::from_int(direction(inf) * s);
    }
    if (is_integer(a) && is_integer(b)) {
        const auto &x = as_integer(a), &y = as_integer(b);
        long r;
        if (x.is_small() && y.is_small() && !__builtin_mul_overflow(x.small(), y.small(), &r))
            return integer(r);
        return integer(x.as_integer_class() * y.as_integer_class());
    }
    if (is_real(a) || is_real(b))
        return real_double(to_double(a) * to_double(b));
    return exact(to_mpq(a) * to_mpq(b));
}

RCP<const Number> div_numbers(const Number& a, const Number& b) {
    if (is_nan(a) || is_nan(b))
        return Nan;
    // 0/0 is NaN, and any other number over zero is zoo. Returning here also keeps zero out of the
    // integer remainder further down.
    if (b.is_zero())
        return a.is_zero() || (is_real(a) && is_zero_value(a)) ? RCP<const Number>(Nan) : ComplexInf;
    if (is_infty(a)) {
        if (is_infty(b))
            return Nan;
        if (is_zero_value(b))
            return ComplexInf;
        return Infty::from_int(direction(a) * sign_of(b));
    }
    if (is_infty(b))
        return zero;
    if (is_integer(a) && is_integer(b)) {
        const auto &x = as_integer(a), &y = as_integer(b);
        // LONG_MIN / -1 does not fit a long, so it is excluded before the remainder is taken. 6/3
        // returns 2 here, while 7/2 leaves a remainder and becomes a rational below.
        if (x.is_small() && y.is_small() && !(x.small() == LONG_MIN && y.small() == -1) &&
            x.small() % y.small() == 0)
            return integer(x.small() / y.small());
    }
    if (is_real(a) || is_real(b))
        return real_double(to_double(a) / to_double(b));
    return exact(to_mpq(a) / to_mpq(b));
}

// Ignores the sign and counts zero as one bit.
size_t bit_size(const integer_class& i) {
    return mpz_sizeinbase(i.get_mpz_t(), 2);
}

// The size of an exact value in bits: that of its numerator or denominator, whichever is larger.
size_t bit_size(const rational_class& q) {
    return std::max(bit_size(q.get_num()), bit_size(q.get_den()));
}

// log2 of a positive integer, a little too small (never above the true value).
double log2_below(const integer_class& i) {
    long exponent = 0;
    double mantissa = mpz_get_d_2exp(&exponent, i.get_mpz_t());  // truncated, in [0.5, 1)
    // The value is mantissa * 2**exponent, so 8 is 0.5 * 2**4 and gives 4 - 1 = 3. The final
    // factor lowers the result slightly to outweigh rounding in the logarithm.
    return (static_cast<double>(exponent) + std::log2(mantissa)) * (1 - 1e-12);
}

// a**n for an exact a and a machine-size n, or null when the result would be larger than the limit and
// than a itself (a reciprocal is never larger, so pow(N, -1) and 1/N agree for any N). The size is
// decided exactly: a power whose size is surely past the bound (n * log2 of the larger part, from
// below) is refused without being computed, any other is computed and measured.
RCP<const Number> exact_power(const Number& a, long n) {
    rational_class q = to_mpq(a);
    if (n < 0) {
        if (sgn(q) == 0)
            return ComplexInf;
        // After the swap only positive exponents remain. Negating n cannot overflow because
        // pow_number passes values in the 32-bit range only.
        q = 1 / q;
        n = -n;
    }
    const integer_class& num = q.get_num();
    const integer_class& den = q.get_den();
    const size_t bits = bit_size(q);
    const size_t allowed = std::max<size_t>(detail::kMaxExactPowerBits, bits);
    // Powers of 1 and -1 never grow, so the size tests do not apply to them.
    const bool unit = (abs(num) == 1 && den == 1);
    const auto exponent = static_cast<unsigned long>(n);
    // A part with b bits is at least 2**(b-1), so its n-th power has at least n*(b-1) + 1 bits.
    // With 100 bits allowed, 8 has 4 bits and 99/3 = 33: 8**33 = 2**99 just fits and 8**34 is
    // refused. Testing bits > 1 avoids a division by zero.
    if (!unit && bits > 1 && exponent > (allowed - 1) / (bits - 1))
        return RCP<const Number>();
    // Catches what the whole-bit test lets through: 15 counts as 3 bits per step there, but its
    // logarithm is about 3.9, so with 100 bits allowed 15**33 is refused here.
    if (!unit && static_cast<double>(exponent) * log2_below(abs(num) > den ? abs(num) : den) >
                     static_cast<double>(allowed))
        return RCP<const Number>();
    integer_class rn, rd;
    mpz_pow_ui(rn.get_mpz_t(), num.get_mpz_t(), exponent);
    mpz_pow_ui(rd.get_mpz_t(), den.get_mpz_t(), exponent);
    if (std::max(bit_size(rn), bit_size(rd)) > allowed)
        return RCP<const Number>();
    // Numerator and denominator had no common factor, so their powers have none either and the
    // fraction is already reduced.
    return exact(rational_class(rn, rd));
}

// The exact q-th root of a non-negative exact number, or null.
RCP<const Number> exact_root(const Number& a, unsigned long q) {
    rational_class v = to_mpq(a);
    integer_class rn, rd;
    // mpz_root reports whether the root is exact. Both parts need one: the square root of 4/9 is
    // 2/3, while 8/9 fails on 8.
    if (mpz_root(rn.get_mpz_t(), v.get_num().get_mpz_t(), q) == 0)
        return RCP<const Number>();
    if (mpz_root(rd.get_mpz_t(), v.get_den().get_mpz_t(), q) == 0)
        return RCP<const Number>();
    return exact(rational_class(rn, rd));
}

}  // namespace

size_t detail::exact_bits(const Number& n) {
    if (is_integer(n)) {
        const auto& i = as_integer(n);
        if (i.is_small()) {
            // Negating as unsigned handles LONG_MIN, whose magnitude does not fit a long. Zero is
            // treated apart because __builtin_clzl(0) is undefined. For 5 there are 61 leading
            // zeros, so the size is 3.
            unsigned long magnitude = i.small() < 0 ? 0ul - static_cast<unsigned long>(i.small())
                                                    : static_cast<unsigned long>(i.small());
            return magnitude == 0 ? 1 : static_cast<size_t>(64 - __builtin_clzl(magnitude));
        }
        return bit_size(i.big());
    }
    return bit_size(as_rational(n).as_rational_class());
}

// A cheap test that may answer false for a product that would just fit, but does not multiply to
// find out. Inexact operands pass because their products do not grow in size.
bool detail::product_surely_fits(const Number& a, const Number& b) {
    if (is_integer(a) && is_integer(b)) {
        const auto &x = as_integer(a), &y = as_integer(b);
        if (x.is_small() && y.is_small())
            return true;
    } else if (!a.is_exact() || !b.is_exact()) {
        return true;
    }
    // Multiplying by 1 or -1 keeps the size, so even a number already over the limit passes.
    if (a.is_one() || a.is_minus_one() || b.is_one() || b.is_minus_one())
        return true;
    return exact_bits(a) + exact_bits(b) <= kMaxExactPowerBits;
}

RCP<const Number> detail::neg_number(const Number& a) {
    switch (a.get_type_code()) {
    case SYMCORE_INTEGER: {
        const auto& i = as_integer(a);
        // -LONG_MIN overflows a long, so that value is negated as a big integer.
        if (i.is_small() && i.small() != LONG_MIN)
            return integer(-i.small());
        return integer(-i.as_integer_class());
    }
    case SYMCORE_RATIONAL:
        return exact(-as_rational(a).as_rational_class());
    case SYMCORE_REAL_DOUBLE:
        return real_double(-static_cast<const RealDouble&>(a).as_double());
    case SYMCORE_INFTY:
        return Infty::from_int(-direction(a));
    default:
        return Nan;
    }
}

int detail::compare_values(const Number& a, const Number& b) {
    assert(!is_nan(a) && !is_nan(b));
    int ia = is_infty(a) ? direction(a) : 0, ib = is_infty(b) ? direction(b) : 0;
    // A finite number counts as 0 here, which places it between the two directed infinities: -oo
    // against 3 compares -1 with 0 and gives -1.
    if (ia != 0 || ib != 0)
        return ia < ib ? -1 : (ia > ib ? 1 : 0);
    if (is_integer(a) && is_integer(b) && as_integer(a).is_small() && as_integer(b).is_small()) {
        long x = as_integer(a).small(), y = as_integer(b).small();
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    if (is_real(a) && is_real(b)) {
        double x = to_double(a), y = to_double(b);
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    // Exact comparison (a double converts to a rational without rounding).
    rational_class x = is_real(a) ? rational_class(to_double(a)) : to_mpq(a);
    // Converting the other way would round: the double 0.1 is slightly above 1/10, and the exact
    // comparison reports that as 1.
    rational_class y = is_real(b) ? rational_class(to_double(b)) : to_mpq(b);
    int c = cmp(x, y);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// A null result means that the power has no numeric value here, and callers such as ProductBuilder
// then keep it as a factor. The order of the tests settles the special cases, so moving one
// changes results.
RCP<const Number> detail::pow_number(const Number& a, const Number& b) {
    // Comes before the NaN test, so 0**0, oo**0 and even NaN**0 are 1.
    if (b.is_zero())
        return one;
    // Returns the number itself without measuring it, so N**1 has a value however large N is.
    if (b.is_one())
        return rcp_static_cast<const Number>(a.rcp_from_this());
    if (is_nan(a) || is_nan(b))
        return Nan;
    if (a.is_zero()) {
        if (b.is_positive())
            return zero;
        if (b.is_negative())
            return ComplexInf;
        return RCP<const Number>();
    }
    // Comes before the infinity cases, so 1**oo is 1.
    if (a.is_one())
        return one;
    bool a_exact = is_integer(a) || is_rational(a);
    if (a_exact && is_integer(b)) {
        const auto& n = as_integer(b);
        // Exponents outside the 32-bit range get no value, whatever the base.
        if (!n.is_small() || n.small() < INT32_MIN || n.small() > INT32_MAX)
            return RCP<const Number>();
        return exact_power(a, n.small());
    }
    if (a_exact && is_rational(b)) {
        if (a.is_negative())
            return RCP<const Number>();
        const rational_class& e = as_rational(b).as_rational_class();
        if (!e.get_den().fits_ulong_p() || !e.get_num().fits_slong_p())
            return RCP<const Number>();
        // Takes the root first and then the power: 8**(2/3) becomes 2 and then 4. If the root is
        // not exact, as for 2**(1/2), the power stays symbolic.
        RCP<const Number> root = exact_root(a, e.get_den().get_ui());
        if (root.is_null())
            return root;
        long p = e.get_num().get_si();
        if (p < INT32_MIN || p > INT32_MAX)
            return RCP<const Number>();
        return exact_power(*root, p);
    }
    if ((is_real(a) || is_real(b)) && !is_infty(a) && !is_infty(b)) {
        double r = std::pow(to_double(a), to_double(b));
        // A negative base with a fractional exponent, such as (-1.0)**0.5, makes std::pow return
        // NaN. This is reported as an exception, not as null.
        if (std::isnan(r))
            throw NotImplementedError("Not supported: complex result");
        return real_double(r);
    }
    if (is_infty(a)) {
        int d = direction(a);
        if (b.is_negative())
            return zero;
        // An exponent with no sign, such as zoo, gives no value. From here on the exponent is
        // positive.
        if (!b.is_positive())
            return RCP<const Number>();
        if (d > 0)
            return Inf;
        if (d == 0)
            return ComplexInf;
        // For -oo the parity decides: (-oo)**3 is -oo and (-oo)**2 is oo. A non-integer exponent
        // has no value.
        if (is_integer(b)) {
            bool odd = as_integer(b).is_small() ? (as_integer(b).small() & 1) != 0
                                                : mpz_odd_p(as_integer(b).big().get_mpz_t()) != 0;
            return odd ? NegInf : Inf;
        }
        return RCP<const Number>();
    }
    // Reached for a finite base with an infinite exponent, such as 2**oo.
    return RCP<const Number>();
}

RCP<const Number> Number::add(const Number& other) const {
    return add_numbers(*this, other);
}
RCP<const Number> Number::sub(const Number& other) const {
    // Subtraction adds the negated operand, so oo - oo becomes oo + (-oo) and follows the NaN rule
    // of add_numbers.
    return add_numbers(*this, *detail::neg_number(other));
}
RCP<const Number> Number::mul(const Number& other) const {
    return mul_numbers(*this, other);
}
RCP<const Number> Number::div(const Number& other) const {
    return div_numbers(*this, other);
}
RCP<const Number> Number::pow(const Number& other) const {
    RCP<const Number> r = detail::pow_number(*this, other);
    // Callers of this method get a value or an exception; those that can keep a symbolic power
    // call pow_number directly.
    if (r.is_null())
        throw NotImplementedError("Not supported: power without a numeric value");
    return r;
}

RCP<const Number> addnum(const RCP<const Number>& a, const RCP<const Number>& b) {
    // Adding zero hands back the existing object without creating a new one.
    if (a->is_zero())
        return b;
    if (b->is_zero())
        return a;
    return add_numbers(*a, *b);
}
RCP<const Number> subnum(const RCP<const Number>& a, const RCP<const Number>& b) {
    return a->sub(*b);
}
RCP<const Number> mulnum(const RCP<const Number>& a, const RCP<const Number>& b) {
    // Only a factor of one is short-circuited. Zero is not, because 0 * oo has to become NaN.
    if (a->is_one())
        return b;
    if (b->is_one())
        return a;
    return mul_numbers(*a, *b);
}
RCP<const Number> divnum(const RCP<const Number>& a, const RCP<const Number>& b) {
    return div_numbers(*a, *b);
}

}  // namespace symcore
