// What the symbolic passes prove before they rewrite: that a condition holds, or that an expression is
// not negative, for every value of its symbols that the assumptions allow. A "no" means "not shown",
// never "false"; the bound analysis decides, and only comparisons, conjunctions and constants are read.
#pragma once

#include "krel/symbolic/assumptions.h"
#include "krel/symbolic/symbolic.h"

namespace krel::passes {

bool provably_holds(const symbolic::Condition& condition, const symbolic::Assumptions& assumptions);
bool provably_non_negative(const symbolic::Expression& e, const symbolic::Assumptions& assumptions);

}  // namespace krel::passes
