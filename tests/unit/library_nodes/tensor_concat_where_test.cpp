// The concatenation and mask-selected copy nodes without a compiler: the validation messages in their
// order and the same refusals from the lowerings before anything changes (a missing memlet, an axis out
// of range, layouts of another count than the connectors, a source with more axes than Y), the nests,
// branches and subsets they lower into, text and symbols, and the JSON forms with their readers' refusals
// (a connector name read from JSON passes the builder's name rule).
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "krel/ir/structured/if_else.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/tensor.h"
#include "krel/library_nodes/tensor/concat_node.h"
#include "krel/library_nodes/tensor/conditional_copy_node.h"
#include "krel/serializer/json_serializer.h"
#include "krel/serializer/library_node_serializer.h"
#include "tensor_fixture.h"

namespace krel::math::tensor::tensor_testing::concat_where {
namespace {

using blas::testing::failure_of;
using krel::testing::LibraryNodeFeed;
using krel::testing::shared_type;

const PrimitiveType f = PrimitiveType::Float;
using TensorType = std::shared_ptr<const types::Tensor>;

// An empty stride list means row-major, so shape 4, 2 gives strides 2, 1. An empty shape gives a
// tensor without axes. Extents, strides and offset are given as text and may name symbols, as in
// "K + M".
TensorType tensor_of(const std::vector<std::string>& shape, PrimitiveType type = f,
                     const std::vector<std::string>& strides = {}, const char* offset = "0") {
    return std::make_shared<types::Tensor>(types::Scalar(type), expressions(shape), expressions(strides),
                                           symbolic::parse(offset));
}

// The default buffer F is the one the results are written to; inputs name another.
LibraryNodeFeed feed(const std::string& connector, const TensorType& tensor, const char* data = "F") {
    return {connector, data, tensor};
}

// A function with the symbols N, M and K, float buffers G and H and a bool buffer B as arguments.
struct ShapeFunction : TensorFunction {
    ShapeFunction() {
        for (const char* name : {"N", "M", "K"}) {
            builder.add_container(name, types::Scalar(PrimitiveType::Int64), true);
        }
        for (const char* name : {"G", "H"}) {
            builder.add_container(name, types::Pointer(types::Scalar(f)), true);
        }
        builder.add_container("B", types::Pointer(types::Scalar(PrimitiveType::Bool)), true);
        // The scalar feeds a mask without axes, where a mask with axes comes from the buffer B.
        builder.add_container("b", types::Scalar(PrimitiveType::Bool), true);
    }
};

// A concatenation of inputs "X0", "X1", ... from F, G, H in turn into Y from D's float twin "F"... kept
// simple: the inputs feed from G and H alternately, the result from F.
struct ConcatCall {
    // A null entry leaves its connector without a memlet. Layouts must then be given as well,
    // because add() would otherwise take the layout from the null type.
    std::vector<TensorType> inputs;
    TensorType result;
    // Signed, so that a case can pass -1 and see it refused.
    long dim;
    std::vector<TensorType> layouts;  // the node's, when they differ from the memlets'
    // May be shorter than the inputs; add() names the remaining ones X0, X1 and so on by position.
    std::vector<std::string> connectors;

    ConcatCall(std::vector<TensorType> inputs, TensorType result, long dim,
               std::vector<TensorType> layouts = {}, std::vector<std::string> connectors = {})
        : inputs(std::move(inputs)), result(std::move(result)), dim(dim), layouts(std::move(layouts)),
          connectors(std::move(connectors)) {}

