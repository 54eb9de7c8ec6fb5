// The shape of the element-wise lowering: the body each binary node chooses per element-type class, the
// loop nest (fresh UInt64 indices, "SEQUENTIAL" maps from 0 below each extent), the memlets of the inner
// block (operand A on the body's first input, B on its second, one copy of a source that feeds both,
// scalars without a subset, every tensor through its own type), the empty shape, and the refusals: a hook
// that refuses before the replacement leaves the node, one that fails after it leaves the IR as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "krel/ir/data_flow/constant_node.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/library_nodes/cmath/cmath_node.h"
#include "krel/library_nodes/math_node.h"
#include "krel/serializer/json_serializer.h"
#include "krel/serializer/library_node_serializer.h"
#include "tensor_fixture.h"

namespace krel::math::tensor::tensor_testing::expansion {
namespace {

namespace scf = structured_control_flow;
using data_flow::TaskletCode;
using krel::testing::LibraryNodeFeed;
using krel::testing::shared_type;
using krel::testing::tensor_view;
using symbolic::parse;

// Gives only a type and a shape, so the view takes tensor_view's defaults for everything else.
// Operands that need another view, a plain scalar type or a literal are written out as braced
// feeds in the tests.
LibraryNodeFeed feed(const char* connector, const std::string& data, PrimitiveType type,
                     const std::vector<long>& shape) {
    return {connector, data, tensor_view(type, shape)};
}

// Selects which column of a Case is compared: the tasklet's code or the C-math node's function.
enum class Body { tasklet, cmath };

// C, A and B all view the same container X with one type, so a row varies nothing but the
// operation and the element type. The extent is the symbol N here, where the other tests use
// literal extents.
TEST(ElementWiseExpansion, EachBinaryNodeChoosesItsBodyByTheElementTypeOfA) {
    struct Case {
        std::string op;
        PrimitiveType type;
        Body body;
        // Rows that expect a C-math node hold assign here as a filler that is not compared.
        TaskletCode code;               // for a tasklet
        // Tasklet rows hold pow here as a filler; the value counts only where body is Body::cmath.
        cmath::CMathFunction function;  // for a C-math node
    };
    using F = cmath::CMathFunction;
    using P = PrimitiveType;
    // Signedness matters for division, maximum and minimum: Int32 division gives int_sdiv, while
    // UInt16 and Bool give int_udiv. The add, sub and mul rows expect one integer code whatever
    // the sign, so UInt8 still gives int_mul. Floating-point maximum and minimum become calls to
    // fmax and fmin, and the pow rows expect a call as well.
    const std::vector<Case> cases{
        {"add", P::Int32, Body::tasklet, TaskletCode::int_add, F::pow},
        {"add", P::Float, Body::tasklet, TaskletCode::fp_add, F::pow},
        {"sub", P::Int64, Body::tasklet, TaskletCode::int_sub, F::pow},
        {"sub", P::Double, Body::tasklet, TaskletCode::fp_sub, F::pow},
        {"mul", P::UInt8, Body::tasklet, TaskletCode::int_mul, F::pow},
        {"mul", P::Float, Body::tasklet, TaskletCode::fp_mul, F::pow},
        {"div", P::Int32, Body::tasklet, TaskletCode::int_sdiv, F::pow},
        {"div", P::UInt16, Body::tasklet, TaskletCode::int_udiv, F::pow},
        {"div", P::Bool, Body::tasklet, TaskletCode::int_udiv, F::pow},
        {"div", P::Double, Body::tasklet, TaskletCode::fp_div, F::pow},
        {"maximum", P::Int8, Body::tasklet, TaskletCode::int_smax, F::pow},
        {"maximum", P::Bool, Body::tasklet, TaskletCode::int_umax, F::pow},
        {"maximum", P::Float, Body::cmath, TaskletCode::assign, F::fmax},
        {"minimum", P::Int32, Body::tasklet, TaskletCode::int_smin, F::pow},
        {"minimum", P::UInt16, Body::tasklet, TaskletCode::int_umin, F::pow},
        {"minimum", P::Double, Body::cmath, TaskletCode::assign, F::fmin},
        {"pow", P::Half, Body::cmath, TaskletCode::assign, F::pow},
        {"pow", P::Double, Body::cmath, TaskletCode::assign, F::pow},
    };
    // Put on every node under test so that the checks below can tell what the body inherits: a
    // C-math node carries this file name and start line, a tasklet has no debug info at all.
    const DebugInfo located("ops.py", "kernel", 3, 1, 3, 9);
    for (const Case& c : cases) {
        const std::string label = c.op + " " + types::primitive_type_to_string(c.type);
        // A new function per row lets X be declared again with another element type, and makes the
        // first fresh index _i0 each time, which the expected memlets rely on.
        TensorFunction t;
        t.builder.add_container("X", types::Pointer(types::Scalar(c.type)), true);
        t.builder.add_container("N", types::Scalar(PrimitiveType::Int64), true);
        const std::vector<symbolic::Expression> shape{parse("N")};
        const auto view = std::make_shared<types::Tensor>(types::Scalar(c.type), shape);
        const std::vector<LibraryNodeFeed> feeds{{"C", "X", view}, {"A", "X", view}, {"B", "X", view}};
        // The argument is a null pointer used for its static type alone and never dereferenced.
        // Returning the common base by reference gives all branches of the conditional below one
        // type.
        auto add = [&](auto* tag) -> ElementWiseDataflowTensorNode& {
            using Node = std::remove_pointer_t<decltype(tag)>;
            return krel::testing::add_library_node_block<Node>(t.builder, t.root(), feeds, located, shape,
                                                               PrimitiveType::Void,
                                                               data_flow::ImplementationType_NONE);
        };
        // The last branch takes every name not matched before it, so a row for a new operation
        // needs a branch of its own or it would build a PowNode.
        ElementWiseDataflowTensorNode& node = c.op == "add"       ? add(static_cast<AddNode*>(nullptr))
                                              : c.op == "sub"     ? add(static_cast<SubNode*>(nullptr))
                                              : c.op == "mul"     ? add(static_cast<MulNode*>(nullptr))
                                              : c.op == "div"     ? add(static_cast<DivNode*>(nullptr))
                                              : c.op == "maximum" ? add(static_cast<MaximumNode*>(nullptr))
                                              : c.op == "minimum" ? add(static_cast<MinimumNode*>(nullptr))
                                                                  : add(static_cast<PowNode*>(nullptr));
        // Compared with a wrapped true because an empty optional is also a possible answer and
        // means that the node was left in place.
        ASSERT_EQ(expand(t, node), std::optional<bool>(true)) << label;
        const Nest nest = nest_of(t, 0);
        ASSERT_EQ(nest.maps.size(), 1u) << label;
        // nest_below leaves the body null when what lies under the innermost map is not a block,
        // so this has to hold before the body is dereferenced.
        ASSERT_NE(nest.body, nullptr) << label;
        const data_flow::CodeNode* body = nullptr;
        // Access nodes are not code nodes and fall through the cast. A second code node fails the
        // expectation inside the loop, and finding none fails the assertion after it.
        for (const auto& dnode : nest.body->dataflow().nodes()) {
            if (const auto* code_node = dynamic_cast<const data_flow::CodeNode*>(&dnode)) {
                EXPECT_EQ(body, nullptr) << label << ": one body node";
                body = code_node;
            }
        }
        ASSERT_NE(body, nullptr) << label;
        const std::string element = types::Scalar(c.type).print();
        const std::string tensor = view->print();
        // The prefix that end_text prints for the body: the fixed word "tasklet", or the call's
        // own name for a C-math node.
        std::string consumer;
        if (c.body == Body::tasklet) {
            const auto* tasklet = dynamic_cast<const data_flow::Tasklet*>(body);
            ASSERT_NE(tasklet, nullptr) << label;
            EXPECT_EQ(tasklet->code(), c.code) << label;
            EXPECT_FALSE(tasklet->debug_info().has()) << label;
            consumer = "tasklet";
        } else {
            const auto* call = dynamic_cast<const cmath::CMathNode*>(body);
            ASSERT_NE(call, nullptr) << label;
            EXPECT_EQ(call->function(), c.function) << label;
            EXPECT_EQ(call->primitive_type(), c.type) << label;
            EXPECT_EQ(call->debug_info().filename(), "ops.py") << label;
            EXPECT_EQ(call->debug_info().start_line(), 3u) << label;
            consumer = call->name();
        }
        // One access node feeds both operands, so one copy does; A is the body's first input, B its second.
        std::size_t access_nodes = 0;
        for (const auto& dnode : nest.body->dataflow().nodes()) {
            access_nodes += dynamic_cast<const data_flow::AccessNode*>(&dnode) != nullptr ? 1 : 0;
        }
        // X is both read and written, yet it is not one node: one access node serves the two reads
        // and another takes the write.
        EXPECT_EQ(access_nodes, 2u) << label;
        // memlets_of returns its lines sorted, and where the output line falls depends on the
        // consumer's name, so the expected lines go through the same sort.
        EXPECT_EQ(memlets_of(*nest.body), sorted({consumer + "._out -> X [_i0] : " + tensor,
                                                  "X -> " + consumer + "._in1 [_i0] : " + tensor,
                                                  "X -> " + consumer + "._in2 [_i0] : " + tensor}))
            << label;
        t.function().validate();
    }
}

TEST(ElementWiseExpansion, TheNestHasOneSequentialMapPerAxisOverFreshIndices) {
    TensorFunction t;
    const PrimitiveType d = PrimitiveType::Double;
    // Occupies the name the first index would otherwise get, so numbering has to start at _i1. It
    // is Int64, unlike the UInt64 indices the expansion creates.
    t.builder.add_container("_i0", types::Scalar(PrimitiveType::Int64));
    // All three operands use the container D, but B has a view of its own. The difference must
    // show in the type of its memlet and not in the subset, which stays [_i1, _i2] as for A.
    auto& first = t.add<SubNode>({3, 4}, feed("C", "D", d, {3, 4}), feed("A", "D", d, {3, 4}),
                                 {"B", "D", tensor_view(d, {3, 4}, {0, 1}, 12)});
    // A names a scalar container with a plain scalar type; the trailing true on B marks "2.5" as a
    // literal, which end_text later prints in quotes.
    auto& second = t.add<AddNode>({5}, feed("C", "D", d, {5}), {"A", "sd", shared_type(types::Scalar(d))},
                                  {"B", "2.5", shared_type(types::Scalar(d)), true});
    // The order of the two expansions fixes the index names: the first takes _i1 and _i2 for its
    // two axes, the second goes on with _i3.
    ASSERT_EQ(expand(t, first), std::optional<bool>(true));
    ASSERT_EQ(expand(t, second), std::optional<bool>(true));
    ASSERT_EQ(t.root().size(), 2u) << "both blocks gave way to their nests";

    const Nest outer = nest_of(t, 0), single = nest_of(t, 1);
    ASSERT_EQ(outer.maps.size(), 2u);
    ASSERT_EQ(single.maps.size(), 1u);
    // Pairs each map with its axis from the outermost in: shape {3, 4} gives _i1 below 3 around
    // _i2 below 4, and {5} gives _i3 below 5. The map counts are asserted first because the table
    // indexes into them.
    const struct {
        scf::Map* map;
        const char* index;
        const char* bound;
    } loops[] = {{outer.maps[0], "_i1", "3"}, {outer.maps[1], "_i2", "4"}, {single.maps[0], "_i3", "5"}};
    for (const auto& loop : loops) {
        EXPECT_EQ(loop.map->indvar()->get_name(), loop.index);
        // The bound is strict, so with init 0 and a step of 1 the extent 3 gives the indices 0, 1
        // and 2.
        EXPECT_TRUE(symbolic::eq(loop.map->condition(),
                                 symbolic::Lt(symbolic::symbol(loop.index), parse(loop.bound))));
        EXPECT_TRUE(symbolic::eq(loop.map->init(), symbolic::zero()));
        EXPECT_TRUE(symbolic::eq(loop.map->update(), parse(std::string(loop.index) + " + 1")));
        EXPECT_EQ(loop.map->schedule_type().value(), "SEQUENTIAL");
        // The index must also exist as a container of the function, since its type is looked up
        // there by name.
        EXPECT_EQ(t.function().type(loop.index), types::Scalar(PrimitiveType::UInt64));
    }
    const std::string matrix = tensor_view(d, {3, 4})->print();
    // The expected lines are already in sorted order, upper-case D before lower-case tasklet, so
    // they are compared without calling sorted.
    EXPECT_EQ(memlets_of(*outer.body),
              (std::vector<std::string>{"D -> tasklet._in1 [_i1, _i2] : " + matrix,
                                        "D -> tasklet._in2 [_i1, _i2] : " +
                                            tensor_view(d, {3, 4}, {0, 1}, 12)->print(),
                                        "tasklet._out -> D [_i1, _i2] : " + matrix}));
    // A scalar container and a literal are read whole, the literal as a constant of the element type.
    EXPECT_EQ(memlets_of(*single.body),
              (std::vector<std::string>{"'2.5' -> tasklet._in2 [] : " + types::Scalar(d).print(),
                                        "sd -> tasklet._in1 [] : " + types::Scalar(d).print(),
                                        "tasklet._out -> D [_i3] : " + tensor_view(d, {5})->print()}));
    t.function().validate();
}

TEST(ElementWiseExpansion, AnEmptyShapeComputesOneElementWithoutAMap) {
    // A 0-d tensor views a scalar container.
    TensorFunction t;
    const PrimitiveType f = PrimitiveType::Float;
    // The output needs a scalar container because a 0-d tensor may not view a buffer, and the
    // function's own scalars serve as inputs.
    t.builder.add_container("r", types::Scalar(f));
    // Both operands read sf, A as a 0-d tensor and B as a plain scalar. Each must keep its own
    // type in the body, which the two different printed types below confirm.
    auto& node = t.add<MulNode>(std::vector<long>{}, {"C", "r", tensor_view(f, {})},
                                {"A", "sf", tensor_view(f, {})}, {"B", "sf", shared_type(types::Scalar(f))});
    t.function().validate();
    ASSERT_EQ(expand(t, node), std::optional<bool>(true));
    // Even without axes the expansion leaves a sequence where the block was: nest_of casts to one
    // and would throw otherwise. Its first child is then the body itself, so the list of maps
    // stays empty.
    const Nest nest = nest_of(t, 0);
    EXPECT_TRUE(nest.maps.empty());
    ASSERT_NE(nest.body, nullptr);
    const std::string scalar_tensor = tensor_view(f, {})->print();
    EXPECT_EQ(memlets_of(*nest.body), sorted({"sf -> tasklet._in1 [] : " + scalar_tensor,
                                              "sf -> tasklet._in2 [] : " + types::Scalar(f).print(),
                                              "tasklet._out -> r [] : " + scalar_tensor}));
}

// An addition whose hooks go wrong as a test asks.
enum class Fault { refuse, nothing_built, wrong_input_type, wrong_output_type };

// Builds a real addition through the base class and falsifies one answer, so each failure has a
// single cause. Fault::refuse acts in the type hook; the other faults act in the dataflow hook,
// once the body exists.
class FaultyAddNode : public AddNode {
public:
    // The quantization and the implementation type are fixed here, so a caller passes just the
    // shape and the fault after the debug info.
    FaultyAddNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                  data_flow::DataFlowGraph& parent, const std::vector<symbolic::Expression>& shape,
                  Fault fault)
        : AddNode(element_id, debug_info, vertex, parent, shape, PrimitiveType::Void,
                  data_flow::ImplementationType_NONE),
          fault_(fault) {}

