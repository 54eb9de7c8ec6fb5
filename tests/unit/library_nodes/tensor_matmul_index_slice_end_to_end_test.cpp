// Matrix products, gathers and slices built with the C++ builder, expanded, compiled with OpenMP and run,
// compared with np.matmul, NumPy's advanced indexing and basic slicing on the same views. Products: 2-D,
// batched with the batch axes on both operands, on A only and on B only, A and B transposed through their
// strides, each operand a view at an offset into its buffer, float32 and float64, and a Y that is a
// strided view into a larger array whose other elements stay as they were. Gathers: one block of index
// tensors at the start, the middle and the end of X, two index tensors on a 3-D X, a transposed X.
// Slices: x[:, 2:7:2], step 3, an empty slice (start equal to end: nothing written) and a reversed X. One
// function, one compiler run; the outermost maps of every other nest run "CPU_PARALLEL".
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "krel/library_nodes/tensor/index_node.h"
#include "krel/library_nodes/tensor/matmul_node.h"
#include "krel/library_nodes/tensor/slice_node.h"
#include "tensor_fixture.h"

namespace krel::math::tensor::tensor_testing::matmul_index_slice_end_to_end {
namespace {

using krel::testing::LibraryNodeFeed;
using krel::testing::tensor_view;

// Shape and strides are counted in elements and matched axis by axis; the offset counts from the
// start of the whole buffer of the element type. Strides may be negative, provided the offset is
// large enough that every position stays at or above zero.
struct View {
    std::vector<long> shape, strides;
    long offset = 0;
};

// Both the table checks and the expected values go through this one formula. For the reversed view
// with strides {-5, -1} and offset base + 19, index {1, 2} gives base + 19 - 5 - 2 = base + 12.
long position(const View& view, const std::vector<long>& index) {
    long at = view.offset;
    for (std::size_t d = 0; d < index.size(); ++d) {
        at += index[d] * view.strides[d];
    }
    return at;
}

// Which node a case stands for is told by two fields: matmul set means a product, otherwise an
// empty index_views means a slice and a filled one a gather. A product also has no index_views, so
// matmul has to be tested first, as add_case and expected_buffer both do.
struct Case {
    std::string name;
    PrimitiveType type;
    View x, y;
    // Gather: the index tensors (int32, in I) and the dimension offset; slice: dim, start, end, step.
    std::vector<View> index_views;
    // The number of leading axes of X that stay in front of the gathered ones; index tensor k then
    // selects along axis dim_offset + k.
    long dim_offset = 0;
    long dim = 0, start = 0, end = 0, step = 1;
    // Product: x is A, b is B.
    bool matmul = false;
    View b{};
};

// All cases share these three growing buffers, each case owning its own stretches. Views keep
// offsets and not pointers, so a later allocation that moves the vector does not invalidate them.
// Values are held as double whatever the type, and converted only just before the call.
struct Buffers {
    std::vector<double> values[3];  // F, D, I

