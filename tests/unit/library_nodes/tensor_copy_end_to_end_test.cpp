// Copies between views, broadcasts, concatenations and mask-selected copies built with the C++ builder,
// expanded, compiled with OpenMP and run, compared with what NumPy computes on the same views: a row-major
// and a column-major view of one shape, a transpose by shapes ([2, 3] to [3, 2]), squeeze and unsqueeze,
// reshapes (also a symbolic [N*M] to [N, M], and [2, 2, 3, 3] to [2, 3, 6, 1] in row-major order), copies
// from reversed views; np.broadcast_to with extents of 1, missing leading axes, symbolic extents and a
// 0-d source, and padded broadcasts; np.concatenate of two to four inputs along each axis, with symbolic
// extents and one view given twice; np.where with a [1, N] mask, a 0-d mask, broadcasting sources and
// literal sources. float32 and int32. One function, one compiler run; the outermost maps of every other
// nest run "CPU_PARALLEL".
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "krel/ir/types/tensor.h"
#include "krel/library_nodes/tensor/broadcast_node.h"
#include "krel/library_nodes/tensor/concat_node.h"
#include "krel/library_nodes/tensor/conditional_copy_node.h"
#include "krel/library_nodes/tensor/tensor_copy_node.h"
#include "tensor_fixture.h"

namespace krel::math::tensor::tensor_testing::copy_end_to_end {
namespace {

using krel::testing::LibraryNodeFeed;
using symbolic::Expression;

// The run-time values of the function's extents N and M.
constexpr long n_value = 3;
constexpr long m_value = 5;

long concrete(const Expression& e) {
    symbolic::ExpressionMap values{{symbolic::symbol("N"), symbolic::integer(n_value)},
                                   {symbolic::symbol("M"), symbolic::integer(m_value)}};
    const auto [rest, constant] = symbolic::split_integer_offset(symbolic::substitute({e}, values).front());
    EXPECT_TRUE(symbolic::eq(rest, symbolic::zero())) << e->__str__();
    return constant;
}

std::vector<long> concrete(const std::vector<Expression>& list) {
    std::vector<long> values;
    for (const Expression& e : list) {
        values.push_back(concrete(e));
    }
    return values;
}

// The four element kinds: float buffer F, int32 buffer I, bool buffer B; scalars beside them.
enum Slot { slot_f = 0, slot_i = 1, slot_b = 2 };

Slot slot_of(PrimitiveType type) {
    return type == PrimitiveType::Float ? slot_f : type == PrimitiveType::Int32 ? slot_i : slot_b;
}

const char* buffer_name(Slot slot) {
    return slot == slot_f ? "F" : slot == slot_i ? "I" : "B";
}

// A view of a buffer (symbolic shape, strides, offset), a 0-d view of a scalar argument, or a literal.
struct View {
    PrimitiveType type = PrimitiveType::Float;
    std::vector<Expression> shape, strides;
    Expression offset = symbolic::zero();
    std::string container;  // the buffer, the scalar argument, or the literal's text
    bool literal = false;
    double value = 0;  // of the scalar argument or the literal

    std::shared_ptr<const types::IType> tensor() const {
        return std::make_shared<types::Tensor>(types::Scalar(type), shape, strides, offset);
    }
    LibraryNodeFeed feed(const std::string& connector) const {
        return {connector, container, tensor(), literal};
    }
    TensorLayout layout() const { return dynamic_cast<const types::Tensor&>(*tensor()).layout(); }
};

struct Buffers {
    std::vector<double> values[3];

