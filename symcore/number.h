// The abstract base of the numeric nodes (Integer, Rational, RealDouble, Infty, NaN) and their mixed
// arithmetic: exact with exact stays exact, a double operand gives a double, NaN absorbs.
#pragma once

#include "symcore/basic.h"

namespace symcore {

class Number : public Basic {
public:
    // is_zero, is_one and is_minus_one hold for exact values only (0.0 is not zero).
    virtual bool is_zero() const = 0;
    virtual bool is_one() const = 0;
    virtual bool is_minus_one() const = 0;
    virtual bool is_positive() const = 0;
    virtual bool is_negative() const = 0;
    virtual bool is_exact() const = 0;

    RCP<const Number> add(const Number& other) const;
    RCP<const Number> sub(const Number& other) const;
    RCP<const Number> mul(const Number& other) const;
    RCP<const Number> div(const Number& other) const;
    RCP<const Number> pow(const Number& other) const;
};

// Free forms on handles (the arithmetic of coefficients).
RCP<const Number> addnum(const RCP<const Number>& a, const RCP<const Number>& b);
RCP<const Number> subnum(const RCP<const Number>& a, const RCP<const Number>& b);
RCP<const Number> mulnum(const RCP<const Number>& a, const RCP<const Number>& b);
RCP<const Number> divnum(const RCP<const Number>& a, const RCP<const Number>& b);

}  // namespace symcore
