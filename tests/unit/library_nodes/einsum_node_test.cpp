// The einsum node: construction (the accumulator appended, loop variables renamed to names of the node,
// names checked), validation in the order of its messages, flop counts and text forms, substitution,
// cloning, and the JSON form with the reader's refusals of bad documents, each before anything is added.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "einsum_fixture.h"
#include "krel/analysis/analysis_manager.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/exceptions.h"
#include "krel/library_nodes/tensor/einsum_node.h"
#include "krel/passes/library_node_expansion_pass.h"

namespace krel::math::tensor::einsum_testing::node {
namespace {

using nlohmann::json;

// A matrix product with the contracted dimension k last. The symbolic bounds N, M and K let the
// tests tell the sizes apart in text and flop counts, while the views in D are fixed at 4 by 4.
// `unique` asks the node to rename its loop variables.
EinsumSpec matmul(bool unique = false) {
    return {{{"i", "0", "N"}, {"j", "0", "M"}, {"k", "0", "K"}},
            {operand("D", PrimitiveType::Double, {4, 4}, {"i", "k"}),
             operand("D", PrimitiveType::Double, {4, 4}, {"k", "j"}, 16)},
            operand("D", PrimitiveType::Double, {4, 4}, {"i", "j"}, 32),
            unique};
}

// Turns an exception into its text, copied before the exception object goes away. The text for a
// normal return contains none of the expected messages, so an action that fails to throw shows up
// as a mismatch. Exceptions not derived from std::exception pass through and fail the test.
std::string message_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(nothing thrown)";
}

TEST(EinsumNode, ConstructionAppendsTheAccumulatorAndRenamesLoopVariablesOnRequest) {
    EinsumFunction f;
    EinsumNode& kept = add_einsum_block(f.builder, f.root(), matmul(false));
    // The fixture passes two connectors; the third is the node's own addition.
    EXPECT_EQ(kept.inputs(), (std::vector<std::string>{"__einsum_in_0", "__einsum_in_1", "__einsum_out"}));
    EXPECT_EQ(kept.outputs(), std::vector<std::string>{"__einsum_out"});
    ASSERT_EQ(kept.in_indices().size(), 3u);
    // The first argument picks the operand and the second the position in its index list. Operand
    // 2 is the accumulator, whose list repeats the output's {"i", "j"}.
    EXPECT_EQ(kept.in_index(2, 1)->__str__(), "j");
    EXPECT_EQ(kept.indvar(2)->get_name(), "k");
    EXPECT_EQ(kept.code(), LibraryNodeType_Einsum);
    EXPECT_FALSE(kept.side_effect());

    EinsumNode& renamed = add_einsum_block(f.builder, f.root(), matmul(true));
    // The element id is part of the prefix, so two nodes with the same spec get different loop
    // variables. With id 7, "i" becomes "_einsum_node_7_i".
    const std::string prefix = "_einsum_node_" + std::to_string(renamed.element_id()) + "_";
    EXPECT_EQ(renamed.indvar(0)->get_name(), prefix + "i");
    // Renaming has to reach the operand, output and accumulator indices along with the dimensions;
    // an index left at "k" would no longer refer to the node's own loop.
    EXPECT_EQ(renamed.in_index(0, 1)->__str__(), prefix + "k");
    EXPECT_EQ(renamed.out_index(1)->__str__(), prefix + "j");
    EXPECT_EQ(renamed.in_index(2, 0)->__str__(), prefix + "i");
    f.function().validate();

    // Each call is one past the end: there are dimensions 0 to 2, index lists 0 to 2 with the
    // accumulator's counted, and two indices in each list.
    EXPECT_THROW(renamed.dim(3), std::out_of_range);
    EXPECT_THROW(renamed.in_index(3, 0), std::out_of_range);
    EXPECT_THROW(renamed.in_index(0, 2), std::out_of_range);
}

TEST(EinsumNode, ConstructionRefusesMismatchedListsAndLoopVariablesThatAreNoNames) {
    struct Case {
        std::vector<Dim> dims;
        // How many copies of the index list {"i"} go with the two connectors "a" and "b".
        std::size_t lists;
        std::string message;
    };
    // Two connectors need two lists, because the caller leaves out the accumulator's; one list is
    // refused. The other cases pass matching lists, so their names are what fails: "a-b" is not an
    // identifier and "int" is a keyword. Both are refused even though renaming is requested.
    const std::vector<Case> cases = {
        {{{"i", "0", "N"}}, 1, "EinsumNode: Number of input containers != number of input indices"},
        {{{"a-b", "0", "N"}}, 2, "Induction variable name a-b"},
        {{{"int", "0", "N"}}, 2, "Induction variable name int"},
    };
    for (const Case& c : cases) {
        EinsumFunction f;
        auto& block = f.builder.add_block(f.root());
        // Read after the block is added, so that the comparison below covers just the failed
        // construction.
        const std::size_t counter = f.function().element_counter();
        const std::vector<std::vector<symbolic::Expression>> lists(c.lists, parsed({"i"}));
        const std::string message = message_of([&] {
            f.builder.add_library_node<EinsumNode>(block, DebugInfo(), std::vector<std::string>{"a", "b"},
                                                   dimensions(c.dims), parsed({"i"}), lists, true);
        });
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
        EXPECT_EQ(f.function().element_counter(), counter);
        const auto nodes = block.dataflow().nodes();
        EXPECT_EQ(nodes.begin(), nodes.end());
    }
}

TEST(EinsumNode, ValidationReportsTheFirstFaultInItsOrder) {
    struct Case {
        const char* name;
        std::function<void(EinsumNode&, EinsumFunction&)> spoil;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"accumulator among the operands",
         [](EinsumNode& node, EinsumFunction&) {
             // Two faults at once: the accumulator stands first and the last input is "x".
             // Expecting the message about the position shows that this check comes before the one
             // on the last input, which the next case reaches by itself.
             node.inputs()[0] = "__einsum_out";
             node.inputs().back() = "x";
         },
         "EinsumNode: Input '__einsum_out' at wrong position"},
        {"accumulator not last", [](EinsumNode& node, EinsumFunction&) { node.inputs().back() = "x"; },
         "EinsumNode: Last input of EinsumNode must be '__einsum_out'"},
        {"no outgoing memlet",
         [](EinsumNode& node, EinsumFunction& f) {
             auto& block = *static_cast<structured_control_flow::Block*>(node.get_parent().get_parent());
             const auto out = node.get_parent().out_edges(node);
             const data_flow::Memlet& memlet = *out.begin();
             f.builder.remove_memlet(block, memlet);
         },
         "has no outgoing memlet"},
        {"accumulator from another container",
         [](EinsumNode& node, EinsumFunction& f) {
             auto& block = *static_cast<structured_control_flow::Block*>(node.get_parent().get_parent());
             // The accumulator's feed is replaced by one from F that still has a Double view,
             // while the output goes on writing D. Reading and writing must name the same
             // container for the node to be a summation.
             remove_input_memlet(f.builder, node, EinsumNode::accumulator);
             f.builder.add_computational_memlet(
                 block, f.builder.add_access(block, "F"), static_cast<data_flow::CodeNode&>(node),
                 EinsumNode::accumulator, {}, *krel::testing::tensor_view(PrimitiveType::Double, {4, 4}));
         },
         "EinsumNode: Out container must occur as a summation in the inputs"},
        {"operand from a tasklet",
         [](EinsumNode& node, EinsumFunction& f) {
             auto& block = *static_cast<structured_control_flow::Block*>(node.get_parent().get_parent());
             remove_input_memlet(f.builder, node, "__einsum_in_0");
             // The tasklet's own input stays unwired, which does not matter because the node is
             // validated alone. The expected text stops at "#", before the part that depends on
             // the node.
             auto& tasklet = f.builder.add_tasklet(block, data_flow::TaskletCode::assign, "_out", {"_in"});
             f.builder.add_memlet(block, tasklet, "_out", node, "__einsum_in_0", {},
                                  types::Scalar(PrimitiveType::Double));
         },
         "EinsumNode: input __einsum_in_0 of library node #"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EinsumFunction f;
        EinsumNode& node = add_einsum_block(f.builder, f.root(), matmul());
        c.spoil(node, f);
        // Validating the node directly, and not the whole function, keeps a check on another
        // element from throwing first and hiding the expected message.
        const std::string message = message_of([&] { node.validate(f.function()); });
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }

    // A loop variable that only its own bound uses.
    EinsumFunction f;
    EinsumSpec spec = matmul();
    // Being used in a bound does not count as being used by the einsum: "m" occurs in "m + 1" but
    // in no operand or output index. The other three dimensions all occur in one, so "m" is the
    // one reported.
    spec.dims.push_back({"m", "0", "m + 1"});
    EinsumNode& node = add_einsum_block(f.builder, f.root(), spec);
    EXPECT_EQ(message_of([&] { node.validate(f.function()); }),
              "EinsumNode: Dimension indvar does not occur in the in/out indices: m");
}

TEST(EinsumNode, FlopTextSymbolsAndSubstitution) {
    EinsumFunction f;
    EinsumNode& product = add_einsum_block(f.builder, f.root(), matmul());
    EXPECT_EQ(product.toStr(), "__einsum_out[i][j] = __einsum_in_0[i][k] * __einsum_in_1[k][j] + "
                               "__einsum_out[i][j] for i = 0 : N for j = 0 : M for k = 0 : K");
    // Each of the N*M*K iterations costs one multiplication of the two operands and one addition
    // to the accumulator. This has to be checked before the substitutions below, which change the
    // bounds.
    EXPECT_TRUE(symbolic::eq(product.flop(), symbolic::parse("2*N*M*K")));
    // Three symbols come from outside, one per bound, and three belong to the node, one per loop
    // variable. The first values are all 0 and add none.
    EXPECT_EQ(product.symbols().size(), 3u);
    EXPECT_EQ(product.internal_symbols().size(), 3u);

    // A triangle: k below i counts i at half its range.
    EinsumSpec triangle{{{"i", "0", "N"}, {"k", "0", "i"}},
                        {operand("D", PrimitiveType::Double, {4, 4}, {"i", "k"})},
                        operand("D", PrimitiveType::Double, {4}, {"i"}, 16)};
    // One operand means one addition per iteration. The inner range is taken at its average N/2,
    // giving N * N/2, an estimate: for N = 4 it yields 8, where the exact sum 0 + 1 + 2 + 3 is 6.
    EinsumNode& lower = add_einsum_block(f.builder, f.root(), triangle);
    EXPECT_TRUE(
        symbolic::eq(lower.flop(), symbolic::mul(symbolic::parse("N"),
                                                 symbolic::div(symbolic::parse("N"), symbolic::integer(2)))));

    // The smallest node has the accumulator as its sole input and no loops. Its text then has
    // neither a sum nor a "for" part, and it costs no operations.
    EinsumSpec scalar{{}, {}, operand("D", PrimitiveType::Double, {1}, {"0"})};
    EinsumNode& alone = add_einsum_block(f.builder, f.root(), scalar);
    EXPECT_EQ(alone.toStr(), "__einsum_out[0] = __einsum_out[0]");
    EXPECT_TRUE(symbolic::eq(alone.flop(), symbolic::zero()));
    EXPECT_TRUE(alone.symbols().empty());

    // Loop variables never change; other symbols do, in firsts and bounds only.
    product.replace(symbolic::symbol("i"), symbolic::integer(5));
    EXPECT_EQ(product.indvar(0)->get_name(), "i");
    product.replace(symbolic::symbol("N"), symbolic::symbol("R"));
    EXPECT_EQ(product.bound(0)->__str__(), "R");
    // The map mixes a loop variable with a bound's symbol. M must be replaced although j, in the
    // same map, has to be left alone.
    symbolic::ExpressionMap both{{symbolic::symbol("j"), symbolic::integer(1)},
                                 {symbolic::symbol("M"), symbolic::integer(8)}};
    product.replace(both);
    EXPECT_EQ(product.bound(1)->__str__(), "8");
    EXPECT_EQ(product.out_index(1)->__str__(), "j");
}

// Returns the first einsum node of the block, or null when there is none, so callers check the
// result before they use it.
EinsumNode* einsum_in(structured_control_flow::Block& block) {
    for (data_flow::LibraryNode* node : block.dataflow().library_nodes()) {
        if (auto* einsum = dynamic_cast<EinsumNode*>(node)) {
            return einsum;
        }
    }
    return nullptr;
}

// Compares content and leaves out element ids, since a copy is an element of its own. The text
// form covers the index lists, while firsts and bounds are compared as expressions.
void expect_same_node(const EinsumNode& copy, const EinsumNode& original) {
    EXPECT_EQ(copy.inputs(), original.inputs());
    // Stops this helper, though not the calling test, before the loop could index past the end of
    // the shorter list.
    ASSERT_EQ(copy.dims().size(), original.dims().size());
    for (std::size_t i = 0; i < copy.dims().size(); ++i) {
        EXPECT_EQ(copy.indvar(i)->get_name(), original.indvar(i)->get_name());
        EXPECT_TRUE(symbolic::eq(copy.init(i), original.init(i)));
        EXPECT_TRUE(symbolic::eq(copy.bound(i), original.bound(i)));
    }
    EXPECT_EQ(copy.toStr(), original.toStr());
}

TEST(EinsumNode, CloneAndJsonRoundTripKeepLoopVariableNames) {
    EinsumFunction f;
    // Renamed loop variables carry the original's element id. A copy that went through the
    // renaming again would get a second prefix and fail the name comparison.
    EinsumNode& original = add_einsum_block(f.builder, f.root(), matmul(true));
    auto& head = *static_cast<structured_control_flow::Block*>(original.get_parent().get_parent());
    // Adding a block from an existing graph clones the nodes in it, which is how the einsum node
    // gets copied here.
    auto& copied = f.builder.add_block(f.root(), head.dataflow());
    ASSERT_NE(einsum_in(copied), nullptr);
    expect_same_node(*einsum_in(copied), original);

    EinsumSerializer serializer;
    const json document = serializer.serialize(original);
    EXPECT_EQ(document["dims"][0]["indvar"], original.indvar(0)->get_name());
    // The document stores the accumulator's list as well, although the constructor appends that
    // list itself. The reader therefore has to take it off before it builds the node.
    EXPECT_EQ(document["in_indices"].size(), 3u);
    auto& target = f.builder.add_block(f.root());
    auto& read = dynamic_cast<EinsumNode&>(serializer.deserialize(document, f.builder, target));
    expect_same_node(read, original);
    // The original was built with a default DebugInfo, so there is no file name to bring back.
    EXPECT_TRUE(read.debug_info().filename().empty());
}

TEST(EinsumNode, ReaderRefusesBadDocumentsBeforeAddingAnything) {
    EinsumFunction f;
    EinsumNode& original = add_einsum_block(f.builder, f.root(), matmul());
    // The loop variables are not renamed here, so the cases can write plain "i", "j" and "k". Each
    // case spoils its own copy of this document.
    const json good = EinsumSerializer().serialize(original);
    struct Case {
        const char* name;
        std::function<void(json&)> spoil;
        std::string message;
    };
    // Expected texts such as "bound" or "dims" ask just that the message name the field. Removing
    // the third index list leaves {"k", "j"} last, which differs from the output's {"i", "j"}; the
    // message about the number of lists shows that the count is checked before the contents. For
    // the last list itself, one entry against two is a difference in size, and {"i", "k"} against
    // {"i", "j"} a difference in entries.
    const std::vector<Case> cases = {
        {"type", [](json& j) { j["type"] = "tasklet"; }, "EinsumSerializer: Invalid library node type"},
        {"code", [](json& j) { j["code"] = "GEMM"; }, "EinsumSerializer: Invalid library node code"},
        {"side effect", [](json& j) { j["side_effect"] = true; },
         "EinsumSerializer: EinsumNodes must be free of side effects"},
        {"side effect text", [](json& j) { j["side_effect"] = "no"; }, "side_effect"},
        {"output", [](json& j) { j["output"] = "x"; },
         "EinsumSerializer: Output of EinsumNode must be '__einsum_out'"},
        {"no inputs", [](json& j) { j["inputs"] = json::array(); },
         "EinsumSerializer: Inputs of EinsumNode must not be empty"},
        {"accumulator not last", [](json& j) { j["inputs"][2] = "x"; },
         "EinsumSerializer: Last input of EinsumNode must be '__einsum_out'"},
        {"loop variable no name", [](json& j) { j["dims"][0]["indvar"] = "a-b"; },
         "Induction variable name a-b"},
        {"bound not text", [](json& j) { j["dims"][1]["bound"] = 4; }, "bound"},
        {"missing dims", [](json& j) { j.erase("dims"); }, "dims"},
        {"index list not a list", [](json& j) { j["in_indices"][0] = "i"; }, "in_indices"},
        {"too few lists", [](json& j) { j["in_indices"].erase(2); },
         "EinsumNode: Number of input containers != number of input indices"},
        {"too many lists",
         [](json& j) {
             // The extra list equals the output's, so the comparison of the last list would
             // succeed, and the count of four lists for three inputs is what gets refused.
             j["in_indices"].push_back(json::array({"i", "j"}));
         },
         "EinsumNode: Number of input containers != number of input indices"},
        {"last list length", [](json& j) { j["in_indices"][2].erase(1); },
         "EinsumSerializer: Out indices and last in indices have different sizes"},
        {"last list entries", [](json& j) { j["in_indices"][2][1] = "k"; },
         "EinsumSerializer: Out indices and last in indices do not match"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json document = good;
        c.spoil(document);
        // Each case reads into a new, empty block, so a node found there afterwards must come from
        // this document. The counter is read after the block has taken its own id.
        auto& block = f.builder.add_block(f.root());
        const std::size_t counter = f.function().element_counter();
        const std::string message =
            message_of([&] { EinsumSerializer().deserialize(document, f.builder, block); });
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
        const auto nodes = block.dataflow().nodes();
        EXPECT_EQ(nodes.begin(), nodes.end());
        EXPECT_EQ(f.function().element_counter(), counter);
    }
}

TEST(EinsumNode, GenericExpansionLeavesTheNodeAlone) {
    EinsumFunction f;
    add_einsum_block(f.builder, f.root(), matmul());
    analysis::AnalysisManager manager(f.function());
    // The pass must report that it changed nothing, and the node must still be in the root's
    // single block. The lowering tests reach the einsum's expansion by calling it on the node
    // directly.
    EXPECT_FALSE(passes::LibraryNodeExpansionPass(std::make_shared<passes::MathNodeExpander>())
                     .run(f.builder, manager, false));
    EXPECT_NE(einsum_in(static_cast<structured_control_flow::Block&>(f.root().at(0))), nullptr);
}

}  // namespace
}  // namespace krel::math::tensor::einsum_testing::node
