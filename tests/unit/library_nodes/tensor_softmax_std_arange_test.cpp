// Std, softmax and the range node without a compiler: the chains of tensor nodes std and softmax lower
// into (dense temporaries of their own shape, stride-0 views of the reduced buffers, the frees at the
// end, fresh names per node), the checks both run before anything changes, and the range node's
// validation, nests, tasklets and JSON form.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "blas_fixture.h"
#include "krel/ir/types/pointer.h"
#include "krel/library_nodes/stdlib/allocation_nodes.h"
#include "krel/library_nodes/tensor/arange_node.h"
#include "krel/library_nodes/tensor/softmax_node.h"
#include "krel/library_nodes/tensor/unary_ops.h"
#include "krel/serializer/json_serializer.h"
#include "krel/serializer/library_node_serializer.h"
#include "tensor_fixture.h"

namespace krel::math::tensor::tensor_testing::softmax_std_arange {
namespace {

using blas::testing::failure_of;
using krel::testing::LibraryNodeFeed;
using krel::testing::shared_type;
using krel::testing::tensor_view;

// The one library node of a block, or null.
data_flow::LibraryNode* node_of(scf::ControlFlowNode& node) {
    // Gives null for anything but a block with exactly one library node. A dynamic_cast of null is
    // null again, so callers can cast the result at once and assert only on the outcome.
    auto* block = dynamic_cast<scf::Block*>(&node);
    if (block == nullptr || block->dataflow().library_nodes().size() != 1) {
        return nullptr;
    }
    return *block->dataflow().library_nodes().begin();
}

// "Malloc _softmax_max0 12" / "Free _std_x20" for each allocation or release node of the block.
std::vector<std::string> heap_lines(scf::ControlFlowNode& node) {
    std::vector<std::string> lines;
    // Unlike node_of this throws std::bad_cast when the node is no block.
    auto& block = dynamic_cast<scf::Block&>(node);
    // Goes over the edges because the name of the buffer stands at the other end: an allocation is
    // the source of its edge, a release the destination.
    for (const data_flow::Memlet& memlet : block.dataflow().edges()) {
        if (const auto* malloc = dynamic_cast<const stdlib::MallocNode*>(&memlet.src())) {
            // The size is in bytes: three floats give 12.
            lines.push_back("Malloc " + end_text(memlet.dst(), "") + " " + malloc->size()->__str__());
        }
        if (dynamic_cast<const stdlib::FreeNode*>(&memlet.dst()) != nullptr) {
            lines.push_back("Free " + end_text(memlet.src(), "") + " : " + memlet.base_type().print());
        }
    }
    return sorted(lines);
}

// "connector <- container : type" for every memlet into the block's library node.
std::vector<std::string> wiring(scf::ControlFlowNode& node) {
    std::vector<std::string> lines;
    // Output buffers appear as arrows into the node too, since Y and C are connectors on which the
    // node receives the target buffer. All edges of the block are listed, so an unexpected one
    // makes the comparison fail.
    for (const data_flow::Memlet& memlet : dynamic_cast<scf::Block&>(node).dataflow().edges()) {
        lines.push_back(memlet.dst_conn() + " <- " + end_text(memlet.src(), "") + " : " +
                        memlet.base_type().print());
    }
    return sorted(lines);
}

// The text of a Float view, with strides and offset counted in elements. It serves as the expected
// value in the wiring comparisons.
std::string tensor_text(const std::vector<long>& shape, const std::vector<long>& strides, long offset = 0) {
    return tensor_view(PrimitiveType::Float, shape, strides, offset)->print();
}

// Follows the chain step by step: mean with kept dimension, difference, square, mean of the
// squares, root. Each step is checked by its node type and by the views on its connectors, because
// a wrong stride would still give a valid node.
TEST(StdNode, LowersIntoAKeptMeanTheSquaredDeviationsFromItTheirMeanAndTheRootThenFrees) {
    serializer::register_default_serializers();
    TensorFunction t;
    // X: np.empty((4, 3), float32).T, reduced over its last axis.
    const std::vector<LibraryNodeFeed> feeds{{"Y", "F", tensor_view(PrimitiveType::Float, {3}, {1}, 20)},
                                             {"X", "F", tensor_view(PrimitiveType::Float, {3, 4}, {1, 3})}};
    // On the shape [3, 4] the axes -1 and 1 are the same dimension. The two nodes must therefore
    // lower alike, apart from the axis they pass on and the numbers in their buffer names.
    auto& first = krel::testing::add_library_node_block<StdNode>(
        t.builder, t.root(), feeds, DebugInfo(), extents({3, 4}), std::vector<std::int64_t>{-1}, false);
    auto& second = krel::testing::add_library_node_block<StdNode>(
        t.builder, t.root(), feeds, DebugInfo(), extents({3, 4}), std::vector<std::int64_t>{1}, false);
    t.function().validate();
    // The first lowering takes the names ending in 0, the second those ending in 1, which is why k
    // below indexes both.
    ASSERT_EQ(expand(t, first), std::optional<bool>(true));
    ASSERT_EQ(expand(t, second), std::optional<bool>(true));
    // X[i, j] is element i + 3*j of F, so X ends at 2 + 9 = 11 and Y, at 20 to 22, lies clear of
    // it.
    const std::string x = tensor_text({3, 4}, {1, 3});
    const std::string y = tensor_text({3}, {1}, 20);
    const std::string kept = tensor_text({3, 1}, {1, 1});
    const std::string dense = tensor_text({3, 4}, {4, 1});
    for (std::size_t k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        const std::string n = std::to_string(k);
        auto& sequence = dynamic_cast<scf::Sequence&>(t.root().at(k));
        // Allocation, five computing steps and release. The 12 bytes hold the 3*1 means and the 48
        // bytes the 3*4 deviations, at four bytes per float.
        ASSERT_EQ(sequence.size(), 7u);
        // Both temporaries are dense buffers of their own shape, whatever the input's layout.
        EXPECT_EQ(heap_lines(sequence.at(0)),
                  sorted({"Malloc _std_mean_x" + n + " 12", "Malloc _std_x2" + n + " 48"}));
        auto* mean = dynamic_cast<MeanNode*>(node_of(sequence.at(1)));
        ASSERT_NE(mean, nullptr);
        EXPECT_EQ(mean->axes(), std::vector<std::int64_t>{k == 0 ? -1 : 1});
        // True although the StdNode has keepdims false: the extent 1 that is kept lets the means
        // line up with the input in the subtraction.
        EXPECT_TRUE(mean->keepdims());
        EXPECT_EQ(wiring(sequence.at(1)), sorted({"X <- F : " + x, "Y <- _std_mean_x" + n + " : " + kept}));
        // B reads the three means as a [3, 4] tensor with strides {1, 0}. Element [i, j] is at i*1
        // + j*0, so all four columns of row i see the same mean and no copy is needed.
        ASSERT_NE(dynamic_cast<SubNode*>(node_of(sequence.at(2))), nullptr);
        EXPECT_EQ(wiring(sequence.at(2)),
                  sorted({"A <- F : " + x, "B <- _std_mean_x" + n + " : " + tensor_text({3, 4}, {1, 0}),
                          "C <- _std_x2" + n + " : " + dense}));
        // Squares in place by using the buffer as both factors and as the target. Each element
        // depends only on itself, so no third buffer is needed.
        ASSERT_NE(dynamic_cast<MulNode*>(node_of(sequence.at(3))), nullptr);
        EXPECT_EQ(wiring(sequence.at(3)),
                  sorted({"A <- _std_x2" + n + " : " + dense, "B <- _std_x2" + n + " : " + dense,
                          "C <- _std_x2" + n + " : " + dense}));
        auto* variance = dynamic_cast<MeanNode*>(node_of(sequence.at(4)));
        ASSERT_NE(variance, nullptr);
        // This mean writes straight into the node's own Y, whose shape [3] has no kept dimension.
        EXPECT_FALSE(variance->keepdims());
        EXPECT_EQ(wiring(sequence.at(4)), sorted({"X <- _std_x2" + n + " : " + dense, "Y <- F : " + y}));
        ASSERT_NE(dynamic_cast<SqrtNode*>(node_of(sequence.at(5))), nullptr);
        // The root is taken in place too, so Y holds the variance until this step has run.
        EXPECT_EQ(wiring(sequence.at(5)), sorted({"X <- F : " + y, "Y <- F : " + y}));
        // A release works on the pointer held by the container, so its edge has the pointer type
        // and not a tensor view.
        const std::string pointer = types::Pointer(types::Scalar(PrimitiveType::Float)).print();
        EXPECT_EQ(heap_lines(sequence.at(6)),
                  sorted({"Free _std_mean_x" + n + " : " + pointer, "Free _std_x2" + n + " : " + pointer}));
    }
    EXPECT_TRUE(krel::testing::expand_for_codegen(t.builder));
    t.function().validate();
    // No code of a tensor node is left in the document, so the nested means, the subtraction, the
    // product and the root have been lowered as well.
    EXPECT_EQ(document_of(t).find("ml::"), std::string::npos);
}

// Each case has to give the same part of a message from validate() and from the lowering, and the
// lowering must not have changed the document by then.
TEST(StdNode, AndSoftmaxRefuseIntegersWrongShapesAndAxesBeforeAnythingChanges) {
    serializer::register_default_serializers();
    struct Case {
        std::string name, node;
        std::vector<std::int64_t> axes;
        std::vector<LibraryNodeFeed> feeds;
        std::string failure;
    };
    // Builds dense views at offset 0. The container follows the type, so Y and X of a case name
    // the same buffer.
    const auto feed = [](const char* connector, PrimitiveType type, std::vector<long> shape) {
        return LibraryNodeFeed{connector, buffer_of(type), tensor_view(type, shape)};
    };
    const PrimitiveType f = PrimitiveType::Float, i = PrimitiveType::Int32;
    // Softmax keeps the shape of its input, so [2] is refused as its output, while std over axis 1
    // of [2, 3] needs just that [2] and refuses [3]. The axis -5 is reported after the rank has
    // been added once: -5 + 2 = -3.
    const std::vector<Case> cases{
        {"integer std",
         "std",
         {1},
         {feed("Y", i, {2}), feed("X", i, {2, 3})},
         "does not support integer types"},
        {"integer softmax",
         "softmax",
         {1},
         {feed("Y", i, {2, 3}), feed("X", i, {2, 3})},
         "does not support integer types"},
        {"softmax into the reduced shape",
         "softmax",
         {1},
         {feed("Y", f, {2}), feed("X", f, {2, 3})},
         "output tensor shape"},
        {"softmax of another input shape",
         "softmax",
         {1},
         {feed("Y", f, {2, 3}), feed("X", f, {2, 4})},
         "input tensor shape"},
        {"softmax axis -5 of three",
         "softmax",
         {-5},
         {feed("Y", f, {2, 3}), feed("X", f, {2, 3})},
         "Axis: -3 Shape size: 2"},
        {"std axis past the end",
         "std",
         {2},
         {feed("Y", f, {2}), feed("X", f, {2, 3})},
         "Axis: 2 Shape size: 2"},
        {"std into a wrong shape",
         "std",
         {1},
         {feed("Y", f, {3}), feed("X", f, {2, 3})},
         "output tensor shape"},
    };
    for (const Case& c : cases) {
        TensorFunction t;
        MathNode* node = nullptr;
        if (c.node == "std") {
            node = &krel::testing::add_library_node_block<StdNode>(t.builder, t.root(), c.feeds, DebugInfo(),
                                                                   extents({2, 3}), c.axes, false);
        } else {
            node = &krel::testing::add_library_node_block<SoftmaxNode>(
                t.builder, t.root(), c.feeds, DebugInfo(), extents({2, 3}), c.axes, false);
        }
        const std::string validation = failure_of([&] { t.function().validate(); });
        EXPECT_NE(validation.find(c.failure), std::string::npos) << c.name << ": " << validation;
        // Taken after validation, so the comparison at the end of the loop covers the lowering
        // alone.
        const std::string before = document_of(t);
        const std::string message = failure_of([&] { expand(t, *node); });
        EXPECT_NE(message.find(c.failure), std::string::npos) << c.name << ": " << message;
        EXPECT_EQ(document_of(t), before) << c.name;
    }
}

// The maximum is subtracted before exp, so the largest exponent is 0 and exp cannot overflow: 1000
// and 1001 become -1 and 0. The quotient is unchanged, because the shift cancels between the
// numerator and the sum.
TEST(SoftmaxNode, LowersIntoMaxShiftExpSumAndDivisionThroughReducedBuffersReadWithStrideZero) {
    serializer::register_default_serializers();
    struct Case {
        std::vector<std::int64_t> axes;
        // kept is the input shape with extent 1 on the reduced axes. broadcast_strides are the
        // dense strides of that shape with 0 on the reduced axes.
        std::vector<long> kept, broadcast_strides;
    };
    // The shape [2, 1, 4] has the dense strides {4, 4, 1}, and zeroing axis 1 gives {4, 0, 1}.
    // With every axis reduced all strides are 0, and each element reads the one value in the
    // buffer. The repeated axis in {1, 1} has no further effect.
    const std::vector<Case> cases{
        {{-1}, {2, 3, 1}, {3, 1, 0}},   {{2}, {2, 3, 1}, {3, 1, 0}},       {{0, 2}, {1, 3, 1}, {0, 1, 0}},
        {{1, 1}, {2, 1, 4}, {4, 0, 1}}, {{0, 1, 2}, {1, 1, 1}, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.axes));
        TensorFunction t;
        // X is reversed along its last axis; Y is dense.
        const std::vector<LibraryNodeFeed> feeds{
            {"Y", "F", tensor_view(PrimitiveType::Float, {2, 3, 4})},
            {"X", "F", tensor_view(PrimitiveType::Float, {2, 3, 4}, {12, 4, -1}, 30)}};
        // X[i, j, k] is element 30 + 12*i + 4*j - k, so X covers 27 to 50 and stays clear of Y at
        // 0 to 23.
        auto& softmax = krel::testing::add_library_node_block<SoftmaxNode>(
            t.builder, t.root(), feeds, DebugInfo(), extents({2, 3, 4}), c.axes, false);
        t.function().validate();
        ASSERT_EQ(expand(t, softmax), std::optional<bool>(true));
        auto& sequence = dynamic_cast<scf::Sequence&>(t.root().at(0));
        // Allocation, then max, difference, exp, sum and division, then release.
        ASSERT_EQ(sequence.size(), 7u);
        // Four bytes per float: a kept shape [2, 3, 1] needs 24 bytes, while the two full-size
        // buffers need 24*4 = 96.
        const std::string reduced_size = std::to_string(4 * count_of(c.kept));
        EXPECT_EQ(heap_lines(sequence.at(0)),
                  sorted({"Malloc _softmax_max0 " + reduced_size, "Malloc _softmax_sub0 96",
                          "Malloc _softmax_exp0 96", "Malloc _softmax_sum0 " + reduced_size}));
        const std::string x = tensor_text({2, 3, 4}, {12, 4, -1}, 30);
        // The temporaries are dense even though X runs backwards, so the negative stride appears
        // only where X itself is read.
        const std::string dense = tensor_text({2, 3, 4}, {12, 4, 1});
        const std::string kept = tensor_text(c.kept, row_major(c.kept));
        const std::string broadcast = tensor_text({2, 3, 4}, c.broadcast_strides);
        auto* max = dynamic_cast<MaxNode*>(node_of(sequence.at(1)));
        ASSERT_NE(max, nullptr);
        EXPECT_EQ(max->axes(), c.axes);
        // The inner max keeps its reduced dimensions, which the softmax node itself refuses to do.
        // The subtraction needs them to view the buffer at full rank.
        EXPECT_TRUE(max->keepdims());
        EXPECT_EQ(wiring(sequence.at(1)), sorted({"X <- F : " + x, "Y <- _softmax_max0 : " + kept}));
        // The same buffer appears with two views: written with its kept shape in the step before,
        // read here as [2, 3, 4] with stride 0 on the reduced axes.
        EXPECT_EQ(wiring(sequence.at(2)), sorted({"A <- F : " + x, "B <- _softmax_max0 : " + broadcast,
                                                  "C <- _softmax_sub0 : " + dense}));
        ASSERT_NE(dynamic_cast<ExpNode*>(node_of(sequence.at(3))), nullptr);
        EXPECT_EQ(wiring(sequence.at(3)),
                  sorted({"X <- _softmax_sub0 : " + dense, "Y <- _softmax_exp0 : " + dense}));
        auto* sum = dynamic_cast<SumNode*>(node_of(sequence.at(4)));
        ASSERT_NE(sum, nullptr);
        EXPECT_EQ(sum->axes(), c.axes);
        EXPECT_EQ(wiring(sequence.at(4)),
                  sorted({"X <- _softmax_exp0 : " + dense, "Y <- _softmax_sum0 : " + kept}));
        ASSERT_NE(dynamic_cast<DivNode*>(node_of(sequence.at(5))), nullptr);
        // The division is the first step that writes to Y, so the earlier ones work in the
        // temporaries only.
        EXPECT_EQ(wiring(sequence.at(5)),
                  sorted({"A <- _softmax_exp0 : " + dense, "B <- _softmax_sum0 : " + broadcast,
                          "C <- F : " + tensor_text({2, 3, 4}, {12, 4, 1})}));
        // One release for each of the four allocations.
        EXPECT_EQ(heap_lines(sequence.at(6)).size(), 4u);
        EXPECT_TRUE(krel::testing::expand_for_codegen(t.builder));
        t.function().validate();
    }
    TensorFunction t;
    // No feeds are needed, because keepdims = true is refused while the node is being built.
    EXPECT_EQ(failure_of([&] {
                  krel::testing::add_library_node_block<SoftmaxNode>(
                      t.builder, t.root(), {}, DebugInfo(), extents({2}), std::vector<std::int64_t>{0}, true);
              }),
              "Unsupported attribute on library node: softmax");
}

// _out, _start, _end, _step.
std::vector<LibraryNodeFeed> arange_feeds(PrimitiveType type, std::vector<long> shape) {
    // _start and _step share one scalar container while _end has its own, so a read of _end would
    // appear in the memlets under a different name.
    return {{"_out", buffer_of(type), tensor_view(type, shape)},
            {"_start", scalar_of(type), shared_type(types::Scalar(type))},
            {"_end", second_scalar_of(type), shared_type(types::Scalar(type))},
            {"_step", scalar_of(type), shared_type(types::Scalar(type))}};
}

// Each bad case swaps one feed of a valid set, so the message must name that connector. The last
// case keeps the feeds and takes away the dimensions.
TEST(ArangeNode, ValidationNamesTheConnectorAndRefusesAnEmptyShape) {
    serializer::register_default_serializers();
    const PrimitiveType f = PrimitiveType::Float;
    struct Case {
        std::string name;
        std::vector<LibraryNodeFeed> feeds;
        std::vector<long> shape;
        std::string failure;
    };
    std::vector<LibraryNodeFeed> on_pointer = arange_feeds(f, {4});
    // The output may also be a bare pointer to the element type, which is accepted without a
    // tensor view.
    on_pointer[0].type = shared_type(types::Pointer(types::Scalar(f)));
    std::vector<LibraryNodeFeed> scalar_out = arange_feeds(f, {4});
    scalar_out[0] = {"_out", "tf", shared_type(types::Scalar(f))};
    std::vector<LibraryNodeFeed> tensor_start = arange_feeds(f, {4});
    tensor_start[1] = {"_start", "F", tensor_view(f, {4})};
    std::vector<LibraryNodeFeed> tensor_step = arange_feeds(f, {4});
    tensor_step[3] = {"_step", "F", tensor_view(f, {4})};
    const std::vector<Case> cases{
        {"a tensor", arange_feeds(f, {4}), {4}, ""},
        {"a pointer", on_pointer, {4}, ""},
        {"a scalar output",
         scalar_out,
         {4},
         "ArangeNode: _out input must be of tensor or pointer type. Found type: "},
        {"a tensor start",
         tensor_start,
         {4},
         "ArangeNode: _start input must be of scalar type. Found type: Tensor"},
        {"a tensor step",
         tensor_step,
         {4},
         "ArangeNode: _step input must be of scalar type. Found type: Tensor"},
        {"no dimension", arange_feeds(f, {}), {}, "needs at least one dimension"},
    };
    for (const Case& c : cases) {
        TensorFunction t;
        // The shape belongs to the node itself, so the case without dimensions is built without
        // trouble and refused only when it is validated or lowered.
        auto& node = krel::testing::add_library_node_block<ArangeNode>(
            t.builder, t.root(), c.feeds, DebugInfo(), extents(c.shape), data_flow::ImplementationType_NONE);
        const std::string validation = failure_of([&] { t.function().validate(); });
        if (c.failure.empty()) {
            EXPECT_EQ(validation, "") << c.name;
            continue;
        }
        EXPECT_NE(validation.find(c.failure), std::string::npos) << c.name << ": " << validation;
        // Only the empty shape is taken on to the lowering. The values depend on the index of the
        // first dimension, so without one there is nothing to compute them from.
        if (c.shape.empty()) {
            const std::string before = document_of(t);
            EXPECT_NE(failure_of([&] { expand(t, node); }).find(c.failure), std::string::npos);
            EXPECT_EQ(document_of(t), before);
        }
    }
}

// Only the first index enters the value, and further dimensions repeat it. For the shape [2, 5]
// with start and step both 0.5, row 0 holds 0.5 five times and row 1 holds 1.0 five times.
TEST(ArangeNode, LowersIntoMapsFillingStartPlusStepTimesTheFirstIndex) {
    serializer::register_default_serializers();
    struct Case {
        PrimitiveType type;
        std::vector<long> shape;
        // The maps are compared in order from the outside in, the memlets after sorting.
        std::vector<std::string> maps, memlets;
    };
    const std::string f2 = tensor_text({2, 5}, {5, 1});
    // For Float the Int64 index is first converted into _i_cast0, which the computing tasklet then
    // reads. For Int32 there is no such conversion: one tasklet writes the intermediate
    // _arange_tmp0 and a second one reads it together with the start. In neither case does the
    // inner index _i10 feed a tasklet; it only places the output.
    const std::vector<Case> cases{
        {PrimitiveType::Float,
         {2, 5},
         {"_i00 < 2", "_i10 < 5"},
         {"_i00 -> tasklet._in [] : Scalar(Int64)", "_i_cast0 -> tasklet._i [] : Scalar(Float)",
          "sf -> tasklet._start [] : Scalar(Float)", "sf -> tasklet._step [] : Scalar(Float)",
          "tasklet._out -> F [_i00, _i10] : " + f2, "tasklet._out -> _i_cast0 [] : Scalar(Float)"}},
        {PrimitiveType::Int32,
         {6},
         {"_i00 < 6"},
         {"_arange_tmp0 -> tasklet._tmp [] : Scalar(Int32)", "_i00 -> tasklet._i [] : Scalar(Int64)",
          "si -> tasklet._start [] : Scalar(Int32)", "si -> tasklet._step [] : Scalar(Int32)",
          "tasklet._out -> I [_i00] : " + tensor_view(PrimitiveType::Int32, {6})->print(),
          "tasklet._out -> _arange_tmp0 [] : Scalar(Int32)"}},
    };
    for (const Case& c : cases) {
        TensorFunction t;
        auto& node = krel::testing::add_library_node_block<ArangeNode>(
            t.builder, t.root(), arange_feeds(c.type, c.shape), DebugInfo("a.py", "f", 3, 1, 3, 9),
            extents(c.shape), data_flow::ImplementationType_NONE);
        t.function().validate();
        ASSERT_EQ(expand(t, node), std::optional<bool>(true));
        // The nest is all that is left in the root. Each element is written once, so no
        // initialisation precedes it as it does for a reduction.
        ASSERT_EQ(t.root().size(), 1u);
        const Nest nest = nest_below(t.root());
        std::vector<std::string> maps;
        for (const scf::Map* map : nest.maps) {
            maps.push_back(map->condition()->__str__());
            EXPECT_EQ(map->schedule_type().value(), "SEQUENTIAL");
        }
        EXPECT_EQ(maps, c.maps);
        ASSERT_NE(nest.body, nullptr);
        // The source position of the node must reach the body of the lowered nest, or the
        // generated loops could not be traced back to the model.
        EXPECT_EQ(nest.body->debug_info().filename(), "a.py");
        // "_end" (tf or ti) is never read.
        EXPECT_EQ(memlets_of(*nest.body), sorted(c.memlets));
        t.function().validate();
    }
}

// Reads a written entry back, then spoils it one key at a time and checks that the block is still
// empty after each refusal.
TEST(ArangeNode, RoundTripsThroughJsonAndItsReaderRefusesMissingKeys) {
    serializer::register_default_serializers();
    TensorFunction t;
    t.builder.add_container("N", types::Scalar(PrimitiveType::Int64), true);
    auto& block = t.builder.add_block(t.root());
    t.builder.add_library_node<ArangeNode>(
        block, DebugInfo("m.py", "f", 1, 2, 1, 9),
        std::vector<symbolic::Expression>{symbolic::parse("2*N"), symbolic::parse("3")},
        data_flow::ImplementationType_NONE);
    const std::vector<nlohmann::json> objects = round_tripped_library_nodes(t);
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0]["code"], "ml::Arange");
    EXPECT_EQ(objects[0]["shape"], nlohmann::json({"2*N", "3"}));
    const auto without = [&](const char* key) {
        nlohmann::json j = objects[0];
        j.erase(key);
        return j;
    };
    nlohmann::json numeric = objects[0];
    // Extents are stored as expression text, so the number 3 is refused although "3" is a valid
    // extent.
    numeric["shape"] = {3};
    nlohmann::json other = objects[0];
    // A code other than the one this reader serves, in an entry whose remaining keys are good.
    other["code"] = "ml::Fill";
    const std::vector<std::pair<nlohmann::json, std::string>> refusals{
        {without("shape"), "missing key \"shape\""},
        {without("debug_info"), "missing key \"debug_info\""},
        {numeric, "shape"},
        {other, "Invalid library node code"},
    };
    for (const auto& [object, failure] : refusals) {
        TensorFunction fresh;
        auto& target = fresh.builder.add_block(fresh.root());
        // Called without the registry, so the check of the code must be made by the serializer
        // itself.
        ArangeNodeSerializer serializer;
        const std::string message =
            failure_of([&] { serializer.deserialize(object, fresh.builder, target); });
        EXPECT_NE(message.find(failure), std::string::npos) << object.dump() << ": " << message;
        // The keys have to be checked before the node is added, or a refused entry would leave one
        // behind.
        EXPECT_EQ(target.dataflow().nodes().size(), 0u);
    }
}

}  // namespace
}  // namespace krel::math::tensor::tensor_testing::softmax_std_arange
