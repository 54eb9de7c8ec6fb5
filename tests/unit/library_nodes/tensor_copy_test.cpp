// The copy and broadcast nodes without a compiler: how a copy is classified (one-to-one matching of
// extents for a permutation) and the nest and subsets each mode lowers into; how a broadcast resolves the
// axes of X, in both matchings; the validation messages in their order, and the same refusals from the
// lowerings before anything changes; the JSON forms with their readers' refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krel/ir/types/pointer.h"
#include "krel/ir/types/tensor.h"
#include "krel/library_nodes/tensor/broadcast_node.h"
#include "krel/library_nodes/tensor/tensor_copy_node.h"
#include "krel/serializer/json_serializer.h"
#include "krel/serializer/library_node_serializer.h"
#include "tensor_fixture.h"

namespace krel::math::tensor::tensor_testing::copy_nodes {
namespace {

using blas::testing::failure_of;
using krel::testing::LibraryNodeFeed;
using krel::testing::shared_type;
using symbolic::Expression;

const PrimitiveType f = PrimitiveType::Float;

// A function with the symbols N, M, K and S and a second float buffer G as arguments.
struct SymbolicFunction : TensorFunction {
    // The base fixture's builder already exists when this constructor body runs, so the extra
    // containers are added to the same function. The trailing true registers them as arguments.
    // The four integers let a shape such as {"N", "M"} refer to containers that the function
    // declares, and G gives Y a float buffer other than F.
    SymbolicFunction() {
        for (const char* name : {"N", "M", "K", "S"}) {
            builder.add_container(name, types::Scalar(PrimitiveType::Int64), true);
        }
        builder.add_container("G", types::Pointer(types::Scalar(f)), true);
    }
};

using TensorType = std::shared_ptr<const types::Tensor>;

// An empty stride list goes to the type as it is, and the type then has row-major strides: shape
// {"N", "4"} prints strides [4,1,] in the text test below. The offset is zero throughout, so a
// test that needs another offset can't use this helper.
TensorType tensor_of(const std::vector<std::string>& shape, const std::vector<std::string>& strides = {},
                     PrimitiveType type = f) {
    return std::make_shared<types::Tensor>(types::Scalar(type), expressions(shape), expressions(strides),
                                           symbolic::zero());
}

// F is the default container, so a case that feeds two memlets names a second one ("G", "D", "I")
// unless sharing the container is intended.
LibraryNodeFeed feed(const char* connector, const TensorType& tensor, const char* data = "F") {
    return {connector, data, tensor};
}

// The mode that holds, checking that exactly one does.
std::string mode_of(const TensorCopyNode& node) {
    // The four predicates are read independently and the names of those that hold are joined with
    // "+". Two modes at once would give text such as "identity+squeeze" and none would give an
    // empty string, so comparing with a single mode name also checks that the modes exclude each
    // other.
    const bool modes[] = {node.is_identity_mode(), node.is_permutation_mode(), node.is_squeeze_mode(),
                          node.is_reshape_mode()};
    const char* names[] = {"identity", "permutation", "squeeze", "reshape"};
    std::string result;
    for (int k = 0; k < 4; ++k) {
        if (modes[k]) {
            result += (result.empty() ? "" : "+") + std::string(names[k]);
        }
    }
    return result;
}

// The bounds of the maps below the sequence and the subsets the body reads ("x") and writes ("y").
struct Lowered {
    // Conditions of the maps as text, outermost first, such as "_i0 < 2".
    std::vector<std::string> bounds;
    // Subsets in square brackets. A memlet without indices gives "[]", which differs from the
    // empty string left behind when no memlet was found.
    std::string x, y;
};

// Flattens the nest into text, so a case can state its expected lowering as plain strings.
Lowered lowered_copy(scf::Sequence& sequence) {
    Lowered result;
    const Nest nest = nest_below(sequence);
    for (const scf::Map* map : nest.maps) {
        result.bounds.push_back(map->condition()->__str__());
    }
    // The non-fatal check is needed because the fatal gtest macros can't be used in a function
    // that returns a value. The explicit return after it prevents the null dereference below.
    EXPECT_NE(nest.body, nullptr);
    if (nest.body == nullptr) {
        return result;
    }
    // An edge into connector "_in" is the read, and any other edge counts as the write. This works
    // for a body with one read and one write; with several writes, the last edge visited would
    // win.
    for (const data_flow::Memlet& memlet : nest.body->dataflow().edges()) {
        (memlet.dst_conn() == "_in" ? result.x : result.y) = "[" + subset_text(memlet) + "]";
    }
    return result;
}

// Each row is checked twice over: first which mode the two shapes select, then the exact maps and
// subsets that the expansion leaves in the function.
TEST(TensorCopyNode, ClassifiesByShapesAndLowersEachModeIntoOneNest) {
    serializer::register_default_serializers();
    // An empty stride list means row-major. The bounds run from the outermost map inward, and sx
    // and sy are the subsets of the read of X and the write of Y.
    struct Case {
        std::vector<std::string> x, x_strides, y, y_strides;
        std::string mode;
        std::vector<std::string> bounds;
        std::string sx, sy;
    };
    // In the permutation and squeeze rows Y's subset follows the loop order and X's is derived.
    // For {4,2,4} to {4,4,2}, Y's two axes of 4 take X's axes 0 and 2, and its axis of 2 takes X's
    // axis 1, hence [_i0, _i2, _i1]. A reshape runs one loop over all elements and splits its
    // counter on both sides. For {2,2,3,3} to {2,3,6,1}, counter 20 gives X [1, 0, 0, 2] and Y [1,
    // 0, 2, 0], both element 20 in row-major order.
    const std::vector<Case> cases{
        {{}, {}, {}, {}, "identity", {}, "[]", "[]"},
        {{"2", "3"},
         {},
         {"2", "3"},
         {"1", "2"},
         "identity",
         {"_i0 < 2", "_i1 < 3"},
         "[_i0, _i1]",
         "[_i0, _i1]"},
        {{"2", "3"}, {}, {"3", "2"}, {}, "permutation", {"_i0 < 3", "_i1 < 2"}, "[_i1, _i0]", "[_i0, _i1]"},
        // Repeated extents are matched in increasing order.
        {{"4", "2", "4"},
         {},
         {"4", "4", "2"},
         {},
         "permutation",
         {"_i0 < 4", "_i1 < 4", "_i2 < 2"},
         "[_i0, _i2, _i1]",
         "[_i0, _i1, _i2]"},
        {{"2", "2", "3", "3"},
         {},
         {"3", "3", "2", "2"},
         {},
         "permutation",
         {"_i0 < 3", "_i1 < 3", "_i2 < 2", "_i3 < 2"},
         "[_i2, _i3, _i0, _i1]",
         "[_i0, _i1, _i2, _i3]"},
        {{"N", "M"}, {}, {"M", "N"}, {}, "permutation", {"_i0 < M", "_i1 < N"}, "[_i1, _i0]", "[_i0, _i1]"},
        // Every extent of X occurs in Y, but not as often: a reshape, not a permutation.
        {{"2", "2", "3", "3"},
         {},
         {"2", "3", "6", "1"},
         {},
         "reshape",
         {"_i0 < 36"},
         "[idiv(_i0, 18), imod(idiv(_i0, 9), 2), imod(idiv(_i0, 3), 3), imod(_i0, 3)]",
         "[idiv(_i0, 18), imod(idiv(_i0, 6), 3), imod(_i0, 6), 0]"},
        {{"1", "5", "1", "3"},
         {},
         {"5", "3"},
         {},
         "squeeze",
         {"_i0 < 5", "_i1 < 3"},
         "[0, _i0, 0, _i1]",
         "[_i0, _i1]"},
        {{"5"}, {}, {"5", "1"}, {}, "squeeze", {"_i0 < 5"}, "[_i0]", "[_i0, 0]"},
        {{"1"}, {}, {}, {}, "squeeze", {}, "[0]", "[]"},
        {{"N", "1"}, {}, {"N"}, {}, "squeeze", {"_i0 < N"}, "[_i0, 0]", "[_i0]"},
        {{"6"}, {}, {"2", "3"}, {}, "reshape", {"_i0 < 6"}, "[_i0]", "[idiv(_i0, 3), imod(_i0, 3)]"},
        {{"2", "6"},
         {},
         {"3", "4"},
         {},
         "reshape",
         {"_i0 < 12"},
         "[idiv(_i0, 6), imod(_i0, 6)]",
         "[idiv(_i0, 4), imod(_i0, 4)]"},
        {{"N*M"}, {}, {"N", "M"}, {}, "reshape", {"_i0 < M*N"}, "[_i0]", "[idiv(_i0, M), imod(_i0, M)]"},
    };
    // A new function for each row keeps the lowered nest at index 0 of the root and lets the loop
    // variables start again at _i0, which the expected text depends on.
    for (const Case& c : cases) {
        SymbolicFunction t;
        // The memlets and the node's layouts come from the same two tensors, so validation has no
        // disagreement between them to report here.
        const TensorType x = tensor_of(c.x, c.x_strides);
        const TensorType y = tensor_of(c.y, c.y_strides);
        // A 0-d view reads a scalar container.
        auto& node = krel::testing::add_library_node_block<TensorCopyNode>(
            t.builder, t.root(),
            {feed("X", x, c.x.empty() ? "sf" : "F"), feed("Y", y, c.y.empty() ? "tf" : "G")}, DebugInfo(),
            x->layout(), y->layout(), data_flow::ImplementationType_NONE);
        // The text is taken while the node is still in its block. After the expansion the root's
        // first child is a sequence, and the node is not used again.
        const std::string name = node.toStr();
        EXPECT_EQ(mode_of(node), c.mode) << name;
        EXPECT_EQ(failure_of([&] { t.function().validate(); }), "") << name;
        // This check is fatal because the cast on the next line is to a reference and would throw
        // if the block had not been replaced by a sequence.
        ASSERT_EQ(expand(t, node), std::optional<bool>(true)) << name;
        const Lowered lowered = lowered_copy(dynamic_cast<scf::Sequence&>(t.root().at(0)));
        EXPECT_EQ(lowered.bounds, c.bounds) << name;
        EXPECT_EQ(lowered.x, c.sx) << name;
        EXPECT_EQ(lowered.y, c.sy) << name;
        // Validating a second time shows that the lowered function, with its new maps and subsets,
        // is well formed too, and not just the node before it.
        EXPECT_EQ(failure_of([&] { t.function().validate(); }), "") << name;
    }
}

// Each row breaks one rule and leaves the checks that come earlier satisfied, so the expected
// message also pins which check speaks first.
TEST(TensorCopyNode, ValidationAndTheLoweringRefuseInconsistentNodesBeforeAnythingChanges) {
    serializer::register_default_serializers();
    // The feeds give the types at the memlets, while layout_x and layout_y are what the node
    // itself stores. Keeping them apart lets a row make the two disagree. An empty failure marks a
    // node that must be accepted.
    struct Case {
        std::string name;
        std::vector<LibraryNodeFeed> feeds;
        TensorType layout_x, layout_y;  // the node's
        // The two rows with differing element counts give the lowering its own text, "Cannot
        // expand because ...". The other rows leave lowering_failure empty.
        std::string failure, lowering_failure;
    };
    const TensorType x23 = tensor_of({"2", "3"});
    const TensorType y32 = tensor_of({"3", "2"});
    // The Int32 pair belongs to the accepted row: the copy is not limited to floating-point
    // elements.
    const TensorType i23 = tensor_of({"2", "3"}, {}, PrimitiveType::Int32);
    const TensorType i32 = tensor_of({"3", "2"}, {}, PrimitiveType::Int32);
    // In the row with the larger layout both node layouts hold 12 elements, so the count check
    // passes and the comparison with the memlet's shape has to refuse it. In the row without Y,
    // two memlets on X keep the number of inputs at 2, so the missing connector is reported rather
    // than the count. For the pointer, the expected text stops at "but got: " and leaves the
    // type's spelling open.
    const std::vector<Case> cases{
        {"int32", {feed("X", i23, "I"), feed("Y", i32, "I")}, i23, i32, "", ""},
        {"element counts",
         {feed("X", x23), feed("Y", tensor_of({"4", "2"}), "G")},
         x23,
         tensor_of({"4", "2"}),
         "TensorCopyNode: Number of elements of layouts do not match: 6 != 8",
         "TensorCopyNode: Cannot expand because number of elements of layouts do not match: 6 != 8"},
        {"symbolic element counts",
         {feed("X", tensor_of({"N", "M"})), feed("Y", tensor_of({"N"}), "G")},
         tensor_of({"N", "M"}),
         tensor_of({"N"}),
         "TensorCopyNode: Number of elements of layouts do not match: M*N != N",
         "TensorCopyNode: Cannot expand because number of elements of layouts do not match: M*N != N"},
        {"a third input",
         {feed("X", x23), feed("Y", y32, "G"), feed("Z", tensor_of({"2"}), "F")},
         x23,
         y32,
         "TensorCopyNode: Expected exactly 2 inputs (X, Y) but got: 3",
         ""},
        // The node's layouts bound the loops while the memlets' types address the elements: a layout
        // larger than the memlet's tensor would read past it.
        {"a layout larger than the memlet's tensor",
         {feed("X", x23), feed("Y", tensor_of({"4", "3"}), "G")},
         tensor_of({"4", "3"}),
         tensor_of({"4", "3"}),
         "TensorCopyNode: Tensor shape at connector 'X' does not match the node's layout: "
         "TLayout(shape=[2,3,], strides=[3,1,]) != TLayout(shape=[4,3,], strides=[3,1,])",
         ""},
        {"no memlet on Y",
         {feed("X", x23), feed("X", x23, "G")},
         x23,
         x23,
         "TensorCopyNode: No memlet connected at connector: Y",
         ""},
        {"Y through a pointer",
         {feed("X", x23), {"Y", "G", shared_type(types::Pointer(types::Scalar(f)))}},
         x23,
         x23,
         "TensorCopyNode: Expected tensor type at connector 'Y' but got: ",
         ""},
        {"float into double",
         {feed("X", x23), feed("Y", tensor_of({"3", "2"}, {}, PrimitiveType::Double), "D")},
         x23,
         y32,
         "TensorNode: All input memlets must have the same primitive type",
         ""},
    };
    // The node may be inconsistent here, because adding it does not validate it. The refusal is
    // expected later, from validation and from the lowering.
    for (const Case& c : cases) {
        SymbolicFunction t;
        auto& node = krel::testing::add_library_node_block<TensorCopyNode>(
            t.builder, t.root(), c.feeds, DebugInfo(), c.layout_x->layout(), c.layout_y->layout(),
            data_flow::ImplementationType_NONE);
        expect_refusal(t, node, c.failure, c.name, c.lowering_failure);
    }
    // An outgoing memlet.
    SymbolicFunction t;
    // Apart from the edge added below, this is a valid identity copy, so the output count is the
    // one thing left to refuse.
    auto& node = krel::testing::add_library_node_block<TensorCopyNode>(
        t.builder, t.root(), {feed("X", x23), feed("Y", x23, "G")}, DebugInfo(), x23->layout(), x23->layout(),
        data_flow::ImplementationType_NONE);
    auto& block = dynamic_cast<scf::Block&>(t.root().at(0));
    // The copy writes through the memlet on its input connector Y, so an edge leaving the node has
    // no meaning for it. The edge gets a tensor type that fits the data, which keeps the type from
    // being the reason for the refusal.
    t.builder.add_computational_memlet(block, static_cast<data_flow::CodeNode&>(node), "_out",
                                       t.builder.add_access(block, "D"), {}, *x23);
    // Searching for the text, rather than comparing the whole message, allows the validation to
    // put context around it.
    EXPECT_NE(
        failure_of([&] { t.function().validate(); }).find("TensorCopyNode: Expected no outputs but got: 1"),
        std::string::npos);
}

TEST(TensorCopyNode, TextSymbolsSubstitutionAndClone) {
    // Y has the stride S, which is not derived from its shape, so a symbol that occurs in strides
    // alone has to be found and replaced as well.
    SymbolicFunction t;
    const TensorType x = tensor_of({"N", "4"});
    const TensorType y = tensor_of({"4", "N"}, {"S", "1"});
    auto& node = krel::testing::add_library_node_block<TensorCopyNode>(
        t.builder, t.root(), {feed("X", x), feed("Y", y, "G")}, DebugInfo(), x->layout(), y->layout(),
        StringEnum("Some"));
    EXPECT_EQ(
        node.toStr(),
        "TensorCopyNode(X: TLayout(shape=[N,4,], strides=[4,1,]), Y: TLayout(shape=[4,N,], strides=[S,1,]))");
    // Moving elements takes no floating-point operations, so the count is a definite zero. The
    // broadcast node below returns a default-constructed expression instead.
    EXPECT_TRUE(symbolic::eq(node.flop(), symbolic::zero()));
    std::vector<std::string> names;
    for (const auto& symbol : node.symbols()) {
        names.push_back(symbol->get_name());
    }
    // N occurs in both shapes but is listed once. Sorting both sides keeps the test independent of
    // the order in which the node returns its symbols.
    EXPECT_EQ(sorted(names), sorted({"N", "S"}));
    auto& block = dynamic_cast<scf::Block&>(t.root().at(0));
    // The id and the vertex are arbitrary, because the checks look at nothing but the
    // implementation type and Y's layout.
    const auto clone = node.clone(99, graph::Vertex(), block.dataflow());
    const auto& copy = dynamic_cast<const TensorCopyNode&>(*clone);
    EXPECT_EQ(copy.implementation_type().value(), "Some");
    // This comparison has to come before the replacements below, which change the layouts of the
    // original node.
    EXPECT_TRUE(copy.layout_y() == node.layout_y());
    // The two forms of replace are used in turn, one symbol first and then a map. After the first,
    // X's shape is {M, 4} and Y's is {4, M}. The second sets Y's stride S to 8 and must leave the
    // M in its shape alone.
    node.replace(symbolic::symbol("N"), symbolic::symbol("M"));
    EXPECT_EQ(node.layout_x().shape()[0]->__str__(), "M");
    node.replace(symbolic::ExpressionMap{{symbolic::symbol("S"), symbolic::integer(8)}});
    EXPECT_EQ(node.layout_y().strides()[0]->__str__(), "8");
    EXPECT_EQ(node.layout_y().shape()[1]->__str__(), "M");
}

// The subset through which the body below the broadcast's maps reads X.
std::string broadcast_read(scf::ControlFlowNode& first) {
    // The walk follows the first child at each level: through any number of maps, then through at
    // most one sequence, to a block. It accepts a nest with maps as well as the bare sequence of
    // an empty output shape. A map with an empty body would break it, since it takes child 0
    // without asking for the size.
    scf::ControlFlowNode* node = &first;
    while (auto* map = dynamic_cast<scf::Map*>(node)) {
        node = &map->root().at(0);
    }
    if (auto* sequence = dynamic_cast<scf::Sequence*>(node)) {
        node = &sequence->at(0);
    }
    auto* block = dynamic_cast<scf::Block*>(node);
    // The two fallback results are texts that can't equal a subset, so an unexpected structure
    // appears in the caller's comparison instead of ending the test here.
    if (block == nullptr) {
        return "no block";
    }
    for (const data_flow::Memlet& memlet : block->dataflow().edges()) {
        if (memlet.dst_conn() == "_in") {
            return "[" + subset_text(memlet) + "]";
        }
    }
    return "no read";
}

// The read subset shows how the axes were matched: an output axis's loop variable where the
// extents agree, 0 where X has extent 1 and the output does not.
TEST(BroadcastNode, ResolvesTheAxesOfXInBothMatchingsBeforeTheGrant) {
    serializer::register_default_serializers();
    // The subset field serves both outcomes. A row holding the unresolved message expects the
    // lowering to throw it, and any other row expects the text of the read.
    struct Case {
        std::vector<std::string> in, out;
        bool padded;
        std::string subset;  // or the failure
    };
    const std::string unresolved = "BroadcastNode: Could not resolve indvars for inputs";
    // With two output axes, _i00 is the outer variable and _i10 the inner one. {N} into {N, M}
    // separates the matchings: aligned at the trailing axis, N meets M and fails, while the padded
    // form finds N at axis 0 and reads [_i00]. {3,1} into {2,3,4} gives [_i10, 0] in both, since 3
    // meets axis 1 and the 1 stretches over the 4. {2,3} into {3} has more axes than the output
    // and resolves in neither.
    const std::vector<Case> cases{
        {{"1", "N"}, {"M", "N"}, false, "[0, _i10]"},
        {{"N"}, {"M", "N"}, false, "[_i10]"},
        {{"K"}, {"M", "N"}, false, unresolved},
        {{"N"}, {"N", "M"}, true, "[_i00]"},
        {{"N"}, {"N", "M"}, false, unresolved},
        {{"3", "1"}, {"2", "3", "4"}, true, "[_i10, 0]"},
        {{"3", "1"}, {"2", "3", "4"}, false, "[_i10, 0]"},
        // An extent of 1 on both sides is matched, not broadcast.
        {{"1", "4"}, {"1", "4"}, false, "[_i00, _i10]"},
        {{"1", "4"}, {"1", "4"}, true, "[_i00, _i10]"},
        {{"2", "3"}, {"3"}, false, unresolved},
        {{"2", "3"}, {"3"}, true, unresolved},
        {{"N"}, {"M"}, true, unresolved},
    };
    for (const Case& c : cases) {
        SymbolicFunction t;
        auto& node = krel::testing::add_library_node_block<BroadcastNode>(
            t.builder, t.root(), {feed("Y", tensor_of(c.out)), feed("X", tensor_of(c.in), "G")}, DebugInfo(),
            expressions(c.in), expressions(c.out), c.padded);
        // The name contains the ranks and the expected result, so a failing row can be told from
        // the others, including the same shapes tried in both matchings.
        const std::string name = std::string(c.padded ? "padded " : "") + std::to_string(c.in.size()) +
                                 " to " + std::to_string(c.out.size()) + ": " + c.subset;
        // Validation accepts the unresolvable rows too. It compares the tensors with the node's
        // own shapes, and whether X's axes can be matched to the output's is decided in the
        // lowering.
        EXPECT_EQ(failure_of([&] { t.function().validate(); }), "") << name;
        // This snapshot is the reference for the refused rows: a lowering that throws must leave
        // the serialized function exactly as it was, with no half-built maps or new containers.
        const std::string before = document_of(t);
        const std::string failure = failure_of([&] { expand(t, node); });
        if (c.subset == unresolved) {
            EXPECT_EQ(failure, unresolved) << name;
            EXPECT_EQ(document_of(t), before) << name;
            continue;
        }
        // An empty failure says that nothing was thrown. The check is fatal because reading the
        // subset makes sense only on a lowered nest.
        ASSERT_EQ(failure, "") << name;
        EXPECT_EQ(broadcast_read(t.root().at(0)), c.subset) << name;
        // No wrapper is needed here, because gtest reports an exception that escapes the test body
        // as a failure.
        t.function().validate();
    }
}

TEST(BroadcastNode, ZeroDimensionalOperandsAndTheMapNest) {
    serializer::register_default_serializers();
    // A 0-d X fills Y; its input shape is still resolved, then unused.
    {
        SymbolicFunction t;
        // X has rank 0 while the node's input shape is {1}. Validation lets this pair through, and
        // the read has no index, although the shape taken alone would resolve to one.
        auto& node = krel::testing::add_library_node_block<BroadcastNode>(
            t.builder, t.root(), {feed("Y", tensor_of({"2", "N"})), feed("X", tensor_of({}), "sf")},
            DebugInfo("b.py", "f", 3, 1, 3, 9), expressions({"1"}), expressions({"2", "N"}), false);
        EXPECT_EQ(failure_of([&] { t.function().validate(); }), "");
        ASSERT_EQ(expand(t, node), std::optional<bool>(true));
        // The output shape {2, N} gives two nested maps, axis 0 outside. The casts to references
        // also check the structure, since a child of another kind would throw.
        auto& outer = dynamic_cast<scf::Map&>(t.root().at(0));
        EXPECT_EQ(outer.condition()->__str__(), "_i00 < 2");
        auto& inner = dynamic_cast<scf::Map&>(outer.root().at(0));
        EXPECT_EQ(inner.condition()->__str__(), "_i10 < N");
        // The debug information given to the node has to reach the inner map as well, so that
        // generated loops still point to their source.
        EXPECT_EQ(inner.debug_info().filename(), "b.py");
        EXPECT_EQ(broadcast_read(outer), "[]");
        // The lowering must also declare its loop variables as containers of the function.
        // Comparing the printed types avoids comparing type objects.
        EXPECT_EQ(t.function().type("_i00").print(), types::Scalar(PrimitiveType::Int64).print());
        t.function().validate();
    }
    // An empty output shape: the one copy in a new sequence.
    {
        SymbolicFunction t;
        // Without output axes there is no map to build, so the tasklet block stands directly in
        // the sequence. Both sides are 0-d tensors on scalar containers.
        auto& node = krel::testing::add_library_node_block<BroadcastNode>(
            t.builder, t.root(), {feed("Y", tensor_of({}), "tf"), feed("X", tensor_of({}), "sf")},
            DebugInfo(), std::vector<Expression>{}, std::vector<Expression>{}, true);
        ASSERT_EQ(expand(t, node), std::optional<bool>(true));
        auto& sequence = dynamic_cast<scf::Sequence&>(t.root().at(0));
        // Fatal, because the next statement takes child 0.
        ASSERT_EQ(sequence.size(), 1u);
        // The one tasklet reads sf and writes tf, both with empty subsets. The expected list is
        // sorted, so the order in which the edges are stored does not matter.
        EXPECT_EQ(memlets_of(dynamic_cast<scf::Block&>(sequence.at(0))),
                  sorted({"sf -> tasklet._in [] : " + tensor_of({})->print(),
                          "tasklet._out -> tf [] : " + tensor_of({})->print()}));
        t.function().validate();
    }
}

// The rows build nodes whose memlets disagree with the stored shapes; the matching flag stays
// false throughout, because padding plays no part in these messages.
TEST(BroadcastNode, ValidationNamesTheConnectorAndTheLoweringRefusesTheSame) {
    serializer::register_default_serializers();
    struct Case {
        std::string name;
        std::vector<LibraryNodeFeed> feeds;
        std::vector<std::string> in, out;
        std::string failure;
    };
    const TensorType y34 = tensor_of({"3", "4"});
    // The rank is compared before the extents. A 0-d X is accepted against the shape {4}, but a
    // 0-d Y gets no such exemption: its rank 0 is refused against 2. For Y of {3, N} the first
    // extents agree, and the message names the second pair, N against 4. The row without X
    // connects Y twice, which keeps the input count right so that the missing connector is what
    // gets reported.
    const std::vector<Case> cases{
        {"0-d X with an input shape",
         {feed("Y", y34), feed("X", tensor_of({}), "sf")},
         {"4"},
         {"3", "4"},
         ""},
        {"int32",
         {feed("Y", tensor_of({"3"}, {}, PrimitiveType::Int32), "I"),
          feed("X", tensor_of({"1"}, {}, PrimitiveType::Int32), "I")},
         {"1"},
         {"3"},
         ""},
        {"X of another rank",
         {feed("Y", y34), feed("X", tensor_of({"4"}), "G")},
         {"1", "4"},
         {"3", "4"},
         "Library Node: Tensor shape must match node shape. Tensor shape: 1 Node shape: 2"},
        {"X of another extent",
         {feed("Y", y34), feed("X", tensor_of({"5"}), "G")},
         {"4"},
         {"3", "4"},
         "Library Node: Tensor shape does not match expected shape. Tensor shape: 5 Expected shape: 4"},
        {"Y of another rank",
         {feed("Y", tensor_of({"4"})), feed("X", tensor_of({"4"}), "G")},
         {"4"},
         {"3", "4"},
         "Library Node: Output tensor shape must match node shape. Output tensor shape: 1 Node shape: 2"},
        {"0-d Y",
         {feed("Y", tensor_of({}), "tf"), feed("X", tensor_of({"4"}), "G")},
         {"4"},
         {"3", "4"},
         "Library Node: Output tensor shape must match node shape. Output tensor shape: 0 Node shape: 2"},
        {"Y of another extent",
         {feed("Y", tensor_of({"3", "N"})), feed("X", tensor_of({"4"}), "G")},
         {"4"},
         {"3", "4"},
         "Library Node: Output tensor shape does not match expected shape. Output tensor shape: N Expected "
         "shape: 4"},
        {"no memlet on X",
         {feed("Y", y34), feed("Y", y34, "G")},
         {"4"},
         {"3", "4"},
         "BroadcastNode: No memlet connected at connector: X"},
        {"X through a pointer",
         {feed("Y", y34), {"X", "G", shared_type(types::Pointer(types::Scalar(f)))}},
         {"4"},
         {"3", "4"},
         "BroadcastNode: Expected tensor type at connector 'X' but got: "},
    };
    for (const Case& c : cases) {
        SymbolicFunction t;
        auto& node = krel::testing::add_library_node_block<BroadcastNode>(
            t.builder, t.root(), c.feeds, DebugInfo(), expressions(c.in), expressions(c.out), false);
        // No separate text for the lowering is passed, unlike the copy's rows with differing
        // element counts.
        expect_refusal(t, node, c.failure, c.name);
    }
    // Wired otherwise than two inputs and no output: left in place.
    SymbolicFunction t;
    // X and Y are valid here and the third input Z is the only thing out of place.
    auto& node = krel::testing::add_library_node_block<BroadcastNode>(
        t.builder, t.root(),
        {feed("Y", y34), feed("X", tensor_of({"4"}), "G"), feed("Z", tensor_of({"4"}), "D")}, DebugInfo(),
        expressions({"4"}), expressions({"3", "4"}), false);
    const std::string before = document_of(t);
    // An empty optional means that the expansion declined, which differs from the exceptions
    // above. The unchanged document shows that nothing was touched.
    EXPECT_EQ(expand(t, node), std::nullopt);
    EXPECT_EQ(document_of(t), before);
    EXPECT_EQ(node.toStr(), "ml::Broadcast");
    // The count is a default-constructed expression, not a zero as for the copy, so a caller has
    // to be ready for an expression without a value.
    EXPECT_EQ(node.flop(), Expression());
    EXPECT_NE(node.pointer_access_type(0), nullptr);
    EXPECT_NE(node.pointer_access_type(1), nullptr);
    // Index 2 gives null even though a third memlet is connected: the node describes the access
    // for its two own operands and no more.
    EXPECT_EQ(node.pointer_access_type(2), nullptr);
    // The key is the integer 4, not a symbol, so replacement works on whole expressions. The
    // output shape {3, 4} becomes {3, K}, and K is then the node's one symbol.
    node.replace(symbolic::ExpressionMap{{symbolic::integer(4), symbolic::symbol("K")}});
    EXPECT_EQ(node.output_shape()[1]->__str__(), "K");
    std::vector<std::string> names;
    for (const auto& symbol : node.symbols()) {
        names.push_back(symbol->get_name());
    }
    EXPECT_EQ(names, std::vector<std::string>{"K"});
}

TEST(CopyAndBroadcastSerializers, RoundTripDefaultPaddedAndRefuseBadKeys) {
    serializer::register_default_serializers();
    SymbolicFunction t;
    // The three nodes go into one block without memlets. The test writes and reads them without
    // validating, so the unconnected inputs do no harm.
    auto& block = t.builder.add_block(t.root());
    t.builder.add_library_node<TensorCopyNode>(
        block, DebugInfo("c.py", "f", 1, 2, 1, 9), tensor_of({"2", "N"}, {"1", "2"})->layout(),
        tensor_of({"N", "2"})->layout(), data_flow::ImplementationType_NONE);
    t.builder.add_library_node<BroadcastNode>(block, DebugInfo(), expressions({"1", "N"}),
                                              expressions({"M", "2*N"}), false);
    t.builder.add_library_node<BroadcastNode>(block, DebugInfo(), expressions({}), expressions({"M"}), true);
    const std::string first = document_of(t);
    const auto read = serializer::JSONSerializer().deserialize(nlohmann::json::parse(first));
    // Comparing the text of the second writing with the first finds a field that the reader drops
    // or changes without listing the fields here.
    EXPECT_EQ(serializer::JSONSerializer().serialize(*read, nullptr, nullptr).dump(), first);
    std::vector<nlohmann::json> objects;
    for_each_library_node(nlohmann::json::parse(first),
                          [&](const nlohmann::json& j) { objects.push_back(j); });
    // The indices used below rely on the objects coming in the order in which the nodes were
    // added: copy, trailing broadcast, padded broadcast.
    ASSERT_EQ(objects.size(), 3u);
    EXPECT_EQ(objects[0]["code"], "ml::Copy");
    EXPECT_EQ(objects[0]["layout_x"],
              nlohmann::json::parse(R"({"shape": ["2", "N"], "strides": ["1", "2"], "offset": "0"})"));
    // Y was built without strides, and the derived ones for {N, 2} are written out. A reader
    // therefore does not have to derive them again.
    EXPECT_EQ(objects[0]["layout_y"]["strides"], nlohmann::json({"2", "1"}));
    EXPECT_EQ(objects[1]["code"], "ml::Broadcast");
    EXPECT_EQ(objects[1]["input_shape"], nlohmann::json({"1", "N"}));
    EXPECT_EQ(objects[1]["output_shape"], nlohmann::json({"M", "2*N"}));
    EXPECT_EQ(objects[1]["padded"], false);
    // A shape without axes is written as an empty array, so its key is still there for the reader,
    // which requires it.
    EXPECT_EQ(objects[2]["input_shape"], nlohmann::json::array());

    {
        // The readers are called directly on a new function, past the registry, so single keys can
        // be changed without composing a whole document.
        TensorFunction fresh;
        auto& target = fresh.builder.add_block(fresh.root());
        // Without "padded" a broadcast reads as padded; with it, as written.
        auto& padded = dynamic_cast<BroadcastNode&>(
            BroadcastNodeSerializer().deserialize(json_without(objects[1], "padded"), fresh.builder, target));
        // The object was written with padded false, so a true here can only come from the reader's
        // default for the missing key.
        EXPECT_TRUE(padded.padded());
        auto& trailing = dynamic_cast<BroadcastNode&>(
            BroadcastNodeSerializer().deserialize(objects[1], fresh.builder, target));
        // The same object with the key left in gives false, which shows that the default does not
        // override a written value.
        EXPECT_FALSE(trailing.padded());
        EXPECT_EQ(trailing.output_shape()[1]->__str__(), "2*N");
        // The registry chose the reader by the code; the reader does not look at it again.
        auto& copy = TensorCopyNodeSerializer().deserialize(json_with(objects[0], "code", "ml::Concat"),
                                                            fresh.builder, target);
        EXPECT_EQ(copy.debug_info().filename(), "c.py");
        EXPECT_EQ(copy.implementation_type().value(), "");
    }
    // The flag copy picks the reader: true for the copy node, false for the broadcast. The failure
    // is a part of the message, not the whole of it.
    struct Refusal {
        bool copy;
        nlohmann::json object;
        std::string failure;
    };
    // For a missing key the expected text is spelled out. For a value of the wrong kind, often
    // just the key is expected, which leaves the JSON library's wording open. Extents have to be
    // strings, so [3] is refused where ["3"] would be the written form, and padded has to be a
    // boolean, so 1 is refused. The broadcast reader asks for a textual code, which is why both a
    // missing code and 7 fail.
    const std::vector<Refusal> refusals{
        {true, json_without(objects[0], "layout_x"), "missing key \"layout_x\""},
        {true, json_without(objects[0], "layout_y"), "missing key \"layout_y\""},
        {true, json_with(objects[0], "layout_y", "2x3"), "layout_y"},
        {true,
         json_with(objects[0], "layout_y", nlohmann::json::parse(R"({"shape": ["2"], "strides": ["1"]})")),
         "offset"},
        {true, json_without(objects[0], "debug_info"), "missing key \"debug_info\""},
        {true, nlohmann::json::array(), "array"},
        {false, json_without(objects[1], "code"), "missing key \"code\""},
        {false, json_with(objects[1], "code", 7), "code"},
        {false, json_without(objects[1], "input_shape"), "missing key \"input_shape\""},
        {false, json_without(objects[1], "output_shape"), "missing key \"output_shape\""},
        {false, json_with(objects[1], "output_shape", nlohmann::json({3})), "output_shape"},
        {false, json_with(objects[1], "padded", 1), "padded"},
        {false, json_without(objects[1], "debug_info"), "missing key \"debug_info\""},
        {false, nlohmann::json("ml::Broadcast"), "string"},
    };
    for (const Refusal& r : refusals) {
        // A new function for each row, so that the node count at the end refers to this one
        // attempt.
        TensorFunction fresh;
        auto& target = fresh.builder.add_block(fresh.root());
        const std::string message = failure_of([&] {
            if (r.copy) {
                TensorCopyNodeSerializer().deserialize(r.object, fresh.builder, target);
            } else {
                BroadcastNodeSerializer().deserialize(r.object, fresh.builder, target);
            }
        });
        EXPECT_NE(message.find(r.failure), std::string::npos) << r.object.dump() << ": " << message;
        // A refused object must leave the block empty. The readers therefore have to read and
        // check all their keys before they add the node.
        EXPECT_EQ(target.dataflow().nodes().size(), 0u);
    }
}

}  // namespace
}  // namespace krel::math::tensor::tensor_testing::copy_nodes
