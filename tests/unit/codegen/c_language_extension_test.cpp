// The C spellings: what differs from C++ (type names, casts, the null pointer, variadic declarations, the
// symbolic printer's casts, minimum and maximum), checked as exact texts and by the C compiler, and
// expressions run over the integer grid like the C++ ones.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "evaluated_expressions.h"
#include "generated_code.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/codegen/language_extensions/c_language_extension.h"
#include "krel/codegen/language_extensions/c_symbolic_printer.h"
#include "krel/codegen/language_extensions/cpp_language_extension.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/types/array.h"
#include "krel/ir/types/function.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/reference.h"
#include "krel/ir/types/scalar.h"
#include "krel/ir/types/structure.h"
#include "krel/symbolic/size_of_type_function.h"
#include "spelling_types.h"
#include "symcore/functions.h"

namespace krel::codegen {
namespace {

using symbolic::integer;
using symbolic::symbol;
using types::PrimitiveType;
using namespace testing;

// The 64-bit scalars a to d, n and x, a pointer p, an external g and the structure Point {int32, double}.
class CExtensionTest : public ::testing::Test {
protected:
    // The extension is built on the builder's own function, so every container, external and
    // structure added in the body below is known to extension_ although it is constructed first.
    CExtensionTest() : builder_("f", FunctionType_CPU), extension_(builder_.subject(), "") {
        for (const char* name : {"a", "b", "c", "d", "n", "x"}) {
            builder_.add_container(name, types::Scalar(PrimitiveType::Int64), true);
        }
        builder_.add_container("p", types::Pointer(types::Scalar(PrimitiveType::Float)), true);
        // g is an external, and its access prints as an address, (&g), while the container p
        // prints as its bare name.
        builder_.add_external("g", types::Scalar(PrimitiveType::Int32), LinkageType_External);
        // The members get no names here. The printed texts number them instead, so the double at
        // index 1 appears as member_1.
        auto& point = builder_.add_structure("Point", false);
        point.add_member(types::Scalar(PrimitiveType::Int32));
        point.add_member(types::Scalar(PrimitiveType::Double));
    }

