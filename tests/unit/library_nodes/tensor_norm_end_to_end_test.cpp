// Batch normalisation built with the C++ builder, expanded, compiled with OpenMP into one library and run
// on real buffers, against the NumPy formula (X - E) / sqrt(Var + eps) * Gamma + Beta computed here in
// double: [N, C] and [N, C, H, W], float and double, epsilon a scalar argument or a literal, Gamma a
// strided view and B_out a transposed view of a fresh array. Every operand is a view into the argument
// buffer of its element type, and the whole buffers are compared, so nothing outside the outputs may
// change; the outermost map of every other nest runs "CPU_PARALLEL".
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "tensor_norm_fixture.h"

namespace krel::math::tensor::tensor_testing::norm_end_to_end {
namespace {

using krel::testing::LibraryNodeFeed;
using krel::testing::tensor_view;

struct View {
    std::vector<long> shape, strides;
    long offset = 0;

    // The buffer position of the element with the row-major number `element`.
    long at(long element) const {
        long position = offset;
        for (std::size_t d = shape.size(); d-- > 0;) {
            position += (element % shape[d]) * strides[d];
            element /= shape[d];
        }
        return position;
    }
    std::shared_ptr<const types::IType> type(PrimitiveType element) const {
        return tensor_view(element, shape, strides, offset);
    }
};

int slot(PrimitiveType type) {
    return type == PrimitiveType::Float ? 0 : 1;
}

// The two argument buffers, filled region by region with values that float holds exactly.
struct NormBuffers {
    std::vector<double> values[2];

