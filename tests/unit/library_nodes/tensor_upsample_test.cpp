// The bilinear upsampling node without compiling it: connectors, metadata, text, operation count and
// substitution; the validation messages in their order (the batch and channel extents, factors that are
// not finite and positive, and the connected tensors' shapes among them); the lowering's steps for each
// coordinate convention (which temporaries exist, the literal of 1 / f, the clamped corner indices); the
// refusals, which leave the IR's JSON byte-identical (also the operand the lowering cannot load, found
// before anything is built); and the JSON form, every key required.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "blas_fixture.h"
#include "krel/ir/data_flow/pointer_access_meta.h"
#include "krel/library_nodes/tensor/upsample_node.h"
#include "krel/serializer/json_serializer.h"
#include "krel/serializer/library_node_serializer.h"
#include "tensor_pooling_fixture.h"

namespace krel::math::tensor::tensor_testing::upsample {
namespace {

using blas::testing::failure_of;
using pooling::OperandTypes;
using pooling::parsed;
using pooling::PoolFunction;
using pooling::texts_of;

// Follows the bilinear upsampling node from construction through validation and lowering to JSON.
// A Resize gives the attributes, add_upsample turns it into a connected node in a new block, and
// expand_upsample runs the lowering on it. The lowering is then judged by the containers it
// declared, the constants it wrote and the subsets it reads from X, and a refusal by comparing
// upsample_document before and after. The fields are filled by position, so their order matters to
// the tables below; an empty initializer means 1x3x4x4 to 1x3x8x8 without aligned corners or
// factors.
struct Resize {
    std::vector<std::string> in{"1", "3", "4", "4"}, out{"1", "3", "8", "8"};
    bool align = false;
    std::vector<double> factors = {};
};

// Each call appends a block, so the first node of a function sits at root index 0, where the
// expansion tests look for the result. The tensors take the shapes of the Resize unless types_of
// gives a connector another type, and a connector named in left_out stays unconnected. That is how
// a case can contradict the node's attributes.
UpsampleBilinear2DNode& add_upsample(PoolFunction& f, const Resize& r, const OperandTypes& types_of = {},
                                     const std::vector<std::string>& left_out = {}) {
    auto& block = f.builder.add_block(f.root());
    auto& node = f.builder.add_library_node<UpsampleBilinear2DNode>(block, DebugInfo(), parsed(r.in),
                                                                    parsed(r.out), r.align, r.factors,
                                                                    data_flow::ImplementationType_NONE);
    f.connect(block, node, {{"Y", parsed(r.out)}, {"X", parsed(r.in)}}, types_of, left_out, DebugInfo());
    return node;
}

// Climbs from the node to its dataflow graph and from there to the block that the expansion needs.
// Three outcomes have to be told apart: true for a lowered node, no value for a refusal through
// the context, and an exception for attributes or operands that cannot be lowered.
std::optional<bool> expand_upsample(PoolFunction& f, UpsampleBilinear2DNode& node) {
    auto* block = dynamic_cast<scf::Block*>(node.get_parent().get_parent());
    return passes::expansion::expand_single_math_node(f.builder, *block, node);
}

// Gives the whole function as text, so that two calls around an expansion reveal any stored
// difference and not just one in the node. Registering first lets the helper work in whichever
// test runs first.
std::string upsample_document(PoolFunction& f) {
    serializer::register_default_serializers();
    return serializer::JSONSerializer().serialize(f.function(), nullptr, nullptr).dump();
}

TEST(UpsampleBilinear2DNode, ConnectorsMetadataTextCountAndSubstitution) {
    PoolFunction f;
    UpsampleBilinear2DNode& node = add_upsample(f, {});
    EXPECT_EQ(node.inputs(), (std::vector<std::string>{"Y", "X"}));
    EXPECT_TRUE(node.outputs().empty());
    EXPECT_FALSE(node.supports_integer_types());
    EXPECT_EQ(node.code().value(), "ml::UpsampleBilinear2D");
    // Input 0 is Y and is written through its pointer, which is why the node has no outputs
    // although it produces a result. Input 1 is X and is only read. Index 2 lies past the last
    // connector and gives an empty handle.
    for (int input = 0; input <= 1; ++input) {
        const data_flow::PointerAccessMetaHandle meta = node.pointer_access_type(input);
        ASSERT_TRUE(meta) << input;
        EXPECT_EQ(meta->may_contain_writes(), input == 0) << input;
        EXPECT_TRUE(meta->no_capture()) << input;
    }
    EXPECT_FALSE(node.pointer_access_type(2));
    // Sixteen operations per output element: 1 * 3 * 8 * 8 = 192 elements, and 192 * 16 = 3072.
    EXPECT_EQ(node.flop()->__str__(), "3072");
    EXPECT_EQ(node.toStr(), "UpsampleBilinear2D(align_corners=false)");
    EXPECT_EQ(add_upsample(f, {{"1", "3", "4", "4"}, {"1", "3", "8", "6"}, true}).toStr(),
              "UpsampleBilinear2D(align_corners=true)");
    EXPECT_EQ(add_upsample(f, {{"1", "3", "4", "4"}, {"1", "3", "8", "6"}, false, {2.0, 1.5}}).toStr(),
              "UpsampleBilinear2D(align_corners=false, scale_factors=[2, 1.5])");
    // One factor, which validation refuses, prints what there is.
    EXPECT_EQ(add_upsample(f, {{"1", "3", "4", "4"}, {"1", "3", "8", "8"}, false, {2.0}}).toStr(),
              "UpsampleBilinear2D(align_corners=false, scale_factors=[2])");
    // With rank 3 there is no count to give, so the node returns a null expression instead of
    // failing. The count can thus be asked for before validation.
    EXPECT_EQ(add_upsample(f, {{"1", "3", "4"}, {"1", "3", "8"}}).flop(), symbolic::Expression());

    UpsampleBilinear2DNode& symbolic_node = add_upsample(f, {{"N", "C", "H", "L"}, {"N", "C", "2*H", "K"}});
    // The same sixteen per element over an output of N * C * 2*H * K, which gives 32*N*C*H*K. Both
    // sides are printed from expressions, so the order of the factors in the literal does not
    // matter.
    EXPECT_EQ(symbolic_node.flop()->__str__(), symbolic::parse("32*N*C*H*K")->__str__());
    // N, C, H, L and K: the symbols of both shapes, with N, C and H counted once although they
    // occur in each.
    EXPECT_EQ(symbolic_node.symbols().size(), 5u);
    // Reaches both shapes and simplifies the result: H becomes 3 in the input, and 2*H becomes 6
    // in the output.
    symbolic_node.replace(symbolic::symbol("H"), symbolic::integer(3));
    EXPECT_EQ(texts_of(symbolic_node.input_shape()), (std::vector<std::string>{"N", "C", "3", "L"}));
    EXPECT_EQ(texts_of(symbolic_node.output_shape()), (std::vector<std::string>{"N", "C", "6", "K"}));
    // Swaps L and K in one call. Replacing K by L and then L by K one after the other would bring
    // the output back to K, so the substitution has to treat the pairs together.
    symbolic_node.replace(symbolic::ExpressionMap{{symbolic::symbol("L"), symbolic::symbol("K")},
                                                  {symbolic::symbol("K"), symbolic::symbol("L")}});
    EXPECT_EQ(texts_of(symbolic_node.output_shape()), (std::vector<std::string>{"N", "C", "6", "L"}));
    auto& block = f.builder.add_block(f.root());
    // Cloned after the replacements, so the copy has to carry the current shapes and not those
    // given at construction.
    auto copy = symbolic_node.clone(99, 0, block.dataflow());
    EXPECT_EQ(texts_of(dynamic_cast<const UpsampleBilinear2DNode&>(*copy).input_shape()),
              texts_of(symbolic_node.input_shape()));
}

// Each refused case departs from a valid resize in one respect, so the message it gets belongs to
// that rule. Expected texts are searched for as parts of the message, which is why some leave out
// the node's name.
TEST(UpsampleBilinear2DNode, ValidationRefusesInTheOrderOfItsRules) {
    using krel::testing::tensor_view;
    const double infinity = std::numeric_limits<double>::infinity();
    struct Case {
        std::string name;
        Resize resize;
        std::string message;  // empty: valid
        OperandTypes types_of = {};
        PrimitiveType type = PrimitiveType::Float;
    };
    // The factor 1e-310 is itself finite and positive, but 1 / 1e-310 is about 1e310, beyond the
    // largest double of about 1.8e308, so it is refused along with zero and infinity. The batch
    // case shows that extents are compared as expressions: N is not accepted for 1. For a
    // connected tensor the message names the extent that differs, such as 4 against 8 for the
    // height of Y.
    const std::vector<Case> cases{
        {"2x", {}, ""},
        {"symbolic extents", {{"N", "C", "H", "L"}, {"N", "C", "2*H", "K"}}, ""},
        {"integers",
         {},
         "TensorNode: This operation does not support integer types. Found type: Int32",
         {},
         PrimitiveType::Int32},
        {"an input of rank 3",
         {{"1", "3", "4"}, {"1", "3", "8", "8"}},
         "UpsampleBilinear2DNode: input_shape must have rank 4 [N, C, H, W]"},
        {"an output of rank 5",
         {{"1", "3", "4", "4"}, {"1", "3", "8", "8", "1"}},
         "UpsampleBilinear2DNode: output_shape must have rank 4 [N, C, H, W]"},
        {"one factor",
         {{"1", "3", "4", "4"}, {"1", "3", "8", "8"}, false, {2.0}},
         "UpsampleBilinear2DNode: scale_factors must be empty or have 2 entries"},
        {"a factor of 0",
         {{"1", "3", "4", "4"}, {"1", "3", "8", "8"}, false, {2.0, 0.0}},
         "UpsampleBilinear2DNode: scale factors must be finite and positive, not 0"},
        {"a negative factor",
         {{"1", "3", "4", "4"}, {"1", "3", "8", "8"}, false, {-2.0, 2.0}},
         "scale factors must be finite and positive, not -2"},
        {"an infinite factor",
         {{"1", "3", "4", "4"}, {"1", "3", "8", "8"}, false, {2.0, infinity}},
         "scale factors must be finite and positive, not inf"},
        {"a NaN factor",
         {{"1", "3", "4", "4"}, {"1", "3", "8", "8"}, false, {std::nan(""), 2.0}},
         "scale factors must be finite and positive, not nan"},
        {"a factor whose reciprocal overflows",
         {{"1", "3", "4", "4"}, {"1", "3", "8", "8"}, false, {2.0, 1e-310}},
         "scale factors must be finite and positive, not 1e-310"},
        {"another batch",
         {{"N", "3", "4", "4"}, {"1", "3", "8", "8"}},
         "UpsampleBilinear2DNode: output_shape must keep N and C of input_shape: [1, 3] is not [N, 3]"},
        {"other channels",
         {{"1", "3", "4", "4"}, {"1", "6", "8", "8"}},
         "output_shape must keep N and C of input_shape: [1, 6] is not [1, 3]"},
        {"an X of another shape",
         {},
         "X tensor shape must match shape: Given: 5 Expected shape: 4",
         {{"X", tensor_view(PrimitiveType::Float, {1, 3, 4, 5})}}},
        {"a Y of the input's shape",
         {},
         "Y tensor shape must match shape: Given: 4 Expected shape: 8",
         {{"Y", tensor_view(PrimitiveType::Float, {1, 3, 4, 4})}}},
    };
    for (const Case& c : cases) {
        // The element type is set for the whole function, which is how the integer case gets Int32
        // tensors without naming a type for each connector.
        PoolFunction f(c.type);
        UpsampleBilinear2DNode& node = add_upsample(f, c.resize, c.types_of);
        const std::string message = failure_of([&] { node.validate(f.function()); });
        if (c.message.empty()) {
            EXPECT_EQ(message, "") << c.name;
        } else {
            EXPECT_NE(message.find(c.message), std::string::npos) << c.name << ": " << message;
        }
    }
}

// Each step of the lowering stores into a temporary of its own, so the existence of a name tells
// whether that step was built. The number at the end counts the uses of a name and is not tied to
// an axis: if the height needs no "_in_d0", the width gets it.
bool declares(PoolFunction& f, const std::string& name) {
    return f.function().exists(name);
}

// Lists the subsets of the memlets that leave an access node of X, in the order of the blocks. It
// looks at the direct children of the sequence and does not descend into maps, so it has to be
// given the body that holds the loads.
std::vector<std::string> x_reads(scf::Sequence& body) {
    std::vector<std::string> reads;
    for (std::size_t k = 0; k < body.size(); ++k) {
        if (const auto* block = dynamic_cast<const scf::Block*>(&body.at(k))) {
            for (const data_flow::Memlet& memlet : block->dataflow().edges()) {
                const auto* access = dynamic_cast<const data_flow::AccessNode*>(&memlet.src());
                if (access != nullptr && access->data() == "X") {
                    reads.push_back(subset_text(memlet));
                }
            }
        }
    }
    return reads;
}

// Finds the first block that writes the temporary and returns its constant. An access node with
// one incoming edge counts as a write, which keeps a later block that merely reads the temporary
// from matching. The result is null when no block writes it or the writing block has no constant,
// and the pointer belongs to the graph.
const data_flow::ConstantNode* constant_in(scf::Sequence& body, const std::string& temporary) {
    for (std::size_t k = 0; k < body.size(); ++k) {
        const auto* block = dynamic_cast<const scf::Block*>(&body.at(k));
        if (block == nullptr) {
            continue;
        }
        bool writes = false;
        const data_flow::ConstantNode* constant = nullptr;
        // The constant may come before or after the written access node in the list, so both are
        // collected first and the decision is made after the whole block has been seen.
        for (const data_flow::DataFlowNode& node : block->dataflow().nodes()) {
            if (const auto* c = dynamic_cast<const data_flow::ConstantNode*>(&node)) {
                constant = c;
            } else if (const auto* access = dynamic_cast<const data_flow::AccessNode*>(&node)) {
                writes = writes || (access->data() == temporary && block->dataflow().in_degree(*access) == 1);
            }
        }
        if (writes) {
            return constant;
        }
    }
    return nullptr;
}

// Uses three functions, one per way to find the source coordinate: the ratio of the extents, given
// factors, and aligned corners. Each starts with fresh names, so the numbered temporaries can be
// compared between them.
TEST(UpsampleExpansion, EachConventionBuildsItsStepsAndTheCornersAreClampedIntoX) {
    PoolFunction f;
    UpsampleBilinear2DNode& node = add_upsample(f, {{"1", "3", "2", "4"}, {"1", "3", "4", "4"}});
    ASSERT_EQ(expand_upsample(f, node), std::optional<bool>(true));
    for (const char* index : {"n0", "c0", "oh0", "ow0"}) {
        EXPECT_EQ(f.function().type(index).primitive_type(), PrimitiveType::UInt64) << index;
    }
    // The lowered nest takes the place of the node's block at index 0: a sequence with the maps
    // over n, c, oh and ow inside one another.
    auto& sequence = dynamic_cast<scf::Sequence&>(f.root().at(0));
    auto& n = dynamic_cast<scf::Map&>(sequence.at(0));
    auto& c = dynamic_cast<scf::Map&>(n.root().at(0));
    auto& oh = dynamic_cast<scf::Map&>(c.root().at(0));
    // The height coordinate is computed here, once per output row and outside the width map. Of
    // the 14 children, 13 are these steps and the last is the map over ow.
    scf::Sequence& row = oh.root();
    // The height steps, then the width map last.
    EXPECT_EQ(row.size(), 14u);
    auto& ow = dynamic_cast<scf::Map&>(row.at(row.size() - 1));
    EXPECT_EQ(ow.condition()->__str__(), "ow0 < 4");
    for (const char* name : {"_o_d0", "_oplus0", "_in_d0", "_out_d0", "_rscale0", "_scaled0", "_srcraw0",
                             "_mask0", "_src0", "_i00", "_i0d0", "_lam0", "_lam00", "_p000", "_out0"}) {
        EXPECT_TRUE(declares(f, name)) << name;
    }
    // The corner index is signed, unlike the loop indices, because it can lie below 0 until the
    // clamp in the subset of the load brings it back.
    EXPECT_EQ(f.function().type("_i00").primitive_type(), PrimitiveType::Int64);
    // The four corners, with the width changing fastest. X is 2 high and 4 wide, so the last valid
    // indices are 1 and 3. If _i00 is -1, the rows read are 0 and 1; if it is 1, the second row
    // would be 2 and is held at min(1, 2) = 1. The second corner is taken from the clamped first
    // one, so it cannot fall below 0 either.
    EXPECT_EQ(x_reads(ow.root()),
              (std::vector<std::string>{
                  "n0, c0, max(0, min(1, _i00)), max(0, min(3, _i01))",
                  "n0, c0, max(0, min(1, _i00)), min(3, 1 + max(0, min(3, _i01)))",
                  "n0, c0, min(1, 1 + max(0, min(1, _i00))), max(0, min(3, _i01))",
                  "n0, c0, min(1, 1 + max(0, min(1, _i00))), min(3, 1 + max(0, min(3, _i01)))"}));
    f.function().validate();

    // Factors replace the ratio on both axes: no loads of the extents, a multiplication by 1 / f.
    PoolFunction g;
    // The factors agree with the extents, 8 / 4 = 2 and 12 / 4 = 3, so the numbers alone would not
    // show which source was used. The missing extent temporaries do.
    UpsampleBilinear2DNode& factors =
        add_upsample(g, {{"1", "3", "4", "4"}, {"1", "3", "8", "12"}, false, {2.0, 3.0}});
    ASSERT_EQ(expand_upsample(g, factors), std::optional<bool>(true));
    for (const char* name : {"_in_d0", "_out_d0", "_rscale0"}) {
        EXPECT_FALSE(declares(g, name)) << name;
    }
    auto& g_row =
        dynamic_cast<scf::Map&>(
            dynamic_cast<scf::Map&>(
                dynamic_cast<scf::Map&>(dynamic_cast<scf::Sequence&>(g.root().at(0)).at(0)).root().at(0))
                .root()
                .at(0))
            .root();
    // The height step lies in the body of the oh map and uses the first "_scaled" name; the width
    // step lies one map deeper and uses the second. That is why the two literals are looked up in
    // different sequences.
    EXPECT_EQ(constant_in(g_row, "_scaled0")->data(), "0.5");
    auto& g_ow = dynamic_cast<scf::Map&>(g_row.at(g_row.size() - 1));
    // The reciprocal of 3 is written with 17 significant digits, enough to read the same double
    // back; fewer could change the coordinate.
    EXPECT_EQ(constant_in(g_ow.root(), "_scaled1")->data(), "0.33333333333333331");

    // Aligned corners with an output extent of 1: the coordinate is 0, nothing is loaded for that axis.
    PoolFunction h;
    // Factors are given here as well, yet the width still loads its extents, so aligned corners
    // take precedence over them. The height loads nothing, which leaves the suffix 0 to the width:
    // "_in_d0" exists and "_in_d1" does not. "_oplus0" belongs to the steps without aligned
    // corners and must be absent.
    UpsampleBilinear2DNode& aligned =
        add_upsample(h, {{"1", "3", "4", "H"}, {"1", "3", "1", "K"}, true, {2.0, 2.0}});
    ASSERT_EQ(expand_upsample(h, aligned), std::optional<bool>(true));
    EXPECT_FALSE(declares(h, "_in_d1"));
    EXPECT_TRUE(declares(h, "_in_d0"));
    EXPECT_TRUE(declares(h, "_inm10"));
    EXPECT_FALSE(declares(h, "_oplus0"));
    h.function().validate();
}

// Covers both ways to refuse. Missing or unsuitable connections end without a value and without an
// exception, while bad attributes and extents that cannot be loaded throw. In both, the document
// must equal the one taken before the call, so the checks have to come before the first change to
// the program.
TEST(UpsampleExpansion, RefusalsLeaveTheProgramAsItWas) {
    using krel::testing::tensor_view;
    struct Case {
        std::string name;
        Resize resize;
        OperandTypes types_of;
        std::vector<std::string> left_out;
        std::string message;  // empty: refused through the context
    };
    // The lowering loads an extent as an operand and takes constants and plain symbols, but no
    // compound expression such as 2*H or 1 + L. Such an extent can still be valid in a shape, so
    // this refusal comes from the lowering and not from the node's validation.
    const std::vector<Case> cases{
        {"no Y", {}, {}, {"Y"}, ""},
        {"no X", {}, {}, {"X"}, ""},
        {"a Y that is no tensor",
         {},
         {{"Y", krel::testing::shared_type(types::Pointer(types::Scalar(PrimitiveType::Float)))}},
         {},
         ""},
        {"an input extent 2*H",
         {{"1", "3", "2*H", "4"}, {"1", "3", "8", "8"}},
         {},
         {},
         "UpsampleBilinear2DNode: unsupported expression type for operand: 2*H"},
        {"an output extent L + 1 with aligned corners",
         {{"1", "3", "4", "4"}, {"1", "3", "8", "1 + L"}, true},
         {},
         {},
         "unsupported expression type for operand: 1 + L"},
        {"a factor of 0",
         {{"1", "3", "4", "4"}, {"1", "3", "8", "8"}, false, {0.0, 2.0}},
         {},
         {},
         "scale factors must be finite and positive, not 0"},
        {"an input of rank 3",
         {{"1", "3", "4"}, {"1", "3", "8", "8"}},
         {},
         {},
         "input_shape must have rank 4 [N, C, H, W]"},
        {"a Y of the input's shape",
         {},
         {{"Y", tensor_view(PrimitiveType::Float, {1, 3, 4, 4})}},
         {},
         "Y tensor shape must match shape: Given: 4 Expected shape: 8"},
    };
    for (const Case& c : cases) {
        PoolFunction f;
        UpsampleBilinear2DNode& node = add_upsample(f, c.resize, c.types_of, c.left_out);
        // Taken after the node has been added, so that the comparison covers the expansion alone.
        const std::string before = upsample_document(f);
        std::optional<bool> result;
        const std::string message = failure_of([&] { result = expand_upsample(f, node); });
        if (c.message.empty()) {
            EXPECT_EQ(message, "") << c.name;
            EXPECT_EQ(result, std::nullopt) << c.name;
        } else {
            EXPECT_NE(message.find(c.message), std::string::npos) << c.name << ": " << message;
        }
        EXPECT_EQ(upsample_document(f), before) << c.name;
    }
    // With factors, an extent such as 2*H is never loaded.
    PoolFunction f;
    // The shapes are those of the refused case with 2*H; the two factors are the only difference.
    // They supply 1 / 2 as a literal, so the ratio of the extents is not needed.
    UpsampleBilinear2DNode& node =
        add_upsample(f, {{"1", "3", "2*H", "4"}, {"1", "3", "8", "8"}, false, {2.0, 2.0}});
    EXPECT_EQ(expand_upsample(f, node), std::optional<bool>(true));
}

// Writes one node with symbolic extents and factors and one with aligned corners and none, so that
// both forms of each attribute pass through the reader. The stored object of the first then serves
// as the base for the refusals.
TEST(UpsampleBilinear2DNodeSerializer, ARoundTripKeepsEveryFieldAndEveryKeyIsRequired) {
    PoolFunction f(PrimitiveType::Double);
    add_upsample(f, {{"N", "C", "H", "L"}, {"N", "C", "2*H", "K"}, false, {2.0, 1.5}});
    add_upsample(f, {{"1", "3", "4", "4"}, {"1", "3", "8", "8"}, true});
    const std::string first = upsample_document(f);
    const auto read = serializer::JSONSerializer().deserialize(nlohmann::json::parse(first));
    EXPECT_EQ(serializer::JSONSerializer().serialize(*read, nullptr, nullptr).dump(), first);
    std::vector<nlohmann::json> nodes;
    for_each_library_node(nlohmann::json::parse(first), [&](const nlohmann::json& j) { nodes.push_back(j); });
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0]["code"], "ml::UpsampleBilinear2D");
    EXPECT_EQ(nodes[0]["output_shape"], nlohmann::json({"N", "C", "2*H", "K"}));
    EXPECT_EQ(nodes[0]["scale_factors"], nlohmann::json({2.0, 1.5}));
    EXPECT_EQ(nodes[0]["align_corners"], false);
    // No factors are stored as an empty array, not by leaving the key out, which fits the reader's
    // demand that the key be present.
    EXPECT_EQ(nodes[1]["scale_factors"], nlohmann::json::array());

