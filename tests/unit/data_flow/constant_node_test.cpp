/*
 * Checks which literal strings a constant node accepts for its type, and the exact message for
 * each refusal. Tables of literal, type and verdict feed one parameterized test, which builds a
 * node in a fresh graph and compares its validation message, an empty one meaning accepted. The
 * text of a refusal is worked out from the literal and the type, so a row holds just the verdict.
 * Separate tests fix the order of the checks, the types whose text is taken as it stands, and who
 * owns the type after a clone.
 */
#include <gtest/gtest.h>

#include <string>

#include "graph_fixture.h"
#include "krel/ir/types/array.h"

namespace {

using namespace krel::testing;

struct LiteralCase {
    const char* literal;
    PrimitiveType type;
    // When set, the node gets a pointer to Double as its type and the type field is ignored; the
    // pointer rows fill that field with I128 merely to complete the initializer.
    bool pointer;
    bool accepted;
};

// GoogleTest picks this operator up to print the parameter of a failing row, so the failure shows
// the literal in quotes instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const LiteralCase& c) {
    return out << '"' << c.literal << "\" as "
               << (c.pointer ? "pointer" : krel::types::primitive_type_to_string(c.type));
}

// Has a meaning for refused rows alone, as the test calls it just for those. The pointer case must
// be settled before the switch, because the type of such a row says nothing.
std::string expected_rejection(const LiteralCase& c) {
    const std::string head = std::string("ConstantNode ") + c.literal;
    if (c.pointer) {
        return head + " has non-address pointer type";
    }
    switch (c.type) {
    case PrimitiveType::Half:
    case PrimitiveType::Float:
    case PrimitiveType::Double:
    case PrimitiveType::X86_FP80:
        return head + " has non-floating-point scalar type";
    // The 128-bit types have a single message: 340282366920938463463374607431768211456, one past
    // the unsigned maximum, is reported as a non-integer and not as out of range.
    case PrimitiveType::Int128:
    case PrimitiveType::UInt128:
        return head + " has non-integer scalar type";
    default: {
        // Drops one sign at most, so "+-1" leaves "-1", which is not all digits. For the empty
        // literal the first character is the terminator, so nothing is dropped and digits stays
        // empty.
        const std::string digits = c.literal[0] == '-' || c.literal[0] == '+' ? c.literal + 1 : c.literal;
        const bool decimal = !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos &&
                             (digits.size() == 1 || digits[0] != '0');
        // A well-formed decimal can be refused for its size alone, anything else for its form:
        // "9223372036854775808" as Int64 is out of range, while "010" has a leading zero and
        // counts as no integer.
        return head + (decimal ? " is an integer outside the range of " + krel::types::Scalar(c.type).print()
                               : std::string(" has non-integer scalar type"));
    }
    }
}

class ConstantLiteral : public testing::TestWithParam<LiteralCase> {};

// Literals end up verbatim in generated code: only whole literals of the type's kind pass.
TEST_P(ConstantLiteral, AcceptsOnlyWholeLiteralsOfTheTypesKind) {
    const LiteralCase& c = GetParam();
    TestFunction function;
    TestGraph graph;
    // Both arms yield a reference to a node held by the graph, so graph has to outlive node.
    const df::ConstantNode& node =
        c.pointer
            ? graph.constant(c.literal, krel::types::Pointer(krel::types::Scalar(PrimitiveType::Double)))
            : graph.constant(c.literal, c.type);
    EXPECT_EQ(validation_message(node, function), c.accepted ? "" : expected_rejection(c));
}

// Short names that keep each table row on one line.
constexpr PrimitiveType I32 = PrimitiveType::Int32;
constexpr PrimitiveType U8 = PrimitiveType::UInt8;
constexpr PrimitiveType B = PrimitiveType::Bool;
constexpr PrimitiveType I64 = PrimitiveType::Int64;
constexpr PrimitiveType I128 = PrimitiveType::Int128;
constexpr PrimitiveType U128 = PrimitiveType::UInt128;
constexpr PrimitiveType F = PrimitiveType::Float;
constexpr PrimitiveType D = PrimitiveType::Double;
constexpr PrimitiveType H = PrimitiveType::Half;

