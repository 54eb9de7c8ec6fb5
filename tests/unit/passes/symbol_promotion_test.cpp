// Symbol promotion on blocks of one tasklet: the assignment it puts in front of each block it promotes,
// the blocks it must leave alone (floating and unsigned codes, array elements, shifts it cannot read
// exactly, constants that are no base-10 numbers), and the number readers it reads constants with.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/types/array.h"
#include "krel/passes/symbol_promotion.h"
#include "structure_fixture.h"

namespace krel::testing::symbol_promotion_test {
namespace {

using data_flow::TaskletCode;
using types::PrimitiveType;

const types::Scalar kInt64(PrimitiveType::Int64);
const types::Scalar kInt32(PrimitiveType::Int32);
const types::Scalar kUInt8(PrimitiveType::UInt8);
const types::Scalar kUInt32(PrimitiveType::UInt32);
const types::Scalar kUInt64(PrimitiveType::UInt64);
const types::Scalar kBool(PrimitiveType::Bool);
const types::Scalar kDouble(PrimitiveType::Double);

// Each case builds its tree in a fresh one of these, so nothing carries over between cases. The
// member order matters: manager and root are both initialised from builder.subject(), so builder
// has to be declared, and thereby constructed, before them.
struct Function {
    builder::StructuredKRELBuilder builder{"f", FunctionType_CPU};
    analysis::AnalysisManager manager{builder.subject()};
    scf::Sequence& root = builder.subject().root();

    Function() {
        builder.add_container("n", kInt64, true);
        for (const char* name : {"i", "t", "s"}) {
            builder.add_container(name, kInt64);
        }
        builder.add_container("w", kInt32);
        builder.add_container("u", kUInt64);
        builder.add_container("v", kUInt32);
        builder.add_container("p", kBool);
        builder.add_container("q", kBool);
        builder.add_container("r", kBool);
        builder.add_container("d", kDouble);
        builder.add_container("e", kDouble);
        // The one container here that is no scalar. A write to it needs an index below 8, which
        // tasklet_block takes as dst_index.
        builder.add_container("A", types::Array(kInt64, sym::integer(8)));
    }
    // Reads the tree anew at each call, so a call after the pass shows what the pass left. Square
    // brackets hold assignments, braces the data nodes of a block with each name printed once.
    std::string shape() const { return tree_shape(root); }
};

// An input: a container, or (constant) a literal of the input type.
struct Operand {
    std::string text;
    bool constant = false;
};
Operand var(const std::string& name) {
    return {name, false};
}
Operand lit(const std::string& text) {
    return {text, true};
}

// dst[dst_index] = code(inputs): memlets carry the containers' types, or `in_type` and `out_type` when
// given (constants always `in_type`, Int64 without one).
scf::Block& tasklet_block(Function& f, scf::Sequence& parent, TaskletCode code, const std::string& dst,
                          const std::vector<Operand>& inputs, const types::IType* in_type = nullptr,
                          const types::IType* out_type = nullptr, const std::string& dst_index = "") {
    auto& b = f.builder;
    scf::Block& block = b.add_block(parent);
    std::vector<std::string> connectors;
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        connectors.push_back("_in" + std::to_string(k));
    }
    data_flow::Tasklet& tasklet = b.add_tasklet(block, code, "_out", connectors);
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        const Operand& operand = inputs[k];
        // An explicit in_type wins for containers and constants alike. Without one a constant is
        // Int64 and a container has its declared type, so the literal 100 is Int64 by default but
        // UInt8 where a case passes &kUInt8.
        const types::IType& type = in_type != nullptr ? *in_type
                                   : operand.constant ? static_cast<const types::IType&>(kInt64)
                                                      : f.builder.subject().type(operand.text);
        // One node is added per operand, not per name: e + e gets two access nodes of e, although
        // the printed tree shows e once.
        data_flow::AccessNode& source =
            operand.constant ? b.add_constant(block, operand.text, type) : b.add_access(block, operand.text);
        b.add_computational_memlet(block, source, tasklet, connectors[k], {}, type);
    }
    // Stays empty for a scalar destination; an index adds the single dimension that marks the
    // write as one to an array element.
    std::vector<sym::Expression> subset;
    if (!dst_index.empty()) {
        subset.push_back(sym::parse(dst_index));
    }
    // For an element write the container's own type would be the whole array, so the memlet takes
    // Int64, the element type of A.
    const types::IType& written = out_type != nullptr ? *out_type
                                  : dst_index.empty() ? f.builder.subject().type(dst)
                                                      : static_cast<const types::IType&>(kInt64);
    b.add_computational_memlet(block, tasklet, "_out", b.add_access(block, dst), subset, written);
    return block;
}

