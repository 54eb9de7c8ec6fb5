// Canonical arithmetic on expressions and the deep expansion of products and powers of sums.
#pragma once

#include <cstddef>

#include "symcore/basic.h"
#include "symcore/constants.h"

namespace symcore {

RCP<const Basic> add(const RCP<const Basic>& a, const RCP<const Basic>& b);
RCP<const Basic> add(const vec_basic& terms);
// a + (-1)*b.
RCP<const Basic> sub(const RCP<const Basic>& a, const RCP<const Basic>& b);
RCP<const Basic> mul(const RCP<const Basic>& a, const RCP<const Basic>& b);
RCP<const Basic> mul(const vec_basic& factors);
RCP<const Basic> neg(const RCP<const Basic>& a);
// Exact division a * b**(-1): 7/2 is a Rational.
RCP<const Basic> div(const RCP<const Basic>& a, const RCP<const Basic>& b);
RCP<const Basic> pow(const RCP<const Basic>& a, const RCP<const Basic>& b);

// Multiplies out products and integer powers of sums through Add, Mul and Pow (arguments of functions,
// Max/Min, Ceiling and Booleans are left alone). Expansion is always deep; `deep` is kept for callers.
RCP<const Basic> expand(const RCP<const Basic>& e, bool deep = true);

// expand() that gives up, returning null, once multiplying out would form more than `term_products`
// products of two terms in all: (1 + n)**1000000 or (a + b + c + d)**64 is refused at a cost the budget
// bounds instead of being computed.
RCP<const Basic> expand_within(const RCP<const Basic>& e, size_t term_products);

}  // namespace symcore
