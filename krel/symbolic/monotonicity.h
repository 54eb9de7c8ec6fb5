// Cheap proofs, without the integer set library, that an index expression strictly increases with a loop
// variable, and so that two accesses in different iterations of that loop never meet: the dependence
// distance computation asks these first. False only ever means "not proven".
#pragma once

#include <vector>

#include "krel/symbolic/assumptions.h"
#include "krel/symbolic/symbolic.h"

namespace krel::symbolic::maps {

// The affine test or, failing that, the power test.
bool is_monotonic(const Expression& expr, const Symbol& loop_variable, const Assumptions& assumptions);

// expr = c * v + rest, affine in v, with a coefficient c whose lower bound is a positive integer.
bool is_monotonic_affine(const Expression& expr, const Symbol& loop_variable, const Assumptions& assumptions);

// expr = v ** k for an integer k > 0 and a v shown to be non-negative.
bool is_monotonic_pow(const Expression& expr, const Symbol& loop_variable, const Assumptions& assumptions);

// Some position holds the same expression in a and b, built only from the loop variable and symbols that
// are constant where both accesses happen, and strictly increasing in the loop variable: accesses in two
// different iterations then differ in that position. Vectors of different lengths, and a symbol without
// an entry in a table, prove nothing.
bool is_disjoint_monotonic(const std::vector<Expression>& a, const std::vector<Expression>& b,
                           const Symbol& loop_variable, const Assumptions& assumptions_a,
                           const Assumptions& assumptions_b);

}  // namespace krel::symbolic::maps