struct Case {
    const char* name;
    std::function<void(Function&)> build;
    // The tree after one run, and whether that run reported a change.
    const char* after;
    bool changed;
};

// Expected trees print expressions in the symbolic library's order, so i + 1 appears as 1 + i. The
// order of blocks and assignments is the order of execution and must match exactly.
const std::vector<Case> cases = {
    {"an integer addition becomes an assignment in front of the emptied block",
     [](Function& f) {
         tasklet_block(f, f.root, TaskletCode::int_add, "t", {var("i"), lit("1")});
     },
     "seq([t:=1 + i] {})", true},
    {"a constant true counts as 1",
     [](Function& f) {
         // The literal goes through the signed number reader's rule that true is 1, hence the same
         // tree as in the case above.
         tasklet_block(f, f.root, TaskletCode::int_add, "t", {var("i"), lit("true")});
     },
     "seq([t:=1 + i] {})", true},
    {"subtraction, product, division, remainder, minimum, maximum and absolute value",
     [](Function& f) {
         // The targets alternate between t and s, and later blocks overwrite earlier results. The
         // pass neither merges these assignments nor drops the overwritten ones, so all seven stay
         // visible in the expected tree.
         tasklet_block(f, f.root, TaskletCode::int_sub, "t", {var("i"), var("n")});
         tasklet_block(f, f.root, TaskletCode::int_mul, "s", {var("i"), lit("3")});
         tasklet_block(f, f.root, TaskletCode::int_sdiv, "t", {var("i"), var("n")});
         tasklet_block(f, f.root, TaskletCode::int_srem, "s", {var("i"), lit("4")});
         tasklet_block(f, f.root, TaskletCode::int_smin, "t", {var("i"), var("n")});
         tasklet_block(f, f.root, TaskletCode::int_smax, "s", {var("i"), lit("-2")});
         tasklet_block(f, f.root, TaskletCode::int_abs, "t", {var("i")});
     },
     "seq([t:=i - n] {} [s:=3*i] {} [t:=idiv(i, n)] {} [s:=imod(i, 4)] {} [t:=min(i, n)] {} [s:=max(-2, i)] "
     "{} "
     "[t:=iabs(i)] {})",
     true},
    {"floating, comparing and unsigned codes stay",
     [](Function& f) {
         // Three different obstacles: a Double result, a comparison with a truth value as its
         // result, and a division that reads its operands as unsigned.
         tasklet_block(f, f.root, TaskletCode::fp_add, "d", {var("e"), var("e")});
         tasklet_block(f, f.root, TaskletCode::int_slt, "p", {var("i"), var("n")});
         tasklet_block(f, f.root, TaskletCode::int_udiv, "u", {var("u"), var("u")});
     },
     "seq({d,e} {i,n,p} {u})", false},
    {"promoted blocks on both sides of one that stays each get their assignment right in front",
     [](Function& f) {
         // Each inserted assignment shifts the positions of what follows in the sequence, so a
         // pass that kept counting with old positions would misplace the later ones. The order
         // also carries data: s reads the t set two blocks earlier, and i reads that s.
         tasklet_block(f, f.root, TaskletCode::int_add, "t", {var("n"), lit("1")});
         tasklet_block(f, f.root, TaskletCode::fp_add, "d", {var("e"), var("e")});
         tasklet_block(f, f.root, TaskletCode::int_mul, "s", {var("t"), var("t")});
         tasklet_block(f, f.root, TaskletCode::int_add, "i", {var("s"), lit("1")});
         tasklet_block(f, f.root, TaskletCode::fp_add, "e", {var("d"), var("d")});
         tasklet_block(f, f.root, TaskletCode::int_sub, "t", {var("i"), var("n")});
     },
     "seq([t:=1 + n] {} {d,e} [s:=t**2] {} [i:=1 + s] {} {d,e} [t:=i - n] {})", true},
    {"a result written to an array element stays",
     [](Function& f) {
         tasklet_block(f, f.root, TaskletCode::int_add, "A", {var("i"), lit("1")}, nullptr, nullptr, "2");
     },
     "seq({1,A,i})", false},
    {"two tasklets in one block stay",
     [](Function& f) {
         // The addition on its own is promoted in the first case, so it is the second tasklet,
         // hung into the same block below, that keeps this block as it is.
         auto& block = tasklet_block(f, f.root, TaskletCode::int_add, "t", {var("i"), lit("1")});
         auto& second = f.builder.add_tasklet(block, TaskletCode::assign, "_out", {"_in0"});
         f.builder.add_computational_memlet(block, f.builder.add_access(block, "n"), second, "_in0", {},
                                            kInt64);
         f.builder.add_computational_memlet(block, second, "_out", f.builder.add_access(block, "s"), {},
                                            kInt64);
     },
     "seq({1,i,n,s,t})", false},
    {"an unsigned constant that fits the signed range is copied, one that does not stays",
     [](Function& f) {
         // Both memlets are UInt8 although w is Int32. The signed 8-bit range ends at 127: 100
         // means the same number in either reading and is copied, while 200 would be -56 as a
         // signed value, so its block stays.
         tasklet_block(f, f.root, TaskletCode::assign, "w", {lit("100")}, &kUInt8, &kUInt8);
         tasklet_block(f, f.root, TaskletCode::assign, "w", {lit("200")}, &kUInt8, &kUInt8);
     },
     "seq([w:=100] {} {200,w})", true},
    {"truncation to 32 and zero extension to 64 bits",
     [](Function& f) {
         // No types are passed, so the memlets carry those of the containers: 64 bits in and 32
         // out here, the reverse in the next block. The width change has to appear in the
         // assignment, since a plain copy would lose it.
         tasklet_block(f, f.root, TaskletCode::assign, "v", {var("u")});
         tasklet_block(f, f.root, TaskletCode::assign, "u", {var("v")});
     },
     "seq([v:=trunc_i32(u)] {} [u:=zext_i64(v)] {})", true},
    {"a bitwise not of a container, and the exclusive or of two truth values",
     [](Function& f) {
         // In two's complement, flipping all bits of i gives -1 - i: for i = 5 both are -6.
         tasklet_block(f, f.root, TaskletCode::int_xor, "t", {var("i"), lit("-1")});
         // With Bool operands the result says that at least one is true and at least one is not,
         // which holds exactly when p and q differ.
         tasklet_block(f, f.root, TaskletCode::int_xor, "r", {var("p"), var("q")});
     },
     "seq([t:=-1 - i] {} [r:=And(Or(True == p, True == q), Or(True != p, True != q))] {})", true},
    {"an exclusive or with another constant, or of two constants, stays",
     [](Function& f) {
         // Only the all-ones constant -1 turns an exclusive or into plain arithmetic; 5 flips
         // single bits. The second block does contain -1, but its other operand is a constant and
         // not a container.
         tasklet_block(f, f.root, TaskletCode::int_xor, "t", {var("i"), lit("5")});
         tasklet_block(f, f.root, TaskletCode::int_xor, "s", {lit("3"), lit("-1")});
     },
     "seq({5,i,t} {-1,3,s})", false},
    {"a shift left by a constant within the width",
     [](Function& f) {
         // Shifting left by 3 multiplies by 2 to the power of 3, hence the factor 8.
         tasklet_block(f, f.root, TaskletCode::int_shl, "t", {var("i"), lit("3")});
     },
     "seq([t:=8*i] {})", true},
    {"shifts by a container, by a negative amount or by the width stay",
     [](Function& f) {
         // The amount has to be a known constant from 0 to 63 for an Int64 operand. Here n is
         // unknown, -1 lies below that range and 64 is the first value above it.
         tasklet_block(f, f.root, TaskletCode::int_shl, "t", {var("i"), var("n")});
         tasklet_block(f, f.root, TaskletCode::int_shl, "t", {var("i"), lit("-1")});
         tasklet_block(f, f.root, TaskletCode::int_shl, "t", {var("i"), lit("64")});
     },
     "seq({i,n,t} {-1,i,t} {64,i,t})", false},
    {"an arithmetic shift right of an operand of unknown sign stays",
     [](Function& f) {
         // A shift rounds down while a signed division rounds toward zero, so they disagree on
         // negative values: for n = -9 the shift by 3 gives -2 and the division by 8 gives -1.
         tasklet_block(f, f.root, TaskletCode::int_ashr, "t", {var("n"), lit("3")});
     },
     "seq({3,n,t})", false},
    {"an arithmetic shift right of a counter that starts at 0 divides it",
     [](Function& f) {
         // The start at 0 and the step of 1 are what show that i is not negative inside the body.
         // There the two roundings agree, and i shifted by 3 can become idiv(i, 8).
         auto& loop = f.builder.add_for(f.root, sym::symbol("i"), sym::Lt(sym::symbol("i"), sym::symbol("n")),
                                        sym::zero(), sym::add(sym::symbol("i"), sym::one()));
         tasklet_block(f, loop.root(), TaskletCode::int_ashr, "t", {var("i"), lit("3")});
         // The exact result is -5, but dividing by 2 toward zero would give -4, so this block
         // stays. The next one shifts 9 by 1 and folds to 4, as both roundings agree.
         tasklet_block(f, loop.root(), TaskletCode::int_ashr, "s", {lit("-9"), lit("1")});
         tasklet_block(f, loop.root(), TaskletCode::int_ashr, "s", {lit("9"), lit("1")});
     },
     "seq(for i([t:=idiv(i, 8)] {} {-9,1,s} [s:=4] {}))", true},
    {"a constant that is a valid literal but no base-10 number stays, without an error",
     [](Function& f) {
         // Validation accepts these names as literals, yet the number readers throw
         // std::invalid_argument on such text. The pass has to leave the block alone without
         // letting that exception out.
         tasklet_block(f, f.root, TaskletCode::int_add, "t", {var("i"), lit("INT64_MAX")});
         tasklet_block(f, f.root, TaskletCode::assign, "w", {lit("UINT8_MAX")}, &kUInt8, &kUInt8);
     },
     "seq({INT64_MAX,i,t} {UINT8_MAX,w})", false},
    {"blocks inside loops and branches, two in a row",
     [](Function& f) {
         // The pass has to descend into the branch and insert there, not in the root. The second
         // block reads the t that the first one sets, so the two assignments must keep their
         // order.
         auto& branch = f.builder.add_if_else(f.root);
         auto& taken = f.builder.add_case(branch, sym::Lt(sym::symbol("n"), sym::integer(3)));
         tasklet_block(f, taken, TaskletCode::int_add, "t", {var("n"), lit("1")});
         tasklet_block(f, taken, TaskletCode::int_mul, "s", {var("t"), var("t")});
     },
     "seq(if<n < 3:([t:=1 + n] {} [s:=t**2] {})>)", true},
};

