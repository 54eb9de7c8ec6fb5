// Batch and layer normalisation built with the C++ builder, expanded, compiled with OpenMP into one library
// and run on real buffers, against the NumPy formulas computed here in double or long double. Batch
// normalisation (X - E) / sqrt(Var + eps) * Gamma + Beta: [N, C] and [N, C, H, W], float and double,
// epsilon a scalar argument or a literal, Gamma a strided view and B_out a transposed view of a fresh
// array. Layer normalisation over the last 1, 2 and 3 axes of [4, 6, 8] with and without Gamma and Beta,
// and on float data around 10^4, where the variance must come from the deviations about the mean. Every
// operand is a view into the argument buffer of its element type, and the whole buffers are compared, so
// nothing outside the outputs may change; the outermost map of every other nest runs "CPU_PARALLEL".
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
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
    // A dense row-major view of a fresh region of N(mean, 1) values, rounded to the element type so that
    // the reference reads what the library reads.
    View normal(PrimitiveType type, const std::vector<long>& shape, double mean, unsigned seed) {
        std::mt19937 generator(seed);
        std::normal_distribution<double> unit;
        std::vector<double>& buffer = values[slot(type)];
        const long start = static_cast<long>(buffer.size());
        for (long k = 0; k < count_of(shape); ++k) {
            const double value = mean + unit(generator);
            buffer.push_back(type == PrimitiveType::Float ? static_cast<double>(static_cast<float>(value))
                                                          : value);
        }
        return {shape, row_major(shape), start};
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

struct LayerNormCase {
    std::string name;
    PrimitiveType type;
    std::vector<long> shape;
    unsigned long k;
    View x, gamma, beta, out;  // gamma and beta with an empty shape when absent
    std::string epsilon;       // a literal; empty: the scalar argument
    double tolerance;
};

// Shape [4, 6, 8] over the last 1, 2 and 3 axes with each of the four Gamma and Beta combinations, the
// element types and epsilon kinds alternating, on N(0, 1) data; then float data around 10^4 with unit
// spread, where E[X²] - mean² would cancel every digit: within a few float ulps of 10^4 of a double
// reference.
std::vector<LayerNormCase> layer_norm_table(NormBuffers& b) {
    constexpr PrimitiveType f32 = PrimitiveType::Float, f64 = PrimitiveType::Double;
    const std::vector<long> shape{4, 6, 8};
    std::vector<LayerNormCase> cases;
    int n = 0;
    const auto add = [&](unsigned long k, bool gamma, bool beta, PrimitiveType type, bool literal,
                         double mean, double tolerance) {
        const std::vector<long> inner(shape.end() - static_cast<long>(k), shape.end());
        const View none{{}, {}, 0};
        LayerNormCase c{"k " + std::to_string(k) + (gamma ? ", Gamma" : "") + (beta ? ", Beta" : "") +
                            (type == f32 ? ", float" : ", double") + (literal ? ", epsilon a literal" : "") +
                            (mean != 0.0 ? ", mean 10^4" : ""),
                        type,
                        shape,
                        k,
                        b.normal(type, shape, mean, n++),
                        gamma ? b.dense(type, {count_of(inner)}) : none,
                        beta ? b.dense(type, {count_of(inner)}) : none,
                        b.dense(type, shape, 0.0),
                        literal ? "1e-05" : "",
                        tolerance};
        cases.push_back(c);
    };
    int combination = 0;
    for (unsigned long k = 1; k <= 3; ++k) {
        for (const auto& [gamma, beta] :
             std::vector<std::pair<bool, bool>>{{false, false}, {true, false}, {false, true}, {true, true}}) {
            const PrimitiveType type = combination % 2 == 0 ? f32 : f64;
            add(k, gamma, beta, type, (combination / 2) % 2 == 0, 0.0, type == f32 ? 2e-5 : 1e-12);
            ++combination;
        }
    }
    for (unsigned long k = 1; k <= 3; ++k) {
        // A float ulp at 10^4 is 2^-10: the mean is known to a few of them, the unit deviations to as much.
        add(k, true, true, f32, k == 2, 1e4, 4.0 * std::ldexp(1.0, -10));
    }
    return cases;
}

// Every operand is a pointer to its region, set by a view block before the node: the normalisation nest
// addresses dense tensors from their start.
void add_layer_norm_case(TensorFunction& t, const LayerNormCase& c, std::size_t k) {
    const types::Pointer pointer{types::Scalar(c.type)};
    auto& views = t.builder.add_block(t.root());
    auto& source = t.builder.add_access(views, buffer_of(c.type));
    const auto pointer_to = [&](const char* role, const View& view) {
        const std::string name = "ln" + std::to_string(k) + "_" + role;
        t.builder.add_container(name, pointer);
        t.builder.add_reference_memlet(views, source, t.builder.add_access(views, name),
                                       {symbolic::integer(view.offset)}, pointer);
        return name;
    };
    std::vector<LibraryNodeFeed> feeds{{"X", pointer_to("x", c.x), tensor_view(c.type, c.x.shape)}};
    const bool gamma = !c.gamma.shape.empty(), beta = !c.beta.shape.empty();
    if (gamma) {
        feeds.push_back({"Gamma", pointer_to("g", c.gamma), tensor_view(c.type, c.gamma.shape)});
    }
    if (beta) {
        feeds.push_back({"Beta", pointer_to("b", c.beta), tensor_view(c.type, c.beta.shape)});
    }
    const bool literal = !c.epsilon.empty();
    feeds.push_back({"epsilon", literal ? c.epsilon : scalar_of(c.type),
                     krel::testing::shared_type(types::Scalar(c.type)), literal});
    feeds.push_back({"Y_out", pointer_to("y", c.out), tensor_view(c.type, c.out.shape)});
    krel::testing::add_library_node_block<LayerNormNode>(
        t.builder, t.root(), feeds, DebugInfo(), TensorLayout(extents(c.shape), {}, symbolic::zero()),
        PrimitiveType::Void, c.k, gamma, beta, data_flow::ImplementationType_NONE);
}

// mean and variance about the mean of each slice over the inner axes, in long double.
void expect_layer_norm(const LayerNormCase& c, const std::vector<double>& in, std::vector<double>& out,
                       std::vector<double>& tolerances) {
    const double epsilon = c.epsilon.empty() ? epsilon_argument : std::stod(c.epsilon);
    const std::vector<long> inner(c.shape.end() - static_cast<long>(c.k), c.shape.end());
    const long ni = count_of(inner), no = count_of(c.shape) / ni;
    const auto value = [&](const View& view, long k) {
        return static_cast<long double>(in.at(static_cast<std::size_t>(view.at(k))));
    };
    for (long o = 0; o < no; ++o) {
        long double mean = 0.0L, variance = 0.0L;
        for (long i = 0; i < ni; ++i) {
            mean += value(c.x, o * ni + i);
        }
        mean /= static_cast<long double>(ni);
        for (long i = 0; i < ni; ++i) {
            variance += (value(c.x, o * ni + i) - mean) * (value(c.x, o * ni + i) - mean);
        }
        variance /= static_cast<long double>(ni);
        for (long i = 0; i < ni; ++i) {
            long double y = (value(c.x, o * ni + i) - mean) / std::sqrt(variance + epsilon);
            if (!c.gamma.shape.empty()) {
                y *= value(c.gamma, i);
            }
            if (!c.beta.shape.empty()) {
                y += value(c.beta, i);
            }
            const auto position = static_cast<std::size_t>(c.out.at(o * ni + i));
            out.at(position) = static_cast<double>(y);
            tolerances.at(position) = c.tolerance;
        }
    }
}

using NormEntry = void(float*, double*, std::int32_t*, float, double, std::int32_t, float, double,
                       std::int32_t);

TEST(TensorNormEndToEnd, EveryCaseComputesTheNumPyFormulaSequentialAndThreaded) {
    KREL_REQUIRE_BACKEND_COMPILER();
    NormBuffers buffers;
    const std::vector<BatchNormCase> batch_cases = batch_norm_table(buffers);
    const std::vector<LayerNormCase> layer_cases = layer_norm_table(buffers);
    TensorFunction t;
    for (const BatchNormCase& c : batch_cases) {
        add_batch_norm_case(t, c);
    }
    for (std::size_t k = 0; k < layer_cases.size(); ++k) {
        add_layer_norm_case(t, layer_cases[k], k);
    }
    // Every other nest, the layer norms' statistics and reductions among them, runs threaded.
    const auto built = expand_and_build(t.builder, /*every=*/2);
    EXPECT_GT(built->threaded, batch_cases.size() + layer_cases.size());
    auto* entry = built->library->entry<NormEntry>("t");
    ASSERT_NE(entry, nullptr);

    auto floats = typed<float>(buffers.values[0]);
    auto doubles = typed<double>(buffers.values[1]);
    entry(floats.data(), doubles.data(), nullptr, static_cast<float>(epsilon_argument), epsilon_argument, 0,
          0.0f, 0.0, 0);

    std::vector<double> expected[2] = {buffers.values[0], buffers.values[1]};
    std::vector<double> tolerances[2] = {std::vector<double>(expected[0].size(), 2e-6),
                                         std::vector<double>(expected[1].size(), 1e-13)};
    for (const BatchNormCase& c : batch_cases) {
        expect_batch_norm(c, buffers.values[slot(c.type)], expected[slot(c.type)]);
    }
    for (const LayerNormCase& c : layer_cases) {
        expect_layer_norm(c, buffers.values[slot(c.type)], expected[slot(c.type)], tolerances[slot(c.type)]);
    }
    expect_buffer(floats, expected[0], tolerances[0], "F");
    expect_buffer(doubles, expected[1], tolerances[1], "D");
}

}  // namespace
}  // namespace krel::math::tensor::tensor_testing::norm_end_to_end
