// The convolution node and its spatial base without lowering: connectors, precisions and pointer
// metadata; the output extents, volumes and operation counts of constant and symbolic geometries; the
// validation messages in their order (the group below 1 and the connected tensors' shapes among them);
// derived values of a node whose lists do not fit, which refuse instead of reading past a list;
// symbols and substitution; the expandability test; and the JSON form, read back byte-identically with
// the effective quantization fixed, its defaults and the objects refused before the block changes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blas_fixture.h"
#include "krel/ir/data_flow/pointer_access_meta.h"
#include "krel/serializer/json_serializer.h"
#include "krel/serializer/library_node_serializer.h"
#include "tensor_conv_fixture.h"

namespace krel::math::tensor::tensor_testing::conv {
namespace {

using blas::testing::failure_of;
using symbolic::parse;

// Y is listed among the inputs and the outputs stay empty, because the node gets a pointer to the
// result and writes through it. Code that looks for written operands therefore has to use
// side_effect and the pointer metadata instead of output connectors.
TEST(ConvNode, ConnectorsFollowTheBiasFlagAndTheTextShowsTheGeometry) {
    ConvFunction f;
    ConvGeometry g{{"N", "3", "32", "32"}, {"3", "3"}, {"1", "1"}, {"1", "1", "1", "1"}, {"1", "1"}, "16"};
    // The geometry is copied into expressions by add, so setting the bias flag on g afterwards
    // changes only the second node.
    ConvNode& plain = f.add(g);
    g.bias = true;
    ConvNode& biased = f.add(g);
    EXPECT_EQ(plain.inputs(), (std::vector<std::string>{"Y", "X", "W"}));
    EXPECT_EQ(biased.inputs(), (std::vector<std::string>{"Y", "X", "W", "B"}));
    EXPECT_TRUE(plain.outputs().empty());
    EXPECT_TRUE(plain.side_effect());
    EXPECT_FALSE(plain.supports_integer_types());
    EXPECT_EQ(plain.code().value(), "ml::Conv");
    // The text does not print the bias flag, so the clone is compared on connectors and has_bias
    // as well; equal texts alone would let a clone lose its B operand.
    for (ConvNode* node : {&plain, &biased}) {
        auto& block = f.builder.add_block(f.root());
        auto copy = node->clone(99, 0, block.dataflow());
        const auto& cloned = dynamic_cast<const ConvNode&>(*copy);
        EXPECT_EQ(cloned.inputs(), node->inputs());
        EXPECT_EQ(cloned.toStr(), node->toStr());
        EXPECT_EQ(cloned.has_bias(), node->has_bias());
    }
    EXPECT_EQ(plain.toStr(), "Conv(shape=[N, 3, 32, 32], kernel_shape=[3, 3], strides=[1, 1], pads=[1, 1, 1, "
                             "1], dilations=[1, 1], quant=Void, output_channels=16, group=1)");
    // The text names the quantization, so a number without a name makes toStr throw instead of
    // printing something arbitrary. This comes last because the plain node has no usable text from
    // here on.
    plain.set_fixed_quantization(static_cast<PrimitiveType>(19));
    EXPECT_EQ(failure_of([&] { (void)plain.toStr(); }), "Invalid primitive type");
}

TEST(ConvNode, OnlyHalfFloatAndDoubleHaveABLASPrecision) {
    for (int value = 0; value <= 18; ++value) {
        const auto type = static_cast<PrimitiveType>(value);
        // A type without a BLAS counterpart gives the enumeration value 0 and no exception, so
        // callers have to compare the result before they choose a BLAS routine. The loop runs over
        // the integer types and the remaining numbers up to 18 too.
        const blas::BLAS_Precision expected = type == PrimitiveType::Half     ? blas::BLAS_Precision::h
                                              : type == PrimitiveType::Float  ? blas::BLAS_Precision::s
                                              : type == PrimitiveType::Double ? blas::BLAS_Precision::d
                                                                              : blas::BLAS_Precision(0);
        EXPECT_EQ(ConvNode::get_blas_precision(types::Scalar(type)), expected) << value;
    }
}

TEST(ConvNode, YIsWrittenInFullAndEveryOtherInputOnlyRead) {
    ConvFunction f;
    ConvNode& node = f.add(example_2d(/*bias=*/true));
    // The index follows the order of inputs(): 0 is Y, 1 is X, 2 is W and 3 is B. Inserting a
    // connector ahead of these would shift the metadata to the wrong operand.
    for (int input = 0; input <= 3; ++input) {
        const data_flow::PointerAccessMetaHandle meta = node.pointer_access_type(input);
        ASSERT_TRUE(meta) << input;
        // Y is declared as not read, which allows an analysis to treat earlier contents of Y as
        // dead. That holds only as long as the node overwrites the whole result and never
        // accumulates into it.
        EXPECT_EQ(meta->may_contain_reads(), input != 0) << input;
        EXPECT_EQ(meta->may_contain_writes(), input == 0) << input;
        EXPECT_TRUE(meta->no_capture()) << input;
    }
    // An index outside the connectors gives an empty handle, not an exception. The upper bound
    // depends on the bias flag: 3 is B on a biased node and already out of range on a plain one.
    EXPECT_FALSE(node.pointer_access_type(4));
    EXPECT_FALSE(node.pointer_access_type(-1));
    EXPECT_FALSE(f.add(example_2d()).pointer_access_type(3));
}

TEST(ConvNode, OutputExtentsVolumesAndOperationCounts) {
    struct Case {
        ConvGeometry geometry;
        std::vector<std::string> out_shape;
        std::string outputs, per_output, flop;
    };
    // An extent is (size + both pads - (d * (k - 1) + 1)) / stride + 1. In the first case this is
    // (7 + 2 - 3) / 2 + 1 = 4, so there are 1 * 1 * 4 * 4 = 16 outputs. One output takes 3 * 3 * 3
    // = 27 multiplications and 26 additions, and 16 * 53 = 848 operations. Dilation 2 widens the
    // window to 5, which leaves (9 - 5) / 2 + 1 = 3 per axis. With 2 groups, an output sees only 4
    // / 2 = 2 input channels: 9 * 2 = 18.
    const std::vector<Case> cases{
        {{{"1", "3", "7", "7"}, {"3", "3"}, {"2", "2"}, {"1", "1", "1", "1"}, {"1", "1"}, "1"},
         {"4", "4"},
         "16",
         "27",
         "848"},
        {{{"1", "3", "7", "7"}, {"3", "3"}, {"2", "2"}, {"1", "1", "1", "1"}, {"2", "2"}, "1"},
         {"3", "3"},
         "9",
         "27",
         "477"},
        {{{"2", "4", "5", "5"}, {"3", "3"}, {"1", "1"}, {"0", "0", "0", "0"}, {"1", "1"}, "8", "2"},
         {"3", "3"},
         "144",
         "18",
         "5040"},
        // Only the sum of the two pads of an axis counts; the window's extent is d·(k − 1) + 1.
        {{{"1", "1", "10"}, {"3"}, {"1"}, {"0", "2"}, {"2"}, "1"}, {"8"}, "8", "3", "40"},
        // Truncating division: (5 − 2) / 2 + 1.
        {{{"1", "1", "5"}, {"2"}, {"2"}, {"0", "0"}, {"1"}, "1"}, {"2"}, "2", "2", "6"},
        {{{"N", "C", "H", "L"}, {"2", "3"}, {"2", "1"}, {"0", "1", "0", "1"}, {"1", "1"}, "C", "C"},
         {"1 + idiv(-2 + H, 2)", "L"},
         "N*C*L*(1 + idiv(-2 + H, 2))",
         "6*idiv(C, C)",
         ""},
    };
    for (const Case& c : cases) {
        ConvFunction f;
        ConvNode& node = f.add(c.geometry);
        SCOPED_TRACE(node.toStr());
        // These texts are compared as printed, so an expected extent has to be written in the
        // printer's own term order, such as "-2 + H" and not "H - 2".
        EXPECT_EQ(texts_of(node.get_out_shape()), c.out_shape);
        for (std::size_t i = 0; i < c.out_shape.size(); ++i) {
            EXPECT_TRUE(symbolic::eq(node.output_spatial_dim(i), node.get_out_shape()[i])) << i;
        }
        // Expected volumes go through the parser first, so both sides are printed from expressions
        // and the spelling in the table need not match the printer's.
        EXPECT_EQ(node.num_output_elements()->__str__(), parse(c.outputs)->__str__());
        EXPECT_EQ(node.kernel_iteration_count()->__str__(), parse(c.per_output)->__str__());
        // The symbolic case leaves the operation count blank, which skips the comparison.
        if (!c.flop.empty()) {
            EXPECT_EQ(node.flop()->__str__(), c.flop);
        }
        // The fixture takes the type of Y from get_out_shape, so this shows that the derived
        // extents and the shape rules of validation agree with each other.
        f.function().validate();
    }
}

TEST(SpatialTensorNode, EmptyListsTakeTheirDefaultsWhereTheyAreUsed) {
    ConvFunction f;
    // Missing strides and dilations count as 1 and missing pads as 0: 10 - 3 + 1 = 8 for the first
    // axis and H - 2 + 1 = H - 1 for the second.
    ConvNode& node = f.add({{"1", "2", "10", "H"}, {"3", "2"}, {}, {}, {}, "1"});
    EXPECT_EQ(node.output_spatial_dim(0)->__str__(), "8");
    EXPECT_EQ(node.output_spatial_dim(1)->__str__(), "-1 + H");
    EXPECT_EQ(node.kernel_volume()->__str__(), "6");
    EXPECT_EQ(node.output_spatial_volume()->__str__(), "8*(-1 + H)");
    EXPECT_EQ(node.num_spatial_dims(), 2u);
    // The defaults are applied on use and not stored, so the list still reads as empty. Validation
    // of a convolution refuses such a node, although its extents can be computed.
    EXPECT_TRUE(node.strides().empty());
    std::ostringstream text;
    // Streaming the node prints only the part of the spatial base, without the operation's name,
    // the output channels and the group that toStr adds.
    text << node;
    EXPECT_EQ(text.str(),
              "shape=[1, 2, 10, H], kernel_shape=[3, 2], strides=[], pads=[], dilations=[], quant=Void");
    // Without spatial axes there is nothing to slide over.
    ConvNode& flat = f.add({{"N", "C"}, {}, {}, {}, {}, "1"});
    // A product over no axes is 1, so a volume used as a factor leaves the other factors
    // unchanged.
    EXPECT_EQ(flat.output_spatial_volume()->__str__(), "1");
    EXPECT_EQ(flat.kernel_volume()->__str__(), "1");
}

TEST(ConvNode, ValidationRefusesInTheOrderOfItsRules) {
    const ConvGeometry valid = example_2d();
    // Edits are made on a copy, so a case differs from the valid geometry only by what its lambda
    // changes.
    const auto changed = [&](auto edit) {
        ConvGeometry g = valid;
        edit(g);
        return g;
    };
    struct Case {
        std::string name;
        ConvGeometry geometry;
        // Only a part of the message is given, because the search below uses find; the full text
        // may carry a prefix such as the node's number.
        std::string message;
        std::vector<std::string> left_out = {};
        PrimitiveType type = PrimitiveType::Float;
        std::map<std::string, std::shared_ptr<const types::IType>> types_of = {};
    };
    using krel::testing::tensor_view;
    // Several entries break two rules at once, and the expected message belongs to the one tested
    // first: a missing X wins over empty strides, and empty strides win over empty pads.
    // Reordering the checks in validate changes which message is seen here.
    const std::vector<Case> cases{
        {"integers",
         valid,
         "TensorNode: This operation does not support integer types. Found type: Int32",
         {},
         PrimitiveType::Int32},
        {"no X, empty strides",
         changed([](ConvGeometry& g) { g.strides.clear(); }),
         "ConvNode: Required input 'X' is not connected",
         {"X"}},
        {"no W", valid, "ConvNode: Required input 'W' is not connected", {"W"}},
        {"empty shape", changed([](ConvGeometry& g) { g.shape.clear(); }), "ConvNode shape cannot be empty"},
        {"empty kernel", changed([](ConvGeometry& g) { g.kernel.clear(); }),
         "ConvNode kernel_shape cannot be empty"},
        {"empty strides and pads", changed([](ConvGeometry& g) { g.strides.clear(), g.pads.clear(); }),
         "ConvNode strides cannot be empty"},
        {"empty pads", changed([](ConvGeometry& g) { g.pads.clear(); }), "ConvNode pads cannot be empty"},
        {"empty dilations", changed([](ConvGeometry& g) { g.dilations.clear(); }),
         "ConvNode dilations cannot be empty"},
        {"short shape", changed([](ConvGeometry& g) { g.shape.pop_back(); }),
         "ConvNode shape must match kernel spatial dimensions + 2"},
        {"long strides", changed([](ConvGeometry& g) { g.strides.push_back("1"); }),
         "ConvNode strides must match kernel spatial dimensions"},
        {"one pad per axis", changed([](ConvGeometry& g) { g.pads.resize(2); }),
         "ConvNode pads must have 2 * spatial dimensions (start and end for each axis)"},
        {"short dilations", changed([](ConvGeometry& g) { g.dilations.pop_back(); }),
         "ConvNode dilations must match kernel spatial dimensions"},
        {"group 0",
         changed([](ConvGeometry& g) { g.shape[1] = "0", g.output_channels = "C", g.group = "0"; }),
         "ConvNode group must be at least 1, not 0"},
        {"negative group", changed([](ConvGeometry& g) { g.shape[1] = "C", g.group = "-2"; }),
         "ConvNode group must be at least 1, not -2"},
        {"input channels", changed([](ConvGeometry& g) {
             // 6 input channels over 4 groups leave a remainder of 2, while the 8 output channels
             // divide evenly, so only the input rule can be the one that refuses.
             g.shape = {"N", "6", "H", "L"}, g.group = "4";
         }),
         "ConvNode input channels must be divisible by groups"},
        {"output channels", changed([](ConvGeometry& g) {
             // Here 6 / 3 is whole and 8 over 3 leaves 2, so the input rule passes and the output
             // rule is reached.
             g.shape = {"N", "6", "H", "L"}, g.group = "3";
         }),
         "ConvNode output channels must be divisible by groups"},
        {"X of another shape",
         valid,
         "On libNode #",
         {},
         PrimitiveType::Float,
         {{"X", tensor_view(PrimitiveType::Float, {1, 3, 5, 6})}}},
        {"W of another shape",
         valid,
         "W tensor shape must match shape: Given: 2 Expected shape: 3",
         {},
         PrimitiveType::Float,
         {{"W", tensor_view(PrimitiveType::Float, {8, 2, 3, 3})}}},
        {"Y without the batch",
         valid,
         "Y tensor shape must match node shape dims: Given: 3 Required: 4",
         {},
         PrimitiveType::Float,
         {{"Y", tensor_view(PrimitiveType::Float, {8, 5, 5})}}},
        {"W no tensor",
         valid,
         "input W must be a tensor, not ",
         {},
         PrimitiveType::Float,
         {{"W", krel::testing::shared_type(types::Pointer(types::Scalar(PrimitiveType::Float)))}}},
    };
    for (const Case& c : cases) {
        ConvFunction f(c.type);
        ConvNode& node = f.add(c.geometry, c.types_of, c.left_out);
        // failure_of gives an empty text when nothing is thrown, so a rule that stops being
        // enforced fails the search instead of passing unnoticed.
        const std::string message = failure_of([&] { node.validate(f.function()); });
        EXPECT_NE(message.find(c.message), std::string::npos) << c.name << ": " << message;
    }

    // A symbolic group skips both divisibility tests, a symbolic channel count only the first.
    ConvFunction f;
    // Whether 6 and 8 divide by C cannot be decided here, so the node is accepted and the
    // condition is left to whoever binds C.
    ConvGeometry symbolic_group = valid;
    symbolic_group.shape = {"N", "6", "H", "L"};
    symbolic_group.group = "C";
    f.add(symbolic_group);
    ConvGeometry symbolic_channels = valid;
    symbolic_channels.shape = {"N", "C", "H", "L"};
    // C over 4 cannot be decided, but the 8 output channels are still tested against the group and
    // pass.
    symbolic_channels.group = "4";
    f.add(symbolic_channels);
    f.function().validate();
    ConvGeometry with_bias = valid;
    with_bias.bias = true;
    ConvFunction b;
    // The bias needs one value per output channel, which is 8 in this geometry, so a tensor of 4
    // is refused.
    b.add(with_bias, {{"B", krel::testing::tensor_view(PrimitiveType::Float, {4})}});
    EXPECT_NE(failure_of([&] { b.function().validate(); }).find("B tensor shape must match shape: Given: 4"),
              std::string::npos);
}

TEST(ConvNode, DerivedValuesOfListsThatDoNotFitRefuseInsteadOfReadingPastThem) {
    ConvFunction f;
    // Two spatial axes need 4 pads and this node has 1. Building it still works, because the
    // fixture catches the refusal of get_out_shape and gives Y the shape of X.
    ConvNode& short_pads = f.add({{"1", "3", "5", "5"}, {"3", "3"}, {"1", "1"}, {"1"}, {"1", "1"}, "8"});
    EXPECT_EQ(failure_of([&] { (void)short_pads.get_out_shape(); }),
              "ConvNode pads must have 2 * spatial dimensions (start and end for each axis)");
    // The same defect has two messages: get_out_shape applies the strict rules of the convolution,
    // whereas output_spatial_dim belongs to the spatial base, which also accepts an empty list.
    EXPECT_EQ(failure_of([&] { (void)short_pads.output_spatial_dim(0); }),
              "ml::Conv: pads must be empty or have 4 entries for 2 spatial axes, not 1");
    // An operation count that cannot be derived is a null expression, not an exception, so callers
    // have to test the result before using it.
    EXPECT_EQ(short_pads.flop(), symbolic::Expression());
    // The base counts axes from the shape, 3 - 2 = 1, and finds the kernel too long. The
    // convolution counts them from the kernel, 2, and finds the shape too short. Hence the two
    // messages below for one node.
    ConvNode& long_kernel = f.add({{"1", "3", "5"}, {"3", "3"}, {"1"}, {"1", "1"}, {"1"}, "8"});
    EXPECT_EQ(failure_of([&] { (void)long_kernel.output_spatial_volume(); }),
              "ml::Conv: kernel_shape must have 1 entries for 1 spatial axes, not 2");
    EXPECT_EQ(failure_of([&] { (void)long_kernel.num_output_elements(); }),
              "ConvNode shape must match kernel spatial dimensions + 2");
    ConvNode& one_axis = f.add({{"1"}, {"3"}, {"1"}, {"1", "1"}, {"1"}, "8"});
    EXPECT_EQ(failure_of([&] { (void)one_axis.kernel_iteration_count(); }),
              "ConvNode shape must match kernel spatial dimensions + 2");
    EXPECT_EQ(failure_of([&] { (void)one_axis.output_spatial_dim(0); }),
              "ml::Conv: shape must hold the batch and channel axes, not 1 entries");
    // The count per output divides the input channels by the group, so the group has to be tested
    // before that division is formed; flop turns the same refusal into a null expression.
    ConvNode& zero_group = f.add({{"1", "0", "5"}, {"3"}, {"1"}, {"1", "1"}, {"1"}, "0", "0"});
    EXPECT_EQ(zero_group.flop(), symbolic::Expression());
    EXPECT_EQ(failure_of([&] { (void)zero_group.kernel_iteration_count(); }),
              "ConvNode group must be at least 1, not 0");
    // Valid axis numbers for a 2-D node are 0 and 1, counted without the batch and channel axes,
    // so 2 is the first one past the end.
    EXPECT_EQ(failure_of([&] { (void)f.add(example_2d()).output_spatial_dim(2); }),
              "ml::Conv: spatial axis 2 out of range (2 axes)");
}

TEST(ConvNode, SymbolsAndSubstitutionCoverTheListsAndTheChannels) {
    ConvFunction f;
    // H stands in both the shape and the pads, and C in both the shape and the output channels. A
    // replacement that misses one of these places leaves the symbol in the set checked below.
    ConvNode& node =
        f.add({{"N", "C", "H", "L"}, {"3", "3"}, {"1", "1"}, {"H", "0", "0", "1"}, {"1", "1"}, "C", "1"});
    const auto names = [&] {
        std::vector<std::string> result;
        for (const auto& symbol : node.symbols()) {
            result.push_back(symbol->__str__());
        }
        // The order in which symbols are returned is not relied on, so the names are sorted before
        // comparing.
        std::sort(result.begin(), result.end());
        return result;
    };
    EXPECT_EQ(names(), (std::vector<std::string>{"C", "H", "L", "N"}));
    node.replace(symbolic::symbol("H"), symbolic::integer(32));
    EXPECT_EQ(texts_of(node.shape()), (std::vector<std::string>{"N", "C", "32", "L"}));
    EXPECT_EQ(texts_of(node.pads()), (std::vector<std::string>{"32", "0", "0", "1"}));
    EXPECT_EQ(names(), (std::vector<std::string>{"C", "L", "N"}));
    // C still names the input channels after the output channels became 16.
    node.replace(symbolic::symbol("C"), symbolic::integer(16));
    EXPECT_EQ(node.output_channels()->__str__(), "16");
    EXPECT_EQ(names(), (std::vector<std::string>{"L", "N"}));
    // A map acts at once: the two symbols swap.
    node.replace(symbolic::ExpressionMap{{symbolic::symbol("N"), symbolic::symbol("L")},
                                         {symbolic::symbol("L"), symbolic::symbol("N")}});
    // Replacing one after the other would turn N into L and then both into N, giving N at both
    // ends; the swapped ends show that neither replacement sees the result of the other.
    EXPECT_EQ(texts_of(node.shape()), (std::vector<std::string>{"L", "16", "32", "N"}));
}

TEST(ConvNode, ExpandabilityAsksForTheNodeAndItsInputAccessNodesAloneInASequencedBlock) {
    ConvFunction f;
    ConvNode& alone = f.add(example_2d());
    ConvNode::ConvExpandPrerequisits found;
    // The out parameter is filled only by a successful check, so the test stops here on failure
    // instead of dereferencing null access nodes below.
    ASSERT_TRUE(alone.check_expandable(alone.get_parent(), found));
    EXPECT_EQ(found.block, &f.root().at(0));
    EXPECT_EQ(found.parent_sequence, &f.root());
    EXPECT_EQ(found.block_index, 0);
    EXPECT_EQ(found.x_access->data(), "X");
    EXPECT_EQ(found.w_access->data(), "W");
    EXPECT_EQ(found.y_access->data(), "Y");
    EXPECT_EQ(found.b_memlet, nullptr);
    EXPECT_FALSE(found.bias_connected);

    // The bias is not connected, but the counts are those of a node without bias.
    ConvNode& unbiased = f.add(example_2d(/*bias=*/true), {}, {"B"});
    ConvNode::ConvExpandPrerequisits partial;
    ASSERT_TRUE(unbiased.check_expandable(unbiased.get_parent(), partial));
    EXPECT_FALSE(partial.bias_connected);
    EXPECT_EQ(partial.block_index, 1);

    ConvNode& crowded = f.add(example_2d());
    // The two nodes added before occupy blocks 0 and 1, so the crowded node's block is at index 2.
    auto& block = dynamic_cast<structured_control_flow::Block&>(f.root().at(2));
    // This access node has no edge to the convolution. It is refused all the same, since replacing
    // the block would drop whatever else it holds.
    f.builder.add_access(block, "X2");
    ConvNode::ConvExpandPrerequisits untouched;
    EXPECT_FALSE(crowded.check_expandable(crowded.get_parent(), untouched));
    // A refused check leaves the structure as it was, so a caller cannot pick up half of the
    // prerequisites.
    EXPECT_EQ(untouched.x_memlet, nullptr);

    // With B connected and Y missing there are three access nodes, as many as for a complete node
    // without bias. Counting nodes would therefore not notice the gap; Y has to be looked up by
    // its connector.
    ConvNode& no_y = f.add(example_2d(/*bias=*/true), {}, {"Y"});
    ConvNode::ConvExpandPrerequisits missing;
    EXPECT_FALSE(no_y.check_expandable(no_y.get_parent(), missing));
}

// ---- JSON ----

std::string written(ConvFunction& f) {
    // The serializer finds the code for a library node through a registry, so the default entries
    // have to be present before a function is written or read.
    serializer::register_default_serializers();
    return serializer::JSONSerializer().serialize(f.function(), nullptr, nullptr).dump();
}

TEST(ConvNodeSerializer, ARoundTripFixesTheEffectiveQuantizationAndKeepsEverythingElse) {
    // The first node keeps the quantization Void and its operands are Double, so the number
    // written for it has to come from the operand types. The second has Double fixed beforehand
    // and must keep it.
    ConvFunction f(PrimitiveType::Double);
    const DebugInfo info("model.py", "forward", 3, 4, 3, 40);
    f.add({{"N", "C", "H", "L"}, {"3", "2"}, {"2", "1"}, {"1", "0", "1", "2"}, {"1", "2"}, "2*C", "C", true},
          {}, {}, info);
    ConvNode& fixed = f.add(example_2d());
    fixed.set_fixed_quantization(PrimitiveType::Double);

    const std::string first = written(f);
    const auto read = serializer::JSONSerializer().deserialize(nlohmann::json::parse(first));
    // Comparing the second text with the first covers the whole function, including fields that
    // the checks below do not name. It holds because the first text already carries the resolved
    // quantization.
    EXPECT_EQ(serializer::JSONSerializer().serialize(*read, nullptr, nullptr).dump(), first);
    std::vector<nlohmann::json> nodes;
    for_each_library_node(nlohmann::json::parse(first), [&](const nlohmann::json& j) { nodes.push_back(j); });
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0]["code"], "ml::Conv");
    EXPECT_EQ(nodes[0]["shape"], nlohmann::json({"N", "C", "H", "L"}));
    EXPECT_EQ(nodes[0]["pads"], nlohmann::json({"1", "0", "1", "2"}));
    EXPECT_EQ(nodes[0]["output_channels"], "2*C");
    EXPECT_EQ(nodes[0]["group"], "C");
    EXPECT_EQ(nodes[0]["with_bias"], true);
    // 15 is the number of Double, as the node read back below confirms. The file stores the
    // enumeration's number, so renumbering PrimitiveType would change the meaning of stored files.
    EXPECT_EQ(nodes[0]["result_quant"], 15);
    EXPECT_EQ(nodes[1]["with_bias"], false);

