// What the convolution end-to-end tests share: a case of integer geometry, its operands as regions of
// one buffer per element type (values that float holds exactly), the view block and node block of a case
// (every operand a pointer into the buffer, X possibly a channel slice, W possibly strided, the group
// possibly a run-time argument), and the direct convolution computed here in double.
#pragma once

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "krel/ir/types/pointer.h"
#include "tensor_conv_fixture.h"

namespace krel::math::tensor::tensor_testing::conv_reference {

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
    // The node's group is the Int64 argument "G" (of value `group`), which the function must declare.
    bool symbolic_group = false;
    // W's elements lie this many places apart: a strided view of a larger array.
    long w_step = 1;
};

inline std::vector<long> numbers(const std::string& text) {
    std::istringstream stream(text);
    std::vector<long> values;
    for (long value = 0; stream >> value;) {
        values.push_back(value);
    }
    return values;
}

// "batch channels outputs group", then the spatial extents, kernel, strides, pads and dilations, each a
// list of numbers; the slice "first all" when X is a channel slice.
inline Case conv_case(const std::string& name, PrimitiveType type, const std::string& sizes,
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

inline long product(const std::vector<long>& values) {
    long result = 1;
    for (const long value : values) {
        result *= value;
    }
    return result;
}

inline std::vector<long> out_extents(const Case& c) {
    std::vector<long> out;
    const std::size_t r = c.kernel.size();
    for (std::size_t i = 0; i < r; ++i) {
        out.push_back((c.spatial[i] + c.pads[i] + c.pads[i + r] - c.dilations[i] * (c.kernel[i] - 1) - 1) /
                          c.strides[i] +
                      1);
    }
    return out;
}

inline std::vector<long> joined(std::vector<long> front, const std::vector<long>& back) {
    front.insert(front.end(), back.begin(), back.end());
    return front;
}

// Where each case's operands start in its element type's buffer.
struct Regions {
    long x, w, b, y;
};

inline int slot(PrimitiveType type) {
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

inline Regions allocate(Buffers& buffers, const Case& c) {
    const long all = c.all_channels == 0 ? c.channels : c.all_channels;
    Regions r{};
    r.x = buffers.allocate(c.type, c.batch * all * product(c.spatial));
    r.w = buffers.allocate(c.type, c.output_channels * (c.channels / c.group) * product(c.kernel) * c.w_step);
    r.b = buffers.allocate(c.type, c.output_channels);
    r.y = buffers.allocate(c.type, c.batch * c.output_channels * product(out_extents(c)));
    return r;
}

inline std::vector<std::string> texts(const std::vector<long>& values) {
    std::vector<std::string> result;
    for (const long value : values) {
        result.push_back(std::to_string(value));
    }
    return result;
}

inline symbolic::Expression group_of(const Case& c) {
    return c.symbolic_group ? symbolic::symbol("G") : symbolic::integer(c.group);
}

// W [C_out, C_in / G, K...]: row-major, or its strides row-major times the case's step; with a symbolic
// group the extent C_in / G is the node's own expression, as validation compares them.
inline std::shared_ptr<const types::IType> weights_view(const Case& c) {
    std::vector<symbolic::Expression> extents{symbolic::integer(c.output_channels),
                                              symbolic::div(symbolic::integer(c.channels), group_of(c))};
    for (const long kernel : c.kernel) {
        extents.push_back(symbolic::integer(kernel));
    }
    if (c.w_step == 1) {
        return std::make_shared<types::Tensor>(types::Scalar(c.type), extents);
    }
    std::vector<symbolic::Expression> steps;
    for (const long stride : row_major(joined({c.output_channels, c.channels / c.group}, c.kernel))) {
        steps.push_back(symbolic::integer(stride * c.w_step));
    }
    return std::make_shared<types::Tensor>(types::Scalar(c.type), extents, steps, symbolic::zero());
}

// The view block that points x<k>, w<k>, b<k> and y<k> into the buffer, then the node's block.
inline ConvNode& add_case(builder::StructuredKRELBuilder& builder, const Case& c, const Regions& r,
                          std::size_t k) {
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
        {"W", names["W"], weights_view(c)}};
    if (c.bias) {
        feeds.push_back({"B", names["B"], tensor_view(c.type, {c.output_channels})});
    }
    const ConvGeometry g{texts(x_shape),          texts(c.kernel),
                         texts(c.strides),        texts(c.pads),
                         texts(c.dilations),      std::to_string(c.output_channels),
                         std::to_string(c.group), c.bias};
    return krel::testing::add_library_node_block<ConvNode>(
        builder, builder.subject().root(), feeds, DebugInfo(), conv::parsed(g.shape), conv::parsed(g.kernel),
        conv::parsed(g.strides), conv::parsed(g.pads), conv::parsed(g.dilations),
        symbolic::integer(c.output_channels), group_of(c), c.bias, PrimitiveType::Void,
        data_flow::ImplementationType_NONE);
}

// The direct convolution: Y[n, oc, o..] = B[oc] + Σ_{ic, k..} X[n, g·cin_g + ic, o·s - pb + k·d ..] ·
// W[oc, ic, k..], with zeros outside X.
inline void convolve(const Case& c, const Regions& r, const std::vector<double>& in,
                     std::vector<double>& out) {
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
                        const double w =
                            in[static_cast<std::size_t>(r.w + ((oc * cin_g + ic) * taps + t) * c.w_step)];
                        sum += x * w;
                    }
                }
                out[static_cast<std::size_t>(r.y + (n * c.output_channels + oc) * outputs + o)] = sum;
            }
        }
    }
}

}  // namespace krel::math::tensor::tensor_testing::conv_reference
