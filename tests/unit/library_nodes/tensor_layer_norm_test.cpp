// The layer normalisation node without running code: its connectors and their positions for each flag
// combination, text, pointer metadata and operation count; the expansion's refusals (k out of range, an
// unconnected operand, views the flat normalisation nest cannot address), each leaving the IR as it was;
// the sequence the expansion builds over [N, C, H, W] with k = 2 (buffers, count, the two statistics
// nests, the deviations, the normalisation nest and the frees) and with every axis normalised (scalar
// statistics in the sequence itself); and the JSON form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blas_fixture.h"
#include "krel/ir/data_flow/pointer_access_meta.h"
#include "krel/serializer/json_serializer.h"
#include "tensor_norm_fixture.h"

namespace krel::math::tensor::tensor_testing::norm {
namespace {

using blas::testing::failure_of;
namespace scf = structured_control_flow;

TEST(LayerNormNode, InputPositionsFollowTheFlagsAndOnlyYOutIsWritten) {
    struct Case {
        bool affine, bias;
        std::vector<std::string> inputs;
    };
    // Gamma and Beta sit between X and epsilon, so each one present moves epsilon and Y_out back
    // by one: epsilon is at 1 with neither, at 2 with one and at 3 with both. Code that needs a
    // position has to ask the node and not count on a fixed number.
    const std::vector<Case> cases{{false, false, {"X", "epsilon", "Y_out"}},
                                  {true, false, {"X", "Gamma", "epsilon", "Y_out"}},
                                  {false, true, {"X", "Beta", "epsilon", "Y_out"}},
                                  {true, true, {"X", "Gamma", "Beta", "epsilon", "Y_out"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inputs.size());
        NormFunction f;
        LayerNormNode& node = f.add_layer_norm(shape_of({"N", "D"}), 1, c.affine, c.bias);
        EXPECT_EQ(node.inputs(), c.inputs);
        EXPECT_EQ(node.input(node.epsilon_input()), "epsilon");
        EXPECT_EQ(node.input(node.y_input()), "Y_out");
        if (c.bias) {
            EXPECT_EQ(node.input(node.beta_input()), "Beta");
        }
        // Starts one before the first input and ends one past the last, so positions outside the
        // list are probed too. They must give null, and so must epsilon, which is a value and not
        // a tensor.
        for (int input = -1; input <= static_cast<int>(c.inputs.size()); ++input) {
            const data_flow::PointerAccessMetaHandle meta = node.pointer_access_type(input);
            const bool tensor = input >= 0 && input < static_cast<int>(c.inputs.size()) &&
                                input != static_cast<int>(node.epsilon_input());
            // This has to be an ASSERT: with a wrongly null meta the lines below would dereference
            // it.
            ASSERT_EQ(bool(meta), tensor) << input;
            if (tensor) {
                // X, Gamma and Beta are only read and Y_out is only written, so exactly one of the
                // two answers is true for each tensor.
                EXPECT_EQ(meta->may_contain_writes(), input == static_cast<int>(node.y_input())) << input;
                EXPECT_EQ(meta->may_contain_reads(), input != static_cast<int>(node.y_input())) << input;
                EXPECT_TRUE(meta->no_capture());
            }
        }
        EXPECT_EQ(node.toStr(), "LayerNorm(TLayout(shape=[N,D,], strides=[D,1,]))");
        // Eight operations for each of the N*D elements, with the same count for the four flag
        // combinations.
        EXPECT_EQ(node.flop()->__str__(), "8*D*N");
        EXPECT_EQ(node.code().value(), "ml::LayerNorm");
        // The result leaves through the pointer input Y_out, so the node has no output connector.
        EXPECT_TRUE(node.outputs().empty());
    }
    NormFunction f;
    LayerNormNode& node = f.add_layer_norm(shape_of({"N", "D"}), 1, true, false);
    // Both changes are made before the clone, which therefore has to carry them over. Replacing D
    // by 5 must reach the strides as well as the shape: [N, D] with [D, 1] becomes [N, 5] with [5,
    // 1].
    node.set_quantization(PrimitiveType::Float);
    node.replace(symbolic::symbol("D"), symbolic::integer(5));
    auto& block = f.builder.add_block(f.root());
    const auto copy = node.clone(77, graph::Vertex(), block.dataflow());
    const auto& cloned = dynamic_cast<const LayerNormNode&>(*copy);
    EXPECT_EQ(cloned.toStr(), "LayerNorm(TLayout(shape=[N,5,], strides=[5,1,]))");
    EXPECT_EQ(cloned.quantization(), PrimitiveType::Float);
    EXPECT_EQ(cloned.num_normalized_dims(), 1u);
    EXPECT_TRUE(cloned.affine());
    EXPECT_FALSE(cloned.has_bias());
}

TEST(LayerNormNode, ExpansionRefusalsLeaveTheProgramAsItWas) {
    // Unlike the dense types, this view takes its strides and offset as given, which lets a case
    // break one property of the layout at a time.
    const auto view = [](std::initializer_list<const char*> shape, std::initializer_list<const char*> strides,
                         long offset) {
        return std::make_shared<types::Tensor>(types::Scalar(PrimitiveType::Float), shape_of(shape),
                                               shape_of(strides), symbolic::integer(offset));
    };
    // types_of replaces the type of a connection by connector name, and left_out names the
    // connectors that stay unconnected. With both empty the node is connected in the ordinary way
    // and only k can be at fault.
    struct Case {
        std::string name;
        unsigned long k;
        std::map<std::string, std::shared_ptr<const types::IType>> types_of;
        std::vector<std::string> left_out;
        std::string thrown;  // empty: unable()
    };
    // The shape is [N, D], so k may be 1 or 2. With k = 1 the statistics run over D, and Gamma and
    // Beta must hold D elements each. A row stride of 2*D leaves gaps, strides [1, N] swap the
    // axes and offset 4 moves the start: a flat index would hit the wrong element in each of them.
    const std::vector<Case> cases{
        {"k = 0", 0, {}, {}, ""},
        {"k above the axes", 3, {}, {}, ""},
        {"k past 32 bits", 1ul << 32, {}, {}, ""},
        {"Beta unconnected", 1, {}, {"Beta"}, ""},
        {"a strided X",
         1,
         {{"X", view({"N", "D"}, {"2*D", "1"}, 0)}},
         {},
         "LayerNormNode X must be a dense row-major tensor at offset 0, not {shape=[N, D], strides=[2*D, "
         "1]}"},
        {"a transposed Y_out",
         1,
         {{"Y_out", view({"N", "D"}, {"1", "N"}, 0)}},
         {},
         "LayerNormNode Y_out must be a dense row-major tensor at offset 0"},
        {"an offset Gamma",
         1,
         {{"Gamma", view({"D"}, {"1"}, 4)}},
         {},
         "LayerNormNode Gamma must be a dense row-major tensor at offset 0, not {shape=[D], strides=[1], "
         "off=4}"},
        {"a Beta of the wrong count",
         1,
         {{"Beta", view({"N"}, {"1"}, 0)}},
         {},
         "LayerNormNode Beta must hold D elements, not N"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NormFunction f;
        LayerNormNode& node = f.add_layer_norm(shape_of({"N", "D"}), c.k, true, true, c.types_of, c.left_out);
        // The whole program is kept as text, so a container or block added before the refusal
        // would show up in the comparison at the end, even if nothing used it.
        const std::string before = document_of(f);
        std::optional<bool> expanded;
        // An exception becomes the message and leaves expanded empty. A quiet refusal gives an
        // empty message and an empty optional, which is why the two kinds are checked differently
        // below.
        const std::string message = failure_of([&] { expanded = expand_node(f, node); });
        if (c.thrown.empty()) {
            EXPECT_EQ(message, "");
            EXPECT_FALSE(expanded.has_value());
        } else {
            EXPECT_NE(message.find(c.thrown), std::string::npos) << message;
        }
        EXPECT_EQ(document_of(f), before);
    }
}

// One line per child of the sequence: "malloc <buffer>" for a block of one Malloc, "<symbol> = <value>"
// for an assignment, the library-node codes of a block ("free" for a block of Free nodes), and
// "nest <index> < <bound>, ..." for a map nest.
std::vector<std::string> outline(const scf::Sequence& sequence) {
    // A child of a kind not handled below adds no line, and an assignment block adds one for each
    // symbol. A line number equals the child's index only while neither happens out of step, which
    // the tests rely on when they pass an outline position to nest_block.
    std::vector<std::string> lines;
    for (std::size_t k = 0; k < sequence.size(); ++k) {
        const scf::ControlFlowNode& child = sequence.at(k);
        if (const auto* assignments = dynamic_cast<const scf::AssignmentBlock*>(&child)) {
            for (const auto& [symbol, value] : assignments->assignments()) {
                lines.push_back(symbol->__str__() + " = " + value->__str__());
            }
        } else if (const auto* block = dynamic_cast<const scf::Block*>(&child)) {
            std::string codes;
            for (const data_flow::LibraryNode* node : block->dataflow().library_nodes()) {
                codes += (codes.empty() ? "" : " ") + node->code().value();
            }
            // Matches only a block whose single library node is a Malloc; two of them would read
            // "Malloc Malloc" and stay without names. The buffer's name is taken from the access
            // node that the first outgoing edge leads to.
            if (codes == "Malloc") {
                codes += " " + dynamic_cast<const data_flow::AccessNode&>(
                                   block->dataflow()
                                       .out_edges(**block->dataflow().library_nodes().begin())
                                       .begin()
                                       ->dst())
                                   .data();
            }
            // A block without library nodes, one of tasklets alone, has no codes and is shown as
            // "block".
            lines.push_back(codes.empty() ? "block" : codes);
        } else if (const auto* map = dynamic_cast<const scf::Map*>(&child)) {
            std::string nest = "nest";
            // Goes down only while a map's body is exactly one child and that child is a map, so a
            // body with more children ends the line at the conditions collected so far.
            for (const scf::Map* inner = map; inner != nullptr;
                 inner = inner->root().size() == 1 ? dynamic_cast<const scf::Map*>(&inner->root().at(0))
                                                   : nullptr) {
                nest += " " + inner->condition()->__str__();
            }
            lines.push_back(nest);
        }
    }
    return lines;
}

// Valid only after a successful expansion, when a sequence stands at position 0 of the root in
// place of the node's block. Before that the reference cast throws std::bad_cast.
scf::Sequence& expanded_sequence(NormFunction& f) {
    return dynamic_cast<scf::Sequence&>(f.root().at(0));
}

// The block at the bottom of the k-th child of the sequence, a nest.
const scf::Block& nest_block(scf::Sequence& sequence, std::size_t k) {
    // Only the first step uses k; below it the first child is followed each time. If child k is a
    // block already, the loop doesn't run and that block is returned, as the scalar statistics
    // test needs. Ending at anything else throws from the cast.
    scf::Sequence* current = &sequence;
    std::size_t at = k;
    while (auto* map = dynamic_cast<scf::Map*>(&current->at(at))) {
        current = &map->root();
        at = 0;
    }
    return dynamic_cast<const scf::Block&>(current->at(at));
}

TEST(LayerNormNode, OverTwoOfFourAxesTheStatisticsAreBuffersOverTheOuterAxesAndEverythingIsFreed) {
    NormFunction f;
    // With k = 2 the statistics run over H and W, and one mean and one reciprocal deviation are
    // kept for each pair of N and C.
    LayerNormNode& node = f.add_layer_norm(shape_of({"N", "C", "H", "W"}), 2, true, true);
    f.function().validate();
    ASSERT_EQ(expand_node(f, node), std::optional<bool>(true));
    f.function().validate();
    scf::Sequence& sequence = expanded_sequence(f);
    // The order follows the data: the sum of X gives the mean, the mean gives the deviations,
    // their squares are summed, and that sum gives _ln_rstd0, which the last nest reads together
    // with the mean. The frees must come last because that nest still uses two of the buffers.
    // Five allocations are matched by five frees.
    EXPECT_EQ(outline(sequence),
              (std::vector<std::string>{"Malloc _ln_x20", "Malloc _ln_sumx0", "Malloc _ln_sumx20",
                                        "Malloc _ln_mean0", "Malloc _ln_rstd0", "_ln_count0 = H*W", "ml::Sum",
                                        "nest i00 < N i10 < C", "ml::Sub", "ml::Mul", "ml::Sum",
                                        "nest i01 < N i11 < C", "nest i02 < C*N i12 < H*W",
                                        "Free Free Free Free Free"}));
    EXPECT_EQ(f.function().type("_ln_mean0").print(), "Pointer(Scalar(Float))");
    EXPECT_EQ(f.function().type("_ln_count0").print(), "Scalar(Int64)");

    const std::string outer = dense(PrimitiveType::Float, shape_of({"N", "C"}))->print();
    const std::string full = dense(PrimitiveType::Float, shape_of({"N", "C", "H", "W"}))->print();
    const std::string element = "Scalar(Float)";
    // The sum enters as the first operand and the count as the second, so swapped operands of the
    // division would be noticed. The quotient passes through a scalar temporary before it is
    // stored for its outer position.
    EXPECT_EQ(memlets_of(nest_block(sequence, 7)),
              sorted({"_ln_count0 -> tasklet._in2 [] : " + element,
                      "_ln_rstd_tmp_00 -> tasklet._in [] : " + element,
                      "_ln_sumx0 -> tasklet._in1 [i00, i10] : " + outer,
                      "tasklet._out -> _ln_mean0 [i00, i10] : " + outer,
                      "tasklet._out -> _ln_rstd_tmp_00 [] : " + element}));
    // Read along the temporaries: the sum of squares with the count gives _00's counterpart _10,
    // eps is added to give _20, sqrtf gives _30, and 1.0 over _30 is stored. Epsilon is thus added
    // under the root, and the stored value is a reciprocal, so the last nest can multiply by it
    // instead of dividing.
    EXPECT_EQ(memlets_of(nest_block(sequence, 11)),
              sorted({"'1.0' -> tasklet._in1 [] : " + element, "_ln_count0 -> tasklet._in2 [] : " + element,
                      "_ln_rstd_tmp_10 -> tasklet._in1 [] : " + element,
                      "_ln_rstd_tmp_20 -> sqrtf._in1 [] : " + element,
                      "_ln_rstd_tmp_30 -> tasklet._in2 [] : " + element,
                      "_ln_sumx20 -> tasklet._in1 [i01, i11] : " + outer,
                      "eps -> tasklet._in2 [] : " + element, "sqrtf._out -> _ln_rstd_tmp_30 [] : " + element,
                      "tasklet._out -> _ln_rstd0 [i01, i11] : " + outer,
                      "tasklet._out -> _ln_rstd_tmp_10 [] : " + element,
                      "tasklet._out -> _ln_rstd_tmp_20 [] : " + element}));
    // The last nest sees X and Y as one dimension. With N = 2, C = 3, H = 4 and W = 5, element [1,
    // 1, 1, 2] has i02 = 1*3 + 1 = 4 and i12 = 1*5 + 2 = 7, so its index is 7 + 20*4 = 87, the
    // same as 60 + 20 + 5 + 2 from the dense strides. This holds only for dense row-major views at
    // offset 0.
    const std::string flat = dense(PrimitiveType::Float, shape_of({"C*H*N*W"}))->print();
    const std::string per_outer = dense(PrimitiveType::Float, shape_of({"C*N"}))->print();
    const std::string per_inner = dense(PrimitiveType::Float, shape_of({"H*W"}))->print();
    // Three temporaries link four steps: subtract the mean, multiply by the reciprocal deviation,
    // multiply by G, add B. The mean and _ln_rstd0 depend on i02 alone, G and B on i12 alone, so
    // each outer position reuses the same scale and shift.
    EXPECT_EQ(memlets_of(nest_block(sequence, 12)),
              sorted({"B -> tasklet._in2 [i12] : " + per_inner, "G -> tasklet._in2 [i12] : " + per_inner,
                      "X -> tasklet._in1 [i12 + H*W*i02] : " + flat,
                      "_ln_mean0 -> tasklet._in2 [i02] : " + per_outer,
                      "_ln_norm_tmp_00 -> tasklet._in1 [] : " + element,
                      "_ln_norm_tmp_10 -> tasklet._in1 [] : " + element,
                      "_ln_norm_tmp_20 -> tasklet._in1 [] : " + element,
                      "_ln_rstd0 -> tasklet._in2 [i02] : " + per_outer,
                      "tasklet._out -> Y [i12 + H*W*i02] : " + flat,
                      "tasklet._out -> _ln_norm_tmp_00 [] : " + element,
                      "tasklet._out -> _ln_norm_tmp_10 [] : " + element,
                      "tasklet._out -> _ln_norm_tmp_20 [] : " + element}));
    // The deviations read the mean of each outer position at every inner one.
    const auto& deviation = dynamic_cast<const scf::Block&>(sequence.at(8));
    const std::vector<std::string> lines = memlets_of(deviation);
    // Strides [C, 1, 0, 0] place [n, c, h, w] at n*C + c. The zero strides keep the address fixed
    // while h and w move, so a buffer of N*C means can stand in for a tensor of all four axes
    // without a copy.
    const std::string repeated =
        types::Tensor(types::Scalar(PrimitiveType::Float), shape_of({"N", "C", "H", "W"}),
                      shape_of({"C", "1", "0", "0"}), symbolic::zero())
            .print();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "_ln_mean0 -> ml::Sub.B [] : " + repeated), lines.end());
    // Exactly two edges use the dense type of the four axes. The mean isn't one of them, since its
    // strides differ.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& line) { return line.find(full) != std::string::npos; }),
              2);
}

TEST(LayerNormNode, OverEveryAxisTheStatisticsAreScalarsOfTheSequenceAndOnlyTheSquaresAreAllocated) {
    NormFunction f(PrimitiveType::Double);
    // With k equal to the rank no outer axis is left, so there is a single mean and a single
    // reciprocal deviation. There is no Gamma, and epsilon is given as a constant text.
    LayerNormNode& node = f.add_layer_norm(shape_of({"N", "C"}), 2, false, true, {}, {}, "1e-05");
    ASSERT_EQ(expand_node(f, node), std::optional<bool>(true));
    f.function().validate();
    scf::Sequence& sequence = expanded_sequence(f);
    // Only the squares still need a buffer, hence one Malloc and one Free. The mean is computed in
    // a plain block and the reciprocal deviation in the CMath block, neither inside a map, and the
    // normalisation needs just one loop over C*N.
    EXPECT_EQ(outline(sequence),
              (std::vector<std::string>{"Malloc _ln_x20", "_ln_count0 = C*N", "ml::Sum", "block", "ml::Sub",
                                        "ml::Mul", "ml::Sum", "CMath", "nest i00 < C*N", "Free"}));
    EXPECT_EQ(f.function().type("_ln_mean0").print(), "Scalar(Double)");
    // Child 7 is a block and not a nest, so nest_block returns it as it is.
    const std::vector<std::string> rstd = memlets_of(nest_block(sequence, 7));
    EXPECT_NE(std::find(rstd.begin(), rstd.end(), "'1e-05' -> tasklet._in2 [] : Scalar(Double)"), rstd.end());
    // A tensor without dimensions: the scalar is written through an empty subset, which addresses
    // its one element.
    const std::string point = types::Tensor(types::Scalar(PrimitiveType::Double), Shape{}).print();
    EXPECT_NE(std::find(rstd.begin(), rstd.end(), "tasklet._out -> _ln_rstd0 [] : " + point), rstd.end());
    const std::vector<std::string> normalised = memlets_of(nest_block(sequence, 8));
    EXPECT_NE(
        std::find(normalised.begin(), normalised.end(), "_ln_mean0 -> tasklet._in2 [] : Scalar(Double)"),
        normalised.end());
    // Without Gamma the chain is one step shorter, so the second temporary goes straight into the
    // addition of B. In the test with Gamma the third one does.
    EXPECT_NE(std::find(normalised.begin(), normalised.end(),
                        "_ln_norm_tmp_10 -> tasklet._in1 [] : Scalar(Double)"),
              normalised.end());
    EXPECT_NE(
        std::find(normalised.begin(), normalised.end(),
                  "B -> tasklet._in2 [i00] : " + dense(PrimitiveType::Double, shape_of({"C*N"}))->print()),
        normalised.end());
}

TEST(LayerNormNodeSerializer, ARoundTripKeepsEveryKeyAndTheReaderChecksEachOne) {
    NormFunction f;
    const DebugInfo info("ln.py", "forward", 8, 2, 8, 30);
    LayerNormNode& node = f.add_layer_norm(shape_of({"N", "C", "D"}), 2, false, true, {}, {}, "", info);
    node.set_quantization(PrimitiveType::Double);
    node.implementation_type() = StringEnum("custom");
    const std::string first = document_of(f);
    const auto read = serializer::JSONSerializer().deserialize(nlohmann::json::parse(first));
    // Comparing the text of a second write with the first covers the whole document, so a key that
    // is dropped or altered on reading shows up even if no line below names it.
    EXPECT_EQ(serializer::JSONSerializer().serialize(*read, nullptr, nullptr).dump(), first);
    std::vector<nlohmann::json> nodes;
    for_each_library_node(nlohmann::json::parse(first), [&](const nlohmann::json& j) { nodes.push_back(j); });
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0]["code"], "ml::LayerNorm");
    EXPECT_EQ(nodes[0]["quant"], 15);
    EXPECT_EQ(nodes[0]["num_normalized_dims"], 2);
    EXPECT_EQ(nodes[0]["affine"], false);
    EXPECT_EQ(nodes[0]["has_bias"], true);
    EXPECT_EQ(nodes[0]["layout"]["shape"], nlohmann::json({"N", "C", "D"}));
    // The node was the only one written, so it is the first in the first block of the program that
    // was read back.
    const auto& read_block = dynamic_cast<const scf::Block&>(read->root().at(0));
    const auto& back = dynamic_cast<const LayerNormNode&>(**read_block.dataflow().library_nodes().begin());
    EXPECT_EQ(back.layout(), node.layout());
    EXPECT_EQ(back.inputs(), node.inputs());
    EXPECT_EQ(back.implementation_type().value(), "custom");
    EXPECT_EQ(back.element_id(), node.element_id());
    EXPECT_EQ(back.debug_info().start_line(), 8u);

    nlohmann::json base = nodes[0];
    // A fixed id makes the expected messages predictable: the reader names the node by it.
    base["element_id"] = 7;
    // Copies the good object on each call, so a change made for one case can't leak into another.
    const auto with = [&](const char* key, const nlohmann::json& value) {
        nlohmann::json j = base;
        j[key] = value;
        return j;
    };
    struct Case {
        std::string name;
        nlohmann::json object;
        std::string failure;  // a part of the message; empty: read
    };
    // The unchanged object comes first and must be read, which shows that the refusals below come
    // from the one altered key.
    std::vector<Case> cases{{"every key", base, ""}};
    for (const char* key : {"layout", "quant", "num_normalized_dims", "affine", "has_bias", "debug_info"}) {
        nlohmann::json j = base;
        j.erase(key);
        cases.push_back(
            {std::string("no ") + key, j, std::string("JSON library node 7: missing key \"") + key + "\""});
    }
    // A number isn't taken as a flag, even one that C++ would convert to true.
    cases.push_back({"a flag of 1", with("affine", 1), "\"affine\" must be a boolean"});
    cases.push_back({"a negative k", with("num_normalized_dims", -1), "JSON library node 7"});
    cases.push_back({"k as a text", with("num_normalized_dims", "2"), "JSON library node 7"});
    cases.push_back({"a quantization past the types", with("quant", 19), "JSON library node 7"});
    cases.push_back({"another code", with("code", "ml::BatchNorm"), "Invalid library node code"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NormFunction g;
        auto& target = g.builder.add_block(g.root());
        LayerNormNodeSerializer serializer;
        const std::string message = failure_of([&] { serializer.deserialize(c.object, g.builder, target); });
        if (!c.failure.empty()) {
            EXPECT_NE(message.find(c.failure), std::string::npos) << message;
            // A refusal must not leave a half-built node in the block.
            EXPECT_EQ(target.dataflow().nodes().size(), 0u);
            continue;
        }
        ASSERT_EQ(message, "");
        const auto& made = dynamic_cast<const LayerNormNode&>(**target.dataflow().library_nodes().begin());
        EXPECT_EQ(made.inputs(), node.inputs());
        // The object comes from a node marked "custom", yet the node reader alone leaves the
        // implementation type empty. It was restored above, where the whole document was read, so
        // that value isn't set by this reader.
        EXPECT_EQ(made.implementation_type().value(), "");
    }
}

}  // namespace
}  // namespace krel::math::tensor::tensor_testing::norm