    // builder_ has to stay declared before extension_: members are initialised in declaration
    // order, and the extension takes builder_.subject() in its constructor.
    builder::StructuredKRELBuilder builder_;
    CLanguageExtension extension_;
};

// Two checks share one table: each spelling is compared as text, and the spellings that have a
// zero are also collected into one C source of initialised variables for the compiler.
TEST_F(CExtensionTest, TypeNamesAndZerosCompileAsC) {
    EXPECT_EQ(extension_.language(), "C");
    std::string source;
    // Counts only the rows that reach the source, giving the variables distinct names zero_0,
    // zero_1 and so on.
    int index = 0;
    for (const PrimitiveRow& row : primitive_rows(Language::C)) {
        SCOPED_TRACE(row.spelling);
        EXPECT_EQ(extension_.primitive_type(row.type), row.spelling);
        // A null zero marks a type that has no zero value. The extension must refuse it, and the
        // row adds no variable to the source.
        if (row.zero == nullptr) {
            EXPECT_THROW(extension_.zero(row.type), InvalidKRELException);
            continue;
        }
        EXPECT_EQ(extension_.zero(row.type), row.zero);
        source += std::string(row.spelling) + " zero_" + std::to_string(index++) + " = " + row.zero + ";\n";
    }
    // The cast makes a value that primitive_type has no spelling for; it must throw with this text
    // and not return some default name.
    EXPECT_EQ(message_of([&] { extension_.primitive_type(static_cast<PrimitiveType>(19)); }),
              "Unknown primitive type");

    // Placed after the text comparisons, so those are made whatever this requirement decides. The
    // tests below keep the same order.
    KREL_REQUIRE_GENERATED_CODE();
    // With -fsyntax-only the compiler checks the declarations and writes no object file, so the
    // source needs no main.
    testing::GeneratedCode(testing::Dialect::C).compile(source, {"-fsyntax-only"});
}

TEST_F(CExtensionTest, DeclarationsAndCastsCompileAsC) {
    const auto i32 = scalar(PrimitiveType::Int32);
    const auto f32 = scalar(PrimitiveType::Float);
    const auto u8 = scalar(PrimitiveType::UInt8);
    // Alignment 8 and the initializer 7 are both part of this type. They show up in the text only
    // because its row sets flags.
    const auto aligned =
        std::make_shared<types::Scalar>(types::StorageType::CPU_Stack(), 8, "7", PrimitiveType::Int32);
    struct Row {
        std::string name;
        TypePtr type;
        bool flags;
        std::string expected;
    };
    // The name goes inside the type where C wants it: before the extent of an array, and within
    // (*...) for a function pointer. C before C23 needs a named parameter in front of an ellipsis,
    // so the variadic g0 without parameters is spelled with empty parentheses, while g1, which has
    // one, keeps its "...".
    const std::vector<Row> rows = {
        {"n", i32, false, "int n"},
        {"s", pointer(u8), false, "unsigned char *s"},
        {"arr", std::make_shared<types::Array>(*scalar(PrimitiveType::Int64), symbol("N")), false,
         "long long arr[N]"},
        {"q", std::make_shared<types::Pointer>(), false, "void* q"},
        {"pt", std::make_shared<types::Structure>("Point"), false, "Point pt"},
        {"g0", pointer(function_type(scalar(PrimitiveType::Void), {}, true)), false, "void (*g0)()"},
        {"g1", pointer(function_type(scalar(PrimitiveType::Void), {i32}, true)), false,
         "void (*g1)(int , ...)"},
        {"fp", pointer(function_type(i32, {f32, pointer(scalar(PrimitiveType::Double))}, false)), false,
         "int (*fp)(float , double *)"},
        {"a8", aligned, true, "int a8 __attribute__((aligned(8))) = 7"},
    };
    // The declarations land at file scope, where C wants a constant array extent; an enumerator is
    // one, so arr[N] is accepted with N = 4. The typedef lets "Point pt" stand without the struct
    // keyword.
    std::string source = "enum { N = 4 };\ntypedef struct Point { int member_0; double member_1; } Point;\n";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.expected);
        // The one flag of the row is passed for both trailing switches, so a8 gets its alignment
        // and its initializer together and the other rows get neither.
        const std::string text = extension_.declaration(row.name, *row.type, row.flags, row.flags);
        EXPECT_EQ(text, row.expected);
        source += text + ";\n";
    }
    // What C cannot write is still spelled as in C++; the refusals are the shared ones.
    EXPECT_EQ(extension_.declaration("y", *std::make_shared<Reference>(*f32), false, false), "float &y");
    // The structure name is copied into the declaration as text. This one would end the statement
    // and declare a second variable y, so it is refused, with the name quoted in the message.
    EXPECT_EQ(message_of([&] { extension_.declaration("v", types::Structure("x; int y"), false, false); }),
              "Invalid structure name: x; int y");
    // An initializer is text as well: "1; abort()" would close the declaration and add a call. The
    // first switch is set below so that the initializer is looked at.
    const auto bad_initializer = std::make_shared<types::Scalar>(types::StorageType::CPU_Stack(), 0,
                                                                 "1; abort()", PrimitiveType::Int32);
    EXPECT_THROW(extension_.declaration("v", *bad_initializer, true, false), InvalidKRELException);

    // The operand of a cast is parenthesised: the whole sum is converted.
    EXPECT_EQ(extension_.type_cast("a + b", *i32), "(int )(a + b)");
    EXPECT_EQ(extension_.type_cast("A", *pointer(f32)), "(float *)(A)");
    // The casts are wrapped in functions whose parameters declare a, b and A, the names the cast
    // texts refer to.
    source += "int cast_sum(double a, double b) { return " + extension_.type_cast("a + b", *i32) + "; }\n";
    source += "float* cast_pointer(void* A) { return " + extension_.type_cast("A", *pointer(f32)) + "; }\n";

    KREL_REQUIRE_GENERATED_CODE();
    // -Werror turns a warning of -Wall into a failure too, so the declarations and casts must
    // compile without one.
    testing::GeneratedCode(testing::Dialect::C).compile(source, {"-fsyntax-only", "-Wall", "-Werror"});
}

