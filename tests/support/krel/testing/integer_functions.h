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

// The value modulo 2^bits, read as a signed integer of that width (two's complement).
inline mpz_class wrap_signed(const mpz_class& value, unsigned bits) {
    mpz_class modulus;
    mpz_ui_pow_ui(modulus.get_mpz_t(), 2, bits);
    mpz_class low;
    mpz_fdiv_r(low.get_mpz_t(), value.get_mpz_t(), modulus.get_mpz_t());
    return low >= modulus / 2 ? mpz_class(low - modulus) : low;
}

// "idiv", "imod", "iabs", and the width casts as generated code applies them to 64-bit values:
// "zext_i64" keeps the 64-bit value, "trunc_i32" keeps its low 32 bits as a signed value.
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
    table["zext_i64"] = [](const std::vector<mpq_class>& args) {
        return mpq_class(wrap_signed(integer_argument(args.at(0)), 64));
    };
    table["trunc_i32"] = [](const std::vector<mpq_class>& args) {
        return mpq_class(wrap_signed(integer_argument(args.at(0)), 32));
    };
    return table;
}

}  // namespace krel::testing
