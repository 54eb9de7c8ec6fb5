// The C++ text of symbolic expressions: exact texts for every kind the IR holds, and an end-to-end check
// that compiles one function per expression, runs it over a grid of 64-bit points and compares with the
// exact value that symcore's evaluator gives with the IR's integer functions.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "generated_code.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/codegen/language_extensions/cpp_language_extension.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/ir/types/structure.h"
#include "krel/symbolic/size_of_type_function.h"
#include "krel/testing/integer_functions.h"
#include "symcore/functions.h"
#include "symcore/logic.h"
#include "symcore/rational.h"
#include "symcore/testing/evaluate.h"

namespace krel::codegen {
namespace {

using symbolic::Expression;
using symbolic::integer;
using symbolic::symbol;
using types::PrimitiveType;

Expression pw(Expression base, Expression exp) {
    return symcore::pow(base, exp);
}
Expression fn(const std::string& name, const symcore::vec_basic& args) {
    return symcore::function_symbol(name, args);
}

// Symbols a to d and i, n as 64-bit scalars, p a pointer, g an external, gp an external pointer.
class CppPrinterTest : public ::testing::Test {
protected:
    CppPrinterTest() : builder_("f", FunctionType_CPU), extension_(builder_.subject(), "") {
        for (const char* name : {"a", "b", "c", "d", "i", "n", "x"}) {
            builder_.add_container(name, types::Scalar(PrimitiveType::Int64), true);
        }
        builder_.add_container("p", types::Pointer(types::Scalar(PrimitiveType::Float)), true);
        builder_.add_external("g", types::Scalar(PrimitiveType::Int32), LinkageType_External);
        builder_.add_external("gp", types::Pointer(types::Scalar(PrimitiveType::Float)), LinkageType_External);
        builder_.add_structure("Point", false).add_member(types::Scalar(PrimitiveType::Int32));
    }

    std::string print(Expression e) { return extension_.expression(e); }

