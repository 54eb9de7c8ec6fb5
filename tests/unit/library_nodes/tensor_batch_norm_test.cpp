// The normalisation helpers and the batch normalisation node without running code: the map nests and
// temporaries the helpers make and their names across repeated calls, the feed lookup and its two
// messages; the node's connectors, text, pointer metadata and operation counts; validation and the
// expansion's refusals (each leaving the IR as it was); the block the expansion builds, reading the
// per-channel operands and writing B_out through their own memlets' types; and the JSON form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blas_fixture.h"
#include "krel/ir/data_flow/pointer_access_meta.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/library_nodes/tensor/norm_helpers.h"
#include "krel/serializer/json_serializer.h"
#include "krel/serializer/library_node_serializer.h"
#include "tensor_norm_fixture.h"

namespace krel::math::tensor::tensor_testing::norm {
namespace {

using blas::testing::failure_of;
namespace scf = structured_control_flow;

// ---- Helpers ----

std::string map_text(const scf::Map& map) {
    // The update is printed as the whole next value and not as an increment, so a map that counts
    // up by one over N reads "i00 from 0 while i00 < N step 1 + i00 SEQUENTIAL". The tests compare
    // this text whole, so a change of start, bound, step or schedule shows in one string.
    return map.indvar()->__str__() + " from " + map.init()->__str__() + " while " +
           map.condition()->__str__() + " step " + map.update()->__str__() + " " +
           map.schedule_type().value();
}

// Builds two nests in one function, the second inside the innermost body of the first, and
// compares map texts and index names. The digits of a name are the axis and then a counter: axis 1
// gives i10 at first and i11 once i10 is taken.
TEST(NormHelpers, CreateMapsNestsOneSequentialMapPerAxisAndNamesRepeatedNestsApart) {
    NormFunction f;
    const std::vector<MapDimension> first = create_maps(f.builder, shape_of({"N", "C", "H"}), f.root());
    ASSERT_EQ(first.size(), 3u);
    // Only the outermost map lands in the sequence that was passed in; the other two sit in the
    // body of the map before them, which the loop below checks by address.
    EXPECT_EQ(f.root().size(), 1u);
    EXPECT_EQ(&f.root().at(0), first[0].map);
    std::vector<std::string> texts;
    for (std::size_t k = 0; k < first.size(); ++k) {
        texts.push_back(map_text(*first[k].map));
        // The body handed back is the map's own root and not a copy, so what a caller adds through
        // it ends up inside the map.
        EXPECT_EQ(first[k].body, &first[k].map->root());
        EXPECT_EQ(f.function().type(first[k].indvar->get_name()).print(), "Scalar(Int64)");
        EXPECT_TRUE(first[k].map->debug_info().filename().empty());
        if (k > 0) {
            // The body of an outer map holds the next map and nothing else, so the nest stays
            // perfectly nested.
            ASSERT_EQ(first[k - 1].body->size(), 1u);
            EXPECT_EQ(&first[k - 1].body->at(0), first[k].map);
        }
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"i00 from 0 while i00 < N step 1 + i00 SEQUENTIAL",
                                               "i10 from 0 while i10 < C step 1 + i10 SEQUENTIAL",
                                               "i20 from 0 while i20 < H step 1 + i20 SEQUENTIAL"}));
    // The innermost body is left empty for the caller to fill; the second nest below uses it as
    // its parent.
    EXPECT_EQ(first.back().body->size(), 0u);

    const std::vector<MapDimension> second =
        create_maps(f.builder, shape_of({"N", "C", "H", "W"}), *first.back().body);
    std::vector<std::string> names;
    for (const MapDimension& map : second) {
        names.push_back(map.indvar->get_name());
    }
    // Counter 0 is taken on axes 0 to 2 by the first nest, so these get 1. Axis 3 has not been
    // used before and starts at 0, which is why i30 follows i21.
    EXPECT_EQ(names, (std::vector<std::string>{"i01", "i11", "i21", "i30"}));

    // An empty shape must give no maps and leave no trace. Comparing the whole serialized document
    // also catches an index container that was declared without a map.
    const std::string before = document_of(f);
    EXPECT_TRUE(create_maps(f.builder, {}, f.root()).empty());
    EXPECT_EQ(document_of(f), before);
}

