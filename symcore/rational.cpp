/*
 * Keeps every fraction canonical, so that equality and hashing can work on numerator and
 * denominator directly. The factories reject a zero denominator, reduce the value and hand whole
 * results over to Integer; only what remains reaches the constructor.
 */
#include "symcore/rational.h"

#include <climits>

#include "symcore/errors.h"
#include "symcore/visitor.h"

namespace symcore {

Rational::Rational(rational_class q) : q_(std::move(q)) {
    assert(q_.get_den() >= 2);
    hash_ = Rational::__hash__();
}

RCP<const Number> Rational::from_mpq(rational_class q) {
    // Must precede the denominator test: 4/2 has denominator 2 until it is reduced to 2/1.
    q.canonicalize();
    if (q.get_den() == 1)
        return integer(q.get_num());
    return make_rcp<const Rational>(std::move(q));
}

RCP<const Number> Rational::from_two_ints(const Integer& n, const Integer& d) {
    if (d.is_zero())
        throw DivisionByZeroError("Division by zero");
    return from_mpq(rational_class(n.as_integer_class(), d.as_integer_class()));
}

RCP<const Number> rational(long n, long d) {
    if (d == 0)
        throw DivisionByZeroError("Division by zero");
    // LONG_MIN / -1 overflows a long, and so does the remainder, so that pair is excluded first
    // and goes through big integers.
    if (!(n == LONG_MIN && d == -1) && n % d == 0)
        return integer(n / d);
    return Rational::from_mpq(rational_class(integer_class(n), integer_class(d)));
}

hash_t Rational::__hash__() const {
    hash_t h = hash_seed(SYMCORE_RATIONAL);
    hash_combine(h, detail::hash_integer_class(q_.get_num()));
    hash_combine(h, detail::hash_integer_class(q_.get_den()));
    return h;
}

bool Rational::__eq__(const Basic& o) const {
    return is_a<Rational>(o) && static_cast<const Rational&>(o).q_ == q_;
}

// `o` must be a Rational.
int Rational::compare(const Basic& o) const {
    int c = cmp(q_, down_cast<const Rational&>(o).q_);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

void Rational::accept(Visitor& v) const {
    v.visit(*this);
}

RCP<const Integer> Rational::get_num() const {
    return integer(q_.get_num());
}
RCP<const Integer> Rational::get_den() const {
    return integer(q_.get_den());
}

}  // namespace symcore
