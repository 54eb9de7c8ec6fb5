// The shared constants (zero, one, minus_one, two, Inf, NegInf, ComplexInf, Nan, boolTrue, boolFalse) for
// every header whose functions read them. An inline variable is initialised, in each unit that defines it,
// before the statics that follow its definition there; a unit that builds an expression in a static
// initialiser thus finds the constants set, whatever the order in which the units are initialised.
#pragma once

#include "symcore/infinity.h"
#include "symcore/integer.h"
#include "symcore/logic.h"
#include "symcore/nan.h"
