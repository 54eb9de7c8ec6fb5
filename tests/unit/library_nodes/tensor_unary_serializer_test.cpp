// The JSON form of the unary, cast, fill, GELU, C-math and tasklet tensor nodes: every code written and
// read back byte-identically through the IR's reader, the keys of their own ("tanh_approx", "inputs",
// "cmath_function" by name, "tasklet_code" by number), the registry's codes, and the objects that the
// readers refuse before the block changes (missing or mistyped keys, an empty "inputs", a connector name
// that generated code could not carry, a C-math name outside the table). A tasklet code outside the
// vocabulary is read and then refused by validation.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "blas_fixture.h"
#include "krel/library_nodes/tensor/cast_fill.h"
#include "krel/library_nodes/tensor/cmath_tensor_node.h"
#include "krel/library_nodes/tensor/gelu_node.h"
#include "krel/library_nodes/tensor/tasklet_tensor_node.h"
#include "krel/library_nodes/tensor/tensor_serializers.h"
#include "krel/library_nodes/tensor/unary_ops.h"
#include "krel/serializer/library_node_serializer.h"
#include "tensor_fixture.h"

namespace krel::math::tensor::tensor_testing::unary_serializers {
namespace {

using blas::testing::failure_of;
using cmath::CMathFunction;
using data_flow::TaskletCode;
using symbolic::parse;

// Checks the JSON form of the element-wise tensor nodes from two sides. Whole functions are
// serialized, parsed and read back through JSONSerializer, while hand-made objects are given
// directly to a single node serializer, so that a refusal can be tied to one key. The tests that
// read whole documents call register_default_serializers first, and the call is repeated within
// one process, so a test can also run alone. The registry instance is the state they share;
// functions, blocks and documents are built anew in each test.
TEST(TensorUnarySerializers, EveryCodeRoundTripsByteIdentically) {
    serializer::register_default_serializers();
    TensorFunction t;
    t.builder.add_container("N", types::Scalar(PrimitiveType::Int64), true);
    // One symbolic and one constant extent, because a shape is stored as text: it has to appear as
    // ["N", "4"] in each entry, with the 4 as a string too.
    const std::vector<symbolic::Expression> shape{parse("N"), parse("4")};
    const DebugInfo info("model.py", "forward", 9, 2, 9, 40);
    const StringEnum impl("impl");
    // The argument is a typed null pointer that is never dereferenced. It only lets the generic
    // lambda deduce the node class, which remove_pointer_t recovers from decltype(tag). Each call
    // opens a block of its own at the end of the root, so the order of the calls becomes the order
    // of the entries in the document.
    const auto add = [&](auto* tag, PrimitiveType quantization = PrimitiveType::Void) {
        using Node = std::remove_pointer_t<decltype(tag)>;
        t.builder.add_library_node<Node>(t.builder.add_block(t.root()), info, shape, quantization, impl);
    };
    // These fourteen calls fill positions 0 to 13 of the document. The list of codes and the
    // indices into "own" further down depend on this order, so a node added here shifts the GELU,
    // C-math and tasklet positions as well.
    add(static_cast<AbsNode*>(nullptr));
    add(static_cast<ExpNode*>(nullptr), PrimitiveType::Float);
    add(static_cast<SqrtNode*>(nullptr));
    add(static_cast<TanhNode*>(nullptr));
    add(static_cast<RsqrtNode*>(nullptr));
    add(static_cast<SigmoidNode*>(nullptr));
    add(static_cast<ReLUNode*>(nullptr));
    add(static_cast<LogicalNotNode*>(nullptr));
    add(static_cast<EluNode*>(nullptr));
    add(static_cast<ErfNode*>(nullptr));
    add(static_cast<HardSigmoidNode*>(nullptr));
    add(static_cast<LeakyReLUNode*>(nullptr));
    add(static_cast<CastNode*>(nullptr), PrimitiveType::Int32);
    add(static_cast<FillNode*>(nullptr));
    // Both values are needed: the entry at position 14 must hold "tanh_approx" as false, which
    // shows that the key is written for false too and not left out.
    for (const bool tanh_approx : {false, true}) {
        t.builder.add_library_node<GELUNode>(t.builder.add_block(t.root()), info, shape, tanh_approx,
                                             PrimitiveType::Double, impl);
    }
    // The constructor takes the output connector apart from the operands, but the stored "inputs"
    // list joins them with the output first: "_out" plus {"_in1", "_in2"} becomes ["_out", "_in1",
    // "_in2"].
    t.builder.add_library_node<CMathTensorNode>(t.builder.add_block(t.root()), info, CMathFunction::atan2,
                                                "_out", std::vector<std::string>{"_in1", "_in2"}, shape,
                                                PrimitiveType::Void, impl);
    t.builder.add_library_node<TaskletTensorNode>(t.builder.add_block(t.root()), info, TaskletCode::fp_add,
                                                  "r", std::vector<std::string>{"p", "q"}, shape,
                                                  PrimitiveType::Void, impl);

    const std::string first = document_of(t);
    const auto read = serializer::JSONSerializer().deserialize(nlohmann::json::parse(first));
    // Compares the dumped text, not the parsed values, so a number that changed its type on the
    // way, such as 2 becoming 2.0, would show up here although the two compare equal as JSON
    // values.
    EXPECT_EQ(serializer::JSONSerializer().serialize(*read, nullptr, nullptr).dump(), first);

    std::vector<std::string> codes;
    std::vector<nlohmann::json> own;
    // Fills two vectors in step, so that codes[k] and own[k] describe the same node. The shape and
    // the implementation type are common to all the nodes built above and can be checked inside
    // the walk.
    for_each_library_node(nlohmann::json::parse(first), [&](const nlohmann::json& entry) {
        codes.push_back(entry["code"]);
        EXPECT_EQ(entry["shape"], nlohmann::json({"N", "4"}));
        EXPECT_EQ(entry["implementation_type"], "impl");
        // Starts as a JSON null and turns into an object at the first assignment by key. A node
        // with none of the four keys therefore leaves a null behind, which is what the loop over
        // the first fourteen entries tests.
        nlohmann::json keys;
        for (const char* key : {"tanh_approx", "inputs", "cmath_function", "tasklet_code"}) {
            if (entry.contains(key)) {
                keys[key] = entry[key];
            }
        }
        own.push_back(keys);
    });
    EXPECT_EQ(codes, (std::vector<std::string>{
                         "ml::Abs", "ml::Exp", "ml::Sqrt", "ml::Tanh", "ml::Rsqrt", "ml::Sigmoid", "ml::ReLU",
                         "ml::LogicalNot", "ml::Elu", "ml::Erf", "ml::HardSigmoid", "ml::LeakyReLU",
                         "ml::Cast", "ml::Fill", "ml::GELU", "ml::GELU", "ml::CMath", "ml::Tasklet"}));
    // Stops the test on a wrong count, because the lines below index up to own[17]. The 18 are 12
    // unary nodes, cast, fill, GELU twice, C-math and tasklet.
    ASSERT_EQ(own.size(), 18u);
    for (std::size_t k = 0; k < 14; ++k) {
        EXPECT_TRUE(own[k].is_null()) << codes[k];
    }
    EXPECT_EQ(own[14], nlohmann::json({{"tanh_approx", false}}));
    EXPECT_EQ(own[15], nlohmann::json({{"tanh_approx", true}}));
    EXPECT_EQ(own[16], nlohmann::json({{"inputs", {"_out", "_in1", "_in2"}}, {"cmath_function", "atan2"}}));
    EXPECT_EQ(own[17], nlohmann::json({{"inputs", {"r", "p", "q"}}, {"tasklet_code", 2}}));
    // The comparison above cannot tell 2 from 2.0, since the JSON library compares numbers by
    // value across integer and floating-point types. The type needs this check of its own.
    EXPECT_TRUE(own[17]["tasklet_code"].is_number_integer());
}

// A byte-identical document does not prove that the reader put each value into the right
// attribute, so this test asks the nodes that were read. Each of the three has its own number of
// operands and its own shape, which makes a mix-up between them visible.
TEST(TensorUnarySerializers, ReadNodesKeepTheirAttributes) {
    serializer::register_default_serializers();
    TensorFunction t;
    const DebugInfo info("model.py", "forward", 9, 2, 9, 40);
    t.builder.add_library_node<GELUNode>(t.builder.add_block(t.root()), info, extents({3}), true,
                                         PrimitiveType::Float, StringEnum("impl"));
    t.builder.add_library_node<CMathTensorNode>(t.builder.add_block(t.root()), info, CMathFunction::sqrt,
                                                "_out", std::vector<std::string>{"_in"}, extents({5}),
                                                PrimitiveType::Double, data_flow::ImplementationType_NONE);
    t.builder.add_library_node<TaskletTensorNode>(t.builder.add_block(t.root()), info, TaskletCode::fp_fma,
                                                  "y", std::vector<std::string>{"a", "b", "c"},
                                                  extents({2, 2}), PrimitiveType::Void,
                                                  data_flow::ImplementationType_NONE);
    const auto read = serializer::JSONSerializer().deserialize(nlohmann::json::parse(document_of(t)));
    // Owns the function that was read. The pointers collected below point into it, so it has to
    // stay alive until the last check.
    std::vector<const data_flow::LibraryNode*> nodes;
    // Each block was given a library node and no memlets or access nodes, so one node per block is
    // expected. The count of 3 is asserted before the vector is indexed.
    for (std::size_t k = 0; k < 3; ++k) {
        for (const auto& node : dynamic_cast<const scf::Block&>(read->root().at(k)).dataflow().nodes()) {
            nodes.push_back(dynamic_cast<const data_flow::LibraryNode*>(&node));
        }
    }
    ASSERT_EQ(nodes.size(), 3u);
    const auto& gelu = dynamic_cast<const GELUNode&>(*nodes[0]);
    EXPECT_TRUE(gelu.tanh_approx());
    EXPECT_EQ(gelu.fixed_quantization(), PrimitiveType::Float);
    EXPECT_EQ(gelu.implementation_type().value(), "impl");
    // The text prints the flag as a number, so true appears as 1, and the quantization by its
    // name.
    EXPECT_EQ(gelu.toStr(), "GELU(shape: [3], tanh_approx: 1, quant: Float)");
    const auto& call = dynamic_cast<const CMathTensorNode&>(*nodes[1]);
    EXPECT_EQ(call.cmath_function(), CMathFunction::sqrt);
    EXPECT_EQ(call.inputs(), (std::vector<std::string>{"_out", "_in"}));
    EXPECT_EQ(call.fixed_quantization(), PrimitiveType::Double);
    EXPECT_EQ(call.toStr(), "ml::CMath(sqrt)") << "no target memlet: the plain C name";
    const auto& tasklet = dynamic_cast<const TaskletTensorNode&>(*nodes[2]);
    EXPECT_EQ(tasklet.tasklet_code(), TaskletCode::fp_fma);
    EXPECT_EQ(tasklet.inputs(), (std::vector<std::string>{"y", "a", "b", "c"}));
    // The text shows the tasklet code as a number, here 7 for fp_fma, the same way the JSON stores
    // it.
    EXPECT_EQ(tasklet.toStr(), "ml::Tasklet: 7, [2, 2]");
}

// Looks up 17 codes for the 18 nodes of the round trip, because GELU occurs there twice. The
// lookup goes by the string value of the code, the same text that a document holds under "code".
TEST(TensorUnarySerializers, TheRegistryServesEveryNewCode) {
    serializer::register_default_serializers();
    auto& registry = serializer::LibraryNodeSerializerRegistry::instance();
    for (const StringEnum* code :
         {&LibraryNodeType_Abs, &LibraryNodeType_Exp, &LibraryNodeType_Sqrt, &LibraryNodeType_Tanh,
          &LibraryNodeType_Rsqrt, &LibraryNodeType_Sigmoid, &LibraryNodeType_ReLU,
          &LibraryNodeType_LogicalNot, &LibraryNodeType_Elu, &LibraryNodeType_Erf,
          &LibraryNodeType_HardSigmoid, &LibraryNodeType_LeakyReLU, &LibraryNodeType_Cast,
          &LibraryNodeType_Fill, &LibraryNodeType_GELU, &LibraryNodeType_CMath, &LibraryNodeType_Tasklet}) {
        EXPECT_TRUE(bool(registry.get_library_node_serializer(code->value()))) << code->value();
    }
}

// Calls the serializers directly instead of going through the registry, which lets an object with
// the wrong "code" reach a reader that has to refuse it. Each case starts from a complete object
// and changes one key, so the failure can be traced to that key.
TEST(TensorUnarySerializers, TheReadersRefuseBadObjectsBeforeTheBlockChanges) {
    nlohmann::json debug_info;
    serializer::JSONSerializer().debug_info_to_json(debug_info, DebugInfo("k.py", "f", 1, 2, 3, 4));
    // Builds the keys that the three node kinds share and merges the node's own keys over them.
    // The element id 7 is what the expected messages quote as "JSON library node 7". There is no
    // "implementation_type" key, so the accepted cases also show that a reader does without it.
    const auto object = [&](const char* code, const nlohmann::json& own) {
        nlohmann::json j = {{"type", "library_node"},   {"element_id", 7}, {"code", code},
                            {"debug_info", debug_info}, {"shape", {"4"}},  {"result_quant", 0}};
        j.update(own);
        return j;
    };
    const auto without = [](nlohmann::json j, const char* key) {
        j.erase(key);
        return j;
    };
    const nlohmann::json gelu = object("ml::GELU", {{"tanh_approx", true}});
    const nlohmann::json call =
        object("ml::CMath", {{"inputs", {"_out", "_in1", "_in2"}}, {"cmath_function", "hypot"}});
    const nlohmann::json tasklet = object("ml::Tasklet", {{"inputs", {"_out", "_in"}}, {"tasklet_code", 51}});
    // Takes the object by value, like "without" above, so the three base objects stay complete for
    // the cases that follow.
    const auto with = [](nlohmann::json j, const char* key, const nlohmann::json& value) {
        j[key] = value;
        return j;
    };
    struct Case {
        std::string name;
        nlohmann::json object;
        std::string failure;  // a part of the message; empty: read
    };
    // Where the expected text is no more than "JSON library node 7", the test pins that the
    // message names the node and leaves the rest of the wording open. The accepted cases mark the
    // limits of the checks: "hypotf" is taken as a name for hypot, and the tasklet code 60 passes
    // the reader although the code -1 does not.
    const std::vector<Case> cases{
        {"gelu", gelu, ""},
        {"gelu without tanh_approx", without(gelu, "tanh_approx"),
         "JSON library node 7: missing key \"tanh_approx\""},
        {"gelu with a number for tanh_approx", with(gelu, "tanh_approx", 1), "JSON library node 7"},
        {"gelu of another code", with(gelu, "code", "ml::Exp"), "Invalid library node code"},
        {"cmath", call, ""},
        {"cmath given by a longer precision's name", with(call, "cmath_function", "hypotf"), ""},
        {"cmath without inputs", without(call, "inputs"), "JSON library node 7: missing key \"inputs\""},
        {"cmath with empty inputs", with(call, "inputs", nlohmann::json::array()),
         "JSON library node 7: \"inputs\" is empty"},
        {"cmath with a number among the inputs", with(call, "inputs", {"_out", 3}), "JSON library node 7"},
        {"cmath with a connector name generated code cannot carry",
         with(call, "inputs", {"_out", "a-b", "_in2"}), "Connector name a-b"},
        {"cmath without a function", without(call, "cmath_function"),
         "JSON library node 7: missing key \"cmath_function\""},
        {"cmath of an unknown function", with(call, "cmath_function", "hypot(x); system"),
         "Unknown CMath function: hypot(x); system"},
        {"cmath with a number for the function", with(call, "cmath_function", 24), "JSON library node 7"},
        {"tasklet", tasklet, ""},
        {"tasklet of a code outside the vocabulary", with(tasklet, "tasklet_code", 60), ""},
        {"tasklet without a code", without(tasklet, "tasklet_code"),
         "JSON library node 7: missing key \"tasklet_code\""},
        {"tasklet with a code by name", with(tasklet, "tasklet_code", "int_abs"), "JSON library node 7"},
        {"tasklet with a negative code", with(tasklet, "tasklet_code", -1), "JSON library node 7"},
        {"tasklet with empty inputs", with(tasklet, "inputs", nlohmann::json::array()),
         "JSON library node 7: \"inputs\" is empty"},
        {"tasklet with a connector name generated code cannot carry",
         with(tasklet, "inputs", {"_out", "x;y"}), "Connector name x;y"},
        {"tasklet with inputs that are no array", with(tasklet, "inputs", "_out"), "JSON library node 7"},
    };
    for (const Case& c : cases) {
        TensorFunction t;
        auto& block = t.builder.add_block(t.root());
        std::unique_ptr<serializer::LibraryNodeSerializer> serializer;
        // The start of the case's name picks the serializer, not the object's "code". The case
        // "gelu of another code" depends on this, as its object says "ml::Exp". A name that begins
        // with neither "gelu" nor "cmath" goes to the tasklet serializer.
        if (c.name.rfind("gelu", 0) == 0) {
            serializer = std::make_unique<GELUNodeSerializer>();
        } else if (c.name.rfind("cmath", 0) == 0) {
            serializer = std::make_unique<CMathTensorNodeSerializer>();
        } else {
            serializer = std::make_unique<TaskletTensorNodeSerializer>();
        }
        // Taken before the call, so that a refused object can be shown to use up no element id.
        // Checking the block alone would miss a reader that advanced the counter and then failed.
        const std::size_t counter = t.function().element_counter();
        if (!c.failure.empty()) {
            const std::string message =
                failure_of([&] { serializer->deserialize(c.object, t.builder, block); });
            EXPECT_NE(message.find(c.failure), std::string::npos) << c.name << ": " << message;
            EXPECT_EQ(block.dataflow().nodes().size(), 0u) << c.name;
            EXPECT_EQ(t.function().element_counter(), counter) << c.name;
            continue;
        }
        // The cast to a reference throws if the reader built a node of another family, so an
        // accepted object also has its base class checked.
        auto& node =
            dynamic_cast<ElementWiseDataflowTensorNode&>(serializer->deserialize(c.object, t.builder, block));
        EXPECT_EQ(node.shape().size(), 1u) << c.name;
        EXPECT_EQ(node.implementation_type().value(), "") << c.name;
        EXPECT_EQ(node.inputs().front(), node.input(0)) << c.name;
    }
}

// Puts the two stages side by side: the reader lets the unknown code through and validate() stops
// it. Both connectors are wired to D with views of shape [4], equal to the node's own shape, so
// the code changed below is the one thing the test makes wrong.
TEST(TensorUnarySerializers, AStoredTaskletCodeOutsideTheVocabularyIsRefusedByValidation) {
    serializer::register_default_serializers();
    TensorFunction t;
    krel::testing::add_library_node_block<TaskletTensorNode>(
        t.builder, t.root(),
        {{"_out", "D", krel::testing::tensor_view(PrimitiveType::Double, {4})},
         {"_in", "D", krel::testing::tensor_view(PrimitiveType::Double, {4})}},
        DebugInfo(), TaskletCode::int_abs, "_out", std::vector<std::string>{"_in"}, extents({4}),
        PrimitiveType::Void, data_flow::ImplementationType_NONE);
    nlohmann::json document = nlohmann::json::parse(document_of(t));
    std::size_t changed = 0;
    // The node list holds the access nodes of D as well, so the entries are filtered by type. The
    // loop variable is a reference because the document is edited in place.
    for (auto& entry : document["root"]["children"][0]["dataflow"]["nodes"]) {
        if (entry["type"] == "library_node") {
            entry["tasklet_code"] = 60;
            ++changed;
        }
    }
    // Guards against a loop that matched nothing, in which case the unchanged int_abs would be
    // tested instead of 60.
    ASSERT_EQ(changed, 1u);
    // Read outside failure_of on purpose for the check: an exception here fails the test, so the
    // message below can come from validate() alone.
    const auto read = serializer::JSONSerializer().deserialize(document);
    EXPECT_EQ(failure_of([&] { read->validate(); }), "Invalid tasklet code");
}

}  // namespace
}  // namespace krel::math::tensor::tensor_testing::unary_serializers
