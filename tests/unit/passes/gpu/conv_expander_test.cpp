// The GPU convolution expander without compiling: the direct nest's tree (maps, loops, the padding guard
// only with padding, the three blocks), the input channel and weights each output channel reads, the
// write-out with and without bias and the container names; the im2row sequence (seven children, the
// guard even without pads, the GEMM's parameters, the buffer sizes as numbers, the debug information of
// every element); and the dispatch with its refusals, each of which leaves the IR's JSON byte-identical.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <ranges>
#include <set>
#include <string>
#include <vector>

#include "../../library_nodes/tensor_conv_fixture.h"
#include "krel/analysis/analysis_manager.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/structured/if_else.h"
#include "krel/library_nodes/blas/gemm_node.h"
#include "krel/library_nodes/stdlib/allocation_nodes.h"
#include "krel/serializer/json_serializer.h"
#include "krel/serializer/library_node_serializer.h"
#include "krel/symbolic/size_of_type_function.h"
#include "krel/targets/gpu/passes/conv_expander.h"
#include "krel/testing/integer_functions.h"
#include "krel/testing/library_node_block.h"

namespace krel::offloading {
namespace {

namespace scf = structured_control_flow;
using math::blas::testing::failure_of;
using math::tensor::ConvNode;
using math::tensor::tensor_testing::conv::ConvFunction;
using math::tensor::tensor_testing::conv::ConvGeometry;
using types::PrimitiveType;

// Codes outside these three come back as "other" instead of failing, so an unexpected tasklet
// shows up as a mismatch in the compared tree text.
std::string tasklet_name(data_flow::TaskletCode code) {
    switch (code) {
    case data_flow::TaskletCode::assign:
        return "assign";
    case data_flow::TaskletCode::fp_fma:
        return "fma";
    case data_flow::TaskletCode::fp_add:
        return "add";
    default:
        return "other";
    }
}

// A block shows its code nodes: tasklets by operation, library nodes by code.
std::string outline(const scf::ControlFlowNode& node) {
    // Siblings are joined by one space with none in front, and an empty sequence gives an empty
    // string. The expected trees are compared character by character, so this spacing is part of
    // them.
    const auto children = [](const scf::Sequence& sequence) {
        std::string text;
        for (std::size_t i = 0; i < sequence.size(); ++i) {
            text += (i == 0 ? "" : " ") + outline(sequence.at(i));
        }
        return text;
    };
    // The static casts below rely on this tag alone: a case that named the wrong class would be
    // undefined behaviour, not a null pointer.
    switch (node.element_type()) {
    case ElementType_Block: {
        std::string text;
        // Access nodes and constants match neither cast and leave no trace, so a block that just
        // sets a pointer prints as "{}". Which containers a block touches has to be checked
        // through its memlets.
        for (const auto& n : static_cast<const scf::Block&>(node).dataflow().nodes()) {
            if (const auto* tasklet = dynamic_cast<const data_flow::Tasklet*>(&n)) {
                text += (text.empty() ? "" : ",") + tasklet_name(tasklet->code());
            } else if (const auto* library_node = dynamic_cast<const data_flow::LibraryNode*>(&n)) {
                text += (text.empty() ? "" : ",") + library_node->code().value();
            }
        }
        return "{" + text + "}";
    }
    case ElementType_Sequence:
        return "(" + children(static_cast<const scf::Sequence&>(node)) + ")";
    case ElementType_Map:
    case ElementType_For: {
        // Maps and sequential loops share this base class, so one branch prints both. The
        // condition is the sole part of the header that is shown: start value and step don't
        // appear in the text, so two loops that differ in stride alone print alike.
        const auto& loop = static_cast<const scf::StructuredLoop&>(node);
        return std::string(node.element_type() == ElementType_Map ? "map " : "for ") +
               loop.condition()->__str__() + " (" + children(loop.root()) + ")";
    }
    case ElementType_IfElse: {
        const auto& if_else = static_cast<const scf::IfElse&>(node);
        // The bodies are shown without their conditions. "if[{fma}]" is one case without an
        // alternative, "if[{assign} | {assign}]" two cases; what the guards test is checked
        // separately by substituting numbers.
        std::string text = "if[";
        for (std::size_t i = 0; i < if_else.size(); ++i) {
            text += (i == 0 ? "" : " | ") + children(if_else.at(i).first);
        }
        return text + "]";
    }
    default:
        // An element kind without a branch above becomes a visible "?" in the tree, which makes
        // the comparison fail with a readable text instead of stopping the walk.
        return "?";
    }
}

// The whole function as JSON text. Refusal tests take it before and after a lowering and compare
// the two strings, which catches a leftover container or block that the tree outline would not
// show. The serializers are registered here so that no test needs a set-up step for them.
std::string document(ConvFunction& f) {
    serializer::register_default_serializers();
    return serializer::JSONSerializer().serialize(f.function(), nullptr, nullptr).dump();
}

using Lowering = bool (*)(builder::StructuredKRELBuilder&, analysis::AnalysisManager&, ConvNode&);

// Each lowering gets a fresh analysis manager that ends with the call. A test that lowers two
// nodes of one function therefore can't hand the second lowering results computed before the first
// one changed the tree. After a success the node's block has been replaced, so callers read what
// they need from the node beforehand.
bool run(ConvFunction& f, ConvNode& node, Lowering lowering) {
    analysis::AnalysisManager manager(f.function());
    return lowering(f.builder, manager, node);
}

// Every block of the tree below the node, in order.
void blocks_below(const scf::ControlFlowNode& node, std::vector<const scf::Block*>& out) {
    // Depth first, in program order, appended to whatever `out` already holds, so callers pass an
    // empty vector. For the direct nest the positions are fixed: 0 starts the accumulator, 1 holds
    // the fused multiply-add, 2 writes Y. Several tests index the result that way.
    if (const auto* block = dynamic_cast<const scf::Block*>(&node)) {
        out.push_back(block);
    } else if (const auto* sequence = dynamic_cast<const scf::Sequence*>(&node)) {
        for (std::size_t i = 0; i < sequence->size(); ++i) {
            blocks_below(sequence->at(i), out);
        }
    } else if (const auto* loop = dynamic_cast<const scf::StructuredLoop*>(&node)) {
        blocks_below(loop->root(), out);
    } else if (const auto* if_else = dynamic_cast<const scf::IfElse*>(&node)) {
        for (std::size_t i = 0; i < if_else->size(); ++i) {
            blocks_below(if_else->at(i).first, out);
        }
    }
}

// The memlet of the block into or out of a code node that touches the container, "in" or "out".
const data_flow::Memlet* memlet_of(const scf::Block& block, const std::string& container, bool into_code) {
    // Gives the first match in edge order, or null when the container isn't touched in that
    // direction. The pointer leads into the block's own graph, so it is good as long as the
    // function lives and the block is unchanged.
    for (const data_flow::Memlet& memlet : block.dataflow().edges()) {
        const auto* access =
            dynamic_cast<const data_flow::AccessNode*>(into_code ? &memlet.src() : &memlet.dst());
        // The cast is null when this end of the memlet is a code node, as for the source of a
        // tasklet's output, and such edges are passed over.
        if (access != nullptr && access->data() == container) {
            return &memlet;
        }
    }
    return nullptr;
}

// The value of an index expression with the symbols set.
long evaluated(const symbolic::Expression& e, const std::map<std::string, long>& values) {
    // Each symbol in the expression needs an entry in `values`; for sizes that must be plain
    // numbers the tests pass an empty map.
    symcore::SymbolValues at;
    for (const auto& [name, value] : values) {
        at[name] = value;
    }
    // The evaluation is exact, over rationals, with the integer functions supplied because group
    // indices divide: m / Mg has to round to a whole group. A result such as 3/2 is reported by
    // the check on the denominator, and the numerator is still returned, so the test goes on but
    // fails.
    const mpq_class value = symcore::evaluate(*e, at, krel::testing::integer_functions());
    EXPECT_EQ(value.get_den(), 1) << e->__str__();
    return value.get_num().get_si();
}

// A 5x5 input, a 3x3 kernel, stride and dilation 1, so an axis without pads has 5 - 3 + 1 = 3
// output positions and each unit of padding adds one. `pads` lists the begin pads of both axes
// first and then the end pads: {"0", "0", "0", "1"} pads the end of the second axis.
ConvGeometry geometry_2d(const std::vector<std::string>& pads, const std::string& group = "1",
                         const std::string& channels = "3", const std::string& outputs = "8",
                         bool bias = false) {
    return {{"1", channels, "5", "5"}, {"3", "3"}, {"1", "1"}, pads, {"1", "1"}, outputs, group, bias};
}

// ---- The direct nest ----

struct DirectCase {
    // Printed with each check, since all cases run in one loop and a failure would otherwise not
    // tell which geometry it belongs to.
    std::string name;
    ConvGeometry geometry;
    // Compared in full with the outline of what stands in the node's place, so it fixes loop
    // order, loop bounds and the place of the blocks in one string.
    std::string tree;
};

// The default geometry traced: batch 1, 8 output channels, 3x3 output positions, then 3 input
// channels and the 3x3 window. The inner loops are "for" and not "map" because their iterations
// add to one accumulator, while the outer iterations each have an accumulator start and a write of
// their own.
const std::string kNestNoPads =
    "(map _n0 < 1 (map _l0 < 8 (map _o0 < 3 (map _o1 < 3 ({assign} for _c0 < 3 (for _k0 < 3 (for _k1 < 3 "
    "({fma}))) {assign})))))";

// Differs from the unpadded nest in the two output extents and in the "if" around the fma. The
// guard has a single case: a window position that falls into the padding adds nothing, which
// equals multiplying by zero.
std::string nest_with_guard(const std::string& o0, const std::string& o1) {
    return "(map _n0 < 1 (map _l0 < 8 (map _o0 < " + o0 + " (map _o1 < " + o1 +
           " ({assign} for _c0 < 3 (for _k0 < 3 (for _k1 < 3 (if[{fma}]))) {assign})))))";
}

TEST(CudaConvExpanderDirect, BuildsOneAccumulatorNestGuardedOnlyWithPadding) {
    // The extents worked out: in the 1-D case (7 - 3) / 2 + 1 = 3 positions; in the 3-D case 4 - 2
    // + 1 = 3 per axis, and group 2 of 2 channels leaves one input channel per group, hence "_c0 <
    // 1". The symbolic pad L stays in the bound as "3 + L", and since it can't be shown to be zero
    // the guard is built.
    const std::vector<DirectCase> cases{
        {"2-D without pads", geometry_2d({"0", "0", "0", "0"}), kNestNoPads},
        {"one begin pad", geometry_2d({"1", "0", "0", "0"}), nest_with_guard("4", "3")},
        {"one end pad", geometry_2d({"0", "0", "0", "1"}), nest_with_guard("3", "4")},
        {"a symbolic pad", geometry_2d({"0", "L", "0", "0"}), nest_with_guard("3", "3 + L")},
        {"1-D",
         {{"2", "3", "7"}, {"3"}, {"2"}, {"0", "0"}, {"1"}, "4", "1", false},
         "(map _n0 < 2 (map _l0 < 4 (map _o0 < 3 ({assign} for _c0 < 3 (for _k0 < 3 ({fma})) {assign}))))"},
        {"3-D with bias",
         {{"1", "2", "4", "4", "4"},
          {"2", "2", "2"},
          {"1", "1", "1"},
          {"0", "0", "0", "0", "0", "0"},
          {"1", "1", "1"},
          "2",
          "2",
          true},
         "(map _n0 < 1 (map _l0 < 2 (map _o0 < 3 (map _o1 < 3 (map _o2 < 3 ({assign} for _c0 < 1 (for _k0 < "
         "2 "
         "(for _k1 < 2 (for _k2 < 2 ({fma})))) {add}))))))"},
    };
    // A new function per case makes the name counters start at 0 again, which the expected trees
    // with _n0, _l0 and so on depend on.
    for (const DirectCase& c : cases) {
        ConvFunction f;
        ConvNode& node = f.add(c.geometry);
        ASSERT_TRUE(run(f, node, &CudaConvExpander::expand_conv_naive)) << c.name;
        // The node's block is gone and one sequence stands for it; a leftover block would make
        // this 2.
        ASSERT_EQ(f.root().size(), 1u) << c.name;
        EXPECT_EQ(outline(f.root().at(0)), c.tree) << c.name;
        // The outline shows neither types nor connectors, so a tree with the right text could
        // still be malformed. Validation covers that part.
        f.function().validate();
        std::vector<const scf::Block*> blocks;
        blocks_below(f.root().at(0), blocks);
        for (const scf::Block* block : blocks) {
            for (const auto& n : block->dataflow().nodes()) {
                if (const auto* constant = dynamic_cast<const data_flow::ConstantNode*>(&n)) {
                    // The accumulator has to start from zero, and its constant is compared as
                    // text: "0" or "0.0f" would fail here.
                    EXPECT_EQ(constant->data(), "0.0") << c.name;
                }
            }
        }
    }
}

// The guard covers every spatial axis, padded or not, with the window position of each.
TEST(CudaConvExpanderDirect, PaddingGuardCoversEverySpatialAxis) {
    // Just the end of the second axis is padded. The first axis could not leave the input, yet its
    // symbols are expected in the condition as well.
    ConvFunction f;
    ConvNode& node = f.add(geometry_2d({"0", "0", "0", "1"}));
    ASSERT_TRUE(run(f, node, &CudaConvExpander::expand_conv_naive));
    const scf::ControlFlowNode* at = &f.root().at(0);
    // Four maps down: _n0, _l0, _o0 and _o1. Each step takes the first child of the current
    // sequence and moves to the body of that map, so `at` ends on the sequence that holds the
    // accumulator's start, the channel loop and the write.
    for (int depth = 0; depth < 4; ++depth) {
        at = &static_cast<const scf::Map&>(static_cast<const scf::Sequence&>(*at).at(0)).root();
    }
    const auto& element = static_cast<const scf::Sequence&>(*at);
    // Child 0 is the block that starts the accumulator, so the loop over _c0 is child 1.
    const scf::ControlFlowNode* inner = &element.at(1);
    // Steps through _c0, _k0 and _k1, each of which has a single child. The last step lands on the
    // guard itself and not on a loop body.
    for (int depth = 0; depth < 3; ++depth) {
        inner = &static_cast<const scf::For&>(*inner).root().at(0);
    }
    // A cast to a reference throws when the element is something else, so a nest of another shape
    // ends the test here instead of reading a wrong object.
    const auto& guard = dynamic_cast<const scf::IfElse&>(*inner);
    ASSERT_EQ(guard.size(), 1u);
    const std::string condition = guard.at(0).second->__str__();
    for (const char* symbol : {"_o0", "_k0", "_o1", "_k1"}) {
        EXPECT_NE(condition.find(symbol), std::string::npos) << condition;
    }
    // Inside for every window position of X, outside below 0 and at the extent, on either axis.
    const auto holds = [&](long o0, long k0, long o1, long k1) {
        // The four symbols are replaced by integers one after the other, and the condition must
        // then fold to the constant true. A false condition and one that still contains a symbol
        // both count as not holding.
        symbolic::Condition value = guard.at(0).second;
        for (const auto& [name, v] :
             std::map<std::string, long>{{"_o0", o0}, {"_k0", k0}, {"_o1", o1}, {"_k1", k1}}) {
            value = symbolic::subs(value, symbolic::symbol(name), symbolic::integer(v));
        }
        return symbolic::eq(value, symbolic::__true__());
    };
    EXPECT_TRUE(holds(0, 0, 0, 0));
    // Output position 2 plus window position 2 is index 4, the last one of the extent 5.
    EXPECT_TRUE(holds(2, 2, 2, 2));
    // On the second axis 3 + 2 = 5 is one past the end. Position 3 really occurs there, because
    // the end pad raises that extent to 4.
    EXPECT_FALSE(holds(2, 2, 3, 2));
    // The same step past the end on the first axis: 3 + 2 = 5. With no pad there _o0 stops at 2,
    // so this asks about the condition alone and not about a position the loops reach.
    EXPECT_FALSE(holds(3, 2, 0, 0));
}

// `c` counts within the group, `input_channel` over the whole of X. Both output and input channel
// are needed because the group is derived from the output channel.
struct ChannelCase {
    std::string name;
    ConvGeometry geometry;
    long output_channel, c;
    long input_channel;
};

// X is read at [b, g·Cg + c, h..] and W at [m, c, k..], g = m / Mg.
TEST(CudaConvExpanderDirect, EachOutputChannelReadsTheInputChannelsOfItsGroup) {
    // For G 2, C 4, M 6 a group has Cg = 4 / 2 = 2 input and Mg = 6 / 2 = 3 output channels.
    // Output channel 4 lies in group 4 / 3 = 1 and reads 1 * 2 + 0 = 2 and 1 * 2 + 1 = 3; channel
    // 2 is still in group 0, so c 1 is input channel 1. Depthwise has Cg = Mg = 1, and channel 3
    // reads channel 3.
    const std::vector<ChannelCase> cases{
        {"depthwise, channel 0", geometry_2d({"0", "0", "0", "0"}, "4", "4", "4"), 0, 0, 0},
        {"depthwise, channel 3", geometry_2d({"0", "0", "0", "0"}, "4", "4", "4"), 3, 0, 3},
        {"G 2, C 4, M 6: channel 4, c 0", geometry_2d({"0", "0", "0", "0"}, "2", "4", "6"), 4, 0, 2},
        {"G 2, C 4, M 6: channel 4, c 1", geometry_2d({"0", "0", "0", "0"}, "2", "4", "6"), 4, 1, 3},
        {"G 2, C 4, M 6: channel 2, c 1", geometry_2d({"0", "0", "0", "0"}, "2", "4", "6"), 2, 1, 1},
    };
    for (const ChannelCase& c : cases) {
        ConvFunction f;
        ConvNode& node = f.add(c.geometry);
        // Taken before the lowering, because a successful lowering replaces the block that holds
        // the node and its shape must not be asked for afterwards.
        const std::string x_type = types::Tensor(types::Scalar(PrimitiveType::Float), node.shape()).print();
        ASSERT_TRUE(run(f, node, &CudaConvExpander::expand_conv_naive)) << c.name;
        std::vector<const scf::Block*> blocks;
        blocks_below(f.root().at(0), blocks);
        // Start, accumulate, write: the count is checked before blocks[1] is used, and an
        // assertion is needed as a wrong count would index past the end.
        ASSERT_EQ(blocks.size(), 3u) << c.name;
        const data_flow::Memlet* x = memlet_of(*blocks[1], "X", true);
        const data_flow::Memlet* w = memlet_of(*blocks[1], "W", true);
        ASSERT_TRUE(x != nullptr && w != nullptr) << c.name;
        // The output and window positions are chosen so that the axes differ: the first index of X
        // is 1 + 0 = 1 and the second 2 + 1 = 3. Swapped axes or a forgotten window offset would
        // give other numbers.
        const std::map<std::string, long> at{{"_l0", c.output_channel},
                                             {"_c0", c.c},
                                             {"_n0", 0},
                                             {"_o0", 1},
                                             {"_o1", 2},
                                             {"_k0", 0},
                                             {"_k1", 1}};
        EXPECT_EQ(evaluated(x->subset()[1], at), c.input_channel) << c.name;
        EXPECT_EQ(evaluated(x->subset()[2], at), 1) << c.name;
        EXPECT_EQ(evaluated(x->subset()[3], at), 3) << c.name;
        ASSERT_EQ(w->subset().size(), 4u) << c.name;
        std::vector<long> weights;
        for (const auto& index : w->subset()) {
            weights.push_back(evaluated(index, at));
        }
        // W takes the output channel of the whole convolution but the input channel within the
        // group, so for channel 4 and c 1 the index is {4, 1, 0, 1}, although X is read at channel
        // 3. No group offset belongs in the weights' index.
        EXPECT_EQ(weights, (std::vector<long>{c.output_channel, c.c, 0, 1})) << c.name;
        // The operands keep the node's memlet types.
        EXPECT_EQ(x->base_type().print(), x_type) << c.name;
    }
}

TEST(CudaConvExpanderDirect, WritesTheAccumulatorWithTheBiasOfItsChannel) {
    // Both variants have three blocks; the bias changes the last one from a plain copy of the
    // accumulator into an addition.
    for (const bool bias : {false, true}) {
        ConvFunction f;
        ConvNode& node = f.add(geometry_2d({"0", "0", "0", "0"}, "1", "3", "8", bias));
        ASSERT_TRUE(run(f, node, &CudaConvExpander::expand_conv_naive));
        std::vector<const scf::Block*> blocks;
        blocks_below(f.root().at(0), blocks);
        ASSERT_EQ(blocks.size(), 3u);
        // The direction is out of a code node, so the memlet's source is the tasklet that writes
        // Y, which is what the cast two lines on relies on.
        const data_flow::Memlet* y = memlet_of(*blocks[2], "Y", false);
        ASSERT_NE(y, nullptr);
        EXPECT_EQ(tasklet_name(static_cast<const data_flow::Tasklet&>(y->src()).code()),
                  bias ? "add" : "assign");
        std::vector<std::string> indices;
        for (const auto& index : y->subset()) {
            indices.push_back(index->__str__());
        }
        EXPECT_EQ(indices, (std::vector<std::string>{"_n0", "_l0", "_o0", "_o1"}));
        // Without a bias there must be no read of B at all, not even one with zero weight. With
        // it, the single index is the output channel, so one value is added over the whole output
        // plane of that channel.
        const data_flow::Memlet* b = memlet_of(*blocks[2], "B", true);
        EXPECT_EQ(b != nullptr, bias);
        if (b != nullptr) {
            ASSERT_EQ(b->subset().size(), 1u);
            EXPECT_EQ(b->subset()[0]->__str__(), "_l0");
        }
    }
}

// A first and a second convolution in one function, beside the CPU lowering's own names.
TEST(CudaConvExpanderDirect, NamesItsContainersWithTheNextFreeCounters) {
    ConvFunction f;
    // Takes the first batch name in advance, so the two convolutions must move on to _n1 and _n2,
    // while the other prefixes still begin at 0: each prefix counts by itself.
    f.builder.add_container("_n0", types::Scalar(PrimitiveType::Int64));
    f.builder.add_container("_patches0", types::Pointer(types::Scalar(PrimitiveType::Float)));
    // Group 2 makes expand_conv choose the direct nest, so the expected names hold accumulators
    // and no patch or result buffers.
    ConvNode& first = f.add(geometry_2d({"0", "0", "0", "0"}, "2", "4", "6"));
    ConvNode& second = f.add(geometry_2d({"0", "0", "0", "0"}, "2", "4", "6"));
    const auto names = [&] {
        std::set<std::string> result;
        for (const auto& [name, type] : f.function().containers()) {
            result.insert(name);
        }
        return result;
    };
    // Recorded after both nodes exist, so their operand containers are not taken for names the
    // lowerings add.
    const std::set<std::string> before = names();
    ASSERT_TRUE(run(f, first, &CudaConvExpander::expand_conv));
    ASSERT_TRUE(run(f, second, &CudaConvExpander::expand_conv));
    std::set<std::string> added;
    for (const std::string& name : names()) {
        if (before.count(name) == 0) {
            added.insert(name);
        }
    }
    // Eight names per convolution. A 2-D nest takes two names each from _o and _k, so the second
    // one starts at _o2 and _k2 while its accumulator and channel loop are at 1.
    EXPECT_EQ(added,
              (std::set<std::string>{"_n1", "_l0", "_o0", "_o1", "_conv_accum0", "_c0", "_k0", "_k1", "_n2",
                                     "_l1", "_o2", "_o3", "_conv_accum1", "_c1", "_k2", "_k3"}));
    // rfind with start position 0 is a test for a prefix. The second convolution sits at index 1,
    // since the first was replaced in place and did not shift it.
    EXPECT_EQ(outline(f.root().at(1)).rfind("(map _n2 < 1 (map _l1 < 6 (map _o2 < 3", 0), 0u);
    f.function().validate();
}

// ---- A node built operand by operand ----

DebugInfo labelled(const std::string& label) {
    // The label travels as the file name, which the debug information test reads back with
    // filename(). The position numbers are the same for all labels, so the name alone tells them
    // apart.
    return DebugInfo(label, 1, 1, 1, 2);
}

// The node in a block of its own; each operand's access node names `containers` (the connector by
// default), takes `types_of` (the dense tensor by default) and, with `labels`, the debug information
// "access <c>" and "memlet <c>" (the block "block", the node "node").
struct OperandSpec {
    // Keyed by connector, and a connector without an entry uses its own name as container. A
    // container named here must exist before the node is built; cases that need a new one add it
    // in their preparation step.
    std::map<std::string, std::string> containers;
    // Lets one operand have a strided, shifted or differently typed view while the others stay
    // dense. The shared pointer keeps a type of any class alive for as long as the spec is used.
    std::map<std::string, std::shared_ptr<const types::IType>> types_of;
    bool labels = false;
    // Operands of one container share its access node, as validation requires.
    bool share_access = false;
};

// Appends the block at the end of the root and connects the node's inputs, among them Y, which the
// node takes as an input operand too. Nothing is validated here, so invalid nodes can be built on
// purpose and handed to a lowering.
ConvNode& add_node(ConvFunction& f, const ConvGeometry& g, const OperandSpec& spec = {}) {
    using math::tensor::tensor_testing::conv::parsed;
    auto& block = f.builder.add_block(f.root(), spec.labels ? labelled("block") : DebugInfo());
    ConvNode& node = f.builder.add_library_node<ConvNode>(
        block, spec.labels ? labelled("node") : DebugInfo(), parsed(g.shape), parsed(g.kernel),
        parsed(g.strides), parsed(g.pads), parsed(g.dilations), symbolic::parse(g.output_channels),
        symbolic::parse(g.group), g.bias, PrimitiveType::Void, data_flow::ImplementationType_NONE);
    const auto shapes = math::tensor::tensor_testing::conv::expected_operand_shapes(node);
    // Remembers the access node last used for a container, so that with `share_access` a later
    // operand finds it. That operand then also keeps the label of the one that came first.
    std::map<std::string, data_flow::AccessNode*> made;
    for (const std::string& connector : node.inputs()) {
        const auto named = spec.containers.find(connector);
        const std::string container = named != spec.containers.end() ? named->second : connector;
        auto& access =
            spec.share_access && made.count(container) > 0
                ? *made[container]
                : f.builder.add_access(block, container,
                                       spec.labels ? labelled("access " + connector) : DebugInfo());
        made[container] = &access;
        const auto given = spec.types_of.find(connector);
        // The element type is the function's, so a test for Double or Half changes the fixture's
        // type and not each operand.
        const types::Tensor dense(types::Scalar(f.type), shapes.at(connector));
        f.builder.add_computational_memlet(block, access, node, connector, {},
                                           given != spec.types_of.end() ? *given->second : dense,
                                           spec.labels ? labelled("memlet " + connector) : DebugInfo());
    }
    return node;
}

// ---- im2row ----

const data_flow::LibraryNode* library_node_of(const scf::ControlFlowNode& node) {
    // Null stands both for an element that isn't a block and for a block without a library node,
    // so the callers assert on the result before they use it. The loop returns in its first pass:
    // the first library node is the answer.
    const auto* block = dynamic_cast<const scf::Block*>(&node);
    if (block == nullptr) {
        return nullptr;
    }
    for (const data_flow::LibraryNode* library_node : block->dataflow().library_nodes()) {
        return library_node;
    }
    return nullptr;
}

// The byte size keeps the size of the element type as a symbolic function, so it is compared as an
// expression and not evaluated to a number. Expanding both sides makes the grouping of factors
// irrelevant: 9 * (27 * size) and 243 * size agree.
bool same_size(const symbolic::Expression& actual, long elements, PrimitiveType element) {
    return symbolic::eq(symbolic::expand(actual),
                        symbolic::expand(symbolic::mul(symbolic::integer(elements),
                                                       symbolic::size_of_type(types::Scalar(element)))));
}

// The sizes depend on each other: patches hold n * k elements and the result m * n, where n counts
// the windows of the whole batch and k the values in one window.
struct Im2RowCase {
    std::string name;
    PrimitiveType element;
    ConvGeometry geometry;
    std::string tree;
    // m, n, k, lda, ldb, ldc of the GEMM; the patch and result buffers in elements.
    std::vector<long> gemm;
    long patch_elements, result_elements;
    math::blas::BLAS_Precision precision;
};

TEST(CudaConvExpanderIm2Row, GathersEveryWindowThenMultipliesOnceAndReordersTheResult) {
    // First case: m = 8 channels, n = 1 * 3 * 3 = 9 windows, k = 3 * 3 * 3 = 27 values, so 9 * 27
    // = 243 patch and 8 * 9 = 72 result elements. Second case: (9 + 1 + 2 - 3) / 2 + 1 = 5
    // positions, rounding 9 / 2 down to 4, so n = 2 * 5 = 10, k = 3 * 3 = 9, with 90 and 40
    // elements. The last nest reuses _n0 but takes new output counters.
    const std::vector<Im2RowCase> cases{
        {"2-D without pads, float",
         PrimitiveType::Float,
         geometry_2d({"0", "0", "0", "0"}),
         "({Malloc} {Malloc} map _n0 < 1 (map _o0 < 3 (map _o1 < 3 (map _c0 < 3 (map _k0 < 3 (map _k1 < 3 "
         "(if[{assign} | {assign}])))))) {GEMM} map _n0 < 1 (map _l0 < 8 (map _o2 < 3 (map _o3 < 3 "
         "({assign})))) {Free} {Free})",
         {8, 9, 27, 27, 27, 9},
         243,
         72,
         math::blas::BLAS_Precision::s},
        {"1-D, batch 2, stride 2, pads 1 and 2, bias, double",
         PrimitiveType::Double,
         {{"2", "3", "9"}, {"3"}, {"2"}, {"1", "2"}, {"1"}, "4", "1", true},
         "({Malloc} {Malloc} map _n0 < 2 (map _o0 < 5 (map _c0 < 3 (map _k0 < 3 (if[{assign} | {assign}])))) "
         "{GEMM} map _n0 < 2 (map _l0 < 4 (map _o1 < 5 ({add}))) {Free} {Free})",
         {4, 10, 9, 9, 9, 10},
         90,
         40,
         math::blas::BLAS_Precision::d},
    };
    for (const Im2RowCase& c : cases) {
        ConvFunction f(c.element);
        ConvNode& node = add_node(f, c.geometry);
        ASSERT_TRUE(run(f, node, &CudaConvExpander::expand_conv_im2row)) << c.name;
        ASSERT_EQ(f.root().size(), 1u) << c.name;
        EXPECT_EQ(outline(f.root().at(0)), c.tree) << c.name;
        f.function().validate();
        const auto& sequence = static_cast<const scf::Sequence&>(f.root().at(0));
        // Two allocations, the gathering nest, the GEMM, the reordering nest and two frees. The
        // fixed positions below depend on this count, so it is asserted first.
        ASSERT_EQ(sequence.size(), 7u) << c.name;
        const auto* gemm = dynamic_cast<const math::blas::GEMMNode*>(library_node_of(sequence.at(3)));
        ASSERT_NE(gemm, nullptr) << c.name;
        std::vector<long> sizes;
        for (const auto& e : {gemm->m(), gemm->n(), gemm->k(), gemm->lda(), gemm->ldb(), gemm->ldc()}) {
            // Evaluated with no symbols given, so the sizes must already be plain numbers for
            // these geometries.
            sizes.push_back(evaluated(e, {}));
        }
        EXPECT_EQ(sizes, c.gemm) << c.name;
        EXPECT_EQ(gemm->precision(), c.precision) << c.name;
        EXPECT_EQ(gemm->layout(), math::blas::BLAS_Layout::RowMajor) << c.name;
        EXPECT_EQ(gemm->trans_a(), math::blas::BLAS_Transpose::NoTrans) << c.name;
        // In row-major order W is m x k and the patches are n x k, one window per row. Transposing
        // the patches makes the product m x n, which is why lda and ldb are k and ldc is n. The
        // result is ordered by channel and then window, so a further nest has to bring the batch
        // back to the front for Y.
        EXPECT_EQ(gemm->trans_b(), math::blas::BLAS_Transpose::Trans) << c.name;
        EXPECT_EQ(gemm->implementation_type().value(), "BLAS") << c.name;
        std::map<std::string, std::string> operands;
        const auto& gemm_block = static_cast<const scf::Block&>(sequence.at(3));
        // Constants are access nodes as well, so alpha and beta land in the same table as the
        // buffers, with their value in the place of a container name.
        for (const data_flow::Memlet& memlet : gemm_block.dataflow().in_edges(*gemm)) {
            operands[memlet.dst_conn()] = static_cast<const data_flow::AccessNode&>(memlet.src()).data() +
                                          " : " + memlet.base_type().print();
        }
        const std::string scalar = types::Scalar(c.element).print();
        const std::string pointer = types::Pointer(types::Scalar(c.element)).print();
        // The three matrices are passed as flat pointers, without the shape or strides of a tensor
        // type. Beta 0.0 matters because the result buffer comes fresh from Malloc: BLAS then
        // doesn't take its old contents into the sum.
        EXPECT_EQ(operands, (std::map<std::string, std::string>{{"__A", "W : " + pointer},
                                                                {"__B", "_patches0 : " + pointer},
                                                                {"__C", "_tmp_Y0 : " + pointer},
                                                                {"__alpha", "1.0 : " + scalar},
                                                                {"__beta", "0.0 : " + scalar}}))
            << c.name;
        // The patch buffer is allocated first and the result second. Exchanged, the two size
        // checks would fail, as 243 and 72 elements differ.
        const auto* patches = dynamic_cast<const stdlib::MallocNode*>(library_node_of(sequence.at(0)));
        const auto* result = dynamic_cast<const stdlib::MallocNode*>(library_node_of(sequence.at(1)));
        ASSERT_TRUE(patches != nullptr && result != nullptr) << c.name;
        EXPECT_TRUE(same_size(patches->size(), c.patch_elements, c.element))
            << c.name << ": " << patches->size()->__str__();
        EXPECT_TRUE(same_size(result->size(), c.result_elements, c.element))
            << c.name << ": " << result->size()->__str__();
    }
}

// The guard stands even without pads: inside copies X, outside (never taken then) writes 0.0.
TEST(CudaConvExpanderIm2Row, GuardsTheWindowWithTwoComplementaryCases) {
    ConvFunction f;
    ConvNode& node = add_node(f, geometry_2d({"0", "0", "0", "0"}));
    ASSERT_TRUE(run(f, node, &CudaConvExpander::expand_conv_im2row));
    // Children 0 and 1 are the allocations, so the gathering nest is child 2.
    const scf::ControlFlowNode* at = &static_cast<const scf::Sequence&>(f.root().at(0)).at(2);
    // Six maps: batch, two output axes, channel and two window axes. All can be maps because each
    // iteration writes an element of its own in the patch buffer.
    for (int depth = 0; depth < 6; ++depth) {
        at = &static_cast<const scf::Map&>(*at).root().at(0);
    }
    const auto& guard = dynamic_cast<const scf::IfElse&>(*at);
    ASSERT_EQ(guard.size(), 2u);
    const auto& copy = static_cast<const scf::Block&>(guard.at(0).first.at(0));
    const auto& fill = static_cast<const scf::Block&>(guard.at(1).first.at(0));
    const data_flow::Memlet* x = memlet_of(copy, "X", true);
    ASSERT_NE(x, nullptr);
    std::vector<std::string> indices;
    for (const auto& index : x->subset()) {
        indices.push_back(index->__str__());
    }
    // Compared as printed text, so the order of the terms is that of the symbolic library. With
    // stride and dilation 1 and no pads an index is just window plus output position.
    EXPECT_EQ(indices, (std::vector<std::string>{"_n0", "_c0", "_k0 + _o0", "_k1 + _o1"}));
    const data_flow::Memlet* written = memlet_of(fill, "_patches0", false);
    ASSERT_NE(written, nullptr);
    // In the gathering nest the buffer has the shape batch, output axes, channel, window axes: 1 *
    // 3 * 3 * 3 * 3 * 3 = 243 elements. The first three extents multiply to the GEMM's n and the
    // last three to its k, so the flat buffer can be read as a 9 x 27 matrix without moving
    // anything.
    EXPECT_EQ(written->base_type().print(),
              types::Tensor(types::Scalar(PrimitiveType::Float),
                            {symbolic::integer(1), symbolic::integer(3), symbolic::integer(3),
                             symbolic::integer(3), symbolic::integer(3), symbolic::integer(3)})
                  .print());
    bool zero = false;
    for (const auto& n : fill.dataflow().nodes()) {
        const auto* constant = dynamic_cast<const data_flow::ConstantNode*>(&n);
        zero = zero || (constant != nullptr && constant->data() == "0.0");
    }
    EXPECT_TRUE(zero);
    // As in the direct nest's test, but `k` picks the case: 0 is inside, 1 outside.
    const auto holds = [&](std::size_t k, long o0, long k0, long o1, long k1) {
        symbolic::Condition value = guard.at(k).second;
        for (const auto& [name, v] :
             std::map<std::string, long>{{"_o0", o0}, {"_k0", k0}, {"_o1", o1}, {"_k1", k1}}) {
            value = symbolic::subs(value, symbolic::symbol(name), symbolic::integer(v));
        }
        return symbolic::eq(value, symbolic::__true__());
    };
    // Index 2 + 2 = 4 is inside the extent 5 and 3 + 2 = 5 is outside. At both points exactly one
    // case holds; if neither did, the patch element would keep whatever Malloc left there.
    EXPECT_TRUE(holds(0, 2, 2, 0, 0));
    EXPECT_FALSE(holds(1, 2, 2, 0, 0));
    EXPECT_FALSE(holds(0, 3, 2, 0, 0));
    EXPECT_TRUE(holds(1, 3, 2, 0, 0));
}

// Every element of either lowering carries the debug information its operand or the node gives it.
TEST(CudaConvExpanderDebugInfo, EveryElementTakesTheBlockTheNodeOrItsOperand) {
    const std::set<std::string> operands{"X", "W", "Y", "B"};
    // Group 1 goes through the im2row sequence and group 2 through the direct nest. The pads make
    // the direct nest build its guard, and the bias adds an operand, so both kinds of element are
    // covered as well.
    for (const std::string group : {"1", "2"}) {
        ConvFunction f;
        ConvNode& node =
            add_node(f, geometry_2d({"1", "0", "0", "1"}, group, "4", "6", true), {{}, {}, true});
        ASSERT_TRUE(run(f, node, &CudaConvExpander::expand_conv)) << group;
        const auto label = [](const Element& e) {
            return e.debug_info().filename();
        };
        // Mismatches are collected instead of reported one by one, so a failure lists the wrong
        // elements of the whole tree together.
        std::vector<std::string> wrong;
        const auto expect = [&](const Element& e, const std::string& wanted, const std::string& what) {
            if (label(e) != wanted) {
                wrong.push_back(what + ": " + label(e) + " instead of " + wanted);
            }
        };
        // The operand an access node stands for; "_tmp_Y" stands for Y where the GEMM writes it.
        const auto operand_of = [&](const data_flow::DataFlowNode& n, bool in_gemm_block) -> std::string {
            // A constant is an access node too, but it belongs to no operand. It gives the empty
            // string, which the callers read as "expect the node's label".
            const auto* access = dynamic_cast<const data_flow::AccessNode*>(&n);
            if (access == nullptr || dynamic_cast<const data_flow::ConstantNode*>(access) != nullptr) {
                return "";
            }
            if (operands.count(access->data()) > 0) {
                return access->data();
            }
            // The exception holds in the GEMM block alone. Where the reordering nest reads the
            // same buffer, it is an internal container and carries the node's label.
            return in_gemm_block && access->data().rfind("_tmp_Y", 0) == 0 ? "Y" : "";
        };
        // A std::function, because the lambda calls itself and a variable declared with auto can't
        // be used in its own initializer.
        std::function<void(const scf::ControlFlowNode&)> walk = [&](const scf::ControlFlowNode& cf) {
            if (const auto* block = dynamic_cast<const scf::Block*>(&cf)) {
                bool gemm = false, allocation = false;
                for (const data_flow::LibraryNode* library_node : block->dataflow().library_nodes()) {
                    // A library node other than the GEMM marks the block as an allocation; Malloc
                    // and Free both fall under this.
                    gemm = gemm || library_node->code().value() == "GEMM";
                    allocation = allocation || library_node->code().value() != "GEMM";
                }
                if (allocation) {
                    // The allocation builders give their node the debug information, and nothing else.
                    for (const data_flow::LibraryNode* library_node : block->dataflow().library_nodes()) {
                        expect(*library_node, "node", library_node->code().value());
                    }
                    return;
                }
                expect(*block, "block", "block");
                for (const auto& n : block->dataflow().nodes()) {
                    const std::string operand = operand_of(n, gemm);
                    expect(n, operand.empty() ? "node" : "access " + operand,
                           "node " + std::to_string(n.element_id()));
                }
                for (const data_flow::Memlet& memlet : block->dataflow().edges()) {
                    // An operand read is found at the source, an operand written at the
                    // destination. If neither end stands for an operand, as between the
                    // accumulator and a tasklet, the node's label is expected.
                    std::string operand = operand_of(memlet.src(), gemm);
                    if (operand.empty()) {
                        operand = operand_of(memlet.dst(), gemm);
                    }
                    expect(memlet, operand.empty() ? "node" : "memlet " + operand,
                           "memlet " + memlet.src_conn() + "->" + memlet.dst_conn());
                }
                return;
            }
            // Sequences, loops and guards replace the block, so they carry its label. The body of
            // a loop is visited as an element of its own and is checked in the same way.
            expect(cf, "block", "control flow " + std::to_string(cf.element_id()));
            if (const auto* sequence = dynamic_cast<const scf::Sequence*>(&cf)) {
                for (std::size_t i = 0; i < sequence->size(); ++i) {
                    walk(sequence->at(i));
                }
            } else if (const auto* loop = dynamic_cast<const scf::StructuredLoop*>(&cf)) {
                walk(loop->root());
            } else if (const auto* if_else = dynamic_cast<const scf::IfElse*>(&cf)) {
                for (std::size_t i = 0; i < if_else->size(); ++i) {
                    walk(if_else->at(i).first);
                }
            }
        };
        walk(f.root().at(0));
        // Comparing with an empty list, and not testing for emptiness, makes the failure message
        // print the collected entries.
        EXPECT_EQ(wrong, std::vector<std::string>{}) << "group " << group;
    }
}

// ---- Dispatch and refusals ----

struct DispatchCase {
    std::string name;
    PrimitiveType element;
    ConvGeometry geometry;
    OperandSpec spec;
    // The block before the node's, when a case needs one (an alias).
    std::function<void(ConvFunction&)> prepare;
    // Whether each lowering accepts the case when called directly. The dispatch needs no field: it
    // is expected to succeed when at least one of the two does.
    bool im2row, direct;
};

// Y_alias is set to the first element of X, so both names lead to the same memory. The lowering
// has to find this out from the preceding block, as the container names differ.
void alias_y_to_x(ConvFunction& f) {
    const types::Pointer pointer{types::Scalar(f.type)};
    f.builder.add_container("Y_alias", pointer);
    auto& block = f.builder.add_block(f.root());
    f.builder.add_reference_memlet(block, f.builder.add_access(block, "X"),
                                   f.builder.add_access(block, "Y_alias"), {symbolic::zero()}, pointer);
}

// X and Y both set from one buffer, at places of the caller's choosing.
void views_of_one_buffer(ConvFunction& f) {
    // X_view starts at element 0 and Y_view at 600. With the grouped geometry used for this case X
    // spans 4 * 5 * 5 = 100 elements and Y 6 * 5 * 5 = 150, so 0 to 99 and 600 to 749 don't meet,
    // and the direct nest is expected to go ahead.
    const types::Pointer pointer{types::Scalar(f.type)};
    auto& block = f.builder.add_block(f.root());
    auto& buffer = f.builder.add_access(block, "X2");
    for (const auto& [name, offset] :
         std::vector<std::pair<std::string, long>>{{"X_view", 0}, {"Y_view", 600}}) {
        f.builder.add_container(name, pointer);
        f.builder.add_reference_memlet(block, buffer, f.builder.add_access(block, name),
                                       {symbolic::integer(offset)}, pointer);
    }
}

TEST(CudaConvExpanderDispatch, ImToRowTakesUngroupedFloatsWithDenseWeightsTheNestTheRest) {
    using krel::testing::tensor_view;
    const ConvGeometry grouped = geometry_2d({"1", "1", "1", "1"}, "2", "4", "6");
    const ConvGeometry single = geometry_2d({"1", "1", "1", "1"}, "1", "4", "6");
    // Both channel counts are 4, and L stays unknown: it can't be shown to be 1, which im2row
    // needs, while the direct nest carries L along in its index expressions.
    ConvGeometry symbolic_group = geometry_2d({"0", "0", "0", "0"}, "L", "4", "4");
    const OperandSpec none;
    // The dense strides of this shape are 36, 9, 3 and 1; here each is doubled. The GEMM gets W as
    // a flat pointer with k = 4 * 3 * 3 = 36 values per row, so gaps between the weights could not
    // be expressed.
    const OperandSpec strided_w{{}, {{"W", tensor_view(PrimitiveType::Float, {6, 4, 3, 3}, {72, 18, 6, 2})}}};
    // Starts 5 elements into the container. A flat pointer to W begins at element 0, so the im2row
    // path has to refuse this too.
    const OperandSpec offset_w{{}, {{"W", tensor_view(PrimitiveType::Float, {6, 4, 3, 3}, {}, 5)}}};
    const OperandSpec in_place{{{"Y", "X"}}, {}, false, true};
    const OperandSpec aliased{{{"Y", "Y_alias"}}, {}};
    const OperandSpec views{{{"X", "X_view"}, {"Y", "Y_view"}}, {}};
    // The last two columns are im2row and direct. For Y set from X they differ: im2row reads X
    // completely into the patches before it writes Y, so sharing memory does no harm, whereas the
    // direct nest writes an element of Y while later iterations still read X. With group 2 im2row
    // is out as well, and nothing is left.
    const std::vector<DispatchCase> cases{
        {"group 1", PrimitiveType::Float, single, none, nullptr, true, true},
        {"group 1, double", PrimitiveType::Double, single, none, nullptr, true, true},
        {"group 2", PrimitiveType::Float, grouped, none, nullptr, false, true},
        {"a symbolic group", PrimitiveType::Float, symbolic_group, none, nullptr, false, true},
        {"Half", PrimitiveType::Half, single, none, nullptr, false, true},
        {"BFloat", PrimitiveType::BFloat, single, none, nullptr, false, true},
        {"a strided W", PrimitiveType::Float, single, strided_w, nullptr, false, true},
        {"a W at an offset", PrimitiveType::Float, single, offset_w, nullptr, false, true},
        // One access node feeds both: the block holds a node too few for the prerequisites.
        {"X and Y one container, group 1", PrimitiveType::Float, single, in_place, nullptr, false, false},
        {"X and Y one container, group 2", PrimitiveType::Float, grouped, in_place, nullptr, false, false},
        {"Y set from X, group 1", PrimitiveType::Float, single, aliased, alias_y_to_x, true, false},
        {"Y set from X, group 2", PrimitiveType::Float, grouped, aliased, alias_y_to_x, false, false},
        {"X and Y views of one buffer, group 2", PrimitiveType::Float, grouped, views, views_of_one_buffer,
         false, true},
    };
    const std::vector<std::pair<std::string, Lowering>> lowerings{
        {"im2row", &CudaConvExpander::expand_conv_im2row},
        {"direct", &CudaConvExpander::expand_conv_naive},
        {"dispatch", &CudaConvExpander::expand_conv}};
    for (const DispatchCase& c : cases) {
        for (const auto& [lowering_name, lowering] : lowerings) {
            const std::string name = c.name + ", " + lowering_name;
            ConvFunction f(c.element);
            // A case without preparation holds an empty function, and calling that would throw.
            if (c.prepare) {
                c.prepare(f);
            }
            ConvNode& node = add_node(f, c.geometry, c.spec);
            // The node was added last, so its block is at the end: index 0, or 1 after a preparing
            // block. The sequence must appear at this same index.
            const std::size_t at = f.root().size() - 1;
            // Taken after the preparation and the node, so a difference can come from the lowering
            // alone.
            const std::string before = document(f);
            const bool expected = lowering_name == "im2row"   ? c.im2row
                                  : lowering_name == "direct" ? c.direct
                                                              : c.im2row || c.direct;
            EXPECT_EQ(run(f, node, lowering), expected) << name;
            // A refusal returns false without raising, and the caller may go on to try another
            // lowering on the same node. That is why nothing at all may have been changed by then.
            if (!expected) {
                EXPECT_EQ(document(f), before) << name;
                continue;
            }
            ASSERT_EQ(f.root().size(), at + 1) << name;
            // Both lowerings leave a sequence, and the two leading allocations tell them apart,
            // since the direct nest opens with a map.
            const bool by_im2row = outline(f.root().at(at)).rfind("({Malloc} {Malloc}", 0) == 0;
            // When both would accept the node, the dispatch has to take im2row, as for a group of
            // 1 with dense weights.
            EXPECT_EQ(by_im2row, lowering_name == "im2row" || (lowering_name == "dispatch" && c.im2row))
                << name;
            f.function().validate();
        }
    }
}

TEST(CudaConvExpanderDispatch, RefusesACrowdedBlockAndRaisesForAnInvalidNodeBeforeAnyChange) {
    const std::vector<Lowering> lowerings{&CudaConvExpander::expand_conv_im2row,
                                          &CudaConvExpander::expand_conv_naive,
                                          &CudaConvExpander::expand_conv};
    for (const Lowering lowering : lowerings) {
        {
            ConvFunction f;
            ConvNode& node = add_node(f, geometry_2d({"0", "0", "0", "0"}));
            auto& block = static_cast<scf::Block&>(f.root().at(0));
            // A second statement, copying N to C, shares the node's block. The lowering puts its
            // sequence in the place of the block, so the copy would be lost with it; the expected
            // answer is a refusal and not an error.
            auto& tasklet = f.builder.add_tasklet(block, data_flow::TaskletCode::assign, "_out", {"_in"});
            f.builder.add_computational_memlet(block, f.builder.add_access(block, "N"), tasklet, "_in", {});
            f.builder.add_computational_memlet(block, tasklet, "_out", f.builder.add_access(block, "C"), {});
            const std::string before = document(f);
            EXPECT_FALSE(run(f, node, lowering));
            EXPECT_EQ(document(f), before);
        }
        {
            ConvFunction f;
            // Two pads for two spatial axes, where four are required. Unlike an unsupported case
            // this is an invalid node, so the lowering raises instead of returning false.
            ConvNode& node = add_node(f, geometry_2d({"0", "0"}));
            const std::string before = document(f);
            EXPECT_EQ(failure_of([&] { run(f, node, lowering); }),
                      "ConvNode pads must have 2 * spatial dimensions (start and end for each axis)");
            EXPECT_EQ(document(f), before);
        }
        {
            ConvFunction f;
            // X is viewed as Double while the function and the other operands are Float, which the
            // node's own validation rejects.
            ConvNode& node =
                add_node(f, geometry_2d({"0", "0", "0", "0"}),
                         {{}, {{"X", krel::testing::tensor_view(PrimitiveType::Double, {1, 3, 5, 5})}}});

            // The document itself cannot be written for such a node: the tree and the containers stand for
            // it.
            const std::string tree = outline(f.root());
            const std::size_t containers = std::ranges::distance(f.function().containers());
            EXPECT_EQ(
                failure_of([&] { run(f, node, lowering); }),
                "TensorNode: All input memlets must have the same primitive type. Found Float and Double");
            EXPECT_EQ(outline(f.root()), tree);
            EXPECT_EQ(std::ranges::distance(f.function().containers()), containers);
        }
        {
            // Two access nodes of one container feed X and Y.
            ConvFunction f;
            // Y names X's container but gets an access node of its own, as sharing is off. This
            // breaks a rule of the IR and raises, while the shared access node in the dispatch
            // cases is a refusal. Channels are 3 in and 3 out.
            ConvNode& node =
                add_node(f, geometry_2d({"0", "0", "0", "0"}, "1", "3", "3"), {{{"Y", "X"}}, {}});
            const std::string before = document(f);
            EXPECT_EQ(failure_of([&] { run(f, node, lowering); }),
                      "Two access nodes with the same data as iedge: X");
            EXPECT_EQ(document(f), before);
        }
    }
}

TEST(CudaConvExpanderDispatch, TheSequenceTakesTheBlocksPlaceAndRocmBuildsTheSameIr) {
    for (const std::string group : {"1", "2"}) {
        ConvFunction cuda, rocm;
        for (ConvFunction* f : {&cuda, &rocm}) {
            // An empty block before and, further down, one after the node put it in the middle, so
            // a sequence appended at the end or inserted at the front would be noticed.
            f->builder.add_block(f->root());
        }
        // The two functions are built by the same steps in the same order, which is what allows
        // their complete JSON to be compared further down.
        ConvNode& cuda_node = add_node(cuda, geometry_2d({"1", "1", "1", "1"}, group, "4", "6", true));
        ConvNode& rocm_node = add_node(rocm, geometry_2d({"1", "1", "1", "1"}, group, "4", "6", true));
        for (ConvFunction* f : {&cuda, &rocm}) {
            f->builder.add_block(f->root());
        }
        // The managers are made after the last change to the functions, so the expanders see the
        // tree including the trailing block.
        analysis::AnalysisManager cuda_manager(cuda.function()), rocm_manager(rocm.function());
        ASSERT_TRUE(CudaConvExpander(cuda_node).expand(cuda.builder, cuda_manager));
        ASSERT_TRUE(RocmConvExpander(rocm_node).expand(rocm.builder, rocm_manager));
        EXPECT_EQ(document(cuda), document(rocm));
        ASSERT_EQ(cuda.root().size(), 3u);
        // The neighbours have kept their places and the count is still 3, so the node's block was
        // exchanged for one sequence and not left beside it.
        EXPECT_EQ(cuda.root().at(1).element_type(), ElementType_Sequence);
        EXPECT_EQ(cuda.root().at(0).element_type(), ElementType_Block);
        EXPECT_EQ(cuda.root().at(2).element_type(), ElementType_Block);
    }
}

}  // namespace
}  // namespace krel::offloading