    builder::StructuredKRELBuilder builder_;
    CPPLanguageExtension extension_;
};

TEST_F(CppPrinterTest, Texts) {
    const auto a = symbol("a");
    const auto b = symbol("b");
    const auto c = symbol("c");
    const auto d = symbol("d");
    const auto x = symbol("x");
    const auto p = symbol("p");
    const std::string p_cast = "(reinterpret_cast<uintptr_t>(p))";
    const auto relation_a = symcore::Lt(a, b);
    const auto relation_c = symcore::Le(c, d);
    const auto relation_e = symcore::Eq(a, c);
    struct Row {
        Expression expression;
        std::string text;
    };
    const Row rows[] = {
        {symcore::boolTrue, "true"},
        {symcore::boolFalse, "false"},
        {symbolic::__nullptr__(), "(reinterpret_cast<uintptr_t>(nullptr))"},
        {symbol("g"), "(reinterpret_cast<uintptr_t>(&g))"},
        {symbol("gp"), "(reinterpret_cast<uintptr_t>(&gp))"},
        {p, p_cast},
        {symbol("i"), "i"},
        {symbol("threadIdx.x"), "threadIdx.x"},
        {symbol("unknown_size"), "unknown_size"},
        {symcore::Eq(p, symbolic::__nullptr__()), "(" + p_cast + " == (reinterpret_cast<uintptr_t>(nullptr)))"},
        {symcore::Ne(a, integer(0)), "(a != 0)"},
        {pw(x, integer(2)), "((x) * (x))"},
        {pw(x, integer(3)), "__tavio_sym_pow(x, 3)"},
        {pw(x, symcore::rational(1, 2)), "sqrt(x)"},
        {pw(x, symcore::rational(1, 3)), "cbrt(x)"},
        {pw(x, integer(-1)), "__tavio_sym_pow(x, -1)"},
        {pw(x, a), "__tavio_sym_pow(x, a)"},
        {symcore::mul(a, pw(x, integer(2))), "a*((x) * (x))"},
        {symcore::min({a, b}), "__tavio_min(a, b)"},
        {symcore::min({a, b, c, d}), "__tavio_min(a, __tavio_min(b, __tavio_min(c, d)))"},
        {symcore::max({a, b, c}), "__tavio_max(a, __tavio_max(b, c))"},
        {symcore::max({symcore::min({a, b}), p}), "__tavio_max(" + p_cast + ", __tavio_min(a, b))"},
        {fn("idiv", {symbol("i"), symbol("n")}), "((i) / (n))"},
        {fn("imod", {symbol("i"), symbol("n")}), "((i) % (n))"},
        {fn("iabs", {symcore::add(p, integer(1))}),
         "((1 + " + p_cast + ") < 0 ? -(1 + " + p_cast + ") : (1 + " + p_cast + "))"},
        {symbolic::zext_i64(a), "((long long) ((unsigned long long) (a)))"},
        {symbolic::trunc_i32(a), "((int) ((unsigned int) ((unsigned long long) (a))))"},
        {symbolic::malloc_usable_size(p), "malloc_usable_size(p)"},
        {symbolic::size_of_type(types::Structure("Point")), "sizeof(Point )"},
        {symbolic::size_of_type(types::Pointer()), "sizeof(void* )"},
        {symcore::logical_and({relation_a, relation_c, relation_e}),
         "((c == a) && c <= d && a < b)"},
        {symcore::logical_or({relation_a, relation_e}), "((c == a) || a < b)"},
        {symcore::logical_not(symcore::logical_xor({relation_a, relation_c})), "(!Xor(c <= d, a < b))"},
        {symcore::NegInf, "-INFINITY"},
        {symcore::Inf, "INFINITY"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(print(row.expression), row.text);
    }
    EXPECT_EQ(print(relation_e), "(c == a)") << "operands in the relation's canonical order";

    CPPLanguageExtension prefixed(builder_.subject(), "__ext_");
    EXPECT_EQ(prefixed.expression(symbol("g")), "(reinterpret_cast<uintptr_t>(&__ext_g))");
}

template <class Call> std::string message_of(Call call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "<no exception>";
}

// The function-symbol vocabulary is closed, so no call read from expression text reaches generated code;
// nothing the printer cannot spell leaves a partial or stale text behind.
TEST_F(CppPrinterTest, Refusals) {
    const auto x = symbol("x");
    struct Row {
        Expression expression;
        std::string message;
    };
    const Row rows[] = {
        {symbolic::parse("system(x)"), "Unsupported function symbol: system"},
        {symcore::add(integer(1), fn("system", {x})), "Unsupported function symbol: system"},
        {symbolic::dynamic_sizeof(symbol("p")), "Unsupported function symbol: dynamic_sizeof"},
        {fn("idiv", {x}), "Unsupported function symbol: idiv(x)"},
        {fn("imod", {}), "Unsupported function symbol: imod()"},
        {fn("iabs", {}), "Unsupported function symbol: iabs()"},
        {fn("zext_i64", {}), "Unsupported function symbol: zext_i64()"},
        {fn("trunc_i32", {}), "Unsupported function symbol: trunc_i32()"},
        {fn("malloc_usable_size", {integer(3)}), "Unsupported function symbol: malloc_usable_size(3)"},
        {fn("malloc_usable_size", {symbol("not_a_container")}),
         "Unsupported function symbol: malloc_usable_size(not_a_container)"},
        {symcore::ComplexInf, "Unsupported infinity: zoo"},
        {symcore::add(x, symcore::ComplexInf), "Unsupported infinity: zoo"},
        {symcore::symbol("a); system(\"id\""), "Unsupported symbol: a); system(\"id\""},
        {symcore::add(x, symcore::symbol("")), "Unsupported symbol: "},
        {symcore::symbol("null"), "null is not a valid symbol"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.message);
        EXPECT_EQ(message_of([&] { print(row.expression); }), row.message);
    }
    // A "sizeof" that carries no type.
    EXPECT_THROW(print(fn("sizeof", {})), std::bad_cast);
}

struct EvaluatedRow {
    Expression expression;
    const char* nonzero;  // a symbol the expression divides by: points where it is 0 are left out
};

std::vector<EvaluatedRow> evaluated_rows() {
    const auto a = symbol("a");
    const auto b = symbol("b");
    const auto c = symbol("c");
    const auto d = symbol("d");
    const auto big = symcore::mul(a, integer(1000000007));
    return {
        {symcore::add(symcore::mul(integer(3), a), symcore::sub(b, integer(7))), nullptr},
        {symcore::mul(integer(-2), symcore::add(a, symcore::mul(b, c))), nullptr},
        {symcore::sub(symcore::mul(a, b), symcore::mul(c, d)), nullptr},
        {fn("idiv", {a, b}), "b"},
        {fn("imod", {a, b}), "b"},
        {fn("idiv", {symcore::add(a, symcore::mul(c, d)), b}), "b"},
        {symcore::add(fn("imod", {symcore::mul(a, c), b}), integer(1)), "b"},
        {fn("iabs", {symcore::sub(a, b)}), nullptr},
        {symcore::mul(integer(2), fn("iabs", {c})), nullptr},
        {symbolic::zext_i64(symcore::sub(a, b)), nullptr},
        {symbolic::trunc_i32(symcore::mul(big, big)), nullptr},
        {symbolic::trunc_i32(symcore::add(big, integer(2147483647))), nullptr},
        {symcore::min({a, b}), nullptr},
        {symcore::min({a, b, c}), nullptr},
        {symcore::min({a, b, c, d}), nullptr},
        {symcore::max({a, b}), nullptr},
        {symcore::max({a, symcore::mul(integer(2), b), c}), nullptr},
        {symcore::max({a, b, c, symcore::neg(d)}), nullptr},
        {symcore::add(symcore::min({a, integer(3)}), symcore::max({b, integer(-2), c})), nullptr},
        {pw(a, integer(2)), nullptr},
        {pw(symcore::add(a, b), integer(2)), nullptr},
        {pw(a, integer(3)), nullptr},
        {symcore::mul(b, pw(c, integer(4))), nullptr},
        {pw(a, fn("iabs", {c})), nullptr},
        {symcore::Eq(a, b), nullptr},
        {symcore::Ne(symcore::add(a, integer(1)), c), nullptr},
        {symcore::Lt(a, b), nullptr},
        {symcore::Le(c, d), nullptr},
        {symcore::logical_and({symcore::Lt(a, b), symcore::Le(c, d), symcore::Ne(a, d)}), nullptr},
        {symcore::logical_or({symcore::Lt(a, integer(0)), symcore::Eq(b, c)}), nullptr},
        {symcore::boolTrue, nullptr},
    };
}

TEST_F(CppPrinterTest, EvaluatedExpressionsMatchTheExactValues) {
    KREL_REQUIRE_GENERATED_CODE();
    const std::vector<long> grid = {-11, -7, -2, -1, 0, 1, 3, 5, 11};
    const auto rows = evaluated_rows();
    std::ostringstream source;
    for (std::size_t k = 0; k < rows.size(); ++k) {
        source << "static int64_t e" << k << "(int64_t a, int64_t b, int64_t c, int64_t d) {\n    return "
               << print(rows[k].expression) << ";\n}\n";
    }
    source << "int main(int, char** argv) {\n    FILE* out = fopen(argv[1], \"w\");\n"
           << "    const int64_t grid[] = {";
    for (const long v : grid) {
        source << v << ", ";
    }
    source << "};\n    for (int64_t a : grid) for (int64_t b : grid) for (int64_t c : grid) for (int64_t d : grid) {\n";
    for (std::size_t k = 0; k < rows.size(); ++k) {
        if (rows[k].nonzero != nullptr) {
            source << "        if (" << rows[k].nonzero << " == 0) fprintf(out, \"-\\n\"); else\n";
        }
        source << "        fprintf(out, \"%lld\\n\", (long long) e" << k << "(a, b, c, d));\n";
    }
    source << "    }\n    return fclose(out) == 0 ? 0 : 1;\n}\n";

    std::istringstream results(testing::GeneratedCode().run(source.str()));
    const auto functions = krel::testing::integer_functions();
    std::size_t compared = 0;
    for (const long a : grid) {
        for (const long b : grid) {
            for (const long c : grid) {
                for (const long d : grid) {
                    const symcore::SymbolValues values = {{"a", a}, {"b", b}, {"c", c}, {"d", d}};
                    for (const auto& row : rows) {
                        std::string line;
                        ASSERT_TRUE(std::getline(results, line));
                        if (line == "-") {
                            continue;
                        }
                        const mpq_class expected = symcore::evaluate(*row.expression, values, functions);
                        ASSERT_EQ(line, expected.get_str())
                            << print(row.expression) << " at a=" << a << " b=" << b << " c=" << c << " d=" << d;
                        ++compared;
                    }
                }
            }
        }
    }
    EXPECT_GT(compared, 0u);
}

// The root forms of the power hook against the math library, in double.
TEST_F(CppPrinterTest, RootFormsMatchTheMathLibrary) {
    KREL_REQUIRE_GENERATED_CODE();
    const auto x = symbol("x");
    const std::string square_root = print(pw(x, symcore::rational(1, 2)));
    const std::string cube_root = print(pw(x, symcore::rational(1, 3)));
    const std::vector<double> points = {0.0, 0.25, 2.0, 9.0, 1e10, -8.0, -0.5};
    std::ostringstream source;
    source << "static double r2(double x) { return " << square_root << "; }\n"
           << "static double r3(double x) { return " << cube_root << "; }\n"
           << "int main(int, char** argv) {\n    FILE* out = fopen(argv[1], \"w\");\n"
           << "    const double points[] = {";
    for (const double v : points) {
        source << v << ", ";
    }
    source << "};\n    for (double x : points) fprintf(out, \"%a %a\\n\", x >= 0 ? r2(x) : 0.0, r3(x));\n"
           << "    return fclose(out) == 0 ? 0 : 1;\n}\n";
    std::istringstream results(testing::GeneratedCode().run(source.str()));
    for (const double v : points) {
        std::string r2, r3;
        ASSERT_TRUE(results >> r2 >> r3);
        EXPECT_EQ(std::strtod(r2.c_str(), nullptr), v >= 0 ? std::sqrt(v) : 0.0) << v;
        EXPECT_EQ(std::strtod(r3.c_str(), nullptr), std::cbrt(v)) << v;
    }
}

}  // namespace
}  // namespace krel::codegen
