// The normaliser of index arithmetic, loop bounds, extents and conditions (callers usually apply it as
// simplify(expand(e))): one recursive pass of a few rules for the integer functions and for maxima and
// minima, everything else handed to symcore's simplify. Plus an upper estimate free of minima where it can.
#pragma once

#include "krel/symbolic/symbolic.h"

namespace krel::symbolic {

// Rules, by class of e (one pass, the result is not simplified again):
// - l < r and l <= r: both sides simplified, the relation rebuilt (it may decide to a constant);
// - max and min: arguments simplified, those differing only by an integer offset merged;
// - a sum with a maximum among its summands: the sum moved inside, x + max(a, b) = max(x + a, x + b);
// - "idiv", "imod", "iabs" of integer constants fold with truncating semantics, idiv(b*x, b) = x, and
//   idiv(a, b) = 0 where 0 <= a < b is decided; "zext_i64" of a known non-negative value is dropped.
// Division by zero, constants beyond 64 bits and everything else stay as they are.
Expression simplify(Expression e);

// An expression at least as large as e with fewer minima and maxima, for trip counts and tile extents
// that must be integers: a minimum gives way to its largest constant argument and to its arguments merged
// by offset, and a sum containing a minimum is moved inside it first. A maximum is only merged by offset,
// except under a negative coefficient, where its largest constant argument replaces it (x - max(0, t)
// becomes x). A product of several symbolic factors is left alone.
Expression overapproximate(Expression e);

// Whether e is a finite integer for every integer value of its symbols, as a parameter that becomes part
// of a loop header must be: built from symbols, integers of at most 64 signed bits and the IR's integer
// functions ("idiv", "imod", "iabs", the width changes and sizes, over such expressions) by sums,
// products with integer coefficients, non-negative integer powers, minima and maxima. An infinity, NaN,
// fraction, double, relation or truth value anywhere in it makes it none.
bool is_finite_integer_expression(Expression e);

}  // namespace krel::symbolic
