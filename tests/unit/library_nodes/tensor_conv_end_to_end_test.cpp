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
#include "krel/ir/types/pointer.h"
#include "tensor_conv_fixture.h"

namespace krel::math::tensor::tensor_testing::conv_end_to_end {
namespace {

using conv::ConvGeometry;
using krel::testing::LibraryNodeFeed;
using krel::testing::tensor_view;

struct Case {
    std::string name;
    PrimitiveType type;
    long batch, channels, output_channels, group;
    std::vector<long> spatial, kernel, strides, pads, dilations;
    bool bias;
    // X is channels [first_channel, first_channel + channels) of an array of all_channels (0: channels).
    long first_channel = 0, all_channels = 0;
};

std::vector<long> numbers(const std::string& text) {
    std::istringstream stream(text);
    std::vector<long> values;
    for (long value = 0; stream >> value;) {
        values.push_back(value);
    }
    return values;
}

// "batch channels outputs group", then the spatial extents, kernel, strides, pads and dilations, each a
// list of numbers; the slice "first all" when X is a channel slice.
Case conv_case(const std::string& name, PrimitiveType type, const std::string& sizes,
               const std::string& spatial, const std::string& kernel, const std::string& strides,
               const std::string& pads, const std::string& dilations, bool bias,
               const std::string& slice = "0 0") {
    const std::vector<long> n = numbers(sizes), channels = numbers(slice);
    return {name,
            type,
            n[0],
            n[1],
            n[2],
            n[3],
            numbers(spatial),
            numbers(kernel),
            numbers(strides),
            numbers(pads),
            numbers(dilations),
            bias,
            channels[0],
            channels[1]};
}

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

long product(const std::vector<long>& values) {
    long result = 1;
    for (const long value : values) {
        result *= value;
    }
    return result;
}

std::vector<long> out_extents(const Case& c) {
    std::vector<long> out;
    const std::size_t r = c.kernel.size();
    for (std::size_t i = 0; i < r; ++i) {
        out.push_back((c.spatial[i] + c.pads[i] + c.pads[i + r] - c.dilations[i] * (c.kernel[i] - 1) - 1) /
                          c.strides[i] +
                      1);
    }
    return out;
}

std::vector<long> joined(std::vector<long> front, const std::vector<long>& back) {
    front.insert(front.end(), back.begin(), back.end());
    return front;
}

// Where each case's operands start in its element type's buffer.
struct Regions {
    long x, w, b, y;
};

int slot(PrimitiveType type) {
    return type == PrimitiveType::Float ? 0 : 1;
}

// Values that float holds exactly, so both element types see the same inputs.
struct Buffers {
    std::vector<double> values[2];

