// Layer and batch normalisation built with the address sanitizer and run by a sanitized driver: the layer
// normalisation Mallocs its squares and, over the last axis, its four statistics buffers, all of which
// must be freed; over every axis the statistics are scalars and only the squares are allocated. A buffer
// addressed past its end, or one left unfreed, fails the driver.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "tensor_norm_fixture.h"

namespace krel::math::tensor::tensor_testing::norm_sanitized {
namespace {

namespace fs = std::filesystem;
using krel::testing::LibraryNodeFeed;
using krel::testing::tensor_view;

constexpr double epsilon = 1e-5;

// X[k] = 0.25 k² - k for k < 12 as [3, 4]; G and B the four values 0.5 + k / 4 and k - 1.
std::vector<double> x_values() {
    std::vector<double> x;
    for (int k = 0; k < 12; ++k) {
        x.push_back(0.25 * k * k - k);
    }
    return x;
}

std::vector<double> per_column(double first, double step) {
    return {first, first + step, first + 2 * step, first + 3 * step};
}

// Y[0:12] layer normalisation over the last axis with G and B; Y[12:24] over both axes without them;
// Y[24:36] batch normalisation of X as [N = 3, C = 4] with variance G, mean B, scale G and shift B.
std::vector<double> expected_values() {
    const std::vector<double> x = x_values(), g = per_column(0.5, 0.25), b = per_column(-1.0, 1.0);
    std::vector<double> y(36);
    const auto normalise = [&](std::size_t first, std::size_t count, std::size_t target, bool affine) {
        double mean = 0.0, variance = 0.0;
        for (std::size_t k = 0; k < count; ++k) {
            mean += x[first + k] / static_cast<double>(count);
        }
        for (std::size_t k = 0; k < count; ++k) {
            variance += (x[first + k] - mean) * (x[first + k] - mean) / static_cast<double>(count);
        }
        for (std::size_t k = 0; k < count; ++k) {
            const double normalised = (x[first + k] - mean) / std::sqrt(variance + epsilon);
            y[target + k] = affine ? normalised * g[k] + b[k] : normalised;
        }
    };
    for (std::size_t row = 0; row < 3; ++row) {
        normalise(4 * row, 4, 4 * row, true);
    }
    normalise(0, 12, 12, false);
    for (std::size_t k = 0; k < 12; ++k) {
        const std::size_t c = k % 4;
        y[24 + k] = (x[k] - b[c]) / std::sqrt(g[c] + epsilon) * g[c] + b[c];
    }
    return y;
}

TEST(TensorNormSanitized, TheSanitizedLibraryNeitherOverflowsNorLeaks) {
    KREL_REQUIRE_BACKEND_COMPILER();
    KREL_REQUIRE_UNSANITIZED_RUNTIME();
    const PrimitiveType d = PrimitiveType::Double;
    builder::StructuredKRELBuilder b("norm_sanitized", FunctionType_CPU);
    for (const char* name : {"X", "G", "B", "Y"}) {
        b.add_container(name, types::Pointer(types::Scalar(d)), true);
    }
    // Y12 points at Y[12]: the layer normalisation writes only dense tensors from their start.
    b.add_container("Y12", types::Pointer(types::Scalar(d)));
    auto& views = b.add_block(b.subject().root());
    b.add_reference_memlet(views, b.add_access(views, "Y"), b.add_access(views, "Y12"),
                           {symbolic::integer(12)}, types::Pointer(types::Scalar(d)));
    const auto layer = [&](unsigned long k, bool affine, const char* out) {
        std::vector<LibraryNodeFeed> feeds{{"X", "X", tensor_view(d, {3, 4})}};
        if (affine) {
            feeds.push_back({"Gamma", "G", tensor_view(d, {4})});
            feeds.push_back({"Beta", "B", tensor_view(d, {4})});
        }
        feeds.push_back({"epsilon", "1e-05", krel::testing::shared_type(types::Scalar(d)), true});
        feeds.push_back({"Y_out", out, tensor_view(d, {3, 4})});
        krel::testing::add_library_node_block<LayerNormNode>(
            b, b.subject().root(), feeds, DebugInfo(), TensorLayout(extents({3, 4}), {}, symbolic::zero()),
            PrimitiveType::Void, k, affine, affine, data_flow::ImplementationType_NONE);
    };
    layer(1, true, "Y");
    layer(2, false, "Y12");
    // The driver's buffers are exactly as long as the views: the batch normalisation reads G and B as
    // [C] four times each and writes Y from 24 on.
    krel::testing::add_library_node_block<BatchNormNode>(
        b, b.subject().root(),
        {{"Batch", "X", tensor_view(d, {3, 4})},
         {"Var", "G", tensor_view(d, {4})},
         {"E", "B", tensor_view(d, {4})},
         {"Gamma", "G", tensor_view(d, {4})},
         {"Beta", "B", tensor_view(d, {4})},
         {"epsilon", "1e-05", krel::testing::shared_type(types::Scalar(d)), true},
         {"B_out", "Y", tensor_view(d, {3, 4}, {4, 1}, 24)}},
        DebugInfo(), TensorLayout(extents({3, 4}), {}, symbolic::zero()), PrimitiveType::Void,
        data_flow::ImplementationType_NONE);
    b.subject().validate();
    ASSERT_TRUE(krel::testing::expand_for_codegen(b));
    b.subject().validate();
    vexo::compile::testing::TempDir dir;
    const fs::path library = codegen::testing::build_library(b.subject(), dir.path(), nullptr, nullptr,
                                                             codegen::testing::sanitized_library_options());

    // The arguments are exactly as long as the views, so the sanitizer sees any access past them.
    std::ostringstream driver;
    driver << "#include <cmath>\n#include <vector>\n"
              "extern \"C\" void norm_sanitized(double*, double*, double*, double*);\n"
              "int main() {\n"
              "  const std::vector<double> want = "
           << c_initializer_list(expected_values())
           << ";\n"
              "  for (int round = 0; round < 3; ++round) {\n"
              "    std::vector<double> x = "
           << c_initializer_list(x_values()) << ", g = " << c_initializer_list(per_column(0.5, 0.25))
           << ", b = " << c_initializer_list(per_column(-1.0, 1.0))
           << ";\n"
              "    std::vector<double> y(want.size(), 0.0);\n"
              "    norm_sanitized(x.data(), g.data(), b.data(), y.data());\n"
              "    for (std::size_t k = 0; k < want.size(); ++k)\n"
              "      if (!(std::fabs(y[k] - want[k]) <= 1e-9)) return 4 + static_cast<int>(k);\n"
              "  }\n"
              "  return 0;\n"
              "}\n";
    codegen::testing::run_sanitized_driver(dir.path(), driver.str(), {library});
}

}  // namespace
}  // namespace krel::math::tensor::tensor_testing::norm_sanitized
