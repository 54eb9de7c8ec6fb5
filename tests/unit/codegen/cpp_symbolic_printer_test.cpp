// The C++ text of symbolic expressions: exact texts for every kind the IR holds, and an end-to-end check
// that compiles one function per expression, runs it over a grid of 64-bit points and compares with the
// exact value that symcore's evaluator gives with the IR's integer functions.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "evaluated_expressions.h"
#include "generated_code.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/codegen/language_extensions/cpp_language_extension.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/ir/types/structure.h"
#include "krel/symbolic/size_of_type_function.h"
#include "krel/testing/integer_functions.h"
#include "spelling_types.h"
#include "symcore/functions.h"
#include "symcore/logic.h"
#include "symcore/rational.h"
#include "symcore/testing/evaluate.h"

namespace krel::codegen {
namespace {

using symbolic::Expression;
using symbolic::integer;
using symbolic::symbol;
using testing::message_of;
using types::PrimitiveType;

// Pins the printer's output in two ways. Expressions are built from symcore and symbolic calls,
// passed to one shared extension object through the fixture, and compared with literal texts or
// with the exact message of the refusal. The last two tests instead turn printed text into C++
// programs and compare computed values. Containers registered in the builder decide how a symbol
// is spelled, so a symbol's text depends on the type stored under its name as well as on the
// expression.
Expression pw(Expression base, Expression exp) {
    return symcore::pow(base, exp);
}
// Neither the name nor the number of arguments is checked when the node is built. That lets the
// refusal rows construct calls such as idiv(x) or imod() and leaves the rejection to the printer.
Expression fn(const std::string& name, const symcore::vec_basic& args) {
    return symcore::function_symbol(name, args);
}

// Symbols a to d and i, n as 64-bit scalars, p a pointer, g an external, gp an external pointer.
class CppPrinterTest : public ::testing::Test {
protected:
    // The extension is constructed while the function is still empty, and the containers are added
    // afterwards, here and in single tests. The expected texts hold only if the printer looks
    // containers up at print time rather than at construction.
    CppPrinterTest() : builder_("f", FunctionType_CPU), extension_(builder_.subject(), "") {
        for (const char* name : {"a", "b", "c", "d", "i", "n", "x"}) {
            builder_.add_container(name, types::Scalar(PrimitiveType::Int64), true);
        }
        builder_.add_container("p", types::Pointer(types::Scalar(PrimitiveType::Float)), true);
        // A scalar external beside a pointer external: both are expected to print as an address
        // taken with &, so the pointee type makes no difference to the spelling.
        builder_.add_external("g", types::Scalar(PrimitiveType::Int32), LinkageType_External);
        builder_.add_external("gp", types::Pointer(types::Scalar(PrimitiveType::Float)),
                              LinkageType_External);
        builder_.add_structure("Point", false).add_member(types::Scalar(PrimitiveType::Int32));
    }

    // Each print within a test goes through the same extension_, so a row also runs on whatever
    // state the previous row left in it, including a refused one.
    std::string print(Expression e) { return extension_.expression(e); }

