// The C++ spellings of types, declarations, casts, subscripts, access nodes and zero literals: exact texts
// over tables of types, and the same texts put into one translation unit that the backend compiler must
// accept, so a spelling that reads right but does not compile is caught too.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "generated_code.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/codegen/language_extensions/cpp_language_extension.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/types/array.h"
#include "krel/ir/types/function.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/reference.h"
#include "krel/ir/types/scalar.h"
#include "krel/ir/types/structure.h"
#include "krel/ir/types/tensor.h"
#include "spelling_types.h"

namespace krel::codegen {
namespace {

using symbolic::integer;
using symbolic::symbol;
using types::PrimitiveType;
using namespace testing;

// A function with the structures and containers the spellings consult: Point {int32, double, float[4]},
// an external g, a pointer argument p and the sizes N and M.
class CppExtensionTest : public ::testing::Test {
protected:
    // The extension is bound to the function before the structures and containers are added, and
    // the tests rely on it seeing them afterwards. The members of Point are numbered from 0, so
    // valid member indices are 0 to 2 and the array is member_2. "Bad Name" is registered as well,
    // so its refusal in DeclarationRefusals concerns the spelling and not a missing structure.
    CppExtensionTest() : builder_("f", FunctionType_CPU), extension_(builder_.subject(), "") {
        auto& point = builder_.add_structure("Point", false);
        point.add_member(types::Scalar(PrimitiveType::Int32));
        point.add_member(types::Scalar(PrimitiveType::Double));
        point.add_member(types::Array(types::Scalar(PrimitiveType::Float), integer(4)));
        builder_.add_structure("Bad Name", false);
        builder_.add_container("N", types::Scalar(PrimitiveType::Int64), true);
        builder_.add_container("M", types::Scalar(PrimitiveType::Int64), true);
        builder_.add_container("p", types::Pointer(types::Scalar(PrimitiveType::Float)), true);
        builder_.add_external("g", types::Scalar(PrimitiveType::Int32), LinkageType_External);
    }

