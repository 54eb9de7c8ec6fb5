// The tensor-node base and the element-wise base: the common element type, the integer refusal, the
// validation messages in the order the checks run, pointer metadata, symbols and substitution, the
// quantization queries, the connectors and clone of the binary nodes.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/pointer_access_meta.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/serializer/library_node_serializer.h"
#include "tensor_fixture.h"

namespace krel::math::tensor::tensor_testing::nodes {
namespace {

using data_flow::TaskletCode;
using krel::testing::LibraryNodeFeed;
using krel::testing::shared_type;
using krel::testing::tensor_view;
using symbolic::parse;

// Validation failure text, or empty when validation passes.
std::string validation_failure(const std::function<void()>& validate) {
    // Only InvalidKRELException is turned into text. An exception of another type leaves the
    // helper and fails the calling test, so it cannot pass for a validation message.
    try {
        validate();
    } catch (const InvalidKRELException& error) {
        return error.what();
    }
    return "";
}

// Feeds of one element type name the same container, whatever their connector. Sharing it between
// C, A and B does no harm here because these tests inspect nodes and never run the generated code.
LibraryNodeFeed dense(const char* connector, PrimitiveType type, const std::vector<long>& shape) {
    return {connector, buffer_of(type), tensor_view(type, shape)};
}

// Table-driven: every case builds one node in a function of its own, and the complete text from
// validate is compared, so a changed word or a different check answering first fails the case by
// name.
TEST(TensorNode, ValidationMessagesComeInTheOrderTheChecksRun) {
    const PrimitiveType f = PrimitiveType::Float;
    struct Case {
        std::string name;
        // The returned reference points into the graph held by the TensorFunction passed in, so it
        // may be used only while that function is alive.
        std::function<ElementWiseDataflowTensorNode&(TensorFunction&)> build;
        // The message after "On libNode #<id>: ", or a whole message when it starts with "TensorNode:";
        // empty: validation passes.
        std::string message;
    };
    const std::vector<Case> cases{
        {"operands of two element types",
         [&](TensorFunction& t) -> ElementWiseDataflowTensorNode& {
             // C and A agree on Float and B departs from it. The message gives the type found
             // first and then the one that differs, hence "Float and Double".
             return t.add<AddNode>({4}, dense("C", f, {4}), dense("A", f, {4}),
                                   dense("B", PrimitiveType::Double, {4}));
         },
         "TensorNode: All input memlets must have the same primitive type. Found Float and Double"},
        {"pow of Int32",
         [&](TensorFunction& t) -> ElementWiseDataflowTensorNode& {
             // All three memlets share Int32, so the common-type check is satisfied and the
             // refusal comes from the operation, which takes no integers.
             const PrimitiveType i = PrimitiveType::Int32;
             return t.add<PowNode>({4}, dense("C", i, {4}), dense("A", i, {4}), dense("B", i, {4}));
         },
         "TensorNode: This operation does not support integer types. Found type: Int32"},
        {"pow of Bool",
         [&](TensorFunction& t) -> ElementWiseDataflowTensorNode& {
             // Bool is refused with the same message as the integers, so a type test in the node
             // has to count it among them.
             const PrimitiveType b = PrimitiveType::Bool;
             t.builder.add_container("Z", types::Pointer(types::Scalar(b)), true);
             const LibraryNodeFeed z{"C", "Z", tensor_view(b, {4})};
             // The copies keep the container and the view of z. Only the connector has to change,
             // since it decides which operand a feed becomes.
             LibraryNodeFeed za = z, zb = z;
             za.connector = "A";
             zb.connector = "B";
             return t.add<PowNode>({4}, z, za, zb);
         },
         "TensorNode: This operation does not support integer types. Found type: Bool"},
        {"pow of Half",
         [&](TensorFunction& t) -> ElementWiseDataflowTensorNode& {
             // Half is a floating-point type, so pow accepts it; the empty message below means
             // that validation must not throw.
             const PrimitiveType h = PrimitiveType::Half;
             t.builder.add_container("H", types::Pointer(types::Scalar(h)), true);
             return t.add<PowNode>({4}, {"C", "H", tensor_view(h, {4})}, {"A", "H", tensor_view(h, {4})},
                                   {"B", "H", tensor_view(h, {4})});
         },
         ""},
        {"no target",
         [&](TensorFunction& t) -> ElementWiseDataflowTensorNode& {
             // The node is wired by hand because t.add takes feeds for all three connectors. Here
             // A and B get a memlet and C gets none; the two Float views still give the node an
             // element type, so the missing connection is what gets reported.
             auto& block = t.builder.add_block(t.root());
             auto& node = t.builder.add_library_node<AddNode>(
                 block, DebugInfo(), extents({4}), PrimitiveType::Void, data_flow::ImplementationType_NONE);
             auto& buffer = t.builder.add_access(block, "F");
             for (const char* connector : {"A", "B"}) {
                 t.builder.add_computational_memlet(block, buffer, static_cast<data_flow::CodeNode&>(node),
                                                    connector, {}, *tensor_view(f, {4}));
             }
             return node;
         },
         "input C is not connected"},
        {"a scalar target",
         [&](TensorFunction& t) -> ElementWiseDataflowTensorNode& {
             // The node has no axes, yet a plain scalar is refused as the target. The same type is
             // accepted for an operand in the scalar container case further down.
             return t.add<AddNode>({}, {"C", "sf", shared_type(types::Scalar(f))}, dense("A", f, {}),
                                   dense("B", f, {}));
         },
         "input C must be a tensor, not " + types::Scalar(f).print()},
        {"a target of fewer axes",
         [&](TensorFunction& t) -> ElementWiseDataflowTensorNode& {
             // C has extents 2 and 3, which equal the first two of the node. The number of axes is
             // compared, 2 against 3, so a matching prefix is not enough.
             return t.add<AddNode>({2, 3, 4}, dense("C", f, {2, 3}), dense("A", f, {2, 3, 4}),
                                   dense("B", f, {2, 3, 4}));
         },
         "output tensor tensor shape must match node shape dims: Given: 2 Required: 3"},
        {"an operand of another extent",
         [&](TensorFunction& t) -> ElementWiseDataflowTensorNode& {
             // The extents are symbols here. The first axis is N on both sides; the second is 4 in
             // A and M in the node, and since these are not equal as expressions, A is refused
             // although M could be 4 at run time.
             t.builder.add_container("N", types::Scalar(PrimitiveType::Int64), true);
             t.builder.add_container("M", types::Scalar(PrimitiveType::Int64), true);
             const std::vector<symbolic::Expression> nm{parse("N"), parse("M")}, n4{parse("N"), parse("4")};
             const auto view = [&](const std::vector<symbolic::Expression>& shape) {
                 return std::make_shared<types::Tensor>(types::Scalar(f), shape);
             };
             // add_shaped takes the extents as expressions, which the integer lists passed to add
             // in the other cases cannot express.
             return t.add_shaped<AddNode>(nm, {"C", "F", view(nm)}, {"A", "F", view(n4)},
                                          {"B", "F", view(nm)});
         },
         "input A tensor shape must match shape: Given: 4 Expected shape: M"},
        {"a pointer operand",
         [&](TensorFunction& t) -> ElementWiseDataflowTensorNode& {
             // The pointee is Float like the other two views, so the element types agree and the
             // operand is refused for its kind of type, neither tensor nor scalar.
             return t.add<SubNode>({4}, dense("C", f, {4}),
                                   {"A", "F", shared_type(types::Pointer(types::Scalar(f)))},
                                   dense("B", f, {4}));
         },
         "input A must be a tensor or a scalar, not " + types::Pointer(types::Scalar(f)).print()},
        {"an unconnected operand",
         [&](TensorFunction& t) -> ElementWiseDataflowTensorNode& {
             // C and A are attached this time, so validation gets past both and stops at B, the
             // last connector.
             auto& block = t.builder.add_block(t.root());
             auto& node = t.builder.add_library_node<MulNode>(
                 block, DebugInfo(), extents({4}), PrimitiveType::Void, data_flow::ImplementationType_NONE);
             auto& buffer = t.builder.add_access(block, "F");
             for (const char* connector : {"C", "A"}) {
                 t.builder.add_computational_memlet(block, buffer, static_cast<data_flow::CodeNode&>(node),
                                                    connector, {}, *tensor_view(f, {4}));
             }
             return node;
         },
         "input B is not connected"},
        {"a scalar container and a 0-d tensor as operands",
         [&](TensorFunction& t) -> ElementWiseDataflowTensorNode& {
             // Operands may have fewer axes than the node: a scalar and a tensor without axes both
             // stand for one value used at all 3 x 4 positions.
             return t.add<DivNode>({3, 4}, dense("C", f, {3, 4}), {"A", "sf", shared_type(types::Scalar(f))},
                                   {"B", "sf", tensor_view(f, {})});
         },
         ""},
        {"a broadcast row with stride 0",
         [&](TensorFunction& t) -> ElementWiseDataflowTensorNode& {
             // Element [i, j] lies at 12 + 0 * i + 1 * j, so all three rows read positions 12 to
             // 15. The view still has the full shape {3, 4}, which is what validation compares.
             return t.add<MaximumNode>({3, 4}, dense("C", f, {3, 4}), dense("A", f, {3, 4}),
                                       {"B", "F", tensor_view(f, {3, 4}, {0, 1}, 12)});
         },
         ""},
    };
    for (const Case& c : cases) {
        // A fresh function for each case keeps containers such as "N" or "Z" from leaking into the
        // next one.
        TensorFunction t;
        ElementWiseDataflowTensorNode& node = c.build(t);
        std::string expected = c.message;
        // rfind with position 0 can match only at the start, which makes it a prefix test. The
        // empty message is left alone, or a passing case would wait for a bare node prefix.
        if (!expected.empty() && expected.rfind("TensorNode:", 0) != 0) {
            // The id is known only once the node is built. With id 5, the case without a target
            // expects "On libNode #5: input C is not connected".
            expected = "On libNode #" + std::to_string(node.element_id()) + ": " + expected;
        }
        EXPECT_EQ(validation_failure([&] { node.validate(t.function()); }), expected) << c.name;
    }
}

TEST(TensorNode, TheElementTypeComesFromTheInputsFirstThenTheOutputs) {
    TensorFunction t;
    auto& block = t.builder.add_block(t.root());
    auto& node = t.builder.add_library_node<AddNode>(block, DebugInfo(), extents({4}), PrimitiveType::Void,
                                                     data_flow::ImplementationType_NONE);
    // This is a reference to the live graph, so memlets added below are seen by the later
    // primitive_type calls.
    const auto& graph = block.dataflow();
    EXPECT_EQ(validation_failure([&] { node.primitive_type(graph); }),
              "TensorNode: No edges found to determine primitive type");
    // Only an outgoing memlet: its type.
    auto& out = t.builder.add_computational_memlet(block, static_cast<data_flow::CodeNode&>(node), "C",
                                                   t.builder.add_access(block, "D"), {},
                                                   *tensor_view(PrimitiveType::Double, {4}));
    // With no incoming memlet the search falls through to the outgoing ones instead of throwing.
    EXPECT_EQ(node.primitive_type(graph), PrimitiveType::Double);
    // Float inputs with a Double output: the output message, naming the inputs' type first.
    t.builder.add_computational_memlet(block, t.builder.add_access(block, "F"),
                                       static_cast<data_flow::CodeNode&>(node), "A", {},
                                       *tensor_view(PrimitiveType::Float, {4}));
    // Inputs are scanned first, so Float becomes the reference and the existing Double output is
    // the mismatch. Scanning outputs first would turn the two names round.
    EXPECT_EQ(validation_failure([&] { node.primitive_type(graph); }),
              "TensorNode: All output memlets must have the same primitive type. Found Float and Double");
    (void)out;
}

TEST(TensorNode, IntegerMinimumAndMaximumCodesFollowTheSign) {
    const struct {
        PrimitiveType type;
        TaskletCode min, max;
    } cases[] = {
        {PrimitiveType::Int8, TaskletCode::int_smin, TaskletCode::int_smax},
        {PrimitiveType::Int128, TaskletCode::int_smin, TaskletCode::int_smax},
        {PrimitiveType::UInt64, TaskletCode::int_umin, TaskletCode::int_umax},
        {PrimitiveType::Bool, TaskletCode::int_umin, TaskletCode::int_umax},
        {PrimitiveType::Float, TaskletCode::int_umin, TaskletCode::int_umax},
    };
    for (const auto& c : cases) {
        // The flag selects the operation: false asks for the minimum, true for the maximum. Every
        // type that is not a signed integer gets the unsigned codes, even Float, so a caller must
        // rule out floating-point types beforehand.
        EXPECT_EQ(TensorNode::get_integer_minmax_tasklet(c.type, false), c.min) << static_cast<int>(c.type);
        EXPECT_EQ(TensorNode::get_integer_minmax_tasklet(c.type, true), c.max) << static_cast<int>(c.type);
    }
}

TEST(TensorNode, QuantizationIsReadFromAnOptionalNumber) {
    EXPECT_EQ(deserialize_quantization({{"result_quant", 15}}, "result_quant", PrimitiveType::Void),
              PrimitiveType::Double);
    EXPECT_EQ(deserialize_quantization(nlohmann::json::object(), "result_quant", PrimitiveType::Void),
              PrimitiveType::Void);
    // An array has no keys, so this counts as an absent entry and not as an error. The default is
    // Int8 here, which shows that the argument itself is returned and not a fixed Void.
    EXPECT_EQ(deserialize_quantization(nlohmann::json::array({1, 2}), "result_quant", PrimitiveType::Int8),
              PrimitiveType::Int8);
    // A key that is present must hold a valid type number. A type name, an explicit null and the
    // number 19 all throw; in particular null is not treated like a missing key.
    for (const nlohmann::json& bad : {nlohmann::json("Float"), nlohmann::json(nullptr), nlohmann::json(19)}) {
        // The element id is included because the error text has to name the node as well as the
        // key.
        nlohmann::json j{{"element_id", 7}, {"result_quant", bad}};
        try {
            deserialize_quantization(j, "result_quant", PrimitiveType::Void);
            // Reached only when nothing was thrown. ADD_FAILURE records the failure without
            // leaving the loop, so the remaining bad values are still tried.
            ADD_FAILURE() << bad.dump();
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find("JSON library node 7"), std::string::npos)
                << error.what();
            EXPECT_NE(std::string(error.what()).find("result_quant"), std::string::npos) << error.what();
        }
    }
}

TEST(ElementWiseNode, ConnectorsMetadataSymbolsAndQuantization) {
    TensorFunction t;
    t.builder.add_container("N", types::Scalar(PrimitiveType::Int64), true);
    t.builder.add_container("M", types::Scalar(PrimitiveType::Int64), true);
    auto& node = t.add<SubNode>({}, dense("C", PrimitiveType::Float, {}),
                                dense("A", PrimitiveType::Float, {}), dense("B", PrimitiveType::Float, {}));
    // The target C is listed among the inputs because the node receives it as a pointer and writes
    // through it. That is also why outputs is empty and side_effect is true.
    EXPECT_EQ(node.inputs(), (std::vector<std::string>{"C", "A", "B"}));
    EXPECT_TRUE(node.outputs().empty());
    EXPECT_TRUE(node.side_effect());
    EXPECT_EQ(node.code().value(), "ml::Sub");

    // Indices follow the order of inputs(): 0 is C, which is written in full, and 2 is B, which is
    // only read.
    const auto write = node.pointer_access_type(0);
    const auto read = node.pointer_access_type(2);
    ASSERT_NE(write, nullptr);
    ASSERT_NE(read, nullptr);
    EXPECT_NE(dynamic_cast<const data_flow::PointerFullWriteOnly*>(write.get()), nullptr);
    EXPECT_NE(dynamic_cast<const data_flow::PointerReadOnly*>(read.get()), nullptr);
    // One past the last connector yields null, so callers must test the result before using it.
    EXPECT_EQ(node.pointer_access_type(3), nullptr);

    // N x M, then N -> 2K, then a simultaneous swap.
    auto& shaped = t.builder.add_library_node<MulNode>(
        t.builder.add_block(t.root()), DebugInfo(), std::vector<symbolic::Expression>{parse("N"), parse("M")},
        PrimitiveType::Double, StringEnum("custom"));
    shaped.replace(parse("N"), parse("2*K"));
    EXPECT_TRUE(symbolic::eq(shaped.shape()[0], parse("2*K")));
    symbolic::SymbolSet symbols = shaped.symbols();
    std::vector<std::string> names;
    for (const auto& symbol : symbols) {
        names.push_back(symbol->get_name());
    }
    // N is gone after the replacement and K has come in through 2*K. The vector comparison also
    // relies on the set yielding K before M.
    EXPECT_EQ(names, (std::vector<std::string>{"K", "M"}));
    // Both entries apply to the old shape [2*K, M], giving [2*M, K]. Replacing K by M first and
    // then M by K would give [2*K, K].
    shaped.replace(symbolic::ExpressionMap{{parse("K"), parse("M")}, {parse("M"), parse("K")}});
    EXPECT_TRUE(symbolic::eq(shaped.shape()[0], parse("2*M")));
    EXPECT_TRUE(symbolic::eq(shaped.shape()[1], parse("K")));

    // A clone keeps the implementation type and the fixed quantization.
    auto& block = t.builder.add_block(t.root());
    auto copy = shaped.clone(99, graph::Vertex(), block.dataflow());
    // The reference form of dynamic_cast throws if the clone is not a MulNode, so the concrete
    // type is tested too. The reference is valid as long as copy lives.
    const auto& cloned = dynamic_cast<const MulNode&>(*copy);
    EXPECT_EQ(cloned.implementation_type().value(), "custom");
    EXPECT_EQ(cloned.fixed_quantization(), PrimitiveType::Double);
    EXPECT_EQ(cloned.element_id(), 99u);

    // No fixed quantization: both queries give the memlets' type; Double fixed on Float memlets: only
    // quantization answers.
    EXPECT_EQ(node.quantization(node.get_parent()), PrimitiveType::Float);
    // The optional holds a type when the fixed quantization, if there is one, and the memlets
    // agree.
    EXPECT_EQ(node.uniform_quantization(node.get_parent()),
              std::optional<PrimitiveType>(PrimitiveType::Float));
    // This changes the node alone; its memlets stay Float. The disagreement then shows as an empty
    // optional, not as an exception.
    node.set_fixed_quantization(PrimitiveType::Double);
    EXPECT_EQ(node.quantization(node.get_parent()), PrimitiveType::Double);
    EXPECT_EQ(node.uniform_quantization(node.get_parent()), std::nullopt);
}

}  // namespace
}  // namespace krel::math::tensor::tensor_testing::nodes
