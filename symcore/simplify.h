// The core's simplification hook. The core keeps canonical forms only and rewrites nothing further:
// the integer rules of the layer above run before it, and returning the input keeps objects of
// function-symbol subclasses intact.
#pragma once

#include "symcore/basic.h"

namespace symcore {

// Facts about symbols are the layer above's; the core never looks at them, so the type stays opaque.
class Assumptions;

// Returns `e` itself. Never throws.
RCP<const Basic> simplify(const RCP<const Basic>& e, const Assumptions* assumptions = nullptr);

}  // namespace symcore