    // Must stay declared before extension_: members are initialized in declaration order, and the
    // extension is constructed from this builder's function.
    builder::StructuredKRELBuilder builder_;
    CPPLanguageExtension extension_;
};

TEST_F(CppExtensionTest, TagPrefixAndCudaMode) {
    EXPECT_EQ(extension_.language(), "C++");
    EXPECT_EQ(extension_.externals_prefix(), "");
    EXPECT_FALSE(extension_.cuda_mode());
    // A second extension over the same function, differing in prefix and CUDA mode. The address
    // comparison below shows that it refers to the function itself and not to a copy.
    CPPLanguageExtension cuda(builder_.subject(), "ext_", true);
    EXPECT_TRUE(cuda.cuda_mode());
    EXPECT_EQ(cuda.externals_prefix(), "ext_");
    EXPECT_EQ(&cuda.function(), &builder_.subject());
}

// Collects one definition per type that has a zero, so type and zero are also checked as a pair by
// the compiler: an initializer of the wrong kind can match its expected text and still not
// compile.
TEST_F(CppExtensionTest, PrimitiveTypesAndZerosCompileTogether) {
    std::string source;
    int index = 0;
    for (const auto& row : primitive_rows(Language::Cpp)) {
        SCOPED_TRACE(row.spelling);
        EXPECT_EQ(extension_.primitive_type(row.type), row.spelling);
        // A null zero in the row marks a type that must be refused. Void has its own message, the
        // others share one. Such rows add nothing to the source.
        if (row.zero == nullptr) {
            const std::string expected =
                row.type == PrimitiveType::Void ? "No zero for void type possible" : "Currently unsupported";
            EXPECT_THROW(extension_.zero(row.type), InvalidKRELException);
            EXPECT_EQ(message_of([&] { extension_.zero(row.type); }), expected);
            continue;
        }
        EXPECT_EQ(extension_.zero(row.type), row.zero);
        // The index advances only here, so each generated variable has its own name.
        source += std::string(row.spelling) + " zero_" + std::to_string(index++) + " = " + row.zero + ";\n";
    }
    // A value that the extension has no spelling for. It reaches the fallback of both functions,
    // and these report it differently.
    const auto outside = static_cast<PrimitiveType>(19);
    EXPECT_EQ(message_of([&] { extension_.primitive_type(outside); }), "Unknown primitive type");
    EXPECT_THROW(extension_.primitive_type(outside), std::runtime_error);
    EXPECT_EQ(message_of([&] { extension_.zero(outside); }), "Currently unsupported");

    // The text comparisons stand before this line, so they have already run when the compiler is
    // asked for.
    KREL_REQUIRE_GENERATED_CODE();
    testing::GeneratedCode().syntax_check(source);
}

// One call of declaration and its exact result. An empty name asks for the abstract form, the one
// used in casts and aliases.
struct DeclarationRow {
    std::string name;
    TypePtr type;
    bool use_initializer;
    bool use_alignment;
    std::string expected;
};

// A scalar carrying an alignment and an initializer of its own. An alignment of 0 and an empty
// initializer stand for none, as the row a0 shows.
TypePtr with_layout(std::size_t alignment, const std::string& initializer, PrimitiveType p) {
    return std::make_shared<types::Scalar>(types::StorageType::CPU_Stack(), alignment, initializer, p);
}

std::vector<DeclarationRow> declaration_rows() {
    const auto f32 = scalar(PrimitiveType::Float);
    const auto f64 = scalar(PrimitiveType::Double);
    const auto i32 = scalar(PrimitiveType::Int32);
    const auto i64 = scalar(PrimitiveType::Int64);
    // The alignment of 64 belongs to the array and not to its float elements, so it is the
    // outermost one and gets written for buf.
    const auto aligned_buffer =
        std::make_shared<types::Array>(types::StorageType::CPU_Stack(), 64, "", *f32, integer(16));
    // Expected texts keep the exact spacing, including the blank after an unnamed type. The
    // outermost array gives the first subscript: N elements of M floats read b[N][M]. A pointer to
    // an array or a function needs parentheses, since "int64_t *r[4]" would be an array of four
    // pointers. The row "quiet" carries an alignment and an initializer in its type, but with both
    // flags off neither is written.
    return {
        {"", i32, false, false, "int32_t "},
        {"x", i32, false, false, "int32_t x"},
        {"b", array(array(f32, symbol("M")), symbol("N")), false, false, "float b[N][M]"},
        {"q", opaque_pointer(), false, false, "void* q"},
        {"pp", pointer(pointer(f32)), false, false, "float **pp"},
        {"r", pointer(array(i64, integer(4))), false, false, "int64_t (*r)[4]"},
        {"y", reference(f64), false, false, "double &y"},
        {"pt", structure("Point"), false, false, "Point pt"},
        {"sp", structure("std::shared_ptr"), false, false, "std::shared_ptr sp"},
        {"fp", pointer(function_type(i32, {f32, pointer(f64)}, false)), false, false,
         "int32_t (*fp)(float , double *)"},
        {"g0", function_type(scalar(PrimitiveType::Void), {}, true), false, false, "void g0(...)"},
        {"g1", function_type(scalar(PrimitiveType::Void), {i32}, true), false, false,
         "void g1(int32_t , ...)"},
        {"", pointer(function_type(i32, {f32, pointer(f64)}, false)), false, false,
         "int32_t (*)(float , double *)"},
        {"buf", aligned_buffer, false, true, "float buf[16] __attribute__((aligned(64)))"},
        // Alignment and initializer act at the outermost level only, alignment first.
        {"a8", with_layout(8, "7", PrimitiveType::Int32), true, true,
         "int32_t a8 __attribute__((aligned(8))) = 7"},
        {"a0", with_layout(0, "", PrimitiveType::Int32), true, true, "int32_t a0"},
        {"quiet", with_layout(16, "7", PrimitiveType::Int32), false, false, "int32_t quiet"},
        {"inner", array(with_layout(16, "7", PrimitiveType::Int32), integer(2)), true, true,
         "int32_t inner[2]"},
        {"half", with_layout(0, "0.5", PrimitiveType::Double), true, false, "double half = 0.5"},
    };
}

// The source opens with what the declarations refer to: N and M as constants, so that they may
// serve as array bounds, the struct Point, and a plain std::shared_ptr, which is no template here
// because the row "sp" uses the name without arguments.
TEST_F(CppExtensionTest, DeclarationsMatchAndCompile) {
    // File scope: every named declaration as an extern (references and functions need no definition),
    // every abstract one as an alias.
    std::string source = "constexpr int64_t N = 8, M = 3;\nstruct Point { int32_t member_0; double member_1; "
                         "float member_2[4]; };\nnamespace std { struct shared_ptr {}; }\n";
    int alias = 0;
    for (const auto& row : declaration_rows()) {
        SCOPED_TRACE(row.expected);
        const std::string text =
            extension_.declaration(row.name, *row.type, row.use_initializer, row.use_alignment);
        EXPECT_EQ(text, row.expected);
        // Abstract forms have no name to declare, so they are compiled as the right-hand side of a
        // using declaration.
        if (row.name.empty()) {
            source += "using alias_" + std::to_string(alias++) + " = " + text + ";\n";
        } else if (row.use_initializer && text.find(" = ") != std::string::npos) {
            source += text + ";\n";
        } else {
            source += "extern " + text + ";\n";
        }
    }
    KREL_REQUIRE_GENERATED_CODE();
    testing::GeneratedCode().syntax_check(source);
}

// Types and initializers that declaration must refuse, each with its full message. The declared
// name is "v" throughout, which is why the initializer messages mention v.
TEST_F(CppExtensionTest, DeclarationRefusals) {
    struct Row {
        TypePtr type;
        bool use_initializer;
        std::string message;
    };
    const auto tensor = std::make_shared<types::Tensor>(types::Scalar(PrimitiveType::Float),
                                                        std::vector<symbolic::Expression>{integer(2)});
    // The initializer would be valid C++ for an array, but an array type has no literal form here,
    // so it is refused on account of the type.
    const auto array_with_initializer = std::make_shared<types::Array>(
        types::StorageType::CPU_Stack(), 0, "{0}", types::Scalar(PrimitiveType::Float), integer(16));
    // The tensor row is repeated inside an array to show that element types are checked too.
    // Structure names are judged by form: a keyword is refused, and after std::shared_ptr either
    // nothing or one complete, non-empty argument may follow. "std::shared_ptrx" shows that a
    // matching beginning is not enough.
    const Row rows[] = {
        {tensor, false, "Unknown declaration type"},
        {array(tensor, integer(2)), false, "Unknown declaration type"},
        {scalar(static_cast<PrimitiveType>(42)), false, "Unknown primitive type"},
        {structure("Bad Name"), false, "Invalid structure name: Bad Name"},
        {pointer(structure("x; system(\"id\"); int y")), false,
         "Invalid structure name: x; system(\"id\"); int y"},
        {structure("int"), false, "Invalid structure name: int"},
        {structure("std::shared_ptr<int>;"), false, "Invalid structure name: std::shared_ptr<int>;"},
        {structure("std::shared_ptr<>"), false, "Invalid structure name: std::shared_ptr<>"},
        {structure("std::shared_ptrx"), false, "Invalid structure name: std::shared_ptrx"},
        // Only literals of the type's kind may follow " = ".
        {with_layout(0, "1; system(\"id\")", PrimitiveType::Int32), true,
         "Initializer 1; system(\"id\") of v has non-integer scalar type"},
        {with_layout(0, "1.5", PrimitiveType::Int64), true,
         "Initializer 1.5 of v has non-integer scalar type"},
        {array_with_initializer, true,
         "Initializer {0} of v has a type without literal form: "
         "Array(Scalar(Float))"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.message);
        EXPECT_EQ(message_of([&] { extension_.declaration("v", *row.type, row.use_initializer, false); }),
                  row.message);
    }
    // The accepted counterpart to the refused shared_ptr spellings. ns::Point is not registered in
    // the function, so declaration checks the form of the name and not whether the structure
    // exists.
    EXPECT_EQ(extension_.declaration("v", *structure("std::shared_ptr<ns::Point>"), false, false),
              "std::shared_ptr<ns::Point> v");
}

// Each suffix is compared as text, then applied to an operand of the row's type in generated code,
// so an access that does not fit the type fails to compile.
TEST_F(CppExtensionTest, CastsAndSubsetsCompile) {
    const auto f32 = scalar(PrimitiveType::Float);
    EXPECT_EQ(extension_.type_cast("A", *pointer(f32)), "reinterpret_cast<float *>(A)");
    EXPECT_EQ(extension_.type_cast("x", *scalar(PrimitiveType::Int32)), "reinterpret_cast<int32_t >(x)");

    struct Row {
        TypePtr type;
        std::vector<symbolic::Expression> indices;
        std::string expected;
    };
    const auto i = symbol("i");
    const auto j = symbol("j");
    const auto k = symbol("k");
    // Each index consumes one level of the type. For a pointer to Point, i gives "[i]" and the
    // constant 2 then selects ".member_2". A scalar ends the walk with an empty suffix even though
    // an index is left. With no indices the suffix is empty even for a reference or a tensor,
    // which SubsetRefusals shows to be refused once an index is given.
    const Row rows[] = {
        {array(array(f32, integer(3)), integer(8)), {i, j}, "[i][j]"},
        {array(array(f32, integer(3)), integer(8)), {i}, "[i]"},
        {pointer(structure("Point")), {i, integer(2)}, "[i].member_2"},
        {structure("Point"), {integer(2), k}, ".member_2[k]"},
        {structure("Point"), {integer(1)}, ".member_1"},
        {pointer(pointer(f32)), {i, symbolic::add(j, integer(1))}, "[i][1 + j]"},
        {scalar(PrimitiveType::Int32), {i}, ""},
        {reference(f32), {}, ""},
        {std::make_shared<types::Tensor>(types::Scalar(PrimitiveType::Float),
                                         std::vector<symbolic::Expression>{}),
         {},
         ""},
    };
    std::string body;
    int index = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.expected);
        const std::string suffix = extension_.subset(*row.type, row.indices);
        EXPECT_EQ(suffix, row.expected);
        // These rows have an empty suffix, so there is no access to compile.
        if (row.indices.empty() || row.type->type_id() == types::TypeID::Scalar) {
            continue;
        }
        const std::string operand = "operand_" + std::to_string(index++);
        // Passing "(&operand_0)" as the name declares a reference to the row's type, and "(*)"
        // gives the pointer type for the cast. The first row becomes "float (&operand_0)[8][3] =
        // *reinterpret_cast<float (*)[8][3]>(storage);". Without the parentheses the text would
        // declare an array of references, which C++ does not allow.
        body += "    " + extension_.declaration("(&" + operand + ")", *row.type, false, false) +
                " = *reinterpret_cast<" + extension_.declaration("(*)", *row.type, false, false) +
                ">(storage);\n";
        // Uses the suffix in an expression, so the compiler checks it against the operand's type.
        // The cast to void marks the value as deliberately discarded.
        body += "    (void) " + operand + suffix + ";\n";
    }
    KREL_REQUIRE_GENERATED_CODE();
    // The parameters supply the names that the body mentions: i, j and k for the indices, A for
    // the cast and storage for the operands. The code is compiled but not run, so storage needs no
    // real memory behind it.
    testing::GeneratedCode().syntax_check(
        "struct Point { int32_t member_0; double member_1; float member_2[4]; };\n"
        "void subsets(void* storage, int64_t i, int64_t j, int64_t k, void* A) {\n" +
        body + "    (void) " + extension_.type_cast("A", *pointer(f32)) + ";\n}\n");
}

