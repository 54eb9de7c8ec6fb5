/*
 * Checks the arithmetic of TensorLayout: how strides follow from a shape, how views such as flip,
 * squeeze and reshape derive a new layout, and how symbols are collected and replaced. Shapes,
 * strides and offsets are symbolic expressions, and expect_list compares such lists both as text
 * and entry by entry. The numpy cases come from a shared header and supply their own layout
 * through derive(). View calls return a new layout and leave the source alone, whereas
 * replace_symbols changes the layout in place.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "krel/ir/types/tensor_layout.h"
#include "krel/symbolic/symbolic.h"
#include "krel/testing/numpy_layouts.h"

namespace {

using krel::math::tensor::TensorLayout;
using krel::symbolic::Expression;
using krel::symbolic::integer;

using krel::symbolic::symbol;
using List = std::vector<Expression>;

// Wraps plain numbers as symbolic integers, so that numeric shapes and strides can be written as
// short lists.
List ints(const std::vector<long>& values) {
    List result;
    for (const long v : values) {
        result.push_back(integer(v));
    }
    return result;
}

// Uses the layout's own list printer, so a failed comparison shows lists in the form [N, 4].
std::string text(const List& list) {
    std::ostringstream out;
    TensorLayout::emit_symbolic_list(out, list);
    return out.str();
}

std::string brace(const TensorLayout& layout) {
    std::ostringstream out;
    out << layout;
    return out.str();
}

// The text goes first so that a mismatch prints both lists in full. The sizes are asserted before
// the loop because it indexes expected by the length of actual. A failed ASSERT leaves this helper
// but not the calling test.
void expect_list(const List& actual, const List& expected) {
    EXPECT_EQ(text(actual), text(expected));
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        EXPECT_TRUE(krel::symbolic::eq(actual[i], expected[i])) << "entry " << i;
    }
}

TEST(TensorLayout, RowMajorStridesMatchNumpy) {
    for (const auto& c : krel::testing::numpy_row_major_layouts()) {
        // The trace names the numpy case in every failure below, including those raised inside
        // expect_list.
        SCOPED_TRACE(c.view);
        const auto layout = c.derive();
        expect_list(layout->strides(), ints(c.strides));
        EXPECT_TRUE(layout->has_linear_accesses_no_padding());
        EXPECT_FALSE(layout->is_scalar());
    }
}

TEST(TensorLayout, ViewsMatchNumpy) {
    for (const auto& c : krel::testing::numpy_view_layouts()) {
        SCOPED_TRACE(c.view);
        const auto view = c.derive();
        expect_list(view->shape(), ints(c.shape));
        expect_list(view->strides(), ints(c.strides));
        EXPECT_TRUE(krel::symbolic::eq(view->offset(), integer(c.offset))) << view->offset()->__str__();
    }
}

TEST(TensorLayout, SymbolicStridesAndTotals) {
    const Expression a = symbol("a"), b = symbol("b"), c = symbol("c"), n = symbol("n");
    const TensorLayout layout({a, b, c}, {}, integer(0));
    // The innermost stride is 1 and each outer one is the product of the extents to its right.
    // With a=2, b=3, c=4 the list [b*c, c, 1] becomes [12, 4, 1].
    expect_list(layout.strides(), {krel::symbolic::mul(b, c), c, integer(1)});
    EXPECT_TRUE(krel::symbolic::eq(layout.total_elements(), krel::symbolic::mul(mul(a, b), c)));
    // The static form takes a shape, while the form without arguments uses the layout's own shape.
    expect_list(TensorLayout::linear_strides({n}), {integer(1)});
    expect_list(layout.linear_strides(), layout.strides());

    // Totals are compared in canonical form: [N, M] into [M, N] and [2N, 2] into [N, 4] pass.
    const Expression m = symbol("m");
    const TensorLayout nm({n, m}, {}, integer(0));
    EXPECT_NO_THROW(nm.reshape({m, n}));
    // 2N * 2 and N * 4 both reduce to 4N, although no single extent matches.
    const TensorLayout doubled({krel::symbolic::mul(integer(2), n), integer(2)}, {}, integer(0));
    EXPECT_NO_THROW(doubled.reshape({n, integer(4)}));
}

TEST(TensorLayout, ScalarLayout) {
    const TensorLayout scalar({}, {}, integer(0));
    EXPECT_TRUE(scalar.is_scalar());
    // The empty product is 1: a layout without axes still holds one element.
    EXPECT_TRUE(krel::symbolic::eq(scalar.total_elements(), integer(1)));
    EXPECT_TRUE(scalar.strides().empty());
    EXPECT_TRUE(scalar.has_linear_accesses_no_padding());
    // There is no last pair of axes to swap, so the transposed test answers false while the dense
    // test answers true.
    EXPECT_FALSE(scalar.has_transposed_strides_no_padding());
    EXPECT_EQ(brace(scalar), "{shape=[], strides=[]}");
    EXPECT_EQ(scalar.toStr(), "TLayout(shape=[], strides=[])");
    // Squeezing every axis away gives the scalar layout again.
    EXPECT_TRUE(*TensorLayout(ints({1, 1}), {}, integer(0)).squeeze() == scalar);
}

TEST(TensorLayout, GivenStridesAreKeptAndMustMatchTheShape) {
    // Derived strides for [2, 3] would be [3, 1]. The given [1, 2] are column-major, so the layout
    // keeps them and is not dense in row-major order.
    const TensorLayout layout(ints({2, 3}), ints({1, 2}), integer(5));
    expect_list(layout.strides(), ints({1, 2}));
    EXPECT_FALSE(layout.has_linear_accesses_no_padding());
    EXPECT_THROW(TensorLayout(ints({2, 3}), ints({1}), integer(0)), std::invalid_argument);
    // Even a scalar layout refuses a stride list that is longer than its shape.
    EXPECT_THROW(TensorLayout({}, ints({1}), integer(0)), std::invalid_argument);
}

TEST(TensorLayout, DenseAndTransposedTests) {
    const Expression M = symbol("M"), N = symbol("N"), B = symbol("B");
    // Along M neighbours lie 1 apart and along N they lie M apart, which is column-major; the
    // row-major counterpart below has [N, 1].
    const TensorLayout column_major({M, N}, {integer(1), M}, integer(0));
    EXPECT_FALSE(column_major.has_linear_accesses_no_padding());
    EXPECT_TRUE(column_major.has_transposed_strides_no_padding());
    const TensorLayout row_major({M, N}, {N, integer(1)}, integer(0));
    EXPECT_TRUE(row_major.has_linear_accesses_no_padding());
    EXPECT_FALSE(row_major.has_transposed_strides_no_padding());
    // Only the last two axes are swapped here. The batch axis keeps its dense stride M*N, which is
    // the size of one M by N block.
    const TensorLayout batched({B, M, N}, {krel::symbolic::mul(M, N), integer(1), M}, integer(0));
    EXPECT_TRUE(batched.has_transposed_strides_no_padding());
    // A dense layout whose last two extents are 1 is also transposed.
    EXPECT_TRUE(TensorLayout(ints({3, 1, 1}), {}, integer(0)).has_transposed_strides_no_padding());
    // A single axis cannot be transposed, even though this layout is dense.
    EXPECT_FALSE(TensorLayout(ints({4}), {}, integer(0)).has_transposed_strides_no_padding());
    // The offset plays no part in density.
    EXPECT_TRUE(TensorLayout({M, N}, {}, integer(7)).has_linear_accesses_no_padding());
}

TEST(TensorLayout, ViewErrorsLeaveTheLayoutUnchanged) {
    const Expression N = symbol("N");
    // With three axes, newaxis accepts positions 0 to 3, while flip and squeeze accept 0 to 2. The
    // table below uses the first invalid position of each.
    const TensorLayout layout({integer(2), N, integer(1)}, {}, integer(0));
    const TensorLayout before = layout;
    struct Case {
        const char* message;
        std::function<void()> call;
        // Tells which exception type is expected. Both derive from std::logic_error and neither
        // from the other, so the order of the two handlers below does not matter.
        bool out_of_range;
    };
    const Case cases[] = {
        {"axis out of range for newaxis", [&] { layout.newaxis(4); }, true},
        {"axis out of range for flip", [&] { layout.flip(3); }, true},
        {"axis out of range for squeeze", [&] { layout.squeeze(3); }, true},
        {"cannot squeeze axis with symbolic size", [&] { layout.squeeze(1); }, false},
        {"cannot squeeze axis with size != 1", [&] { layout.squeeze(0); }, false},
        {"total number of elements must match for reshape", [&] { layout.reshape({N}); }, false},
        {"total number of elements must match for reshape",
         [&] {
             // This shape holds 2*N*N elements against the layout's 2*N; the case before it has N,
             // so both a larger and a smaller total are refused.
             layout.reshape({integer(2), N, N});
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            c.call();
            ADD_FAILURE() << "no exception";
        } catch (const std::out_of_range& e) {
            EXPECT_TRUE(c.out_of_range);
            EXPECT_STREQ(e.what(), c.message);
        } catch (const std::invalid_argument& e) {
            EXPECT_FALSE(c.out_of_range);
            EXPECT_STREQ(e.what(), c.message);
        }
        // Compared after every case, so a view that altered the source before throwing would be
        // caught.
        EXPECT_TRUE(layout == before);
    }
    // A purely numeric mismatch: 25 elements against 24.
    EXPECT_THROW(TensorLayout(ints({5, 5}), {}, integer(0)).reshape(ints({6, 4})), std::invalid_argument);
    // newaxis at the number of axes appends.
    const auto appended = layout.newaxis(3);
    expect_list(appended->shape(), {integer(2), N, integer(1), integer(1)});
    // The added axis has extent 1, so its index is always 0 and the stride of 0 never moves the
    // position.
    EXPECT_TRUE(krel::symbolic::eq(appended->strides().back(), integer(0)));
}

TEST(TensorLayout, SqueezeKeepsSymbolicExtents) {
    const Expression N = symbol("N"), K = symbol("K");
    // Axes 0 and 2 have extent 1 and are dropped together with their strides 3*N and 3. What
    // remains is shape [N, 3] with strides [3, 1], and the offset stays 4.
    const TensorLayout layout({integer(1), N, integer(1), integer(3)},
                              {krel::symbolic::mul(integer(3), N), integer(3), integer(3), integer(1)},
                              integer(4));
    const auto squeezed = layout.squeeze();
    expect_list(squeezed->shape(), {N, integer(3)});
    expect_list(squeezed->strides(), ints({3, 1}));
    EXPECT_TRUE(krel::symbolic::eq(squeezed->offset(), integer(4)));
    // K might turn out to be 1, but squeezing without an axis keeps a symbolic extent instead of
    // throwing.
    expect_list(TensorLayout({K}, {}, integer(0)).squeeze()->shape(), {K});
}

TEST(TensorLayout, FlipTwiceRestores) {
    const Expression N = symbol("N");
    const TensorLayout line(ints({4}), {}, integer(0));
    // Flipping moves the offset to the last element and negates the stride: 0 + (4 - 1) * 1 = 3
    // with stride -1. The second flip gives 3 + (4 - 1) * -1 = 0 with stride 1, the layout it
    // started from.
    const auto flipped = line.flip(0);
    expect_list(flipped->strides(), ints({-1}));
    EXPECT_TRUE(krel::symbolic::eq(flipped->offset(), integer(3)));
    EXPECT_TRUE(*flipped->flip(0) == line);
    // A symbolic extent moves the offset symbolically: (N - 1) * 1.
    const auto symbolic_flip = TensorLayout({N}, {}, integer(0)).flip(0);
    EXPECT_TRUE(krel::symbolic::eq(symbolic_flip->offset(), krel::symbolic::sub(N, integer(1))));
}

TEST(TensorLayout, EqualityTexts) {
    const Expression N = symbol("N");
    const TensorLayout a({N, integer(4)}, {}, integer(0));
    const TensorLayout shifted({N, integer(4)}, {}, integer(3));
    // Strides given explicitly compare equal to derived ones when the values are the same, so
    // equality does not depend on how a layout was built.
    EXPECT_TRUE(a == TensorLayout({N, integer(4)}, ints({4, 1}), integer(0)));
    EXPECT_FALSE(a == shifted);
    EXPECT_FALSE(a == TensorLayout({N, integer(4)}, ints({1, 4}), integer(0)));
    EXPECT_FALSE(a == TensorLayout({N}, {}, integer(0)));
    EXPECT_EQ(brace(a), "{shape=[N, 4], strides=[4, 1]}");
    // The brace form shows the offset here but leaves it out for a, whose offset is 0.
    EXPECT_EQ(brace(shifted), "{shape=[N, 4], strides=[4, 1], off=3}");
    // This form omits the offset even when it is 3, so a and shifted would print alike; it cannot
    // stand in for a comparison.
    EXPECT_EQ(shifted.toStr(), "TLayout(shape=[N,4,], strides=[4,1,])");
    EXPECT_EQ(TensorLayout({N}, {}, integer(0)).toStr(), "TLayout(shape=[N,], strides=[1,])");
    EXPECT_EQ(text({}), "[]");
}

TEST(TensorLayout, SymbolsAndReplacement) {
    const krel::symbolic::Symbol N = symbol("N"), M = symbol("M"), o = symbol("o"), k = symbol("k");
    TensorLayout layout({N, M}, {}, o);
    // The set starts with k to show that collecting adds to what is there and does not clear it.
    // The symbol o occurs in the offset alone.
    krel::symbolic::SymbolSet symbols{k};
    layout.collect_symbols(symbols);
    EXPECT_EQ(symbols, (krel::symbolic::SymbolSet{M, N, k, o}));

    // Replacing M changes the shape and the derived strides together: [M, 1] becomes [8, 1].
    layout.replace_symbols(M, integer(8));
    expect_list(layout.shape(), {N, integer(8)});
    expect_list(layout.strides(), ints({8, 1}));
    // The map form substitutes all pairs at once: N and o swap without chaining.
    krel::symbolic::ExpressionMap swap{{N, o}, {o, N}};
    // Replacing one pair after the other would merge both symbols into one, so shape and offset
    // could no longer differ.
    layout.replace_symbols(swap);
    expect_list(layout.shape(), {o, integer(8)});
    EXPECT_TRUE(krel::symbolic::eq(layout.offset(), N));
}

TEST(TensorLayout, StrideFromTheInnermost) {
    const TensorLayout layout(ints({2, 3, 4}), {}, integer(0));
    // The axis is counted from the right. The strides are [12, 4, 1], so 0 gives 1 and 2 gives 12,
    // the stride of the outermost axis.
    EXPECT_TRUE(krel::symbolic::eq(layout.get_stride_innermost(0), integer(1)));
    EXPECT_TRUE(krel::symbolic::eq(layout.get_stride_innermost(2), integer(12)));
    EXPECT_THROW(layout.get_stride_innermost(3), std::out_of_range);
    // A negative position must be rejected like one past the end and must not wrap around.
    EXPECT_THROW(layout.get_stride_innermost(-1), std::out_of_range);
}

}  // namespace