    // Must stay declared before extension_, because members are initialised in declaration order
    // and extension_ is built from builder_.subject().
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
    // A pointer used in arithmetic or a comparison is spelled as an integer through this cast. The
    // malloc_usable_size row is the exception and expects the bare p, since that function takes
    // the pointer itself.
    const std::string p_cast = "(reinterpret_cast<uintptr_t>(p))";
    // Order relations print bare, as in a < b, while equalities bring their own parentheses, as in
    // (c == a). The logical rows mix both kinds to pin where parentheses appear.
    const auto relation_a = symcore::Lt(a, b);
    const auto relation_c = symcore::Le(c, d);
    const auto relation_e = symcore::Eq(a, c);
    struct Row {
        Expression expression;
        std::string text;
    };
    // Expected operand order is symcore's canonical one, not the order written here: max over
    // min(a, b) and p prints p first. The smallest long is written as (-9223372036854775807 - 1)
    // because 9223372036854775808 does not fit a long literal, so negating it cannot spell the
    // value; one above the minimum needs no such form. Min and max nest to the right in
    // two-argument calls, so four operands give three calls.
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
        {symcore::Eq(p, symbolic::__nullptr__()),
         "(" + p_cast + " == (reinterpret_cast<uintptr_t>(nullptr)))"},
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
        {symcore::logical_and({relation_a, relation_c, relation_e}), "((c == a) && c <= d && a < b)"},
        {symcore::logical_or({relation_a, relation_e}), "((c == a) || a < b)"},
        {symcore::logical_not(symcore::logical_xor({relation_a, relation_c})), "(!Xor(c <= d, a < b))"},
        // A relation keeps its own parentheses under the negation: !a < b would compare !a.
        {symcore::unordered_not(relation_a), "(!(a < b))"},
        {symcore::NegInf, "-INFINITY"},
        {symcore::Inf, "INFINITY"},
        {integer(std::numeric_limits<long>::min()), "(-9223372036854775807 - 1)"},
        {integer(std::numeric_limits<long>::max()), "9223372036854775807"},
        {symcore::mul(integer(std::numeric_limits<long>::min()), symcore::mul(a, b)),
         "((-9223372036854775807 - 1) * a*b)"},
        {symcore::add(symcore::mul(integer(std::numeric_limits<long>::min()), a), integer(1)),
         "(1 + ((-9223372036854775807 - 1) * a))"},
        {symcore::Lt(a, integer(std::numeric_limits<long>::min() + 1)), "a < -9223372036854775807"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(print(row.expression), row.text);
    }
    EXPECT_EQ(print(relation_e), "(c == a)") << "operands in the relation's canonical order";