// Covers the two other helpers: the one that declares a scalar temporary and the one that finds
// what feeds a connector. The lookup is tried with a literal, with a container and with a
// connector that has no memlet.
TEST(NormHelpers, TemporariesAreFreshScalarsAndAccessNodesAreFoundOrRefused) {
    NormFunction f;
    const types::Scalar element(PrimitiveType::Float);
    // The name is the prefix, the given index and a counter: index 2 gives _20 on the first call
    // and _21 on the second, because the first name is then taken.
    EXPECT_EQ(create_temp_var(f.builder, "_ln_norm_tmp", 2, element), "_ln_norm_tmp_20");
    EXPECT_EQ(create_temp_var(f.builder, "_ln_norm_tmp", 2, element), "_ln_norm_tmp_21");
    EXPECT_EQ(f.function().type("_ln_norm_tmp_21").print(), "Scalar(Float)");
    // A negative index is refused. failure_of gives the message of what was thrown and an empty
    // string when nothing was, so this asks for some failure without fixing its words.
    EXPECT_NE(failure_of([&] { create_temp_var(f.builder, "_ln_norm_tmp", -1, element); }), "");

    BatchNormNode& fed = f.add_batch_norm(shape_of({"N", "C"}), {}, {}, "1e-05");
    // A literal feed is reported by its text with is_constant set, so a caller can tell "1e-05"
    // from the name of a container.
    const InputAccessInfo constant = find_usable_input_access_node(fed.get_parent(), fed, "epsilon");
    EXPECT_TRUE(constant.is_constant);
    EXPECT_EQ(constant.data, "1e-05");
    EXPECT_EQ(constant.memlet->dst_conn(), "epsilon");
    const InputAccessInfo batch = find_usable_input_access_node(fed.get_parent(), fed, "Batch");
    EXPECT_FALSE(batch.is_constant);
    EXPECT_EQ(batch.data, "X");
    // The access node returned is the source of the returned memlet, so the two describe the same
    // edge.
    EXPECT_EQ(&batch.memlet->src(), batch.access_node);

    BatchNormNode& open = f.add_batch_norm(shape_of({"N", "C"}), {}, {"Gamma"});
    // The message starts with the node's own text, which tells nodes of different layouts apart
    // when a lookup fails.
    EXPECT_EQ(failure_of([&] { find_usable_input_access_node(open.get_parent(), open, "Gamma"); }),
              open.toStr() + " requires input on Gamma");
}

// ---- The node ----

TEST(BatchNormNode, ConnectorsTextPointerMetadataAndOperationCounts) {
    NormFunction f;
    BatchNormNode& node = f.add_batch_norm(shape_of({"N", "C", "H", "W"}));
    // B_out stands among the inputs because the node receives the pointer and writes through it.
    // That is why outputs() is empty and the node reports a side effect. The position in this list
    // is also the index used for the pointer metadata below.
    EXPECT_EQ(node.inputs(),
              (std::vector<std::string>{"Batch", "Var", "E", "Gamma", "Beta", "epsilon", "B_out"}));
    EXPECT_TRUE(node.outputs().empty());
    EXPECT_EQ(node.code().value(), "ml::BatchNorm");
    EXPECT_TRUE(node.side_effect());
    // Without given strides the layout is row-major: each stride is the product of the extents to
    // its right, so N gets C*H*W and W gets 1.
    EXPECT_EQ(node.toStr(), "BatchNorm(TLayout(shape=[N,C,H,W,], strides=[C*H*W,H*W,W,1,]))");
    for (int input = 0; input <= 6; ++input) {
        const data_flow::PointerAccessMetaHandle meta = node.pointer_access_type(input);
        // Index 5 is epsilon, a scalar and not a pointer, so its handle is empty. Index 6 is
        // B_out, which is written and not read; the other five are read and not written.
        if (input == 5) {
            EXPECT_FALSE(meta);
            continue;
        }
        ASSERT_TRUE(meta) << input;
        EXPECT_EQ(meta->may_contain_reads(), input != 6) << input;
        EXPECT_EQ(meta->may_contain_writes(), input == 6) << input;
        EXPECT_TRUE(meta->no_capture()) << input;
    }
    // An index past the last connector or below zero gives an empty handle instead of a failure.
    EXPECT_FALSE(node.pointer_access_type(7));
    EXPECT_FALSE(node.pointer_access_type(-1));

    struct Case {
        Shape shape;
        std::string flop;  // empty: not known
    };
    // With fixed extents the count folds to a number: for 2, 3, 4, 5 it is 3*2*(3 + 4*4*5) = 6*83
    // = 498. A layout without a channel axis has no count.
    const std::vector<Case> counts{{shape_of({"N", "C", "H", "W"}), "C*N*(3 + 4*H*W)"},
                                   {shape_of({"N", "C"}), "C*N*(3 + 4*C*N)"},
                                   {shape_of({"2", "3", "4", "5"}), "498"},
                                   {shape_of({"N"}), ""},
                                   {{}, ""}};
    for (const Case& c : counts) {
        const symbolic::Expression flop = f.add_batch_norm(c.shape).flop();
        // An unknown count is a null expression, which must be tested before it is printed; the
        // empty string stands for it in the table.
        EXPECT_EQ(flop.is_null() ? "" : flop->__str__(), c.flop);
    }
}