// Named limits pass whatever the width of the type, as UINT64_MAX for UInt8 shows. Digits are
// bounded: 9223372036854775807 is the largest Int64 and the next number up is refused. Rows are
// numbered by position in the test names, so a row inserted in the middle renumbers those after
// it.
INSTANTIATE_TEST_SUITE_P(
    Integer, ConstantLiteral,
    testing::Values(LiteralCase{"INT32_MAX", I32, false, true}, LiteralCase{"UINT64_MAX", U8, false, true},
                    LiteralCase{"INT8_MIN", I64, false, true}, LiteralCase{"true", I32, false, true},
                    LiteralCase{"false", B, false, true}, LiteralCase{"-7", I32, false, true},
                    LiteralCase{"+7", I32, false, true}, LiteralCase{"0", U8, false, true},
                    LiteralCase{"-0", I32, false, true}, LiteralCase{"9223372036854775807", I64, false, true},
                    LiteralCase{"-9223372036854775808", I64, false, true},
                    // Prefixes of a number, text after it, white space, octal look-alikes, overflow.
                    LiteralCase{" 42", I32, false, false}, LiteralCase{"42 ", I32, false, false},
                    LiteralCase{"12abc", I32, false, false}, LiteralCase{"42; abort()", I32, false, false},
                    LiteralCase{"abc", I32, false, false}, LiteralCase{"", I32, false, false},
                    LiteralCase{"-", I32, false, false}, LiteralCase{"+-1", I32, false, false},
                    LiteralCase{"010", I32, false, false}, LiteralCase{"0x10", I32, false, false},
                    LiteralCase{"1.5", I32, false, false}, LiteralCase{"5u", I32, false, false},
                    LiteralCase{"9223372036854775808", I64, false, false},
                    LiteralCase{"99999999999999999999999", I32, false, false},
                    LiteralCase{"True", B, false, false}, LiteralCase{"INT32_MAX+1", I32, false, false}));

// A leading zero is fine with a decimal point ("007.5") but not without one ("012"), and the f
// suffix needs a point or an exponent, so "12f" fails. Hexadecimal needs digits and a binary
// exponent: "0x1.8p3" is 1.5 times 8, or 12, while "0x1.8" and "0xp3" are refused. Infinity and
// NaN pass just under their upper-case macro names.
INSTANTIATE_TEST_SUITE_P(
    Floating, ConstantLiteral,
    testing::Values(LiteralCase{"1.5", D, false, true}, LiteralCase{"-1.5", D, false, true},
                    LiteralCase{"1.", D, false, true}, LiteralCase{".5", D, false, true},
                    LiteralCase{"1e-05", D, false, true}, LiteralCase{"1E+20", D, false, true},
                    LiteralCase{"2.5e3f", F, false, true}, LiteralCase{"3.0F", F, false, true},
                    LiteralCase{"007.5", D, false, true}, LiteralCase{"0x1.8p3", D, false, true},
                    LiteralCase{"-0X1P-2f", F, false, true}, LiteralCase{"0x.8p0", H, false, true},
                    LiteralCase{"INFINITY", D, false, true}, LiteralCase{"-INFINITY", F, false, true},
                    LiteralCase{"+NAN", D, false, true}, LiteralCase{"12", D, false, true},
                    LiteralCase{"INT32_MAX", D, false, true}, LiteralCase{"true", D, false, true},
                    LiteralCase{"abc", D, false, false}, LiteralCase{"", D, false, false},
                    LiteralCase{".", D, false, false}, LiteralCase{"1e", D, false, false},
                    LiteralCase{"1e+", D, false, false}, LiteralCase{"12f", F, false, false},
                    LiteralCase{"1.5L", D, false, false}, LiteralCase{"1.5ff", F, false, false},
                    LiteralCase{"0x1.8", D, false, false}, LiteralCase{"0xp3", D, false, false},
                    LiteralCase{"inf", D, false, false}, LiteralCase{"nan", D, false, false},
                    LiteralCase{" 1.5", D, false, false}, LiteralCase{"1.5)+(2", D, false, false},
                    LiteralCase{"--1.5", D, false, false}, LiteralCase{"012", D, false, false}));

