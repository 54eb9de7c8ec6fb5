// The einsum node's own lowering, by the shape it leaves: which dimensions become maps and which For
// loops, the multiply-accumulate tasklets of the body, the split of the node's block around the nest,
// and every refusal, after which the function's JSON is byte for byte what it was.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "einsum_fixture.h"
#include "krel/analysis/analysis_manager.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/library_nodes/blas/dot_node.h"
#include "krel/serializer/json_serializer.h"
#include "krel/serializer/library_node_serializer.h"

namespace krel::math::tensor::einsum_testing::lowering {
namespace {

namespace scf = structured_control_flow;
namespace df = data_flow;

const PrimitiveType kD = PrimitiveType::Double;

// "Map i{Map j{For k{Block}}}" for a nest; blocks as "Block", sequences' children joined by " ".
std::string shape(const scf::Sequence& sequence) {
    std::string text;
    for (std::size_t k = 0; k < sequence.size(); ++k) {
        const scf::ControlFlowNode& child = sequence.at(k);
        // The space goes in before each child except the first, so a map followed by a block reads
        // "Map i{Block} Block" and an empty sequence gives an empty string.
        text += k == 0 ? "" : " ";
        if (const auto* loop = dynamic_cast<const scf::StructuredLoop*>(&child)) {
            // Map is a kind of StructuredLoop, so the outer cast accepts both and this one tells
            // them apart. A loop of a different kind that is not a Map would also print as "For".
            text += std::string(dynamic_cast<const scf::Map*>(loop) != nullptr ? "Map " : "For ") +
                    loop->indvar()->get_name() + "{" + shape(loop->root()) + "}";
        } else {
            // Whatever is not a loop prints as "Block" without a check of its type.
            // innermost_block makes that check with its reference cast.
            text += "Block";
        }
    }
    return text;
}

// Walks down through the first child at each level and ignores siblings, so it suits nests with a
// single body. Each sequence on the way must have at least one child. For "Map i{Map j{For
// k{Block}}}" it passes three loops; with no dimensions it returns the first block of the root.
const scf::Block& innermost_block(const scf::Sequence& sequence) {
    const scf::ControlFlowNode* node = &sequence.at(0);
    while (const auto* loop = dynamic_cast<const scf::StructuredLoop*>(node)) {
        node = &loop->root().at(0);
    }
    // A reference cast throws std::bad_cast when the walk ends at something other than a block, so
    // the test fails here and does not go on with a wrong node.
    return dynamic_cast<const scf::Block&>(*node);
}

// Collects the codes in topological order, so a tasklet that feeds another comes before it.
// Comparing the vector with {fp_mul, fp_fma} therefore checks the order of the computation as well
// as its parts. Access nodes are skipped.
std::vector<df::TaskletCode> tasklet_codes(const scf::Block& block) {
    std::vector<df::TaskletCode> codes;
    for (const df::DataFlowNode* node : block.dataflow().topological_sort()) {
        if (const auto* tasklet = dynamic_cast<const df::Tasklet*>(node)) {
            codes.push_back(tasklet->code());
        }
    }
    return codes;
}

// The serializers are registered before each dump because the functions compared here still hold
// library nodes, which the JSON has to include.
std::string document(const StructuredKREL& function) {
    serializer::register_default_serializers();
    return serializer::JSONSerializer().serialize(function, nullptr, nullptr).dump();
}

// Runs the node's expansion with a fresh analysis manager, so no analysis from an earlier state of
// the function is reused. After a true result the callers look at the function and leave `node`
// alone, since the nest has taken its place.
bool lower(EinsumFunction& f, EinsumNode& node) {
    analysis::AnalysisManager manager(f.function());
    return node.expand(f.builder, manager);
}

TEST(EinsumLowering, LoopKindsFollowTheOutputIndices) {
    struct Case {
        const char* name;
        std::vector<Dim> dims;
        std::vector<std::string> out, a, b;
        std::string nest;
    };
    // A dimension becomes a map when its different values must write different elements. With "i +
    // 1" they do, and the bound 3 keeps the row within 0 to 3. With idiv(i, 2), i = 0 and i = 1
    // both write row 0; with "i + j", (0, 1) and (1, 0) both write row 1. A dimension missing from
    // the output sums into one element. In "contraction first" and "halved output index",
    // dimensions inside a For are Fors too, although the output uses them plainly. A bound that
    // depends on an outer loop variable also gives a For.
    const std::vector<Case> cases = {
        {"matrix product",
         {{"i", "0", "4"}, {"j", "0", "4"}, {"k", "0", "4"}},
         {"i", "j"},
         {"i", "k"},
         {"k", "j"},
         "Map i{Map j{For k{Block}}}"},
        {"contraction first",
         {{"k", "0", "4"}, {"i", "0", "4"}, {"j", "0", "4"}},
         {"i", "j"},
         {"i", "k"},
         {"k", "j"},
         "For k{For i{For j{Block}}}"},
        {"bound over an outer map",
         {{"i", "0", "4"}, {"j", "0", "i"}},
         {"i", "j"},
         {"i", "j"},
         {"j", "i"},
         "Map i{For j{Block}}"},
        {"more dimensions than outputs",
         {{"i", "0", "4"}, {"j", "0", "4"}},
         {"i", "0"},
         {"i", "j"},
         {"j", "i"},
         "Map i{For j{Block}}"},
        {"offset output index",
         {{"i", "0", "3"}, {"j", "0", "4"}},
         {"i + 1", "j"},
         {"i", "j"},
         {"j", "i"},
         "Map i{Map j{Block}}"},
        {"halved output index",
         {{"i", "0", "4"}, {"j", "0", "4"}},
         {"idiv(i, 2)", "j"},
         {"i", "j"},
         {"j", "i"},
         "For i{For j{Block}}"},
        {"output index over two loops",
         {{"i", "0", "2"}, {"j", "0", "2"}},
         {"i + j", "0"},
         {"i", "j"},
         {"j", "i"},
         "For i{For j{Block}}"},
        {"no dimensions", {}, {"0", "1"}, {"1", "1"}, {"2", "2"}, "Block"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EinsumFunction f;
        // Each 4 by 4 view covers 16 elements, so the offsets 0, 16 and 32 keep the two operands
        // and the output apart in the one buffer D.
        EinsumNode& node =
            add_einsum_block(f.builder, f.root(),
                             {c.dims,
                              {operand("D", kD, {4, 4}, c.a), operand("D", kD, {4, 4}, c.b, 16)},
                              operand("D", kD, {4, 4}, c.out, 32)});
        // A failed expansion ends the whole test, because the checks below read a nest that would
        // not be there.
        ASSERT_TRUE(lower(f, node));
        EXPECT_EQ(shape(f.root()), c.nest);
        f.function().validate();
        const scf::Block& body = innermost_block(f.root());
        // Two floating-point operands need one fused multiply-add per iteration, whatever loops
        // surround it. Without dimensions the same body stands directly in the root.
        EXPECT_EQ(tasklet_codes(body), std::vector<df::TaskletCode>{df::TaskletCode::fp_fma});
    }
}

TEST(EinsumLowering, BodyTaskletsByNumberOfInputsAndElementKind) {
    using Code = df::TaskletCode;
    struct Case {
        const char* name;
        std::vector<EinsumOperand> operands;
        EinsumOperand output;
        std::vector<Code> codes;
        std::size_t temporaries;
    };
    // Without operands the accumulator is just copied, and one operand is added to it. For more
    // floating-point operands the last multiplication merges with the addition: three operands
    // take one fp_mul, whose result waits in a temporary, and one fp_fma. Integers are expected to
    // use a separate int_mul and int_add, so two operands already need a temporary.
    const std::vector<Case> cases = {
        {"accumulator only", {}, operand("D", kD, {4}, {"i"}), {Code::assign}, 0},
        {"one operand", {operand("D", kD, {4}, {"i"}, 8)}, operand("D", kD, {4}, {"i"}), {Code::fp_add}, 0},
        {"three operands",
         {operand("D", kD, {4}, {"i"}, 8), operand("D", kD, {4}, {"i"}, 16),
          operand("D", kD, {4}, {"i"}, 24)},
         operand("D", kD, {4}, {"i"}),
         {Code::fp_mul, Code::fp_fma},
         1},
        {"integer product",
         {operand("I", PrimitiveType::Int32, {4}, {"i"}, 8),
          operand("I", PrimitiveType::Int32, {4}, {"i"}, 16)},
         operand("I", PrimitiveType::Int32, {4}, {"i"}),
         {Code::int_mul, Code::int_add},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EinsumFunction f;
        EinsumNode& node = add_einsum_block(f.builder, f.root(), {{{"i", "0", "4"}}, c.operands, c.output});
        ASSERT_TRUE(lower(f, node));
        f.function().validate();
        EXPECT_EQ(tasklet_codes(innermost_block(f.root())), c.codes);
        // The function is new for each case, so the first temporary is named tmp_0. Together with
        // the check that tmp_1 is absent, this settles the count for the expected values 0 and 1.
        EXPECT_EQ(f.function().exists("tmp_0"), c.temporaries > 0);
        EXPECT_FALSE(f.function().exists("tmp_1"));
    }
}

TEST(EinsumLowering, AnOperandReadTwiceHasOneAccessNodeAndLoopVariablesAreDeclaredOnce) {
    EinsumFunction g;
    // The loop variable's container exists before the lowering, which must take it as it is. The
    // type check below would show a redeclaration with another integer type.
    g.builder.add_container("i", types::Scalar(PrimitiveType::Int32));
    EinsumNode& squares = add_einsum_block(g.builder, g.root(),
                                           {{{"i", "0", "4"}},
                                            {operand("D", kD, {4}, {"i"}), operand("D", kD, {4}, {"i"})},
                                            operand("D", kD, {4}, {"i"}, 8)});
    ASSERT_TRUE(lower(g, squares));
    g.function().validate();
    EXPECT_EQ(g.function().type("i").primitive_type(), PrimitiveType::Int32);
    const scf::Block& body = innermost_block(g.root());
    // Three reads, two operands and the accumulator, plus one write would make four access nodes
    // if each had its own. Sharing the read node leaves two.
    std::size_t d_nodes = 0;
    for (const df::DataFlowNode& n : body.dataflow().nodes()) {
        if (const auto* access = dynamic_cast<const df::AccessNode*>(&n)) {
            d_nodes += access->data() == "D" ? 1 : 0;
        }
    }
    EXPECT_EQ(d_nodes, 2u) << "one read node for both operands and the accumulator, one written";
}

// A block of: a tasklet writing D[40] from D[41] (before the node), the einsum node, and a tasklet after
// it that adds the einsum's result D[8] to D[0], an operand the node reads too.
struct SplitBlock {
    // The function owns everything that `block` and `node` point to, so both pointers are good
    // only as long as `f` is, and `node` only until it is lowered.
    EinsumFunction f;
    scf::Block* block = nullptr;
    EinsumNode* node = nullptr;

    SplitBlock() {
        block = &f.builder.add_block(f.root());
        node =
            &add_einsum(f.builder, *block,
                        {{{"i", "0", "4"}}, {operand("D", kD, {4}, {"i"})}, operand("D", kD, {4}, {"i"}, 8)});
        const types::Pointer pointer{types::Scalar(kD)};
        df::AccessNode* result = nullptr;
        df::AccessNode* operand_node = nullptr;
        // add_einsum gives the node a single outgoing memlet, and its target is an access node,
        // which the static_cast relies on. The const_cast is needed because the edge hands out a
        // const node and a further memlet has to start from it.
        for (const df::Memlet& memlet : block->dataflow().out_edges(*node)) {
            result = const_cast<df::AccessNode*>(static_cast<const df::AccessNode*>(&memlet.dst()));
        }
        // The operand and the accumulator both come from container D, so the connector name is
        // what tells the two feeds apart.
        for (const df::Memlet& memlet : block->dataflow().in_edges(*node)) {
            if (memlet.dst_conn() == "__einsum_in_0") {
                operand_node = const_cast<df::AccessNode*>(static_cast<const df::AccessNode*>(&memlet.src()));
            }
        }
        auto& after = f.builder.add_tasklet(*block, df::TaskletCode::fp_add, "_out", {"_in0", "_in1"});
        // Reading from the very access node that the einsum writes is what places this tasklet
        // after the node. Index 8 on the flat pointer is the element for i = 0 of the output view,
        // which starts at offset 8.
        f.builder.add_memlet(*block, *result, "void", after, "_in0", {symbolic::integer(8)}, pointer);
        // The operand's access node now has two readers, the einsum and this tasklet, so the split
        // has to serve both sides from it.
        f.builder.add_memlet(*block, *operand_node, "void", after, "_in1", {symbolic::integer(0)}, pointer);
        // Element 20 lies outside the operand view, elements 0 to 3, and the output view, elements
        // 8 to 11.
        f.builder.add_memlet(*block, after, "_out", f.builder.add_access(*block, "D"), "void",
                             {symbolic::integer(20)}, pointer);
    }
};

TEST(EinsumLowering, WhatFollowsTheNodeMovesBehindTheNest) {
    SplitBlock s;
    s.f.function().validate();
    ASSERT_TRUE(lower(s.f, *s.node));
    s.f.function().validate();
    // head held only the node's feeds and went; the tasklet after the node reads in tail.
    EXPECT_EQ(shape(s.f.root()), "Map i{Block} Block");
    const auto& tail = static_cast<const scf::Block&>(s.f.root().at(1));
    EXPECT_EQ(tasklet_codes(tail), std::vector<df::TaskletCode>{df::TaskletCode::fp_add});
    // All three access nodes name D yet stay separate. The operand read is there although the nest
    // reads that operand as well.
    std::size_t tail_reads = 0;
    for (const df::DataFlowNode& n : tail.dataflow().nodes()) {
        tail_reads += dynamic_cast<const df::AccessNode*>(&n) != nullptr ? 1 : 0;
    }
    EXPECT_EQ(tail_reads, 3u) << "the einsum result, the earlier operand and the written element";
}

TEST(EinsumLowering, ARefusedNodeLeavesTheFunctionByteIdentical) {
    struct Case {
        const char* name;
        std::function<EinsumNode&(EinsumFunction&)> make;
    };
    // SplitBlock lowers this same spec successfully, so a case built on it is refused because of
    // the one thing it changes.
    const auto plain = [](EinsumFunction& f) -> EinsumNode& {
        return add_einsum_block(
            f.builder, f.root(),
            {{{"i", "0", "4"}}, {operand("D", kD, {4}, {"i"})}, operand("D", kD, {4}, {"i"}, 8)});
    };
    // The node's parent is the data flow graph, and the graph's parent is the block that holds it.
    const auto block_of = [](EinsumNode& node) -> scf::Block& {
        return *static_cast<scf::Block*>(node.get_parent().get_parent());
    };
    const std::vector<Case> cases = {
        {"a library node after the einsum",
         [&](EinsumFunction& f) -> EinsumNode& {
             EinsumNode& node = plain(f);
             scf::Block& block = block_of(node);
             df::AccessNode* result = nullptr;
             for (const df::Memlet& memlet : block.dataflow().out_edges(node)) {
                 result = const_cast<df::AccessNode*>(static_cast<const df::AccessNode*>(&memlet.dst()));
             }
             auto& dot = f.builder.add_library_node<blas::DotNode>(
                 block, DebugInfo(), data_flow::ImplementationType_NONE, blas::BLAS_Precision::d,
                 symbolic::integer(4));
             // The dot node reads the einsum's result and so must run after it. A tasklet in that
             // place can move to a block behind the nest, as the SplitBlock test shows; a library
             // node is refused. Only "__x" is wired, which suffices because this test does not
             // validate the function.
             f.builder.add_computational_memlet(block, *result, static_cast<df::CodeNode&>(dot), "__x", {},
                                                types::Pointer(types::Scalar(kD)));
             return node;
         }},
        {"an unfed operand",
         [&](EinsumFunction& f) -> EinsumNode& {
             EinsumNode& node = plain(f);
             // Only the memlet goes; the connector stays in the node's input list, so the node
             // still expects the operand.
             remove_input_memlet(f.builder, node, "__einsum_in_0");
             return node;
         }},
        {"an operand from a tasklet",
         [&](EinsumFunction& f) -> EinsumNode& {
             EinsumNode& node = plain(f);
             scf::Block& block = block_of(node);
             remove_input_memlet(f.builder, node, "__einsum_in_0");
             auto& tasklet = f.builder.add_tasklet(block, df::TaskletCode::assign, "_out", {"_in"});
             f.builder.add_memlet(block, tasklet, "_out", node, "__einsum_in_0", {}, types::Scalar(kD));
             return node;
         }},
        {"no outgoing memlet",
         [&](EinsumFunction& f) -> EinsumNode& {
             EinsumNode& node = plain(f);
             scf::Block& block = block_of(node);
             const auto out = block.dataflow().out_edges(node);
             f.builder.remove_memlet(block, *out.begin());
             return node;
         }},
        {"a loop variable that is a double container",
         [&](EinsumFunction& f) -> EinsumNode& {
             // The spec's loop variable "i" now names a double. An Int32 container of that name is
             // accepted in the earlier test, so it is the type that matters, not that the name is
             // taken.
             f.builder.add_container("i", types::Scalar(kD));
             return plain(f);
         }},
        {"mixed element kinds",
         [&](EinsumFunction& f) -> EinsumNode& {
             return add_einsum_block(f.builder, f.root(),
                                     {{{"i", "0", "4"}},
                                      {operand("I", PrimitiveType::Int32, {4}, {"i"})},
                                      operand("D", kD, {4}, {"i"})});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EinsumFunction f;
        // With a block before and one after it, the einsum's block sits at index 1 of three, so a
        // change to the order of the root's children would show in the JSON too.
        f.builder.add_block(f.root());
        EinsumNode& node = c.make(f);
        f.builder.add_block(f.root());
        // The text is taken after the fault and the last block are in place, so a difference can
        // come only from the attempt to lower.
        const std::string before = document(f.function());
        EXPECT_FALSE(lower(f, node));
        // Comparing the whole text catches changes that shape() cannot show, as it prints nothing
        // but loops and "Block".
        EXPECT_EQ(document(f.function()), before);
    }
}

}  // namespace
}  // namespace krel::math::tensor::einsum_testing::lowering