    long allocate(PrimitiveType type, long count) {
        std::vector<double>& buffer = values[slot(type)];
        const long start = static_cast<long>(buffer.size());
        for (long k = 0; k < count; ++k) {
            buffer.push_back(static_cast<double>(((start + k) * 37 + 11) % 61 - 30) / 32.0);
        }
        return start;
    }
};

Regions allocate(Buffers& buffers, const Case& c) {
    const long all = c.all_channels == 0 ? c.channels : c.all_channels;
    Regions r{};
    r.x = buffers.allocate(c.type, c.batch * all * product(c.spatial));
    r.w = buffers.allocate(c.type, c.output_channels * (c.channels / c.group) * product(c.kernel));
    r.b = buffers.allocate(c.type, c.output_channels);
    r.y = buffers.allocate(c.type, c.batch * c.output_channels * product(out_extents(c)));
    return r;
}

std::vector<std::string> texts(const std::vector<long>& values) {
    std::vector<std::string> result;
    for (const long value : values) {
        result.push_back(std::to_string(value));
    }
    return result;
}

// The view block that points x<k>, w<k>, b<k> and y<k> into the buffer, then the node's block.
void add_case(builder::StructuredKRELBuilder& builder, const Case& c, const Regions& r, std::size_t k) {
    const std::string buffer = c.type == PrimitiveType::Float ? "F" : "D";
    const types::Pointer pointer{types::Scalar(c.type)};
    auto& views = builder.add_block(builder.subject().root());
    auto& source = builder.add_access(views, buffer);
    std::map<std::string, std::string> names;
    for (const auto& [operand, start] :
         std::vector<std::pair<std::string, long>>{{"X", r.x}, {"W", r.w}, {"B", r.b}, {"Y", r.y}}) {
        const std::string name = operand + std::to_string(k);
        builder.add_container(name, pointer);
        builder.add_reference_memlet(views, source, builder.add_access(views, name),
                                     {symbolic::integer(start)}, pointer);
        names[operand] = name;
    }
    const long all = c.all_channels == 0 ? c.channels : c.all_channels;
    const std::vector<long> x_shape = joined({c.batch, c.channels}, c.spatial);
    const std::vector<long> x_strides = row_major(joined({c.batch, all}, c.spatial));
    std::vector<LibraryNodeFeed> feeds{
        {"Y", names["Y"], tensor_view(c.type, joined({c.batch, c.output_channels}, out_extents(c)))},
        {"X", names["X"], tensor_view(c.type, x_shape, x_strides, c.first_channel * product(c.spatial))},
        {"W", names["W"], tensor_view(c.type, joined({c.output_channels, c.channels / c.group}, c.kernel))}};
    if (c.bias) {
        feeds.push_back({"B", names["B"], tensor_view(c.type, {c.output_channels})});
    }
    const ConvGeometry g{texts(x_shape),          texts(c.kernel),
                         texts(c.strides),        texts(c.pads),
                         texts(c.dilations),      std::to_string(c.output_channels),
                         std::to_string(c.group), c.bias};
    krel::testing::add_library_node_block<ConvNode>(
        builder, builder.subject().root(), feeds, DebugInfo(), conv::parsed(g.shape), conv::parsed(g.kernel),
        conv::parsed(g.strides), conv::parsed(g.pads), conv::parsed(g.dilations),
        symbolic::integer(c.output_channels), symbolic::integer(c.group), c.bias, PrimitiveType::Void,
        data_flow::ImplementationType_NONE);
}

// The direct convolution: Y[n, oc, o..] = B[oc] + Σ_{ic, k..} X[n, g·cin_g + ic, o·s - pb + k·d ..] ·
// W[oc, ic, k..], with zeros outside X.
void convolve(const Case& c, const Regions& r, const std::vector<double>& in, std::vector<double>& out) {
    const std::size_t rank = c.kernel.size();
    const long all = c.all_channels == 0 ? c.channels : c.all_channels;
    const long cin_g = c.channels / c.group, cout_g = c.output_channels / c.group;
    const std::vector<long> o_extents = out_extents(c);
    const long outputs = product(o_extents), taps = product(c.kernel), pixels = product(c.spatial);
    for (long n = 0; n < c.batch; ++n) {
        for (long oc = 0; oc < c.output_channels; ++oc) {
            const long g = oc / cout_g;
            for (long o = 0; o < outputs; ++o) {
                double sum = c.bias ? in[static_cast<std::size_t>(r.b + oc)] : 0.0;
                for (long ic = 0; ic < cin_g; ++ic) {
                    for (long t = 0; t < taps; ++t) {
                        long rest_o = o, rest_t = t, position = 0, stride = 1;
                        bool inside = true;
                        for (std::size_t i = rank; i-- > 0;) {
                            const long oi = rest_o % o_extents[i], ki = rest_t % c.kernel[i];
                            rest_o /= o_extents[i];
                            rest_t /= c.kernel[i];
                            const long at = oi * c.strides[i] - c.pads[i] + ki * c.dilations[i];
                            inside = inside && at >= 0 && at < c.spatial[i];
                            position += at * stride;
                            stride *= c.spatial[i];
                        }
                        if (!inside) {
                            continue;
                        }
                        const long channel = c.first_channel + g * cin_g + ic;
                        const double x =
                            in[static_cast<std::size_t>(r.x + (n * all + channel) * pixels + position)];
                        const double w = in[static_cast<std::size_t>(r.w + (oc * cin_g + ic) * taps + t)];
                        sum += x * w;
                    }
                }
                out[static_cast<std::size_t>(r.y + (n * c.output_channels + oc) * outputs + o)] = sum;
            }
        }
    }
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
