// The seven binary tensor operations built with the C++ builder, expanded, compiled with OpenMP, run on
// real buffers and compared with what NumPy computes for the same views: every operation and element
// type over shapes of 0 to 3 axes, then operands that are transposed, offset, reversed and broadcast
// views, scalars, 0-d tensors and literals, one container feeding both operands, and targets that are
// views into larger arrays. Every case is one node of one function, so the compiler runs once; the
// outermost maps of every other nest run "CPU_PARALLEL". Every operand lies in one of three buffers
// (float, double, int32) that the call must leave unchanged except at the targets' elements; a node of
// no axes reads 0-d tensors on scalar arguments and writes one on a scalar that a tasklet then stores.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "krel/testing/tasklet_blocks.h"
#include "tensor_fixture.h"

namespace krel::math::tensor::tensor_testing::end_to_end {
namespace {

using krel::testing::LibraryNodeFeed;
using krel::testing::tensor_view;

// The order has to match the table in op_name, which is indexed by the enumerator's value.
enum class Op { add, sub, mul, div, pow, maximum, minimum };

const char* op_name(Op op) {
    static const char* const names[] = {"add", "sub", "mul", "div", "pow", "maximum", "minimum"};
    return names[static_cast<int>(op)];
}

// Works out the reference for one element in type T itself, so float results are rounded as float
// and int32 results stay integers.
template <class T> T apply(Op op, T a, T b) {
    switch (op) {
    case Op::add:
        return a + b;
    case Op::sub:
        return a - b;
    case Op::mul:
        return a * b;
    case Op::div:
        return a / b;  // integers truncate toward zero, as np.trunc(a / b) and C
    case Op::pow:
        // The cast returns the result to T. No Int32 case uses pow, since operation_table leaves
        // that pair out.
        return static_cast<T>(std::pow(a, b));
    case Op::maximum:
        return a < b ? b : a;
    case Op::minimum:
        return b < a ? b : a;
    }
    // Not reached for the listed operations; it gives the function a result on the path after the
    // switch.
    return T();
}

// A view in elements of one of the buffers: NumPy's strides divided by the item size, and the distance of
// the view's first element from the buffer's start.
struct View {
    // A stride may be zero, for a broadcast axis, or negative, for a reversed one.
    std::vector<long> shape, strides;
    // With negative strides the first element is not the lowest in memory, so the offset points
    // into or to the end of the region.
    long offset = 0;
};

// How an operand reaches the node.
enum class Feed { tensor, scalar_container, zero_d_on_scalar, zero_d_on_second, literal, same_as_a };

// The feed decides which other member counts: the view for a tensor, the literal for a literal.
// The scalar feeds and same_as_a use neither.
struct Operand {
    Feed feed = Feed::tensor;
    View view;
    double literal = 0.0;
};

// Shape is the node's iteration shape. The operands may arrive in any of the ways above, but the
// target c is a view into the buffer even for a node without axes.
struct Case {
    std::string name;
    Op op;
    PrimitiveType type;
    std::vector<long> shape;
    Operand a, b;
    View c;
};

const PrimitiveType kTypes[] = {PrimitiveType::Float, PrimitiveType::Double, PrimitiveType::Int32};
// Indexed by type_slot, like kSecond. The values are exact in float, so passing them as arguments
// loses nothing, and none is zero, because some cases divide by them.
const double kScalar[] = {1.5, -2.25, 3.0};   // sf, sd, si
const double kSecond[] = {0.75, -0.5, -2.0};  // tf, td, ti

// Any type other than Float and Double lands in slot 2, so a further element type would need a
// slot of its own here and in the tables indexed by it.
int type_slot(PrimitiveType type) {
    return type == PrimitiveType::Float ? 0 : type == PrimitiveType::Double ? 1 : 2;
}

// The initial contents of the three buffers: regions handed out one after the other, each filled by the
// role's generator (never 0, so that any operand may divide; positive bases and small exponents for pow).
struct Buffers {
    // Values are kept as double for all three types and converted just before the call. Float,
    // double and int32 values all fit in a double exactly.
    std::vector<double> values[3];

