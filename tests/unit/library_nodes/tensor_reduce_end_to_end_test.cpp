// Sum, max, min, mean, std and softmax built with the C++ builder, expanded, compiled with OpenMP and run on
// real buffers, compared with what np.sum, np.max, np.min, np.mean, np.std and exp(x - max) / sum compute
// for the same views: every element type over the axes [], [0], [-1], [0, 2], all of them and a repeated
// one, with and without keepdims, then inputs that are transposed, offset and reversed views, then data
// that breaks careless formulas (std of float data around 10^4 with unit spread, std of constant data,
// softmax of inputs up to +-1000). Every case is one node of one function, so the compiler runs once; the
// outermost maps of every other nest run "CPU_PARALLEL". A case that reduces every axis without keepdims
// writes a 0-d tensor on a scalar that a tasklet then stores into the buffer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "krel/library_nodes/tensor/softmax_node.h"
#include "krel/testing/tasklet_blocks.h"
#include "tensor_fixture.h"

namespace krel::math::tensor::tensor_testing::reduce_end_to_end {
namespace {

using krel::testing::LibraryNodeFeed;
using krel::testing::tensor_view;

// Softmax shares the table with the reductions because it takes the same axes, but it gives one
// value per input element instead of one per slice; result_extents, reduce_slice and
// expected_buffer each branch on that.
enum class Op { sum, max, min, mean, std_dev, softmax };

// Strides and offset count elements, not bytes, and strides may be negative. The offset is
// measured from the start of the whole buffer of the element type, not from the region that was
// allocated for the view.
struct View {
    std::vector<long> shape, strides;
    long offset = 0;
};

// Axes stay as written in the table, negative or repeated, so that the node receives them raw;
// reduced_extents and expected_buffer each normalise them on their own. x and y index the same
// buffer, the one type_slot picks for the type.
struct Case {
    std::string name;
    Op op;
    PrimitiveType type;
    std::vector<std::int64_t> axes;
    bool keepdims;
    View x, y;
    double tolerance = 0.0;  // relative, when the type's default is not enough
};

const PrimitiveType kTypes[] = {PrimitiveType::Float, PrimitiveType::Double, PrimitiveType::Int32};

// The slot numbers are a contract with the test body, which converts values[0] to float, values[1]
// to double and values[2] to int32. Whatever is neither Float nor Double lands in slot 2.
int type_slot(PrimitiveType type) {
    return type == PrimitiveType::Float ? 0 : type == PrimitiveType::Double ? 1 : 2;
}

// Regions of the three buffers, handed out one after the other; inputs hold distinct, signed values.
struct Buffers {
    // Elements are held as double for all three types, so expected results can be computed in
    // double from the same numbers that are converted for the compiled function.
    std::vector<double> values[3];

