// The validation rule for the IR's integer expressions (loop headers, conditions, subscripts, symbol
// assignments): generated code computes them with C's integer arithmetic, so an exact quotient or a
// non-integer number, which the analyses read exactly and the compiler truncates or computes in double,
// is refused, as is a power past the exponent limit (krel/symbolic/integer_expressions.h), a
// floating-point container where an integer is computed, and a name that no container declares.
#pragma once

#include <string>

#include "krel/symbolic/integer_expressions.h"
#include "krel/symbolic/symbolic.h"

namespace krel {

class Function;

// The names of `function` as its integer expressions read them: a floating-point scalar container is
// floating, every other container and the IR's own symbols (the null pointer, the GPU index symbols) are
// integers, any other name is `other` (undeclared, or integer for a program still being built).
class ContainerNames final : public symbolic::IntegerNames {
public:
    explicit ContainerNames(const Function& function, Kind other = Kind::undeclared)
        : function_(function), other_(other) {}
    Kind kind(const symcore::Symbol& name) const override;

private:
    const Function& function_;
    Kind other_;
};

// Throws InvalidKRELException "<what> <expression> <problem>".
[[noreturn]] void refuse_integer_expression(const std::string& what, const symbolic::Expression& expression,
                                            const std::string& problem);

// Refuses `expression` when it is no integer expression of `function` at `place`; what() names the
// element and its part ("StructuredLoop #3: Initialization expression") and is called only then, so that
// validating a program builds no message.
template <class What>
void validate_integer_expression(const Function& function, const symbolic::Expression& expression,
                                 symbolic::IntegerPlace place, const What& what) {
    const ContainerNames names(function);
    std::string problem = symbolic::integer_expression_problem(expression, &names, place);
    if (!problem.empty()) {
        refuse_integer_expression(what(), expression, problem);
    }
}

}  // namespace krel
