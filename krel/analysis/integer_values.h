// Whether an expression of a program stands for an integer wherever it is evaluated. The analyses read a
// comparison of integers i < x as i <= x - 1 and put its symbols into integer sets; for a floating-point x
// that reading is wrong (i < 2.5 holds for i = 2, i <= 1.5 does not), so they draw such facts only from
// comparisons this answers yes for.
#pragma once

#include "krel/ir/function.h"
#include "krel/symbolic/symbolic.h"

namespace krel::analysis {

// Every container the expression reads is an integer (or Boolean) scalar, or a reference to one, and every
// number in it is an integer. A name that is no container (the IR's own symbols) counts as an integer; a
// floating-point or pointer container and a non-integer number (2.5, 1/2) do not.
bool integer_valued(const Function& function, const symcore::Basic& e);

}  // namespace krel::analysis
