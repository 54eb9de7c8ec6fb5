// Exact evaluation of an expression at integer symbol values, for brute-force checks in tests: numbers are
// exact rationals, Booleans 0 or 1, function symbols are evaluated through the caller's table.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "symcore/basic.h"

namespace symcore {

using SymbolValues = std::map<std::string, integer_class>;
using FunctionTable =
    std::map<std::string, std::function<rational_class(const std::vector<rational_class>&)>>;

// Throws SymEngineException for an unknown symbol or function, infinities, NaN, a power without an exact
// rational value, and DivisionByZeroError for a zero denominator.
rational_class evaluate(const Basic& e, const SymbolValues& values, const FunctionTable& functions = {});

}  // namespace symcore
