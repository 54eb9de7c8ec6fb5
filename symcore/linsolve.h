// Solves small linear systems with symbolic coefficients, for the access-pattern derivations above
// (solving one index expression for loop variables).
#pragma once

#include "symcore/basic.h"
#include "symcore/constants.h"

namespace symcore {

// Solves eqs[i] = 0 for `syms` by Gauss-Jordan elimination over expressions and returns one expanded
// value per symbol, in the order of `syms`. The solution is generic: it holds where the symbolic pivots
// are non-zero. Throws SymEngineException when the counts differ, when an equation is not affine in the
// symbols, or when there is no unique solution.
vec_basic linsolve(const vec_basic& eqs, const vec_sym& syms);

}  // namespace symcore
