// Internal to symcore: the builders of canonical sums and products that arithmetic, expansion and
// substitution share, and the numeric helpers behind them. Not part of the public interface.
#pragma once

#include <utility>
#include <vector>

#include "symcore/add.h"
#include "symcore/integer.h"
#include "symcore/mul.h"

namespace symcore::detail {

// Exact numbers that arithmetic builds are at most this many bits (numerator or denominator, whichever
// is larger): a power past it stays a Pow, a product past it keeps its factors apart (a hostile
// 10**2000000000, or a product of many large powers, must not exhaust memory or time). Only literals
// may be larger, and their size is that of the text.
constexpr unsigned long kMaxExactPowerBits = 1ul << 22;

// The size in bits of an exact number as kMaxExactPowerBits counts it.
size_t exact_bits(const Number& n);
// a * b can be formed without looking: an inexact operand, a unit, or exact sizes that add up to at most
// the limit.
bool product_surely_fits(const Number& a, const Number& b);

// The power a**b of two numbers when it is a number, else null (the caller keeps a Pow).
RCP<const Number> pow_number(const Number& a, const Number& b);
RCP<const Number> neg_number(const Number& a);
// The number's value compared with b's: -1, 0, 1 (both must be real: no NaN, no zoo).
int compare_values(const Number& a, const Number& b);

// Accumulates coef + sum of c_i * t_i and produces the canonical sum.
class SumBuilder {
public:
    SumBuilder() : coef_(zero) {}
    explicit SumBuilder(RCP<const Number> coef) : coef_(std::move(coef)) {}

    // Adds c * term, for any term (numbers, products, sums included).
    void add(const RCP<const Number>& c, const RCP<const Basic>& term);
    void add(const RCP<const Basic>& term) { add(one, term); }
    void add_number(const RCP<const Number>& n);
    // The terms of an existing sum, each scaled by c.
    void add_sum(const RCP<const Number>& c, const Add& s);
    RCP<const Basic> build();

private:
    void push(RCP<const Number> c, RCP<const Basic> key);
    // c * v * key, or the number c * v for a null key.
    void push_scaled(const RCP<const Number>& c, const RCP<const Number>& v, const RCP<const Basic>& key);
    // Rebuilds the terms whose key holds number factors as the product builder makes them; true when
    // one changed.
    bool settle_number_terms();
    RCP<const Number> coef_;
    Add::dict_type terms_;
};

// Accumulates coef * product of b_i**e_i and produces the canonical product.
class ProductBuilder {
public:
    ProductBuilder() : coef_(one) {}

    // Multiplies by any expression.
    void mul(const RCP<const Basic>& factor);
    // Multiplies by base**exp (exp non-null), decomposing products and powers of the base as needed.
    void mul_power(const RCP<const Basic>& base, const RCP<const Basic>& exp);
    void mul_number(const RCP<const Number>& n);
    RCP<const Basic> build();

private:
    // Settles the exact numbers (coefficient, pending_ and the number factors with Integer exponents):
    // into the coefficient when they fit, else into as few factors as the limit allows.
    void settle_numbers(Mul::dict_type& number_factors);

    RCP<const Number> coef_;
    Mul::dict_type factors_;
    // Exact numbers that the coefficient could not take on the spot.
    std::vector<RCP<const Number>> pending_;
};

// A key of a sum whose product holds a number factor (a power past the limit, or numbers kept apart).
bool has_number_factor(const Basic& key);
// (coefficient, key) of a term of a sum: 3*x*y gives (3, x*y), x gives (1, x).
std::pair<RCP<const Number>, RCP<const Basic>> as_coef_term(const RCP<const Basic>& term);
// c * key as a product node, for a key of a canonical sum.
RCP<const Basic> scaled_key(const RCP<const Number>& c, const RCP<const Basic>& key);
// (base, exponent) of a factor of a product: x**2 gives (x, 2), x gives (x, 1).
std::pair<RCP<const Basic>, RCP<const Basic>> as_base_exp(const RCP<const Basic>& factor);

}  // namespace symcore::detail