// Refusals arrive as different exception types. Messages in angle brackets are markers for two
// standard exceptions, whose own texts depend on the library; the other rows hold the literal
// message.
TEST_F(CppExtensionTest, SubsetRefusals) {
    const auto f32 = scalar(PrimitiveType::Float);
    const auto k = symbol("k");
    struct Row {
        TypePtr type;
        std::vector<symbolic::Expression> indices;
        std::string message;
    };
    // In the array of references the first index is accepted and the second one meets the
    // reference, so the refusal comes from a deeper level. Point has members 0 to 2, which puts
    // index 3 just past the end. An opaque pointer has no pointee type for the index to go on
    // with.
    const Row rows[] = {
        {reference(f32), {integer(0)}, "Invalid subset type"},
        {array(reference(f32), integer(2)), {integer(0), integer(0)}, "Invalid subset type"},
        {function_type(f32, {}, false), {integer(0)}, "Invalid subset type"},
        {std::make_shared<types::Tensor>(types::Scalar(PrimitiveType::Float),
                                         std::vector<symbolic::Expression>{integer(2)}),
         {integer(0)},
         "Invalid subset type"},
        // A symbolic member index would name a member that does not exist.
        {structure("Point"), {k}, "Structure Point indexed by a non-constant member index: k"},
        {structure("Point"), {k, integer(0)}, "Structure Point indexed by a non-constant member index: k"},
        {structure("Point"), {integer(3)}, "<out of range>"},
        {structure("Missing"), {integer(0)}, "Structure: Missing not found"},
        {opaque_pointer(), {integer(0)}, "<bad optional access>"},
    };
    // The two specific handlers must come before the one for std::exception, their common base,
    // which would otherwise catch them and compare library texts. An exception of the wrong type
    // also fails, because each marker matches in its own handler only.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.message);
        try {
            extension_.subset(*row.type, row.indices);
            ADD_FAILURE() << "no exception";
        } catch (const std::out_of_range&) {
            EXPECT_EQ(row.message, "<out of range>");
        } catch (const std::bad_optional_access&) {
            EXPECT_EQ(row.message, "<bad optional access>");
        } catch (const std::exception& error) {
            EXPECT_EQ(error.what(), row.message);
        }
    }
}

