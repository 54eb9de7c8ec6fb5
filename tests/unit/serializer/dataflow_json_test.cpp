/*
 * Checks how a dataflow graph is written to JSON and read back. Graphs come from the TestGraph
 * fixture or, in the last test, from hand-written JSON, and entries are looked up by element id,
 * so the lookup does not depend on list order. Library nodes take another path: the writer asks a
 * shared registry for a serializer by the node's code and fails when none is there. The reading
 * test goes full circle, from JSON into a block, through validation and out to JSON again.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../data_flow/graph_fixture.h"
#include "krel/builder/structured_krel_builder.h"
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

// Serializer for the fixture's library node. The extra member and the null debug_info let the test
// see how the writer merges what serialize() returns; reading is not exercised, so deserialize()
// throws if it is reached.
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

// Two entries with the same id would fall together, the later one winning, so the size check on
// the edges also catches a repeated id.
std::map<std::uint64_t, json> by_id(const json& list) {
    std::map<std::uint64_t, json> result;
    for (const json& entry : list)
        result[entry["element_id"].get<std::uint64_t>()] = entry;
    return result;
}

TEST(DataflowJson, EmptyGraph) {
    krel::testing::TestGraph graph;
    // Comparing the text pins empty lists as [] rather than null or left out, and keys sorted
    // without white space.
    EXPECT_EQ(write(graph).dump(), R"({"edges":[],"nodes":[],"type":"dataflow"})");
}

TEST(DataflowJson, NodesAndMemlets) {
    krel::testing::TestGraph graph;
    auto& a = graph.access("a");
    auto& one = graph.constant("1.0", PrimitiveType::Double);
    auto& add = graph.tasklet(df::TaskletCode::assign, {"_in"});
    auto& b = graph.access("b");
    const auto& in = graph.read(a, add, "_in");
    // The only memlet here with a non-empty subset; the search over the edges below looks for it
    // as the strings i and 0.
    graph.memlet(one, "void", add, "_in", {sym::symbol("i"), sym::integer(0)},
                 krel::types::Scalar(PrimitiveType::Double));
    graph.write(add, "_out", b);

    const json j = write(graph);
    const auto nodes = by_id(j["nodes"]);
    EXPECT_EQ(nodes.at(a.element_id())["type"], "access_node");
    EXPECT_EQ(nodes.at(a.element_id())["data"], "a");
    EXPECT_EQ(nodes.at(one.element_id())["type"], "constant_node");
    // Types and tasklet codes are stored as numbers, here 15 for Double and 0 for assign, so
    // renumbering those enums would change the format.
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
    // This has to run before the registration below: the registry is one shared instance, and once
    // TestNode is in it the write would succeed.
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
    // A second registration under a taken name is ignored. Had it replaced the first, the size
    // would be the same but the factory fetched below would give null.
    registry.register_library_node_serializer("TestNode", [] { return nullptr; });
    EXPECT_EQ(registry.size(), size);
    // Lookup is exact, case included, and an unknown name gives an empty factory instead of an
    // exception.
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

// A stored graph read into a block: nodes keep their ids and memlets join the nodes carrying "src" and
// "dst", wherever those are listed.
TEST(DataflowJson, ReadsIntoABlock) {
    const json scalar = json::parse(R"({"type":"scalar","primitive_type":15,"alignment":0,"initializer":"",
        "storage_type":{"value":"CPU_Stack","allocation":0,"deallocation":0}})");
    const json no_debug = {{"has", false}};
    // Edge 40 leads from constant 30 to tasklet 20, and edge 41 from there to access node 10. The
    // nodes are listed as 20, 30, 10, so neither id order nor list position may be used to join
    // them.
    const json graph = {
        {"type", "dataflow"},
        {"edges",
         {{{"element_id", 40},
           {"src", 30},
           {"dst", 20},
           {"src_conn", "void"},
           {"dst_conn", "_in"},
           {"subset", json::array()},
           {"base_type", scalar},
           {"debug_info", no_debug}},
          {{"element_id", 41},
           {"src", 20},
           {"dst", 10},
           {"src_conn", "_out"},
           {"dst_conn", "void"},
           {"subset", json::array()},
           {"base_type", scalar},
           {"debug_info", no_debug}}}},
        {"nodes",
         {{{"element_id", 20},
           {"type", "tasklet"},
           {"code", 0},
           {"inputs", {"_in"}},
           {"output", "_out"},
           {"debug_info", no_debug}},
          {{"element_id", 30},
           {"type", "constant_node"},
           {"data", "1.5"},
           {"data_type", scalar},
           {"debug_info", no_debug}},
          {{"element_id", 10}, {"type", "access_node"}, {"data", "x"}, {"debug_info", no_debug}}}}};

    krel::builder::StructuredKRELBuilder builder("f", krel::FunctionType_CPU);
    builder.add_container("x", krel::types::Scalar(PrimitiveType::Double));
    auto& block = builder.add_block(builder.subject().root());
    JSONSerializer().json_to_dataflow(graph, builder, block);

    std::map<std::uint64_t, const df::DataFlowNode*> nodes;
    for (const auto& node : block.dataflow().nodes())
        nodes[node.element_id()] = &node;
    ASSERT_EQ(nodes.size(), 3u);
    // Casting to a reference throws when the node is of another kind, so the casts check the
    // stored type as well as the members.
    EXPECT_EQ(dynamic_cast<const df::Tasklet&>(*nodes.at(20)).code(), df::TaskletCode::assign);
    const auto& constant = dynamic_cast<const df::ConstantNode&>(*nodes.at(30));
    EXPECT_EQ(constant.data(), "1.5");
    EXPECT_EQ(constant.type().primitive_type(), PrimitiveType::Double);
    for (const auto& memlet : block.dataflow().edges()) {
        // Edge 40 is expected to run from 30 to 20; another id is taken as 41, from 20 to 10.
        EXPECT_EQ(memlet.element_id() == 40 ? 30u : 20u, memlet.src().element_id());
        EXPECT_EQ(memlet.element_id() == 40 ? 20u : 10u, memlet.dst().element_id());
        EXPECT_TRUE(memlet.subset().empty());
    }
    EXPECT_NO_THROW(builder.subject().validate());

    // Written in ascending id order, whatever order the graph's tables hold them in.
    json written;
    JSONSerializer().dataflow_to_json(written, block.dataflow());
    std::vector<std::uint64_t> ids;
    for (const json& node : written["nodes"])
        ids.push_back(node["element_id"].get<std::uint64_t>());
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{10, 20, 30}));
}

}  // namespace