TEST_F(CExtensionTest, AccessNodesAndSubsets) {
    auto& block = builder_.add_block(builder_.subject().root());
    // The constant is recognised as the null pointer and printed as the C macro, not under its own
    // name.
    EXPECT_EQ(extension_.access_node(builder_.add_constant(block, "__tavio_nullptr", types::Pointer())),
              "NULL");
    EXPECT_EQ(extension_.access_node(builder_.add_access(block, "g")), "(&g)");
    // The prefix goes onto the external's name inside the address, giving &__ext_g. A second
    // extension on the same function is enough to show it.
    EXPECT_EQ(CLanguageExtension(builder_.subject(), "__ext_").access_node(builder_.add_access(block, "g")),
              "(&__ext_g)");
    EXPECT_EQ(extension_.access_node(builder_.add_access(block, "p")), "p");
    EXPECT_EQ(
        extension_.access_node(builder_.add_constant(block, "3.5", types::Scalar(PrimitiveType::Double))),
        "3.5");
    // A constant is printed as it was written, so text that closes a parenthesis and starts a call
    // has to be refused.
    EXPECT_THROW(extension_.access_node(
                     builder_.add_constant(block, "1); abort(", types::Scalar(PrimitiveType::Int32))),
                 InvalidKRELException);
    // C reads -9223372036854775808 as the negation of an unsigned 2^63, in a double too.
    for (const PrimitiveType type : {PrimitiveType::Int64, PrimitiveType::Double}) {
        // 9223372036854775807 still fits a signed 64-bit integer, and subtracting 1 from its
        // negation gives the wanted minimum. The outer parentheses keep the difference one operand
        // in a larger expression.
        EXPECT_EQ(
            extension_.access_node(builder_.add_constant(block, "-9223372036854775808", types::Scalar(type))),
            "(-9223372036854775807 - 1)");
    }
    // A floating-point constant written as an integer a double does not hold exactly is printed as the
    // floating constant of those digits (C converts to the same value; clang would warn of the integer).
    for (const auto& [text, printed] :
         std::vector<std::pair<std::string, std::string>>{{"9223372036854775807", "9223372036854775807.0"},
                                                          {"-1234567890123456", "-1234567890123456.0"},
                                                          {"INT64_MAX", "9223372036854775807.0"},
                                                          {"UINT64_MAX", "18446744073709551615.0"},
                                                          {"123456789012345", "123456789012345"},
                                                          {"INT32_MAX", "INT32_MAX"}}) {
        // In these rows 15 digits stay as written and 16 or more get ".0". INT64_MAX and
        // UINT64_MAX are replaced by their digits, because a suffix cannot be attached to a macro
        // name; INT32_MAX stands for 10 digits and keeps its name.
        EXPECT_EQ(
            extension_.access_node(builder_.add_constant(block, text, types::Scalar(PrimitiveType::Double))),
            printed);
    }
    // The same digits under an integer type stay bare: the type of the constant decides about the
    // suffix, not the text alone. A ".0" here would turn the value into a double.
    EXPECT_EQ(extension_.access_node(
                  builder_.add_constant(block, "9223372036854775807", types::Scalar(PrimitiveType::Int64))),
              "9223372036854775807");

    const types::Pointer to_point(*std::make_shared<types::Structure>("Point"));
    // The first index steps through the pointer and becomes [i]; the second lands in the structure
    // and becomes a member name, so the constant 1 gives .member_1.
    EXPECT_EQ(extension_.subset(to_point, {symbol("i"), integer(1)}), "[i].member_1");
    // Here no pointer comes first, so k itself selects the member. C cannot pick a member by a
    // run-time value, hence the refusal of a symbol.
    EXPECT_EQ(message_of([&] { extension_.subset(types::Structure("Point"), {symbol("k")}); }),
              "Structure Point indexed by a non-constant member index: k");
}

