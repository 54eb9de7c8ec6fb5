// Symbolic expressions checked by running them: one function per expression in one program, compiled as
// C++ or C from an extension's texts, run over a grid of 64-bit points and compared with the exact value
// that symcore's evaluator gives with the IR's integer functions. The extension's function must hold the
// 64-bit scalars a, b, c and d.
#pragma once

#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "generated_code.h"
#include "krel/codegen/language_extensions/language_extension.h"
#include "krel/symbolic/symbolic.h"
#include "krel/testing/integer_functions.h"
#include "symcore/functions.h"
#include "symcore/logic.h"
#include "symcore/testing/evaluate.h"

namespace krel::codegen::testing {

// The name has to be one that the extension can print and that integer_functions() can evaluate,
// because the comparison needs both sides.
inline symbolic::Expression integer_call(const std::string& name, const symcore::vec_basic& args) {
    return symcore::function_symbol(name, args);
}

// The nonzero symbol is pasted into the program as a C condition, so it must be one of the
// parameters a to d; null means that no point is left out.
struct EvaluatedRow {
    symbolic::Expression expression;
    const char* nonzero;  // a symbol the expression divides by: points where it is 0 are left out
};

// A row's position links its function, its output line and its expected value. Outside the
// truncations, a new row must keep its intermediate results within 64 bits over the grid, because
// the expected value is exact while the program computes in int64_t.
inline std::vector<EvaluatedRow> evaluated_rows() {
    const auto a = symbolic::symbol("a");
    const auto b = symbolic::symbol("b");
    const auto c = symbolic::symbol("c");
    const auto d = symbolic::symbol("d");
    // Large enough to leave the 64-bit range: at a = 11 its square is about 1.21e20, above the
    // limit of about 9.22e18, and the truncation must still get the right low 32 bits. At a = 1
    // the sum with 2147483647 is 3147483654, past the 32-bit range.
    const auto big = symcore::mul(a, symbolic::integer(1000000007));
    // C and C++ have no negative literals: -9223372036854775808 is a minus before a number that no
    // signed 64-bit type holds, so the extension has to spell this value in another way.
    const auto int64_min = symbolic::integer(std::numeric_limits<long>::min());
    // 1 for an odd a, else 0: -2^63 times it stays in range.
    const auto odd_a = integer_call("iabs", {integer_call("imod", {a, symbolic::integer(2)})});
    return {
        {symcore::add(symcore::mul(symbolic::integer(3), a), symcore::sub(b, symbolic::integer(7))), nullptr},
        {symcore::mul(symbolic::integer(-2), symcore::add(a, symcore::mul(b, c))), nullptr},
        {symcore::sub(symcore::mul(a, b), symcore::mul(c, d)), nullptr},
        {integer_call("idiv", {a, b}), "b"},
        {integer_call("imod", {a, b}), "b"},
        {integer_call("idiv", {symcore::add(a, symcore::mul(c, d)), b}), "b"},
        {symcore::add(integer_call("imod", {symcore::mul(a, c), b}), symbolic::integer(1)), "b"},
        {integer_call("iabs", {symcore::sub(a, b)}), nullptr},
        {symcore::mul(symbolic::integer(2), integer_call("iabs", {c})), nullptr},
        {symbolic::zext_i64(symcore::sub(a, b)), nullptr},
        {symbolic::trunc_i32(symcore::mul(big, big)), nullptr},
        {symbolic::trunc_i32(symcore::add(big, symbolic::integer(2147483647))), nullptr},
        {symcore::min({a, b}), nullptr},
        {symcore::min({a, b, c}), nullptr},
        {symcore::min({a, b, c, d}), nullptr},
        {symcore::max({a, b}), nullptr},
        {symcore::max({a, symcore::mul(symbolic::integer(2), b), c}), nullptr},
        {symcore::max({a, b, c, symcore::neg(d)}), nullptr},
        {symcore::add(symcore::min({a, symbolic::integer(3)}), symcore::max({b, symbolic::integer(-2), c})),
         nullptr},
        {symcore::pow(a, symbolic::integer(2)), nullptr},
        {symcore::pow(symcore::add(a, b), symbolic::integer(2)), nullptr},
        {symcore::pow(a, symbolic::integer(3)), nullptr},
        {symcore::mul(b, symcore::pow(c, symbolic::integer(4))), nullptr},
        {symcore::pow(a, integer_call("iabs", {c})), nullptr},
        {symcore::Eq(a, b), nullptr},
        {symcore::Ne(symcore::add(a, symbolic::integer(1)), c), nullptr},
        {symcore::Lt(a, b), nullptr},
        {symcore::Le(c, d), nullptr},
        {symcore::logical_and({symcore::Lt(a, b), symcore::Le(c, d), symcore::Ne(a, d)}), nullptr},
        {symcore::logical_or({symcore::Lt(a, symbolic::integer(0)), symcore::Eq(b, c)}), nullptr},
        {symcore::boolTrue, nullptr},
        // The 64-bit limits, -2^63 as a number, a sum's constant and a coefficient.
        {symcore::Lt(int64_min, a), nullptr},
        {symcore::Le(a, symbolic::integer(std::numeric_limits<long>::max())), nullptr},
        {symcore::max({a, int64_min}), nullptr},
        {symcore::add(int64_min, integer_call("iabs", {a})), nullptr},
        {symcore::mul(int64_min, odd_a), nullptr},
        {symcore::add(symcore::mul(int64_min, odd_a), integer_call("iabs", {b})), nullptr},
    };
}

// The harness is plain C, so that it is the same program in both dialects.
inline void expect_evaluated_expressions_match(LanguageExtension& extension, Dialect dialect) {
    // Both signs, so that division and remainder meet all sign combinations, and 0 for the points
    // left out. Nine values in four variables make 6561 points, and the largest power, 11 to the
    // 11th, is 285311670611 and fits.
    const std::vector<long> grid = {-11, -7, -2, -1, 0, 1, 3, 5, 11};
    const auto rows = evaluated_rows();
    std::ostringstream source;
    for (std::size_t k = 0; k < rows.size(); ++k) {
        source << "static int64_t e" << k << "(int64_t a, int64_t b, int64_t c, int64_t d) {\n    return "
               << extension.expression(rows[k].expression) << ";\n}\n";
    }
    // The results go to the file named by the last argument, apart from anything printed on
    // standard output.
    source << "int main(int argc, char** argv) {\n    FILE* out = fopen(argv[argc - 1], \"w\");\n"
           << "    const int64_t grid[] = {";
    for (const long v : grid) {
        source << v << ", ";
    }
    // The nesting, a outermost and d innermost, must match the comparison loops below, since the
    // output lines carry no coordinates.
    source << "};\n    const size_t n = sizeof grid / sizeof grid[0];\n"
           << "    for (size_t ia = 0; ia < n; ++ia) for (size_t ib = 0; ib < n; ++ib)\n"
           << "    for (size_t ic = 0; ic < n; ++ic) for (size_t id = 0; id < n; ++id) {\n"
           << "        const int64_t a = grid[ia], b = grid[ib], c = grid[ic], d = grid[id];\n";
    for (std::size_t k = 0; k < rows.size(); ++k) {
        // A point left out still writes a line, "-", so that the reader stays in step. The `else`
        // ends this text and governs the fprintf that the next statement writes; nothing may come
        // between them.
        if (rows[k].nonzero != nullptr) {
            source << "        if (" << rows[k].nonzero << " == 0) fprintf(out, \"-\\n\"); else\n";
        }
        // The cast fits %lld whatever type int64_t is on the platform. Comparisons arrive as 0 or
        // 1 through the function's return type.
        source << "        fprintf(out, \"%lld\\n\", (long long) e" << k << "(a, b, c, d));\n";
    }
    // A write that fails as late as the closing flush still gives a non-zero exit status.
    source << "    }\n    return fclose(out) == 0 ? 0 : 1;\n}\n";

    std::istringstream results(GeneratedCode(dialect).run(source.str()));
    const auto functions = krel::testing::integer_functions();
    std::size_t compared = 0;
    for (const long a : grid) {
        for (const long b : grid) {
            for (const long c : grid) {
                for (const long d : grid) {
                    const symcore::SymbolValues values = {{"a", a}, {"b", b}, {"c", c}, {"d", d}};
                    for (const auto& row : rows) {
                        std::string line;
                        // A missing line means that the output ended early. The assertion leaves
                        // this function at once, as later lines could no longer be matched to
                        // their rows.
                        ASSERT_TRUE(std::getline(results, line));
                        if (line == "-") {
                            continue;
                        }
                        // The evaluator works in exact rationals. A whole number prints without a
                        // denominator and can equal the line; a fraction prints as p/q and never
                        // does.
                        const mpq_class expected = symcore::evaluate(*row.expression, values, functions);
                        ASSERT_EQ(line, expected.get_str())
                            << extension.expression(row.expression) << " at a=" << a << " b=" << b
                            << " c=" << c << " d=" << d;
                        ++compared;
                    }
                }
            }
        }
    }
    // Without this the check would also pass if there were no rows or if all points had been left
    // out.
    EXPECT_GT(compared, 0u);
}

}  // namespace krel::codegen::testing