TEST(SymbolPromotion, PromotesTheTaskletsItCanReadExactly) {
    EXPECT_EQ(passes::SymbolPromotion().name(), "SymbolPromotion");
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        Function f;
        test.build(f);
        f.builder.subject().validate();
        passes::SymbolPromotion pass;
        EXPECT_EQ(pass.run(f.builder, f.manager, false), test.changed);
        EXPECT_EQ(f.shape(), test.after);
        // What is left is valid IR that a second run leaves alone.
        f.builder.subject().validate();
        // The emptied blocks and those left alone must not count as work again, or a caller that
        // repeats the pass until nothing changes would not come to an end.
        EXPECT_FALSE(pass.run(f.builder, f.manager, false));
    }
}

TEST(SymbolPromotion, NumberReadersFollowTheStandardConversions) {
    struct Reading {
        const char* text;
        std::int64_t value;
    };
    for (const Reading& reading : std::vector<Reading>{{"false", 0}, {"true", 1}, {"42", 42}, {"-7", -7}}) {
        SCOPED_TRACE(reading.text);
        EXPECT_EQ(helpers::parse_number_signed(reading.text), reading.value);
    }
    // The largest 64-bit unsigned value, 2 to the power of 64 minus 1; the last line of this test
    // reads the number one above it.
    EXPECT_EQ(helpers::parse_number_unsigned("18446744073709551615"), 18446744073709551615ULL);
    EXPECT_THROW(helpers::parse_number_signed("INT8_MAX"), std::invalid_argument);
    EXPECT_THROW(helpers::parse_number_unsigned("x"), std::invalid_argument);
    // Equal to 2 to the power of 63, one more than a signed 64-bit number can hold. Text that is a
    // number but too large gives out_of_range, unlike text that is no number, which gives
    // invalid_argument.
    EXPECT_THROW(helpers::parse_number_signed("9223372036854775808"), std::out_of_range);
    EXPECT_THROW(helpers::parse_number_unsigned("18446744073709551616"), std::out_of_range);
}

}  // namespace
}  // namespace krel::testing::symbol_promotion_test
