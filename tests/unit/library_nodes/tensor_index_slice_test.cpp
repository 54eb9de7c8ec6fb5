// The gather and slice nodes without a compiler: validation (the Parts' messages in their order, and the
// shapes of every connected tensor), the same refusals from the lowering before anything changes, the
// nests and subsets the lowerings build, and the JSON forms with their readers' refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blas_fixture.h"
#include "krel/library_nodes/tensor/index_node.h"
#include "krel/library_nodes/tensor/slice_node.h"
#include "krel/serializer/json_serializer.h"
#include "krel/serializer/library_node_serializer.h"
#include "tensor_fixture.h"

namespace krel::math::tensor::tensor_testing::index_slice {
namespace {

using blas::testing::failure_of;
using krel::testing::LibraryNodeFeed;
using krel::testing::tensor_view;

const PrimitiveType f = PrimitiveType::Float;
const PrimitiveType i32 = PrimitiveType::Int32;

// The container name comes from the element type alone, so two feeds of one type share one buffer:
// X and Y both lie in F. The view is dense at offset 0, and a test that needs the two apart passes
// its own view instead.
LibraryNodeFeed feed(const char* connector, PrimitiveType type, std::vector<long> shape) {
    return {connector, buffer_of(type), tensor_view(type, shape)};
}

TEST(SliceNode, ValidationAndTheLoweringRefuseBadBoundsAndShapesInTheirOrder) {
    serializer::register_default_serializers();
    // The first four numbers go to the node in this order after the input shape, and y is the
    // shape of the connected output. An empty failure marks a slice that has to be accepted.
    struct Case {
        std::string name;
        long dim, start, end, step;
        std::vector<long> y;
        std::string failure;
    };
    // The output extent along dim is (end - start) / step rounded up. 2:7:2 picks 2, 4 and 6, so 3
    // columns; 0:9:4 picks 0, 4 and 8, also 3; 3:3 picks nothing and gives extent 0, which is
    // legal. The case with dim 2 and step 0 breaks two rules at once to pin which is reported
    // first. For 2:10:1 the output has the matching 8 columns, so only the bound is wrong.
    const std::vector<Case> cases{
        {"x[:, 2:7:2]", 1, 2, 7, 2, {4, 3}, ""},
        {"start equal to end", 1, 3, 3, 1, {4, 0}, ""},
        {"end at the extent", 1, 0, 9, 4, {4, 3}, ""},
        {"dim -1", -1, 0, 1, 1, {4, 9}, "SliceNode: dim out of range. dim: -1 rank: 2"},
        {"dim 2, step 0: dim first", 2, 0, 1, 0, {4, 9}, "SliceNode: dim out of range. dim: 2 rank: 2"},
        {"step 0", 1, 0, 1, 0, {4, 9}, "SliceNode: step must be positive but got 0"},
        {"start after end",
         1,
         5,
         3,
         1,
         {4, 9},
         "SliceNode: expected 0 <= start <= end but got start: 5 end: 3"},
        {"negative start",
         1,
         -1,
         3,
         1,
         {4, 9},
         "SliceNode: expected 0 <= start <= end but got start: -1 end: 3"},
        {"end beyond a constant extent",
         1,
         2,
         10,
         1,
         {4, 8},
         "SliceNode: end 10 is beyond the extent 9 of dimension 1"},
        {"output of the unsliced shape", 1, 2, 7, 2, {4, 9}, "output tensor shape must match"},
    };
    for (const Case& c : cases) {
        // Each case builds its own function, so nodes and containers of one case can't reach the
        // next.
        TensorFunction t;
        auto& node = krel::testing::add_library_node_block<SliceNode>(
            t.builder, t.root(), {feed("Y", f, c.y), feed("X", f, {4, 9})}, DebugInfo(), extents({4, 9}),
            c.dim, c.start, c.end, c.step, data_flow::ImplementationType_NONE);
        expect_refusal(t, node, c.failure, c.name);
    }
    // A symbolic extent is trusted: the front end promises end <= extent.
    TensorFunction t;
    t.builder.add_container("N", types::Scalar(PrimitiveType::Int64), true);
    // X has the single extent N, which can't be compared with the constant end 10. The slice
    // 6:10:1 along dim 0 still has the constant length 4, the extent given to Y, so the shape
    // check has something to match.
    const std::vector<symbolic::Expression> shape{symbolic::parse("N")};
    LibraryNodeFeed y{"Y", "F",
                      krel::testing::shared_type(types::Tensor(types::Scalar(f), {symbolic::integer(4)}))};
    LibraryNodeFeed x{"X", "F", krel::testing::shared_type(types::Tensor(types::Scalar(f), shape))};
    krel::testing::add_library_node_block<SliceNode>(t.builder, t.root(), {y, x}, DebugInfo(), shape, 0, 6,
                                                     10, 1, data_flow::ImplementationType_NONE);
    EXPECT_EQ(failure_of([&] { t.function().validate(); }), "");
}

TEST(SliceNode, LowersIntoMapsOverTheOutputReadingStartPlusStepTimesTheIndex) {
    serializer::register_default_serializers();
    TensorFunction t;
    // X = np.empty((9, 4)).T
    auto& node = krel::testing::add_library_node_block<SliceNode>(
        t.builder, t.root(), {feed("Y", f, {4, 3}), {"X", "F", tensor_view(f, {4, 9}, {1, 4}, 40)}},
        DebugInfo("s.py", "f", 2, 1, 2, 9), extents({4, 9}), 1, 2, 7, 2, data_flow::ImplementationType_NONE);
    // Y and X hold positions 0 and 1, so 2 is the first position past the end and must give null
    // instead of metadata.
    EXPECT_EQ(node.pointer_access_type(2), nullptr);
    ASSERT_EQ(expand(t, node), std::optional<bool>(true));
    // The nest exists only after the expansion, so it has to be looked up here and not before.
    const Nest nest = nest_below(t.root());
    ASSERT_EQ(nest.maps.size(), 2u);
    EXPECT_EQ(nest.maps[0]->condition()->__str__(), "_i00 < 4");
    EXPECT_EQ(nest.maps[1]->condition()->__str__(), "_i10 < 3");
    ASSERT_NE(nest.body, nullptr);
    // The block at the bottom must carry the node's source position, or the generated code could
    // no longer be traced back to the slice.
    EXPECT_EQ(nest.body->debug_info().filename(), "s.py");
    // The subset stays in the logical coordinates of X, while its strides and offset stay in the
    // type. For _i10 = 2 the column is 2 + 2*2 = 6, which the type places at 40 + _i00 + 24. Both
    // lists are compared sorted, so the order of the edges doesn't matter.
    EXPECT_EQ(memlets_of(*nest.body),
              sorted({"F -> tasklet._in [_i00, 2 + 2*_i10] : " + tensor_view(f, {4, 9}, {1, 4}, 40)->print(),
                      "tasklet._out -> F [_i00, _i10] : " + tensor_view(f, {4, 3})->print()}));
    t.function().validate();
}

TEST(IndexNode, ValidationAndTheLoweringRefuseBadBlocksAndShapes) {
    serializer::register_default_serializers();
    // x is the input shape, d the first indexed dimension and n the number of consecutive indexed
    // ones. The output shape is x[0..d), then the index shape, then x[d+n..). For x = [4, 5, 3], d
    // = 1, n = 1 and index [6] that gives [4, 6, 3]; for [5, 4, 3] with d = 0, n = 2 and index [2,
    // 3] it gives [2, 3, 3].
    struct Case {
        std::string name;
        std::vector<long> x;
        long d, n;
        std::vector<long> index, y;
        std::vector<LibraryNodeFeed> extra;
        std::string failure;
    };
    // Start of the message shared by the two block cases. The block must satisfy 0 <= d and d + n
    // <= rank: with d = 2 and n = 2 it would end at 4 in a tensor of rank 3.
    const std::string block = "IndexNode: indexed dimension block out of range. dim_offset: ";
    const std::vector<Case> cases{
        {"x[:, i0, :]", {4, 5, 3}, 1, 1, {6}, {4, 6, 3}, {}, ""},
        {"x[i0, i1]", {5, 4, 3}, 0, 2, {2, 3}, {2, 3, 3}, {feed("I1", i32, {2, 3})}, ""},
        {"no index tensor",
         {4, 5, 3},
         0,
         0,
         {6},
         {6},
         {},
         "IndexNode: expected at least one index tensor but got 0"},
        {"no index shape", {4, 5, 3}, 1, 1, {}, {4, 3}, {}, "IndexNode: index_shape must not be empty"},
        {"block past the end",
         {4, 5, 3},
         2,
         2,
         {6},
         {4, 5, 6},
         {feed("I1", i32, {6})},
         block + "2 num_indices: 2 rank: 3"},
        {"negative offset", {4, 5, 3}, -1, 1, {6}, {6, 5, 3}, {}, block + "-1"},
        {"output of another shape", {4, 5, 3}, 1, 1, {6}, {4, 5, 3}, {}, "output tensor shape"},
        {"an index tensor of another shape",
         {5, 4, 3},
         0,
         2,
         {2, 3},
         {2, 3, 3},
         {feed("I1", i32, {3, 2})},
         "I1 tensor shape"},
    };
    for (const Case& c : cases) {
        TensorFunction t;
        std::vector<LibraryNodeFeed> feeds{feed("Y", f, c.y), feed("X", f, c.x)};
        // I0 is fed only when the node has an index input for it. For the case with an empty index
        // shape it still gets the shape [6], so the tensor itself is ordinary and the refusal has
        // to come from the node's own index_shape.
        if (c.n > 0) {
            feeds.push_back(feed("I0", i32, c.index.empty() ? std::vector<long>{6} : c.index));
        }
        // Further index tensors go last, since the feeds follow the connector order Y, X, I0, I1.
        feeds.insert(feeds.end(), c.extra.begin(), c.extra.end());
        auto& node = krel::testing::add_library_node_block<IndexNode>(
            t.builder, t.root(), feeds, DebugInfo(), extents(c.x), extents(c.index),
            static_cast<std::int64_t>(c.d), static_cast<std::int64_t>(c.n),
            data_flow::ImplementationType_NONE);
        expect_refusal(t, node, c.failure, c.name);
    }
}

TEST(IndexNode, LowersIntoMapsThatLoadTheIndicesThenCopyTheElement) {
    serializer::register_default_serializers();
    TensorFunction t;
    // Both index tensors share the container I: I0 takes elements 0 to 5, and I1, dense as well,
    // starts at 6. The two loads below can therefore be told apart only by the offset in their
    // types.
    auto& node = krel::testing::add_library_node_block<IndexNode>(
        t.builder, t.root(),
        // Y lies past X in F: a gather into the tensor it reads from would first copy X.
        {{"Y", "F", tensor_view(f, {2, 3, 3}, {}, 60)},
         feed("X", f, {5, 4, 3}),
         feed("I0", i32, {2, 3}),
         {"I1", "I", tensor_view(i32, {2, 3}, {3, 1}, 6)}},
        DebugInfo(), extents({5, 4, 3}), extents({2, 3}), 0, 2, data_flow::ImplementationType_NONE);
    // Y, X, I0 and I1 take positions 0 to 3, so I1 is the last with metadata and 4 lies past the
    // end.
    EXPECT_NE(node.pointer_access_type(3), nullptr);
    EXPECT_EQ(node.pointer_access_type(4), nullptr);
    ASSERT_EQ(expand(t, node), std::optional<bool>(true));
    std::vector<scf::Map*> maps{dynamic_cast<scf::Map*>(&t.root().at(0))};
    // Follows the first child of each map down to the innermost one. If the root didn't start with
    // a map, the vector would hold one null entry and the size check below would stop the test
    // before anything is dereferenced.
    while (maps.back() != nullptr && dynamic_cast<scf::Map*>(&maps.back()->root().at(0)) != nullptr) {
        maps.push_back(dynamic_cast<scf::Map*>(&maps.back()->root().at(0)));
    }
    // Two maps run over the index shape [2, 3] and the third over the one dimension of X that
    // isn't indexed, of extent 3.
    ASSERT_EQ(maps.size(), 3u);
    ASSERT_NE(maps[2], nullptr);
    EXPECT_EQ(maps[2]->condition()->__str__(), "_i20 < 3");
    auto& body = maps[2]->root();
    // The loads need a block of their own ahead of the copy: the copy uses _idx00 and _idx10
    // inside its subset, so both must already hold their values when it starts.
    ASSERT_EQ(body.size(), 2u);
    const std::string index_type = tensor_view(i32, {2, 3})->print();
    // Each index is widened from Int32 to an Int64 scalar. _i20 doesn't appear here, because an
    // index depends only on the position in the index shape.
    EXPECT_EQ(
        memlets_of(dynamic_cast<scf::Block&>(body.at(0))),
        sorted({"I -> tasklet._in [_i00, _i10] : " + index_type,
                "I -> tasklet._in [_i00, _i10] : " + tensor_view(i32, {2, 3}, {3, 1}, 6)->print(),
                "tasklet._out -> _idx00 [] : Scalar(Int64)", "tasklet._out -> _idx10 [] : Scalar(Int64)"}));
    EXPECT_EQ(memlets_of(dynamic_cast<scf::Block&>(body.at(1))),
              sorted({"F -> tasklet._in [_idx00, _idx10, _i20] : " + tensor_view(f, {5, 4, 3})->print(),
                      "tasklet._out -> F [_i00, _i10, _i20] : " + tensor_view(f, {2, 3, 3})->print()}));
}

TEST(IndexAndSliceSerializers, RoundTripAndRefuseMissingKeys) {
    serializer::register_default_serializers();
    TensorFunction t;
    t.builder.add_container("N", types::Scalar(PrimitiveType::Int64), true);
    // Neither node is wired to any container, which is enough here because only the nodes' own
    // fields are compared.
    auto& block = t.builder.add_block(t.root());
    const std::vector<symbolic::Expression> shape{symbolic::parse("2*N"), symbolic::parse("4")};
    t.builder.add_library_node<IndexNode>(block, DebugInfo("m.py", "f", 1, 2, 1, 9), shape,
                                          std::vector<symbolic::Expression>{symbolic::parse("N")}, 1, 1,
                                          data_flow::ImplementationType_NONE);
    t.builder.add_library_node<SliceNode>(block, DebugInfo(), shape, 1, 0, 4, 3,
                                          data_flow::ImplementationType_NONE);
    const std::vector<nlohmann::json> objects = round_tripped_library_nodes(t);
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_EQ(objects[0]["code"], "ml::Index");
    EXPECT_EQ(objects[0]["index_shape"], nlohmann::json({"N"}));
    EXPECT_EQ(objects[0]["dim_offset"], 1);
    EXPECT_EQ(objects[1]["code"], "ml::Slice");
    EXPECT_EQ(objects[1]["input_shape"], nlohmann::json({"2*N", "4"}));
    EXPECT_EQ(objects[1]["step"], 3);
    // Each object differs from a well-formed one in a single key, so the refusal can only come
    // from that key. The expected text is a part of the message, not the whole of it.
    const std::vector<std::pair<nlohmann::json, std::string>> refusals{
        {json_without(objects[0], "input_shape"), "missing key \"input_shape\""},
        {json_without(objects[0], "index_shape"), "missing key \"index_shape\""},
        {json_without(objects[0], "dim_offset"), "missing key \"dim_offset\""},
        {json_without(objects[0], "num_indices"), "missing key \"num_indices\""},
        {json_with(objects[0], "num_indices", 100000000), "num_indices"},
        {json_with(objects[0], "num_indices", 0), "num_indices"},
        {json_without(objects[0], "debug_info"), "missing key \"debug_info\""},
        {json_without(objects[1], "input_shape"), "missing key \"input_shape\""},
        {json_without(objects[1], "dim"), "missing key \"dim\""},
        {json_without(objects[1], "start"), "missing key \"start\""},
        {json_without(objects[1], "end"), "missing key \"end\""},
        {json_without(objects[1], "step"), "missing key \"step\""},
        {json_with(objects[1], "step", "3"), "step"},
        {json_with(objects[1], "code", "ml::Index"), "Invalid library node code"},
    };
    for (const auto& [object, failure] : refusals) {
        TensorFunction fresh;
        auto& target = fresh.builder.add_block(fresh.root());
        const std::string message = failure_of([&] {
            // Picks the reader from the keys that are left. Testing both dim and step keeps a
            // slice object that has lost one of them with the slice reader; dim_offset is a
            // different key and doesn't count.
            if (!object.contains("dim") && !object.contains("step")) {
                IndexNodeSerializer().deserialize(object, fresh.builder, target);
            } else {
                SliceNodeSerializer().deserialize(object, fresh.builder, target);
            }
        });
        EXPECT_NE(message.find(failure), std::string::npos) << object.dump() << ": " << message;
        // A refused object must leave the block empty, so the reader has to finish its checks
        // before it adds the node.
        EXPECT_EQ(target.dataflow().nodes().size(), 0u);
    }
}

}  // namespace
}  // namespace krel::math::tensor::tensor_testing::index_slice