// Hexadecimal is accepted here, unlike for Int32 above, and INT64_MAX is refused although its
// value would fit. Thirty-two hexadecimal f digits fill 128 bits exactly; a 1 in front needs a
// 129th bit and fails. Pointers take unsigned decimal or hexadecimal addresses and the listed null
// names, but no sign and no leading zero as in "0777".
INSTANTIATE_TEST_SUITE_P(
    WideIntegerAndPointer, ConstantLiteral,
    testing::Values(LiteralCase{"170141183460469231731687303715884105727", I128, false, true},
                    LiteralCase{"-5", I128, false, true}, LiteralCase{"0xFFFFffff", U128, false, true},
                    LiteralCase{"12abc", I128, false, false}, LiteralCase{"0x", U128, false, false},
                    LiteralCase{"1.5", I128, false, false}, LiteralCase{"INT64_MAX", I128, false, false},
                    // The 128-bit limits name wide values only; magnitudes beyond 128 bits fit no type.
                    LiteralCase{"INT128_MIN", I128, false, true},
                    LiteralCase{"INT128_MAX", I128, false, true},
                    LiteralCase{"UINT128_MAX", U128, false, true},
                    LiteralCase{"INT128_MAX", U128, false, true},
                    LiteralCase{"INT128_MAX", I64, false, false}, LiteralCase{"UINT128_MAX", D, false, false},
                    LiteralCase{"-INT128_MAX", I128, false, false},
                    LiteralCase{"340282366920938463463374607431768211455", U128, false, true},
                    LiteralCase{"340282366920938463463374607431768211456", U128, false, false},
                    LiteralCase{"0xffffffffffffffffffffffffffffffff", U128, false, true},
                    LiteralCase{"0x1ffffffffffffffffffffffffffffffff", U128, false, false},
                    LiteralCase{"0", I128, true, true}, LiteralCase{"4096", I128, true, true},
                    LiteralCase{"0xdeadBEEF", I128, true, true}, LiteralCase{"NULL", I128, true, true},
                    LiteralCase{"nullptr", I128, true, true},
                    LiteralCase{"__tavio_nullptr", I128, true, true}, LiteralCase{"-1", I128, true, false},
                    LiteralCase{"&x", I128, true, false}, LiteralCase{"abc", I128, true, false},
                    LiteralCase{"0777", I128, true, false}, LiteralCase{"null", I128, true, false}));

// Together with the next test this fixes the order of the checks: name clash, then incoming
// memlet, then literal.
TEST(ConstantNode, ContainerOfTheLiteralsNameFailsFirst) {
    TestFunction function;
    function.declare("x", PrimitiveType::Int32);
    TestGraph graph;
    df::ConstantNode& node = graph.constant("x", PrimitiveType::Int32);
    // Also written and not an integer: the name clash is reported.
    graph.write(graph.tasklet(df::TaskletCode::assign, {"_in"}), "_out", node, PrimitiveType::Int32);
    EXPECT_EQ(validation_message(node, function), "ConstantNode x uses variable");
}

TEST(ConstantNode, IncomingMemletFailsBeforeTheLiteral) {
    // No container is declared, so the name check passes and the two remaining faults compete: the
    // incoming memlet and a literal that is no integer.
    TestFunction function;
    TestGraph graph;
    df::ConstantNode& node = graph.constant("abc", PrimitiveType::Int32);
    graph.write(graph.tasklet(df::TaskletCode::assign, {"_in"}), "_out", node, PrimitiveType::Int32);
    EXPECT_EQ(validation_message(node, function), "ConstantNode abc has incoming edges");
}

// Neither text would pass as a scalar or pointer literal; for an array or Void the node does not
// look into it.
TEST(ConstantNode, OtherTypesTakeTheirLiteralAsItStands) {
    TestFunction function;
    TestGraph graph;
    const krel::types::Array array(krel::types::Scalar(PrimitiveType::Int8), sym::integer(3));
    EXPECT_EQ(validation_message(graph.constant("{1, 2, 3}", array), function), "");
    EXPECT_EQ(validation_message(graph.constant("anything", PrimitiveType::Void), function), "");
}

TEST(ConstantNode, OwnsACopyOfItsTypeAndClonesIt) {
    TestGraph graph;
    TestGraph other;
    auto type = std::make_unique<krel::types::Scalar>(PrimitiveType::Float);
    df::ConstantNode& node = graph.constant("1.5f", *type);
    // Destroys the caller's type before the node is used again. A node that had kept a reference
    // to it would read freed memory in the checks below.
    type.reset();
    EXPECT_TRUE(node.is_constant());
    EXPECT_EQ(node.element_type(), krel::ElementType_ConstantNode);
    EXPECT_FALSE(node.side_effect());

    // The clone takes the given id and the given graph as its parent, not those of the source
    // node.
    const auto copy = node.clone(99, nullptr, other);
    const auto* constant = dynamic_cast<const df::ConstantNode*>(copy.get());
    ASSERT_NE(constant, nullptr);
    EXPECT_EQ(constant->element_id(), 99u);
    EXPECT_EQ(&constant->get_parent(), &other);
    EXPECT_EQ(constant->data(), "1.5f");
    EXPECT_EQ(constant->type(), krel::types::Scalar(PrimitiveType::Float));
    // Equal in value but at another address: the two nodes do not share one type object, so either
    // can be destroyed first.
    EXPECT_NE(&constant->type(), &node.type());
}

}  // namespace