// Substitution has to reach the strides as well as the shape, and a clone taken afterwards has to
// carry the substituted layout and the quantization.
TEST(BatchNormNode, SymbolsSubstitutionAndCloneCoverTheLayout) {
    NormFunction f;
    BatchNormNode& node = f.add_batch_norm(shape_of({"N", "C", "H", "W"}));
    node.set_quantization(PrimitiveType::Float);
    std::vector<std::string> names;
    for (const symbolic::Symbol& symbol : node.symbols()) {
        names.push_back(symbol->get_name());
    }
    // The names are sorted first, so the test does not depend on the order in which symbols()
    // yields them.
    EXPECT_EQ(sorted(names), (std::vector<std::string>{"C", "H", "N", "W"}));
    node.replace(symbolic::symbol("H"), symbolic::integer(7));
    symbolic::ExpressionMap map;
    map[symbolic::symbol("W")] = symbolic::integer(9);
    node.replace(map);
    // Both forms of replace are used, one symbol at a time and a map. With H = 7 and W = 9 the
    // strides become C*7*9 = 63*C, then 7*9 = 63, then 9 and 1.
    EXPECT_EQ(node.toStr(), "BatchNorm(TLayout(shape=[N,C,7,9,], strides=[63*C,63,9,1,]))");
    auto& block = f.builder.add_block(f.root());
    const auto copy = node.clone(99, graph::Vertex(), block.dataflow());
    const auto& cloned = dynamic_cast<const BatchNormNode&>(*copy);
    EXPECT_EQ(cloned.element_id(), 99u);
    EXPECT_EQ(cloned.layout(), node.layout());
    EXPECT_EQ(cloned.quantization(), PrimitiveType::Float);
}