    // A second printer over the same function, differing only in its prefix. The prefix belongs
    // between the & and the external's name, inside the cast.
    CPPLanguageExtension prefixed(builder_.subject(), "__ext_");
    EXPECT_EQ(prefixed.expression(symbol("g")), "(reinterpret_cast<uintptr_t>(&__ext_g))");
}

// A sum that starts with a negative constant and reads an unsigned container of at least int's width puts
// the constant last as a subtraction: ahead of it, the constant converts to unsigned, which nvcc warns of
// ("integer conversion resulted in a change of sign"); the value and its type stay the same. Types that
// promote to int and signed sums keep the canonical order.
TEST_F(CppPrinterTest, ANegativeConstantFollowsAnUnsignedName) {
    // Three unsigned widths around the promotion boundary: 64 and 32 bits keep their unsigned type
    // in arithmetic with an int, while 8 bits promotes to int and so keeps the constant in front.
    builder_.add_container("u", types::Scalar(PrimitiveType::UInt64), false);
    builder_.add_container("w", types::Scalar(PrimitiveType::UInt32), false);
    builder_.add_container("s", types::Scalar(PrimitiveType::UInt8), false);
    const auto u = symbol("u");
    const auto n = symbol("n");
    struct Row {
        Expression expression;
        std::string text;
    };
    // With u = 5, -2 + u converts -2 to 2^64 - 2 and wraps to 3, the same result as u - 2. The row
    // with the factor 3 shows that the reordering also reaches a sum nested in a product, and the
    // last row that a positive constant stays in front.
    const Row rows[] = {
        {symcore::add(integer(-2), u), "u - 2"},
        {symcore::add(integer(-1), symbol("w")), "w - 1"},
        {symcore::mul(integer(3), symcore::add(integer(-2), u)), "3*(u - 2)"},
        {symcore::add(integer(-2), symbol("s")), "-2 + s"},
        {symcore::add(integer(-2), n), "-2 + n"},
        {symcore::add(integer(2), u), "2 + u"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(print(row.expression), row.text);
    }
    // Either order of u and -n is accepted, since only the place of the constant matters here: it
    // has to come last, as a subtraction.
    const std::string mixed = print(symcore::add({integer(-2), u, symcore::neg(n)}));
    EXPECT_TRUE(mixed == "u - n - 2" || mixed == "-n + u - 2") << mixed;
}

// The function-symbol vocabulary is closed, so no call read from expression text reaches generated code;
// nothing the printer cannot spell leaves a partial or stale text behind.
TEST_F(CppPrinterTest, Refusals) {
    const auto x = symbol("x");
    struct Row {
        Expression expression;
        std::string message;
    };
    // Several refusals appear both alone and inside a sum or product, with the same message
    // expected, so an enclosing expression must not hide or alter the error. An unknown function
    // is reported by name alone, a known one with bad arguments by its whole call. 2^63 is one
    // more than the largest long, the first positive integer without a spelling.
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
        {symcore::pow(integer(2), integer(63)), "Unsupported integer: 9223372036854775808"},
        {symcore::add(x, symcore::pow(integer(2), integer(63))), "Unsupported integer: 9223372036854775808"},
        {symcore::mul(symcore::pow(integer(2), integer(64)), x), "Unsupported integer: 18446744073709551616"},
        {symcore::add(symcore::mul(symcore::neg(symcore::pow(integer(2), integer(64))), x), integer(1)),
         "Unsupported integer: -18446744073709551616"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.message);
        // Only printing happens inside the lambda. The expressions were already built with the
        // table, so an exception thrown while constructing one would end the test instead of
        // matching a message.
        EXPECT_EQ(message_of([&] { print(row.expression); }), row.message);
    }
    // A "sizeof" that carries no type.
    EXPECT_THROW(print(fn("sizeof", {})), std::bad_cast);
}

TEST_F(CppPrinterTest, EvaluatedExpressionsMatchTheExactValues) {
    KREL_REQUIRE_GENERATED_CODE();
    testing::expect_evaluated_expressions_match(extension_, testing::Dialect::Cpp);
}

// The root forms of the power hook against the math library, in double.
TEST_F(CppPrinterTest, RootFormsMatchTheMathLibrary) {
    KREL_REQUIRE_GENERATED_CODE();
    const auto x = symbol("x");
    // The printed text is pasted into functions whose parameter is also called x, so the symbol's
    // name and the parameter's name must agree. The container's Int64 type plays no part in the
    // generated program, where x is a double.
    const std::string square_root = print(pw(x, symcore::rational(1, 2)));
    const std::string cube_root = print(pw(x, symcore::rational(1, 3)));
    // Each value survives the stream's default six significant digits unchanged. A point such as
    // 0.1234567 would be rounded in the generated source and then compared with the root of a
    // different number.
    const std::vector<double> points = {0.0, 0.25, 2.0, 9.0, 1e10, -8.0, -0.5};
    std::ostringstream source;
    source << "static double r2(double x) { return " << square_root << "; }\n"
           << "static double r3(double x) { return " << cube_root << "; }\n"
           << "int main(int, char** argv) {\n    FILE* out = fopen(argv[1], \"w\");\n"
           << "    const double points[] = {";
    // Whole values come out without a decimal point, such as 2 or -8, and convert to double in the
    // array; the trailing comma is legal in an initialiser list.
    for (const double v : points) {
        source << v << ", ";
    }
    // The %a format writes doubles in hexadecimal without rounding, which is what allows exact
    // equality below. Negative points skip r2, because the square root would be NaN and NaN
    // compares unequal even to itself.
    source << "};\n    for (double x : points) fprintf(out, \"%a %a\\n\", x >= 0 ? r2(x) : 0.0, r3(x));\n"
           << "    return fclose(out) == 0 ? 0 : 1;\n}\n";
    std::istringstream results(testing::GeneratedCode().run(source.str()));
    for (const double v : points) {
        // Read as strings and converted with strtod, since extracting a hexadecimal float directly
        // into a double is not reliable with standard streams.
        std::string r2, r3;
        ASSERT_TRUE(results >> r2 >> r3);
        // Repeats the generated program's guard: for -8 both sides are 0.0, while the cube root on
        // the next line is really compared, at -2.
        EXPECT_EQ(std::strtod(r2.c_str(), nullptr), v >= 0 ? std::sqrt(v) : 0.0) << v;
        EXPECT_EQ(std::strtod(r3.c_str(), nullptr), std::cbrt(v)) << v;
    }
}

}  // namespace
}  // namespace krel::codegen
