// Taking expressions apart algebraically: `factor` turns an expanded sum back into a product (integer
// content, sign, powers of a symbol, linear factors with integer roots, the square of a linear factor),
// as delinearisation needs for strides that share an index; `inverse` solves an affine expression for one
// of its symbols.
#pragma once

#include "krel/symbolic/symbolic.h"

namespace krel::symbolic {

// An expression equal in value to e, factored where the search succeeds; e itself when nothing is found.
// A sum is read as a polynomial of degree 2 to 20 in the first of its symbols (in set order) whose
// coefficients are 64-bit integers, possibly after dividing out one common symbolic factor.
Expression factor(Expression e);

// For e = a*s + b: idiv(s - b, a), with s standing for the value of e. Null when e is not affine in s or
// does not depend on it.
Expression inverse(Expression e, Symbol s);

}  // namespace krel::symbolic
