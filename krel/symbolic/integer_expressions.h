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

// How a caller that knows the program reads the names of an integer expression.
class IntegerNames {
public:
    enum class Kind { integer, floating, undeclared };
    virtual Kind kind(const symcore::Symbol& name) const = 0;

protected:
    ~IntegerNames() = default;
};

// Where an expression stands. A value (a loop header, subscript, symbol assignment or size) holds
// integers only. A condition may also compare floating-point values: a relation with a floating-point
// name on one side (x < 0.5, i < x) compares reals, and only its integer functions (idiv, imod, ...) must
// have integer arguments.
enum class IntegerPlace { value, condition };

// Empty when e may stand for an integer value; otherwise what keeps it from it, for a message: "holds the
// inexact division n/2 (...)" for a rational number or a negative power, "holds the power x**65,
// whose exponent is above the limit of 64" past max_integer_exponent, "holds the floating-point number
// 0.5 ...", "holds the integer 9223372036854775808, which is outside the signed 64-bit range" (C has no
// literal for it), "holds the call foo(n), and foo is no function of integer expressions (...)" for a
// call that generated code does not compute (a function outside the IR's vocabulary, one of it with
// another number of arguments, a sizeof of no type, dynamic_sizeof), and with `names` "holds the
// floating-point container x ..." or "holds the name M, which is no container of the program". The first
// offending part in the order of the arguments is named. Without `names` every name counts as an integer.
std::string integer_expression_problem(const Expression& e, const IntegerNames* names = nullptr,
                                       IntegerPlace place = IntegerPlace::value);

// integer_expression_problem() of a text's expression, and besides "holds the division by zero
// idiv(n, 0)" for an idiv or imod by the constant 0: a text may not ask for one, while a rewrite may
// leave one where it is never evaluated (the index of a collapsed nest of no iteration).
std::string integer_text_problem(const Expression& e, const IntegerNames* names = nullptr,
                                 IntegerPlace place = IntegerPlace::value);

// "holds the division by zero idiv(n, 0)" for the first idiv or imod by the constant 0 (what a zero
// divisor simplified to, idiv(n, n - n), too), empty when there is none: what a text read from a
// document or a replay may not ask for, whatever else its place allows.
std::string zero_divisor_problem(const Expression& e);

// integer_text_problem() of what a text computes at one of its divisions or powers, without the rules for
// numbers and names, which the text's result answers (2**63 - 1 is read through 2**63).
std::string integer_step_problem(const Expression& step);

// parse() for the text of an integer expression (a bound, stride, subscript, size or condition): refuses,
// with a Traced<std::invalid_argument> naming the text and the part, a text whose integer_text_problem
// is not empty, judging every division and power as written, before the canonical product can hide it
// ((n/2)*2 is n, and n/2*2 is not n in C), or a division by zero ("n/0"); and a text that spells an
// operation as Python or C would, naming what to write: "^" (a power here, exclusive or in Python and C:
// ** is the power), "//" and "%" (idiv and imod), the words and, or, not (&, |, ~; C++ reserves them, so
// they are never names) and a chain of comparisons (1 < i < 5, which fails to read). Other failures are
// parse()'s.
Expression parse_integer_expression(const std::string& text, const IntegerNames* names = nullptr,
                                    IntegerPlace place = IntegerPlace::value);

}  // namespace krel::symbolic
