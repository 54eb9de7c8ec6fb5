// The reduction nodes without a compiler: validation and the refusals of the lowering (which must leave
// the IR byte-identical), the shape of the nests a lowering builds, the neutral elements per type (each a
// literal the constant rule accepts), the text form, clone and substitution, and the JSON form.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "blas_fixture.h"
#include "krel/ir/data_flow/literal.h"
#include "krel/library_nodes/tensor/reduce_serializer.h"
#include "krel/library_nodes/tensor/softmax_node.h"
#include "krel/serializer/json_serializer.h"
#include "krel/serializer/library_node_serializer.h"
#include "tensor_fixture.h"

namespace krel::math::tensor::tensor_testing::reductions {
namespace {

using blas::testing::failure_of;
using krel::testing::LibraryNodeFeed;
using krel::testing::tensor_view;

// X is F viewed as [2, 3, 4]; Y is F past X (or another container) viewed as the case says: a reduction
// into the elements it reads is refused.
struct ValidationCase {
    std::string name;
    // Axes as a caller may give them: negative ones count from the end (-1 of three is 2), and
    // order and repeats are free.
    std::vector<std::int64_t> axes;
    bool keepdims;
    // Y comes first, then X. A case with only one feed leaves X unconnected, and the test tells
    // that case apart by this size alone.
    std::vector<LibraryNodeFeed> feeds;
    std::string failure;  // a part of the message; empty: valid
};

// The container follows from the element type, so an X and a Y of the same type name the same
// buffer and differ only in their views. Passing another type therefore changes the container and
// the view together.
LibraryNodeFeed x_feed(std::vector<long> shape = {2, 3, 4}, PrimitiveType type = PrimitiveType::Float) {
    return {"X", buffer_of(type), tensor_view(type, shape)};
}
// The offset 24 is 2*3*4, the element count of the default X. X covers elements 0 to 23 and Y
// starts at 24, so the two views share a buffer without overlapping.
LibraryNodeFeed y_feed(std::vector<long> shape, PrimitiveType type = PrimitiveType::Float) {
    return {"Y", buffer_of(type), tensor_view(type, shape, {}, 24)};
}

// Takes each case through validate() and, when it is a refused one, through the lowering as well.
// Both must give the same part of a message, and the document text taken before the lowering must
// equal the text after it.
TEST(ReduceNode, ValidationAndTheLoweringRefuseTheSameFaultsBeforeAnythingChanges) {
    serializer::register_default_serializers();
    // A negative axis gets the rank added once before the range check, so -4 on three dimensions
    // is reported as -4 + 3 = -1, while 3 is reported unchanged. Axes {2, 0} leave only dimension
    // 1, hence the output [3]. In the last case Y holds 6 elements from offset 20, that is 20 to
    // 25, and X reads 0 to 23, so elements 20 to 23 are shared.
    const std::vector<ValidationCase> cases{
        {"no axes", {}, false, {y_feed({2, 3, 4}), x_feed()}, ""},
        {"no axes, keepdims", {}, true, {y_feed({2, 3, 4}), x_feed()}, ""},
        {"last axis", {-1}, false, {y_feed({2, 3}), x_feed()}, ""},
        {"last axis, keepdims", {-1}, true, {y_feed({2, 3, 1}), x_feed()}, ""},
        {"axes out of order", {2, 0}, false, {y_feed({3}), x_feed()}, ""},
        {"a repeated axis acts once", {1, 1}, false, {y_feed({2, 4}), x_feed()}, ""},
        {"every axis into a 0-d tensor",
         {0, 1, 2},
         false,
         {{"Y", "sf", tensor_view(PrimitiveType::Float, {})}, x_feed()},
         ""},
        {"axis past the end", {3}, false, {y_feed({2, 3}), x_feed()}, "Axis: 3 Shape size: 3"},
        {"negative axis past the start", {-4}, false, {y_feed({2, 3}), x_feed()}, "Axis: -1 Shape size: 3"},
        {"output of the unreduced shape", {-1}, false, {y_feed({2, 3, 4}), x_feed()}, "output tensor shape"},
        {"output with a wrong extent",
         {1},
         false,
         {y_feed({2, 3}), x_feed()},
         "output tensor shape must match"},
        {"input of another shape", {1}, false, {y_feed({2, 4}), x_feed({2, 3, 5})}, "input tensor shape"},
        {"input of another type",
         {1},
         false,
         {y_feed({2, 4}), x_feed({2, 3, 4}, PrimitiveType::Double)},
         "same primitive type"},
        {"a scalar as input",
         {},
         false,
         {{"Y", "sf", tensor_view(PrimitiveType::Float, {})},
          {"X", "tf", krel::testing::shared_type(types::Scalar(PrimitiveType::Float))}},
         "input X must be a tensor"},
        {"input not connected", {}, false, {y_feed({2, 3, 4})}, "input X is not connected"},
        {"output over the input",
         {-1},
         false,
         {{"Y", "F", tensor_view(PrimitiveType::Float, {2, 3}, {}, 20)}, x_feed()},
         "ml::Sum writes its result Y over its input X in the container F, before it has read X"},
    };
    // A new function per case keeps one case's feeds and nodes out of the document text of the
    // next.
    for (const ValidationCase& c : cases) {
        TensorFunction t;
        // The node's own shape is [2, 3, 4] in every case. The cases with another X view thus make
        // the view disagree with the node, not the node with itself.
        auto& node = krel::testing::add_library_node_block<SumNode>(t.builder, t.root(), c.feeds, DebugInfo(),
                                                                    extents({2, 3, 4}), c.axes, c.keepdims);
        // failure_of gives the message of the refusal, or an empty string when the call goes
        // through, so one string serves both kinds of case.
        const std::string validation = failure_of([&] { t.function().validate(); });
        if (c.failure.empty()) {
            // Valid cases end here. What their lowering builds is compared in the structure test
            // further down.
            EXPECT_EQ(validation, "") << c.name;
            continue;
        }
        EXPECT_NE(validation.find(c.failure), std::string::npos) << c.name << ": " << validation;
        // Taken after validate() and right before the lowering, so a difference found later can
        // only come from the lowering.
        const std::string before = document_of(t);
        // Stays empty when expand throws. That keeps a thrown refusal distinct from a lowering
        // that returns false.
        std::optional<bool> expanded;
        const std::string message = failure_of([&] { expanded = expand(t, node); });
        // An unconnected input is left in place by the lowering, the rest refused with validation's text.
        if (c.feeds.size() < 2) {
            EXPECT_EQ(message, "") << c.name;
            // Both an empty optional and one holding false differ from true, so this fails only if
            // the lowering reports success for a node without its input.
            EXPECT_NE(expanded, std::optional<bool>(true)) << c.name;
        } else {
            // The cases hold parts of messages, so the text is searched for and not compared as a
            // whole.
            EXPECT_NE(message.find(c.failure), std::string::npos) << c.name << ": " << message;
        }
        // Reached by the unconnected case and the refused ones alike: neither may leave a partly
        // built nest or a new container behind.
        EXPECT_EQ(document_of(t), before) << c.name;
    }
}

// One loop of a nest: "map _i < 4", "reduce(add F) _k < 3", "for _k < 3".
std::string loop_text(const scf::StructuredLoop& loop) {
    std::string text;
    // Reduce is tried before Map, and a loop that is neither prints as "for". A reduction lowered
    // to a plain loop therefore shows up as a different text and not as a missing one.
    if (const auto* reduce = dynamic_cast<const scf::Reduce*>(&loop)) {
        text = "reduce(";
        // The entries are joined without a separator. The expected texts below have one reduction
        // per loop, such as "add F".
        for (const auto& reduction : reduce->reductions()) {
            text += scf::reduction_operation_to_string(reduction.op) + " " + reduction.container;
        }
        text += ")";
    } else {
        text = dynamic_cast<const scf::Map*>(&loop) != nullptr ? "map" : "for";
    }
    // An EXPECT and not an ASSERT, because GoogleTest's fatal assertions return without a value
    // and cannot be used in a function that returns a string.
    EXPECT_EQ(loop.schedule_type().value(), "SEQUENTIAL");
    return text + " " + loop.condition()->__str__();
}

// The loops from the outermost to the innermost and the block they enclose. The body pointer
// borrows from the IR, so it is valid only while the function it was taken from lives and keeps
// that block.
struct LoweredNest {
    std::vector<std::string> loops;
    const scf::Block* body = nullptr;
};

// Follows the chain of single children down from start. If start is no loop, the list stays empty
// and start itself is taken as the body, which is how the initialisation of a reduction over every
// axis looks.
LoweredNest lowered_nest(const scf::ControlFlowNode& start) {
    LoweredNest nest;
    const scf::ControlFlowNode* node = &start;
    while (const auto* loop = dynamic_cast<const scf::StructuredLoop*>(node)) {
        nest.loops.push_back(loop_text(*loop));
        // The walk goes on through child 0 only. Without this check a second statement beside the
        // inner loop would go unnoticed.
        EXPECT_EQ(loop->root().size(), 1u);
        node = &loop->root().at(0);
    }
    // Null when the chain ends in something other than a block, so callers assert on it before
    // they read its memlets.
    nest.body = dynamic_cast<const scf::Block*>(node);
    return nest;
}

// One lowering and the text expected of its two nests, all for an input of shape [2, 3, 4].
struct StructureCase {
    std::string name;
    std::string node;  // "sum", "max", "min"
    PrimitiveType type;
    std::vector<std::int64_t> axes;
    bool keepdims;
    // Compared in order, outermost loop first, because the nesting itself is under test.
    std::vector<std::string> init_loops, main_loops;
    // Compared after sorting, because the order of the edges within a block carries no meaning
    // here.
    std::vector<std::string> init_memlets, main_memlets;
};

// The initialisation nest runs over the dimensions of the output, the main nest over those of the
// input with the kept ones outside. For axis 1 of [2, 3, 4] the first visits 2*4 elements and the
// second 2*4*3. The maps _i0 and _i1 stand around the loop _k0, yet the input is still indexed in
// its own order as [_i0, _k0, _i1].
TEST(ReduceNode, TheLoweringBuildsAnInitialisationNestAndAMainNestOfKeptMapsAroundReductionLoops) {
    // Printed once here because the expected memlets end in the type they carry. The digits in a
    // name tell the view: 3 is the whole input, 2 the output without axis 1, 21 the same with an
    // extent of 1 kept, and 0 a tensor without dimensions.
    const std::string f3 = tensor_view(PrimitiveType::Float, {2, 3, 4})->print();
    const std::string i3 = tensor_view(PrimitiveType::Int32, {2, 3, 4})->print();
    const std::string f0 = tensor_view(PrimitiveType::Float, {})->print();
    const std::string f2 = tensor_view(PrimitiveType::Float, {2, 4})->print();
    const std::string f21 = tensor_view(PrimitiveType::Float, {2, 1, 4})->print();
    const std::string i2 = tensor_view(PrimitiveType::Int32, {2, 4})->print();
    const std::string i0 = tensor_view(PrimitiveType::Int32, {})->print();
    // With keepdims the initialisation has a map over the extent 1, while the main nest writes the
    // constant index 0 there and has no map for it. Axes {2, 0, 1, 2} give three reduction loops,
    // not four, in the order of the dimensions. Without axes no reduction loop is left, and each
    // element is combined once with the neutral element, which copies it.
    const std::vector<StructureCase> cases{
        {"sum over the middle axis",
         "sum",
         PrimitiveType::Float,
         {1},
         false,
         {"map _i_init0 < 2", "map _i_init1 < 4"},
         {"map _i0 < 2", "map _i1 < 4", "reduce(add F) _k0 < 3"},
         {"'0.0' -> tasklet._in [] : " + f0, "tasklet._out -> F [_i_init0, _i_init1] : " + f2},
         {"F -> tasklet._in1 [_i0, _k0, _i1] : " + f3, "F -> tasklet._in2 [_i0, _i1] : " + f2,
          "tasklet._out -> F [_i0, _i1] : " + f2}},
        {"max with keepdims keeps a zero index",
         "max",
         PrimitiveType::Float,
         {-2},
         true,
         {"map _i_init0 < 2", "map _i_init1 < 1", "map _i_init2 < 4"},
         {"map _i0 < 2", "map _i1 < 4", "reduce(max F) _k0 < 3"},
         {"'-INFINITY' -> tasklet._in [] : " + f0,
          "tasklet._out -> F [_i_init0, _i_init1, _i_init2] : " + f21},
         {"F -> fmaxf._in1 [_i0, _k0, _i1] : " + f3, "F -> fmaxf._in2 [_i0, 0, _i1] : " + f21,
          "fmaxf._out -> F [_i0, 0, _i1] : " + f21}},
        {"min over every axis, repeated, of int32",
         "min",
         PrimitiveType::Int32,
         {2, 0, 1, 2},
         false,
         {},
         {"reduce(min si) _k0 < 2", "reduce(min si) _k1 < 3", "reduce(min si) _k2 < 4"},
         {"'INT32_MAX' -> tasklet._in [] : " + i0, "tasklet._out -> si [] : " + i0},
         {"I -> tasklet._in1 [_k0, _k1, _k2] : " + i3, "si -> tasklet._in2 [] : " + i0,
          "tasklet._out -> si [] : " + i0}},
        {"sum over no axis copies",
         "sum",
         PrimitiveType::Int32,
         {},
         false,
         {"map _i_init0 < 2", "map _i_init1 < 3", "map _i_init2 < 4"},
         {"map _i0 < 2", "map _i1 < 3", "map _i2 < 4"},
         {"'0' -> tasklet._in [] : " + i0, "tasklet._out -> I [_i_init0, _i_init1, _i_init2] : " + i3},
         {"I -> tasklet._in1 [_i0, _i1, _i2] : " + i3, "I -> tasklet._in2 [_i0, _i1, _i2] : " + i3,
          "tasklet._out -> I [_i0, _i1, _i2] : " + i3}},
    };
    for (const StructureCase& c : cases) {
        TensorFunction t;
        // The output shape is chosen from the form of the case: four axes stand for the case that
        // reduces everything, no axes for the unreduced shape, and the other two reduce axis 1
        // with or without keepdims. A new case must fit one of these forms, or this choice has to
        // grow with it.
        const std::vector<long> out = c.axes.size() == 4 ? std::vector<long>{}
                                      : c.axes.empty()   ? std::vector<long>{2, 3, 4}
                                      : c.keepdims       ? std::vector<long>{2, 1, 4}
                                                         : std::vector<long>{2, 4};
        const std::vector<LibraryNodeFeed> feeds{
            {"Y", out.empty() ? scalar_of(c.type) : buffer_of(c.type), tensor_view(c.type, out, {}, 24)},
            {"X", buffer_of(c.type), tensor_view(c.type, {2, 3, 4})}};
        const auto shape = extents({2, 3, 4});
        // The three node types meet in their common base, which is all that expand needs.
        MathNode* node = nullptr;
        if (c.node == "sum") {
            node = &krel::testing::add_library_node_block<SumNode>(t.builder, t.root(), feeds, DebugInfo(),
                                                                   shape, c.axes, c.keepdims);
        } else if (c.node == "max") {
            node = &krel::testing::add_library_node_block<MaxNode>(t.builder, t.root(), feeds, DebugInfo(),
                                                                   shape, c.axes, c.keepdims);
        } else {
            node = &krel::testing::add_library_node_block<MinNode>(t.builder, t.root(), feeds, DebugInfo(),
                                                                   shape, c.axes, c.keepdims);
        }
        // Shows that the feeds of the case are valid, so a failure in the lines below points to
        // the lowering.
        t.function().validate();
        ASSERT_EQ(expand(t, *node), std::optional<bool>(true)) << c.name;
        // The sequence takes the position of the node's block in the root. The cast to a reference
        // throws std::bad_cast if anything else stands there.
        auto& sequence = dynamic_cast<scf::Sequence&>(t.root().at(0));
        // Fatal, because the next two lines index both children.
        ASSERT_EQ(sequence.size(), 2u) << c.name;
        const LoweredNest init = lowered_nest(sequence.at(0));
        const LoweredNest main = lowered_nest(sequence.at(1));
        EXPECT_EQ(init.loops, c.init_loops) << c.name;
        EXPECT_EQ(main.loops, c.main_loops) << c.name;
        ASSERT_NE(init.body, nullptr);
        ASSERT_NE(main.body, nullptr);
        EXPECT_EQ(memlets_of(*init.body), sorted(c.init_memlets)) << c.name;
        EXPECT_EQ(memlets_of(*main.body), sorted(c.main_memlets)) << c.name;
        // The lowered form has to satisfy the IR's own rules too, which comparing texts alone
        // would not show.
        t.function().validate();
    }
}

// A neutral element e satisfies op(e, x) == x for each x of the type, so a reduction can start
// from it without changing the result. Each one is asked for by type and then passed through the
// check for literals.
TEST(ReduceNode, NeutralElementsAreLiteralsOfTheirTypeAndTheCombiningStepFollowsTheType) {
    using P = PrimitiveType;
    struct Row {
        P type;
        std::string sum, max, min;
    };
    // For unsigned types 0 is already the smallest value, so max starts there just as sum does.
    // With UINT8_MAX, min(255, x) is x for each 8-bit x. Floating types start from the infinities
    // because a finite start would be wrong for input made up only of infinities: the max over
    // {-INFINITY} must stay -INFINITY.
    const std::vector<Row> rows{
        {P::Bool, "0", "false", "true"},
        {P::Int8, "0", "INT8_MIN", "INT8_MAX"},
        {P::Int16, "0", "INT16_MIN", "INT16_MAX"},
        {P::Int32, "0", "INT32_MIN", "INT32_MAX"},
        {P::Int64, "0", "INT64_MIN", "INT64_MAX"},
        {P::UInt8, "0", "0", "UINT8_MAX"},
        {P::UInt16, "0", "0", "UINT16_MAX"},
        {P::UInt32, "0", "0", "UINT32_MAX"},
        {P::UInt64, "0", "0", "UINT64_MAX"},
        {P::Int128, "0", "INT128_MIN", "INT128_MAX"},
        {P::UInt128, "0", "0", "UINT128_MAX"},
        {P::Float, "0.0", "-INFINITY", "INFINITY"},
        {P::Double, "0.0", "-INFINITY", "INFINITY"},
    };
    // The nodes stay unconnected and are not validated. The calls below need only the node and,
    // for identity, the type passed in.
    TensorFunction t;
    auto& block = t.builder.add_block(t.root());
    const std::vector<symbolic::Expression> shape = extents({4});
    auto& sum =
        t.builder.add_library_node<SumNode>(block, DebugInfo(), shape, std::vector<std::int64_t>{0}, false);
    auto& max =
        t.builder.add_library_node<MaxNode>(block, DebugInfo(), shape, std::vector<std::int64_t>{0}, false);
    auto& min =
        t.builder.add_library_node<MinNode>(block, DebugInfo(), shape, std::vector<std::int64_t>{0}, false);
    for (const Row& row : rows) {
        const std::string name = types::primitive_type_to_string(row.type);
        EXPECT_EQ(sum.identity(row.type), row.sum) << name;
        EXPECT_EQ(max.identity(row.type), row.max) << name;
        EXPECT_EQ(min.identity(row.type), row.min) << name;
        // An empty problem text means the literal is accepted for that type. This matters because
        // the lowering feeds the same text to the initialising tasklet as a constant, such as
        // '0.0' or 'INT32_MAX'.
        for (const std::string& text : {row.sum, row.max, row.min}) {
            EXPECT_EQ(data_flow::literal_problem(text, types::Scalar(row.type)), "") << name << " " << text;
        }
    }
    // The operation depends on the node alone and not on the element type. It is what the
    // reduction loops of the lowering carry and what loop_text prints as add, max or min.
    EXPECT_EQ(sum.reduction_operation(), structured_control_flow::ReductionOperation_Add);
    EXPECT_EQ(max.reduction_operation(), structured_control_flow::ReductionOperation_Max);
    EXPECT_EQ(min.reduction_operation(), structured_control_flow::ReductionOperation_Min);
}

// The node stores its axes unresolved: on two dimensions -1 means 1, but the text must still read
// [-1, 0]. Resolving them early would change the text form and the JSON form.
TEST(ReduceNode, TextCloneAndSubstitutionKeepTheAxesAsGiven) {
    TensorFunction t;
    auto& block = t.builder.add_block(t.root());
    // One extent with a symbol and one without, so that the substitution below has something to
    // change and something to leave alone.
    const std::vector<symbolic::Expression> shape{symbolic::parse("N"), symbolic::parse("8")};
    auto& sum = t.builder.add_library_node<SumNode>(block, DebugInfo(), shape,
                                                    std::vector<std::int64_t>{-1, 0}, true);
    EXPECT_EQ(sum.toStr(), "ml::Sum(shape=[N, 8], axes=[-1, 0], keep=1)");
    auto& min =
        t.builder.add_library_node<MinNode>(block, DebugInfo(), shape, std::vector<std::int64_t>{}, false);
    EXPECT_EQ(min.toStr(), "ml::Min(shape=[N, 8], axes=[], keep=0)");

    // The clone gets a new element id and otherwise the same attributes. copy holds the object and
    // cloned only borrows from it, so copy must outlive the checks.
    auto copy = min.clone(99, min.vertex(), block.dataflow());
    // The cast proves that the clone is again a MinNode and not just some node with equal
    // attributes.
    auto* cloned = dynamic_cast<MinNode*>(copy.get());
    ASSERT_NE(cloned, nullptr);
    EXPECT_EQ(cloned->element_id(), 99u);
    EXPECT_EQ(cloned->toStr(), min.toStr());

    // Substitution reaches into the extents, N becoming 2*M, and must not touch the axes, which
    // are plain integers.
    sum.replace(symbolic::symbol("N"), symbolic::parse("2*M"));
    EXPECT_EQ(sum.toStr(), "ml::Sum(shape=[2*M, 8], axes=[-1, 0], keep=1)");
    // Only M is left: N has been replaced and the extent 8 has no symbol.
    EXPECT_EQ(sum.symbols().size(), 1u);
    // Indices 0 and 1 answer for the node's two connectors. Index 2 lies past them and gives a
    // result that tests false.
    EXPECT_TRUE(bool(sum.pointer_access_type(0)));
    EXPECT_TRUE(bool(sum.pointer_access_type(1)));
    EXPECT_FALSE(bool(sum.pointer_access_type(2)));
}

// The mean becomes three steps in a row: a SumNode, an assignment of the element count, and a
// DivNode. Only one level is lowered at first, so the sum and the division can still be inspected
// as library nodes.
TEST(MeanNode, LowersIntoASumACountOfEachReducedDimensionOnceAndADivision) {
    struct Case {
        std::vector<std::int64_t> axes;
        bool keepdims;
        std::vector<long> out;
        // The product of the extents of the distinct reduced dimensions, as text.
        std::string count;
    };
    // Repeats must not count twice: {1, 1} divides by 3 and not by 9. In {-3, 0, 2} the axis -3
    // resolves to 0, which is already there, so the count is 2*4 = 8. Without axes the product is
    // empty and the count is 1.
    const std::vector<Case> cases{
        {{}, false, {2, 3, 4}, "1"},   {{-1}, false, {2, 3}, "4"},   {{-1}, true, {2, 3, 1}, "4"},
        {{2, 0}, false, {3}, "8"},     {{1, 1}, false, {2, 4}, "3"}, {{0, 1, 2}, true, {1, 1, 1}, "24"},
        {{-3, 0, 2}, false, {3}, "8"},
    };
    for (const Case& c : cases) {
        TensorFunction t;
        const std::vector<LibraryNodeFeed> feeds{y_feed(c.out, PrimitiveType::Double),
                                                 x_feed({2, 3, 4}, PrimitiveType::Double)};
        // Two equal nodes on the same feeds in one function: the second lowering must find names
        // that the first has not taken.
        auto& first = krel::testing::add_library_node_block<MeanNode>(t.builder, t.root(), feeds, DebugInfo(),
                                                                      extents({2, 3, 4}), c.axes, c.keepdims);
        auto& second = krel::testing::add_library_node_block<MeanNode>(
            t.builder, t.root(), feeds, DebugInfo(), extents({2, 3, 4}), c.axes, c.keepdims);
        t.function().validate();
        // Lowered in the order of their blocks, so k below is both the position in the root and
        // the number at the end of the count's name.
        ASSERT_EQ(expand(t, first), std::optional<bool>(true));
        ASSERT_EQ(expand(t, second), std::optional<bool>(true));
        for (std::size_t k = 0; k < 2; ++k) {
            auto& sequence = dynamic_cast<scf::Sequence&>(t.root().at(k));
            ASSERT_EQ(sequence.size(), 3u);
            auto& sum_block = dynamic_cast<scf::Block&>(sequence.at(0));
            // The cast to SumNode below accepts null, but the iterator is dereferenced first, so
            // the block must hold at least one library node.
            auto* sum = dynamic_cast<SumNode*>(*sum_block.dataflow().library_nodes().begin());
            ASSERT_NE(sum, nullptr);
            // The axes are handed on as given, repeats and negatives included. Resolving them is
            // left to the sum's own lowering.
            EXPECT_EQ(sum->axes(), c.axes);
            EXPECT_EQ(sum->keepdims(), c.keepdims);
            const auto& assignments = dynamic_cast<scf::AssignmentBlock&>(sequence.at(1)).assignments();
            ASSERT_EQ(assignments.size(), 1u);
            // Two means count into containers of their own, written outside every map.
            EXPECT_EQ(assignments.begin()->first->__str__(), "_mean_count" + std::to_string(k));
            EXPECT_EQ(assignments.begin()->second->__str__(), c.count);
            auto& division = dynamic_cast<scf::Block&>(sequence.at(2));
            auto* divide = dynamic_cast<DivNode*>(*division.dataflow().library_nodes().begin());
            ASSERT_NE(divide, nullptr);
            // The division runs over the shape of the output, such as [2, 3, 1] with keepdims,
            // because it works on the sums and not on the input.
            EXPECT_EQ(shape_text(divide->shape()), shape_text(extents(c.out)));
        }
        // Lowers the sums and divisions that the first step left in place. The result is validated
        // again as a whole.
        EXPECT_TRUE(krel::testing::expand_for_codegen(t.builder));
        t.function().validate();
    }
    // np.mean of integers is a float: refused by validation and before the lowering starts.
    TensorFunction t;
    serializer::register_default_serializers();
    // The shapes fit, since [2, 3] reduced over axis 1 gives [2], so the element type is the only
    // reason left for a refusal.
    auto& mean = krel::testing::add_library_node_block<MeanNode>(
        t.builder, t.root(), {y_feed({2}, PrimitiveType::Int32), x_feed({2, 3}, PrimitiveType::Int32)},
        DebugInfo(), extents({2, 3}), std::vector<std::int64_t>{1}, false);
    EXPECT_NE(failure_of([&] { t.function().validate(); }).find("does not support integer types"),
              std::string::npos);
    const std::string before = document_of(t);
    EXPECT_NE(failure_of([&] { expand(t, mean); }).find("does not support integer types"), std::string::npos);
    EXPECT_EQ(document_of(t), before);
}

// Writes one node of each kind, checks the entries, and then spoils a good entry one key at a time
// to see that the reader refuses it without adding a node.
TEST(ReduceSerializers, EveryReductionRoundTripsAndEveryKeyIsChecked) {
    serializer::register_default_serializers();
    TensorFunction t;
    // Declared because the shapes below use N.
    t.builder.add_container("N", types::Scalar(PrimitiveType::Int64), true);
    auto& block = t.builder.add_block(t.root());
    const std::vector<symbolic::Expression> shape{symbolic::parse("2*N"), symbolic::parse("4")};
    // The order of these calls fixes the indices used below: 0 Sum, 1 Max, 2 Mean, 3 Min, 4 Std, 5
    // Softmax. The repeated -1 shows that the axes are written without being tidied up.
    t.builder.add_library_node<SumNode>(block, DebugInfo("m.py", "f", 1, 2, 1, 9), shape,
                                        std::vector<std::int64_t>{-1, 0, -1}, true);
    t.builder.add_library_node<MaxNode>(block, DebugInfo(), shape, std::vector<std::int64_t>{}, false);
    t.builder.add_library_node<MeanNode>(block, DebugInfo(), shape, std::vector<std::int64_t>{0, -2}, true);
    t.builder.add_library_node<MinNode>(block, DebugInfo(), shape, std::vector<std::int64_t>{1}, false);
    t.builder.add_library_node<StdNode>(block, DebugInfo(), shape, std::vector<std::int64_t>{-1}, true);
    t.builder.add_library_node<SoftmaxNode>(block, DebugInfo(), shape, std::vector<std::int64_t>{1, -2},
                                            false);
    const std::vector<nlohmann::json> objects = round_tripped_library_nodes(t);
    ASSERT_EQ(objects.size(), 6u);
    EXPECT_EQ(objects[0]["code"], "ml::Sum");
    EXPECT_EQ(objects[0]["axes"], nlohmann::json({-1, 0, -1}));
    EXPECT_EQ(objects[0]["keepdims"], true);
    EXPECT_EQ(objects[0]["shape"], nlohmann::json({"2*N", "4"}));
    // No axes are written as an empty array. The key itself must stay, because the reader refuses
    // an entry without "axes".
    EXPECT_EQ(objects[1]["axes"], nlohmann::json::array());

    EXPECT_EQ(objects[2]["code"], "ml::Mean");
    EXPECT_EQ(objects[2]["axes"], nlohmann::json({0, -2}));
    EXPECT_EQ(objects[4]["code"], "ml::Std");
    EXPECT_EQ(objects[4]["keepdims"], true);
    EXPECT_EQ(objects[5]["code"], "ml::Softmax");
    EXPECT_EQ(objects[5]["axes"], nlohmann::json({1, -2}));
    EXPECT_EQ(objects[5]["keepdims"], false);
    // The Min entry, because the refusals below are read by the serializer for MinNode. Any other
    // entry would already fail on its code.
    const nlohmann::json base = objects[3];
    // Works on a copy of the base, so each refusal differs from a good entry in exactly one key.
    const auto with = [&](const char* key, const nlohmann::json& value) {
        nlohmann::json j = base;
        j[key] = value;
        return j;
    };
    const auto without = [&](const char* key) {
        nlohmann::json j = base;
        j.erase(key);
        return j;
    };
    // The start of the reader's message for a bad key. It holds the element id, so the message
    // leads back to the entry in the document.
    const std::string element = "JSON library node " + base["element_id"].dump();
    // Axes must be integers in the signed 64-bit range. 18446744073709551615 is 2^64 - 1, which a
    // plain conversion would turn into -1, a valid axis, so it has to be refused by range. For
    // keepdims a 0 is a number and not a boolean, and no conversion is accepted.
    const std::vector<std::pair<nlohmann::json, std::string>> refusals{
        {without("shape"), element + ": missing key \"shape\""},
        {without("axes"), element + ": missing key \"axes\""},
        {without("keepdims"), element + ": missing key \"keepdims\""},
        {without("debug_info"), element + ": missing key \"debug_info\""},
        {with("keepdims", 0), element},
        {with("axes", {1.5}), "\"axes\" must hold 64-bit integers"},
        {with("axes", {"1"}), "\"axes\" must hold 64-bit integers"},
        {with("axes", {18446744073709551615ull}), "\"axes\" must hold 64-bit integers"},
        {with("axes", 1), element},
        {with("shape", {"N", 4}), element},
        {with("code", "ml::Max"), "Invalid library node code"},
    };
    for (const auto& [object, failure] : refusals) {
        TensorFunction fresh;
        auto& target = fresh.builder.add_block(fresh.root());
        // Called directly and not through the registry, so the refusal of "ml::Max" comes from
        // this serializer's own check of the code.
        ReduceNodeSerializer<MinNode> serializer;
        const std::string message =
            failure_of([&] { serializer.deserialize(object, fresh.builder, target); });
        EXPECT_NE(message.find(failure), std::string::npos) << object.dump() << ": " << message;
        // A node added before the last key was checked would still be in the block here.
        EXPECT_EQ(target.dataflow().nodes().size(), 0u) << object.dump();
    }
    // Softmax keeps no reduced dimensions: its constructor refuses, and nothing stays behind.
    nlohmann::json kept = objects[5];
    // The value has the right kind, so the checks of the keys let it pass and the refusal must
    // come from building the node.
    kept["keepdims"] = true;
    TensorFunction fresh;
    auto& target = fresh.builder.add_block(fresh.root());
    ReduceNodeSerializer<SoftmaxNode> serializer;
    // Compared as a whole, since this message contains neither an element id nor a key.
    EXPECT_EQ(failure_of([&] { serializer.deserialize(kept, fresh.builder, target); }),
              "Unsupported attribute on library node: softmax");
    EXPECT_EQ(target.dataflow().nodes().size(), 0u);
}

}  // namespace
}  // namespace krel::math::tensor::tensor_testing::reductions