// An argument is written by its plain name, while an external is written as its address, with the
// prefix placed directly before the name.
TEST_F(CppExtensionTest, AccessNodes) {
    auto& block = builder_.add_block(builder_.subject().root());
    EXPECT_EQ(extension_.access_node(builder_.add_access(block, "p")), "p");
    EXPECT_EQ(extension_.access_node(builder_.add_access(block, "g")), "(&g)");
    CPPLanguageExtension prefixed(builder_.subject(), "__ext_");
    EXPECT_EQ(prefixed.access_node(builder_.add_access(block, "g")), "(&__ext_g)");

    const types::Pointer opaque;
    // The IR's null symbol is the one constant here whose text changes: it is written as nullptr,
    // while 3.5 stays as it is.
    EXPECT_EQ(extension_.access_node(builder_.add_constant(block, "__tavio_nullptr", opaque)), "nullptr");
    EXPECT_EQ(
        extension_.access_node(builder_.add_constant(block, "3.5", types::Scalar(PrimitiveType::Double))),
        "3.5");
}

// Every kind of type with a literal form, and the kinds without one, through access_node: a constant
// reaches generated code only as a literal of its type.
TEST_F(CppExtensionTest, ConstantLiteralsPerTypeKind) {
    auto& block = builder_.add_block(builder_.subject().root());
    struct Row {
        std::string literal;
        TypePtr type;
        std::string message;  // empty: written unchanged
    };
    // The accepted set depends on the type. "0x10" passes for Int128 but not for Int32, and "010"
    // is refused for Int32, where C++ would read it as octal 8. The 128-bit rows here fit in 64
    // bits and are therefore written unchanged; wider ones are covered by the next test.
    const Row rows[] = {
        {"42", scalar(PrimitiveType::Int32), ""},
        {"-7", scalar(PrimitiveType::Int64), ""},
        {"true", scalar(PrimitiveType::Bool), ""},
        {"UINT64_MAX", scalar(PrimitiveType::UInt64), ""},
        {"0x10", scalar(PrimitiveType::Int128), ""},
        {"-9223372036854775807", scalar(PrimitiveType::Int128), ""},
        {"0xffffffffffffffff", scalar(PrimitiveType::UInt128), ""},
        {"1e-3", scalar(PrimitiveType::Float), ""},
        {"-INFINITY", scalar(PrimitiveType::Double), ""},
        {"0x1.8p1", scalar(PrimitiveType::Double), ""},
        {"0", pointer(scalar(PrimitiveType::Float)), ""},
        {"42; system(\"id\")", scalar(PrimitiveType::Int32),
         "ConstantNode 42; system(\"id\") has non-integer scalar type"},
        {"010", scalar(PrimitiveType::Int32), "ConstantNode 010 has non-integer scalar type"},
        {"1.5", scalar(PrimitiveType::Int8), "ConstantNode 1.5 has non-integer scalar type"},
        {"x", scalar(PrimitiveType::Double), "ConstantNode x has non-floating-point scalar type"},
        {"0x10", scalar(PrimitiveType::Int32), "ConstantNode 0x10 has non-integer scalar type"},
        {"&p", pointer(scalar(PrimitiveType::Float)), "ConstantNode &p has non-address pointer type"},
        {"0", scalar(PrimitiveType::Void), "ConstantNode 0 has a type without literal form: Scalar(Void)"},
        {"{0}", array(scalar(PrimitiveType::Float), integer(2)),
         "ConstantNode {0} has a type without literal form: Array(Scalar(Float))"},
        {"{}", structure("Point"), "ConstantNode {} has a type without literal form: Structure(Point)"},
        {"main", function_type(scalar(PrimitiveType::Int32), {}, false),
         "ConstantNode main has a type without literal form: Function(Scalar(Int32), ())"},
        {"0",
         std::make_shared<types::Tensor>(types::Scalar(PrimitiveType::Float),
                                         std::vector<symbolic::Expression>{}),
         "ConstantNode 0 has a type without literal form: "},
        // The null-pointer spellings other than the IR's own symbol are no symbols.
        {"nullptr", opaque_pointer(), "nullptr is not a valid symbol"},
    };
    for (const auto& row : rows) {
        // The type is part of the trace because some literals, such as "0", occur with several
        // types.
        SCOPED_TRACE(row.literal + " : " + row.type->print());
        // Outside the try block on purpose of the check: adding the constant has to succeed even
        // for a bad literal, and the refusal has to come from access_node.
        auto& constant = builder_.add_constant(block, row.literal, *row.type);
        if (row.message.empty()) {
            EXPECT_EQ(extension_.access_node(constant), row.literal);
            continue;
        }
        try {
            extension_.access_node(constant);
            ADD_FAILURE() << "no exception";
        } catch (const InvalidKRELException& error) {
            // Compares the beginning of the message only, so a row may leave the end open. The
            // tensor row does so and stops before the printed type.
            EXPECT_EQ(std::string(error.what()).substr(0, row.message.size()), row.message);
        }
    }
}

