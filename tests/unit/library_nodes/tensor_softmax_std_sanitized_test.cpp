// Std and softmax built with the address sanitizer and run by a sanitized driver, as the standard-library
// test does: both lower into heap temporaries, read here from transposed and reversed views, so a
// temporary addressed with the input's layout would be overrun and one left unfreed would leak.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "krel/library_nodes/tensor/softmax_node.h"
#include "krel/platform/process_runner.h"
#include "tensor_fixture.h"

namespace krel::math::tensor::tensor_testing::sanitized {
namespace {

namespace fs = std::filesystem;
using krel::testing::LibraryNodeFeed;
using krel::testing::tensor_view;

// X[k] = 0.5 k - 2 for k < 12. Y[0:4] = np.std(X.reshape(3, 4).T, axis=-1) (the transposed view, 4 x 3);
// Y[4:16] = softmax over axis 0 of X.reshape(3, 4)[::-1, ::-1].
std::vector<double> expected_values() {
    std::vector<double> x(12), y;
    for (int k = 0; k < 12; ++k) {
        x[static_cast<std::size_t>(k)] = 0.5 * k - 2.0;
    }
    // Row r of the transposed view is x[r], x[r + 4], x[r + 8]. Row 0 reads -2, 0 and 2: mean 0,
    // squares 8, result sqrt(8 / 3), about 1.633. Reading three consecutive entries instead would
    // give about 0.408.
    for (int row = 0; row < 4; ++row) {
        double mean = 0.0, squares = 0.0;
        for (int j = 0; j < 3; ++j) {
            mean += x[static_cast<std::size_t>(row + 4 * j)] / 3.0;
        }
        for (int j = 0; j < 3; ++j) {
            const double d = x[static_cast<std::size_t>(row + 4 * j)] - mean;
            squares += d * d;
        }
        // Dividing by the full count of 3 matches np.std's default of no degrees-of-freedom
        // correction.
        y.push_back(std::sqrt(squares / 3.0));
    }
    // Same addressing as the X view of the softmax node: (0, 0) is x[11] and (2, 3) is x[0].
    const auto reversed = [&](int i, int j) {
        return x[static_cast<std::size_t>(11 - 4 * i - j)];
    };
    std::vector<double> softmax(12);
    for (int j = 0; j < 4; ++j) {
        // Subtracting the column's maximum keeps each exponent at or below 0, so exp cannot
        // overflow. Column 0 holds 3.5, 1.5 and -0.5, which gives 1, 0.135 and 0.018 before the
        // division by their sum.
        double high = -INFINITY, total = 0.0;
        for (int i = 0; i < 3; ++i) {
            high = std::fmax(high, reversed(i, j));
        }
        for (int i = 0; i < 3; ++i) {
            total += std::exp(reversed(i, j) - high);
        }
        for (int i = 0; i < 3; ++i) {
            softmax[static_cast<std::size_t>(4 * i + j)] = std::exp(reversed(i, j) - high) / total;
        }
    }
    y.insert(y.end(), softmax.begin(), softmax.end());
    return y;
}

TEST(TensorSoftmaxStdSanitized, TheSanitizedLibraryNeitherOverflowsNorLeaks) {
    KREL_REQUIRE_BACKEND_COMPILER();
    KREL_REQUIRE_UNSANITIZED_RUNTIME();
    const PrimitiveType d = PrimitiveType::Double;
    builder::StructuredKRELBuilder b("softmax_std", FunctionType_CPU);
    b.add_container("X", types::Pointer(types::Scalar(d)), true);
    b.add_container("Y", types::Pointer(types::Scalar(d)), true);
    // The normalized axis -1 is the one with stride 4 in X, and the four results fill Y[0:4]
    // densely.
    krel::testing::add_library_node_block<StdNode>(
        b, b.subject().root(), {{"Y", "Y", tensor_view(d, {4})}, {"X", "X", tensor_view(d, {4, 3}, {1, 4})}},
        DebugInfo(), extents({4, 3}), std::vector<std::int64_t>{-1}, false);
    // Offset 11 with negative strides walks X from its last element back to its first. The target
    // starts at offset 4, behind the std results, and ends at Y[15].
    krel::testing::add_library_node_block<SoftmaxNode>(
        b, b.subject().root(),
        {{"Y", "Y", tensor_view(d, {3, 4}, {4, 1}, 4)}, {"X", "X", tensor_view(d, {3, 4}, {-4, -1}, 11)}},
        DebugInfo(), extents({3, 4}), std::vector<std::int64_t>{0}, false);
    b.subject().validate();
    // The library nodes have to be expanded before the library is built, and the result is
    // validated again because expansion rewrites the function.
    ASSERT_TRUE(krel::testing::expand_for_codegen(b));
    b.subject().validate();
    vexo::compile::testing::TempDir dir;
    const fs::path library = codegen::testing::build_library(b.subject(), dir.path(), nullptr, nullptr,
                                                             codegen::testing::sanitized_library_options());

    std::ostringstream driver;
    // The declaration must follow the container order, X then Y. Both arrays have exactly the size
    // the views cover, so an index past either end leaves the array. The negated comparison also
    // rejects NaN, and exit code 4 + k names the first wrong element.
    driver << "#include <cmath>\n"
              "extern \"C\" void softmax_std(double*, double*);\n"
              "int main() {\n"
              "  const double want[16] = "
           << c_initializer_list(expected_values())
           << ";\n"
              "  for (int round = 0; round < 3; ++round) {\n"
              "    double x[12], y[16];\n"
              "    for (int k = 0; k < 12; ++k) x[k] = 0.5 * k - 2.0;\n"
              "    softmax_std(x, y);\n"
              "    for (int k = 0; k < 16; ++k)\n"
              "      if (!(std::fabs(y[k] - want[k]) <= 1e-9)) return 4 + k;\n"
              "  }\n"
              "  return 0;\n"
              "}\n";
    codegen::testing::run_sanitized_driver(dir.path(), driver.str(), {library});
}

}  // namespace
}  // namespace krel::math::tensor::tensor_testing::sanitized
