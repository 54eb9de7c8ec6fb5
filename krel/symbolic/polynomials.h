// Polynomial and affine views of expressions: an expression read as a polynomial in chosen symbols, one
// polynomial expression divided by another, and an affine a*s + b split into its coefficient and offset.
// Loop, bound and delinearisation analyses build on these; every coefficient division is integer `div`.
#pragma once

#include <unordered_map>
#include <utility>

#include "krel/symbolic/symbolic.h"

namespace krel::symbolic {

// Null means: not a polynomial in the chosen symbols.
using Polynomial = symcore::RCP<const symcore::MExprPoly>;
// Exponent vector (one entry per variable, in variable order) and coefficient.
using LeadingTerm = std::pair<symcore::vec_int, Expression>;
// Symbol to coefficient; the constant term sits under affine_constant_key().
using AffineCoefficients =
    std::unordered_map<Symbol, Expression, symcore::RCPBasicHash, symcore::RCPBasicKeyEq>;

// The key of the constant term in AffineCoefficients, "__tavio_constant__" (a new symbol each call).
Symbol affine_constant_key();

// e as a polynomial in `symbols` (all of them variables of the result, occurring or not); null when some
// symbol occurs elsewhere than in sums, products and non-negative integer powers.
Polynomial polynomial(Expression e, const std::vector<Symbol>& symbols);

// The term with the lexicographically greatest exponent vector; ([], 0) for the empty polynomial.
LeadingTerm get_leading_term(const symcore::MExprPoly& poly);

// (quotient, remainder) with p = quotient * q + remainder. Never fails: when long division stops making
// progress (at most 100 steps, or the rest no longer shrinks) the undivided rest is in the remainder.
std::pair<Expression, Expression> polynomial_div(const Expression& p, const Expression& q);

// Every variable and the constant key mapped to its coefficient; empty when some term has degree above 1.
AffineCoefficients affine_coefficients(const Polynomial& poly);

// Solves y = a*s + b for s, writing y as s itself: div(s - b, a). Null when s has no entry or a is 0.
Expression affine_inverse(AffineCoefficients coefficients, Symbol s);

// e = coefficient * s + offset with an integer coefficient (non-zero, 64 bits) and an offset free of s.
struct AffineDecomposition {
    bool success = false;
    Expression coefficient;
    Expression offset;
};
AffineDecomposition affine_decomposition(const Expression& e, const Symbol& s);

// The value of s at which the affine e reaches `bound`: expand(bound - offset), divided by the coefficient
// with `div` when that is not 1; null unless the coefficient is at least 1. The quotient truncates toward
// zero; the caller decides which side of s it bounds, and `lower_bound` is not read.
Expression solve_affine_bound(const Expression& e, const Symbol& s, const Expression& bound,
                              bool lower_bound);

}  // namespace krel::symbolic
