// Sum, max and min built with the C++ builder, expanded, compiled with OpenMP and run on real buffers,
// compared with what np.sum, np.max and np.min compute for the same views: every element type over the
// axes [], [0], [-1], [0, 2], all of them and a repeated one, with and without keepdims, then inputs that
// are transposed, offset and reversed views. Every case is one node of one function, so the compiler runs
// once; the outermost maps of every other nest run "CPU_PARALLEL". A case that reduces every axis without
// keepdims writes a 0-d tensor on a scalar that a tasklet then stores into the buffer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "krel/ir/structured/schedule_type.h"
#include "krel/library_nodes/tensor/sum_max_min.h"
#include "krel/testing/tasklet_blocks.h"
#include "tensor_fixture.h"

namespace krel::math::tensor::tensor_testing::reduce_end_to_end {
namespace {

using krel::testing::LibraryNodeFeed;
using krel::testing::tensor_view;

enum class Op { sum, max, min };

struct View {
    std::vector<long> shape, strides;
    long offset = 0;
};

struct Case {
    std::string name;
    Op op;
    PrimitiveType type;
    std::vector<std::int64_t> axes;
    bool keepdims;
    View x, y;
};

const PrimitiveType kTypes[] = {PrimitiveType::Float, PrimitiveType::Double, PrimitiveType::Int32};

int type_slot(PrimitiveType type) {
    return type == PrimitiveType::Float ? 0 : type == PrimitiveType::Double ? 1 : 2;
}

// Regions of the three buffers, handed out one after the other; inputs hold distinct, signed values.
struct Buffers {
    std::vector<double> values[3];