    // A copy of an object the writer produced, so the cases cannot drift away from the real
    // format. Each of the helpers below copies it again and changes one key.
    nlohmann::json base = nodes[0];
    struct Case {
        std::string name;
        nlohmann::json object;
        std::string failure;
    };
    const auto without = [&](const char* key) {
        nlohmann::json j = base;
        j.erase(key);
        return j;
    };
    const auto with = [&](const char* key, const nlohmann::json& value) {
        nlohmann::json j = base;
        j[key] = value;
        return j;
    };
    // The id was handed out by the builder, so it is read from the object instead of being fixed
    // in the expected messages.
    const std::string id = "JSON library node " + std::to_string(base["element_id"].get<long>());
    // Types are not converted: 1 is no boolean, "2.0" is no number, and an extent has to be text,
    // so 3 is refused where "3" would be read. The last case is an array, which has no element id
    // to quote, so its message is matched without one.
    const std::vector<Case> cases{
        {"every key", base, ""},
        {"no input_shape", without("input_shape"), id + ": missing key \"input_shape\""},
        {"no output_shape", without("output_shape"), id + ": missing key \"output_shape\""},
        {"no align_corners", without("align_corners"), id + ": missing key \"align_corners\""},
        {"no scale_factors", without("scale_factors"), id + ": missing key \"scale_factors\""},
        {"no debug_info", without("debug_info"), id + ": missing key \"debug_info\""},
        {"a factor as text", with("scale_factors", {"2.0", 1.5}),
         "\"scale_factors\" entries must be numbers"},
        {"a flag of 1", with("align_corners", 1), "\"align_corners\" must be a boolean"},
        {"a number in a shape", with("input_shape", {"N", 3, "H", "L"}), id},
        {"no object", nlohmann::json::array(), "JSON library node"},
    };
    for (const Case& c : cases) {
        PoolFunction g;
        auto& block = g.builder.add_block(g.root());
        UpsampleBilinear2DNodeSerializer serializer;
        const std::string message = failure_of([&] { serializer.deserialize(c.object, g.builder, block); });
        if (!c.failure.empty()) {
            EXPECT_NE(message.find(c.failure), std::string::npos) << c.name << ": " << message;
            EXPECT_EQ(block.dataflow().nodes().size(), 0u) << c.name;
            continue;
        }
        // Has to stop the test on a failure, because the next step dereferences the first library
        // node of the block and there would be none.
        ASSERT_EQ(message, "") << c.name;
        const auto& node =
            dynamic_cast<const UpsampleBilinear2DNode&>(**block.dataflow().library_nodes().begin());
        EXPECT_EQ(node.toStr(), "UpsampleBilinear2D(align_corners=false, scale_factors=[2, 1.5])");
        EXPECT_EQ(node.implementation_type().value(), "");
    }
    // The cases above used the serializer class directly. This last check shows that a document
    // holding the code can find a reader through the registry as well.
    serializer::register_default_serializers();
    EXPECT_TRUE(bool(serializer::LibraryNodeSerializerRegistry::instance().get_library_node_serializer(
        "ml::UpsampleBilinear2D")));
}

}  // namespace
}  // namespace krel::math::tensor::tensor_testing::upsample