// Each case starts from a well-formed node and changes one thing: the layout, an operand's type or
// which connectors are fed. Validation must then give the message that names that one thing.
TEST(BatchNormNode, ValidationRefusesLayoutsOperandsAndElementTypes) {
    const auto tensor = [](PrimitiveType type, std::initializer_list<const char*> shape) {
        return dense(type, shape_of(shape));
    };
    constexpr PrimitiveType f32 = PrimitiveType::Float;
    struct Case {
        std::string name;
        Shape shape;
        std::map<std::string, std::shared_ptr<const types::IType>> types_of;
        std::vector<std::string> left_out;
        std::string message;  // empty: valid
    };
    // Of the operands here Batch is the one whose absence validation refuses; leaving out Var, E,
    // Gamma, Beta and B_out passes. Extents are compared axis by axis and printed in normal form,
    // so C + 1 is reported as "1 + C".
    const std::vector<Case> cases{
        {"valid", shape_of({"N", "C", "H", "W"}), {}, {}, ""},
        {"valid without any operand but Batch",
         shape_of({"N", "C"}),
         {},
         {"Var", "E", "Gamma", "Beta", "B_out"},
         ""},
        {"one axis",
         shape_of({"N"}),
         {},
         {},
         "BatchNormNode: the layout needs a batch and a channel axis, not "
         "TLayout(shape=[N,], strides=[1,])"},
        {"no axis", {}, {}, {}, "BatchNormNode: the layout needs a batch and a channel axis"},
        {"Batch unconnected",
         shape_of({"N", "C"}),
         {},
         {"Batch"},
         "BatchNormNode: Required input 'Batch' is not connected"},
        {"Gamma of C + 1",
         shape_of({"N", "C"}),
         {{"Gamma", tensor(f32, {"C + 1"})}},
         {},
         "Gamma tensor shape must match shape: Given: 1 + C Expected shape: C"},
        {"Var of two axes",
         shape_of({"N", "C"}),
         {{"Var", tensor(f32, {"C", "1"})}},
         {},
         "Var tensor shape must match node shape dims: Given: 2 Required: 1"},
        {"B_out transposed in shape",
         shape_of({"N", "C"}),
         {{"B_out", tensor(f32, {"C", "N"})}},
         {},
         "B_out tensor shape must match shape: Given: C Expected shape: N"},
        {"a pointer on E",
         shape_of({"N", "C"}),
         {{"E", krel::testing::shared_type(types::Pointer(types::Scalar(f32)))}},
         {},
         "input E must be a tensor, not Pointer(Scalar(Float))"},
        {"an epsilon of another type",
         shape_of({"N", "C"}),
         {{"epsilon", krel::testing::shared_type(types::Scalar(PrimitiveType::Double))}},
         {},
         "TensorNode: All input memlets must have the same primitive type. Found Float and Double"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NormFunction f;
        f.add_batch_norm(c.shape, c.types_of, c.left_out);
        const std::string message = failure_of([&] { f.function().validate(); });
        if (c.message.empty()) {
            EXPECT_EQ(message, "");
        } else {
            // The expected text is searched for inside the message and not compared whole, so
            // validation may put other text around it.
            EXPECT_NE(message.find(c.message), std::string::npos) << message;
        }
    }
    // The element type is set for the whole function here, so the operands agree with each other
    // and the integer type itself is what gets refused.
    NormFunction integers(PrimitiveType::Int32);
    integers.add_batch_norm(shape_of({"N", "C"}));
    EXPECT_NE(failure_of([&] {
                  integers.function().validate();
              }).find("TensorNode: This operation does not support integer types. Found type: Int32"),
              std::string::npos);
}

// Two kinds of refusal are told apart: the expansion reports that it is unable, which is an empty
// optional, or it throws for a malformed layout. Validation accepts a missing Gamma, so the
// expansion has to check for it by itself.
TEST(BatchNormNode, ExpansionRefusalsLeaveTheProgramAsItWas) {
    struct Case {
        std::string name;
        Shape shape;
        std::vector<std::string> left_out;
        PrimitiveType type = PrimitiveType::Float;
        std::string thrown{};  // empty: unable()
    };
    const std::vector<Case> cases{
        {"Gamma unconnected", shape_of({"N", "C"}), {"Gamma"}},
        {"epsilon unconnected", shape_of({"N", "C"}), {"epsilon"}},
        {"integers", shape_of({"N", "C"}), {}, PrimitiveType::Int32},
        {"one axis", shape_of({"N"}), {}, PrimitiveType::Float, "BatchNormNode: the layout needs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NormFunction f(c.type);
        BatchNormNode& node = f.add_batch_norm(c.shape, {}, c.left_out);
        const std::string before = document_of(f);
        // Stays empty both when the expansion declines and when it throws, so the message is what
        // separates the two outcomes.
        std::optional<bool> expanded;
        const std::string message = failure_of([&] { expanded = expand_node(f, node); });
        if (c.thrown.empty()) {
            EXPECT_EQ(message, "");
            EXPECT_FALSE(expanded.has_value());
        } else {
            EXPECT_NE(message.find(c.thrown), std::string::npos) << message;
        }
        // Checked after either outcome: the checks must come before the first change to the IR, or
        // a half-built nest or an unused temporary would show up here.
        EXPECT_EQ(document_of(f), before);
    }
}

// The maps below the expansion's sequence and the block of the innermost one.
Nest expanded_nest(NormFunction& f) {
    // The cast is to a reference, so a first element that is not a sequence throws std::bad_cast
    // instead of going on with a null pointer.
    return nest_below(dynamic_cast<scf::Sequence&>(f.root().at(0)));
}

// The operands get layouts of their own on purpose. If the expansion took the node's layout for
// each memlet, the printed types of G and Y would differ from the expected ones.
TEST(BatchNormNode, ExpansionIsOneNestWhoseBlockReadsEachOperandThroughItsOwnType) {
    NormFunction f;
    // Stride 2 and offset 1 put channel c at position 1 + 2*c of the buffer. The subset stays
    // [i10]; the arithmetic belongs to the type.
    const auto strided_gamma = std::make_shared<types::Tensor>(
        types::Scalar(PrimitiveType::Float), shape_of({"C"}), shape_of({"2"}), symbolic::integer(1));
    // The shape is the node's but the first axis varies fastest, so validation accepts it although
    // the strides differ from the layout's.
    const auto transposed_out =
        std::make_shared<types::Tensor>(types::Scalar(PrimitiveType::Float), shape_of({"N", "C", "H", "W"}),
                                        shape_of({"1", "N", "C*N", "C*H*N"}), symbolic::zero());
    const DebugInfo info("bn.py", "f", 3, 1, 3, 20);
    BatchNormNode& node = f.add_batch_norm(
        shape_of({"N", "C", "H", "W"}), {{"Gamma", strided_gamma}, {"B_out", transposed_out}}, {}, "", info);
    f.function().validate();
    ASSERT_EQ(expand_node(f, node), std::optional<bool>(true));
    f.function().validate();
    // One element at the root means the expansion took the place of the node's block instead of
    // standing beside it.
    ASSERT_EQ(f.root().size(), 1u);
    const Nest nest = expanded_nest(f);
    ASSERT_EQ(nest.maps.size(), 4u);
    std::vector<std::string> maps;
    for (const scf::Map* map : nest.maps) {
        maps.push_back(map_text(*map));
    }
    EXPECT_EQ(maps, (std::vector<std::string>{"i00 from 0 while i00 < N step 1 + i00 SEQUENTIAL",
                                              "i10 from 0 while i10 < C step 1 + i10 SEQUENTIAL",
                                              "i20 from 0 while i20 < H step 1 + i20 SEQUENTIAL",
                                              "i30 from 0 while i30 < W step 1 + i30 SEQUENTIAL"}));
    ASSERT_NE(nest.body, nullptr);
    const std::string element = "Scalar(Float)";
    const std::string tensor = dense(PrimitiveType::Float, shape_of({"N", "C", "H", "W"}))->print();
    const std::string channel = dense(PrimitiveType::Float, shape_of({"C"}))->print();
    // These edges fit Y = (X - M) * (1.0 / sqrtf(V + eps)) * G + B, with a temporary for each step
    // before the last. X and Y are indexed by all four maps, the per-channel operands by i10
    // alone. Tasklets print alike here, so the operations are checked separately below.
    EXPECT_EQ(memlets_of(*nest.body),
              sorted({"'1.0' -> tasklet._in1 [] : " + element,
                      "B -> tasklet._in2 [i10] : " + channel,
                      "G -> tasklet._in2 [i10] : " + strided_gamma->print(),
                      "M -> tasklet._in2 [i10] : " + channel,
                      "V -> tasklet._in1 [i10] : " + channel,
                      "X -> tasklet._in1 [i00, i10, i20, i30] : " + tensor,
                      "_batchn_tmp_00 -> sqrtf._in1 [] : " + element,
                      "_batchn_tmp_10 -> tasklet._in2 [] : " + element,
                      "_batchn_tmp_20 -> tasklet._in2 [] : " + element,
                      "_batchn_tmp_30 -> tasklet._in1 [] : " + element,
                      "_batchn_tmp_40 -> tasklet._in1 [] : " + element,
                      "_batchn_tmp_50 -> tasklet._in1 [] : " + element,
                      "eps -> tasklet._in2 [] : " + element,
                      "sqrtf._out -> _batchn_tmp_10 [] : " + element,
                      "tasklet._out -> Y [i00, i10, i20, i30] : " + transposed_out->print(),
                      "tasklet._out -> _batchn_tmp_00 [] : " + element,
                      "tasklet._out -> _batchn_tmp_20 [] : " + element,
                      "tasklet._out -> _batchn_tmp_30 [] : " + element,
                      "tasklet._out -> _batchn_tmp_40 [] : " + element,
                      "tasklet._out -> _batchn_tmp_50 [] : " + element}));
    std::vector<std::string> codes;
    for (const data_flow::DataFlowNode& vertex : nest.body->dataflow().nodes()) {
        if (const auto* tasklet = dynamic_cast<const data_flow::Tasklet*>(&vertex)) {
            using data_flow::TaskletCode;
            const TaskletCode code = tasklet->code();
            const std::string name = code == TaskletCode::fp_add   ? "fp_add"
                                     : code == TaskletCode::fp_sub ? "fp_sub"
                                     : code == TaskletCode::fp_mul ? "fp_mul"
                                     : code == TaskletCode::fp_div ? "fp_div"
                                                                   : "other";
            codes.push_back(name + (tasklet->debug_info().start_line() == 3 ? " at 3" : ""));
        }
    }
    // Sorting keeps duplicates, so both multiplications and both additions are counted.
    EXPECT_EQ(sorted(codes),
              sorted({"fp_add at 3", "fp_div", "fp_sub at 3", "fp_mul at 3", "fp_mul at 3", "fp_add at 3"}));
    for (int j = 0; j <= 5; ++j) {
        EXPECT_EQ(f.function().type("_batchn_tmp_" + std::to_string(j) + "0").print(), element);
    }
}

// With two axes the channel map is also the innermost one, so X is read at [i00, i10] and V still
// at [i10]. Only selected edges are checked here.
TEST(BatchNormNode, TwoAxesTakeTheChannelFromTheSecondMapAndAConstantEpsilonStaysConstant) {
    NormFunction f(PrimitiveType::Double);
    BatchNormNode& node = f.add_batch_norm(shape_of({"N", "C"}), {}, {}, "1e-05");
    ASSERT_EQ(expand_node(f, node), std::optional<bool>(true));
    const Nest nest = expanded_nest(f);
    ASSERT_EQ(nest.maps.size(), 2u);
    const std::vector<std::string> lines = memlets_of(*nest.body);
    const auto has = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    // The quotes mark a literal: epsilon goes straight into the tasklet and no container is read
    // for it.
    EXPECT_TRUE(has("'1e-05' -> tasklet._in2 [] : Scalar(Double)"));
    EXPECT_TRUE(has("V -> tasklet._in1 [i10] : " + dense(PrimitiveType::Double, shape_of({"C"}))->print()));
    EXPECT_TRUE(
        has("X -> tasklet._in1 [i00, i10] : " + dense(PrimitiveType::Double, shape_of({"N", "C"}))->print()));
    // The element type picks the function: sqrt for Double, where the Float test above has sqrtf.
    EXPECT_TRUE(has("_batchn_tmp_00 -> sqrt._in1 [] : Scalar(Double)"));
}

// ---- JSON ----

TEST(BatchNormNodeSerializer, ARoundTripKeepsEveryKeyAndTheReaderChecksEachOne) {
    // Must run before a document is read, since the reader finds the serializer for a node among
    // the registered ones.
    serializer::register_default_serializers();
    NormFunction f;
    const DebugInfo info("bn.py", "forward", 5, 2, 5, 30);
    const auto view =
        std::make_shared<types::Tensor>(types::Scalar(PrimitiveType::Float), shape_of({"N", "C", "H"}),
                                        shape_of({"1", "N", "N*C"}), symbolic::integer(3));
    f.add_batch_norm(shape_of({"N", "C", "H"}), {{"Batch", view}}, {}, "", info);
    auto& block = dynamic_cast<scf::Block&>(f.root().at(0));
    auto& node = dynamic_cast<BatchNormNode&>(**block.dataflow().library_nodes().begin());
    // Quantization and implementation type are set to values other than the ones the node was
    // built with, so a reader that fell back to defaults would be noticed.
    node.set_quantization(PrimitiveType::Double);
    node.implementation_type() = StringEnum("custom");

    const std::string first = document_of(f);
    const auto read = serializer::JSONSerializer().deserialize(nlohmann::json::parse(first));
    EXPECT_EQ(serializer::JSONSerializer().serialize(*read, nullptr, nullptr).dump(), first);
    std::vector<nlohmann::json> nodes;
    for_each_library_node(nlohmann::json::parse(first), [&](const nlohmann::json& j) { nodes.push_back(j); });
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0]["code"], "ml::BatchNorm");
    EXPECT_EQ(nodes[0]["batch_quant"], 15);
    EXPECT_EQ(nodes[0]["batch_layout"]["shape"], nlohmann::json({"N", "C", "H"}));
    // The offset is that of the node's own layout. The memlet on Batch has offset 3, and the two
    // must not be mixed up.
    EXPECT_EQ(nodes[0]["batch_layout"]["offset"], "0");
    const auto& read_block = dynamic_cast<const scf::Block&>(read->root().at(0));
    const auto& back = dynamic_cast<const BatchNormNode&>(**read_block.dataflow().library_nodes().begin());
    EXPECT_EQ(back.layout(), node.layout());
    EXPECT_EQ(back.quantization(), PrimitiveType::Double);
    EXPECT_EQ(back.implementation_type().value(), "custom");
    EXPECT_EQ(back.element_id(), node.element_id());
    EXPECT_EQ(back.debug_info().start_line(), 5u);

    nlohmann::json base = nodes[0];
    // A fixed id makes the prefix of the messages predictable: "JSON library node 7".
    base["element_id"] = 7;
    // Works on a copy of the base object, so one case cannot affect the next.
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
    struct Case {
        std::string name;
        nlohmann::json object;
        std::string failure;  // a part of the message; empty: read
    };
    const std::vector<Case> cases{
        {"every key", base, ""},
        {"no layout", without("batch_layout"), "JSON library node 7: missing key \"batch_layout\""},
        {"no quantization", without("batch_quant"), "JSON library node 7: missing key \"batch_quant\""},
        {"no debug_info", without("debug_info"), "JSON library node 7: missing key \"debug_info\""},
        {"a quantization by name", with("batch_quant", "Float"), "JSON library node 7"},
        {"a quantization past the types", with("batch_quant", 19), "JSON library node 7"},
        {"a layout that is no object", with("batch_layout", "N"), "JSON library node 7"},
        {"a layout without offset", with("batch_layout", {{"shape", {"N", "C"}}, {"strides", nullptr}}),
         "missing key \"offset\""},
        {"strides of another length",
         with("batch_layout", {{"shape", {"N", "C"}}, {"strides", {"1"}}, {"offset", "0"}}),
         "JSON library node 7: \"batch_layout\": tensor layout needs one stride per axis"},
        {"another code", with("code", "ml::LayerNorm"), "Invalid library node code"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NormFunction g;
        auto& target = g.builder.add_block(g.root());
        BatchNormNodeSerializer serializer;
        const std::string message = failure_of([&] { serializer.deserialize(c.object, g.builder, target); });
        if (!c.failure.empty()) {
            EXPECT_NE(message.find(c.failure), std::string::npos) << message;
            // A refused object leaves the block empty, so the keys have to be read and checked
            // before the node is added.
            EXPECT_EQ(target.dataflow().nodes().size(), 0u);
            continue;
        }
        ASSERT_EQ(message, "");
        const auto& made = dynamic_cast<const BatchNormNode&>(**target.dataflow().library_nodes().begin());
        EXPECT_EQ(made.layout(), node.layout());
        // The object still says "custom", but this serializer on its own leaves the implementation
        // type empty.
        EXPECT_EQ(made.implementation_type().value(), "");
    }
}

}  // namespace
}  // namespace krel::math::tensor::tensor_testing::norm
