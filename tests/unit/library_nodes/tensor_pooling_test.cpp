// The pooling node without compiling it: connectors, modes, pointer metadata, text and operation counts;
// the validation messages in their order (a shape without one extent per kernel axis, a stride of 0 and
// the connected tensors' shapes among them); the lowering's structure for each mode and element type (the
// identities, the combining operation, the division, the count block ahead of the maps, the Int64
// indices, the guard only with a pad that is not 0); the refusals, which leave the IR's JSON
// byte-identical; and the JSON form, read back byte-identically, with "mode" required and checked.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "blas_fixture.h"
#include "krel/ir/data_flow/pointer_access_meta.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/if_else.h"
#include "krel/serializer/json_serializer.h"
#include "krel/serializer/library_node_serializer.h"
#include "tensor_pooling_fixture.h"

namespace krel::math::tensor::tensor_testing::pooling {
namespace {

using blas::testing::failure_of;

// Climbs two parents from the node, through its dataflow graph to the block that holds it, because
// the pass replaces the whole block. The result is true when expanded and empty when the node is
// left in place. After true the node reference dangles, so callers read what they need from it
// first.
std::optional<bool> expand_pooling(PoolFunction& f, PoolingNode& node) {
    auto* block = dynamic_cast<scf::Block*>(node.get_parent().get_parent());
    return passes::expansion::expand_single_math_node(f.builder, *block, node);
}

// Registers the serializers first, since the library node in the program needs one to be written.
// The string serves as a fingerprint of the whole program: comparing it before and after shows any
// change, containers included.
std::string pooling_document(PoolFunction& f) {
    serializer::register_default_serializers();
    return serializer::JSONSerializer().serialize(f.function(), nullptr, nullptr).dump();
}

TEST(PoolingNode, ConnectorsModesMetadataTextAndClone) {
    PoolFunction f;
    PoolingNode& node = f.add(example_2d());
    // Both operands are inputs, Y included: the node receives Y as a pointer and writes through
    // it. That is why the outputs are empty and the node has to report a side effect.
    EXPECT_EQ(node.inputs(), (std::vector<std::string>{"Y", "X"}));
    EXPECT_TRUE(node.outputs().empty());
    EXPECT_TRUE(node.side_effect());
    EXPECT_TRUE(node.supports_integer_types());
    EXPECT_EQ(node.code().value(), "ml::Pooling");
    EXPECT_EQ(node.toStr(),
              "Pooling(mode=max, shape=[1, 3, 4, 4], kernel_shape=[2, 2], strides=[2, 2], pads=[], "
              "dilations=[], quant=Void)");
    // The index follows the connector order, so 0 is Y, which is written and not read, and 1 is X,
    // which is read and not written.
    for (int input = 0; input <= 1; ++input) {
        const data_flow::PointerAccessMetaHandle meta = node.pointer_access_type(input);
        ASSERT_TRUE(meta) << input;
        EXPECT_EQ(meta->may_contain_reads(), input == 1) << input;
        EXPECT_EQ(meta->may_contain_writes(), input == 0) << input;
        EXPECT_TRUE(meta->no_capture()) << input;
    }
    // An index past the last connector and a negative one both give an empty handle instead of
    // reading outside the list.
    EXPECT_FALSE(node.pointer_access_type(2));
    EXPECT_FALSE(node.pointer_access_type(-1));

    for (const PoolingMode mode : {PoolingMode::max, PoolingMode::sum, PoolingMode::avg}) {
        EXPECT_EQ(PoolingNode::string_to_mode(PoolingNode::mode_to_string(mode)), mode);
    }
    // A value outside the enumeration still prints, but the name it gets is refused by
    // string_to_mode below, so it cannot come back from text as a mode.
    EXPECT_EQ(PoolingNode::mode_to_string(static_cast<PoolingMode>(7)), "unknown");
    // Matching is exact and sensitive to case. The message repeats the rejected text, so for the
    // empty string it ends right after the colon and space.
    for (const char* text : {"MAX", "Max", "average", "", "unknown"}) {
        EXPECT_EQ(failure_of([&] { (void)PoolingNode::string_to_mode(text); }),
                  std::string("Unknown pooling mode: ") + text);
    }

    // Symbols in the shape and kernel and an empty stride list: the text has to show the lists as
    // given, with strides=[] and not a filled-in default.
    PoolingNode& average =
        f.add({{"N", "C", "H", "L"}, {"3", "K"}, {}, {"1", "0", "1", "0"}, {"2", "1"}}, PoolingMode::avg);
    // Set before cloning so that the copy has something to lose: a clone that dropped it would
    // print quant=Void, as the first node does.
    average.set_fixed_quantization(PrimitiveType::Double);
    auto& block = f.builder.add_block(f.root());
    // The copy is made for the graph of another block and takes the id passed in, 99, not that of
    // its source. Everything the text shows must be equal.
    auto copy = average.clone(99, 0, block.dataflow());
    const auto& cloned = dynamic_cast<const PoolingNode&>(*copy);
    EXPECT_EQ(cloned.toStr(), average.toStr());
    EXPECT_EQ(cloned.toStr(),
              "Pooling(mode=avg, shape=[N, C, H, L], kernel_shape=[3, K], strides=[], pads=[1, 0, "
              "1, 0], dilations=[2, 1], quant=Double)");
    EXPECT_EQ(cloned.element_id(), 99u);
}

TEST(PoolingNode, OperationCountsFollowTheMode) {
    struct Case {
        PoolGeometry geometry;
        PoolingMode mode;
        std::string flop;
    };
    // The example has 1 · 3 · 2 · 2 = 12 outputs with a window of 4. Combining 4 values takes 3
    // operations, so max and sum give 36; the average adds one division per output and gives 12 ·
    // 4 = 48. With a symbolic K that is K - 1 + 1 = K per output. In the last case (7 + 2 - 3) / 2
    // + 1 = 4 positions in 2 channels, at 2 comparisons each, make 16.
    const std::vector<Case> cases{
        // 1 · 3 · 2 · 2 outputs of 3 comparisons, or 4 additions and a division.
        {example_2d(), PoolingMode::max, "36"},
        {example_2d(), PoolingMode::sum, "36"},
        {example_2d(), PoolingMode::avg, "48"},
        {{{"N", "C", "H"}, {"K"}, {}, {}, {}}, PoolingMode::avg, "N*C*K*(1 + H - K)"},
        {{{"1", "2", "7"}, {"3"}, {"2"}, {"1", "1"}, {"1"}}, PoolingMode::max, "16"},
    };
    for (const Case& c : cases) {
        PoolFunction f;
        PoolingNode& node = f.add(c.geometry, c.mode);
        // The expected text is parsed and printed again so that both sides have the same canonical
        // order of terms; comparing with the raw string would depend on how the case was typed.
        EXPECT_EQ(node.flop()->__str__(), symbolic::parse(c.flop)->__str__()) << node.toStr();
    }
    PoolFunction f;
    // For a mode outside the enumeration the count is a symbol that carries the element id, so
    // unknown counts of different nodes stay distinct.
    PoolingNode& unknown = f.add(example_2d(), static_cast<PoolingMode>(5));
    EXPECT_EQ(unknown.flop()->__str__(), "UnknownFlops_Pool_n" + std::to_string(unknown.element_id()));
    // A geometry that validation refuses has no count, and reads nothing past its lists.
    EXPECT_EQ(f.add({{"1", "3"}, {"2", "2"}, {}, {}, {}}).flop(), symbolic::Expression());
}

TEST(PoolingNode, ValidationRefusesInTheOrderOfItsRules) {
    const PoolGeometry valid = example_2d();
    // Takes a fresh copy of the valid example and applies one edit, so a case fails for the list
    // it changes and cases do not affect one another.
    const auto changed = [&](auto edit) {
        PoolGeometry g = valid;
        edit(g);
        return g;
    };
    using krel::testing::tensor_view;
    struct Case {
        std::string name;
        PoolGeometry geometry;
        std::string message;  // empty: valid
        OperandTypes types_of = {};
        PrimitiveType type = PrimitiveType::Float;
    };
    // Where a case breaks several rules, its message fixes which is checked first: the empty
    // kernel also has strides, pads and dilations that do not fit, yet the kernel is reported. The
    // Y cases rest on the output extent (4 - 2) / 2 + 1 = 2. The strided X view has strides twice
    // the packed ones and an offset, which is valid because its extents agree.
    const std::vector<Case> cases{
        {"the example", valid, ""},
        {"integers", valid, "", {}, PrimitiveType::Int32},
        {"Booleans", valid, "", {}, PrimitiveType::Bool},
        {"empty strides, pads and dilations", {{"N", "C", "H", "L"}, {"2", "2"}, {}, {}, {}}, ""},
        {"an empty kernel before inconsistent lists",
         {{"1", "3", "4"}, {}, {"1", "1"}, {"1"}, {"1", "1", "1"}},
         "PoolingNode kernel_shape cannot be empty"},
        {"one stride for two axes", changed([](PoolGeometry& g) { g.strides = {"2"}; }),
         "PoolingNode strides must match kernel spatial dimensions"},
        {"two pads for two axes", changed([](PoolGeometry& g) {
             g.pads = {"1", "1"};
         }),
         "PoolingNode pads must have 2 * spatial dimensions"},
        {"three dilations", changed([](PoolGeometry& g) {
             g.dilations = {"1", "1", "1"};
         }),
         "PoolingNode dilations must match kernel spatial dimensions"},
        {"a shape without one spatial axis", changed([](PoolGeometry& g) { g.shape.pop_back(); }),
         "PoolingNode shape must match kernel spatial dimensions + 2"},
        {"a shape with a third spatial axis", changed([](PoolGeometry& g) { g.shape.push_back("4"); }),
         "PoolingNode shape must match kernel spatial dimensions + 2"},
        {"a stride of 0", changed([](PoolGeometry& g) {
             g.strides = {"2", "0"};
         }),
         "PoolingNode strides must be at least 1, not 0"},
        {"a symbolic stride", changed([](PoolGeometry& g) {
             // H cannot be shown to be 0 here, so validation lets it pass; the rule refuses a
             // stride that is known to be below 1.
             g.strides = {"2", "H"};
         }),
         ""},
        {"an X of another shape",
         valid,
         "X tensor shape must match shape: Given: 5 Expected shape: 4",
         {{"X", tensor_view(PrimitiveType::Float, {1, 3, 4, 5})}}},
        {"a Y of the input's shape",
         valid,
         "Y tensor shape must match shape: Given: 4 Expected shape: 2",
         {{"Y", tensor_view(PrimitiveType::Float, {1, 3, 4, 4})}}},
        {"a Y without the batch",
         valid,
         "Y tensor shape must match node shape dims: Given: 3 Required: 4",
         {{"Y", tensor_view(PrimitiveType::Float, {3, 2, 2})}}},
        {"a Y that is no tensor",
         valid,
         "input Y must be a tensor, not ",
         {{"Y", krel::testing::shared_type(types::Pointer(types::Scalar(PrimitiveType::Float)))}}},
        {"a strided X view of the right shape",
         valid,
         "",
         {{"X", tensor_view(PrimitiveType::Float, {1, 3, 4, 4}, {96, 32, 8, 1}, 3)}}},
    };
    for (const Case& c : cases) {
        PoolFunction f(c.type);
        PoolingNode& node = f.add(c.geometry, PoolingMode::avg, c.types_of);
        // An empty message means that nothing was thrown, which is how the valid cases are told
        // apart.
        const std::string message = failure_of([&] { node.validate(f.function()); });
        if (c.message.empty()) {
            EXPECT_EQ(message, "") << c.name;
        } else {
            // Looks for a part of the message, since some cases give just its beginning, such as
            // the one that ends before the name of the refused type.
            EXPECT_NE(message.find(c.message), std::string::npos) << c.name << ": " << message;
        }
    }
    // The static operand_shapes applies the shape rule itself, without a node. With one extent
    // there is no batch and channel pair to copy, so it has to refuse before indexing the shape.
    EXPECT_EQ(failure_of([&] {
                  (void)PoolingNode::operand_shapes(
                      geometry_of(changed([](PoolGeometry& g) { g.shape = {"1"}; })));
              }),
              "PoolingNode shape must match kernel spatial dimensions + 2");
}

// ---- The lowering ----

// The maps from the sequence's first map down, the child of the innermost and what follows it.
struct PoolNest {
    std::vector<scf::Map*> maps;
    // Stays null when the starting child is not a map; otherwise it is the body of the innermost
    // map found.
    scf::Sequence* body = nullptr;
};

// Starts at the given child of the sequence, because an average has its count block ahead of the
// maps and its nest begins at 1.
PoolNest pool_nest(scf::Sequence& sequence, std::size_t first) {
    PoolNest nest;
    scf::ControlFlowNode* node = &sequence.at(first);
    while (auto* map = dynamic_cast<scf::Map*>(node)) {
        nest.maps.push_back(map);
        EXPECT_EQ(map->schedule_type().value(), "SEQUENTIAL");
        nest.body = &map->root();
        // Goes down only through a body with a single child. The innermost body has three
        // (initialisation, window loops, finish), so the walk ends there and nest.body points at
        // it.
        node = map->root().size() == 1 ? &map->root().at(0) : nullptr;
    }
    return nest;
}

// Gives the upper bound as text, such as "n0 < 1"; the start and the step of the loop are not part
// of it.
std::string loop_text(const scf::StructuredLoop& loop) {
    return loop.condition()->__str__();
}

// Returns the first match in the graph's own order, or null without one. The result is unambiguous
// only where the block holds a single node of that type, as the initialisation holds one constant.
template <class Node> const Node* first_node_of(const scf::Block& block) {
    for (const data_flow::DataFlowNode& node : block.dataflow().nodes()) {
        if (const auto* found = dynamic_cast<const Node*>(&node)) {
            return found;
        }
    }
    return nullptr;
}

std::string pooling_code_name(data_flow::TaskletCode code) {
    using data_flow::TaskletCode;
    const std::vector<std::pair<TaskletCode, const char*>> names{
        {TaskletCode::assign, "assign"},     {TaskletCode::fp_add, "fp_add"},
        {TaskletCode::fp_div, "fp_div"},     {TaskletCode::int_add, "int_add"},
        {TaskletCode::int_sdiv, "int_sdiv"}, {TaskletCode::int_udiv, "int_udiv"},
        {TaskletCode::int_smax, "int_smax"}, {TaskletCode::int_umax, "int_umax"}};
    for (const auto& [known, name] : names) {
        if (known == code) {
            return name;
        }
    }
    // A code that is not in the table gets this text instead of a throw, so an unexpected lowering
    // shows up as a failed comparison with the case's name.
    return "another code";
}

// The codes of the block's tasklets in the order of their names, or the C-math node's function.
std::string operation_of(const scf::Block& block) {
    // Tasklets take precedence. A block without one is expected to hold a C-math library node, as
    // the floating-point maximum does, and the first such node is read at the end.
    if (first_node_of<data_flow::Tasklet>(block) != nullptr) {
        std::vector<std::string> codes;
        for (const data_flow::DataFlowNode& node : block.dataflow().nodes()) {
            if (const auto* tasklet = dynamic_cast<const data_flow::Tasklet*>(&node)) {
                codes.push_back(pooling_code_name(tasklet->code()));
            }
        }
        std::string text;
        // Sorted so that the text does not depend on the order of the nodes in the graph: the
        // finish of an average reads "assign fp_div" either way.
        for (const std::string& code : sorted(codes)) {
            text += (text.empty() ? "" : " ") + code;
        }
        return text;
    }
    return dynamic_cast<const cmath::CMathNode*>(*block.dataflow().library_nodes().begin())->name();
}

TEST(PoolingExpansion, TheExampleBecomesMapsAroundTheAccumulatorAndTheWindowLoops) {
    PoolFunction f;
    PoolingNode& node = f.add(example_2d());
    // An ASSERT, because the casts below rely on the block having been replaced. The node must not
    // be used from here on.
    ASSERT_EQ(expand_pooling(f, node), std::optional<bool>(true));
    // The expansion puts a sequence at the position where the node's block stood, so the same
    // index 0 now yields a Sequence.
    auto& sequence = dynamic_cast<scf::Sequence&>(f.root().at(0));
    // The maximum needs no divisor, so the map nest is the sequence's only child.
    ASSERT_EQ(sequence.size(), 1u);
    const PoolNest nest = pool_nest(sequence, 0);
    ASSERT_EQ(nest.maps.size(), 4u);
    EXPECT_EQ(loop_text(*nest.maps[0]), "n0 < 1");
    EXPECT_EQ(loop_text(*nest.maps[1]), "c0 < 3");
    EXPECT_EQ(loop_text(*nest.maps[2]), "od00 < 2");
    EXPECT_EQ(loop_text(*nest.maps[3]), "od10 < 2");
    for (const char* index : {"n0", "c0", "od00", "od10", "k00", "k10"}) {
        EXPECT_EQ(f.function().type(index).primitive_type(), PrimitiveType::Int64) << index;
    }
    scf::Sequence& body = *nest.body;
    // The order matters: the accumulator is reset inside the innermost map, then filled by the
    // window loops, then stored. A reset outside the maps would carry one output's value into the
    // next.
    ASSERT_EQ(body.size(), 3u);
    const auto& init = dynamic_cast<const scf::Block&>(body.at(0));
    // The identity of the maximum. Starting from 0 would give 0 for a window that holds only
    // negative values.
    EXPECT_EQ(first_node_of<data_flow::ConstantNode>(init)->data(), "-INFINITY");
    EXPECT_EQ(memlets_of(init),
              (std::vector<std::string>{"'-INFINITY' -> tasklet._in [] : Scalar(Float)",
                                        "tasklet._out -> _pool_accum0 [] : Scalar(Float)"}));
    // The window loops are reductions, not maps: their iterations all update the same accumulator,
    // and the declared operation and container say so.
    auto& outer = dynamic_cast<scf::Reduce&>(body.at(1));
    EXPECT_EQ(loop_text(outer), "k00 < 2");
    ASSERT_EQ(outer.reductions().size(), 1u);
    EXPECT_EQ(outer.reductions()[0].op, scf::ReductionOperation_Max);
    EXPECT_EQ(outer.reductions()[0].container, "_pool_accum0");
    auto& inner = dynamic_cast<scf::Reduce&>(outer.root().at(0));
    EXPECT_EQ(loop_text(inner), "k10 < 2");
    ASSERT_EQ(inner.root().size(), 1u);
    // No pads, no guard: the accumulate block sits in the innermost window loop.
    const auto& accumulate = dynamic_cast<const scf::Block&>(inner.root().at(0));
    EXPECT_EQ(operation_of(accumulate), "fmaxf");
    // The read index is the window index plus stride times output index. The last one, k00 = 1 and
    // od00 = 1, gives 1 + 2 · 1 = 3, the last row of the 4, so without pads nothing leaves X.
    EXPECT_EQ(memlets_of(accumulate),
              (std::vector<std::string>{
                  "X -> fmaxf._in1 [n0, c0, k00 + 2*od00, k10 + 2*od10] : " +
                      types::Tensor(types::Scalar(PrimitiveType::Float), extents({1, 3, 4, 4})).print(),
                  "_pool_accum0 -> fmaxf._in2 [] : Scalar(Float)",
                  "fmaxf._out -> _pool_accum0 [] : Scalar(Float)"}));
    // Y is written here, once per output element and outside the window loops; the partial results
    // stay in the accumulator.
    const auto& finish = dynamic_cast<const scf::Block&>(body.at(2));
    EXPECT_EQ(memlets_of(finish),
              (std::vector<std::string>{
                  "_pool_accum0 -> tasklet._in [] : Scalar(Float)",
                  "tasklet._out -> Y [n0, c0, od00, od10] : " +
                      types::Tensor(types::Scalar(PrimitiveType::Float), extents({1, 3, 2, 2})).print()}));
    f.function().validate();
}

TEST(PoolingExpansion, OnlyAPadThatIsNotZeroBuildsTheGuardAndItCoversEveryAxis) {
    struct Case {
        std::vector<std::string> pads;
        std::string guard;  // empty: none
        std::string read;
    };
    // With a pad of 1 on both sides there are (4 + 2 - 2) / 2 + 1 = 3 outputs per axis, and -1 +
    // k00 + 2*od00 runs from -1 to 4. Both ends lie outside X, which is why the guard tests 0 <=
    // index and index < 4 on each axis.
    const std::vector<Case> cases{
        {{"1", "1", "1", "1"},
         "And(0 <= -1 + k00 + 2*od00, 0 <= -1 + k10 + 2*od10, -1 + k00 + 2*od00 < 4, -1 + k10 + 2*od10 < 4)",
         "-1 + k00 + 2*od00, -1 + k10 + 2*od10"},
        {{"0", "0", "0", "0"}, "", "k00 + 2*od00, k10 + 2*od10"},
        // A symbolic pad may be 0 or not: guarded, and the axis without pads too.
        {{"H", "0", "0", "0"},
         "And(0 <= k10 + 2*od10, 0 <= -H + k00 + 2*od00, k10 + 2*od10 < 4, -H + k00 + 2*od00 < 4)",
         "-H + k00 + 2*od00, k10 + 2*od10"},
    };
    for (const Case& c : cases) {
        PoolFunction f;
        PoolGeometry g = example_2d();
        g.pads = c.pads;
        PoolingNode& node = f.add(g, PoolingMode::sum);
        ASSERT_EQ(expand_pooling(f, node), std::optional<bool>(true));
        auto& sequence = dynamic_cast<scf::Sequence&>(f.root().at(0));
        const PoolNest nest = pool_nest(sequence, 0);
        // The child at 1 of the innermost map's body is the outer window loop, and its single
        // child is the inner one.
        auto& inner = dynamic_cast<scf::Reduce&>(dynamic_cast<scf::Reduce&>(nest.body->at(1)).root().at(0));
        // Null when a guard stands between the window loop and the block; the branch below then
        // takes the block from inside it.
        const scf::Block* accumulate = dynamic_cast<const scf::Block*>(&inner.root().at(0));
        if (c.guard.empty()) {
            ASSERT_NE(accumulate, nullptr);
        } else {
            auto& guard = dynamic_cast<scf::IfElse&>(inner.root().at(0));
            // One branch and no else: a position in the padding leaves the accumulator as it is,
            // so it adds nothing to a sum.
            ASSERT_EQ(guard.size(), 1u);
            const std::string condition = guard.at(0).second->__str__();
            EXPECT_EQ(condition, c.guard);
            accumulate = &dynamic_cast<const scf::Block&>(guard.at(0).first.at(0));
        }
        bool found = false;
        for (const std::string& line : memlets_of(*accumulate)) {
            // The sum combines with a tasklet, hence the connector _in1. The line has to begin
            // with this text; the tensor type after the index is left open.
            found = found || line.find("X -> tasklet._in1 [n0, c0, " + c.read + "]") == 0;
        }
        EXPECT_TRUE(found) << c.read << "\n" << memlets_of(*accumulate)[0];
        f.function().validate();
    }
}

TEST(PoolingExpansion, EachModeAndElementTypeHasItsIdentityCombiningOperationAndFinish) {
    struct Case {
        PoolingMode mode;
        PrimitiveType type;
        std::string identity, combine, finish;
    };
    using P = PrimitiveType;
    // The identity for a maximum is the lowest value of the type: the signed minimum for signed
    // integers, 0 for unsigned ones and Booleans. With 0 for Int8, a window of -5 and -3 would
    // give 0 instead of -3. Sums and averages start at zero, written "0.0" for floating point.
    const std::vector<Case> cases{
        {PoolingMode::max, P::Float, "-INFINITY", "fmaxf", "assign"},
        {PoolingMode::max, P::Int8, "INT8_MIN", "int_smax", "assign"},
        {PoolingMode::max, P::Int16, "INT16_MIN", "int_smax", "assign"},
        {PoolingMode::max, P::Int32, "INT32_MIN", "int_smax", "assign"},
        {PoolingMode::max, P::Int64, "INT64_MIN", "int_smax", "assign"},
        {PoolingMode::max, P::Int128, "INT128_MIN", "int_smax", "assign"},
        {PoolingMode::max, P::UInt8, "0", "int_umax", "assign"},
        {PoolingMode::max, P::UInt128, "0", "int_umax", "assign"},
        {PoolingMode::max, P::Bool, "0", "int_umax", "assign"},
        {PoolingMode::sum, P::Int32, "0", "int_add", "assign"},
        {PoolingMode::sum, P::Double, "0.0", "fp_add", "assign"},
        {PoolingMode::avg, P::Double, "0.0", "fp_add", "assign fp_div"},
        {PoolingMode::avg, P::Int64, "0", "int_add", "assign int_sdiv"},
        // Unsigned and Boolean sums divide unsigned: a sum with its top bit set is no negative number.
        {PoolingMode::avg, P::UInt8, "0", "int_add", "assign int_udiv"},
        {PoolingMode::avg, P::UInt64, "0", "int_add", "assign int_udiv"},
        {PoolingMode::avg, P::Bool, "0", "int_add", "assign int_udiv"},
    };
    for (const Case& c : cases) {
        const std::string name =
            PoolingNode::mode_to_string(c.mode) + " " + types::primitive_type_to_string(c.type);
        PoolFunction f(c.type);
        PoolingNode& node = f.add(example_2d(), c.mode);
        ASSERT_EQ(expand_pooling(f, node), std::optional<bool>(true)) << name;
        auto& sequence = dynamic_cast<scf::Sequence&>(f.root().at(0));
        // An average has its count block at 0, which moves the nest to 1; the size check below
        // makes sure that the other modes have no such block.
        const std::size_t first = c.mode == PoolingMode::avg ? 1 : 0;
        ASSERT_EQ(sequence.size(), first + 1) << name;
        const PoolNest nest = pool_nest(sequence, first);
        scf::Sequence& body = *nest.body;
        EXPECT_EQ(first_node_of<data_flow::ConstantNode>(dynamic_cast<const scf::Block&>(body.at(0)))->data(),
                  c.identity)
            << name;
        auto& outer = dynamic_cast<scf::Reduce&>(body.at(1));
        // An average reduces with addition just as a sum does; the two differ in the count block
        // and in the finish.
        EXPECT_EQ(outer.reductions()[0].op,
                  c.mode == PoolingMode::max ? scf::ReductionOperation_Max : scf::ReductionOperation_Add)
            << name;
        // The example has no pads, so the block is the direct child of the inner loop and can be
        // cast without looking for a guard.
        const auto& accumulate =
            dynamic_cast<const scf::Block&>(dynamic_cast<scf::Reduce&>(outer.root().at(0)).root().at(0));
        EXPECT_EQ(operation_of(accumulate), c.combine) << name;
        // For an average two codes are expected in the one block: the assign that converts the
        // count to the element type, and the division.
        EXPECT_EQ(operation_of(dynamic_cast<const scf::Block&>(body.at(2))), c.finish) << name;
        // The accumulator has the element type itself and not a wider one, so integer sums are
        // formed in the type of X.
        EXPECT_EQ(f.function().type("_pool_accum0").primitive_type(), c.type) << name;
        f.function().validate();
    }
}

TEST(PoolingExpansion, TheAverageCountsItsWindowOnceAheadOfTheMapsAndConvertsItInTheFinish) {
    // The count is the product of the kernel extents, whatever the pads: with 3 × 3 and a pad of 1
    // a corner window meets 4 elements of X and is still divided by 9. A symbolic extent leaves an
    // expression, 3*K.
    for (const auto& [kernel, count] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"3", "3"}, "9"}, {{"K", "3"}, "3*K"}}) {
        PoolFunction f(PrimitiveType::Double);
        PoolingNode& node =
            f.add({{"1", "2", "6", "6"}, kernel, {}, {"1", "1", "1", "1"}, {}}, PoolingMode::avg);
        // The node is gone once expanded.
        const std::string output = types::Tensor(types::Scalar(PrimitiveType::Double),
                                                 PoolingNode::operand_shapes(node.geometry())[0])
                                       .print();
        ASSERT_EQ(expand_pooling(f, node), std::optional<bool>(true));
        auto& sequence = dynamic_cast<scf::Sequence&>(f.root().at(0));
        ASSERT_EQ(sequence.size(), 2u);
        const auto& counted = dynamic_cast<const scf::AssignmentBlock&>(sequence.at(0));
        ASSERT_EQ(counted.size(), 1u);
        EXPECT_EQ(counted.assignments().begin()->first->__str__(), "_pool_count0");
        EXPECT_EQ(counted.assignments().begin()->second->__str__(), count);
        // The count is an integer, since it is assigned from a symbolic expression, while the
        // divisor has the element type, so that both operands of the division agree.
        EXPECT_EQ(f.function().type("_pool_count0").primitive_type(), PrimitiveType::Int64);
        EXPECT_EQ(f.function().type("_pool_divisor0").primitive_type(), PrimitiveType::Double);
        const PoolNest nest = pool_nest(sequence, 1);
        // Two tasklets share the finish block: one copies the count into the divisor, the other
        // divides the accumulator by it and stores into Y. The expected lines are sorted to match
        // the order in which memlets_of gives them.
        EXPECT_EQ(memlets_of(dynamic_cast<const scf::Block&>(nest.body->at(2))),
                  sorted({"_pool_count0 -> tasklet._in [] : Scalar(Int64)",
                          "tasklet._out -> _pool_divisor0 [] : Scalar(Double)",
                          "_pool_accum0 -> tasklet._in1 [] : Scalar(Double)",
                          "_pool_divisor0 -> tasklet._in2 [] : Scalar(Double)",
                          "tasklet._out -> Y [n0, c0, od00, od10] : " + output}));
        f.function().validate();
    }
}