    // A fresh region of `count` elements in [low, low + 2) for the type; its start.
    long region(PrimitiveType type, long count, double low) {
        std::vector<double>& buffer = values[slot(type)];
        const long start = static_cast<long>(buffer.size());
        for (long k = 0; k < count; ++k) {
            buffer.push_back(low + static_cast<double>(((start + k) * 29 + 7) % 64) / 32.0);
        }
        return start;
    }
    // A dense row-major view of a fresh region.
    View dense(PrimitiveType type, const std::vector<long>& shape, double low = -1.0) {
        return {shape, row_major(shape), region(type, count_of(shape), low)};
    }
    // The view of a fresh region with every `step`-th element from the second on.
    View strided(PrimitiveType type, long extent, long step, double low = -1.0) {
        return {{extent}, {step}, region(type, extent * step + 1, low) + 1};
    }
    // The shape viewed in a fresh array of the reversed shape: np.empty(shape[::-1]).T.
    View transposed(PrimitiveType type, const std::vector<long>& shape) {
        std::vector<long> reversed(shape.rbegin(), shape.rend());
        std::vector<long> strides = row_major(reversed);
        std::reverse(strides.begin(), strides.end());
        return {shape, strides, region(type, count_of(shape), 0.0)};
    }
};

struct BatchNormCase {
    std::string name;
    PrimitiveType type;
    View batch, var, mean, gamma, beta, out;
    std::string epsilon;  // a literal; empty: the scalar argument
};

constexpr double epsilon_argument = 1e-3;

std::vector<BatchNormCase> batch_norm_table(NormBuffers& b) {
    constexpr PrimitiveType f32 = PrimitiveType::Float, f64 = PrimitiveType::Double;
    std::vector<BatchNormCase> cases;
    const auto add = [&](const std::string& name, PrimitiveType type, const std::vector<long>& shape,
                         bool strided_gamma, bool transposed_out, const std::string& epsilon) {
        const long channels = shape[1];
        BatchNormCase c{name,
                        type,
                        b.dense(type, shape, -3.0),
                        b.dense(type, {channels}, 0.25),
                        b.dense(type, {channels}),
                        strided_gamma ? b.strided(type, channels, 2) : b.dense(type, {channels}),
                        b.dense(type, {channels}),
                        transposed_out ? b.transposed(type, shape) : b.dense(type, shape, 0.0),
                        epsilon};
        cases.push_back(c);
    };
    add("[N, C] double, epsilon an argument", f64, {5, 3}, false, false, "");
    add("[N, C] float, Gamma strided, B_out transposed, epsilon a literal", f32, {3, 4}, true, true, "1e-05");
    add("[N, C, H, W] float, Gamma strided, B_out transposed, epsilon a literal", f32, {2, 3, 4, 5}, true,
        true, "1e-05");
    add("[N, C, H, W] double, epsilon an argument", f64, {2, 3, 4, 5}, false, false, "");
    add("[N, C, H, W] double, Gamma strided, B_out transposed", f64, {3, 2, 3, 2}, true, true, "");
    return cases;
}

void add_batch_norm_case(TensorFunction& t, const BatchNormCase& c) {
    const std::string buffer = buffer_of(c.type);
    const bool literal = !c.epsilon.empty();
    const std::vector<LibraryNodeFeed> feeds{{"Batch", buffer, c.batch.type(c.type)},
                                             {"Var", buffer, c.var.type(c.type)},
                                             {"E", buffer, c.mean.type(c.type)},
                                             {"Gamma", buffer, c.gamma.type(c.type)},
                                             {"Beta", buffer, c.beta.type(c.type)},
                                             {"epsilon", literal ? c.epsilon : scalar_of(c.type),
                                              krel::testing::shared_type(types::Scalar(c.type)), literal},
                                             {"B_out", buffer, c.out.type(c.type)}};
    krel::testing::add_library_node_block<BatchNormNode>(
        t.builder, t.root(), feeds, DebugInfo(), TensorLayout(extents(c.batch.shape), {}, symbolic::zero()),
        PrimitiveType::Void, data_flow::ImplementationType_NONE);
}

void expect_batch_norm(const BatchNormCase& c, const std::vector<double>& in, std::vector<double>& out) {
    const double epsilon = c.epsilon.empty() ? epsilon_argument : std::stod(c.epsilon);
    const long inner = count_of(c.batch.shape) / (c.batch.shape[0] * c.batch.shape[1]);
    for (long element = 0; element < count_of(c.batch.shape); ++element) {
        const long channel = (element / inner) % c.batch.shape[1];
        const auto value = [&](const View& view, long k) {
            return in.at(static_cast<std::size_t>(view.at(k)));
        };
        const double normalised =
            (value(c.batch, element) - value(c.mean, channel)) / std::sqrt(value(c.var, channel) + epsilon);
        out.at(static_cast<std::size_t>(c.out.at(element))) =
            normalised * value(c.gamma, channel) + value(c.beta, channel);
    }
}

using NormEntry = void(float*, double*, std::int32_t*, float, double, std::int32_t, float, double,
                       std::int32_t);

TEST(TensorNormEndToEnd, EveryCaseComputesTheNumPyFormulaSequentialAndThreaded) {
    KREL_REQUIRE_BACKEND_COMPILER();
    NormBuffers buffers;
    const std::vector<BatchNormCase> batch_cases = batch_norm_table(buffers);
    TensorFunction t;
    for (const BatchNormCase& c : batch_cases) {
        add_batch_norm_case(t, c);
    }
    const auto built = expand_and_build(t.builder, /*every=*/2);
    EXPECT_EQ(built->threaded, (batch_cases.size() + 1) / 2);
    auto* entry = built->library->entry<NormEntry>("t");
    ASSERT_NE(entry, nullptr);

    auto floats = typed<float>(buffers.values[0]);
    auto doubles = typed<double>(buffers.values[1]);
    entry(floats.data(), doubles.data(), nullptr, static_cast<float>(epsilon_argument), epsilon_argument, 0,
          0.0f, 0.0, 0);

    std::vector<double> expected[2] = {buffers.values[0], buffers.values[1]};
    for (const BatchNormCase& c : batch_cases) {
        expect_batch_norm(c, buffers.values[slot(c.type)], expected[slot(c.type)]);
    }
    expect_buffer(floats, expected[0], 2e-6, "F");
    expect_buffer(doubles, expected[1], 1e-13, "D");
}

}  // namespace
}  // namespace krel::math::tensor::tensor_testing::norm_end_to_end