    // Returns where the new region starts. Views keep that offset instead of a pointer, so they
    // stay valid while the vector grows. A count of 0 adds nothing and returns the current end.
    long allocate(PrimitiveType type, long count, const std::function<double(long)>& value) {
        std::vector<double>& buffer = values[type_slot(type)];
        const long start = static_cast<long>(buffer.size());
        for (long k = 0; k < count; ++k) {
            // The generator gets the position in the whole buffer, not in the region, so regions
            // usually start at different points of the pattern and a mix-up between them is likely
            // to show.
            double v = value(start + k);
            // For integers the value is scaled, truncated and pushed one further from zero, so it
            // can't become 0: 0.125 gives 0 + 1 = 1, and -1.875 gives -7 - 1 = -8.
            buffer.push_back(type == PrimitiveType::Int32 ? std::trunc(v * 4.0) + (v > 0 ? 1 : -1) : v);
        }
        return start;
    }
};

double general_value(long k) {
    // The remainder less 8 lies between -8 and 8, so the values run from -1.875 to 2.125 in steps
    // of 0.25. The added 0.125 keeps them off zero; k = 0 gives -1.875 and k = 1 gives -1.125.
    return static_cast<double>((k * 37) % 17 - 8) * 0.25 + 0.125;
}
double base_value(long k) {
    // Values from 0.5 to 2.0, all positive, so a fractional exponent has a real result.
    return 0.5 + static_cast<double>(k % 7) * 0.25;
}
double exponent_value(long k) {
    // Values from -2 to 2 in steps of 0.5. Zero does occur, when k % 9 is 4, which is harmless
    // because this generator supplies nothing but exponents.
    return static_cast<double>(k % 9 - 4) * 0.5;
}

// Views over fresh regions, as NumPy writes them.
struct Views {
    // A reference, so the several Views of a table draw from the same buffers. The const methods
    // below still grow them, and each call hands out a new region.
    Buffers& buffers;
    PrimitiveType type;
    std::function<double(long)> value = general_value;

