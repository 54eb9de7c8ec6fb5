// The JSON form of the binary tensor nodes: every code written and read back byte-identically through the
// IR's reader, the keys the serializer writes, the optional "shape" and "result_quant", and objects that
// are refused (a key of the wrong kind, no "debug_info", another code, a code nothing serves) before the
// block changes.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "blas_fixture.h"
#include "krel/library_nodes/tensor/tensor_serializers.h"
#include "krel/serializer/json_serializer.h"
#include "krel/serializer/library_node_serializer.h"
#include "tensor_fixture.h"

namespace krel::math::tensor::tensor_testing::serializers {
namespace {

using blas::testing::failure_of;
using krel::testing::LibraryNodeFeed;
using krel::testing::tensor_view;
using symbolic::parse;

// nlohmann::json keeps the keys of an object sorted, so equal documents give equal text and can be
// compared as strings.
std::string written(TensorFunction& t) {
    return serializer::JSONSerializer().serialize(t.function(), nullptr, nullptr).dump();
}

// Writes the function, reads the text back, writes the result again and compares the two texts. A
// value lost or altered by the reader changes the second text.
TEST(TensorSerializers, EveryBinaryCodeRoundTripsByteIdentically) {
    serializer::register_default_serializers();
    TensorFunction t;
    t.builder.add_container("N", types::Scalar(PrimitiveType::Int64), true);
    const std::vector<symbolic::Expression> shape{parse("2*N"), parse("4")};
    // One view and one container serve all three connectors. The function is only written and read
    // here and never validated or lowered.
    const auto view = std::make_shared<types::Tensor>(types::Scalar(PrimitiveType::Double), shape);
    const std::vector<LibraryNodeFeed> feeds{{"C", "D", view}, {"A", "D", view}, {"B", "D", view}};
    const DebugInfo info("model.py", "forward", 7, 2, 7, 30);
    // The null pointer passed as tag only carries the node type into the lambda and is never
    // dereferenced.
    const auto add = [&](auto* tag, PrimitiveType quantization) {
        using Node = std::remove_pointer_t<decltype(tag)>;
        krel::testing::add_library_node_block<Node>(t.builder, t.root(), feeds, info, shape, quantization,
                                                    StringEnum("impl"));
    };
    // Void and real types are mixed, so the quantization is written both as its default and as a
    // set value.
    add(static_cast<AddNode*>(nullptr), PrimitiveType::Void);
    add(static_cast<SubNode*>(nullptr), PrimitiveType::Float);
    add(static_cast<MulNode*>(nullptr), PrimitiveType::Void);
    add(static_cast<DivNode*>(nullptr), PrimitiveType::Double);
    add(static_cast<PowNode*>(nullptr), PrimitiveType::Void);
    add(static_cast<MaximumNode*>(nullptr), PrimitiveType::Void);
    add(static_cast<MinimumNode*>(nullptr), PrimitiveType::Int8);
    // The eighth node is the barest form: no shape, no implementation type and no connected
    // containers.
    t.builder.add_library_node<AddNode>(t.builder.add_block(t.root()), DebugInfo(),
                                        std::vector<symbolic::Expression>{}, PrimitiveType::Void,
                                        data_flow::ImplementationType_NONE);

    const std::string first = written(t);
    const auto read = serializer::JSONSerializer().deserialize(nlohmann::json::parse(first));
    EXPECT_EQ(serializer::JSONSerializer().serialize(*read, nullptr, nullptr).dump(), first);

    // The serializer's own keys, an empty shape as an empty array.
    std::vector<std::string> codes;
    for_each_library_node(nlohmann::json::parse(first), [&](const nlohmann::json& entry) {
        codes.push_back(entry["code"]);
        // The code is pushed before this line, so a size of 8 marks the bare node added last.
        const bool last = codes.size() == 8;
        EXPECT_EQ(entry["implementation_type"], last ? "" : "impl");
        EXPECT_EQ(entry["shape"], last ? nlohmann::json::array() : nlohmann::json({"2*N", "4"}));
        // The quantization is stored as a number. The next test shows that a type name in its
        // place is refused.
        EXPECT_TRUE(entry["result_quant"].is_number_integer());
    });
    EXPECT_EQ(codes, (std::vector<std::string>{"ml::Add", "ml::Sub", "ml::Mul", "ml::Div", "ml::Pow",
                                               "ml::Maximum", "ml::Minimum", "ml::Add"}));
}

// Each row changes one key of a good object. A row with an empty failure must be read with the
// listed values, the others must be refused with the block still empty.
TEST(TensorSerializers, OptionalKeysHaveTheirDefaultsAndEveryKeyIsChecked) {
    // Made by the IR's own writer, so the object carries debug information in the form the reader
    // expects.
    nlohmann::json debug_info;
    serializer::JSONSerializer().debug_info_to_json(debug_info, DebugInfo("k.py", "f", 1, 2, 3, 4));
    // The element id 7 comes back in the messages of the refusals. The 14 is read as
    // PrimitiveType::Float, as the rows without a failure show.
    const nlohmann::json base = {{"type", "library_node"},   {"element_id", 7},     {"code", "ml::Maximum"},
                                 {"debug_info", debug_info}, {"shape", {"N", "3"}}, {"result_quant", 14}};
    struct Case {
        std::string name;
        nlohmann::json object;
        std::string failure;  // a part of the message; empty: read
        // This field and the next are compared only when the object is read. In the refused rows
        // they just fill the place.
        std::vector<std::string> shape;
        PrimitiveType quantization;
    };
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
    // A missing "result_quant" reads as Void and a missing "shape" as no extents. "debug_info" and
    // "code" have no default, and an extent has to be text, so the number 3 is refused where "3"
    // is accepted.
    const std::vector<Case> cases{
        {"every key", base, "", {"N", "3"}, PrimitiveType::Float},
        {"no result_quant", without("result_quant"), "", {"N", "3"}, PrimitiveType::Void},
        {"no shape", without("shape"), "", {}, PrimitiveType::Float},
        {"a quantization given by name",
         with("result_quant", "Float"),
         "JSON library node 7",
         {},
         PrimitiveType::Void},
        {"no debug_info",
         without("debug_info"),
         "JSON library node 7: missing key \"debug_info\"",
         {},
         PrimitiveType::Void},
        {"a number in the shape", with("shape", {"N", 3}), "JSON library node 7", {}, PrimitiveType::Void},
        {"a shape that is no array", with("shape", "N"), "JSON library node 7", {}, PrimitiveType::Void},
        {"another code", with("code", "ml::Minimum"), "Invalid library node code", {}, PrimitiveType::Void},
        {"no code", without("code"), "JSON library node 7: missing key \"code\"", {}, PrimitiveType::Void},
    };
    for (const Case& c : cases) {
        TensorFunction t;
        auto& block = t.builder.add_block(t.root());
        // This serializer takes only the code of MaximumNode, so "ml::Minimum" is refused although
        // the registry knows it.
        SimpleElementWiseDataflowTensorNodeSerializer<MaximumNode> serializer;
        if (!c.failure.empty()) {
            const std::string message =
                failure_of([&] { serializer.deserialize(c.object, t.builder, block); });
            EXPECT_NE(message.find(c.failure), std::string::npos) << c.name << ": " << message;
            EXPECT_EQ(block.dataflow().nodes().size(), 0u) << c.name;
            continue;
        }
        // The result refers to the node inside the block. The cast throws std::bad_cast if a node
        // of another type was built.
        auto& node = dynamic_cast<MaximumNode&>(serializer.deserialize(c.object, t.builder, block));
        std::vector<std::string> shape;
        for (const auto& extent : node.shape()) {
            shape.push_back(extent->__str__());
        }
        EXPECT_EQ(shape, c.shape) << c.name;
        EXPECT_EQ(node.fixed_quantization(), c.quantization) << c.name;
        // The base object has no "implementation_type" at all, so this also checks that a missing
        // key reads as the empty value.
        EXPECT_EQ(node.implementation_type().value(), "") << c.name;
    }
}

TEST(TensorSerializers, TheRegistryServesTheBinaryCodesAndRefusesAnUnknownOne) {
    // Each test that needs the registry fills it itself, so it can run alone under a filter as
    // well as after the others.
    serializer::register_default_serializers();
    auto& registry = serializer::LibraryNodeSerializerRegistry::instance();
    for (const StringEnum* code :
         {&LibraryNodeType_Add, &LibraryNodeType_Sub, &LibraryNodeType_Mul, &LibraryNodeType_Div,
          &LibraryNodeType_Pow, &LibraryNodeType_Maximum, &LibraryNodeType_Minimum}) {
        EXPECT_TRUE(bool(registry.get_library_node_serializer(code->value()))) << code->value();
    }
    TensorFunction t;
    // Starts from a document that the writer made, so that the code replaced below is its only odd
    // part.
    t.builder.add_library_node<AddNode>(t.builder.add_block(t.root()), DebugInfo(), extents({2}),
                                        PrimitiveType::Void, data_flow::ImplementationType_NONE);
    nlohmann::json document = nlohmann::json::parse(written(t));
    // The block is the root's first child and holds a single node. On a non-const document
    // operator[] creates missing keys, so this path must follow the writer's layout or the edit
    // would land beside the node.
    document["root"]["children"][0]["dataflow"]["nodes"][0]["code"] = "ml::NoSuchOperation";
    EXPECT_EQ(failure_of([&] { serializer::JSONSerializer().deserialize(document); }),
              "Unknown library node code: ml::NoSuchOperation");
}

}  // namespace
}  // namespace krel::math::tensor::tensor_testing::serializers