    long allocate(PrimitiveType type, long count) {
        std::vector<double>& buffer = values[slot_of(type)];
        const long start = static_cast<long>(buffer.size());
        for (long k = 0; k < count; ++k) {
            const long n = (start + k) * 37 % 101;
            buffer.push_back(type == PrimitiveType::Bool    ? static_cast<double>(n % 3 == 0)
                             : type == PrimitiveType::Int32 ? static_cast<double>(n - 50)
                                                            : (n - 50) * 0.25);
        }
        return start;
    }
    // A row-major view of a fresh region; the shape may hold N and M.
    View dense(PrimitiveType type, const std::vector<std::string>& shape) {
        View view;
        view.type = type;
        view.shape = expressions(shape);
        view.strides = TensorLayout::linear_strides(view.shape);
        view.offset = symbolic::integer(allocate(type, count_of(concrete(view.shape))));
        view.container = buffer_name(slot_of(type));
        return view;
    }
    // A fresh region seen through explicit strides from its element `first`.
    View strided(PrimitiveType type, const std::vector<long>& shape, const std::vector<long>& strides,
                 long count, long first) {
        View view;
        view.type = type;
        view.shape = extents(shape);
        view.strides = extents(strides);
        view.offset = symbolic::integer(allocate(type, count) + first);
        view.container = buffer_name(slot_of(type));
        return view;
    }
};

// The scalar arguments a 0-d view may read, with the values the call passes.
constexpr float scalar_f = 1.5f;
constexpr std::int32_t scalar_i = -7;

constexpr bool scalar_b = true;

View scalar_view(PrimitiveType type) {
    View view;
    view.type = type;
    view.container = type == PrimitiveType::Float ? "sf" : type == PrimitiveType::Int32 ? "si" : "mb";
    view.value = type == PrimitiveType::Float ? scalar_f : type == PrimitiveType::Int32 ? scalar_i : scalar_b;
    return view;
}

// A literal of the element type, a 0-d source.
View literal_view(PrimitiveType type, const std::string& text, double value) {
    View view;
    view.type = type;
    view.container = text;
    view.literal = true;
    view.value = value;
    return view;
}

enum class Kind { copy, broadcast, concat, where };

struct Case {
    std::string name;
    Kind kind;
    View y;
    std::vector<View> inputs;
    // copy: np.transpose(x, axes), or np.reshape(x, y.shape) when empty.
    std::vector<long> axes{};
    // broadcast: the node's flag, and the shape X takes in NumPy before np.broadcast_to (X's own when
    // empty; a padded broadcast lines X up with leading axes, which NumPy spells as a reshape).
    bool padded = false;
    std::vector<std::string> numpy_shape{};
    // concat: the axis; the inputs are the tensors in order. where: the inputs are Mask, X1 and X2.
    long dim = 0;
};

std::vector<Case> copy_table(Buffers& b) {
    std::vector<Case> cases;
    const auto copy = [&](std::string name, View x, View y, std::vector<long> axes = {}) {
        cases.push_back({std::move(name), Kind::copy, std::move(y), {std::move(x)}, std::move(axes)});
    };
    for (const PrimitiveType type : {PrimitiveType::Float, PrimitiveType::Int32}) {
        const std::string t = std::string(" ") + types::primitive_type_to_string(type);
        copy("row-major into column-major [3, 4]" + t, b.dense(type, {"3", "4"}),
             b.strided(type, {3, 4}, {1, 3}, 12, 0));
        copy("column-major into row-major [4, 3]" + t, b.strided(type, {4, 3}, {1, 4}, 12, 0),
             b.dense(type, {"4", "3"}));
        copy("transpose [2, 3] to [3, 2]" + t, b.dense(type, {"2", "3"}), b.dense(type, {"3", "2"}), {1, 0});
        copy("squeeze [1, 5, 1, 3] to [5, 3]" + t, b.dense(type, {"1", "5", "1", "3"}),
             b.dense(type, {"5", "3"}));
        copy("unsqueeze [5, 3] to [1, 5, 1, 3]" + t, b.dense(type, {"5", "3"}),
             b.dense(type, {"1", "5", "1", "3"}));
        copy("reshape [6] to [2, 3]" + t, b.dense(type, {"6"}), b.dense(type, {"2", "3"}));
        copy("reshape [2, 6] to [3, 4]" + t, b.dense(type, {"2", "6"}), b.dense(type, {"3", "4"}));
        copy("reshape [N*M] to [N, M]" + t, b.dense(type, {"N*M"}), b.dense(type, {"N", "M"}));
        copy("transpose [N, M] to [M, N]" + t, b.dense(type, {"N", "M"}), b.dense(type, {"M", "N"}), {1, 0});
        copy("reshape [2, 2, 3, 3] to [2, 3, 6, 1]" + t, b.dense(type, {"2", "2", "3", "3"}),
             b.dense(type, {"2", "3", "6", "1"}));
        // x[::-1, ::-1] of a [4, 5] array, and x[::-1] reshaped.
        copy("reversed [4, 5]" + t, b.strided(type, {4, 5}, {-5, -1}, 20, 19), b.dense(type, {"4", "5"}));
        copy("reversed [6] to [2, 3]" + t, b.strided(type, {6}, {-1}, 6, 5), b.dense(type, {"2", "3"}));
    }
    return cases;
}

std::vector<Case> broadcast_table(Buffers& b) {
    std::vector<Case> cases;
    const auto broadcast = [&](std::string name, View x, View y, bool padded = false,
                               std::vector<std::string> numpy_shape = {}) {
        cases.push_back({std::move(name),
                         Kind::broadcast,
                         std::move(y),
                         {std::move(x)},
                         {},
                         padded,
                         std::move(numpy_shape)});
    };
    for (const PrimitiveType type : {PrimitiveType::Float, PrimitiveType::Int32}) {
        const std::string t = std::string(" ") + types::primitive_type_to_string(type);
        broadcast("[1, 4] to [3, 4]" + t, b.dense(type, {"1", "4"}), b.dense(type, {"3", "4"}));
        broadcast("[4] to [3, 4]" + t, b.dense(type, {"4"}), b.dense(type, {"3", "4"}));
        broadcast("[3, 1] to [2, 3, 4]" + t, b.dense(type, {"3", "1"}), b.dense(type, {"2", "3", "4"}));
        broadcast("[1, N] to [M, N]" + t, b.dense(type, {"1", "N"}), b.dense(type, {"M", "N"}));
        broadcast("[N] to [M, 2, N]" + t, b.dense(type, {"N"}), b.dense(type, {"M", "2", "N"}));
        broadcast("0-d to [2, 3]" + t, scalar_view(type), b.dense(type, {"2", "3"}));
        // x[::-1] broadcast.
        broadcast("reversed [4] to [2, 4]" + t, b.strided(type, {4}, {-1}, 4, 3), b.dense(type, {"2", "4"}));
        broadcast("padded [3] to [3, 4]" + t, b.dense(type, {"3"}), b.dense(type, {"3", "4"}), true,
                  {"3", "1"});
        broadcast("padded [3, 1] to [2, 3, 4]" + t, b.dense(type, {"3", "1"}), b.dense(type, {"2", "3", "4"}),
                  true, {"1", "3", "1"});
    }
    return cases;
}

std::vector<Case> concat_table(Buffers& b) {
    std::vector<Case> cases;
    const auto concat = [&](std::string name, std::vector<View> inputs, View y, long dim) {
        cases.push_back({std::move(name), Kind::concat, std::move(y), std::move(inputs), {}, false, {}, dim});
    };
    for (const PrimitiveType type : {PrimitiveType::Float, PrimitiveType::Int32}) {
        const std::string t = std::string(" ") + types::primitive_type_to_string(type);
        const auto d = [&](const std::vector<std::string>& shape) {
            return b.dense(type, shape);
        };
        concat("two along 1" + t, {d({"4", "2"}), d({"4", "4"})}, d({"4", "6"}), 1);
        concat("three along 0" + t, {d({"2", "3"}), d({"1", "3"}), d({"3", "3"})}, d({"6", "3"}), 0);
        concat("four along 2" + t,
               {d({"2", "3", "1"}), d({"2", "3", "2"}), d({"2", "3", "1"}), d({"2", "3", "3"})},
               d({"2", "3", "7"}), 2);
        concat("three along 1 of 3-d" + t, {d({"2", "1", "2"}), d({"2", "3", "2"}), d({"2", "2", "2"})},
               d({"2", "6", "2"}), 1);
        concat("symbolic along 1" + t, {d({"N", "2"}), d({"N", "M"})}, d({"N", "M + 2"}), 1);
        concat("symbolic along 0" + t, {d({"N", "3"}), d({"M", "3"}), d({"N", "3"})}, d({"2*N + M", "3"}), 0);
        const View twice = d({"2", "2"});
        concat("one view twice" + t, {twice, d({"2", "3"}), twice}, d({"2", "7"}), 1);
        // A reversed input, x[::-1].
        concat("reversed input" + t, {b.strided(type, {3}, {-1}, 3, 2), d({"2"})}, d({"5"}), 0);
    }
    return cases;
}

std::vector<Case> where_table(Buffers& b) {
    std::vector<Case> cases;
    const auto where = [&](std::string name, View mask, View x1, View x2, View y) {
        cases.push_back(
            {std::move(name), Kind::where, std::move(y), {std::move(mask), std::move(x1), std::move(x2)}});
    };
    const PrimitiveType bool_type = PrimitiveType::Bool;
    for (const PrimitiveType type : {PrimitiveType::Float, PrimitiveType::Int32}) {
        const std::string t = std::string(" ") + types::primitive_type_to_string(type);
        const auto d = [&](const std::vector<std::string>& shape) {
            return b.dense(type, shape);
        };
        const View literal =
            type == PrimitiveType::Float ? literal_view(type, "0.5", 0.5) : literal_view(type, "7", 7);
        where("[1, N] mask" + t, b.dense(bool_type, {"1", "N"}), d({"M", "N"}), d({"M", "N"}), d({"M", "N"}));
        where("0-d mask" + t, scalar_view(bool_type), d({"3", "4"}), d({"3", "4"}), d({"3", "4"}));
        where("literal X2" + t, b.dense(bool_type, {"3", "4"}), d({"3", "4"}), literal, d({"3", "4"}));
        where("literal X1, [3, 1] X2" + t, b.dense(bool_type, {"3", "4"}), literal, d({"3", "1"}),
              d({"3", "4"}));
        where("0-d X1, transposed X2" + t, b.dense(bool_type, {"2", "5"}), scalar_view(type),
              b.strided(type, {2, 5}, {1, 2}, 10, 0), d({"2", "5"}));
    }
    return cases;
}

void add_case(TensorFunction& t, const Case& c) {
    if (c.kind == Kind::concat) {
        std::vector<LibraryNodeFeed> feeds;
        std::vector<std::string> connectors;
        std::vector<TensorLayout> layouts;
        for (std::size_t i = 0; i < c.inputs.size(); ++i) {
            connectors.push_back("X" + std::to_string(i));
            feeds.push_back(c.inputs[i].feed(connectors.back()));
            layouts.push_back(c.inputs[i].layout());
        }
        feeds.push_back(c.y.feed("Y"));
        krel::testing::add_library_node_block<ConcatNode>(
            t.builder, t.root(), feeds, DebugInfo(), "Y", c.y.layout(), connectors, layouts,
            static_cast<std::int64_t>(c.dim), data_flow::ImplementationType_NONE);
        return;
    }
    if (c.kind == Kind::where) {
        const View& mask = c.inputs[0];
        const View& x1 = c.inputs[1];
        const View& x2 = c.inputs[2];
        krel::testing::add_library_node_block<ConditionalTensorCopyNode>(
            t.builder, t.root(), {mask.feed("Mask"), x1.feed("X1"), x2.feed("X2"), c.y.feed("Y")},
            DebugInfo(), mask.layout(), x1.layout(), x2.layout(), c.y.layout(),
            data_flow::ImplementationType_NONE);
        return;
    }
    const View& x = c.inputs.front();
    if (c.kind == Kind::copy) {
        krel::testing::add_library_node_block<TensorCopyNode>(
            t.builder, t.root(), {x.feed("X"), c.y.feed("Y")}, DebugInfo(), x.layout(), c.y.layout(),
            data_flow::ImplementationType_NONE);
        return;
    }
    krel::testing::add_library_node_block<BroadcastNode>(t.builder, t.root(), {c.y.feed("Y"), x.feed("X")},
                                                         DebugInfo(), x.shape, c.y.shape, c.padded);
}

long position(const View& view, const std::vector<long>& index) {
    long at = concrete(view.offset);
    const std::vector<long> strides = concrete(view.strides);
    for (std::size_t d = 0; d < index.size(); ++d) {
        at += index[d] * strides[d];
    }
    return at;
}

// The row-major rank of the index in the shape, and back.
long ravel(const std::vector<long>& index, const std::vector<long>& shape) {
    long rank = 0;
    for (std::size_t d = 0; d < shape.size(); ++d) {
        rank = rank * shape[d] + index[d];
    }
    return rank;
}
std::vector<long> unravel(long rank, const std::vector<long>& shape) {
    std::vector<long> index(shape.size());
    for (std::size_t d = shape.size(); d-- > 0;) {
        index[d] = rank % shape[d];
        rank /= shape[d];
    }
    return index;
}

// NumPy's broadcasting: the index into a source of `shape` that the result index `out` reads.
std::vector<long> broadcast_index(const std::vector<long>& out, const std::vector<long>& shape) {
    std::vector<long> index;
    const std::size_t lead = out.size() - shape.size();
    for (std::size_t v = 0; v < shape.size(); ++v) {
        index.push_back(shape[v] == 1 ? 0 : out[lead + v]);
    }
    return index;
}

double value_at(const View& view, const std::vector<long>& index, const Buffers& b) {
    if (view.literal || view.shape.empty()) {
        return view.value;
    }
    return b.values[slot_of(view.type)].at(static_cast<std::size_t>(position(view, index)));
}

// The index of the case's source that the result index `out` reads, and the source.
std::pair<const View*, std::vector<long>> source_of(const Case& c, const std::vector<long>& out,
                                                    const Buffers& b) {
    if (c.kind == Kind::concat) {
        // np.concatenate: the input whose stretch along the axis holds out[dim].
        long start = 0;
        for (const View& input : c.inputs) {
            const long extent = concrete(input.shape).at(static_cast<std::size_t>(c.dim));
            if (out[static_cast<std::size_t>(c.dim)] < start + extent) {
                std::vector<long> in = out;
                in[static_cast<std::size_t>(c.dim)] -= start;
                return {&input, in};
            }
            start += extent;
        }
        ADD_FAILURE() << c.name << ": no input holds the index";
        return {&c.inputs.front(), out};
    }
    if (c.kind == Kind::where) {
        // np.where(mask, x1, x2), each operand broadcast against the result.
        const View& mask = c.inputs[0];
        const bool chosen = value_at(mask, broadcast_index(out, concrete(mask.shape)), b) != 0;
        const View& source = chosen ? c.inputs[1] : c.inputs[2];
        return {&source, broadcast_index(out, concrete(source.shape))};
    }
    const View& x = c.inputs.front();
    const std::vector<long> x_shape = concrete(x.shape);
    if (c.kind == Kind::copy) {
        if (c.axes.empty()) {
            return {&x, unravel(ravel(out, concrete(c.y.shape)), x_shape)};
        }
        std::vector<long> in(out.size());
        for (std::size_t d = 0; d < out.size(); ++d) {
            in[static_cast<std::size_t>(c.axes[d])] = out[d];
        }
        return {&x, in};
    }
    const std::vector<long> numpy_shape =
        c.numpy_shape.empty() ? x_shape : concrete(expressions(c.numpy_shape));
    return {&x, unravel(ravel(broadcast_index(out, numpy_shape), numpy_shape), x_shape)};
}

std::vector<double> expected_buffer(const std::vector<Case>& cases, const Buffers& b, Slot slot) {
    std::vector<double> expected = b.values[slot];
    for (const Case& c : cases) {
        if (slot_of(c.y.type) != slot) {
            continue;
        }
        for (const std::vector<long>& out : indices_of(concrete(c.y.shape))) {
            const auto [source, in] = source_of(c, out, b);
            expected.at(static_cast<std::size_t>(position(c.y, out))) = value_at(*source, in, b);
        }
    }
    return expected;
}

// t(F, D, I, sf, sd, si, tf, td, ti, N, M, B, mb).
using CopyEntry = void(float*, double*, std::int32_t*, float, double, std::int32_t, float, double,
                       std::int32_t, std::int64_t, std::int64_t, bool*, bool);

TEST(TensorCopyEndToEnd,
     CopiesBroadcastsConcatenationsAndWhereComputeWhatNumPyComputesSequentialAndThreaded) {
    KREL_REQUIRE_BACKEND_COMPILER();
    Buffers buffers;
    std::vector<Case> cases = copy_table(buffers);
    for (std::vector<Case> more : {broadcast_table(buffers), concat_table(buffers), where_table(buffers)}) {
        cases.insert(cases.end(), more.begin(), more.end());
    }
    TensorFunction t;
    t.builder.add_container("N", types::Scalar(PrimitiveType::Int64), true);
    t.builder.add_container("M", types::Scalar(PrimitiveType::Int64), true);
    t.builder.add_container("B", types::Pointer(types::Scalar(PrimitiveType::Bool)), true);
    t.builder.add_container("mb", types::Scalar(PrimitiveType::Bool), true);
    for (const Case& c : cases) {
        add_case(t, c);
    }
    const auto built = expand_and_build(t.builder, /*every=*/2);
    EXPECT_GT(built->threaded, 30u);
    auto* entry = built->library->entry<CopyEntry>("t");
    ASSERT_NE(entry, nullptr);
    auto floats = typed<float>(buffers.values[slot_f]);
    auto ints = typed<std::int32_t>(buffers.values[slot_i]);
    auto bools = typed<std::uint8_t>(buffers.values[slot_b]);
    bools.push_back(0);
    double unused = 0;
    entry(floats.data(), &unused, ints.data(), scalar_f, 0.0, scalar_i, 0.0f, 0.0, 0, n_value, m_value,
          reinterpret_cast<bool*>(bools.data()), scalar_b);
    expect_buffer(floats, expected_buffer(cases, buffers, slot_f), 0.0, "F");
    expect_buffer(ints, expected_buffer(cases, buffers, slot_i), 0.0, "I");
}

}  // namespace
}  // namespace krel::math::tensor::tensor_testing::copy_end_to_end
