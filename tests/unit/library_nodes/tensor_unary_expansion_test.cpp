// The bodies that the unary, cast, fill, GELU, C-math and tasklet tensor nodes give the element-wise
// lowering (nodes in the order they are made, temporaries, constants and their literal texts, which
// inputs each memlet feeds, debug information), fresh temporaries for a second node, and the refusals:
// validation messages, and expansions that stop before anything changes (the IR stays byte-identical).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "blas_fixture.h"
#include "krel/ir/types/pointer.h"
#include "krel/library_nodes/tensor/cast_fill.h"
#include "krel/library_nodes/tensor/cmath_tensor_node.h"
#include "krel/library_nodes/tensor/gelu_node.h"
#include "krel/library_nodes/tensor/tasklet_tensor_node.h"
#include "krel/library_nodes/tensor/unary_ops.h"
#include "krel/serializer/library_node_serializer.h"
#include "tensor_fixture.h"

namespace krel::math::tensor::tensor_testing::unary_expansion {
namespace {

using blas::testing::failure_of;
using cmath::CMathFunction;
using data_flow::TaskletCode;
using krel::testing::LibraryNodeFeed;
using krel::testing::shared_type;
using krel::testing::tensor_view;

// Passed to add_library_node_block for the nodes built here. An expansion may copy it onto what it
// makes, and node_line and body_text show that copy as "@". It has to be non-empty, or the "@"
// marks expected in the tables could not appear.
const DebugInfo kLocated("act.py", "forward", 4, 1, 4, 30);

// Turns a tasklet code into the word used in the expected node lines. The map holds the codes that
// the expected bodies use, so a new case with another code needs an entry here for its line to
// read as a name.
std::string code_name(TaskletCode code) {
    static const std::map<TaskletCode, std::string> names{
        {TaskletCode::assign, "assign"}, {TaskletCode::fp_neg, "fp_neg"}, {TaskletCode::fp_add, "fp_add"},
        {TaskletCode::fp_sub, "fp_sub"}, {TaskletCode::fp_mul, "fp_mul"}, {TaskletCode::fp_div, "fp_div"},
        {TaskletCode::fp_oeq, "fp_oeq"}, {TaskletCode::int_eq, "int_eq"}, {TaskletCode::int_abs, "int_abs"},
    };
    const auto found = names.find(code);
    // A code without an entry prints as its number, so an unexpected tasklet shows up in the
    // failed comparison instead of stopping the test with an exception.
    return found == names.end() ? std::to_string(static_cast<int>(code)) : found->second;
}

// One element's block: every node in the order made (element ids) as a line ("@" marks debug
// information), and every memlet between their positions, "<from>.<connector> -> <to>.<connector>",
// with its subset and, unless it is the scalar element type, " : tensor".
struct BodyText {
    // The index of a line here is the number that the memlet lines use for the node: in "1 ->
    // 3._in2" the memlet runs from nodes[1] to nodes[3].
    std::vector<std::string> nodes;
    // Held in text order, not numeric order: "10 -> 11._in2 @" comes before "2 -> 3._in2 @".
    std::vector<std::string> memlets;
};

// Renders one node by trying the node kinds in turn. Constants are tested before the access
// fallback, so they print their literal text and type and are not taken for buffers.
std::string node_line(const data_flow::DataFlowNode& node) {
    const std::string mark = node.debug_info().has() ? " @" : "";
    if (const auto* tasklet = dynamic_cast<const data_flow::Tasklet*>(&node)) {
        std::string line = "tasklet " + code_name(tasklet->code()) + " " + tasklet->output() + " <-";
        // The inputs keep the tasklet's own order and connector names, so a body that swaps
        // operands or renames a connector gives a different line, as in "tasklet fp_sub _out <- p
        // q @".
        for (const std::string& input : tasklet->inputs()) {
            line += " " + input;
        }
        return line + mark;
    }
    if (const auto* call = dynamic_cast<const cmath::CMathNode*>(&node)) {
        // The name comes with the suffix for the element type: the expected lines have "expf" for
        // Float and "fabs" for Double, so this line also checks which overload was picked.
        return "cmath " + call->name() + mark;
    }
    if (const auto* constant = dynamic_cast<const data_flow::ConstantNode*>(&node)) {
        return "constant " + constant->data() + " : " + constant->type().print() + mark;
    }
    // A cast to a reference throws std::bad_cast on a mismatch, so a node that is none of the four
    // kinds fails the test here and does not get a misleading line.
    const auto& access = dynamic_cast<const data_flow::AccessNode&>(node);
    // rfind with start 0 can match at the front of the string alone, which makes it a prefix test.
    // The leading word "tmp " is what ASecondNodeGetsFreshTemporaries later filters on.
    return (access.data().rfind("tmp_", 0) == 0 ? "tmp " : "access ") + access.data() + mark;
}

// Writes a block as text in three steps: sort the nodes, number them, then name the memlet ends by
// those numbers. The element argument is the scalar type that a memlet may have without getting
// the " : tensor" mark.
BodyText body_text(const scf::Block& block, PrimitiveType element) {
    std::vector<const data_flow::DataFlowNode*> nodes;
    for (const auto& node : block.dataflow().nodes()) {
        nodes.push_back(&node);
    }
    // Sorting by element id makes the order in which the graph hands out its nodes irrelevant. The
    // expected lists depend on this order for the node lines and for the numbers in the memlet
    // lines.
    std::sort(nodes.begin(), nodes.end(),
              [](const auto* a, const auto* b) { return a->element_id() < b->element_id(); });
    BodyText text;
    std::map<const data_flow::DataFlowNode*, std::size_t> position;
    for (const auto* node : nodes) {
        // The size is read before the push, so it is the index the node's line is about to take.
        // The map must be complete before the memlets are walked, because the lookup below uses
        // at().
        position[node] = text.nodes.size();
        text.nodes.push_back(node_line(*node));
    }
    // Names one end of a memlet. Code nodes get a connector after the number, while access nodes
    // and constants are the number alone, which gives lines such as "3._out -> 5".
    const auto end = [&](const data_flow::DataFlowNode& node, const std::string& connector) {
        const bool code = dynamic_cast<const data_flow::CodeNode*>(&node) != nullptr;
        return std::to_string(position.at(&node)) + (code ? "." + connector : "");
    };
    for (const data_flow::Memlet& memlet : block.dataflow().edges()) {
        std::string line =
            end(memlet.src(), memlet.src_conn()) + " -> " + end(memlet.dst(), memlet.dst_conn());
        // Memlets between scalars and temporaries have no subset and so get no brackets. Those
        // that touch a buffer inside the map show the map's index, as in "[_i0]".
        const std::string indices = subset_text(memlet);
        if (!indices.empty()) {
            line += " [" + indices + "]";
        }
        // The test is for anything other than the given scalar type, so a scalar memlet of a
        // different primitive type is marked as well. Callers therefore pass the operand's element
        // type.
        if (!(memlet.base_type() == types::Scalar(element))) {
            line += " : tensor";
        }
        text.memlets.push_back(line + (memlet.debug_info().has() ? " @" : ""));
    }
    // The edges have no order that the tests depend on, so they are sorted here, and the expected
    // lists go through sorted() before the comparison.
    std::sort(text.memlets.begin(), text.memlets.end());
    return text;
}

// The function of the structure and refusal cases: besides the fixture's buffers, Int8, Half, Bool and
// Void ones.
struct Unary : TensorFunction {
    Unary() {
        // These buffers serve cases that need an element type beyond the fixture's own: X8 for the
        // integer abs, H for relu, Z for Bool results and V for the refusal of Void. buffer_for
        // has to name the same four.
        for (const auto& [name, type] :
             std::vector<std::pair<const char*, PrimitiveType>>{{"X8", PrimitiveType::Int8},
                                                                {"H", PrimitiveType::Half},
                                                                {"Z", PrimitiveType::Bool},
                                                                {"V", PrimitiveType::Void}}) {
            builder.add_container(name, types::Pointer(types::Scalar(type)), true);
        }
    }
    // The node over shape {4}, its connectors fed from the buffers in order.
    template <class Node, class... Args>
    Node& node(const std::vector<std::pair<std::string, std::string>>& feeds, PrimitiveType element,
               PrimitiveType target_element, Args&&... args) {
        std::vector<LibraryNodeFeed> made;
        for (std::size_t k = 0; k < feeds.size(); ++k) {
            made.push_back(
                {feeds[k].first, feeds[k].second, tensor_view(k == 0 ? target_element : element, {4})});
        }
        // The remaining arguments are forwarded unchanged after the debug information, so a caller
        // gives them in the order that the node type expects, usually shape, recorded type and
        // implementation.
        return krel::testing::add_library_node_block<Node>(builder, root(), made, kLocated,
                                                           std::forward<Args>(args)...);
    }
};

// Matches the {4} views that the feeds use. The casts into a smaller target keep this shape and
// give the target an extent of 3, which is what sets off the shape refusal.
const std::vector<symbolic::Expression> kShape = extents({4});

// The buffer of Unary that holds the element type.
std::string buffer_for(PrimitiveType type) {
    switch (type) {
    case PrimitiveType::Int8:
        return "X8";
    case PrimitiveType::Half:
        return "H";
    case PrimitiveType::Bool:
        return "Z";
    case PrimitiveType::Void:
        return "V";
    // Types that the fixture already has a buffer for, such as Double, are looked up there, so
    // operand types can be mixed freely by cmath_node and tasklet_node.
    default:
        return buffer_of(type);
    }
}
const auto kImpl = data_flow::ImplementationType_NONE;

// Builds a node that reads and writes one buffer. The expected bodies still hold two access nodes
// for it, the read before the write, so "access F" is listed twice.
template <class Node> ElementWiseDataflowTensorNode& unary(Unary& u, const char* buffer, PrimitiveType type) {
    return u.node<Node>({{"Y", buffer}, {"X", buffer}}, type, type, kShape, PrimitiveType::Void, kImpl);
}

// Builds, expands and prints one node per table row, then compares the text with the row. A change
// to the order in which an expansion creates nodes shifts the numbers in the memlet lines, so both
// lists of a row have to be updated together.
TEST(TensorUnaryExpansion, EachNodeBuildsTheBodyOfItsFormula) {
    using P = PrimitiveType;
    struct Case {
        std::string name;
        PrimitiveType element;  // of the operand
        // Returns a reference to a node owned by the Unary passed in, so it may be used only while
        // that object lives.
        std::function<ElementWiseDataflowTensorNode&(Unary&)> build;
        std::vector<std::string> nodes, memlets;
    };
    // The body of a node that is a single C-math call: the call is node 0, reads node 1 through
    // _in1 and writes node 2. The Int8 abs cannot share it, because its tasklet reads through _in.
    const std::vector<std::string> dense_feeds_one{"0._out -> 2 [_i0] : tensor",
                                                   "1 -> 0._in1 [_i0] : tensor"};
    // Takes the type's text from print() so that the constant lines do not depend on how Float is
    // spelled.
    const std::string f = types::Scalar(P::Float).print();
    // Sigmoid shows how to read a row: node 0 negates the operand, 2 takes its exponential, 5 adds
    // constant 4, and 7 divides constant 4 by that sum, giving 1 / (1 + exp(-x)). Constant 4 feeds
    // both 5 and 7, so it is made once. In the gelu rows node 0 copies the operand into
    // tmp_gelu_x_0, and the later steps read that temporary, so the buffer is read once per
    // element.
    const std::vector<Case> cases{
        {"abs Int8", P::Int8, [](Unary & u) -> auto& {return unary<AbsNode>(u, "X8", P::Int8);
}
, {"tasklet int_abs _out <- _in", "access X8", "access X8"}, {
    "0._out -> 2 [_i0] : tensor", "1 -> 0._in [_i0] : tensor"
}
}  // namespace
, {"abs Double", P::Double, [](Unary& u) -> auto& {return unary<AbsNode>(u, "D", P::Double);
}  // namespace krel::math::tensor::tensor_testing::unary_expansion
, {"cmath fabs @", "access D", "access D"}, dense_feeds_one
}
, {"exp Float", P::Float, [](Unary& u) -> auto& {return unary<ExpNode>(u, "F", P::Float);
}
, {"cmath expf @", "access F", "access F"}, dense_feeds_one
}
, {"sqrt Double", P::Double, [](Unary& u) -> auto& {return unary<SqrtNode>(u, "D", P::Double);
}
, {"cmath sqrt @", "access D", "access D"}, dense_feeds_one
}
, {"tanh Float", P::Float, [](Unary& u) -> auto& {return unary<TanhNode>(u, "F", P::Float);
}
, {"cmath tanhf @", "access F", "access F"}, dense_feeds_one
}
, {"rsqrt Float", P::Float, [](Unary& u) -> auto& {return unary<RsqrtNode>(u, "F", P::Float);
}
, {"cmath sqrtf",
   "tmp tmp_rsqrt_sqrt_0",
   "constant 1.0 : " + f,
   "tasklet fp_div _out <- _in1 _in2",
   "access F",
   "access F"},
{
    "0._out -> 1", "1 -> 3._in2", "2 -> 3._in1", "3._out -> 5 [_i0] : tensor", "4 -> 0._in1 [_i0] : tensor"
}
}
, {"sigmoid Float", P::Float, [](Unary& u) -> auto& {return unary<SigmoidNode>(u, "F", P::Float);
}
,
    {"tasklet fp_neg _out <- _in",
     "tmp tmp_sgmd_ng_0",
     "cmath expf",
     "tmp tmp_sgmd_exp_0",
     "constant 1.0 : " + f,
     "tasklet fp_add _out <- _in1 _in2",
     "tmp tmp_sgmd_add_0",
     "tasklet fp_div _out <- _in1 _in2",
     "access F",
     "access F"},
{
    "0._out -> 1", "1 -> 2._in1", "2._out -> 3", "3 -> 5._in2", "4 -> 5._in1", "4 -> 7._in1", "5._out -> 6",
        "6 -> 7._in2", "7._out -> 9 [_i0] : tensor", "8 -> 0._in [_i0] : tensor"
}
}
, {"relu Half", P::Half, [](Unary& u) -> auto& {return unary<ReLUNode>(u, "H", P::Half);
}
, {"constant 0.0 : " + types::Scalar(P::Half).print(), "cmath fmaxf @", "access H", "access H"}, {
    "0 -> 1._in2", "1._out -> 3 [_i0] : tensor", "2 -> 1._in1 [_i0] : tensor"
}
}
, {"logical_not Int32 into Bool", P::Int32,
   [](Unary& u) -> auto& {return u.node<LogicalNotNode>({{"Y", "Z"}, {"X", "I"}}, P::Int32, P::Bool, kShape,
                                                        P::Void, kImpl);
}
,
    {"constant 0 : " + types::Scalar(P::Int32).print() + " @", "tasklet int_eq _out <- _in0 _in1 @",
     "access I", "access Z"},
{
    "0 -> 1._in1 @", "1._out -> 3 [_i0] : tensor", "2 -> 1._in0 [_i0] : tensor"
}
}
, {"logical_not Float into Bool", P::Float,
   [](Unary& u) -> auto& {return u.node<LogicalNotNode>({{"Y", "Z"}, {"X", "F"}}, P::Float, P::Bool, kShape,
                                                        P::Void, kImpl);
}
, {"constant 0.0 : " + f + " @", "tasklet fp_oeq _out <- _in0 _in1 @", "access F", "access Z"}, {
    "0 -> 1._in1 @", "1._out -> 3 [_i0] : tensor", "2 -> 1._in0 [_i0] : tensor"
}
}
, {"cast Float to Int32", P::Float,
   [](Unary& u) -> auto& {return u.node<CastNode>({{"Y", "I"}, {"X", "F"}}, P::Float, P::Int32, kShape,
                                                  P::Int32, kImpl);
}
, {"tasklet assign _out <- _in", "access F", "access I"}, {
    "0._out -> 2 [_i0] : tensor", "1 -> 0._in [_i0] : tensor"
}
}
, {"fill Float from a literal", P::Float,
   [](Unary& u) -> auto& {return krel::testing::add_library_node_block<FillNode>(
                    u.builder, u.root(),
                    {{"Y", "F", tensor_view(P::Float, {4})},
                     {"X", "2.5", shared_type(types::Scalar(P::Float)), true}},
                    kLocated, kShape, P::Void, kImpl);
}
, {"tasklet assign _out <- _in", "constant 2.5 : " + f, "access F"}, {
    "0._out -> 2 [_i0] : tensor", "1 -> 0._in"
}
}
, {"gelu exact Float", P::Float,
   [](Unary& u) -> auto& {return u.node<GELUNode>({{"Y", "F"}, {"X", "F"}}, P::Float, P::Float, kShape, false,
                                                  P::Void, kImpl);
}
,
    {"tasklet assign _out <- _in @",
     "tmp tmp_gelu_x_0",
     "constant 0.70710678118654752440 : " + f + " @",
     "tasklet fp_mul _out <- _in1 _in2 @",
     "tmp tmp_gelu_div1_0",
     "cmath erff @",
     "tmp tmp_gelu_erf_0",
     "constant 1.0 : " + f + " @",
     "tasklet fp_add _out <- _in1 _in2 @",
     "tmp tmp_gelu_add_0",
     "constant 0.5 : " + f + " @",
     "tasklet fp_mul _out <- _in1 _in2 @",
     "tmp tmp_gelu_div2_0",
     "tasklet fp_mul _out <- _in1 _in2 @",
     "access F",
     "access F"},
{
    "0._out -> 1 @", "1 -> 11._in1 @", "1 -> 3._in1 @", "10 -> 11._in2 @", "11._out -> 12 @",
        "12 -> 13._in1 @", "13._out -> 15 [_i0] : tensor", "14 -> 0._in [_i0] : tensor", "2 -> 3._in2 @",
        "3._out -> 4 @", "4 -> 5._in1 @", "5._out -> 6 @", "6 -> 8._in2 @", "7 -> 8._in1 @", "8._out -> 9 @",
        "9 -> 13._in2 @"
}
}
, {"gelu tanh Float", P::Float,
   [](Unary& u) -> auto& {return u.node<GELUNode>({{"Y", "F"}, {"X", "F"}}, P::Float, P::Float, kShape, true,
                                                  P::Void, kImpl);
}
,
    {"tasklet assign _out <- _in @",
     "tmp tmp_gelu_x_0",
     "constant 0.044715 : " + f + " @",
     "tasklet fp_mul _out <- _in1 _in2 @",
     "tmp tmp_gelu_mul1_0",
     "tasklet fp_mul _out <- _in1 _in2 @",
     "tmp tmp_gelu_mul2_0",
     "tasklet fp_mul _out <- _in1 _in2 @",
     "tmp tmp_gelu_mul3_0",
     "tasklet fp_add _out <- _in1 _in2 @",
     "tmp tmp_gelu_add1_0",
     "constant 0.797884560802865 : " + f + " @",
     "tasklet fp_mul _out <- _in1 _in2 @",
     "tmp tmp_gelu_mul4_0",
     "cmath tanhf @",
     "tmp tmp_gelu_tanh_0",
     "constant 1.0 : " + f + " @",
     "tasklet fp_add _out <- _in1 _in2 @",
     "tmp tmp_gelu_add2_0",
     "constant 0.5 : " + f + " @",
     "tasklet fp_mul _out <- _in1 _in2 @",
     "tmp tmp_gelu_div_0",
     "tasklet fp_mul _out <- _in1 _in2 @",
     "access F",
     "access F"},
    sorted({"0._out -> 1 @",
            "2 -> 3._in1 @",
            "1 -> 3._in2 @",
            "3._out -> 4 @",
            "1 -> 5._in1 @",
            "1 -> 5._in2 @",
            "5._out -> 6 @",
            "4 -> 7._in1 @",
            "6 -> 7._in2 @",
            "7._out -> 8 @",
            "1 -> 9._in1 @",
            "8 -> 9._in2 @",
            "9._out -> 10 @",
            "11 -> 12._in1 @",
            "10 -> 12._in2 @",
            "12._out -> 13 @",
            "13 -> 14._in1 @",
            "14._out -> 15 @",
            "16 -> 17._in1 @",
            "15 -> 17._in2 @",
            "17._out -> 18 @",
            "1 -> 20._in1 @",
            "19 -> 20._in2 @",
            "20._out -> 21 @",
            "21 -> 22._in1 @",
            "18 -> 22._in2 @",
            "22._out -> 24 [_i0] : tensor",
            "23 -> 0._in [_i0] : tensor"})
}
, {"cmath atan2 Double", P::Double,
   [](Unary& u) -> auto& {return u.node<CMathTensorNode>(
                    {{"_out", "D"}, {"_in1", "D"}, {"_in2", "D"}}, P::Double, P::Double, CMathFunction::atan2,
                    "_out", std::vector<std::string>{"_in1", "_in2"}, kShape, P::Void, kImpl);
}
, {"cmath atan2 @", "access D", "access D"}, {
    "0._out -> 2 [_i0] : tensor", "1 -> 0._in1 [_i0] : tensor", "1 -> 0._in2 [_i0] : tensor"
}
}
, {"tasklet fp_sub on connectors p and q", P::Double,
   [](Unary& u) -> auto& {return u.node<TaskletTensorNode>(
                    {{"r", "D"}, {"p", "D"}, {"q", "D"}}, P::Double, P::Double, TaskletCode::fp_sub, "r",
                    std::vector<std::string>{"p", "q"}, kShape, P::Void, kImpl);
}
, {"tasklet fp_sub _out <- p q @", "access D", "access D"}, {
    "0._out -> 2 [_i0] : tensor", "1 -> 0.p [_i0] : tensor", "1 -> 0.q [_i0] : tensor"
}
}
,
}
;
for (const Case& c : cases) {
    // A new function for each row keeps the temporaries' suffix at _0, which the expected names
    // contain, and stops one row's expansion from affecting the next.
    Unary u;
    ElementWiseDataflowTensorNode& node = c.build(u);
    // Checks the function before expansion, so an ill-formed input is reported here and not as a
    // failure of the expansion.
    u.function().validate();
    // The fatal form leaves the whole test, so later rows do not run after a failed expansion. The
    // value true means the node was expanded; the refusal test expects an empty optional for a
    // node that stays.
    ASSERT_EQ(expand(u, node), std::optional<bool>(true)) << c.name;
    const Nest nest = nest_of(u, 0);
    // The shape has one dimension, so one map is expected, and its index is the _i0 seen in the
    // subsets.
    ASSERT_EQ(nest.maps.size(), 1u) << c.name;
    // Has to be fatal, because the body is dereferenced just below.
    ASSERT_NE(nest.body, nullptr) << c.name;
    // Passes the operand's type, not the result's: for logical_not of Int32 into Bool, the memlet
    // from the Int32 constant is then the unmarked one.
    const BodyText text = body_text(*nest.body, c.element);
    // Non-fatal, like the memlet check after it, so a mismatch reports both lists and the loop
    // goes on to the next row.
    EXPECT_EQ(text.nodes, c.nodes) << c.name;
    EXPECT_EQ(text.memlets, sorted(c.memlets)) << c.name;
    // Validates again, since a body can match the expected text and still leave the function
    // invalid, for example through a badly declared temporary.
    u.function().validate();
}
}

TEST(TensorUnaryExpansion, ASecondNodeGetsFreshTemporaries) {
    Unary u;
    std::vector<ElementWiseDataflowTensorNode*> nodes;
    // Creates sigmoid, gelu, sigmoid, gelu, so indices 2 and 3 are the second node of each kind.
    for (int k = 0; k < 2; ++k) {
        nodes.push_back(&unary<SigmoidNode>(u, "F", PrimitiveType::Float));
        nodes.push_back(&u.node<GELUNode>({{"Y", "D"}, {"X", "D"}}, PrimitiveType::Double,
                                          PrimitiveType::Double, kShape, true, PrimitiveType::Void, kImpl));
    }
    // Expansion starts after the four nodes exist, so expanding one must leave the stored pointers
    // to the others valid.
    for (auto* node : nodes) {
        ASSERT_EQ(expand(u, *node), std::optional<bool>(true));
    }
    std::vector<std::string> second;
    for (const std::size_t k : {2u, 3u}) {
        // The range binds to a member of the returned BodyText, which keeps that temporary alive
        // for the loop. Float is passed for the Double gelu too; it affects nothing but the marks
        // on memlets, and these are not read here.
        for (const std::string& line : body_text(*nest_of(u, k).body, PrimitiveType::Float).nodes) {
            if (line.rfind("tmp ", 0) == 0) {
                // Drops the four characters of "tmp ". A debug mark would stay at the end of the
                // name, so the comparison below also requires that the temporaries carry none.
                second.push_back(line.substr(4));
            }
        }
    }
    // The suffix is counted per name and not per function: although the first pair already made
    // twelve temporaries, each of these ends in _1.
    EXPECT_EQ(second, (std::vector<std::string>{"tmp_sgmd_ng_1", "tmp_sgmd_exp_1", "tmp_sgmd_add_1",
                                                "tmp_gelu_x_1", "tmp_gelu_mul1_1", "tmp_gelu_mul2_1",
                                                "tmp_gelu_mul3_1", "tmp_gelu_add1_1", "tmp_gelu_mul4_1",
                                                "tmp_gelu_tanh_1", "tmp_gelu_add2_1", "tmp_gelu_div_1"}));
    // Checks one name as a sample: an expansion's temporaries must be transients of the function.
    EXPECT_TRUE(u.function().is_transient("tmp_gelu_tanh_1"));
    u.function().validate();
}

// Where a refusal comes from: validation, or an expansion that must leave the IR as it was.
enum class Step { validate, expand };

// Runs each row either through the node's own validation or through its expansion. The two are
// separate because they can disagree: elu validates but refuses to expand, and atan2 with one
// operand fails validation but is left in place by the expansion without an error.
TEST(TensorUnaryRefusals, BadNodesAreRefusedWithTheirMessagesAndExpansionsChangeNothing) {
    // Comes before the loop because document_of turns the function into text while the library
    // node is still in it.
    serializer::register_default_serializers();
    using P = PrimitiveType;
    struct Case {
        std::string name;
        std::function<ElementWiseDataflowTensorNode&(Unary&)> build;
        // Picks which of the two calls the row makes. Several builders appear in two rows, one for
        // each step.
        Step step;
        // The start of the message ("{id}" stands for the node's element id); empty: validation passes
        // or the node stays without an error.
        std::string message;
    };
    // Feeds a connector from a scalar container instead of a tensor view, which is what alpha,
    // beta and the input of a fill take.
    const auto scalar_feed = [](const char* connector, const char* data, P type) {
        return LibraryNodeFeed{connector, data, shared_type(types::Scalar(type))};
    };
    // Connects Y and X but not alpha. Validation accepts that for elu, while LeakyReLUNode is
    // refused when its alpha is missing.
    const auto elu = [](Unary& u) -> ElementWiseDataflowTensorNode& {
        return unary<EluNode>(u, "F", P::Float);
    };
    // Y is a scalar feed here, because validation of this node refuses a tensor on Y, as the row
    // "hard sigmoid with a tensor Y" shows.
    const auto hard_sigmoid = [&](Unary& u) -> ElementWiseDataflowTensorNode& {
        return krel::testing::add_library_node_block<HardSigmoidNode>(u.builder, u.root(),
                                                                      {{"X", "F", tensor_view(P::Float, {4})},
                                                                       scalar_feed("Y", "sf", P::Float),
                                                                       scalar_feed("alpha", "tf", P::Float),
                                                                       scalar_feed("beta", "tf", P::Float)},
                                                                      kLocated, kShape, P::Void, kImpl);
    };
    const auto leaky = [&](Unary& u) -> ElementWiseDataflowTensorNode& {
        return krel::testing::add_library_node_block<LeakyReLUNode>(u.builder, u.root(),
                                                                    {{"X", "F", tensor_view(P::Float, {4})},
                                                                     {"Y", "F", tensor_view(P::Float, {4})},
                                                                     scalar_feed("alpha", "sf", P::Float)},
                                                                    kLocated, kShape, P::Void, kImpl);
    };
    // Varies the recorded type, the target buffer with its type, and the target's extent; the
    // operand stays a Float tensor of 4. A recorded type of Void turns off the comparison with the
    // target, so a cast into Double passes.
    const auto cast = [](P quantization, const char* target, P target_type, long extent) {
        // Captures by value, since the builder is called long after the factory's parameters are
        // gone. The two factories below do the same.
        return [=](Unary& u) -> ElementWiseDataflowTensorNode& {
            return krel::testing::add_library_node_block<CastNode>(
                u.builder, u.root(),
                {{"Y", target, tensor_view(target_type, {extent})}, {"X", "F", tensor_view(P::Float, {4})}},
                kLocated, kShape, quantization, kImpl);
        };
    };
    const auto fill_from_tensor = [](Unary& u) -> ElementWiseDataflowTensorNode& {
        return u.node<FillNode>({{"Y", "F"}, {"X", "F"}}, P::Float, P::Float, kShape, P::Void, kImpl);
    };
    // Makes a C-math node with a chosen number of operands, which may differ from what the
    // function takes. The first operand and the result are Double and the rest have the type
    // second, so (hypot, 2, Float) gives the mix of Double and Float that the expansion refuses.
    const auto cmath_node = [](CMathFunction function, std::size_t operands, P second = P::Double) {
        return [=](Unary& u) -> ElementWiseDataflowTensorNode& {
            std::vector<LibraryNodeFeed> feeds{{"_out", "D", tensor_view(P::Double, {4})}};
            std::vector<std::string> names;
            for (std::size_t k = 1; k <= operands; ++k) {
                names.push_back("_in" + std::to_string(k));
                const P type = k == 1 ? P::Double : second;
                feeds.push_back({names.back(), buffer_for(type), tensor_view(type, {4})});
            }
            return krel::testing::add_library_node_block<CMathTensorNode>(
                u.builder, u.root(), feeds, kLocated, function, "_out", names, kShape, P::Void, kImpl);
        };
    };
    // The length of operand_types sets the number of operands, so two entries for fp_fma give
    // "Expected 3, got 2". The result stays Double even for integer codes, and int_add of Int32
    // and Bool still validates: the check looks at the inputs.
    const auto tasklet_node = [](TaskletCode code, std::vector<P> operand_types) {
        return [=](Unary& u) -> ElementWiseDataflowTensorNode& {
            std::vector<LibraryNodeFeed> feeds{{"_out", "D", tensor_view(P::Double, {4})}};
            std::vector<std::string> names;
            for (std::size_t k = 0; k < operand_types.size(); ++k) {
                names.push_back("_in" + std::to_string(k + 1));
                feeds.push_back(
                    {names.back(), buffer_for(operand_types[k]), tensor_view(operand_types[k], {4})});
            }
            return krel::testing::add_library_node_block<TaskletTensorNode>(
                u.builder, u.root(), feeds, kLocated, code, "_out", names, kShape, P::Void, kImpl);
        };
    };
    // The common end of the frexp and modf messages; the rows put the node type and the function
    // name in front.
    const std::string pointer_refusal =
        " is not supported: its second argument is a pointer that the call writes through, and a C-math node "
        "passes values only";
    // Messages are compared as prefixes, so a row may stop before a part that varies, as the
    // second "fill from a tensor" row does. The tasklet rows also settle how Bool counts: int_add
    // accepts it as an integer, and fp_add refuses it as one.
    const std::vector<Case> cases{{"elu without alpha", elu, Step::validate, ""},
                                  {"elu", elu, Step::expand, "Elu: untested expand"},
                                  {"erf", [](Unary & u) -> auto& {return unary<ErfNode>(u, "F", P::Float);
}
, Step::expand, "Erf: untested expand"
}
, {"hard sigmoid", hard_sigmoid, Step::validate, ""},
    {"hard sigmoid", hard_sigmoid, Step::expand, "Hardsigmoid: untested expand"},
    {"hard sigmoid with a tensor Y",
     [](Unary& u) -> auto& {
                      return u.node<HardSigmoidNode>({{"X", "F"}, {"Y", "F"}, {"alpha", "F"}, {"beta", "F"}},
                                                     P::Float, P::Float, kShape, P::Void, kImpl);
}
, Step::validate, "On libNode #{id}: input Y is not scalar"
}
, {"leaky relu", leaky, Step::expand, "LeakyReLUNode: untested expand"},
    {"leaky relu without alpha",
     [](Unary& u) -> auto& {return u.node<LeakyReLUNode>({{"X", "F"}, {"Y", "F"}}, P::Float, P::Float, kShape,
                                                         P::Void, kImpl);
}
, Step::validate, "On libNode #{id}: input alpha is not connected"
}
, {"exp of Int32", [](Unary& u) -> auto& {return unary<ExpNode>(u, "I", P::Int32);
}
, Step::validate, "TensorNode: This operation does not support integer types. Found type: Int32"
}
, {"exp of Float into Bool",
   [](Unary& u) -> auto& {return u.node<ExpNode>({{"Y", "Z"}, {"X", "F"}}, P::Float, P::Bool, kShape, P::Void,
                                                 kImpl);
}
, Step::validate, "TensorNode: All input memlets must have the same primitive type. Found Bool and Float"
}
, {"logical_not of Float into Bool",
   [](Unary& u) -> auto& {return u.node<LogicalNotNode>({{"Y", "Z"}, {"X", "F"}}, P::Float, P::Bool, kShape,
                                                        P::Void, kImpl);
}
, Step::validate, ""
}
, {"logical_not of Void",
   [](Unary& u) -> auto& {return u.node<LogicalNotNode>({{"Y", "Z"}, {"X", "V"}}, P::Void, P::Bool, kShape,
                                                        P::Void, kImpl);
}
, Step::expand, "LogicalNotNode: Unsupported expected type for expand_operation_dataflow: Void"
}
, {"logical_not into Float",
   [](Unary& u) -> auto& {return u.node<LogicalNotNode>({{"Y", "F"}, {"X", "F"}}, P::Float, P::Float, kShape,
                                                        P::Void, kImpl);
}
, Step::expand, "On libNode #{id}: the result is provided as Bool but the target requires Float"
}
, {"cast without a recorded type into Double", cast(P::Void, "D", P::Double, 4), Step::validate, ""},
    {"cast without a target",
     [](Unary& u) -> auto& {return krel::testing::add_library_node_block<CastNode>(
                      u.builder, u.root(), {{"X", "F", tensor_view(P::Float, {4})}}, kLocated, kShape,
                      P::Int32, kImpl);
}
, Step::validate, "CastNode # {id}: result tensor is not connected"
}
,
    {"cast into the wrong type", cast(P::Double, "I", P::Int32, 4), Step::validate,
     "CastNode #{id}: result tensor has wrong primitive type. Expected Double, got Int32"},
    {"cast into the wrong type", cast(P::Double, "I", P::Int32, 4), Step::expand,
     "On libNode #{id}: the result is provided as Double but the target requires Int32"},
    {"cast into a smaller target", cast(P::Int32, "I", P::Int32, 3), Step::validate,
     "On libNode #{id}: output tensor tensor shape must match shape: Given: 3 Expected shape: 4"},
    {"cast into a smaller target", cast(P::Void, "I", P::Int32, 3), Step::expand,
     "On libNode #{id}: output tensor tensor shape must match shape: Given: 3 Expected shape: 4"},
    {"fill from a tensor", fill_from_tensor, Step::validate,
     "FillNode: Input memlet must be of scalar type. Found type: " + tensor_view(P::Float, {4})->print()},
    {"fill from a tensor", fill_from_tensor, Step::expand,
     "FillNode: Input memlet must be of scalar type. Found type: "},
    {"fill of Float from a Double scalar",
     [&](Unary& u) -> auto& {return krel::testing::add_library_node_block<FillNode>(
                       u.builder, u.root(),
                       {{"Y", "F", tensor_view(P::Float, {4})}, scalar_feed("X", "sd", P::Double)}, kLocated,
                       kShape, P::Void, kImpl);
}
, Step::expand, "On libNode #{id}: the result is provided as Double but the target requires Float"
}
,
    {"cmath frexp", cmath_node(CMathFunction::frexp, 2), Step::validate,
     "CMathTensorNode: frexp" + pointer_refusal},
    {"cmath modf", cmath_node(CMathFunction::modf, 2), Step::validate,
     "CMathTensorNode: modf" + pointer_refusal},
    {"cmath modf", cmath_node(CMathFunction::modf, 2), Step::expand,
     "CMathTensorNode: modf" + pointer_refusal},
    {"cmath atan2 of one operand", cmath_node(CMathFunction::atan2, 1), Step::validate,
     "CMathTensorNode (Code: atan2): Invalid number of inputs. Expected 2, got 1"},
    {"cmath atan2 of one operand", cmath_node(CMathFunction::atan2, 1), Step::expand, ""},
    {"cmath fma of two operands", cmath_node(CMathFunction::fma, 2), Step::validate,
     "CMathTensorNode (Code: fma): Invalid number of inputs. Expected 3, got 2"},
    {"cmath fma of three operands", cmath_node(CMathFunction::fma, 3), Step::validate, ""},
    {"cmath sin into Int32 has no type check of its own",
     [](Unary& u) -> auto& {return u.node<CMathTensorNode>(
                      {{"_out", "I"}, {"_in", "I"}}, P::Int32, P::Int32, CMathFunction::sin, "_out",
                      std::vector<std::string>{"_in"}, kShape, P::Void, kImpl);
}
, Step::validate, ""
}
, {"cmath sin of Int32",
   [](Unary& u) -> auto& {return u.node<CMathTensorNode>(
                    {{"_out", "I"}, {"_in", "I"}}, P::Int32, P::Int32, CMathFunction::sin, "_out",
                    std::vector<std::string>{"_in"}, kShape, P::Void, kImpl);
}
, Step::expand, "On libNode #{id}: sin takes floating-point operands, not Int32"
}
,
    {"cmath hypot of Double and Float", cmath_node(CMathFunction::hypot, 2, P::Float), Step::expand,
     "On libNode #{id}: hypot takes operands of one type, got Double and Float"},
    {"tasklet fp_fma of two operands", tasklet_node(TaskletCode::fp_fma, {P::Double, P::Double}),
     Step::validate, "TaskletTensorNode #{id}: (Code: 7): Invalid number of inputs. Expected 3, got 2"},
    {"tasklet fp_fma of two operands", tasklet_node(TaskletCode::fp_fma, {P::Double, P::Double}),
     Step::expand, ""},
    {"tasklet int_add of Float", tasklet_node(TaskletCode::int_add, {P::Float, P::Int32}), Step::validate,
     "TaskletTensorNode #{id}: (Code: 22): Integer operation with non-integer input type"},
    {"tasklet int_add of Float", tasklet_node(TaskletCode::int_add, {P::Float, P::Int32}), Step::expand,
     "TaskletTensorNode #{id}: (Code: 22): Integer operation with non-integer input type"},
    {"tasklet int_add of Int32 and Bool", tasklet_node(TaskletCode::int_add, {P::Int32, P::Bool}),
     Step::validate, ""},
    {"tasklet fp_add of Int32", tasklet_node(TaskletCode::fp_add, {P::Double, P::Int32}), Step::validate,
     "TaskletTensorNode #{id}: (Code: 2): Floating point operation with integer input type"},
    {"tasklet fp_add of Bool", tasklet_node(TaskletCode::fp_add, {P::Bool, P::Double}), Step::validate,
     "TaskletTensorNode #{id}: (Code: 2): Floating point operation with integer input type"},
    {"tasklet assign of Int32", tasklet_node(TaskletCode::assign, {P::Int32}), Step::validate, ""},
    {"tasklet code 60", tasklet_node(static_cast<TaskletCode>(60), {P::Double}), Step::validate,
     "Invalid tasklet code"},
    {"tasklet code 60", tasklet_node(static_cast<TaskletCode>(60), {P::Double}), Step::expand,
     "Invalid tasklet code"},
}
;
for (const Case& c : cases) {
    // Names repeat between the two steps, so the step is added to tell the rows apart in a
    // failure.
    const std::string label = c.name + (c.step == Step::expand ? " (expand)" : " (validate)");
    Unary u;
    ElementWiseDataflowTensorNode& node = c.build(u);
    std::string expected = c.message;
    // The element id is known only once the node is built, so the placeholder is filled in here.
    // With id 7, "On libNode #{id}: sin" becomes "On libNode #7: sin". The search restarts at the
    // front each time and ends because digits cannot form a new placeholder.
    for (std::size_t at = expected.find("{id}"); at != std::string::npos; at = expected.find("{id}")) {
        expected.replace(at, 4, std::to_string(node.element_id()));
    }
    if (c.step == Step::validate) {
        // Validates the node alone, not the whole function, so the message comes from the node's
        // own checks.
        const std::string message = failure_of([&] { node.validate(u.function()); });
        EXPECT_EQ(message.substr(0, expected.size()), expected) << label << ": " << message;
        // Needed beside the prefix check: with an empty expected text that check compares two
        // empty strings and would pass for whatever message came back.
        EXPECT_EQ(message.empty(), expected.empty()) << label << ": " << message;
        continue;
    }
    // Taken after the build and before the expansion, so it contains the library node and its
    // feeds but nothing that the expansion adds.
    const std::string before = document_of(u);
    // Declared outside the lambda so that the return value outlives the call. It stays empty if
    // expand throws.
    std::optional<bool> result;
    const std::string message = failure_of([&] { result = expand(u, node); });
    EXPECT_EQ(message.substr(0, expected.size()), expected) << label << ": " << message;
    EXPECT_EQ(message.empty(), expected.empty()) << label << ": " << message;
    // Checked only for rows without an error, where the empty optional is what shows that the node
    // was left in place. After an exception it would be empty anyway and prove nothing.
    if (expected.empty()) {
        EXPECT_EQ(result, std::nullopt) << label;
    }
    // Holds for refusals by exception and for quiet ones alike: an expansion has to finish its
    // checks before it adds a container, map or block, or the two texts differ.
    EXPECT_EQ(document_of(u), before) << label;
}
}

}  // namespace
}  // namespace krel::math::tensor::tensor_testing::unary_expansion