    // Builds the feeds, names and layouts from one pass over the inputs, so that index i means the
    // same input in all three. A case can break the agreement only through a null input or through
    // its own layouts.
    ConcatNode& add(TensorFunction& t) const {
        std::vector<LibraryNodeFeed> feeds;
        std::vector<std::string> names = connectors;
        std::vector<TensorLayout> node_layouts;
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            if (names.size() <= i) {
                names.push_back("X" + std::to_string(i));
            }
            if (inputs[i] != nullptr) {
                // The buffer follows the parity of the position: three inputs read G, H and G
                // again.
                feeds.push_back(feed(names[i], inputs[i], i % 2 == 0 ? "G" : "H"));
            }
            // The layout is recorded even when the memlet is missing, which keeps the counts equal
            // and lets the missing memlet be the failure that is reported.
            node_layouts.push_back((layouts.empty() ? inputs[i] : layouts[i])->layout());
        }
        // The result is fed as an input like the others, since the node writes through the pointer
        // it gets at Y.
        feeds.push_back(feed("Y", result));
        return krel::testing::add_library_node_block<ConcatNode>(
            t.builder, t.root(), feeds, DebugInfo("c.py", "f", 4, 1, 4, 20), "Y", result->layout(),
            std::vector<std::string>(names.begin(), names.begin() + static_cast<long>(inputs.size())),
            node_layouts, static_cast<std::int64_t>(dim), data_flow::ImplementationType_NONE);
    }
};

// Each case breaks one rule, and the empty failure marks a valid call. The blocks after the table
// break several rules at once, or one the table cannot express, to pin which check comes first.
TEST(ConcatNode, ValidationAndTheLoweringRefuseInTheirOrderBeforeAnythingChanges) {
    serializer::register_default_serializers();
    struct Case {
        std::string name;
        ConcatCall call;
        std::string failure;
    };
    // The well-formed base: along axis 1 the extents 2 and 4 add up to the 6 of the result, and
    // axis 0 is 4 in all three.
    const TensorType a = tensor_of({"4", "2"});
    const TensorType b = tensor_of({"4", "4"});
    const TensorType y = tensor_of({"4", "6"});
    // The axis must lie between 0 and the number of axes minus one, so a tensor without axes has
    // the empty range [0, -1] and even 0 is refused. Extents are compared as expressions: N, M and
    // N, K join into K + M, while a result of M alone fails.
    const std::vector<Case> cases{
        {"[4, 2] and [4, 4] along 1", {{a, b}, y, 1}, ""},
        {"symbolic", {{tensor_of({"N", "M"}), tensor_of({"N", "K"})}, tensor_of({"N", "K + M"}), 1}, ""},
        {"one input", {{a}, a, 0}, ""},
        {"int32", {{tensor_of({"2"}, PrimitiveType::Int32)}, tensor_of({"2"}, PrimitiveType::Int32), 0}, ""},
        {"symbolic sum",
         {{tensor_of({"N", "M"}), tensor_of({"N", "K"})}, tensor_of({"N", "M"}), 1},
         "ConcatNode: Cat dimension does not match with the sum of tensor dimensions: K + M != M"},
        {"dim -1", {{a, b}, y, -1}, "ConcatNode: Cat dimension must be in [0, 1] but got: -1"},
        {"dim 2", {{a, b}, y, 2}, "ConcatNode: Cat dimension must be in [0, 1] but got: 2"},
        {"no axes",
         {{tensor_of({})}, tensor_of({}), 0},
         "ConcatNode: Cat dimension must be in [0, -1] but got: 0"},
        {"another stride",
         {{a, b}, y, 1, {tensor_of({"4", "2"}, f, {"1", "4"}), b}},
         "ConcatNode: Provided tensor layout does not match the tensor type on the edge for connector 'X0': "
         "TLayout(shape=[4,2,], strides=[2,1,]) != TLayout(shape=[4,2,], strides=[1,4,])"},
        {"another offset",
         {{a, b}, y, 1, {a, tensor_of({"4", "4"}, f, {}, "3")}},
         "ConcatNode: Provided tensor layout does not match the tensor type on the edge for connector 'X1'"},
        {"one axis fewer",
         {{tensor_of({"4"}), b}, y, 1},
         "ConcatNode: Tensor layouts have different dimensions: TLayout(shape=[4,], strides=[1,]) != "
         "TLayout(shape=[4,6,], strides=[6,1,])"},
        {"another extent off the axis",
         {{tensor_of({"3", "2"}), b}, y, 1},
         "ConcatNode: Shapes do not match at position 0: TLayout(shape=[3,2,], strides=[2,1,]) != "
         "TLayout(shape=[4,6,], strides=[6,1,])"},
        {"no memlet at X1", {{a, nullptr}, y, 1, {a, b}}, "ConcatNode: No memlet connected at connector: X1"},
    };
    for (const Case& c : cases) {
        ShapeFunction t;
        expect_refusal(t, c.call.add(t), c.failure, c.name);
    }
    // The result checked first, then the inputs.
    {
        ShapeFunction t;
        auto& node = ConcatCall{{a, b}, y, 1}.add(t);
        auto& block = dynamic_cast<scf::Block&>(t.root().at(0));
        // The node declares no outputs, so this edge is added by hand. The builder accepts it, and
        // the refusal comes from the node.
        t.builder.add_computational_memlet(block, static_cast<data_flow::CodeNode&>(node), "_out",
                                           t.builder.add_access(block, "D"), {}, *y);
        expect_refusal(t, node, "ConcatNode: Expected no outputs but got: 1", "an output");
    }
    {
        ShapeFunction t;
        ConcatCall call{{a, b}, y, 1};
        // The strides 1, 4 contain the extent that is replaced next, so shape and strides of the
        // node's result both change while the memlet's type keeps the old ones.
        call.result = tensor_of({"4", "6"}, f, {"1", "4"});
        auto& node = call.add(t);
        // The memlet's layout, not the node's: the node records the result's layout from the same type.
        node.replace(symbolic::integer(4), symbolic::integer(5));
        // After 4 became 5 the input layouts differ from their memlets too: X0 is now [5,2]
        // against [4,2]. The message still names Y, which shows that the result is compared before
        // the inputs.
        expect_refusal(t, node, "for connector 'Y'", "the result first");
    }
    // Layouts of another count than the input connectors.
    {
        ShapeFunction t;
        auto& block = t.builder.add_block(t.root());
        // Built directly because ConcatCall records one layout per input and cannot make the
        // counts differ.
        auto& node = t.builder.add_library_node<ConcatNode>(
            block, DebugInfo(), "Y", y->layout(), std::vector<std::string>{"X0", "X1"},
            std::vector<TensorLayout>{a->layout()}, 1, data_flow::ImplementationType_NONE);
        // The text pairs names with layouts as far as both exist, so printing the node works even
        // in this state and X1 is left out.
        EXPECT_EQ(node.toStr(), "ConcatNode(Y: [4,6], {X0: [4,2]}, dim: 1)");
        // Neither X1 nor Y has a memlet here. The count is reported all the same, so it is
        // compared before the memlets are looked up.
        t.builder.add_computational_memlet(block, t.builder.add_access(block, "F"), node, "X0", {}, *a);
        expect_refusal(
            t, node,
            "ConcatNode: Number of input tensors does not match the number of tensor layouts: 2 != 1",
            "two connectors, one layout");
    }
}

// The branches of the if/else below the nest: per case its condition and the subsets it reads and writes.
std::vector<std::string> branches_of(scf::Sequence& sequence, std::vector<std::string>& bounds) {
    // Walks down from the first element of the sequence. The map conditions are appended to bounds
    // from the outside in; the caller passes an empty vector.
    scf::ControlFlowNode* node = &sequence.at(0);
    while (auto* map = dynamic_cast<scf::Map*>(node)) {
        bounds.push_back(map->condition()->__str__());
        // Takes the last child, because a map body may hold a block before its if/else: the
        // mask-selected copy reads its mask there. The body must not be empty, since size() - 1 is
        // unsigned.
        node = &map->root().at(map->root().size() - 1);
    }
    std::vector<std::string> lines;
    auto* branches = dynamic_cast<scf::IfElse*>(node);
    // No if/else under the nest gives an empty list, which then fails the caller's comparison
    // instead of crashing here.
    if (branches == nullptr) {
        return lines;
    }
    for (std::size_t k = 0; k < branches->size(); ++k) {
        // Only the first block of a branch is read.
        auto& block = dynamic_cast<scf::Block&>(branches->at(k).first.at(0));
        std::string line = branches->at(k).second->__str__() + ":";
        for (const std::string& memlet : memlets_of(block)) {
            // Cuts the type off each edge: "G -> tasklet._in [_i0, _i1] : ..." keeps the part
            // before " :". The tests on branches are about conditions and subsets.
            line += " " + memlet.substr(0, memlet.find(" :"));
        }
        lines.push_back(line);
    }
    return lines;
}

// Checks the running sum that turns a position in the result into one in an input. The widths 2, 4
// and 2 start at 0, 2 and 6 and end at 8.
TEST(ConcatNode, LowersIntoOneBranchPerInputSelectedByThePositionAlongTheAxis) {
    serializer::register_default_serializers();
    ShapeFunction t;
    const TensorType a = tensor_of({"4", "2"});
    auto& node =
        ConcatCall{{a, tensor_of({"4", "4"}), a}, tensor_of({"4", "8"}), 1, {}, {"X0", "X1", "X2"}}.add(t);
    EXPECT_EQ(node.toStr(), "ConcatNode(Y: [4,8], {X0: [4,2], X1: [4,4], X2: [4,2]}, dim: 1)");
    EXPECT_EQ(node.tensors(), (std::vector<std::string>{"X0", "X1", "X2"}));
    EXPECT_EQ(node.result(), "Y");
    // A concatenation only moves elements, so its operation count is zero and not unknown.
    EXPECT_TRUE(symbolic::eq(node.flop(), symbolic::zero()));
    ASSERT_EQ(expand(t, node), std::optional<bool>(true));
    std::vector<std::string> bounds;
    // The ranges are half open and meet without a gap, so a position along the axis selects
    // exactly one branch. Position 7 falls in [6, 8) and reads the third input at 7 - 6 = 1. The
    // other index is passed on unchanged.
    EXPECT_EQ(branches_of(dynamic_cast<scf::Sequence&>(t.root().at(0)), bounds),
              (std::vector<std::string>{
                  "And(0 <= _i1, _i1 < 2): G -> tasklet._in [_i0, _i1] tasklet._out -> F [_i0, _i1]",
                  "And(2 <= _i1, _i1 < 6): H -> tasklet._in [_i0, -2 + _i1] tasklet._out -> F [_i0, _i1]",
                  "And(6 <= _i1, _i1 < 8): G -> tasklet._in [_i0, -6 + _i1] tasklet._out -> F [_i0, _i1]"}));
    EXPECT_EQ(bounds, (std::vector<std::string>{"_i0 < 4", "_i1 < 8"}));
    // The index variables are unsigned here, unlike the Int64 symbols that appear in the shapes.
    EXPECT_EQ(t.function().type("_i0").print(), types::Scalar(PrimitiveType::UInt64).print());
    // The lowered form must itself pass validation, which also covers the containers declared on
    // the way.
    t.function().validate();
}

// Writes one node of each kind, reads the document back and compares the text, then reads single
// objects with one key missing or changed. The nodes have no memlets, since only their own fields
// matter for the JSON form.
TEST(ConcatAndConditionalCopySerializers, RoundTripAndRefuseBadKeysAndConnectorNames) {
    serializer::register_default_serializers();
    ShapeFunction t;
    auto& block = t.builder.add_block(t.root());
    const TensorType a = tensor_of({"N", "2"});
    t.builder.add_library_node<ConcatNode>(
        block, DebugInfo("c.py", "f", 1, 2, 1, 9), "Y", tensor_of({"N", "4"})->layout(),
        std::vector<std::string>{"X0", "X1"}, std::vector<TensorLayout>{a->layout(), a->layout()}, 1,
        data_flow::ImplementationType_NONE);
    t.builder.add_library_node<ConditionalTensorCopyNode>(
        block, DebugInfo(), tensor_of({"1", "N"}, PrimitiveType::Bool)->layout(), tensor_of({})->layout(),
        tensor_of({"M", "N"}, f, {"1", "M"})->layout(), tensor_of({"M", "N"})->layout(), StringEnum("Some"));
    // The second serialization must equal the first character for character, which covers the keys
    // not looked at one by one below.
    const std::string first = document_of(t);
    const auto read = serializer::JSONSerializer().deserialize(nlohmann::json::parse(first));
    EXPECT_EQ(serializer::JSONSerializer().serialize(*read, nullptr, nullptr).dump(), first);
    std::vector<nlohmann::json> objects;
    for_each_library_node(nlohmann::json::parse(first),
                          [&](const nlohmann::json& j) { objects.push_back(j); });
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_EQ(objects[0]["code"], "ml::Concat");
    EXPECT_EQ(objects[0]["result"], "Y");
    EXPECT_EQ(objects[0]["tensors"], nlohmann::json({"X0", "X1"}));
    EXPECT_EQ(objects[0]["tensor_layouts"][1]["shape"], nlohmann::json({"N", "2"}));
    EXPECT_EQ(objects[0]["dim"], 1);
    EXPECT_EQ(objects[1]["code"], "ml::ConditionalCopy");
    EXPECT_EQ(objects[1]["implementation_type"], "Some");
    // X2 has strides of its own, different from those of Y, so swapping the two layouts on reading
    // or writing would show.
    EXPECT_EQ(objects[1]["layout_x2"]["strides"], nlohmann::json({"1", "M"}));
    // A layout without axes is written as an empty array and not left out.
    EXPECT_EQ(objects[1]["layout_x1"]["shape"], nlohmann::json::array());
    {
        TensorFunction fresh;
        auto& target = fresh.builder.add_block(fresh.root());
        // Read by themselves the nodes have the empty implementation type; the reader ignores "code".
        auto& copy = ConditionalTensorCopyNodeSerializer().deserialize(
            json_with(objects[1], "code", "ml::Copy"), fresh.builder, target);
        EXPECT_EQ(copy.implementation_type().value(), "");
        EXPECT_EQ(copy.toStr(), "ConditionalTensorCopyNode(shape: [M, N])");
        EXPECT_EQ(
            ConcatNodeSerializer().deserialize(objects[0], fresh.builder, target).debug_info().filename(),
            "c.py");
    }
    struct Refusal {
        // Chooses which of the two serializers reads the object.
        bool concat;
        nlohmann::json object;
        std::string failure;
    };
    // The changed objects are copies, so each case has one defect. A wrong kind of value under a
    // key must be reported with the name of that key, and a bad connector name with the name
    // itself.
    const std::vector<Refusal> refusals{
        {true, json_without(objects[0], "result"), "missing key \"result\""},
        {true, json_without(objects[0], "result_layout"), "missing key \"result_layout\""},
        {true, json_without(objects[0], "tensors"), "missing key \"tensors\""},
        {true, json_with(objects[0], "tensors", nlohmann::json({"X0", 1})), "tensors"},
        {true, json_without(objects[0], "tensor_layouts"), "missing key \"tensor_layouts\""},
        {true, json_with(objects[0], "tensor_layouts", nlohmann::json({"[N, 2]"})), "tensor_layouts"},
        {true, json_without(objects[0], "dim"), "missing key \"dim\""},
        {true, json_with(objects[0], "dim", "1"), "dim"},
        {true, json_without(objects[0], "debug_info"), "missing key \"debug_info\""},
        // Connector names reach the generated code: the builder's one name rule judges them.
        {true, json_with(objects[0], "tensors", nlohmann::json({"X0", "X-1"})), "X-1"},
        {true, json_with(objects[0], "result", "__tavio_y"), "__tavio_y"},
        {false, json_without(objects[1], "layout_mask"), "missing key \"layout_mask\""},
        {false, json_without(objects[1], "layout_x1"), "missing key \"layout_x1\""},
        {false, json_without(objects[1], "layout_x2"), "missing key \"layout_x2\""},
        {false, json_without(objects[1], "layout_y"), "missing key \"layout_y\""},
        {false, json_with(objects[1], "layout_y", nlohmann::json::array()), "layout_y"},
        {false, json_without(objects[1], "debug_info"), "missing key \"debug_info\""},
    };
    for (const Refusal& r : refusals) {
        // A fresh function for each case, so that the count of nodes below starts from an empty
        // block.
        TensorFunction fresh;
        auto& target = fresh.builder.add_block(fresh.root());
        const std::string message = failure_of([&] {
            if (r.concat) {
                ConcatNodeSerializer().deserialize(r.object, fresh.builder, target);
            } else {
                ConditionalTensorCopyNodeSerializer().deserialize(r.object, fresh.builder, target);
            }
        });
        EXPECT_NE(message.find(r.failure), std::string::npos) << r.object.dump() << ": " << message;
        // Holds for the connector names too: a name the builder refuses leaves no node behind.
        EXPECT_EQ(target.dataflow().nodes().size(), 0u);
    }
}

// A mask-selected copy fed Mask from B (or the Bool scalar b for a 0-d mask), X1 from G (or a literal),
// X2 from H and Y from F.
struct WhereCall {
    TensorType mask, x1, x2, y;
    // When this is not empty X1 is fed by a literal with this text, and the type in x1 describes
    // the literal.
    std::string x1_literal{};
    std::vector<TensorType> layouts{};  // the node's, when they differ from the memlets'
    std::vector<LibraryNodeFeed> feeds() const {
        // The order of the list matters to the tests below, which change entry 0 for Mask and
        // entry 2 for X2.
        LibraryNodeFeed x1_feed = feed("X1", x1, "G");
        if (!x1_literal.empty()) {
            // The last field marks the data as a literal instead of the name of a container.
            x1_feed = {"X1", x1_literal, x1, true};
        }
        return {feed("Mask", mask, mask->is_scalar() ? "b" : "B"), x1_feed, feed("X2", x2, "H"),
                feed("Y", y)};
    }
    // Feeds passed in replace the default ones completely, but the node's layouts still come from
    // the call. An empty list means the defaults, so a node without any feed cannot be asked for
    // this way.
    ConditionalTensorCopyNode& add(TensorFunction& t, const std::vector<LibraryNodeFeed>& given = {}) const {
        // The positions are Mask, X1, X2 and Y; a call that gives layouts has to give all four in
        // this order.
        const auto layout = [&](std::size_t k, const TensorType& own) {
            return (layouts.empty() ? own : layouts[k])->layout();
        };
        return krel::testing::add_library_node_block<ConditionalTensorCopyNode>(
            t.builder, t.root(), given.empty() ? feeds() : given, DebugInfo("w.py", "f", 7, 1, 7, 30),
            layout(0, mask), layout(1, x1), layout(2, x2), layout(3, y), data_flow::ImplementationType_NONE);
    }
};

// Follows the same scheme as the concatenation test: a table with one broken rule per case, then
// changed feeds, and last a node with several faults to see which is reported.
TEST(ConditionalTensorCopyNode, ValidationAndTheLoweringRefuseInTheirOrderBeforeAnythingChanges) {
    serializer::register_default_serializers();
    const PrimitiveType bl = PrimitiveType::Bool;
    const TensorType mn = tensor_of({"M", "N"});
    const TensorType mask_mn = tensor_of({"M", "N"}, bl);
    const std::string mismatch = "ConditionalTensorCopyNode: Shapes mismatch: ";
    struct Case {
        std::string name;
        WhereCall call;
        std::string failure;
    };
    // A source may have extent 1 where the result has more, or no axes at all. Otherwise it needs
    // as many axes as Y, so a mask of shape N is refused against M, N. Y itself is not stretched:
    // with a mask of M, N a result of 1, N fails.
    const std::vector<Case> cases{
        {"[1, N] mask", {tensor_of({"1", "N"}, bl), mn, mn, mn}, ""},
        {"0-d mask and literal X1", {tensor_of({}, bl), tensor_of({}), mn, mn, "2.5"}, ""},
        {"int32",
         {mask_mn, tensor_of({"M", "1"}, PrimitiveType::Int32), tensor_of({"M", "N"}, PrimitiveType::Int32),
          tensor_of({"M", "N"}, PrimitiveType::Int32)},
         ""},
        {"only sources broadcast",
         {mask_mn, tensor_of({"1", "N"}), tensor_of({"1", "N"}), tensor_of({"1", "N"})},
         mismatch + "TLayout(shape=[M,N,], strides=[N,1,]) != TLayout(shape=[1,N,], strides=[N,1,])"},
        {"a 1-d mask", {tensor_of({"N"}, bl), mn, mn, mn}, mismatch + "TLayout(shape=[N,], strides=[1,])"},
        {"N against M", {tensor_of({"M", "M"}, bl), mn, mn, mn}, mismatch + "TLayout(shape=[M,M,]"},
        // The lowering would have no index for the extra axis.
        {"X1 with more axes than Y",
         {mask_mn, tensor_of({"2", "M", "N"}), mn, mn},
         mismatch + "TLayout(shape=[2,M,N,]"},
        {"a UInt8 mask",
         {tensor_of({"M", "N"}, PrimitiveType::UInt8), mn, mn, mn},
         "ConditionalTensorCopyNode: Expected a boolean element type for tensor type at connector 'Mask' but "
         "got: " +
             types::Scalar(PrimitiveType::UInt8).print()},
        {"float and double",
         {mask_mn, mn, tensor_of({"M", "N"}, PrimitiveType::Double), mn},
         "ConditionalTensorCopyNode: Expected the same primitive types but got: " + types::Scalar(f).print() +
             ", " + types::Scalar(PrimitiveType::Double).print() + ", and " + types::Scalar(f).print()},
        {"a layout that is not the memlet's",
         {mask_mn, mn, mn, mn, "", {mask_mn, tensor_of({"M", "N"}, f, {"1", "M"}), mn, mn}},
         "ConditionalTensorCopyNode: Provided tensor layout does not match the memlet tensor type for "
         "connector 'X1': "
         "TLayout(shape=[M,N,], strides=[N,1,]) != TLayout(shape=[M,N,], strides=[1,M,])"},
    };
    for (const Case& c : cases) {
        ShapeFunction t;
        expect_refusal(t, c.call.add(t), c.failure, c.name);
    }
    const WhereCall valid{mask_mn, mn, mn, mn};
    std::vector<LibraryNodeFeed> missing = valid.feeds();
    // Renaming the connector leaves X2 without a memlet while the number of feeds stays four.
    missing[2].connector = "X1";
    std::vector<LibraryNodeFeed> pointer = valid.feeds();
    // The same buffer behind a plain pointer type: the mask must be described as a tensor, since
    // its layout is compared with the node's.
    pointer[0].type = shared_type(types::Pointer(types::Scalar(bl)));
    for (const auto& [feeds, failure] :
         {std::pair{missing, std::string("ConditionalTensorCopyNode: No memlet connected at connector: X2")},
          std::pair{pointer,
                    std::string(
                        "ConditionalTensorCopyNode: Expected tensor type at connector 'Mask' but got: ")}}) {
        ShapeFunction t;
        // The expected text also serves as the name of the case.
        expect_refusal(t, valid.add(t, feeds), failure, failure);
    }
    // An outgoing memlet is found before anything else.
    ShapeFunction t;
    // Only Mask is fed, so X1, X2 and Y are missing as well. The message is still about the
    // output, which puts that check first.
    auto& node = valid.add(t, {valid.feeds()[0]});
    auto& block = dynamic_cast<scf::Block&>(t.root().at(0));
    t.builder.add_computational_memlet(block, static_cast<data_flow::CodeNode&>(node), "_out",
                                       t.builder.add_access(block, "D"), {}, *mn);
    expect_refusal(t, node, "ConditionalTensorCopyNode: Expected no outputs but got: 1", "an output");
}

// Combines a mask stretched along its first axis with a literal source, then repeats the lowering
// without axes in the same function to see the names move on.
TEST(ConditionalTensorCopyNode, LowersIntoAMaskReadAndTwoCopyBranchesPerElement) {
    serializer::register_default_serializers();
    ShapeFunction t;
    const TensorType y = tensor_of({"2", "N"});
    auto& node = WhereCall{tensor_of({"1", "N"}, PrimitiveType::Bool), tensor_of({}), y, y, "0.5"}.add(t);
    EXPECT_EQ(node.toStr(), "ConditionalTensorCopyNode(shape: [2, N])");
    std::vector<std::string> names;
    for (const auto& symbol : node.symbols()) {
        names.push_back(symbol->get_name());
    }
    EXPECT_EQ(names, std::vector<std::string>{"N"});
    ASSERT_EQ(expand(t, node), std::optional<bool>(true));
    auto& sequence = dynamic_cast<scf::Sequence&>(t.root().at(0));
    std::vector<std::string> bounds;
    // The two conditions compare the same temporary with True and with False, so one branch runs
    // for each element and both write the same place. The literal has no subset, while H is read
    // at the position that is written.
    EXPECT_EQ(branches_of(sequence, bounds),
              (std::vector<std::string>{
                  "True == tmp_cond_copy_0: '0.5' -> tasklet._in [] tasklet._out -> F [_i0, _i1]",
                  "False == tmp_cond_copy_0: H -> tasklet._in [_i0, _i1] tasklet._out -> F [_i0, _i1]"}));
    EXPECT_EQ(bounds, (std::vector<std::string>{"_i0 < 2", "_i1 < N"}));
    auto& body = dynamic_cast<scf::Map&>(dynamic_cast<scf::Map&>(sequence.at(0)).root().at(0)).root();
    // The mask read has to stand before the if/else, whose conditions use the temporary it fills.
    ASSERT_EQ(body.size(), 2u);
    // The mask has extent 1 on its first axis, so its index there is 0 for each _i0. Only _i1
    // moves through it.
    EXPECT_EQ(memlets_of(dynamic_cast<scf::Block&>(body.at(0))),
              sorted({"B -> tasklet._in [0, _i1] : " + tensor_of({"1", "N"}, PrimitiveType::Bool)->print(),
                      "tasklet._out -> tmp_cond_copy_0 [] : " + types::Scalar(PrimitiveType::Bool).print()}));
    t.function().validate();
    // A 0-d Y: no maps, and the next free names.
    const TensorType point = tensor_of({});
    auto& scalar = WhereCall{tensor_of({}, PrimitiveType::Bool), point, point, point}.add(
        t, {feed("Mask", tensor_of({}, PrimitiveType::Bool), "b"), feed("X1", point, "sf"),
            feed("X2", point, "tf"), feed("Y", point, "td")});
    ASSERT_EQ(expand(t, scalar), std::optional<bool>(true));
    // The second lowering follows the first at the root, so its sequence is element 1.
    auto& flat = dynamic_cast<scf::Sequence&>(t.root().at(1));
    // Without axes the block and the if/else lie directly in the sequence.
    ASSERT_EQ(flat.size(), 2u);
    // The temporary is tmp_cond_copy_1, since the first lowering has already taken the name that
    // ends in 0.
    EXPECT_EQ(memlets_of(dynamic_cast<scf::Block&>(flat.at(0))),
              sorted({"b -> tasklet._in [] : " + tensor_of({}, PrimitiveType::Bool)->print(),
                      "tasklet._out -> tmp_cond_copy_1 [] : " + types::Scalar(PrimitiveType::Bool).print()}));
    EXPECT_NE(dynamic_cast<scf::IfElse*>(&flat.at(1)), nullptr);
}

TEST(ConditionalTensorCopyNode, SubstitutionAndCloneDropTheImplementationType) {
    ShapeFunction t;
    // K occurs only in a stride, so finding it among the symbols shows that strides are searched
    // and not just shapes.
    const TensorType y = tensor_of({"M", "N"}, f, {"K", "1"});
    auto& node = WhereCall{tensor_of({}, PrimitiveType::Bool), y, y, y}.add(t);
    node.implementation_type() = StringEnum("Some");
    std::vector<std::string> names;
    for (const auto& symbol : node.symbols()) {
        names.push_back(symbol->get_name());
    }
    EXPECT_EQ(sorted(names), sorted({"K", "M", "N"}));
    EXPECT_TRUE(symbolic::eq(node.flop(), symbolic::zero()));
    auto& block = dynamic_cast<scf::Block&>(t.root().at(0));
    const auto clone = node.clone(99, graph::Vertex(), block.dataflow());
    // The clone starts with an empty implementation type although the source node was set to
    // "Some".
    EXPECT_EQ(dynamic_cast<const ConditionalTensorCopyNode&>(*clone).implementation_type().value(), "");
    node.replace(symbolic::symbol("K"), symbolic::integer(9));
    // Replacing a symbol changes the strides of the stored layout as well as its extents.
    EXPECT_EQ(node.layout_x2().strides()[0]->__str__(), "9");
    node.replace(symbolic::ExpressionMap{{symbolic::symbol("N"), symbolic::integer(3)}});
    EXPECT_EQ(node.layout_y().shape()[1]->__str__(), "3");
    // A layout without axes has nothing to substitute and must come through both replacements
    // unchanged.
    EXPECT_EQ(node.layout_mask().shape().size(), 0u);
}

}  // namespace
}  // namespace krel::math::tensor::tensor_testing::concat_where