TEST(PoolingExpansion, RefusalsLeaveTheProgramAsItWas) {
    using krel::testing::tensor_view;
    struct Case {
        std::string name;
        PoolGeometry geometry;
        OperandTypes types_of;
        std::vector<std::string> left_out;
        std::string message;  // empty: refused through the context
    };
    const PoolGeometry g = example_2d();
    // Two ways to be refused: an open connector, an unusable geometry or an operand that is no
    // tensor gives an empty result without an exception, while a tensor whose extents disagree
    // with the node throws the validation message.
    const std::vector<Case> cases{
        {"no Y", g, {}, {"Y"}, ""},
        {"no X", g, {}, {"X"}, ""},
        {"an empty kernel", {{"1", "3"}, {}, {}, {}, {}}, {}, {}, ""},
        {"a shape without one spatial axis", {{"1", "3", "4"}, {"2", "2"}, {}, {}, {}}, {}, {}, ""},
        {"a stride of 0", {{"1", "3", "4", "4"}, {"2", "2"}, {"0", "1"}, {}, {}}, {}, {}, ""},
        {"a Y that is no tensor",
         g,
         {{"Y", krel::testing::shared_type(types::Pointer(types::Scalar(PrimitiveType::Float)))}},
         {},
         ""},
        {"an X of another shape",
         g,
         {{"X", tensor_view(PrimitiveType::Float, {1, 3, 5, 4})}},
         {},
         "X tensor shape must match shape: Given: 5 Expected shape: 4"},
        {"a Y of the input's extents",
         g,
         {{"Y", tensor_view(PrimitiveType::Float, {1, 3, 4, 4})}},
         {},
         "Y tensor shape must match shape: Given: 4 Expected shape: 2"},
    };
    for (const Case& c : cases) {
        PoolFunction f;
        // The average adds the most to a program (a count, a divisor and an assignment block), so
        // a refusal that came after some of it was built would show in the document.
        PoolingNode& node = f.add(c.geometry, PoolingMode::avg, c.types_of, c.left_out);
        const std::string before = pooling_document(f);
        std::optional<bool> result;
        const std::string message = failure_of([&] { result = expand_pooling(f, node); });
        if (c.message.empty()) {
            EXPECT_EQ(message, "") << c.name;
            EXPECT_EQ(result, std::nullopt) << c.name;
        } else {
            EXPECT_NE(message.find(c.message), std::string::npos) << c.name << ": " << message;
        }
        // Checked for both kinds of refusal: a throw, too, must come before the first change to
        // the program.
        EXPECT_EQ(pooling_document(f), before) << c.name;
    }
    // Lists shorter than the kernel, which validation refuses, take their defaults axis by axis.
    PoolFunction f;
    // One stride for two axes: the first axis takes 2 and the second its default. The node's
    // validate would refuse this list, so a successful expansion does not show that a node is
    // valid.
    PoolingNode& node = f.add({{"1", "3", "4", "4"}, {"2", "2"}, {"2"}, {}, {"1"}});
    EXPECT_EQ(expand_pooling(f, node), std::optional<bool>(true));
}