    const auto& block = dynamic_cast<const structured_control_flow::Block&>(read->root().at(0));
    for (const data_flow::LibraryNode* node : block.dataflow().library_nodes()) {
        const auto& conv = dynamic_cast<const ConvNode&>(*node);
        // The original node had no fixed quantization, but the one read back does: its precision
        // no longer follows the operands if their type is changed later.
        EXPECT_EQ(conv.fixed_quantization(), PrimitiveType::Double);
        EXPECT_EQ(conv.inputs(), (std::vector<std::string>{"Y", "X", "W", "B"}));
        EXPECT_EQ(conv.debug_info().start_line(), 3u);
        EXPECT_EQ(conv.toStr(),
                  "Conv(shape=[N, C, H, L], kernel_shape=[3, 2], strides=[2, 1], pads=[1, 0, 1, "
                  "2], dilations=[1, 2], quant=Double, output_channels=2*C, group=C)");
    }
}

TEST(ConvNodeSerializer, OptionalKeysHaveTheirDefaultsAndEveryKeyIsChecked) {
    nlohmann::json debug_info;
    serializer::JSONSerializer().debug_info_to_json(debug_info, DebugInfo("k.py", "f", 1, 2, 3, 4));
    // The optional keys hold values other than their defaults, so a reader that ignores one of
    // them shows up in the text or the bias flag of the first case.
    const nlohmann::json base = {{"type", "library_node"},
                                 {"element_id", 7},
                                 {"code", "ml::Conv"},
                                 {"debug_info", debug_info},
                                 {"shape", {"N", "3", "8"}},
                                 {"kernel_shape", {"3"}},
                                 {"strides", {"1"}},
                                 {"pads", {"1", "1"}},
                                 {"dilations", {"1"}},
                                 {"output_channels", "4"},
                                 {"group", "1"},
                                 {"with_bias", true},
                                 {"result_quant", 14}};
    const auto with = [&](const char* key, const nlohmann::json& value) {
        nlohmann::json j = base;
        j[key] = value;
        return j;
    };
    // Several keys can be removed at once, which lets a single case cover the defaults together.
    const auto without = [&](std::initializer_list<const char*> keys) {
        nlohmann::json j = base;
        for (const char* key : keys) {
            j.erase(key);
        }
        return j;
    };
    struct Case {
        std::string name;
        nlohmann::json object;
        std::string failure;  // a part of the message; empty: read
        std::string text = "";
        bool bias = false;
    };
    // Only kernel_shape and debug_info are shown as required among the node's own data. Reading
    // does not validate: the defaults case yields a node with an empty shape, which validate would
    // refuse. The malformed expression has no expected text although it must fail, so the loop
    // picks it out by name.
    const std::vector<Case> cases{
        {"every key", base, "",
         "Conv(shape=[N, 3, 8], kernel_shape=[3], strides=[1], pads=[1, 1], dilations=[1], quant=Float, "
         "output_channels=4, group=1)",
         true},
        {"defaults",
         without({"output_channels", "group", "with_bias", "strides", "pads", "dilations", "shape",
                  "result_quant"}),
         "",
         "Conv(shape=[], kernel_shape=[3], strides=[], pads=[], dilations=[], quant=Void, output_channels=1, "
         "group=1)"},
        {"a group given as a number", with("group", 2), "JSON library node 7: \"group\" must be a string"},
        {"output channels given as a number", with("output_channels", 4),
         "\"output_channels\" must be a string"},
        {"a bias flag of 1", with("with_bias", 1), "\"with_bias\" must be a boolean"},
        {"no kernel_shape", without({"kernel_shape"}), "JSON library node 7: missing key \"kernel_shape\""},
        {"no debug_info", without({"debug_info"}), "JSON library node 7: missing key \"debug_info\""},
        {"a number among the pads", with("pads", {"1", 1}), "JSON library node 7"},
        {"strides that are no array", with("strides", "1"), "JSON library node 7"},
        {"a quantization by name", with("result_quant", "Float"), "JSON library node 7"},
        {"a malformed expression", with("group", "1 +"), ""},
        {"another code", with("code", "ml::Pooling"), "Invalid library node code"},
    };
    for (const Case& c : cases) {
        ConvFunction f;
        auto& block = f.builder.add_block(f.root());
        ConvNodeSerializer serializer;
        // The serializer is called directly, so the outcome does not depend on what the registry
        // holds.
        const std::string message = failure_of([&] { serializer.deserialize(c.object, f.builder, block); });
        if (c.name == "a malformed expression") {
            // The wording comes from the expression parser, so it is enough that there is a
            // message.
            EXPECT_NE(message, "") << c.name;
            EXPECT_EQ(block.dataflow().nodes().size(), 0u) << c.name;
            continue;
        }
        if (!c.failure.empty()) {
            EXPECT_NE(message.find(c.failure), std::string::npos) << c.name << ": " << message;
            // A refused object must leave the block without nodes, which requires that the keys
            // are read and checked before the builder is called; otherwise a caller that catches
            // the failure would keep a partial node.
            EXPECT_EQ(block.dataflow().nodes().size(), 0u) << c.name;
            continue;
        }
        // The next statement dereferences the first library node, so the test has to stop if
        // reading failed and the block is empty.
        ASSERT_EQ(message, "") << c.name;
        const auto& node =
            dynamic_cast<const ConvNode&>(*block.dataflow().library_nodes().begin().operator*());
        EXPECT_EQ(node.toStr(), c.text) << c.name;
        EXPECT_EQ(node.has_bias(), c.bias) << c.name;
        EXPECT_EQ(node.implementation_type().value(), "") << c.name;
    }
    // The function written above registers the defaults too, so when both tests run in one process
    // this call repeats the registration and has to tolerate that.
    serializer::register_default_serializers();
    EXPECT_TRUE(
        bool(serializer::LibraryNodeSerializerRegistry::instance().get_library_node_serializer("ml::Conv")));
}

}  // namespace
}  // namespace krel::math::tensor::tensor_testing::conv
