// The range node and the 128-bit reductions compiled and run: np.arange in 1-D for int32 and float64, a 2-D
// range whose rows repeat start + step * i0, max and min over Int128 and UInt128 buffers holding values
// beyond 64 bits (their neutral elements are the composed 128-bit limits), and a 100-bit literal stored by
// a tasklet. One function, one compiler run; 128-bit results are compared through their 64-bit halves.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "krel/ir/data_flow/constant_node.h"
#include "krel/ir/types/pointer.h"
#include "krel/library_nodes/tensor/arange_node.h"
#include "krel/library_nodes/tensor/sum_max_min.h"
#include "tensor_fixture.h"

namespace krel::math::tensor::tensor_testing::arange_wide_end_to_end {
namespace {

using krel::testing::LibraryNodeFeed;
using krel::testing::shared_type;
using krel::testing::tensor_view;

// __int128 is a GCC and Clang extension, and __extension__ keeps pedantic builds from warning
// about the two typedefs.
__extension__ typedef __int128 Int128;
__extension__ typedef unsigned __int128 UInt128;

// w(W, U, I, D, si, ti, ui, sd, td, ud): Int128*, UInt128*, int32_t*, double*, then start, end and step
// of each range type.
using WideEntry = void(Int128*, UInt128*, std::int32_t*, double*, std::int32_t, std::int32_t, std::int32_t,
                       double, double, double);

// Holds the one function that the whole test shares. The constructor declares only the arguments;
// add_arange, add_wide_reduction and add_wide_constant then each append a block to its root, so
// every case ends up in the same build.
struct WideFunction {
    WideFunction() : builder("w", FunctionType_CPU) {
        // The containers are added in the parameter order of WideEntry, and the compiled function
        // is called through that type, so a container added, dropped or moved here needs the same
        // change there.
        builder.add_container("W", types::Pointer(types::Scalar(PrimitiveType::Int128)), true);
        builder.add_container("U", types::Pointer(types::Scalar(PrimitiveType::UInt128)), true);
        builder.add_container("I", types::Pointer(types::Scalar(PrimitiveType::Int32)), true);
        builder.add_container("D", types::Pointer(types::Scalar(PrimitiveType::Double)), true);
        for (const char* role : {"s", "t", "u"}) {
            builder.add_container(std::string(role) + "i", types::Scalar(PrimitiveType::Int32), true);
        }
        // A second loop, not a second line in the first one: the order has to be si, ti, ui, sd,
        // td, ud, while a merged loop would give si, sd, ti, td, ui, ud.
        for (const char* role : {"s", "t", "u"}) {
            builder.add_container(std::string(role) + "d", types::Scalar(PrimitiveType::Double), true);
        }
    }
    builder::StructuredKRELBuilder builder;
};

// Appends one range block that writes `shape` elements of `buffer` from element `offset` on. The
// view and the node's extents both come from `shape`, so they can't disagree.
void add_arange(WideFunction& w, PrimitiveType type, const std::string& buffer, std::vector<long> shape,
                long offset) {
    // Anything other than Int32 picks the double scalars, so `type` must be Int32 or Double.
    // Ranges of the same type share one start, end and step: both double ranges read sd, td and
    // ud.
    const std::string suffix = type == PrimitiveType::Int32 ? "i" : "d";
    const std::vector<LibraryNodeFeed> feeds{{"_out", buffer, tensor_view(type, shape, {}, offset)},
                                             {"_start", "s" + suffix, shared_type(types::Scalar(type))},
                                             {"_end", "t" + suffix, shared_type(types::Scalar(type))},
                                             {"_step", "u" + suffix, shared_type(types::Scalar(type))}};
    krel::testing::add_library_node_block<ArangeNode>(w.builder, w.builder.subject().root(), feeds,
                                                      DebugInfo(), extents(shape),
                                                      data_flow::ImplementationType_NONE);
}

// Reduces a 3 x 4 view over its last axis (-1) into 3 values, one per row. X and Y lie in the same
// buffer, so the caller must choose offsets that keep them apart: X takes 12 elements from
// x_offset, Y takes 3 from y_offset.
template <class Node>
void add_wide_reduction(WideFunction& w, PrimitiveType type, const std::string& buffer, long x_offset,
                        long y_offset) {
    krel::testing::add_library_node_block<Node>(w.builder, w.builder.subject().root(),
                                                {{"Y", buffer, tensor_view(type, {3}, {}, y_offset)},
                                                 {"X", buffer, tensor_view(type, {3, 4}, {}, x_offset)}},
                                                DebugInfo(), extents({3, 4}), std::vector<std::int64_t>{-1},
                                                false);
}

// W[index] = the literal, through a constant node of Int128.
void add_wide_constant(WideFunction& w, const std::string& literal, long index) {
    auto& block = w.builder.add_block(w.builder.subject().root());
    const types::Scalar type(PrimitiveType::Int128);
    auto& constant = w.builder.add_constant(block, literal, type);
    auto& assign = w.builder.add_tasklet(block, data_flow::TaskletCode::assign, "_out", {"_in"});
    // The constant is a scalar and is read with an empty subset; the write below goes through a
    // pointer type and therefore carries the index.
    w.builder.add_computational_memlet(block, constant, assign, "_in", {}, type);
    w.builder.add_computational_memlet(block, assign, "_out", w.builder.add_access(block, "W"),
                                       {symbolic::integer(index)}, types::Pointer(type));
}

// The cast to UInt128 comes before the shift, so a negative value is taken modulo 2^128 and
// shifted without sign extension: -2^127 gives 2^63 here and 0 in low_half.
template <class T> std::uint64_t high_half(T value) {
    return static_cast<std::uint64_t>(static_cast<UInt128>(value) >> 64);
}
template <class T> std::uint64_t low_half(T value) {
    return static_cast<std::uint64_t>(static_cast<UInt128>(value));
}

TEST(TensorArangeWideEndToEnd, RangesAnd128BitExtremesComputeWhatNumPyComputes) {
    KREL_REQUIRE_BACKEND_COMPILER();
    WideFunction w;
    // np.arange(3, 3 - 2 * 7, -2, dtype=np.int32) into I[0:7]; np.arange(0.5, 2.75, 0.25) into D[0:9];
    // the 2-D range [3, 4] into D[10:22].
    add_arange(w, PrimitiveType::Int32, "I", {7}, 0);
    add_arange(w, PrimitiveType::Double, "D", {9}, 0);
    // This range has 3 rows but shares the end 2.75 with the 9-element one, so its length follows
    // from the shape: the rows hold 0.5, 0.75 and 1.0.
    add_arange(w, PrimitiveType::Double, "D", {3, 4}, 10);
    // Rows of 12 values beyond 64 bits at W[0:12] and U[0:12]; max into [12:15], min into [15:18].
    add_wide_reduction<MaxNode>(w, PrimitiveType::Int128, "W", 0, 12);
    add_wide_reduction<MinNode>(w, PrimitiveType::Int128, "W", 0, 15);
    add_wide_reduction<MaxNode>(w, PrimitiveType::UInt128, "U", 0, 12);
    add_wide_reduction<MinNode>(w, PrimitiveType::UInt128, "U", 0, 15);
    // 2^100 + 1 and INT128_MIN as constants.
    add_wide_constant(w, "1267650600228229401496703205377", 18);
    add_wide_constant(w, "INT128_MIN", 19);
    const auto built = expand_and_build(w.builder, /*every=*/0);
    auto* entry = built->library->entry<WideEntry>("w");
    ASSERT_NE(entry, nullptr);

    // 12 inputs, 3 maxima, 3 minima and 2 constants make 20 elements. No expected result is zero,
    // so a slot left unwritten fails its check.
    std::vector<Int128> wide(20, 0);
    std::vector<UInt128> unsigned_wide(20, 0);
    for (int k = 0; k < 12; ++k) {
        // Signed: +-(2^70 + k * 2^65 + k), with the sign alternating; unsigned: 2^127 + k * 2^66 - k.
        const Int128 magnitude = (static_cast<Int128>(1) << 70) + (static_cast<Int128>(k) << 65) + k;
        // k = 1, 4, 7 and 10 are negative, which puts both signs in every row. In row 0 the
        // maximum is at k = 3 and the minimum at k = 1.
        wide[static_cast<std::size_t>(k)] = (k % 3 == 1) ? -magnitude : magnitude;
        // The factor (k * 5) % 12 runs through 0, 5, 10, 3, 8, 1, 6, 11, 4, 9, 2, 7, so the
        // extremes fall at varying columns: row 0 has its maximum at k = 2, row 1 at k = 7.
        // Subtracting k borrows from the high half for k > 0, so both halves carry information,
        // yet it is too small to change the order.
        unsigned_wide[static_cast<std::size_t>(k)] = (static_cast<UInt128>(1) << 127) +
                                                     (static_cast<UInt128>((k * 5) % 12) << 66) -
                                                     static_cast<UInt128>(k);
    }
    std::vector<std::int32_t> ints(7, -1);
    // Elements 0 to 8 and 10 to 21 are written by the two ranges; element 9 is a gap that must
    // keep its -1.0, a value neither range produces.
    std::vector<double> doubles(22, -1.0);
    entry(wide.data(), unsigned_wide.data(), ints.data(), doubles.data(), 3, -11, -2, 0.5, 2.75, 0.25);

    for (int k = 0; k < 7; ++k) {
        EXPECT_EQ(ints[static_cast<std::size_t>(k)], 3 - 2 * k) << k;
    }
    for (int k = 0; k < 9; ++k) {
        // Exact comparison works because multiples of 0.25 of this size have exact double
        // representations.
        EXPECT_EQ(doubles[static_cast<std::size_t>(k)], 0.5 + 0.25 * k) << k;
    }
    EXPECT_EQ(doubles[9], -1.0);
    for (int k = 0; k < 12; ++k) {
        // k / 4 is integer division and gives the row, so the four columns of a row expect the
        // same value.
        EXPECT_EQ(doubles[static_cast<std::size_t>(10 + k)], 0.5 + 0.25 * (k / 4)) << "row " << k / 4;
    }
    for (int row = 0; row < 3; ++row) {
        // The expected extremes start from the row's first element, not from a neutral element, so
        // a wrong 128-bit limit in the compiled reduction can't also slip into the reference. They
        // are computed after the run and rely on elements 0 to 11 still holding the inputs.
        Int128 high = wide[static_cast<std::size_t>(4 * row)], low = high;
        UInt128 uhigh = unsigned_wide[static_cast<std::size_t>(4 * row)], ulow = uhigh;
        for (int k = 1; k < 4; ++k) {
            const Int128 v = wide[static_cast<std::size_t>(4 * row + k)];
            const UInt128 u = unsigned_wide[static_cast<std::size_t>(4 * row + k)];
            high = v > high ? v : high;
            low = v < low ? v : low;
            uhigh = u > uhigh ? u : uhigh;
            ulow = u < ulow ? u : ulow;
        }
        const auto r = static_cast<std::size_t>(row);
        EXPECT_EQ(high_half(wide[12 + r]), high_half(high)) << row;
        EXPECT_EQ(low_half(wide[12 + r]), low_half(high)) << row;
        EXPECT_EQ(high_half(wide[15 + r]), high_half(low)) << row;
        EXPECT_EQ(low_half(wide[15 + r]), low_half(low)) << row;
        EXPECT_EQ(high_half(unsigned_wide[12 + r]), high_half(uhigh)) << row;
        EXPECT_EQ(low_half(unsigned_wide[12 + r]), low_half(uhigh)) << row;
        EXPECT_EQ(high_half(unsigned_wide[15 + r]), high_half(ulow)) << row;
        EXPECT_EQ(low_half(unsigned_wide[15 + r]), low_half(ulow)) << row;
    }
    // 2^100 + 1 is 2^36 * 2^64 + 1, so the halves are 2^36 and 1; a literal cut to 64 bits would
    // lose the high one.
    EXPECT_EQ(high_half(wide[18]), std::uint64_t{1} << 36);
    EXPECT_EQ(low_half(wide[18]), 1u);
    EXPECT_EQ(high_half(wide[19]), std::uint64_t{1} << 63);
    EXPECT_EQ(low_half(wide[19]), 0u);
}

}  // namespace
}  // namespace krel::math::tensor::tensor_testing::arange_wide_end_to_end