// ---- JSON ----

TEST(PoolingNodeSerializer, ARoundTripKeepsEveryFieldAndFixesTheEffectiveQuantization) {
    // The nodes are created with quantization Void and operands of Double. What is written is the
    // effective type, so result_quant and the node read back name Double.
    PoolFunction f(PrimitiveType::Double);
    const DebugInfo info("model.py", "forward", 3, 4, 3, 40);
    // The lists hold unequal values, such as pads 1, 0, 1, 2, so that swapped fields or a changed
    // order would show in the text.
    f.add({{"N", "C", "H", "L"}, {"3", "K"}, {"2", "1"}, {"1", "0", "1", "2"}, {"1", "2"}}, PoolingMode::avg,
          {}, {}, info);
    // Its pads and dilations are empty, and they have to be written as empty arrays, not left out.
    f.add(example_2d(), PoolingMode::sum);
    const std::string first = pooling_document(f);
    const auto read = serializer::JSONSerializer().deserialize(nlohmann::json::parse(first));
    // Reading and writing again must give the same bytes, which covers fields that have no check
    // of their own below.
    EXPECT_EQ(serializer::JSONSerializer().serialize(*read, nullptr, nullptr).dump(), first);
    std::vector<nlohmann::json> nodes;
    for_each_library_node(nlohmann::json::parse(first), [&](const nlohmann::json& j) { nodes.push_back(j); });
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0]["code"], "ml::Pooling");
    EXPECT_EQ(nodes[0]["mode"], "avg");
    EXPECT_EQ(nodes[0]["kernel_shape"], nlohmann::json({"3", "K"}));
    EXPECT_EQ(nodes[0]["result_quant"], 15);
    EXPECT_EQ(nodes[1]["mode"], "sum");
    EXPECT_EQ(nodes[1]["pads"], nlohmann::json::array());
    // The first block of the program read back holds the first node added, the average; its debug
    // information has to survive as well.
    const auto& block = dynamic_cast<const structured_control_flow::Block&>(read->root().at(0));
    const auto& node = dynamic_cast<const PoolingNode&>(**block.dataflow().library_nodes().begin());
    EXPECT_EQ(node.mode(), PoolingMode::avg);
    EXPECT_EQ(node.fixed_quantization(), PrimitiveType::Double);
    EXPECT_EQ(node.debug_info().start_line(), 3u);
    EXPECT_EQ(node.toStr(),
              "Pooling(mode=avg, shape=[N, C, H, L], kernel_shape=[3, K], strides=[2, 1], pads=[1, 0, "
              "1, 2], dilations=[1, 2], quant=Double)");
}

