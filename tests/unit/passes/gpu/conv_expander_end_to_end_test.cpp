// The GPU convolution expander's IR run on the CPU: every case is lowered by the expander (im2row with a
// CBLAS GEMM for one group, the direct nest otherwise), and where the CPU lowering takes the node, a
// second node of the same geometry over the same inputs is lowered by it into an output of its own; all
// of it goes into one library built with OpenMP and run on real buffers. Both outputs are compared with
// the direct convolution computed here, and with each other. 1-D, 2-D and 3-D; groups 1 and 2, depthwise
// and a group given at run time; strides 1 and 2; symmetric and asymmetric pads; dilation 2; with and
// without bias; float and double; batches 1 and 3; X a channel slice; a strided W, which only the direct
// nest takes. The outer maps of every other case run "CPU_PARALLEL" on four threads, which shows that
// the accumulator and the patch buffer are private to each thread.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../library_nodes/tensor_conv_reference.h"
#include "krel/analysis/analysis_manager.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/targets/gpu/passes/conv_expander.h"

namespace krel::offloading {
namespace {

namespace scf = structured_control_flow;
using namespace math::tensor::tensor_testing;
using namespace math::tensor::tensor_testing::conv_reference;
using math::tensor::ConvNode;

struct GpuCase {
    Case geometry;
    // The lowering the expander must choose, and whether the CPU lowering takes a second node.
    bool im2row, cpu_clone;
};

GpuCase symbolic_group(Case c) {
    c.symbolic_group = true;
    return {c, false, true};
}

GpuCase strided_weights(Case c) {
    c.w_step = 2;
    return {c, false, false};
}

const std::vector<GpuCase>& cases() {
    constexpr PrimitiveType f32 = PrimitiveType::Float, f64 = PrimitiveType::Double;
    static const std::vector<GpuCase> table{
        {conv_case("1-D, stride 2, asymmetric pads, dilation 2", f64, "3 4 6 1", "11", "3", "2", "0 2", "2",
                   false),
         true, true},
        {conv_case("1-D, two groups, pads 1, bias", f32, "1 4 6 2", "10", "3", "1", "1 1", "1", true), false,
         true},
        {conv_case("2-D, the example, bias", f32, "1 3 8 1", "5 5", "3 3", "1 1", "1 1 1 1", "1 1", true),
         true, true},
        {conv_case("2-D, two groups, strides 2 and 1, asymmetric pads, dilation 2", f64, "3 4 6 2", "7 6",
                   "3 2", "2 1", "1 0 1 1", "1 2", false),
         false, true},
        {conv_case("2-D depthwise, bias", f32, "3 4 4 4", "6 6", "3 3", "1 1", "1 1 1 1", "1 1", true), false,
         true},
        symbolic_group(conv_case("2-D, a group of 2 given at run time, bias", f64, "1 4 6 2", "5 5", "3 3",
                                 "1 1", "0 0 0 0", "1 1", true)),
        {conv_case("3-D, asymmetric pads, bias", f32, "3 2 3 1", "4 5 3", "2 3 2", "1 1 1", "1 0 1 0 1 1",
                   "1 1 1", true),
         true, true},
        {conv_case("3-D, strides 2, 1, 2, dilation 2, two groups", f64, "3 4 4 2", "5 4 4", "3 2 2", "2 1 2",
                   "1 0 1 1 1 0", "2 1 1", false),
         false, true},
        {conv_case("2-D, X a channel slice, stride 2, bias", f64, "2 3 5 1", "5 5", "2 2", "2 2", "0 0 0 0",
                   "1 1", true, "2 8"),
         true, true},
        strided_weights(conv_case("2-D, a strided W, pads 1", f32, "3 3 4 1", "5 5", "3 3", "1 1", "1 1 1 1",
                                  "1 1", false)),
        {conv_case("2-D depthwise with multiplier 2, dilation 2, X a channel slice", f32, "1 3 6 3", "7 7",
                   "3 3", "1 2", "2 2 2 2", "2 2", false, "1 5"),
         false, true},
    };
    return table;
}

constexpr long kGroupValue = 2;

using ConvEntry = void(float*, double*, long);

TEST(CudaConvExpanderEndToEnd, BothLoweringsComputeTheConvolutionOnTheCpuSequentialAndThreaded) {
    KREL_REQUIRE_BACKEND_COMPILER();
    builder::StructuredKRELBuilder builder("gpu_conv_cases", FunctionType_CPU);
    builder.add_container("F", types::Pointer(types::Scalar(PrimitiveType::Float)), true);
    builder.add_container("D", types::Pointer(types::Scalar(PrimitiveType::Double)), true);
    builder.add_container("G", types::Scalar(PrimitiveType::Int64), true);
    Buffers buffers;
    std::vector<Regions> regions, clones;
    std::vector<ConvNode*> nodes;
    std::vector<std::size_t> positions;
    for (std::size_t k = 0; k < cases().size(); ++k) {
        const GpuCase& c = cases()[k];
        regions.push_back(allocate(buffers, c.geometry));
        nodes.push_back(&add_case(builder, c.geometry, regions.back(), k));
        positions.push_back(builder.subject().root().size() - 1);
        Regions clone = regions.back();
        if (c.cpu_clone) {
            clone.y = allocate(buffers, c.geometry).y;
            add_case(builder, c.geometry, clone, k + cases().size());
        }
        clones.push_back(clone);
    }
    builder.subject().validate();

    analysis::AnalysisManager manager(builder.subject());
    const scf::ScheduleType parallel("CPU_PARALLEL", scf::ScheduleTypeCategory_Parallelizer);
    for (std::size_t k = 0; k < cases().size(); ++k) {
        ASSERT_TRUE(CudaConvExpander(*nodes[k]).expand(builder, manager)) << cases()[k].geometry.name;
    }
    for (std::size_t k = 0; k < cases().size(); ++k) {
        auto& sequence = dynamic_cast<scf::Sequence&>(builder.subject().root().at(positions[k]));
        EXPECT_EQ(sequence.size() == 7, cases()[k].im2row) << cases()[k].geometry.name;
        for (std::size_t i = 0; k % 2 == 0 && i < sequence.size(); ++i) {
            if (auto* map = dynamic_cast<scf::Map*>(&sequence.at(i))) {
                builder.update_schedule_type(*map, parallel);
            }
        }
    }
    builder.subject().validate();
    ASSERT_TRUE(krel::testing::expand_for_codegen(builder));
    builder.subject().validate();

    vexo::compile::testing::TempDir dir;
    vexo::compile::testing::ScopedEnv threads_env("OMP_NUM_THREADS", "4");
    auto library = build_tensor_library(builder.subject(), dir.path());
    auto* entry = library->entry<ConvEntry>("gpu_conv_cases");
    ASSERT_NE(entry, nullptr);
    auto floats = typed<float>(buffers.values[0]);
    auto doubles = typed<double>(buffers.values[1]);
    entry(floats.data(), doubles.data(), kGroupValue);

    std::vector<double> expected[2] = {buffers.values[0], buffers.values[1]};
    for (std::size_t k = 0; k < cases().size(); ++k) {
        const Case& c = cases()[k].geometry;
        ASSERT_TRUE(!c.symbolic_group || c.group == kGroupValue) << c.name;
        convolve(c, regions[k], buffers.values[slot(c.type)], expected[slot(c.type)]);
        if (cases()[k].cpu_clone) {
            convolve(c, clones[k], buffers.values[slot(c.type)], expected[slot(c.type)]);
        }
    }
    expect_buffer(floats, expected[0], 1e-5, "F");
    expect_buffer(doubles, expected[1], 1e-12, "D");
    // The two lowerings of one geometry agree element by element.
    for (std::size_t k = 0; k < cases().size(); ++k) {
        const Case& c = cases()[k].geometry;
        if (!cases()[k].cpu_clone) {
            continue;
        }
        const long count = c.batch * c.output_channels * product(out_extents(c));
        for (long i = 0; i < count; ++i) {
            const auto at = [&](long start) {
                const auto index = static_cast<std::size_t>(start + i);
                return c.type == PrimitiveType::Float ? static_cast<double>(floats[index]) : doubles[index];
            };
            ASSERT_NEAR(at(regions[k].y), at(clones[k].y), c.type == PrimitiveType::Float ? 1e-5 : 1e-12)
                << c.name << ", element " << i;
        }
    }
}

}  // namespace
}  // namespace krel::offloading
