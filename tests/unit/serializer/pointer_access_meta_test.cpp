/*
 * Checks the metadata that tells how a library node uses a pointer input: whether it reads or
 * writes through it, over which elements, and whether it may keep the pointer. An access joins a
 * read pattern and a write pattern, where an empty handle means unknown and the shared
 * NoAccessPattern means known to be none. The tests build accesses through the factories, then
 * clone them, replace symbols in them, and pass them through JSON and back. The last test has a
 * node hand such metadata out and checks when a pointer input counts as a side effect.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../data_flow/graph_fixture.h"
#include "krel/ir/data_flow/pointer_access_meta.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/serializer/pointer_access_meta_serializer.h"
#include "krel/symbolic/symbolic.h"

namespace {

namespace df = krel::data_flow;
namespace sym = krel::symbolic;
using df::PointerAccessMeta;
using df::PointerAccessMetaSerializer;
using nlohmann::json;

// Each call makes the symbol anew; replace() still finds it, because symbols match by name and not
// by object.
sym::Expression n() {
    return sym::symbol("n");
}

TEST(PointerAccessMeta, PatternsAndPredicates) {
    // Emptiness follows from the size: zero elements are empty, while a symbolic n is not, as it
    // may be larger.
    EXPECT_TRUE(df::ConvexAccessPattern::create(sym::zero(), true)->empty());
    EXPECT_FALSE(df::ConvexAccessPattern::create(n(), true)->empty());
    EXPECT_TRUE(df::NoAccessPattern::instance()->empty());
    // Holds vacuously: with no elements in the pattern, none is left out.
    EXPECT_TRUE(df::NoAccessPattern::instance()->every_element_accessed());

    const auto read_only = PointerAccessMeta::create_read_only(n(), true);
    EXPECT_TRUE(read_only->may_contain_reads());
    EXPECT_FALSE(read_only->may_contain_writes());
    EXPECT_FALSE(read_only->access_read_pattern()->every_element_accessed());
    // Handles carry a deleter that knows whether it owns the pattern. A pattern made for this
    // access is owned, while the shared NoAccessPattern is only borrowed and must not be deleted
    // with the handle.
    EXPECT_TRUE(read_only->access_read_pattern().get_deleter().owns);
    EXPECT_EQ(read_only->access_write_pattern().get(), df::NoAccessPattern::instance().get());
    EXPECT_FALSE(read_only->access_write_pattern().get_deleter().owns);

    const auto write_only = PointerAccessMeta::create_full_write_only(n(), false);
    EXPECT_TRUE(write_only->access_write_pattern()->every_element_accessed());
    EXPECT_EQ(write_only->access_read_pattern().get(), df::NoAccessPattern::instance().get());
    // A null size does not throw; it leaves the read pattern empty, which stands for unknown.
    EXPECT_FALSE(PointerAccessMeta::create_read_only(nullptr, true)->access_read_pattern());

    // The first argument is an unknown read and the second a write known not to happen. Unknown
    // has to count as a possible read, so only the write predicate is false.
    const auto unknown_read = PointerAccessMeta::create_generic({}, df::NoAccessPattern::instance(), true);
    EXPECT_TRUE(unknown_read->may_contain_reads());
    EXPECT_FALSE(unknown_read->access_read_pattern());
    EXPECT_FALSE(unknown_read->may_contain_writes());

    const auto invalidate = PointerAccessMeta::create_invalidate();
    EXPECT_TRUE(invalidate->invalidated_after());
    EXPECT_TRUE(invalidate->no_capture());
}

TEST(PointerAccessMeta, CloneAndReplace) {
    EXPECT_FALSE(df::ConvexAccessPattern::create(n(), true)->clone()->every_element_accessed());
    const auto none = df::NoAccessPattern::instance();
    const auto none_copy = none->clone();
    // Cloning the shared pattern returns the same object. Code may therefore compare its address
    // to recognise "no access", and the clone's handle must not own it either.
    EXPECT_EQ(none_copy.get(), none.get());
    EXPECT_FALSE(none_copy.get_deleter().owns);

    const auto twice_m = sym::mul(sym::integer(2), sym::symbol("m"));
    auto read_only = PointerAccessMeta::create_read_only(n(), true);
    read_only->replace(n(), twice_m);
    // The cast is unchecked and relies on create_read_only returning a PointerReadOnly. The size n
    // has become 2 * m.
    EXPECT_TRUE(sym::eq(static_cast<const df::PointerReadOnly&>(*read_only).size(), twice_m));

    // A generic access shares nothing with its clone.
    auto generic = PointerAccessMeta::create_generic(df::ConvexAccessPattern::create(n(), false), {}, false);
    const auto copy = generic->clone();
    // Changes the original after the clone was taken, so the clone must still print the size as
    // "n".
    generic->replace(n(), twice_m);
    json j;
    copy->serialize_to_json(j);
    EXPECT_EQ(j["read_pattern"]["size"], "n");
    // An unknown pattern is written by leaving its key out, not as null.
    EXPECT_FALSE(j.contains("write_pattern"));

    auto invalidate = PointerAccessMeta::create_invalidate();
    // An invalidation has no size to rewrite, so replace() must accept it and leave it as it was.
    invalidate->replace(n(), twice_m);
    EXPECT_TRUE(invalidate->invalidated_after());
}

TEST(PointerAccessMeta, JsonRoundTrip) {
    std::vector<df::PointerAccessMetaHandle> list;
    list.push_back(PointerAccessMeta::create_read_only(n(), true));
    list.push_back(PointerAccessMeta::create_full_write_only(sym::mul(n(), sym::integer(4)), false));
    list.push_back(PointerAccessMeta::create_generic(df::ConvexAccessPattern::create(n(), true),
                                                     df::NoAccessPattern::instance(), true));
    // Both patterns are unknown here, the case in which the written object has neither pattern
    // key.
    list.push_back(PointerAccessMeta::create_generic({}, {}, false));
    list.push_back(PointerAccessMeta::create_invalidate());
    const json written = PointerAccessMetaSerializer::serialize(list);
    // The name in JSON differs from the factory's: "PointerFullWriteOnly" is refused in the test
    // of malformed input.
    EXPECT_EQ(written[1]["type"], "PointerWriteOnly");
    // nlohmann::json keeps object keys sorted, so the dumped text is stable and can be compared
    // literally.
    EXPECT_EQ(written[0].dump(), R"({"no_capture":true,"size":"n","type":"PointerReadOnly"})");
    const auto back = PointerAccessMetaSerializer::deserialize_list(written);
    ASSERT_EQ(back.size(), list.size());
    EXPECT_EQ(PointerAccessMetaSerializer::serialize(back).dump(), written.dump());
    EXPECT_FALSE(back[3]->access_read_pattern());
    EXPECT_TRUE(back[2]->access_read_pattern()->every_element_accessed());

    EXPECT_TRUE(PointerAccessMetaSerializer::deserialize_list(json(nullptr)).empty());
    // The overload with an iterator also needs the object, as only that tells whether find()
    // reached the end. A missing key then reads as an empty list.
    const json object = {{"other", 1}};
    EXPECT_TRUE(
        PointerAccessMetaSerializer::deserialize_list(object.find("ptr_access_meta"), object).empty());
    EXPECT_FALSE(PointerAccessMetaSerializer::deserialize(json(nullptr)));

    // On reading, an explicit null pattern means the same as a missing key: unknown.
    const json null_write = {
        {"type", "PointerGenericAccess"}, {"write_pattern", nullptr}, {"no_capture", true}};
    const auto generic = PointerAccessMetaSerializer::deserialize(null_write);
    EXPECT_FALSE(generic->access_write_pattern());
    // Extra keys are ignored; an invalidation has no use for "size".
    EXPECT_TRUE(PointerAccessMetaSerializer::deserialize({{"type", "PointerInvalidate"}, {"size", 3}})
                    ->invalidated_after());

    std::vector<df::PointerAccessMetaHandle> with_empty;
    with_empty.emplace_back();
    // The two directions differ: null reads as an empty handle, but an empty handle in a list
    // cannot be written.
    EXPECT_THROW(PointerAccessMetaSerializer::serialize(with_empty), std::invalid_argument);
}

TEST(PointerAccessMeta, MalformedJsonIsRefused) {
    struct Row {
        json document;
        const char* message;
    };
    const Row rows[] = {
        {{{"type", "PointerFullWriteOnly"}}, "Unknown MemoryAccessPattern type: PointerFullWriteOnly"},
        {{{"type", "PointerGenericAccess"}, {"read_pattern", {{"type", "Dense"}}}, {"no_capture", true}},
         "Unknown MemoryAccessPattern type: Dense"},
        {{{"size", "n"}}, "JSON pointer access metadata: missing key \"type\""},
        {json(3), "JSON pointer access metadata: expected an object, found number"},
        {{{"type", "PointerReadOnly"}, {"size", "n"}}, "JSON PointerReadOnly: missing key \"no_capture\""},
        {{{"type", "PointerWriteOnly"}, {"size", "n"}, {"no_capture", 1}},
         "JSON PointerWriteOnly: \"no_capture\" must be a boolean, found number"},
        {{{"type", "PointerGenericAccess"},
          {"read_pattern", {{"type", "ConvexAccessPattern"}, {"size", "n"}}},
          {"no_capture", true}},
         "JSON ConvexAccessPattern: missing key \"not_sparse\""},
    };
    for (const auto& row : rows) {
        try {
            PointerAccessMetaSerializer::deserialize(row.document);
            // Reached only if the read succeeded. Without it, a document wrongly accepted would
            // let its row pass.
            ADD_FAILURE() << "read " << row.document.dump();
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), row.message);
        }
    }
}

// Pointer inputs reveal hidden effects unless their metadata describes them completely.
class MetaNode : public krel::testing::TestLibraryNode {
public:
    // Fixes one input, "_in", and one output, "_out", so that kind alone decides what the node
    // says about its pointer.
    MetaNode(std::size_t id, const krel::DebugInfo& info, krel::graph::Vertex vertex,
             df::DataFlowGraph& graph, int kind)
        : TestLibraryNode(id, info, vertex, graph, {"_out"}, {"_in"}, false), kind_(kind) {}

    using LibraryNode::pointer_access_type;
    // Overriding this overload would hide the base class's others; the using-declaration above
    // keeps the one that takes a memlet callable.
    df::PointerAccessMetaHandle pointer_access_type(int input_index) const override {
        if (input_index != 0 || kind_ == 0)
            return {};
        if (kind_ == 1)
            return PointerAccessMeta::create_read_only(sym::symbol("n"), true);
        if (kind_ == 2)
            return PointerAccessMeta::create_read_only(sym::symbol("n"), false);
        return PointerAccessMeta::create_generic({}, df::NoAccessPattern::instance(), true);
    }

private:
    int kind_;
};

TEST(PointerAccessMeta, PointerUseCreatesSideEffects) {
    krel::testing::TestFunction function;
    function.declare("p", krel::types::Pointer(krel::types::Scalar(krel::types::PrimitiveType::Float)));
    function.declare("x", krel::types::PrimitiveType::Float);
    // Indexed by kind. Without metadata (0) anything may happen. A read that does not capture the
    // pointer (1) is fully described and has no hidden effect. A possible capture (2) or an
    // unknown read pattern (3) brings the effect back.
    const bool expected[] = {true, false, true, true};
    for (int kind = 0; kind < 4; ++kind) {
        krel::testing::TestGraph graph;
        auto& node = graph.add_node<MetaNode>(kind);
        graph.memlet(graph.access("p"), "void", node, "_in", {}, function.type("p"));
        EXPECT_EQ(node.pointer_use_creates_side_effects(graph, function), expected[kind]) << kind;
        const df::Memlet& memlet = *graph.in_edge_for_connector(node, "_in");
        // The overload for a memlet has to find the input its connector belongs to and ask the
        // override above, which answers with an empty handle for kind 0 alone.
        EXPECT_EQ(static_cast<bool>(node.pointer_access_type(memlet)), kind != 0);
    }
    krel::testing::TestGraph scalars;
    // Again the kind without metadata, but fed with a scalar: no pointer is passed, so there is
    // nothing to describe and no side effect.
    auto& node = scalars.add_node<MetaNode>(0);
    scalars.read(scalars.access("x"), node, "_in", krel::types::PrimitiveType::Float);
    EXPECT_FALSE(node.pointer_use_creates_side_effects(scalars, function));
}

}  // namespace
