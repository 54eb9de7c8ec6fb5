// The IR's integer functions with C's truncating semantics, as a function table for symcore's exact
// evaluator: brute-force tests compare what the symbolic layer builds or folds against real integer
// arithmetic. Arguments that are not integers, and division by zero, throw.
#pragma once

#include <gmpxx.h>

#include <stdexcept>
#include <vector>

#include "symcore/errors.h"
#include "symcore/testing/evaluate.h"

namespace krel::testing {

inline mpz_class integer_argument(const mpq_class& value) {
    if (value.get_den() != 1) {
        throw std::invalid_argument("integer function applied to a fraction");
    }
    return value.get_num();
}

// a / b rounded toward zero.
inline mpz_class truncating_div(const mpz_class& a, const mpz_class& b) {
    if (b == 0) {
        throw symcore::DivisionByZeroError("Division by zero");
    }
    mpz_class q;
    mpz_tdiv_q(q.get_mpz_t(), a.get_mpz_t(), b.get_mpz_t());
    return q;
}

// a - b * truncating_div(a, b): the sign of a.
inline mpz_class truncating_mod(const mpz_class& a, const mpz_class& b) {
    return a - b * truncating_div(a, b);
}

// "idiv", "imod" and "iabs".
inline symcore::FunctionTable integer_functions() {
    symcore::FunctionTable table;
    table["idiv"] = [](const std::vector<mpq_class>& args) {
        return mpq_class(truncating_div(integer_argument(args.at(0)), integer_argument(args.at(1))));
    };
    table["imod"] = [](const std::vector<mpq_class>& args) {
        return mpq_class(truncating_mod(integer_argument(args.at(0)), integer_argument(args.at(1))));
    };
    table["iabs"] = [](const std::vector<mpq_class>& args) {
        return mpq_class(abs(args.at(0)));
    };
    return table;
}

}  // namespace krel::testing