TEST(PoolingNodeSerializer, ModeAndEveryRequiredKeyAreCheckedBeforeTheBlockChanges) {
    nlohmann::json debug_info;
    // Built by the serializer itself so that the object has the form the reader expects, and a
    // case fails only for the key it changes.
    serializer::JSONSerializer().debug_info_to_json(debug_info, DebugInfo("k.py", "f", 1, 2, 3, 4));
    // Leaves out strides, pads and dilations: these are optional and read as empty lists, as the
    // text of the "every key" case shows. The result_quant of 14 reads back as Float.
    const nlohmann::json base = {{"type", "library_node"},   {"element_id", 7},   {"code", "ml::Pooling"},
                                 {"debug_info", debug_info}, {"mode", "max"},     {"shape", {"N", "3", "8"}},
                                 {"kernel_shape", {"3"}},    {"result_quant", 14}};
    // Each helper edits a copy, so base stays complete for the other cases.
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
    struct Case {
        std::string name;
        nlohmann::json object;
        std::string failure;  // a part of the message; empty: read
    };
    // The messages name the element id, 7, where the object has one; the array in the last case
    // has none, so only the general beginning is expected. Extents must be strings, which is why
    // the number 3 in the shape is refused although "3" is valid.
    const std::vector<Case> cases{
        {"every key", base, ""},
        {"no mode", without("mode"), "JSON library node 7: missing key \"mode\""},
        {"a mode given as a number", with("mode", 0), "\"mode\" must be a string"},
        {"a mode in capitals", with("mode", "MAX"), "Unknown pooling mode: MAX"},
        {"no kernel_shape", without("kernel_shape"), "JSON library node 7: missing key \"kernel_shape\""},
        {"no debug_info", without("debug_info"), "JSON library node 7: missing key \"debug_info\""},
        {"a number in the shape", with("shape", {"N", 3}), "JSON library node 7"},
        {"no object", nlohmann::json::array({1}), "JSON library node"},
    };
    for (const Case& c : cases) {
        PoolFunction f;
        auto& block = f.builder.add_block(f.root());
        // Called directly, not through the registry, so the case tests this reader alone on a
        // block that starts out empty.
        PoolingNodeSerializer serializer;
        const std::string message = failure_of([&] { serializer.deserialize(c.object, f.builder, block); });
        if (!c.failure.empty()) {
            EXPECT_NE(message.find(c.failure), std::string::npos) << c.name << ": " << message;
            // A refused object must leave the block without nodes, so all checks have to come
            // before the node is added.
            EXPECT_EQ(block.dataflow().nodes().size(), 0u) << c.name;
            continue;
        }
        ASSERT_EQ(message, "") << c.name;
        const auto& node = dynamic_cast<const PoolingNode&>(**block.dataflow().library_nodes().begin());
        EXPECT_EQ(node.toStr(), "Pooling(mode=max, shape=[N, 3, 8], kernel_shape=[3], strides=[], pads=[], "
                                "dilations=[], quant=Float)");
        EXPECT_EQ(node.implementation_type().value(), "");
    }
    // Documents find their reader by the code string; after registration "ml::Pooling" has to lead
    // to one.
    serializer::register_default_serializers();
    EXPECT_TRUE(bool(
        serializer::LibraryNodeSerializerRegistry::instance().get_library_node_serializer("ml::Pooling")));
}

}  // namespace
}  // namespace krel::math::tensor::tensor_testing::pooling
