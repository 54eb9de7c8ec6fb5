// Convolutions built with the C++ builder, expanded (im2col and CBLAS GEMMs), compiled with OpenMP into one
// library and run on real buffers, against a direct convolution in double computed here: 1-D, 2-D and 3-D;
// one group, two groups and depthwise (with a channel multiplier too); strides 1 and 2; symmetric and
// asymmetric pads; dilation 2; with and without bias; float and double; batches of 1 and 3; an input
// that is a channel slice of a larger array. The "_n" maps of every other case run "CPU_PARALLEL", so
// those cases show that each thread fills patches of its own. Every operand is a pointer into one of the
// two argument buffers, set by a view block before its node, so W and Y are dense from their start as
// the lowering requires while X is any view; the whole buffers are compared, so nothing outside the
// outputs may change.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "krel/ir/structured/schedule_type.h"
#include "tensor_conv_reference.h"

namespace krel::math::tensor::tensor_testing::conv_end_to_end {
namespace {

using namespace conv_reference;

// The batches of 3 come first in every pair, so that each of them has its "_n" map "CPU_PARALLEL".
const std::vector<Case>& cases() {
    constexpr PrimitiveType f32 = PrimitiveType::Float, f64 = PrimitiveType::Double;
    static const std::vector<Case> table{
        conv_case("1-D, stride 2, asymmetric pads, dilation 2, two groups", f64, "3 4 6 2", "11", "3", "2",
                  "0 2", "2", false),
        conv_case("1-D, pads 1, bias", f32, "1 3 4 1", "10", "3", "1", "1 1", "1", true),
        conv_case("2-D, strides 2 and 1, asymmetric pads, dilation 2, two groups, bias", f64, "3 4 6 2",
                  "7 6", "3 2", "2 1", "1 0 1 1", "1 2", true),
        conv_case("2-D, the example", f32, "1 3 8 1", "5 5", "3 3", "1 1", "1 1 1 1", "1 1", false),
        conv_case("2-D depthwise, bias", f32, "3 4 4 4", "6 6", "3 3", "1 1", "1 1 1 1", "1 1", true),
        conv_case("3-D, asymmetric pads, bias", f32, "1 2 3 1", "4 5 3", "2 3 2", "1 1 1", "1 0 1 0 1 1",
                  "1 1 1", true),
        conv_case("3-D, strides 2, 1, 2, dilation 2, two groups", f64, "3 4 4 2", "5 4 4", "3 2 2", "2 1 2",
                  "1 0 1 1 1 0", "2 1 1", false),
        conv_case("2-D, X a channel slice, stride 2, bias", f64, "2 3 5 1", "5 5", "2 2", "2 2", "0 0 0 0",
                  "1 1", true, "2 8"),
        conv_case("2-D depthwise with multiplier 2, dilation 2, X a channel slice", f32, "1 3 6 3", "7 7",
                  "3 3", "1 2", "2 2 2 2", "2 2", false, "1 5"),
    };
    return table;
}

using ConvEntry = void(float*, double*);

TEST(ConvEndToEnd, EveryGeometryComputesTheDirectConvolutionSequentialAndThreaded) {
    KREL_REQUIRE_BACKEND_COMPILER();
    builder::StructuredKRELBuilder builder("conv_cases", FunctionType_CPU);
    builder.add_container("F", types::Pointer(types::Scalar(PrimitiveType::Float)), true);
    builder.add_container("D", types::Pointer(types::Scalar(PrimitiveType::Double)), true);
    Buffers buffers;
    std::vector<Regions> regions;
    for (std::size_t k = 0; k < cases().size(); ++k) {
        regions.push_back(allocate(buffers, cases()[k]));
        add_case(builder, cases()[k], regions.back(), k);
    }
    builder.subject().validate();
    ASSERT_TRUE(krel::testing::expand_for_codegen(builder));
    const std::size_t threaded = krel::testing::schedule_outermost_maps(
        builder, builder.subject().root(),
        structured_control_flow::ScheduleType("CPU_PARALLEL",
                                              structured_control_flow::ScheduleTypeCategory_Parallelizer),
        /*every=*/2);
    EXPECT_EQ(threaded, (cases().size() + 1) / 2);
    builder.subject().validate();

    vexo::compile::testing::TempDir dir;
    vexo::compile::testing::ScopedEnv threads_env("OMP_NUM_THREADS", "4");
    // The GEMMs are CBLAS calls: linked as the compile driver links every library.
    auto library = std::make_unique<krel::testing::LoadedLibrary>(
        codegen::testing::build_library(builder.subject(), dir.path(), nullptr, nullptr, {"-lblas"},
                                        vexo::target::openmp_target.configure_compiler));
    auto* entry = library->entry<ConvEntry>("conv_cases");
    ASSERT_NE(entry, nullptr);
    auto floats = typed<float>(buffers.values[0]);
    auto doubles = typed<double>(buffers.values[1]);
    entry(floats.data(), doubles.data());

    std::vector<double> expected[2] = {buffers.values[0], buffers.values[1]};
    for (std::size_t k = 0; k < cases().size(); ++k) {
        const Case& c = cases()[k];
        convolve(c, regions[k], buffers.values[slot(c.type)], expected[slot(c.type)]);
    }
    expect_buffer(floats, expected[0], 1e-5, "F");
    expect_buffer(doubles, expected[1], 1e-12, "D");
}

}  // namespace
}  // namespace krel::math::tensor::tensor_testing::conv_end_to_end
