// The validation rule for the IR's integer expressions (loop headers, conditions, subscripts, symbol
// assignments): generated code computes them with C's integer arithmetic, so an exact quotient or a
// non-integer number, which the analyses read exactly and the compiler truncates or computes in double,
// is refused, as is a power past the exponent limit (krel/symbolic/integer_expressions.h).
#pragma once

#include <string>

#include "krel/symbolic/integer_expressions.h"
#include "krel/symbolic/symbolic.h"

namespace krel {

// Throws InvalidKRELException "<what> <expression> <problem>".
[[noreturn]] void refuse_integer_expression(const std::string& what, const symbolic::Expression& expression,
                                            const std::string& problem);

// Refuses `expression` when it is no integer expression; what() names the element and its part
// ("StructuredLoop #3: Initialization expression") and is called only then, so that validating a
// program builds no message.
template <class What>
void validate_integer_expression(const symbolic::Expression& expression, const What& what) {
    std::string problem = symbolic::integer_expression_problem(expression);
    if (!problem.empty()) {
        refuse_integer_expression(what(), expression, problem);
    }
}

}  // namespace krel
