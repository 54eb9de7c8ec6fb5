// Structural queries: the symbols of an expression, whether it uses one, the subexpressions of given
// classes, and the split into numerator and denominator.
#pragma once

#include "symcore/basic.h"
#include "symcore/constants.h"

namespace symcore {

// The Symbols occurring anywhere in b (function arguments, relation sides, Boolean operands included).
set_basic free_symbols(const Basic& b);
// Whether a Symbol equal to x occurs anywhere in b.
bool has_symbol(const Basic& b, const Basic& x);

namespace detail {
using atom_predicate = bool (*)(const Basic&);
set_basic collect_atoms(const Basic& b, atom_predicate keep);
template <class... Ts> bool is_one_of(const Basic& b) {
    return (... || (dynamic_cast<const Ts*>(&b) != nullptr));
}
}  // namespace detail

// Each distinct subexpression of b reached through get_args, b included, whose class is or derives from
// one of Ts.
template <class... Ts> set_basic atoms(const Basic& b) {
    return detail::collect_atoms(b, &detail::is_one_of<Ts...>);
}

// x = numer / denom without expanding: sums are brought over a common denominator.
void as_numer_denom(const RCP<const Basic>& x, const Ptr<RCP<const Basic>>& numer,
                    const Ptr<RCP<const Basic>>& denom);

}  // namespace symcore