    long allocate(PrimitiveType type, long count) {
        std::vector<double>& buffer = values[type_slot(type)];
        const long start = static_cast<long>(buffer.size());
        for (long k = 0; k < count; ++k) {
            const long n = start + k;
            const double v = static_cast<double>((n * 37) % 29 - 14) * 0.375 + 0.0625;
            buffer.push_back(type == PrimitiveType::Int32 ? std::trunc(v * 8.0) : v);
        }
        return start;
    }
    View dense(PrimitiveType type, const std::vector<long>& shape) {
        return {shape, row_major(shape), allocate(type, count_of(shape))};
    }
};

std::vector<long> reduced_extents(const std::vector<long>& shape, std::vector<std::int64_t> axes, bool keep) {
    for (std::int64_t& axis : axes) {
        axis = axis < 0 ? axis + static_cast<std::int64_t>(shape.size()) : axis;
    }
    std::vector<long> result;
    for (std::size_t d = 0; d < shape.size(); ++d) {
        const bool reduced = std::find(axes.begin(), axes.end(), static_cast<std::int64_t>(d)) != axes.end();
        if (!reduced) {
            result.push_back(shape[d]);
        } else if (keep) {
            result.push_back(1);
        }
    }
    return result;
}

const char* op_name(Op op) {
    return op == Op::sum ? "sum" : op == Op::max ? "max" : "min";
}

std::vector<Case> axis_table(Buffers& buffers) {
    const std::vector<long> shape{3, 4, 5};
    const std::vector<std::vector<std::int64_t>> axis_lists{{}, {0}, {-1}, {0, 2}, {2, 0, 1}, {1, 1}};
    std::vector<Case> cases;
    for (const Op op : {Op::sum, Op::max, Op::min}) {
        for (const PrimitiveType type : kTypes) {
            for (const auto& axes : axis_lists) {
                for (const bool keep : {false, true}) {
                    std::string name =
                        std::string(op_name(op)) + " " + types::primitive_type_to_string(type) + " axes";
                    for (const std::int64_t axis : axes) {
                        name += " " + std::to_string(axis);
                    }
                    name += keep ? " keepdims" : "";
                    const View x = buffers.dense(type, shape);
                    cases.push_back({name, op, type, axes, keep, x,
                                     buffers.dense(type, reduced_extents(shape, axes, keep))});
                }
            }
        }
    }
    return cases;
}

std::vector<Case> view_table(Buffers& buffers) {
    std::vector<Case> cases;
    for (const Op op : {Op::sum, Op::max, Op::min}) {
        for (const PrimitiveType type : kTypes) {
            const std::string suffix =
                std::string(" ") + op_name(op) + " " + types::primitive_type_to_string(type);
            // np.empty((5, 3)).T
            const View transposed{{3, 5}, {1, 3}, buffers.allocate(type, 15)};
            // np.empty((5, 6))[1:4, 1:5]
            const long slice_base = buffers.allocate(type, 30);
            const View offset{{3, 4}, {6, 1}, slice_base + 6 + 1};
            // np.empty((3, 4))[::-1, ::-1]
            const long reversed_base = buffers.allocate(type, 12);
            const View reversed{{3, 4}, {-4, -1}, reversed_base + 11};
            cases.push_back({"transposed input, axis 1" + suffix,
                             op,
                             type,
                             {1},
                             false,
                             transposed,
                             buffers.dense(type, {3})});
            cases.push_back(
                {"offset input, axis 0" + suffix, op, type, {0}, false, offset, buffers.dense(type, {4})});
            cases.push_back({"reversed input, axis -1 keepdims" + suffix,
                             op,
                             type,
                             {-1},
                             true,
                             reversed,
                             buffers.dense(type, {3, 1})});
        }
    }
    return cases;
}

template <class Node>
void add_reduction(TensorFunction& t, const Case& c, const LibraryNodeFeed& y, const LibraryNodeFeed& x) {
    krel::testing::add_library_node_block<Node>(t.builder, t.root(), {y, x}, DebugInfo(), extents(c.x.shape),
                                                c.axes, c.keepdims);
}

void add_case(TensorFunction& t, const Case& c, std::size_t k) {
    const std::string buffer = buffer_of(c.type);
    const LibraryNodeFeed x{"X", buffer, tensor_view(c.type, c.x.shape, c.x.strides, c.x.offset)};
    LibraryNodeFeed y{"Y", buffer, tensor_view(c.type, c.y.shape, c.y.strides, c.y.offset)};
    const std::string result = "r" + std::to_string(k);
    if (c.y.shape.empty()) {
        t.builder.add_container(result, types::Scalar(c.type));
        y = {"Y", result, tensor_view(c.type, {})};
    }
    switch (c.op) {
    case Op::sum:
        add_reduction<SumNode>(t, c, y, x);
        break;
    case Op::max:
        add_reduction<MaxNode>(t, c, y, x);
        break;
    case Op::min:
        add_reduction<MinNode>(t, c, y, x);
        break;
    }
    if (c.y.shape.empty()) {
        krel::testing::add_computation(t.builder, t.root(), data_flow::TaskletCode::assign, buffer,
                                       std::to_string(c.y.offset), {{result, ""}});
    }
}

double combine(Op op, double accumulated, double value) {
    return op == Op::sum   ? accumulated + value
           : op == Op::max ? std::fmax(accumulated, value)
                           : std::fmin(accumulated, value);
}

// The buffer after every case's output got what NumPy computes (sums in double).
std::vector<double> expected_buffer(const std::vector<Case>& cases, const Buffers& buffers,
                                    PrimitiveType type) {
    const std::vector<double>& initial = buffers.values[type_slot(type)];
    std::vector<double> expected = initial;
    const double infinity = std::numeric_limits<double>::infinity();
    for (const Case& c : cases) {
        if (c.type != type) {
            continue;
        }
        const std::size_t n = c.x.shape.size();
        std::vector<bool> reduced(n, false);
        for (const std::int64_t axis : c.axes) {
            reduced[static_cast<std::size_t>(axis < 0 ? axis + static_cast<std::int64_t>(n) : axis)] = true;
        }
        const double start = c.op == Op::sum ? 0.0 : c.op == Op::max ? -infinity : infinity;
        std::vector<double> accumulated(static_cast<std::size_t>(count_of(c.y.shape)), start);
        std::vector<long> index(n, 0);
        for (long element = 0; element < count_of(c.x.shape); ++element) {
            long rest = element, position = c.x.offset;
            for (std::size_t d = n; d-- > 0;) {
                index[d] = rest % c.x.shape[d];
                rest /= c.x.shape[d];
                position += index[d] * c.x.strides[d];
            }
            long slot = 0;
            std::size_t out = 0;
            const std::vector<long> dense = row_major(c.y.shape);
            for (std::size_t d = 0; d < n; ++d) {
                if (!reduced[d]) {
                    slot += index[d] * dense[out++];
                } else if (c.keepdims) {
                    ++out;
                }
            }
            double& target = accumulated[static_cast<std::size_t>(slot)];
            target = combine(c.op, target, initial.at(static_cast<std::size_t>(position)));
        }
        for (long slot = 0; slot < count_of(c.y.shape); ++slot) {
            long rest = slot, position = c.y.offset;
            for (std::size_t d = c.y.shape.size(); d-- > 0;) {
                position += (rest % c.y.shape[d]) * c.y.strides[d];
                rest /= c.y.shape[d];
            }
            expected.at(static_cast<std::size_t>(position)) = accumulated[static_cast<std::size_t>(slot)];
        }
    }
    return expected;
}

TEST(TensorReduceEndToEnd, SumMaxAndMinOverAxesAndViewsComputeWhatNumPyComputesSequentialAndThreaded) {
    KREL_REQUIRE_BACKEND_COMPILER();
    Buffers buffers;
    std::vector<Case> cases = axis_table(buffers);
    const std::vector<Case> views = view_table(buffers);
    cases.insert(cases.end(), views.begin(), views.end());

    TensorFunction t;
    for (std::size_t k = 0; k < cases.size(); ++k) {
        add_case(t, cases[k], k);
    }
    t.function().validate();
    ASSERT_TRUE(krel::testing::expand_for_codegen(t.builder));
    const std::size_t threaded = krel::testing::schedule_outermost_maps(
        t.builder, t.root(),
        structured_control_flow::ScheduleType("CPU_PARALLEL",
                                              structured_control_flow::ScheduleTypeCategory_Parallelizer),
        /*every=*/2);
    EXPECT_GT(threaded, 50u);
    t.function().validate();

    vexo::compile::testing::TempDir dir;
    vexo::compile::testing::ScopedEnv threads_env("OMP_NUM_THREADS", "4");
    auto library = build_tensor_library(t.function(), dir.path());
    auto* entry = library->entry<TensorEntry>("t");
    ASSERT_NE(entry, nullptr);

    auto floats = typed<float>(buffers.values[0]);
    auto doubles = typed<double>(buffers.values[1]);
    auto ints = typed<std::int32_t>(buffers.values[2]);
    entry(floats.data(), doubles.data(), ints.data(), 0.0f, 0.0, 0, 0.0f, 0.0, 0);

    expect_buffer(floats, expected_buffer(cases, buffers, PrimitiveType::Float), 1e-5, "F");
    expect_buffer(doubles, expected_buffer(cases, buffers, PrimitiveType::Double), 1e-12, "D");
    expect_buffer(ints, expected_buffer(cases, buffers, PrimitiveType::Int32), 0.0, "I");
}

}  // namespace
}  // namespace krel::math::tensor::tensor_testing::reduce_end_to_end