    static int slot(PrimitiveType type) {
        return type == PrimitiveType::Float ? 0 : type == PrimitiveType::Double ? 1 : 2;
    }
    // Appends count elements and returns the position of the first. Outputs are filled too, so an
    // element the compiled code fails to write, or writes without being asked to, shows up against
    // the expected buffer.
    long allocate(PrimitiveType type, long count) {
        std::vector<double>& buffer = values[slot(type)];
        const long start = static_cast<long>(buffer.size());
        for (long k = 0; k < count; ++k) {
            // The value follows from the absolute position and runs from -50 to 50; 37 and 101
            // share no factor, so 101 neighbours in a row all differ and a slightly wrong offset
            // reads another number. Position 3 gives 111 % 101 - 50 = -40. The later factor 0.25
            // keeps floating values exact in float32 as well: -40 becomes -10.
            const double v = static_cast<double>(((start + k) * 37) % 101 - 50);
            buffer.push_back(type == PrimitiveType::Int32 ? v : v * 0.25);
        }
        return start;
    }
    View dense(PrimitiveType type, const std::vector<long>& shape) {
        return {shape, row_major(shape), allocate(type, count_of(shape))};
    }
    // An int32 index tensor whose values lie in [0, extent).
    View indices(const std::vector<long>& shape, long extent, long seed) {
        // Index tensors go into the Int32 buffer, next to the data of the Int32 slices. Shape {6},
        // extent 5 and seed 0 give 1, 3, 0, 2, 4, 1: out of order and with a repeat, so a gather
        // that merely copies in order would fail.
        std::vector<double>& buffer = values[2];
        const long start = static_cast<long>(buffer.size());
        for (long k = 0; k < count_of(shape); ++k) {
            buffer.push_back(static_cast<double>((k * 7 + seed * 3 + 1) % extent));
        }
        return {shape, row_major(shape), start};
    }
};

// The n axes of X from d on are replaced by the axes of the index tensors, which are counted once
// however many tensors there are. X {5, 4, 3} with indices {2, 3}, d = 0 and n = 2 gives {2, 3,
// 3}; X {3, 4, 5} with {7}, d = 1 and n = 2 gives {3, 7}.
std::vector<long> gather_shape(const std::vector<long>& x, const std::vector<long>& index, long d, long n) {
    std::vector<long> shape(x.begin(), x.begin() + d);
    shape.insert(shape.end(), index.begin(), index.end());
    shape.insert(shape.end(), x.begin() + d + n, x.end());
    return shape;
}

std::vector<Case> gather_table(Buffers& b) {
    std::vector<Case> cases;
    struct Shape {
        std::string name;
        std::vector<long> x, index;
        long d, n;
    };
    const std::vector<Shape> shapes{
        {"x[:, i0, :]", {4, 5, 3}, {6}, 1, 1},
        {"x[i0, i1] of [K, L]", {5, 4, 3}, {2, 3}, 0, 2},
        {"x[:, i0] of [2, 2]", {4, 6}, {2, 2}, 1, 1},
        {"x[:, i0, i1] on 3-D", {3, 4, 5}, {7}, 1, 2},
    };
    for (const PrimitiveType type : {PrimitiveType::Float, PrimitiveType::Double}) {
        for (const Shape& s : shapes) {
            Case c{s.name + " " + types::primitive_type_to_string(type), type, b.dense(type, s.x), {}, {}};
            for (long k = 0; k < s.n; ++k) {
                // Each tensor is bounded by the extent of the axis it selects, here 5 for i0 and 4
                // for i1 in the [K, L] case. Passing k as the seed makes the two tensors hold
                // different values, so exchanging them changes the result.
                c.index_views.push_back(b.indices(s.index, s.x[static_cast<std::size_t>(s.d + k)], k));
            }
            c.dim_offset = s.d;
            c.y = b.dense(type, gather_shape(s.x, s.index, s.d, s.n));
            cases.push_back(c);
        }
    }
    // np.empty((6, 4)).T gathered along its last axis.
    Case transposed{"transposed x[:, i0]",
                    PrimitiveType::Float,
                    {{4, 6}, {1, 4}, b.allocate(PrimitiveType::Float, 24)},
                    {},
                    {b.indices({5}, 6, 2)}};
    transposed.dim_offset = 1;
    // X is 4 by 6 with element [i, j] at i + 4 * j, so the last axis is the one with the wide
    // stride. Five indices below 6 replace it, which leaves {4, 5}.
    transposed.y = b.dense(PrimitiveType::Float, {4, 5});
    cases.push_back(transposed);
    return cases;
}

std::vector<Case> slice_table(Buffers& b) {
    std::vector<Case> cases;
    const auto slice = [&](std::string name, PrimitiveType type, View x, long dim, long start, long end,
                           long step) {
        std::vector<long> shape = x.shape;
        // The element count is the extent divided by the step, rounded up: 2:7:2 gives (5 + 1) / 2
        // = 3, 0:10:3 gives 12 / 3 = 4 and 3:3 gives 0. The formula needs a positive step and an
        // end not below start. For the empty slice, Y then allocates nothing.
        shape[static_cast<std::size_t>(dim)] = (end - start + step - 1) / step;
        Case c{std::move(name), type, x, b.dense(type, shape), {}};
        c.dim = dim, c.start = start, c.end = end, c.step = step;
        return c;
    };
    for (const PrimitiveType type : {PrimitiveType::Float, PrimitiveType::Double, PrimitiveType::Int32}) {
        const std::string suffix = std::string(" ") + types::primitive_type_to_string(type);
        cases.push_back(slice("x[:, 2:7:2]" + suffix, type, b.dense(type, {4, 9}), 1, 2, 7, 2));
        cases.push_back(slice("x[0:10:3]" + suffix, type, b.dense(type, {10}), 0, 0, 10, 3));
        cases.push_back(slice("x[:, 3:3]" + suffix, type, b.dense(type, {4, 9}), 1, 3, 3, 1));
        const long base = b.allocate(type, 20);
        // The offset names the last of the 20 elements and both strides step backwards. The far
        // corner [3, 4] lands at 19 - 15 - 4 = 0, exactly on base, so the view covers its stretch
        // and nothing before it.
        cases.push_back(slice("reversed x[1:4]" + suffix, type, {{4, 5}, {-5, -1}, base + 19}, 0, 1, 4, 1));
    }
    return cases;
}

// The products: Y = A @ B as np.matmul computes it for the batch axes both operands have, or one.
std::vector<Case> matmul_table(Buffers& b) {
    std::vector<Case> cases;
    // Callers allocate A, B and Y inside the argument list, where C++ does not fix the order of
    // evaluation. The offsets may therefore differ between compilers, which is harmless because
    // each View carries its own.
    const auto product = [&](std::string name, PrimitiveType type, View a, View w, View y) {
        Case c{std::move(name), type, a, y, {}};
        c.matmul = true;
        c.b = w;
        return c;
    };
    // np.empty(shape[::-1]) with its last two axes exchanged back: a transposed matrix (or stack of them).
    const auto transposed = [&](PrimitiveType type, std::vector<long> shape) {
        // For shape {5, 7} the data is stored as {7, 5} with strides {5, 1}, and exchanging both
        // lists back gives shape {5, 7} with strides {1, 5}. With a batch, {3, 5, 7} ends up with
        // strides {35, 1, 5}: the batch stride is not touched.
        std::vector<long> stored = shape;
        std::swap(stored[stored.size() - 1], stored[stored.size() - 2]);
        View view = b.dense(type, stored);
        std::swap(view.shape[view.shape.size() - 1], view.shape[view.shape.size() - 2]);
        std::swap(view.strides[view.strides.size() - 1], view.strides[view.strides.size() - 2]);
        return view;
    };
    for (const PrimitiveType type : {PrimitiveType::Float, PrimitiveType::Double}) {
        const std::string suffix = std::string(" ") + types::primitive_type_to_string(type);
        cases.push_back(product("[5, 7] @ [7, 4]" + suffix, type, b.dense(type, {5, 7}),
                                b.dense(type, {7, 4}), b.dense(type, {5, 4})));
        cases.push_back(product("[3, 5, 7] @ [3, 7, 4]" + suffix, type, b.dense(type, {3, 5, 7}),
                                b.dense(type, {3, 7, 4}), b.dense(type, {3, 5, 4})));
        cases.push_back(product("[2, 3, 5, 7] @ [7, 4]" + suffix, type, b.dense(type, {2, 3, 5, 7}),
                                b.dense(type, {7, 4}), b.dense(type, {2, 3, 5, 4})));
        cases.push_back(product("[5, 7] @ [3, 7, 4]" + suffix, type, b.dense(type, {5, 7}),
                                b.dense(type, {3, 7, 4}), b.dense(type, {3, 5, 4})));
        // The operands have different numbers of batch axes: the 4 of A lines up with the inner 4
        // of B, and the same four A matrices serve both values of the outer axis.
        cases.push_back(product("[4, 5, 7] @ [2, 4, 7, 3]" + suffix, type, b.dense(type, {4, 5, 7}),
                                b.dense(type, {2, 4, 7, 3}), b.dense(type, {2, 4, 5, 3})));
        cases.push_back(product("A.T @ B.T" + suffix, type, transposed(type, {5, 7}),
                                transposed(type, {7, 4}), b.dense(type, {5, 4})));
        cases.push_back(product("batched A.T @ B" + suffix, type, transposed(type, {3, 5, 7}),
                                b.dense(type, {3, 7, 4}), b.dense(type, {3, 5, 4})));
        // y = big[1:, 2:6] of big (6, 9); and per batch element of a (3, 6, 9) array.
        const long big = b.allocate(type, 54);
        // Row 1, column 2 of rows 9 wide is element 11. The last element written is 11 + 4 * 9 + 3
        // = 50, inside the 54 allocated, and the columns left out on both sides of each row must
        // keep their values.
        cases.push_back(product("into big[1:, 2:6]" + suffix, type, b.dense(type, {5, 7}),
                                transposed(type, {7, 4}), {{5, 4}, {9, 1}, big + 11}));
        const long stack = b.allocate(type, 162);
        // One batch element is a 6 by 9 array, hence the stride 54. The last element written is 11
        // + 2 * 54 + 4 * 9 + 3 = 158 of 162.
        cases.push_back(product("batched into big[:, 1:, 2:6]" + suffix, type, b.dense(type, {3, 5, 7}),
                                b.dense(type, {7, 4}), {{3, 5, 4}, {54, 9, 1}, stack + 11}));
    }
    return cases;
}

TensorLayout layout_of(const View& view) {
    return TensorLayout(extents(view.shape), extents(view.strides), symbolic::integer(view.offset));
}

// Y and the data operands are all fed from the one container of their element type and told apart
// only by the views on the memlets. A product's node receives the layouts of A and B a second time
// as its own parameters, whereas slices and gathers are given just the shape of X.
void add_case(TensorFunction& t, const Case& c) {
    const std::string buffer = buffer_of(c.type);
    std::vector<LibraryNodeFeed> feeds{
        {"Y", buffer, tensor_view(c.type, c.y.shape, c.y.strides, c.y.offset)},
        {"X", buffer, tensor_view(c.type, c.x.shape, c.x.strides, c.x.offset)}};
    if (c.matmul) {
        // The second feed was made for the connector X of the other two nodes; a product calls the
        // same view A.
        feeds[1].connector = "A";
        feeds.push_back({"B", buffer, tensor_view(c.type, c.b.shape, c.b.strides, c.b.offset)});
        krel::testing::add_library_node_block<MatMulNode>(t.builder, t.root(), feeds, DebugInfo(),
                                                          layout_of(c.x), layout_of(c.b), PrimitiveType::Void,
                                                          data_flow::ImplementationType_NONE);
        return;
    }
    if (c.index_views.empty()) {
        krel::testing::add_library_node_block<SliceNode>(t.builder, t.root(), feeds, DebugInfo(),
                                                         extents(c.x.shape), c.dim, c.start, c.end, c.step,
                                                         data_flow::ImplementationType_NONE);
        return;
    }
    for (std::size_t k = 0; k < c.index_views.size(); ++k) {
        const View& v = c.index_views[k];
        feeds.push_back(
            {"I" + std::to_string(k), "I", tensor_view(PrimitiveType::Int32, v.shape, v.strides, v.offset)});
    }
    // The node takes a single index shape, read from the first tensor, so all index tensors of a
    // case must share one shape.
    krel::testing::add_library_node_block<IndexNode>(
        t.builder, t.root(), feeds, DebugInfo(), extents(c.x.shape), extents(c.index_views.front().shape),
        static_cast<std::int64_t>(c.dim_offset), static_cast<std::int64_t>(c.index_views.size()),
        data_flow::ImplementationType_NONE);
}

// Y[out] of a product: the batch axes aligned from the innermost end, an operand without one reused.
double product_element(const Case& c, const std::vector<double>& values, const std::vector<long>& out) {
    // Y must have at least as many batch axes as either operand, since batch - axes below is
    // unsigned and would wrap otherwise. The table gives Y the batch axes of the operand that has
    // more.
    const std::size_t batch = out.size() - 2;
    const auto operand_index = [&](const View& view, long row, long column) {
        const std::size_t axes = view.shape.size() - 2;
        // Keeps the innermost batch indices that the operand has. For out {1, 3, i, j}, an A of
        // shape [4, 5, 7] has one batch axis and is read at {3, i, k}, while B of shape [2, 4, 7,
        // 3] is read at {1, 3, k, j}.
        std::vector<long> index(out.begin() + static_cast<long>(batch - axes),
                                out.begin() + static_cast<long>(batch));
        index.push_back(row);
        index.push_back(column);
        return static_cast<std::size_t>(position(view, index));
    };
    double sum = 0.0;
    for (long k = 0; k < c.x.shape.back(); ++k) {
        sum +=
            values.at(operand_index(c.x, out[batch], k)) * values.at(operand_index(c.b, k, out[batch + 1]));
    }
    return sum;
}

// What each element may differ by: float sums of products in another order, nothing elsewhere.
std::vector<double> tolerances_of(const std::vector<Case>& cases, const Buffers& b, PrimitiveType type) {
    // Zero is the default, so gathered, sliced and untouched elements have to match exactly; only
    // the positions a product writes get some slack.
    std::vector<double> tolerances(b.values[Buffers::slot(type)].size(), 0.0);
    for (const Case& c : cases) {
        if (c.type == type && c.matmul) {
            for (const std::vector<long>& out : indices_of(c.y.shape)) {
                tolerances.at(static_cast<std::size_t>(position(c.y, out))) =
                    type == PrimitiveType::Float ? 1e-5 : 1e-12;
            }
        }
    }
    return tolerances;
}

// The buffer after every case's Y got what NumPy computes.
std::vector<double> expected_buffer(const std::vector<Case>& cases, const Buffers& b, PrimitiveType type) {
    const std::vector<double>& initial = b.values[Buffers::slot(type)];
    // Cases read from initial and write to expected. Since no case's Y overlaps another case's
    // input, the result does not depend on the order of the cases, and whatever no Y covers keeps
    // its starting value.
    std::vector<double> expected = initial;
    for (const Case& c : cases) {
        if (c.type != type) {
            continue;
        }
        if (c.matmul) {
            for (const std::vector<long>& out : indices_of(c.y.shape)) {
                expected.at(static_cast<std::size_t>(position(c.y, out))) = product_element(c, initial, out);
            }
            continue;
        }
        for (const std::vector<long>& out : indices_of(c.y.shape)) {
            std::vector<long> source;
            if (c.index_views.empty()) {
                source = out;
                // Only the sliced axis is remapped: in 2:7:2 the output column 1 comes from column
                // 2 + 1 * 2 = 4 of X.
                source[static_cast<std::size_t>(c.dim)] =
                    c.start + out[static_cast<std::size_t>(c.dim)] * c.step;
            } else {
                const auto d = static_cast<std::size_t>(c.dim_offset);
                const std::size_t m = c.index_views.front().shape.size();
                source.assign(out.begin(), out.begin() + static_cast<long>(d));
                // The output index falls into d leading axes, m axes that address the index
                // tensors, and the rest. For [K, L] with out {1, 2, 0}, at is {1, 2}, flat element
                // 5: i0 holds 36 % 5 = 1 and i1 holds 39 % 4 = 3, so the source is {1, 3, 0}.
                const std::vector<long> at(out.begin() + static_cast<long>(d),
                                           out.begin() + static_cast<long>(d + m));
                for (const View& v : c.index_views) {
                    source.push_back(
                        static_cast<long>(b.values[2].at(static_cast<std::size_t>(position(v, at)))));
                }
                source.insert(source.end(), out.begin() + static_cast<long>(d + m), out.end());
            }
            expected.at(static_cast<std::size_t>(position(c.y, out))) =
                initial.at(static_cast<std::size_t>(position(c.x, source)));
        }
    }
    return expected;
}

TEST(TensorMatMulIndexSliceEndToEnd, ProductsGathersAndSlicesComputeWhatNumPyComputesSequentialAndThreaded) {
    KREL_REQUIRE_BACKEND_COMPILER();
    Buffers buffers;
    std::vector<Case> cases = gather_table(buffers);
    for (const std::vector<Case>& more : {slice_table(buffers), matmul_table(buffers)}) {
        cases.insert(cases.end(), more.begin(), more.end());
    }
    TensorFunction t;
    for (const Case& c : cases) {
        add_case(t, c);
    }
    const auto built = expand_and_build(t.builder, /*every=*/2);
    // Without a lower bound on the threaded maps, the test could pass with everything run
    // sequentially and the parallel half unexercised.
    EXPECT_GT(built->threaded, 8u);
    auto* entry = built->library->entry<TensorEntry>("t");
    ASSERT_NE(entry, nullptr);
    // The compiled code writes into these converted copies. The originals in buffers must stay as
    // they are, because expected_buffer and tolerances_of read them after the call.
    auto floats = typed<float>(buffers.values[0]);
    auto doubles = typed<double>(buffers.values[1]);
    auto ints = typed<std::int32_t>(buffers.values[2]);
    entry(floats.data(), doubles.data(), ints.data(), 0.0f, 0.0, 0, 0.0f, 0.0, 0);
    expect_buffer(floats, expected_buffer(cases, buffers, PrimitiveType::Float),
                  tolerances_of(cases, buffers, PrimitiveType::Float), "F");
    expect_buffer(doubles, expected_buffer(cases, buffers, PrimitiveType::Double),
                  tolerances_of(cases, buffers, PrimitiveType::Double), "D");
    // No product has Int32 data, so a single zero tolerance covers the buffer. The comparison also
    // shows that the index tensors stored there were not overwritten.
    expect_buffer(ints, expected_buffer(cases, buffers, PrimitiveType::Int32), 0.0, "I");
}

}  // namespace
}  // namespace krel::math::tensor::tensor_testing::matmul_index_slice_end_to_end