    // An empty result is how a node declines its expansion: expand then returns an empty optional
    // and throws nothing.
    std::optional<PrimitiveType> expand_operation_result_type(const std::vector<PrimitiveType>& operand_types,
                                                              PrimitiveType target_type) const override {
        if (fault_ == Fault::refuse) {
            return std::nullopt;
        }
        return AddNode::expand_operation_result_type(operand_types, target_type);
    }
    ElementOutput expand_operation_dataflow(builder::StructuredKRELBuilder& builder, scf::Block& block,
                                            std::vector<ElementInput>& inputs,
                                            PrimitiveType result_type) override {
        // The base runs first for every fault, so the block already has content when the answer is
        // falsified and the caller has something to undo.
        ElementOutput output = AddNode::expand_operation_dataflow(builder, block, inputs, result_type);
        switch (fault_) {
        case Fault::nothing_built:
            return ElementOutput{};
        case Fault::wrong_input_type:
            // The inputs come by reference, so the caller sees the second one claim Int64 while
            // the operand supplies Double.
            inputs[1].type = PrimitiveType::Int64;
            break;
        case Fault::wrong_output_type:
            output.type = PrimitiveType::Int64;
            break;
        default:
            break;
        }
        return output;
    }

private:
    Fault fault_;
};

TEST(ElementWiseExpansion, AFailureAfterTheReplacementLeavesTheIRAsItWas) {
    // Comes before the first document_of, which serialises a function that still holds its library
    // node.
    serializer::register_default_serializers();
    const PrimitiveType d = PrimitiveType::Double;
    // The messages are fragments that start in mid-sentence; the text in front of them is left
    // open.
    const struct {
        Fault fault;
        std::string message;  // empty: the node stays without an error
    } cases[] = {
        {Fault::refuse, ""},
        {Fault::nothing_built, ": the element computation was not built"},
        {Fault::wrong_input_type, " is required as Int64 but provided as Double"},
        {Fault::wrong_output_type, " is provided as Int64 but required as Double"},
    };
    for (const auto& c : cases) {
        TensorFunction t;
        // Calls the helper directly because TensorFunction::add also passes a quantization and an
        // implementation type, which this constructor does not take.
        auto& node = krel::testing::add_library_node_block<FaultyAddNode>(
            t.builder, t.root(), {feed("C", "D", d, {4}), feed("A", "D", d, {4}), feed("B", "D", d, {4})},
            DebugInfo(), extents({4}), c.fault);
        const std::string before = document_of(t);
        if (c.message.empty()) {
            EXPECT_EQ(expand(t, node), std::nullopt);
        } else {
            try {
                expand(t, node);
                ADD_FAILURE() << c.message;
            } catch (const std::exception& error) {
                const std::string what = error.what();
                EXPECT_NE(what.find(c.message), std::string::npos) << what;
            }
        }
        // Checked for the refusal and for the exceptions alike. The whole document is compared, so
        // a leftover index container would show as well as a changed block.
        EXPECT_EQ(document_of(t), before) << c.message;
    }
}

TEST(ElementWiseExpansion, UnconnectedOrIndirectOperandsLeaveTheNodeInPlace) {
    const PrimitiveType d = PrimitiveType::Double;
    TensorFunction t;
    // Assembled by hand because TensorFunction::add always connects C, A and B, and this node must
    // lack B.
    auto& block = t.builder.add_block(t.root());
    auto& open = t.builder.add_library_node<DivNode>(block, DebugInfo(), extents({4}), PrimitiveType::Void,
                                                     data_flow::ImplementationType_NONE);
    for (const char* connector : {"C", "A"}) {
        t.builder.add_computational_memlet(block, t.builder.add_access(block, "D"),
                                           static_cast<data_flow::CodeNode&>(open), connector, {},
                                           *tensor_view(d, {4}));
    }
    EXPECT_EQ(expand(t, open), std::nullopt);
    // An operand with a subset of its own would be indexed twice.
    auto& subset =
        t.add<AddNode>({4}, feed("C", "D", d, {4}), feed("A", "D", d, {4}), feed("B", "D", d, {4}));
    // The fixture connects B once, so the first edge is the only one. It is changed after the
    // block is built, as the feed gives no subset.
    auto& memlet = *subset.get_parent().in_edges_for_connector(subset, "B").front();
    const_cast<data_flow::Memlet&>(memlet).set_subset({parse("1")});
    EXPECT_EQ(expand(t, subset), std::nullopt);
    // Neither attempt added anything beside the two blocks or removed one of them.
    EXPECT_EQ(t.root().size(), 2u);
}

}  // namespace
}  // namespace krel::math::tensor::tensor_testing::expansion
