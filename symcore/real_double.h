// Finite double-precision numbers. An infinite result becomes an Infty, a NaN result becomes Nan.
#pragma once

#include "symcore/number.h"

namespace symcore {

class RealDouble : public Number {
public:
    static const TypeID type_code_id = SYMCORE_REAL_DOUBLE;

    // `d` must be finite; use real_double otherwise.
    explicit RealDouble(double d);

    TypeID get_type_code() const override { return type_code_id; }
    hash_t __hash__() const override;
    bool __eq__(const Basic& o) const override;
    int compare(const Basic& o) const override;
    vec_basic get_args() const override { return {}; }
    void accept(Visitor& v) const override;

    bool is_zero() const override { return false; }
    bool is_one() const override { return false; }
    bool is_minus_one() const override { return false; }
    bool is_positive() const override { return d_ > 0; }
    bool is_negative() const override { return d_ < 0; }
    bool is_exact() const override { return false; }

    double as_double() const noexcept { return d_; }

private:
    double d_;
};

// A RealDouble for a finite d, else the matching infinity or Nan.
RCP<const Number> real_double(double d);

}  // namespace symcore
