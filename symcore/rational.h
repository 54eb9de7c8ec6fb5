// Exact fractions in lowest terms with a denominator of at least 2; anything else is an Integer.
#pragma once

#include "symcore/integer.h"

namespace symcore {

class Rational : public Number {
public:
    static const TypeID type_code_id = SYMCORE_RATIONAL;

    // `q` must be canonical with a denominator >= 2; use Rational::from_mpq otherwise.
    explicit Rational(rational_class q);

    // Canonicalises q and gives an Integer when its denominator is 1.
    static RCP<const Number> from_mpq(rational_class q);
    // n/d; d = 0 throws DivisionByZeroError.
    static RCP<const Number> from_two_ints(const Integer& n, const Integer& d);

    TypeID get_type_code() const override { return type_code_id; }
    hash_t __hash__() const override;
    bool __eq__(const Basic& o) const override;
    int compare(const Basic& o) const override;
    vec_basic get_args() const override { return {}; }
    void accept(Visitor& v) const override;

    bool is_zero() const override { return false; }
    bool is_one() const override { return false; }
    bool is_minus_one() const override { return false; }
    bool is_positive() const override { return sgn(q_) > 0; }
    bool is_negative() const override { return sgn(q_) < 0; }
    bool is_exact() const override { return true; }

    RCP<const Integer> get_num() const;
    RCP<const Integer> get_den() const;
    const rational_class& as_rational_class() const noexcept { return q_; }

private:
    rational_class q_;
};

// n/d in lowest terms (an Integer when d divides n); d = 0 throws DivisionByZeroError "Division by zero".
RCP<const Number> rational(long n, long d);

}  // namespace symcore