    // np.empty(shape)
    View dense(const std::vector<long>& shape) const {
        // The region has as many elements as the shape, and the offset is its start.
        return {shape, row_major(shape), buffers.allocate(type, count_of(shape), value)};
    }
    // np.empty((m, n)).T for shape (n, m)
    View transposed(long n, long m) const { return {{n, m}, {1, n}, buffers.allocate(type, n * m, value)}; }
    // np.empty((n + 2, m + 2))[1:n + 1, 1:m + 1]
    View offset_slice(long n, long m) const {
        // A border one element wide surrounds the slice. For 3 by 4 the region is 5 by 6, the
        // strides are 6 and 1, and the first element is base + 7. Ignoring the offset or the wider
        // row would read border values.
        const long base = buffers.allocate(type, (n + 2) * (m + 2), value);
        return {{n, m}, {m + 2, 1}, base + (m + 2) + 1};
    }
    // np.empty((n, m))[::-1, ::-1]
    View reversed(long n, long m) const {
        // The view starts at the region's last element and walks back. For 3 by 4 the offset is
        // base + 11, and index [2, 3] gives 11 - 8 - 3 = 0, the region's start.
        const long base = buffers.allocate(type, n * m, value);
        return {{n, m}, {-m, -1}, base + n * m - 1};
    }
    // np.empty((a, b, c))[:, ::-1, :]
    View reversed_middle(long a, long b, long c) const {
        // Only the middle axis runs backwards. For 2, 3, 5 the strides are 15, -5 and 1 and the
        // offset is base + 10, the start of the last row in the first plane.
        const long base = buffers.allocate(type, a * b * c, value);
        return {{a, b, c}, {b * c, -c, 1}, base + (b - 1) * c};
    }
    // np.broadcast_to(np.empty(m), (n, m))
    View row_broadcast(long n, long m) const { return {{n, m}, {0, 1}, buffers.allocate(type, m, value)}; }
    // np.empty((2 * n, 4 * m))[::2, 1::4]... written as strides (8m, 2) from offset 3
    View strided_target(long n, long m) const {
        // For 3 by 4 the region has 96 elements, row 0 writes 3, 5, 7 and 9, and row 1 starts at
        // 35. The last element written is 73, so the view stays inside, and the gaps must keep
        // their initial values.
        const long base = buffers.allocate(type, 2 * n * 4 * m, value);
        return {{n, m}, {8 * m, 2}, base + 3};
    }
};

Operand tensor(const View& view) {
    return {Feed::tensor, view, 0.0};
}

// Seven operations times three types, less the integer pow, over five shapes give 100 cases. The
// shape {0} has an axis but no elements, so its loop must run zero times and write nothing.
std::vector<Case> operation_table(Buffers& buffers) {
    const std::vector<std::vector<long>> shapes{{}, {0}, {7}, {3, 4}, {2, 3, 5}};
    std::vector<Case> cases;
    for (const Op op : {Op::add, Op::sub, Op::mul, Op::div, Op::pow, Op::maximum, Op::minimum}) {
        for (const PrimitiveType type : kTypes) {
            if (op == Op::pow && type == PrimitiveType::Int32) {
                continue;
            }
            for (const auto& shape : shapes) {
                // For pow the two operands use different generators, since bases must be positive
                // while exponents may be negative. The target keeps the general one, so it starts
                // with nonzero contents.
                Views a{buffers, type, op == Op::pow ? base_value : general_value};
                Views b{buffers, type, op == Op::pow ? exponent_value : general_value};
                Views c{buffers, type};
                const std::string name = std::string(op_name(op)) + " " +
                                         types::primitive_type_to_string(type) + " rank " +
                                         std::to_string(shape.size());
                // Without axes the operands come from the scalar arguments. The target still takes
                // one buffer element, into which add_case stores the result.
                if (shape.empty()) {
                    cases.push_back({name,
                                     op,
                                     type,
                                     shape,
                                     {Feed::zero_d_on_scalar, {}, 0.0},
                                     {Feed::zero_d_on_second, {}, 0.0},
                                     c.dense(shape)});
                    continue;
                }
                cases.push_back(
                    {name, op, type, shape, tensor(a.dense(shape)), tensor(b.dense(shape)), c.dense(shape)});
            }
        }
    }
    return cases;
}

// Twelve cases for each of the three types. Within a case each view has its own region, so a
// target never overlaps an operand.
std::vector<Case> view_table(Buffers& buffers) {
    std::vector<Case> cases;
    for (const PrimitiveType type : kTypes) {
        const std::string suffix = std::string(" ") + types::primitive_type_to_string(type);
        Views v{buffers, type};
        const std::vector<long> matrix{3, 4};
        // Int32 needs a whole number, because literal_text cuts off the fraction.
        const double literal = type == PrimitiveType::Int32 ? 3.0 : 2.5;
        const std::vector<Case> typed{
            {"sub of a transposed A" + suffix, Op::sub, type, matrix, tensor(v.transposed(3, 4)),
             tensor(v.dense(matrix)), v.dense(matrix)},
            {"div of an offset slice" + suffix, Op::div, type, matrix, tensor(v.offset_slice(3, 4)),
             tensor(v.offset_slice(3, 4)), v.dense(matrix)},
            {"sub of reversed views" + suffix, Op::sub, type, matrix, tensor(v.dense(matrix)),
             tensor(v.reversed(3, 4)), v.dense(matrix)},
            {"maximum over a reversed middle axis" + suffix,
             Op::maximum,
             type,
             {2, 3, 5},
             tensor(v.reversed_middle(2, 3, 5)),
             tensor(v.dense({2, 3, 5})),
             v.dense({2, 3, 5})},
            {"add of a broadcast row" + suffix, Op::add, type, matrix, tensor(v.dense(matrix)),
             tensor(v.row_broadcast(3, 4)), v.dense(matrix)},
            {"mul by a scalar container" + suffix,
             Op::mul,
             type,
             matrix,
             tensor(v.dense(matrix)),
             {Feed::scalar_container, {}, 0.0},
             v.dense(matrix)},
            {"div by a 0-d tensor on a scalar container" + suffix,
             Op::div,
             type,
             matrix,
             tensor(v.dense(matrix)),
             {Feed::zero_d_on_scalar, {}, 0.0},
             v.dense(matrix)},
            {"sub of a literal" + suffix,
             Op::sub,
             type,
             matrix,
             tensor(v.dense(matrix)),
             {Feed::literal, {}, literal},
             v.dense(matrix)},
            {"minimum of a literal and a tensor" + suffix,
             Op::minimum,
             type,
             {7},
             {Feed::literal, {}, literal},
             tensor(v.dense({7})),
             v.dense({7})},
            {"mul of one container with itself" + suffix,
             Op::mul,
             type,
             matrix,
             tensor(v.dense(matrix)),
             {Feed::same_as_a, {}, 0.0},
             v.dense(matrix)},
            {"add into a strided target" + suffix, Op::add, type, matrix, tensor(v.dense(matrix)),
             tensor(v.transposed(3, 4)), v.strided_target(3, 4)},
            {"sub into a reversed target" + suffix, Op::sub, type, matrix, tensor(v.dense(matrix)),
             tensor(v.dense(matrix)), v.reversed(3, 4)},
        };
        cases.insert(cases.end(), typed.begin(), typed.end());
    }
    return cases;
}

// The conversion writes six decimals, so 2.5 becomes 2.500000 for a double and 2.500000f for a
// float, and the int32 literal 3 becomes plain 3.
std::string literal_text(PrimitiveType type, double value) {
    if (type == PrimitiveType::Int32) {
        return std::to_string(static_cast<long>(value));
    }
    std::string text = std::to_string(value);
    return type == PrimitiveType::Float ? text + "f" : text;
}

// Turns an operand into a memlet description. The same scalar container can arrive with a scalar
// type or as a 0-d tensor, and the node has to take both.
LibraryNodeFeed operand_feed(const char* connector, PrimitiveType type, const Operand& operand) {
    switch (operand.feed) {
    case Feed::tensor:
        return {connector, buffer_of(type),
                tensor_view(type, operand.view.shape, operand.view.strides, operand.view.offset)};
    case Feed::scalar_container:
        return {connector, scalar_of(type), krel::testing::shared_type(types::Scalar(type))};
    case Feed::zero_d_on_scalar:
        return {connector, scalar_of(type), tensor_view(type, {})};
    case Feed::zero_d_on_second:
        return {connector, second_scalar_of(type), tensor_view(type, {})};
    case Feed::literal:
        // The literal's text stands where a container name otherwise would, and the final true
        // marks it as such.
        return {connector, literal_text(type, operand.literal),
                krel::testing::shared_type(types::Scalar(type)), true};
    case Feed::same_as_a:
        break;
    }
    // Reached for same_as_a, which add_case resolves before calling here, because this function
    // does not know operand A.
    return {};
}

void add_case(TensorFunction& t, const Case& c, std::size_t k) {
    LibraryNodeFeed target{"C", buffer_of(c.type), tensor_view(c.type, c.c.shape, c.c.strides, c.c.offset)};
    // The case number makes the name unique, as all cases share one function.
    const std::string result = "r" + std::to_string(k);
    if (c.shape.empty()) {
        // Not marked as an argument, so this scalar is local to the function, and its value
        // becomes visible only through the store at the end.
        t.builder.add_container(result, types::Scalar(c.type));
        target = {"C", result, tensor_view(c.type, {})};
    }
    const LibraryNodeFeed a = operand_feed("A", c.type, c.a);
    // For same_as_a, B is a copy of A's feed with the connector renamed, so both inputs read the
    // same container through the same view.
    LibraryNodeFeed b = c.b.feed == Feed::same_as_a ? a : operand_feed("B", c.type, c.b);
    b.connector = "B";
    // The node class is a template argument and has to be known at compile time, hence one branch
    // for each operation.
    switch (c.op) {
    case Op::add:
        t.add<AddNode>(c.shape, target, a, b);
        break;
    case Op::sub:
        t.add<SubNode>(c.shape, target, a, b);
        break;
    case Op::mul:
        t.add<MulNode>(c.shape, target, a, b);
        break;
    case Op::div:
        t.add<DivNode>(c.shape, target, a, b);
        break;
    case Op::pow:
        t.add<PowNode>(c.shape, target, a, b);
        break;
    case Op::maximum:
        t.add<MaximumNode>(c.shape, target, a, b);
        break;
    case Op::minimum:
        t.add<MinimumNode>(c.shape, target, a, b);
        break;
    }
    if (c.shape.empty()) {
        // This block has to come after the node that fills the scalar. It copies the value to the
        // target's element, whose offset is used directly as the index.
        krel::testing::add_computation(t.builder, t.root(), data_flow::TaskletCode::assign, buffer_of(c.type),
                                       std::to_string(c.c.offset), {{result, ""}});
    }
}

// The element an operand contributes at the multi-index, from the initial buffer.
double operand_value(const Case& c, const Operand& operand, const Operand& a,
                     const std::vector<double>& buffer, const std::vector<long>& index) {
    // Operand A is passed in as well, so that a same_as_a operand can be read through A's view.
    const Operand& source = operand.feed == Feed::same_as_a ? a : operand;
    switch (source.feed) {
    case Feed::scalar_container:
    case Feed::zero_d_on_scalar:
        return kScalar[type_slot(c.type)];
    case Feed::zero_d_on_second:
        return kSecond[type_slot(c.type)];
    case Feed::literal:
        return source.literal;
    default:
        break;
    }
    // The usual strided address: offset plus index times stride, summed over the axes. A broadcast
    // axis has stride 0 and leaves the position where it is.
    long position = source.view.offset;
    for (std::size_t d = 0; d < index.size(); ++d) {
        position += index[d] * source.view.strides[d];
    }
    // The checked access also catches a negative position, which becomes a huge unsigned number in
    // the cast and throws.
    return buffer.at(static_cast<std::size_t>(position));
}

// The operands are converted before the operation, not after it. Otherwise int32 division would be
// carried out in double and float results would not be rounded at the same point.
template <class T> T reference(const Case& c, double a, double b) {
    return apply<T>(c.op, static_cast<T>(a), static_cast<T>(b));
}

// The buffer after every case's target got what NumPy computes for its views.
std::vector<double> expected_buffer(const std::vector<Case>& cases, const Buffers& buffers,
                                    PrimitiveType type) {
    const std::vector<double>& initial = buffers.values[type_slot(type)];
    // Starting from a copy of the initial contents means that elements outside the targets are
    // expected unchanged, so a stray write shows up in the comparison.
    std::vector<double> expected = initial;
    for (const Case& c : cases) {
        if (c.type != type) {
            continue;
        }
        std::vector<long> index(c.shape.size(), 0);
        // Counts the elements in row-major order and recovers the index from the last axis
        // forward: for {3, 4}, element 7 gives 7 % 4 = 3 and then 1, so [1, 3]. A shape without
        // axes runs once with the position at the offset. An extent of 0 skips the loop, so
        // nothing is divided by zero.
        for (long element = 0; element < count_of(c.shape); ++element) {
            long rest = element, position = c.c.offset;
            for (std::size_t d = c.shape.size(); d-- > 0;) {
                index[d] = rest % c.shape[d];
                rest /= c.shape[d];
                position += index[d] * c.c.strides[d];
            }
            // Operands are read from the initial contents, not from expected. That is right as
            // long as no case reads what another wrote, which the separate regions ensure.
            const double a = operand_value(c, c.a, c.a, initial, index);
            const double b = operand_value(c, c.b, c.a, initial, index);
            expected.at(static_cast<std::size_t>(position)) =
                type == PrimitiveType::Float    ? static_cast<double>(reference<float>(c, a, b))
                : type == PrimitiveType::Double ? reference<double>(c, a, b)
                                                : static_cast<double>(reference<std::int32_t>(c, a, b));
        }
    }
    return expected;
}

TEST(TensorEndToEnd, BinaryOperationsOverViewsComputeWhatNumPyComputesSequentialAndThreaded) {
    KREL_REQUIRE_BACKEND_COMPILER();
    // Both tables have to be complete before the buffers are converted below, since building a
    // case appends to them.
    Buffers buffers;
    std::vector<Case> cases = operation_table(buffers);
    const std::vector<Case> views = view_table(buffers);
    cases.insert(cases.end(), views.begin(), views.end());

    TensorFunction t;
    for (std::size_t k = 0; k < cases.size(); ++k) {
        add_case(t, cases[k], k);
    }
    // The comparison is the same for nests that run in parallel and those that don't, so both
    // schedules are held to one reference.
    const auto built = expand_and_build(t.builder, /*every=*/2);
    // Guards against a run in which hardly any nest became parallel. The two tables give 136
    // nodes, 20 of them without axes and so without a loop to run in threads.
    EXPECT_GT(built->threaded, 50u);
    auto* entry = built->library->entry<TensorEntry>("t");
    ASSERT_NE(entry, nullptr);

    // The call writes into these converted copies, so the initial values in buffers remain
    // available for working out the expected results.
    auto floats = typed<float>(buffers.values[0]);
    auto doubles = typed<double>(buffers.values[1]);
    auto ints = typed<std::int32_t>(buffers.values[2]);
    // The arguments are the three buffers, then sf, sd and si, then tf, td and ti. The casts give
    // each scalar the type its parameter stands for.
    entry(floats.data(), doubles.data(), ints.data(), static_cast<float>(kScalar[0]), kScalar[1],
          static_cast<std::int32_t>(kScalar[2]), static_cast<float>(kSecond[0]), kSecond[1],
          static_cast<std::int32_t>(kSecond[2]));

    // Whole buffers are compared, not just the targets. The tolerance is 1e-5 for float and 1e-12
    // for double, to allow for rounding, while integers have to match exactly.
    expect_buffer(floats, expected_buffer(cases, buffers, PrimitiveType::Float), 1e-5, "F");
    expect_buffer(doubles, expected_buffer(cases, buffers, PrimitiveType::Double), 1e-12, "D");
    expect_buffer(ints, expected_buffer(cases, buffers, PrimitiveType::Int32), 0.0, "I");
}

}  // namespace
}  // namespace krel::math::tensor::tensor_testing::end_to_end
