#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "../data_flow/graph_fixture.h"
#include "krel/serializer/json_serializer.h"
#include "krel/serializer/library_node_serializer.h"

namespace {

namespace df = krel::data_flow;
namespace sym = krel::symbolic;
using krel::serializer::JSONSerializer;
using krel::serializer::LibraryNodeSerializer;
using krel::serializer::LibraryNodeSerializerRegistry;
using krel::types::PrimitiveType;
using nlohmann::json;

class TestNodeSerializer : public LibraryNodeSerializer {
public:
    json serialize(const df::LibraryNode& node) override {
        return {{"code", node.code().value()}, {"debug_info", nullptr}, {"extra", 7}};
    }
    df::LibraryNode& deserialize(const json&, krel::builder::StructuredKRELBuilder&,
                                 krel::structured_control_flow::Block&) override {
        throw std::logic_error("not read here");
    }
};

json write(const df::DataFlowGraph& graph) {
    json j;
    JSONSerializer().dataflow_to_json(j, graph);
    return j;
}

std::map<std::uint64_t, json> by_id(const json& list) {
    std::map<std::uint64_t, json> result;
    for (const json& entry : list)
        result[entry["element_id"].get<std::uint64_t>()] = entry;
    return result;
}

TEST(DataflowJson, EmptyGraph) {
    krel::testing::TestGraph graph;
    EXPECT_EQ(write(graph).dump(), R"({"edges":[],"nodes":[],"type":"dataflow"})");
}

TEST(DataflowJson, NodesAndMemlets) {
    krel::testing::TestGraph graph;
    auto& a = graph.access("a");
    auto& one = graph.constant("1.0", PrimitiveType::Double);
    auto& add = graph.tasklet(df::TaskletCode::assign, {"_in"});
    auto& b = graph.access("b");
    const auto& in = graph.read(a, add, "_in");
    graph.memlet(one, "void", add, "_in", {sym::symbol("i"), sym::integer(0)},
                 krel::types::Scalar(PrimitiveType::Double));
    graph.write(add, "_out", b);

    const json j = write(graph);
    const auto nodes = by_id(j["nodes"]);
    EXPECT_EQ(nodes.at(a.element_id())["type"], "access_node");
    EXPECT_EQ(nodes.at(a.element_id())["data"], "a");
    EXPECT_EQ(nodes.at(one.element_id())["type"], "constant_node");
    EXPECT_EQ(nodes.at(one.element_id())["data_type"]["primitive_type"], 15);
    EXPECT_EQ(nodes.at(add.element_id())["type"], "tasklet");
    EXPECT_EQ(nodes.at(add.element_id())["code"], 0);
    EXPECT_EQ(nodes.at(add.element_id())["inputs"], json::array({"_in"}));
    EXPECT_EQ(nodes.at(add.element_id())["output"], "_out");
    EXPECT_EQ(nodes.at(b.element_id())["debug_info"]["has"], false);

    const auto edges = by_id(j["edges"]);
    ASSERT_EQ(edges.size(), 3u);
    const json& read = edges.at(in.element_id());
    EXPECT_EQ(read["src"], a.element_id());
    EXPECT_EQ(read["dst"], add.element_id());
    EXPECT_EQ(read["src_conn"], "void");
    EXPECT_EQ(read["subset"], json::array());
    EXPECT_EQ(read["base_type"]["type"], "scalar");
    bool found_subset = false;
    for (const auto& [id, edge] : edges)
        found_subset |= edge["subset"] == json::array({"i", "0"});
    EXPECT_TRUE(found_subset);
    // Keys are sorted, so "edges" prints before "nodes".
    EXPECT_LT(j.dump().find("\"edges\""), j.dump().find("\"nodes\""));
}

TEST(DataflowJson, LibraryNodesGoThroughTheRegistry) {
    krel::testing::TestGraph graph;
    graph.library_node({"_out"}, {"_in"});
    try {
        write(graph);
        FAIL() << "an unregistered code was written";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Unknown library node code: TestNode");
    }

    auto& registry = LibraryNodeSerializerRegistry::instance();
    registry.register_library_node_serializer("TestNode",
                                              [] { return std::make_unique<TestNodeSerializer>(); });
    const std::size_t size = registry.size();
    registry.register_library_node_serializer("TestNode", [] { return nullptr; });
    EXPECT_EQ(registry.size(), size);
    EXPECT_FALSE(registry.get_library_node_serializer("testnode"));
    EXPECT_FALSE(registry.get_library_node_serializer(""));
    const auto factory = registry.get_library_node_serializer("TestNode");
    ASSERT_TRUE(factory);
    EXPECT_NE(factory().get(), nullptr);

    // The serializer's members are merged in; its null removes the member of the same name.
    const json node = write(graph)["nodes"][0];
    EXPECT_EQ(node["type"], "library_node");
    EXPECT_EQ(node["code"], "TestNode");
    EXPECT_EQ(node["implementation_type"], "");
    EXPECT_EQ(node["extra"], 7);
    EXPECT_FALSE(node.contains("debug_info"));
}

}  // namespace