// The table holds the spellings special to C, each with prefixed and with plain minimum and
// maximum. After it, the shared expression rows are compared with what the C++ extension prints.
TEST_F(CExtensionTest, SymbolicTextsDifferFromCppOnlyInCastsMinMaxAndSizeof) {
    const auto a = symbol("a");
    const auto b = symbol("b");
    const auto c = symbol("c");
    const auto p = symbol("p");
    struct Row {
        symbolic::Expression expression;
        std::string on;   // prefixed minimum and maximum, as the extension prints
        std::string off;  // plain min and max
    };
    // Symbols for pointers and externals are cast to uintptr_t, as they take part in integer
    // expressions. Minimum and maximum take two operands, so three nest to the right: min(a,
    // min(b, c)). trunc_i32 narrows through unsigned types, which reduces modulo 2^32: a =
    // 4294967301 becomes 5.
    const Row rows[] = {
        {symbolic::__nullptr__(), "((uintptr_t) NULL)", "((uintptr_t) NULL)"},
        {symbolic::thread_count(), "__tavio_omp_threads()", "__tavio_omp_threads()"},
        {symbol("g"), "((uintptr_t) (&g))", "((uintptr_t) (&g))"},
        {p, "((uintptr_t) p)", "((uintptr_t) p)"},
        {symcore::Eq(p, symbolic::__nullptr__()), "", ""},
        {symcore::min({a, b}), "__tavio_min(a, b)", "min(a, b)"},
        {symcore::min({a, b, c}), "__tavio_min(a, __tavio_min(b, c))", "min(a, min(b, c))"},
        {symcore::max({a, b, c}), "__tavio_max(a, __tavio_max(b, c))", "max(a, max(b, c))"},
        {symbolic::size_of_type(types::Pointer(types::Scalar(PrimitiveType::UInt8))),
         "sizeof(unsigned char *)", "sizeof(unsigned char *)"},
        {symbolic::size_of_type(types::Structure("Point")), "sizeof(Point )", "sizeof(Point )"},
        {symbolic::trunc_i32(a), "((int) ((unsigned int) ((unsigned long long) (a))))",
         "((int) ((unsigned int) ((unsigned long long) (a))))"},
    };
    // The last argument turns the prefix of minimum and maximum off; the extension itself prints
    // with it on.
    CSymbolicPrinter plain(builder_.subject(), "", false);
    EXPECT_FALSE(plain.prefixed_min_max());
    for (const Row& row : rows) {
        const std::string text = extension_.expression(row.expression);
        // The equality has no single expected text, so it is accepted in either order and skips
        // the two comparisons below.
        if (row.on.empty()) {
            // The operands' order is the relation's own; both spellings appear.
            EXPECT_TRUE(text == "(((uintptr_t) p) == ((uintptr_t) NULL))" ||
                        text == "(((uintptr_t) NULL) == ((uintptr_t) p))")
                << text;
            continue;
        }
        EXPECT_EQ(text, row.on);
        EXPECT_EQ(CSymbolicPrinter(builder_.subject(), "", false).apply(row.expression), row.off);
    }
    // The prefix for externals reaches symbolic expressions as well as access nodes.
    EXPECT_EQ(CLanguageExtension(builder_.subject(), "__ext_").expression(symbol("g")),
              "((uintptr_t) (&__ext_g))");
    // Everything else is the C++ text, refusals included.
    CPPLanguageExtension cpp(builder_.subject(), "");
    const auto plain_rows = testing::evaluated_rows();
    for (const auto& row : plain_rows) {
        const std::string cpp_text = cpp.expression(row.expression);
        // "__tavio_m" is the common start of __tavio_min and __tavio_max. Rows containing either
        // are left out, since their spelling may differ; the remaining ones must match letter for
        // letter.
        if (cpp_text.find("__tavio_m") == std::string::npos) {
            EXPECT_EQ(extension_.expression(row.expression), cpp_text);
        }
    }
    // An unknown function must not be printed as a call, or the generated C would call whatever
    // has that name.
    EXPECT_EQ(message_of([&] { extension_.expression(symbolic::parse("system(x)")); }),
              "Unsupported function symbol: system");
    EXPECT_EQ(message_of([&] { extension_.expression(symbolic::dynamic_sizeof(p)); }),
              "Unsupported function symbol: dynamic_sizeof");
}

TEST_F(CExtensionTest, EvaluatedExpressionsMatchTheExactValues) {
    KREL_REQUIRE_GENERATED_CODE();
    // The extension and the dialect belong together: the texts printed for C have to be compiled
    // as C.
    testing::expect_evaluated_expressions_match(extension_, testing::Dialect::C);
}

// Values from 128 up stay positive through the C type of UInt8, and a cast converts the whole sum.
TEST_F(CExtensionTest, UnsignedBytesAndCastsRoundTripThroughC) {
    KREL_REQUIRE_GENERATED_CODE();
    const types::Scalar u8(PrimitiveType::UInt8);
    const types::Scalar i32(PrimitiveType::Int32);
    std::ostringstream source;
    // The program writes its result to the file named by its last argument and returns 1 if
    // closing that file fails, so output lost in the final flush is noticed. It has no includes of
    // its own; the declarations of fopen and fprintf must come from GeneratedCode.
    source << "int main(int argc, char** argv) {\n    FILE* out = fopen(argv[argc - 1], \"w\");\n"
           << "    " << extension_.declaration("byte", u8, false, false) << " = 200;\n"
           << "    " << extension_.declaration("copy", i32, false, false) << " = byte;\n"
           << "    double a = 1.6, b = 1.6;\n"
           << "    fprintf(out, \"%d %d %d\", copy, (int) " << extension_.type_cast("byte", i32) << ", "
           << extension_.type_cast("a + b", i32) << ");\n"
           << "    return fclose(out) == 0 ? 0 : 1;\n}\n";
    // As a signed char, byte would hold 200 - 256 = -56. The sum is 3.2 and converts to 3; a cast
    // of a alone would give 1 + 1.6 = 2.6, still a double.
    EXPECT_EQ(testing::GeneratedCode(testing::Dialect::C).run(source.str()), "200 200 3");
}

