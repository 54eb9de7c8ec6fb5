// What makes an expression unfit to stand for an integer value in generated code. The symbolic layer
// divides exactly (n/2 is a half of n), while the code the IR prints divides integers with truncation, so a
// bound, stride, subscript, size or condition that holds an exact quotient means one thing to the analyses
// and another to the compiled program, and a non-integer number prints as a double. Integer quotients are
// written idiv(a, b) and remainders imod(a, b).
#pragma once

#include <string>

#include "krel/symbolic/symbolic.h"

namespace krel::symbolic {

// The largest exponent of a power in an integer expression. Any base other than -1, 0 and 1 overflows
// 64 bits long before it, and every expansion an analysis makes grows with the exponent.
inline constexpr long max_integer_exponent = 64;

// Empty when e may stand for an integer value; otherwise what keeps it from it, for a message: "holds the
// inexact division n/2 (...)" for a non-integer number or a negative power, "holds the power x**65,
// whose exponent is above the limit of 64" past max_integer_exponent. The first offending part in the
// order of the arguments is named.
std::string integer_expression_problem(const Expression& e);

// integer_expression_problem() of a text's expression, and besides "holds the division by zero
// idiv(n, 0)" for an idiv or imod by the constant 0: a text may not ask for one, while a rewrite may
// leave one where it is never evaluated (the index of a collapsed nest of no iteration).
std::string integer_text_problem(const Expression& e);

// parse() for the text of an integer expression (a bound, stride, subscript, size or condition): refuses,
// with a Traced<std::invalid_argument> naming the text and the part, a text whose integer_expression_problem
// is not empty at any division or power as written, before the canonical product can hide it ((n/2)*2 is
// n, and n/2*2 is not n in C), or a division by zero ("n/0"). Other failures are parse()'s.
Expression parse_integer_expression(const std::string& text);

}  // namespace krel::symbolic