    // Each call appends to the end of the buffer, so regions never overlap and no case can write
    // over another's input. That is what lets all cases share one function and be checked
    // independently of their order. Output regions get the pattern too, so an output that is never
    // written, or is added to instead of overwritten, keeps a trace of its old content.
    long allocate(PrimitiveType type, long count) {
        std::vector<double>& buffer = values[type_slot(type)];
        const long start = static_cast<long>(buffer.size());
        for (long k = 0; k < count; ++k) {
            const long n = start + k;
            // 37 and 29 have no common factor, so 29 consecutive n give 29 different values, from
            // -5.1875 to 5.3125. These are multiples of 1/16, which float holds exactly. With n =
            // 1, 37 % 29 = 8, 8 - 14 = -6, and the value is -2.1875.
            const double v = static_cast<double>((n * 37) % 29 - 14) * 0.375 + 0.0625;
            // Truncation leaves a whole number, so the int32 buffer and the double arithmetic of
            // the expected values start from identical inputs: -2.1875 * 8 = -17.5 becomes -17.
            buffer.push_back(type == PrimitiveType::Int32 ? std::trunc(v * 8.0) : v);
        }
        return start;
    }
    View dense(PrimitiveType type, const std::vector<long>& shape) {
        return {shape, row_major(shape), allocate(type, count_of(shape))};
    }
    // The data must hold exactly as many elements as the shape asks for, in row-major order;
    // nothing here checks it, and a shorter list would make the view run into the next region.
    View filled(PrimitiveType type, const std::vector<long>& shape, const std::vector<double>& data) {
        std::vector<double>& buffer = values[type_slot(type)];
        const long start = static_cast<long>(buffer.size());
        buffer.insert(buffer.end(), data.begin(), data.end());
        return {shape, row_major(shape), start};
    }
};

// Takes axes by value because the negative ones are rewritten in place. The search by dimension
// makes order and repetition irrelevant. For shape {3, 4, 5}, axes {0, 2} give {4}, or {1, 4, 1}
// with keep; axes {2, 0, 1} give an empty shape, or {1, 1, 1}; no axes give the shape unchanged.
std::vector<long> reduced_extents(const std::vector<long>& shape, std::vector<std::int64_t> axes, bool keep) {
    for (std::int64_t& axis : axes) {
        axis = axis < 0 ? axis + static_cast<std::int64_t>(shape.size()) : axis;
    }
    std::vector<long> result;
    for (std::size_t d = 0; d < shape.size(); ++d) {
        const bool reduced = std::find(axes.begin(), axes.end(), static_cast<std::int64_t>(d)) != axes.end();
        if (!reduced) {
            result.push_back(shape[d]);
        } else if (keep) {
            result.push_back(1);
        }
    }
    return result;
}

const char* op_name(Op op) {
    switch (op) {
    case Op::sum:
        return "sum";
    case Op::max:
        return "max";
    case Op::min:
        return "min";
    case Op::mean:
        return "mean";
    case Op::std_dev:
        return "std";
    case Op::softmax:
        return "softmax";
    }
    return "";
}

// The tables use this to leave out Int32 for operations whose results are fractions in general.
bool floating_only(Op op) {
    return op == Op::mean || op == Op::std_dev || op == Op::softmax;
}

const Op kOps[] = {Op::sum, Op::max, Op::min, Op::mean, Op::std_dev, Op::softmax};

// Softmax writes the shape of its input.
std::vector<long> result_extents(Op op, const std::vector<long>& shape, const std::vector<std::int64_t>& axes,
                                 bool keep) {
    return op == Op::softmax ? shape : reduced_extents(shape, axes, keep);
}

std::vector<Case> axis_table(Buffers& buffers) {
    const std::vector<long> shape{3, 4, 5};
    // An empty list reduces nothing: every slice is a single element, so std gives 0 and softmax
    // gives 1. {2, 0, 1} covers all axes out of order, and {1, 1} must act like {1}.
    const std::vector<std::vector<std::int64_t>> axis_lists{{}, {0}, {-1}, {0, 2}, {2, 0, 1}, {1, 1}};
    std::vector<Case> cases;
    for (const Op op : kOps) {
        for (const PrimitiveType type : kTypes) {
            if (floating_only(op) && type == PrimitiveType::Int32) {
                continue;
            }
            for (const auto& axes : axis_lists) {
                for (const bool keep : {false, true}) {
                    // Keepdims cannot change the shape of a softmax result, so a second case would
                    // only duplicate the first.
                    if (op == Op::softmax && keep) {
                        continue;
                    }
                    std::string name =
                        std::string(op_name(op)) + " " + types::primitive_type_to_string(type) + " axes";
                    for (const std::int64_t axis : axes) {
                        name += " " + std::to_string(axis);
                    }
                    name += keep ? " keepdims" : "";
                    // The input is allocated before the output, and every case gets fresh regions
                    // even when the shapes repeat.
                    const View x = buffers.dense(type, shape);
                    cases.push_back({name, op, type, axes, keep, x,
                                     buffers.dense(type, result_extents(op, shape, axes, keep))});
                }
            }
        }
    }
    return cases;
}

std::vector<Case> view_table(Buffers& buffers) {
    std::vector<Case> cases;
    for (const Op op : kOps) {
        for (const PrimitiveType type : kTypes) {
            if (floating_only(op) && type == PrimitiveType::Int32) {
                continue;
            }
            // Softmax is built without keepdims here as in the other tables; the other operations
            // use it for the reversed view, so that a kept extent of 1 is also tried with negative
            // strides.
            const bool keep = op != Op::softmax;
            const std::string suffix =
                std::string(" ") + op_name(op) + " " + types::primitive_type_to_string(type);
            // np.empty((5, 3)).T
            const View transposed{{3, 5}, {1, 3}, buffers.allocate(type, 15)};
            // np.empty((5, 6))[1:4, 1:5]
            const long slice_base = buffers.allocate(type, 30);
            // Skips one row of 6 and one column. The last index (2, 3) reaches 7 + 12 + 3 = 22,
            // inside the 30 allocated elements; a node that ignored strides or offset would read
            // neighbours holding other values.
            const View offset{{3, 4}, {6, 1}, slice_base + 6 + 1};
            // np.empty((3, 4))[::-1, ::-1]
            const long reversed_base = buffers.allocate(type, 12);
            // The offset points at the last of the 12 elements, because both strides go backwards:
            // index (2, 3) lands on 11 - 8 - 3 = 0, the first element of the region.
            const View reversed{{3, 4}, {-4, -1}, reversed_base + 11};
            cases.push_back({"transposed input, axis 1" + suffix,
                             op,
                             type,
                             {1},
                             false,
                             transposed,
                             buffers.dense(type, result_extents(op, {3, 5}, {1}, false))});
            cases.push_back({"offset input, axis 0" + suffix,
                             op,
                             type,
                             {0},
                             false,
                             offset,
                             buffers.dense(type, result_extents(op, {3, 4}, {0}, false))});
            cases.push_back({"reversed input, axis -1" + suffix,
                             op,
                             type,
                             {-1},
                             keep,
                             reversed,
                             buffers.dense(type, result_extents(op, {3, 4}, {-1}, keep))});
        }
    }
    return cases;
}

// 10^4 + N(0, 1), deterministic: the sum of twelve uniform numbers less six.
std::vector<double> around_ten_thousand(long count) {
    std::vector<double> values;
    std::uint32_t state = 12345u;
    for (long k = 0; k < count; ++k) {
        double normal = -6.0;
        for (int u = 0; u < 12; ++u) {
            // The unsigned 32-bit product wraps by definition, so the sequence is the same on
            // every platform.
            state = state * 1664525u + 1013904223u;
            // Dropping the low 8 bits leaves 24, and dividing by 2^24 gives a number in [0, 1).
            // Each has variance 1/12, so twelve of them add up to variance 1 and mean 6, which the
            // starting value of -6 cancels.
            normal += static_cast<double>(state >> 8) / 16777216.0;
        }
        // Near 10^4 neighbouring floats are about 0.001 apart. Rounding here gives the float run
        // and the double reference the same inputs; otherwise the reference would describe
        // slightly different data.
        values.push_back(static_cast<double>(static_cast<float>(1.0e4 + normal)));
    }
    return values;
}

// Data on which a careless formula fails: E[X^2] - E[X]^2 loses every digit of float data around 10^4 and
// can go negative (NaN after the root); constant data must give exactly 0; exp(1000) overflows.
std::vector<Case> hard_data_table(Buffers& buffers) {
    std::vector<Case> cases;
    std::vector<double> extremes;
    for (long k = 0; k < 24; ++k) {
        // 7 and 24 have no common factor, so k visits each of -12 to 11 once, scaled to between
        // -1000 and about 917. The first row of six holds -1000, -416.7, 166.7, 750, -666.7 and
        // -83.3; exp(750) already overflows a double.
        extremes.push_back(static_cast<double>((k * 7) % 24 - 12) * 1000.0 / 12.0);
    }
    for (const PrimitiveType type : {PrimitiveType::Float, PrimitiveType::Double}) {
        const std::string suffix = std::string(" ") + types::primitive_type_to_string(type);
        // The mean is 10^4 times the spread, so rounding errors relative to the data weigh far
        // more relative to the std. This replaces the type's default, 1e-5 for float and 1e-12 for
        // double.
        const double spread = type == PrimitiveType::Float ? 1e-3 : 1e-9;
        cases.push_back({"std of 10^4 + N(0, 1), axis -1" + suffix,
                         Op::std_dev,
                         type,
                         {-1},
                         false,
                         buffers.filled(type, {4, 64}, around_ten_thousand(256)),
                         buffers.dense(type, {4}),
                         spread});
        for (const Op op : {Op::std_dev, Op::mean}) {
            cases.push_back({std::string(op_name(op)) + " of constant data, every axis" + suffix,
                             op,
                             type,
                             {0, 1},
                             true,
                             buffers.filled(type, {3, 5}, std::vector<double>(15, 1234.5)),
                             buffers.dense(type, {1, 1})});
        }
        for (const auto& axes : std::vector<std::vector<std::int64_t>>{{-1}, {0, 1}}) {
            cases.push_back({"softmax of +-1000, " + std::to_string(axes.size()) + " axes" + suffix,
                             Op::softmax, type, axes, false, buffers.filled(type, {4, 6}, extremes),
                             buffers.dense(type, {4, 6})});
        }
    }
    return cases;
}

template <class Node>
void add_reduction(TensorFunction& t, const Case& c, const LibraryNodeFeed& y, const LibraryNodeFeed& x) {
    krel::testing::add_library_node_block<Node>(t.builder, t.root(), {y, x}, DebugInfo(), extents(c.x.shape),
                                                c.axes, c.keepdims);
}

void add_case(TensorFunction& t, const Case& c, std::size_t k) {
    const std::string buffer = buffer_of(c.type);
    const LibraryNodeFeed x{"X", buffer, tensor_view(c.type, c.x.shape, c.x.strides, c.x.offset)};
    LibraryNodeFeed y{"Y", buffer, tensor_view(c.type, c.y.shape, c.y.strides, c.y.offset)};
    const std::string result = "r" + std::to_string(k);
    // An empty shape arises when every axis is reduced without keepdims. The node then writes the
    // scalar container, whose name carries the case number because all cases live in one function.
    if (c.y.shape.empty()) {
        t.builder.add_container(result, types::Scalar(c.type));
        y = {"Y", result, tensor_view(c.type, {})};
    }
    switch (c.op) {
    case Op::sum:
        add_reduction<SumNode>(t, c, y, x);
        break;
    case Op::max:
        add_reduction<MaxNode>(t, c, y, x);
        break;
    case Op::min:
        add_reduction<MinNode>(t, c, y, x);
        break;
    case Op::mean:
        add_reduction<MeanNode>(t, c, y, x);
        break;
    case Op::std_dev:
        add_reduction<StdNode>(t, c, y, x);
        break;
    case Op::softmax:
        add_reduction<SoftmaxNode>(t, c, y, x);
        break;
    }
    // Must follow the node, since it reads the scalar the node has written. A 0-d view has a
    // single element, so its offset is the complete index into the buffer.
    if (c.y.shape.empty()) {
        krel::testing::add_computation(t.builder, t.root(), data_flow::TaskletCode::assign, buffer,
                                       std::to_string(c.y.offset), {{result, ""}});
    }
}

// The position of each element of a view, in row-major order of its indices.
std::vector<long> positions(const View& view) {
    std::vector<long> result;
    for (long element = 0; element < count_of(view.shape); ++element) {
        long rest = element, position = view.offset;
        for (std::size_t d = view.shape.size(); d-- > 0;) {
            position += (rest % view.shape[d]) * view.strides[d];
            rest /= view.shape[d];
        }
        result.push_back(position);
    }
    return result;
}

// What NumPy gives for one slice (in double): the reduced value, or softmax's values in slice order.
std::vector<double> reduce_slice(Op op, const std::vector<double>& slice) {
    const double infinity = std::numeric_limits<double>::infinity();
    double sum = 0.0, high = -infinity, low = infinity;
    for (const double v : slice) {
        sum += v;
        high = std::fmax(high, v);
        low = std::fmin(low, v);
    }
    // Needs a slice with at least one element; the shapes in the tables have no zero extent.
    const double mean = sum / static_cast<double>(slice.size());
    switch (op) {
    case Op::sum:
        return {sum};
    case Op::max:
        return {high};
    case Op::min:
        return {low};
    case Op::mean:
        return {mean};
    case Op::std_dev: {
        double squares = 0.0;
        for (const double v : slice) {
            // Deviations are taken from the finished mean in a second pass, and the sum is divided
            // by n, not n - 1, as np.std does by default.
            squares += (v - mean) * (v - mean);
        }
        return {std::sqrt(squares / static_cast<double>(slice.size()))};
    }
    case Op::softmax: {
        std::vector<double> result;
        double total = 0.0;
        for (const double v : slice) {
            // Subtracting the maximum makes the largest exponent 0, so the total is at least 1 and
            // nothing overflows. Terms far below it, such as exp(-1750), simply become 0.
            total += std::exp(v - high);
        }
        for (const double v : slice) {
            result.push_back(std::exp(v - high) / total);
        }
        return result;
    }
    }
    return {};
}

// Both vectors run parallel to the whole buffer of one type, one entry per element.
struct Expected {
    std::vector<double> values, tolerances;
};

// The buffer after every case's output got what NumPy computes; each element with its tolerance.
Expected expected_buffer(const std::vector<Case>& cases, const Buffers& buffers, PrimitiveType type,
                         double tolerance) {
    const std::vector<double>& initial = buffers.values[type_slot(type)];
    // Starts from the initial content, so elements that no case writes must come back unchanged:
    // inputs, the surroundings of the offset view, and the rest of the buffer.
    Expected expected{initial, std::vector<double>(initial.size(), tolerance)};
    for (const Case& c : cases) {
        if (c.type != type) {
            continue;
        }
        const std::size_t n = c.x.shape.size();
        std::vector<bool> reduced(n, false);
        for (const std::int64_t axis : c.axes) {
            // A repeated axis sets the same flag twice and has no further effect.
            reduced[static_cast<std::size_t>(axis < 0 ? axis + static_cast<std::int64_t>(n) : axis)] = true;
        }
        // The slices, each a list of element numbers of X, keyed by the row-major number of the kept index.
        std::vector<long> kept_shape;
        for (std::size_t d = 0; d < n; ++d) {
            // Reduced dimensions keep extent 1, which does not alter row-major numbering, so a
            // slot number is also the element number in Y, with or without keepdims.
            kept_shape.push_back(reduced[d] ? 1 : c.x.shape[d]);
        }
        const std::vector<long> kept_strides = row_major(kept_shape);
        std::vector<std::vector<long>> slices(static_cast<std::size_t>(count_of(kept_shape)));
        for (long element = 0; element < count_of(c.x.shape); ++element) {
            long rest = element, slot = 0;
            for (std::size_t d = n; d-- > 0;) {
                // For shape {3, 4, 5} and axes {0, 2}, element 27 is index (1, 1, 2); only the
                // middle index counts, so it joins slot 1 of 4.
                slot += reduced[d] ? 0 : (rest % c.x.shape[d]) * kept_strides[d];
                rest /= c.x.shape[d];
            }
            slices[static_cast<std::size_t>(slot)].push_back(element);
        }
        const std::vector<long> x_positions = positions(c.x);
        const std::vector<long> y_positions = positions(c.y);
        for (std::size_t slot = 0; slot < slices.size(); ++slot) {
            std::vector<double> values;
            for (const long element : slices[slot]) {
                // Inputs are read from the initial buffer, and at() throws if a view reaches past
                // its end.
                values.push_back(
                    initial.at(static_cast<std::size_t>(x_positions[static_cast<std::size_t>(element)])));
            }
            const std::vector<double> result = reduce_slice(c.op, values);
            for (std::size_t k = 0; k < result.size(); ++k) {
                // Elements were added to each slice in ascending order, and reduce_slice keeps
                // that order, so softmax value k belongs to element slices[slot][k]. A reduction
                // has one result, stored at the slot itself.
                const long target = c.op == Op::softmax ? slices[slot][k] : static_cast<long>(slot);
                const auto position = static_cast<std::size_t>(y_positions[static_cast<std::size_t>(target)]);
                expected.values.at(position) = result[k];
                expected.tolerances.at(position) = std::max(tolerance, c.tolerance);
            }
        }
    }
    return expected;
}

TEST(TensorReduceEndToEnd,
     ReductionsAndSoftmaxOverAxesViewsAndHardDataComputeWhatNumPyComputesSequentialAndThreaded) {
    KREL_REQUIRE_BACKEND_COMPILER();
    Buffers buffers;
    std::vector<Case> cases = axis_table(buffers);
    const std::vector<Case> views = view_table(buffers);
    cases.insert(cases.end(), views.begin(), views.end());
    const std::vector<Case> hard = hard_data_table(buffers);
    cases.insert(cases.end(), hard.begin(), hard.end());

    TensorFunction t;
    // The index only has to be unique, as it names the scalar results; appending the tables in
    // another order would change which nests run in parallel, not the expected values.
    for (std::size_t k = 0; k < cases.size(); ++k) {
        add_case(t, cases[k], k);
    }
    const auto built = expand_and_build(t.builder, /*every=*/2);
    // The tables add up to 168 + 45 + 10 = 223 cases. The lower bound keeps the test from passing
    // when the parallel schedule was hardly applied.
    EXPECT_GT(built->threaded, 50u);
    auto* entry = built->library->entry<TensorEntry>("t");
    ASSERT_NE(entry, nullptr);

    auto floats = typed<float>(buffers.values[0]);
    auto doubles = typed<double>(buffers.values[1]);
    auto ints = typed<std::int32_t>(buffers.values[2]);
    entry(floats.data(), doubles.data(), ints.data(), 0.0f, 0.0, 0, 0.0f, 0.0, 0);

    const Expected f = expected_buffer(cases, buffers, PrimitiveType::Float, 1e-5);
    const Expected d = expected_buffer(cases, buffers, PrimitiveType::Double, 1e-12);
    // Integer sums, maxima and minima are exact, so int32 results get no tolerance.
    const Expected i = expected_buffer(cases, buffers, PrimitiveType::Int32, 0.0);
    expect_buffer(floats, f.values, f.tolerances, "F");
    expect_buffer(doubles, d.values, d.tolerances, "D");
    expect_buffer(ints, i.values, i.tolerances, "I");
}

}  // namespace
}  // namespace krel::math::tensor::tensor_testing::reduce_end_to_end
