// The normaliser of index arithmetic, loop bounds, extents and conditions (callers usually apply it as
// simplify(expand(e))): one recursive pass of a few rules for the integer functions and for maxima and
// minima, everything else handed to symcore's simplify. Plus a heuristic that drops minima and maxima.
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

// e with its minima and maxima replaced by a single term, for approximate counts and extents (not a bound
// in either direction): a constant argument wins (the largest one), else arguments that differ by an
// integer offset merge to the largest; a sum containing a minimum is moved inside it first.
Expression overapproximate(Expression e);

}  // namespace krel::symbolic