// C has no literal beyond 64 bits: the 128-bit limits and wider values are composed of two halves, in
// two's complement, so that every text the literal rule accepts compiles.
TEST_F(CppExtensionTest, WideLiteralsBeyondSixtyFourBitsAreComposedOfTwoHalves) {
    auto& block = builder_.add_block(builder_.subject().root());
    // Beginning shared by the Int128 rows, up to the 0x of the upper half; each row adds the
    // digits and closes the parentheses. The halves are joined as unsigned values and the cast to
    // the signed type comes last, so the shift by 64 does not act on a signed operand.
    const std::string i128 = "((__int128)(((unsigned __int128)0x";
    const std::string u128 = "((unsigned __int128)(((unsigned __int128)0x";
    // The number is split into its upper and lower 64 bits. 2^100 is 2^36 * 2^64, so the upper
    // half is 0x1000000000 and the lower half 0; its negation has 2^64 - 2^36 = 0xfffffff000000000
    // above. For 0x123456789abcdef0123 the last 16 digits form the lower half and leave 0x123 for
    // the upper one. -0x1 in the unsigned type sets all 128 bits.
    const std::vector<std::tuple<std::string, PrimitiveType, std::string>> rows{
        {"INT128_MIN", PrimitiveType::Int128, i128 + "8000000000000000ull << 64) | 0x0ull))"},
        {"INT128_MAX", PrimitiveType::Int128, i128 + "7fffffffffffffffull << 64) | 0xffffffffffffffffull))"},
        {"UINT128_MAX", PrimitiveType::UInt128,
         u128 + "ffffffffffffffffull << 64) | 0xffffffffffffffffull))"},
        // 2^100 and its negation.
        {"1267650600228229401496703205376", PrimitiveType::Int128, i128 + "1000000000ull << 64) | 0x0ull))"},
        {"-1267650600228229401496703205376", PrimitiveType::Int128,
         i128 + "fffffff000000000ull << 64) | 0x0ull))"},
        // A decimal past INT64_MAX or a negative hexadecimal would take an unsigned type before its sign.
        {"9223372036854775808", PrimitiveType::Int128, i128 + "0ull << 64) | 0x8000000000000000ull))"},
        {"-9223372036854775808", PrimitiveType::Int128,
         i128 + "ffffffffffffffffull << 64) | 0x8000000000000000ull))"},
        {"-0x1", PrimitiveType::UInt128, u128 + "ffffffffffffffffull << 64) | 0xffffffffffffffffull))"},
        {"0x123456789abcdef0123", PrimitiveType::UInt128, u128 + "123ull << 64) | 0x456789abcdef0123ull))"},
    };
    for (const auto& [literal, type, spelling] : rows) {
        SCOPED_TRACE(literal);
        auto& constant = builder_.add_constant(block, literal, types::Scalar(type));
        // The whole composed text is compared, including the outer parentheses, which keep the
        // value a single operand wherever it is inserted.
        EXPECT_EQ(extension_.access_node(constant), spelling);
    }
}

}  // namespace
}  // namespace krel::codegen