// A program that applies every floating-point comparison to pairs with NaN, in the extension's spelling;
// the harness is plain C.
std::string comparison_program(LanguageExtension& extension, builder::StructuredKRELBuilder& builder) {
    // Each call adds another block of tasklets to the builder's function. The program depends only
    // on the tasklet codes, so a second call on the same builder yields the same harness.
    auto& block = builder.add_block(builder.subject().root());
    std::ostringstream source;
    // The loops rely on the comparison codes being contiguous from fp_oeq to fp_uno.
    const int first = static_cast<int>(data_flow::TaskletCode::fp_oeq);
    const int last = static_cast<int>(data_flow::TaskletCode::fp_uno);
    for (int code = first; code <= last; ++code) {
        auto& tasklet =
            builder.add_tasklet(block, static_cast<data_flow::TaskletCode>(code), "_out", {"_in1", "_in2"});
        // The parameters carry the input names of the tasklet, so its text can serve as the
        // returned expression unchanged.
        source << "static int t" << code << "(double _in1, double _in2) { return "
               << extension.tasklet(tasklet) << "; }\n";
    }
    source << "int main(int argc, char** argv) {\n    FILE* out = fopen(argv[argc - 1], \"w\");\n"
           << "    const double v[] = {NAN, 1.0, 2.0};\n"
           << "    for (int i = 0; i < 3; ++i) for (int j = 0; j < 3; ++j) {\n";
    // One digit per comparison without separators: column k of a line belongs to the code first +
    // k.
    for (int code = first; code <= last; ++code) {
        source << "        fprintf(out, \"%d\", t" << code << "(v[i], v[j]));\n";
    }
    source << "        fprintf(out, \"\\n\");\n    }\n    return fclose(out) == 0 ? 0 : 1;\n}\n";
    return source.str();
}

TEST_F(CExtensionTest, TaskletsAreTheCppTextsWithTheCNanTest) {
    auto& block = builder_.add_block(builder_.subject().root());
    CPPLanguageExtension cpp(builder_.subject(), "");
    for (int code = 0; code <= static_cast<int>(data_flow::TaskletCode::int_abs); ++code) {
        const auto tasklet_code = static_cast<data_flow::TaskletCode>(code);
        // Names for up to three inputs, cut down to the number the code takes.
        std::vector<std::string> inputs = {"_in1", "_in2", "_in3"};
        inputs.resize(data_flow::arity(tasklet_code));
        auto& tasklet = builder_.add_tasklet(block, tasklet_code, "_out", inputs);
        std::string expected = cpp.tasklet(tasklet);
        for (std::size_t at = expected.find("std::isnan"); at != std::string::npos;
             at = expected.find("std::isnan")) {
            // Removes the five characters of "std::" and leaves isnan, the name C uses. Each pass
            // takes one occurrence away, so the repeated search ends.
            expected.erase(at, 5);
        }
        EXPECT_EQ(extension_.tasklet(tasklet), expected) << code;
    }
    EXPECT_EQ(
        extension_.tasklet(builder_.add_tasklet(block, data_flow::TaskletCode::fp_uno, "_out", {"x", "y"})),
        "isnan(x) || isnan(y)");
    // Both the builder call and the printing sit inside the lambda, so the message is checked
    // whichever of them refuses the code.
    EXPECT_EQ(message_of([&] {
                  extension_.tasklet(builder_.add_tasklet(block, static_cast<data_flow::TaskletCode>(52),
                                                          "_out", {"_in1", "_in2"}));
              }),
              "Invalid tasklet code");

    KREL_REQUIRE_GENERATED_CODE();
    const std::string in_c =
        testing::GeneratedCode(testing::Dialect::C).run(comparison_program(extension_, builder_));
    // The same harness around the C++ texts must print the same digits, which compares each
    // comparison on all nine pairs.
    EXPECT_EQ(in_c, testing::GeneratedCode().run(comparison_program(cpp, builder_)));
    // Row (NaN, 1): fp_one (the second comparison) is false; row (1, 2): fp_ord (the seventh) is true.
    std::istringstream rows(in_c);
    std::vector<std::string> lines;
    for (std::string line; std::getline(rows, line);) {
        lines.push_back(line);
    }
    // A fatal check, because the lines below index into the vector.
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[1][1], '0');
    EXPECT_EQ(lines[5][6], '1');
    EXPECT_EQ(lines[0].back(), '1') << "fp_uno of two NaNs";
}

}  // namespace
}  // namespace krel::codegen
