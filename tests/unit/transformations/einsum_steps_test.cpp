// The three einsum steps on small blocks: EinsumLift on each accumulating shape and on what does not
// accumulate, EinsumExtend folding products and keeping products that something else can see, and
// EinsumPromotion absorbing loops or refusing those a dimension cannot express (bounds, strides, shapes,
// recurrences, exit values, headers the body changes). Every refusal leaves the function's JSON as it
// was; the flat descriptions are read back, bad ones refused, and each step replays on a clone.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "einsum_steps_kit.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/constant_node.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/structured/while.h"
#include "krel/serializer/library_node_serializer.h"
#include "krel/symbolic/conjunctive_normal_form.h"
#include "krel/testing/loop_nest_corpus.h"
#include "krel/testing/tasklet_blocks.h"
#include "krel/transformations/einsum_description.h"
#include "krel/transformations/transformation_exceptions.h"
#include "loop_fixture.h"

namespace krel::transformations::testing::einsum_step_checks {
namespace {

using data_flow::TaskletCode;
using krel::testing::add_computation;
using krel::testing::add_tasklet_between;
using math::tensor::EinsumNode;
using Sources = std::vector<std::pair<std::string, std::string>>;

// f(N, M, A, B, C, out, I, s): double pointers, an int64 pointer I and a double argument s; the transient
// doubles t, u and the int64 locals i, j, k, w.
class EinsumProgram {
public:
    // Containers added with true are arguments of the function; the others are transient locals.
    // The difference matters to EinsumExtend, which folds a product held in t but not one held in
    // the argument s.
    EinsumProgram() : builder_("f", FunctionType_CPU) {
        // The JSON of a function with einsum nodes needs the einsum serializer.
        serializer::register_default_serializers();
        for (const char* name : {"N", "M"}) {
            builder_.add_container(name, kIndex, true);
        }
        for (const char* name : {"A", "B", "C", "out"}) {
            builder_.add_container(name, types::Pointer(kReal), true);
        }
        builder_.add_container("I", types::Pointer(kIndex), true);
        builder_.add_container("s", kReal, true);
        for (const char* name : {"t", "u"}) {
            builder_.add_container(name, kReal);
        }
        for (const char* name : {"i", "j", "k", "w"}) {
            builder_.add_container(name, kIndex);
        }
        // The manager is created last, when the function already has its containers.
        manager_ = std::make_unique<analysis::AnalysisManager>(builder_.subject());
    }

    builder::StructuredKRELBuilder& b() { return builder_; }
    analysis::AnalysisManager& manager() { return *manager_; }
    scf::Sequence& root() { return builder_.subject().root(); }
    // A text snapshot of the whole function. The refusal tests take it before and after an
    // attempt, so that even a partial change shows up as a difference.
    std::string json() { return krel::testing::loop_nests::corpus_json(builder_.subject()); }

    // An empty update stands for a step of one: loop(root, "i", "i < N") builds i = 0; i < N; i +
    // 1. The start comes last in the parameter list because few tests change it.
    scf::For& loop(scf::Sequence& parent, const std::string& var, const std::string& condition,
                   const std::string& update = "", const std::string& init = "0") {
        return builder_.add_for(parent, sym::symbol(var), cond(condition), e(init),
                                e(update.empty() ? var + " + 1" : update));
    }

    // Takes the first tasklet, so the block must hold one. Where a block has several, the tests
    // choose by element id or keep the reference they got when building it.
    data_flow::Tasklet& tasklet_of(scf::Block& block) { return **block.dataflow().tasklets().begin(); }

    // The lifted node of a one-tasklet block.
    EinsumNode& lift(scf::Block& block) {
        // Once apply has run, the tasklet is no longer in the block, so the result is looked up
        // through the block and not through the tasklet.
        EinsumLift lift(tasklet_of(block));
        EXPECT_TRUE(lift.can_be_applied(builder_, *manager_));
        lift.apply(builder_, *manager_);
        return einsum_of(block);
    }

    // Takes the first library node of the block, which must exist. The cast is to a reference, so
    // a library node of another kind raises std::bad_cast instead of giving a null pointer.
    static EinsumNode& einsum_of(scf::Block& block) {
        return dynamic_cast<EinsumNode&>(**block.dataflow().library_nodes().begin());
    }

private:
    builder::StructuredKRELBuilder builder_;
    // Declared after builder_ and therefore destroyed before it, since it analyses the function
    // that builder_ holds.
    std::unique_ptr<analysis::AnalysisManager> manager_;
};

// No indices give "[]", the form of a scalar, and two give "[i,j]". The text follows the printer's
// own term order, so an index written as "i + 1" is expected as "1 + i".
std::string texts(const std::vector<sym::Expression>& indices) {
    std::string text;
    for (const sym::Expression& index : indices) {
        text += (text.empty() ? "" : ",") + index->__str__();
    }
    return "[" + text + "]";
}

// "connector[indices] <- container" per input, in order.
std::string einsum_inputs(const EinsumNode& node) {
    std::string text;
    const data_flow::DataFlowGraph& graph = node.get_parent();
    for (std::size_t k = 0; k < node.inputs().size(); ++k) {
        // The question mark stays when no memlet arrives at the connector, so a lost edge is
        // visible in the compared text.
        std::string source = "?";
        for (const data_flow::Memlet& memlet : graph.in_edges(node)) {
            if (memlet.dst_conn() == node.input(k)) {
                // For a constant, data() is its literal text, which is why expected strings
                // contain parts such as "<- -1.0" and "<- 2.0".
                source = static_cast<const data_flow::AccessNode&>(memlet.src()).data();
                // An einsum node carries the indices itself, so its memlets should have no subset.
                // One that does adds words that no expected string contains, and the comparison
                // fails.
                if (!memlet.subset().empty()) {
                    source += " with a subset";
                }
            }
        }
        text += (text.empty() ? "" : "; ") + node.input(k) + texts(node.in_indices(k)) + " <- " + source;
    }
    return text;
}

// Access nodes, tasklets and library nodes count alike, so an access node left behind by a
// transformation raises the number.
std::size_t node_count(scf::Block& block) {
    std::size_t count = 0;
    for ([[maybe_unused]] const data_flow::DataFlowNode& node : block.dataflow().nodes()) {
        ++count;
    }
    return count;
}

// An einsum node built by hand in the block: out[out_index] += input[in_index] over dims, the input read
// through the access node given.
EinsumNode& hand_einsum(EinsumProgram& p, scf::Block& block, data_flow::AccessNode& input,
                        const std::vector<math::tensor::EinsumDimension>& dims, const std::string& in_index,
                        const std::string& out_index) {
    // Empty text means no index, hence a scalar; other text becomes exactly one index. Commas are
    // not split, so operands with several indices cannot be built with this helper.
    const auto indices = [](const std::string& text) {
        return text.empty() ? std::vector<sym::Expression>{} : std::vector<sym::Expression>{e(text)};
    };
    auto& node = p.b().add_library_node<EinsumNode>(
        block, DebugInfo(), std::vector<std::string>{"x"}, dims, indices(out_index),
        std::vector<std::vector<sym::Expression>>{indices(in_index)}, false);
    const StructuredKREL& f = p.b().subject();
    // The memlets have empty subsets and carry the container's whole type, because the element is
    // chosen by the indices stored in the node.
    p.b().add_memlet(block, input, "void", node, "x", {}, f.type(input.data()));
    // The accumulator is read and written through two access nodes for out, joined to the input
    // and the output connector of the same name. Both edges are needed to express out += ... in
    // the graph.
    p.b().add_memlet(block, p.b().add_access(block, "out"), "void", node, EinsumNode::accumulator, {},
                     f.type("out"));
    p.b().add_memlet(block, node, EinsumNode::accumulator, p.b().add_access(block, "out"), "void", {},
                     f.type("out"));
    return node;
}

// Copies the block's tasklets into a vector, the form by_element_id can sort.
std::vector<data_flow::Tasklet*> tasklets_of(scf::Block& block) {
    const auto tasklets = block.dataflow().tasklets();
    return {tasklets.begin(), tasklets.end()};
}

// ---- EinsumLift ----

struct LiftCase {
    // Serves both the accepted and the refused shapes. The refused cases leave inputs empty
    // because their test does not compare it.
    const char* name;
    TaskletCode code;
    Sources sources;
    const char* inputs;
};

TEST(EinsumLift, EachAccumulatingShapeBecomesAnEinsumNodeWithoutDimensions) {
    // The operand that matches the target element moves to __einsum_out, and the others keep the
    // connector they had on the tasklet. With the accumulator first the remaining input is in1,
    // with the accumulator second it is in0. When both operands are out[i], the first is taken as
    // the accumulator and the second stays as an ordinary input.
    const std::vector<LiftCase> cases{
        {"add, accumulator first",
         TaskletCode::fp_add,
         {{"out", "i"}, {"A", "i + 1"}},
         "in1[1 + i] <- A; __einsum_out[i] <- out"},
        {"add, accumulator second",
         TaskletCode::fp_add,
         {{"A", "2*i"}, {"out", "i"}},
         "in0[2*i] <- A; __einsum_out[i] <- out"},
        {"add of the accumulator to itself",
         TaskletCode::fp_add,
         {{"out", "i"}, {"out", "i"}},
         "in1[i] <- out; __einsum_out[i] <- out"},
        {"fused multiply-add",
         TaskletCode::fp_fma,
         {{"A", "i"}, {"B", "N - i"}, {"out", "i"}},
         "in0[i] <- A; in1[N - i] <- B; __einsum_out[i] <- out"},
        {"subtraction",
         TaskletCode::fp_sub,
         {{"out", "i"}, {"A", "i"}},
         "in1[i] <- A; __einsum_const[] <- -1.0; __einsum_out[i] <- out"},
    };
    for (const LiftCase& c : cases) {
        SCOPED_TRACE(c.name);
        EinsumProgram p;
        scf::Block& block = add_computation(p.b(), p.root(), c.code, "out", "i", c.sources);
        EinsumNode& node = p.lift(block);
        // A freshly lifted node updates a single element per execution. Dimensions come only with
        // promotion, while the surrounding loops still do the iterating here.
        EXPECT_TRUE(node.dims().empty());
        EXPECT_EQ(texts(node.out_indices()), "[i]");
        EXPECT_EQ(einsum_inputs(node), c.inputs);
        EXPECT_TRUE(block.dataflow().tasklets().empty());
        // The target index has moved into out_indices, so the outgoing memlet must no longer carry
        // it as a subset.
        for (const data_flow::Memlet& memlet : block.dataflow().out_edges(node)) {
            EXPECT_TRUE(memlet.subset().empty());
            EXPECT_EQ(static_cast<const data_flow::AccessNode&>(memlet.dst()).data(), "out");
        }
        // out - A is expressed as out + A * -1.0, which needs a constant as an extra factor. Its
        // type is checked in two places, on the constant node and on the memlet, and is Float in
        // both although the operands are doubles; -1.0 is exact in either type.
        if (c.code == TaskletCode::fp_sub) {
            for (const data_flow::Memlet& memlet : block.dataflow().in_edges(node)) {
                if (memlet.dst_conn() == "__einsum_const") {
                    const auto& constant = dynamic_cast<const data_flow::ConstantNode&>(memlet.src());
                    EXPECT_EQ(constant.type().primitive_type(), types::PrimitiveType::Float);
                    EXPECT_EQ(memlet.base_type().primitive_type(), types::PrimitiveType::Float);
                }
            }
        }
        p.b().subject().validate();
    }
}

TEST(EinsumLift, AConstantOperandFeedsTheNodeUnderTheTaskletsConnector) {
    EinsumProgram p;
    scf::Block& block = p.b().add_block(p.root());
    // The connectors are named by hand here, unlike the in0 and in1 of the other cases, to show
    // that "two" survives the lift while "acc" gives way to the accumulator connector.
    auto& tasklet = p.b().add_tasklet(block, TaskletCode::fp_add, "o", {"acc", "two"});
    p.b().add_computational_memlet(block, p.b().add_access(block, "out"), tasklet, "acc", {e("0")});
    // A constant has no index, so its subset is empty and the expected text reads "two[]".
    p.b().add_computational_memlet(block, p.b().add_constant(block, "2.0", kReal), tasklet, "two", {});
    p.b().add_computational_memlet(block, tasklet, "o", p.b().add_access(block, "out"), {e("0")});
    EinsumNode& node = p.lift(block);
    EXPECT_EQ(einsum_inputs(node), "two[] <- 2.0; __einsum_out[0] <- out");
    p.b().subject().validate();
}

TEST(EinsumLift, TaskletsThatDoNotAccumulateIntoTheirOwnElementAreRefused) {
    // An einsum node adds a product to its target. In A - out the old value changes sign, in A *
    // out + B and out * A it is a factor, out[i + 1] is a different element from out[i], and in
    // the last two cases there is no sum or no accumulator among its operands.
    const std::vector<LiftCase> cases{
        {"out = A - out", TaskletCode::fp_sub, {{"A", "i"}, {"out", "i"}}, ""},
        {"out = A * out + B", TaskletCode::fp_fma, {{"A", "i"}, {"out", "i"}, {"B", "i"}}, ""},
        {"out[i] = out[i + 1] + A", TaskletCode::fp_add, {{"out", "i + 1"}, {"A", "i"}}, ""},
        {"out = out * A", TaskletCode::fp_mul, {{"out", "i"}, {"A", "i"}}, ""},
        {"out = out", TaskletCode::assign, {{"out", "i"}}, ""},
        {"out = A + B", TaskletCode::fp_add, {{"A", "i"}, {"B", "i"}}, ""},
    };
    for (const LiftCase& c : cases) {
        SCOPED_TRACE(c.name);
        EinsumProgram p;
        scf::Block& block = add_computation(p.b(), p.root(), c.code, "out", "i", c.sources);
        const std::string before = p.json();
        EinsumLift lift(p.tasklet_of(block));
        // try_apply reports the refusal through its result, and the comparison after it makes sure
        // that nothing was changed on the way to that answer.
        EXPECT_FALSE(lift.try_apply(p.b(), p.manager()));
        EXPECT_EQ(p.json(), before);
    }
}

// ---- EinsumExtend ----

// t = A[i] * B[i + 1]; out[i] = out[i] + t in one block, lifted.
EinsumNode& lifted_product(EinsumProgram& p, scf::Sequence& parent, const std::string& temporary = "t") {
    scf::Block& block = p.b().add_block(parent);
    // The same access node is the target of the multiplication and the source of the addition.
    // That gives the graph a path from the einsum input back to the product, which is what the
    // extension folds.
    auto& t = p.b().add_access(block, temporary);
    add_tasklet_between(p.b(), block, TaskletCode::fp_mul, t, "",
                        {{&p.b().add_access(block, "A"), "i"}, {&p.b().add_access(block, "B"), "i + 1"}});
    add_tasklet_between(p.b(), block, TaskletCode::fp_add, p.b().add_access(block, "out"), "i",
                        {{&p.b().add_access(block, "out"), "i"}, {&t, ""}});
    // The addition was added after the multiplication, so it has the higher element id and is the
    // last in the sorted list. Lifting the other tasklet would fail, since t = A * B accumulates
    // nothing.
    EinsumLift lift(*einsum_steps::by_element_id(tasklets_of(block)).back());
    EXPECT_TRUE(lift.can_be_applied(p.b(), p.manager()));
    lift.apply(p.b(), p.manager());
    return EinsumProgram::einsum_of(block);
}

TEST(EinsumExtend, AProductOnlyTheNodeReadsIsFoldedIntoIt) {
    EinsumProgram p;
    EinsumNode& node = lifted_product(p, p.root());
    // The block is fetched before the extension, because apply replaces node and the test then
    // goes on with new_einsum_node().
    auto& block = static_cast<scf::Block&>(*node.get_parent().get_parent());
    EinsumExtend extend(node);
    ASSERT_TRUE(extend.can_be_applied(p.b(), p.manager()));
    extend.apply(p.b(), p.manager());
    ASSERT_NE(extend.new_einsum_node(), nullptr);
    // A folded input is replaced by the factors of its product, and their connectors are the old
    // name followed by the tasklet's. Input in1 read t, so A arrives at in1in0 and B at in1in1.
    EXPECT_EQ(einsum_inputs(*extend.new_einsum_node()),
              "in1in0[i] <- A; in1in1[1 + i] <- B; __einsum_out[i] <- out");
    EXPECT_TRUE(block.dataflow().tasklets().empty());
    // A, B, out read, out written and the node: t's access node went with the multiplication.
    EXPECT_EQ(node_count(block), 5u);
    p.b().subject().validate();
    // A and B are read straight from arguments that no multiplication in the block writes, so a
    // second extension finds nothing to fold.
    EinsumExtend again(*extend.new_einsum_node());
    EXPECT_FALSE(again.can_be_applied(p.b(), p.manager()));
}

TEST(EinsumExtend, ChainsFoldOneLevelPerApplyAndTwoProductsInOne) {
    EinsumProgram p;
    scf::Block& block = p.b().add_block(p.root());
    auto& t = p.b().add_access(block, "t");
    // u is computed from t, so the node first sees only u. The product behind t comes within reach
    // after u has been folded.
    auto& u = p.b().add_access(block, "u");
    add_tasklet_between(p.b(), block, TaskletCode::fp_mul, t, "",
                        {{&p.b().add_access(block, "A"), "i"}, {&p.b().add_access(block, "B"), "i"}});
    // u = t * C[i]; out[i] = u * s + out[i]: two inputs, u from a product of a product.
    add_tasklet_between(p.b(), block, TaskletCode::fp_mul, u, "",
                        {{&t, ""}, {&p.b().add_access(block, "C"), "i"}});
    auto& fma = add_tasklet_between(
        p.b(), block, TaskletCode::fp_fma, p.b().add_access(block, "out"), "i",
        {{&u, ""}, {&p.b().add_access(block, "s"), ""}, {&p.b().add_access(block, "out"), "i"}});
    EinsumLift lift(fma);
    ASSERT_TRUE(lift.try_apply(p.b(), p.manager()));
    EinsumExtend first(EinsumProgram::einsum_of(block));
    ASSERT_TRUE(first.try_apply(p.b(), p.manager()));
    // The first round replaces in0, which read u, by t and C. Input in1 reads the argument s
    // directly and stays as it was.
    EXPECT_EQ(einsum_inputs(*first.new_einsum_node()),
              "in0in0[] <- t; in0in1[i] <- C; in1[] <- s; __einsum_out[i] <- out");
    EinsumExtend second(*first.new_einsum_node());
    ASSERT_TRUE(second.try_apply(p.b(), p.manager()));
    // The names record the path of the folding: in0in0in0 is A, reached from in0 through u and
    // then t, while C was reached in one step and stays in0in1.
    EXPECT_EQ(einsum_inputs(*second.new_einsum_node()),
              "in0in0in0[i] <- A; in0in0in1[i] <- B; in0in1[i] <- C; in1[] <- s; __einsum_out[i] <- out");
    EXPECT_TRUE(block.dataflow().tasklets().empty());
    p.b().subject().validate();

    // Two products at once: out[i] = t * u + out[i] with t = A * B and u = C * s.
    EinsumProgram q;
    // Here t and u do not depend on each other and both feed the node directly, so one application
    // folds the two of them.
    scf::Block& both = q.b().add_block(q.root());
    auto& t2 = q.b().add_access(both, "t");
    auto& u2 = q.b().add_access(both, "u");
    add_tasklet_between(q.b(), both, TaskletCode::fp_mul, t2, "",
                        {{&q.b().add_access(both, "A"), "i"}, {&q.b().add_access(both, "B"), "i"}});
    add_tasklet_between(q.b(), both, TaskletCode::fp_mul, u2, "",
                        {{&q.b().add_access(both, "C"), "i"}, {&q.b().add_access(both, "s"), ""}});
    auto& fma2 = add_tasklet_between(q.b(), both, TaskletCode::fp_fma, q.b().add_access(both, "out"), "i",
                                     {{&t2, ""}, {&u2, ""}, {&q.b().add_access(both, "out"), "i"}});
    ASSERT_TRUE(EinsumLift(fma2).try_apply(q.b(), q.manager()));
    EinsumExtend once(EinsumProgram::einsum_of(both));
    ASSERT_TRUE(once.try_apply(q.b(), q.manager()));
    EXPECT_EQ(einsum_inputs(*once.new_einsum_node()),
              "in0in0[i] <- A; in0in1[i] <- B; in1in0[i] <- C; in1in1[] <- s; __einsum_out[i] <- out");
    q.b().subject().validate();
}

TEST(EinsumExtend, InputsThatOthersCanSeeOrThatNoProductMadeAreKept) {
    // Each case builds its own function and returns the node to be extended.
    struct Case {
        const char* name;
        std::function<EinsumNode&(EinsumProgram&)> build;
    };
    // Folding a product removes the tasklet that writes the temporary, and with it the stored
    // value. It is therefore allowed only if nothing but the node uses that value, and only for
    // inputs that really come from a multiplication.
    const std::vector<Case> cases{
        {"the temporary is read in a later block",
         [](EinsumProgram& p) -> EinsumNode& {
             EinsumNode& node = lifted_product(p, p.root());
             // This read sits in another block, so it is not visible in the node's own dataflow
             // graph. Without the product, C[0] would no longer receive A[i] * B[i + 1].
             add_computation(p.b(), p.root(), TaskletCode::assign, "C", "0", {{"t", ""}});
             return node;
         }},
        {"the temporary is written in an earlier block",
         [](EinsumProgram& p) -> EinsumNode& {
             // A second write to t elsewhere in the function is enough for a refusal, even though
             // the value the node reads comes from the product.
             add_computation(p.b(), p.root(), TaskletCode::assign, "t", "", {{"C", "0"}});
             return lifted_product(p, p.root());
         }},
        {"the product goes to an argument",
         [](EinsumProgram& p) -> EinsumNode& {
             // The shape is the one that folds with t; only the container differs. s is an
             // argument and not a transient, so its write has to stay.
             return lifted_product(p, p.root(), "s");
         }},
        {"the input is a sum",
         [](EinsumProgram& p) -> EinsumNode& {
             // The node multiplies its inputs, so A + B cannot be split into two further factors
             // the way A * B can.
             scf::Block& block = p.b().add_block(p.root());
             auto& t = p.b().add_access(block, "t");
             add_tasklet_between(
                 p.b(), block, TaskletCode::fp_add, t, "",
                 {{&p.b().add_access(block, "A"), "i"}, {&p.b().add_access(block, "B"), "i"}});
             auto& add =
                 add_tasklet_between(p.b(), block, TaskletCode::fp_add, p.b().add_access(block, "out"), "i",
                                     {{&p.b().add_access(block, "out"), "i"}, {&t, ""}});
             EXPECT_TRUE(EinsumLift(add).try_apply(p.b(), p.manager()));
             return EinsumProgram::einsum_of(block);
         }},
        {"the input is a constant and an unwritten container",
         [](EinsumProgram& p) -> EinsumNode& {
             // Lifting the subtraction gives the node the inputs A and -1.0. Neither is written by
             // a tasklet, so there is no product to follow.
             scf::Block& block = add_computation(p.b(), p.root(), TaskletCode::fp_sub, "out", "i",
                                                 {{"out", "i"}, {"A", "i"}});
             return p.lift(block);
         }},
        {"the node has a dimension",
         [](EinsumProgram& p) -> EinsumNode& {
             // t = A[i] * B[i] would fold but for the node's dimension j.
             scf::Block& block = p.b().add_block(p.root());
             auto& t = p.b().add_access(block, "t");
             add_tasklet_between(
                 p.b(), block, TaskletCode::fp_mul, t, "",
                 {{&p.b().add_access(block, "A"), "i"}, {&p.b().add_access(block, "B"), "i"}});
             return hand_einsum(p, block, t, {{sym::symbol("j"), e("0"), e("N")}}, "", "j");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EinsumProgram p;
        EinsumNode& node = c.build(p);
        const std::string before = p.json();
        EinsumExtend extend(node);
        EXPECT_FALSE(extend.try_apply(p.b(), p.manager()));
        // The accessor stays null until a step has been applied, so callers must not dereference
        // it after a refusal.
        EXPECT_EQ(extend.new_einsum_node(), nullptr);
        EXPECT_EQ(p.json(), before);
    }
}

// ---- EinsumPromotion ----

// for i ...: out[i] = out[i] + A[i], lifted.
EinsumNode& lifted_in_loop(EinsumProgram& p, scf::Sequence& body,
                           const Sources& sources = {{"out", "i"}, {"A", "i"}},
                           const std::string& out = "i") {
    // With the defaults the result can be promoted whenever the loop around it allows it. Cases
    // that need another index or operand pass their own sources and target.
    return p.lift(add_computation(p.b(), body, TaskletCode::fp_add, "out", out, sources));
}

// Dimensions are printed from the outermost to the innermost. The last part is an exclusive bound:
// {i, 0, N} runs from 0 to N - 1.
std::string dims_text(const EinsumNode& node) {
    std::string text;
    for (const auto& dim : node.dims()) {
        text += "{" + dim.indvar->get_name() + ", " + dim.init->__str__() + ", " + dim.bound->__str__() + "}";
    }
    return text;
}

TEST(EinsumPromotion, TheEnclosingLoopBecomesTheOutermostDimension) {
    struct Case {
        const char* condition;
        const char* dims;
    };
    // The forms of the condition lead to one exclusive bound. i <= N - 1 becomes N - 1 + 1 = N, N
    // > i is the same comparison turned round, and two bounds that must both hold become their
    // minimum, so the loop stops at the smaller one.
    for (const Case& c : std::vector<Case>{{"i < N", "{i, 0, N}"},
                                           {"i <= N - 1", "{i, 0, N}"},
                                           {"N > i", "{i, 0, N}"},
                                           {"i < N & i < M", "{i, 0, min(M, N)}"}}) {
        SCOPED_TRACE(c.condition);
        EinsumProgram p;
        // The blocks before and after the loop make its position observable. With the loop as the
        // only child, a result put at the wrong place among its siblings would go unnoticed.
        add_computation(p.b(), p.root(), TaskletCode::assign, "C", "0", {{"A", "0"}});
        scf::For& loop = p.loop(p.root(), "i", c.condition);
        add_computation(p.b(), p.root(), TaskletCode::assign, "C", "1", {{"A", "1"}});
        EinsumNode& node = lifted_in_loop(p, loop.root());
        EinsumPromotion promotion(node);
        ASSERT_TRUE(promotion.can_be_applied(p.b(), p.manager()));
        promotion.apply(p.b(), p.manager());
        ASSERT_NE(promotion.new_einsum_node(), nullptr);
        EXPECT_EQ(dims_text(*promotion.new_einsum_node()), c.dims);
        // The new block takes the loop's place: the root still has three children, and the
        // promoted node's block is the middle one.
        ASSERT_EQ(p.root().size(), 3u);
        EXPECT_EQ(&p.root().at(1), promotion.new_einsum_node()->get_parent().get_parent());
        EXPECT_EQ(einsum_inputs(*promotion.new_einsum_node()), "in1[i] <- A; __einsum_out[i] <- out");
        p.b().subject().validate();
    }
}

TEST(EinsumPromotion, NestedLoopsPromoteInsideOutAndConstantsAreCopied) {
    EinsumProgram p;
    scf::For& outer = p.loop(p.root(), "j", "j < M");
    scf::For& inner = p.loop(outer.root(), "i", "i < N");
    // out[j] = out[j] - A[8*j + i]: the subtraction's constant must be rebuilt in each new block.
    EinsumNode& node = p.lift(add_computation(p.b(), inner.root(), TaskletCode::fp_sub, "out", "j",
                                              {{"out", "j"}, {"A", "8*j + i"}}));
    // The node sits in the i loop, so i is absorbed first and j second. Each promotion puts its
    // dimension in front of the existing ones, which keeps the order of the nest: j, then i.
    EinsumPromotion first(node);
    ASSERT_TRUE(first.try_apply(p.b(), p.manager()));
    EinsumPromotion second(*first.new_einsum_node());
    ASSERT_TRUE(second.try_apply(p.b(), p.manager()));
    EXPECT_EQ(dims_text(*second.new_einsum_node()), "{j, 0, M}{i, 0, N}");
    EXPECT_EQ(einsum_inputs(*second.new_einsum_node()),
              "in1[i + 8*j] <- A; __einsum_const[] <- -1.0; __einsum_out[j] <- out");
    // Both loops are gone, and a single block remains in their place.
    EXPECT_EQ(p.root().size(), 1u);
    p.b().subject().validate();
}

TEST(EinsumPromotion, LoopsADimensionCannotExpressAreRefused) {
    struct Case {
        const char* name;
        std::function<EinsumNode&(EinsumProgram&)> build;
    };
    // Returns a function that builds the standard accumulation in a loop with the given header.
    // The inner lambda captures by value because it runs after this call has returned; the
    // pointers it copies are to string literals, which stay valid.
    const auto in_for = [](const char* condition, const char* update = "") {
        return [=](EinsumProgram& p) -> EinsumNode& {
            return lifted_in_loop(p, p.loop(p.root(), "i", condition, update).root());
        };
    };
    // The header cases fail because a dimension has a start, one exclusive upper bound and a step
    // of one. i != N and i == N give no such bound, a disjunction would need a maximum, and a
    // clause such as 0 < M or j < M does not bound i and would be lost. With stride 2 the elements
    // in between would be added as well.
    const std::vector<Case> cases{
        {"only i != N", in_for("i != N")},
        {"i == N", in_for("i == N")},
        {"i < N or i < M", in_for("i < N | i < M")},
        {"a flag next to the bound", in_for("i < N & 0 < M")},
        {"a bound of another symbol", in_for("i < N & j < M")},
        {"stride 2", in_for("i < N", "i + 2")},
        {"a second child in the body",
         [](EinsumProgram& p) -> EinsumNode& {
             // Promotion removes the loop and leaves the node's block in its place. The assignment
             // to C[i] is a second statement in the body and still needs the loop.
             scf::For& loop = p.loop(p.root(), "i", "i < N");
             EinsumNode& node = lifted_in_loop(p, loop.root());
             add_computation(p.b(), loop.root(), TaskletCode::assign, "C", "i", {{"A", "i"}});
             return node;
         }},
        {"a tasklet next to the node",
         [](EinsumProgram& p) -> EinsumNode& {
             scf::For& loop = p.loop(p.root(), "i", "i < N");
             scf::Block& block = add_computation(p.b(), loop.root(), TaskletCode::fp_add, "out", "i",
                                                 {{"out", "i"}, {"A", "i"}});
             // The assignment shares the block with the node. It has no dimension of its own, so
             // without the loop it would no longer run for each i.
             auto& copy = p.b().add_tasklet(block, TaskletCode::assign, "o", {"x"});
             p.b().add_computational_memlet(block, p.b().add_access(block, "B"), copy, "x", {e("i")});
             p.b().add_computational_memlet(block, copy, "o", p.b().add_access(block, "C"), {e("i")});
             // The addition was created before the assignment, so here the lowest element id is
             // the right one, unlike in lifted_product.
             EinsumLift lift(*einsum_steps::by_element_id(tasklets_of(block)).front());
             EXPECT_TRUE(lift.try_apply(p.b(), p.manager()));
             return EinsumProgram::einsum_of(block);
         }},
        {"a while loop",
         [](EinsumProgram& p) -> EinsumNode& {
             // A while loop has no induction variable, start or bound from which a dimension could
             // be made.
             scf::While& loop = p.b().add_while(p.root());
             return lifted_in_loop(p, loop.root());
         }},
        {"no loop at all",
         [](EinsumProgram& p) -> EinsumNode& {
             return lifted_in_loop(p, p.root());
         }},
        {"no index mentions i",
         [](EinsumProgram& p) -> EinsumNode& {
             // The loop adds A[0] to out[0] once per iteration and i appears in no index, so the
             // new dimension would not be used by any operand.
             return lifted_in_loop(p, p.loop(p.root(), "i", "i < N").root(), {{"out", "0"}, {"A", "0"}}, "0");
         }},
        {"a dimension over i already",
         [](EinsumProgram& p) -> EinsumNode& {
             // The hand-built node already sums over its own i, which hides the loop's variable. A
             // second dimension of the same name would make the index i ambiguous.
             scf::Block& block = p.b().add_block(p.loop(p.root(), "i", "i < N").root());
             return hand_einsum(p, block, p.b().add_access(block, "A"), {{sym::symbol("i"), e("0"), e("N")}},
                                "i", "i");
         }},
        {"out read at indices free of i",
         [](EinsumProgram& p) -> EinsumNode& {
             // out[0] is an input and also the element written in iteration 0. Later iterations
             // read the updated value, so they depend on the order in which the loop runs.
             return lifted_in_loop(p, p.loop(p.root(), "i", "i < N").root(), {{"out", "i"}, {"out", "0"}});
         }},
        {"out read at i - 1: a recurrence",
         [](EinsumProgram& p) -> EinsumNode& {
             // The loop starts at 1 so that out[i - 1] begins at element 0. Each iteration then
             // reads what the one before it wrote.
             scf::For& loop = p.loop(p.root(), "i", "i < N", "", "1");
             return p.lift(add_computation(p.b(), loop.root(), TaskletCode::fp_fma, "out", "i",
                                           {{"out", "i - 1"}, {"A", "i"}, {"out", "i"}}));
         }},
        {"i read after the loop",
         [](EinsumProgram& p) -> EinsumNode& {
             // The loop leaves its exit value in i, and the block after it uses that value as an
             // index. Once the loop is removed, nothing would set i.
             EinsumNode& node = lifted_in_loop(p, p.loop(p.root(), "i", "i < N").root());
             add_computation(p.b(), p.root(), TaskletCode::assign, "C", "i", {{"A", "0"}});
             return node;
         }},
        {"the bound read from what the node writes",
         [](EinsumProgram& p) -> EinsumNode& {
             // w = w + I[i] in a loop bounded by w, as an einsum built by hand (lifting is for reals).
             scf::For& loop = p.loop(p.root(), "i", "i < w");
             // The condition reads w again in each iteration, and the node changes w. A dimension
             // has one fixed bound, so it could not follow a limit that moves during the loop.
             scf::Block& block = p.b().add_block(loop.root());
             // The empty list of target indices makes the scalar w the accumulator, and the input
             // reads I[i].
             auto& node = p.b().add_library_node<EinsumNode>(
                 block, DebugInfo(), std::vector<std::string>{"x"},
                 std::vector<math::tensor::EinsumDimension>{}, std::vector<sym::Expression>{},
                 std::vector<std::vector<sym::Expression>>{{e("i")}}, false);
             p.b().add_memlet(block, p.b().add_access(block, "I"), "void", node, "x", {},
                              types::Pointer(kIndex));
             p.b().add_memlet(block, p.b().add_access(block, "w"), "void", node, EinsumNode::accumulator, {},
                              kIndex);
             p.b().add_memlet(block, node, EinsumNode::accumulator, p.b().add_access(block, "w"), "void", {},
                              kIndex);
             return node;
         }},
        {"a node that writes nothing",
         [](EinsumProgram& p) -> EinsumNode& {
             EinsumNode& node = lifted_in_loop(p, p.loop(p.root(), "i", "i < N").root());
             auto& block = static_cast<scf::Block&>(*node.get_parent().get_parent());
             // The target node is reached through the memlet, so it is looked up before the memlet
             // is removed. The edge has to go first, so that the access node is unconnected when
             // it is removed.
             const data_flow::Memlet& written = *block.dataflow().out_edges(node).begin();
             const data_flow::DataFlowNode& target = written.dst();
             p.b().remove_memlet(block, written);
             p.b().remove_node(block, target);
             return node;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EinsumProgram p;
        EinsumNode& node = c.build(p);
        const std::string before = p.json();
        EinsumPromotion promotion(node);
        EXPECT_FALSE(promotion.try_apply(p.b(), p.manager()));
        // As with the extension, a refusal must leave neither a new node nor any change in the
        // function.
        EXPECT_EQ(promotion.new_einsum_node(), nullptr);
        EXPECT_EQ(p.json(), before);
    }
}

TEST(EinsumPromotion, AnInputReadingTheAccumulatedElementItselfIsAccepted) {
    // out[i] = out[i] * A[i] + out[i]: each iteration reads only the element it writes.
    EinsumProgram p;
    scf::For& loop = p.loop(p.root(), "i", "i < N");
    // This differs from the refused recurrence only in the index of the first operand: i instead
    // of i - 1. No iteration sees an element written by another, so the loop carries no
    // dependence.
    EinsumNode& node = p.lift(add_computation(p.b(), loop.root(), TaskletCode::fp_fma, "out", "i",
                                              {{"out", "i"}, {"A", "i"}, {"out", "i"}}));
    EinsumPromotion promotion(node);
    EXPECT_TRUE(promotion.try_apply(p.b(), p.manager()));
}

TEST(EinsumPromotion, UpperBoundsComeOnlyFromSingleLiteralClauses) {
    EinsumProgram p;
    // The node stands outside any loop and is there only to construct the promotion. The functions
    // tested here get the condition and the symbol as arguments.
    EinsumPromotion promotion(lifted_in_loop(p, p.root()));
    const sym::Symbol i = sym::symbol("i");
    struct Case {
        const char* condition;
        const char* bound;  // "" for none
    };
    // Each clause of the normal form must be a single comparison that bounds i from above. i <= M
    // turns into 1 + M, and several bounds are joined by min. One unsuitable clause, such as M >
    // 0, spoils the whole condition. i < i + N is refused because the bound contains i, and i + 1
    // < N because i does not stand alone on its side.
    for (const Case& c : std::vector<Case>{{"i < N", "N"},
                                           {"i <= N", "1 + N"},
                                           {"i < N & i <= M", "min(N, 1 + M)"},
                                           {"i < N | i < M", ""},
                                           {"i == N", ""},
                                           {"i < N & M > 0", ""},
                                           {"i < i + N", ""},
                                           {"i + 1 < N", ""}}) {
        SCOPED_TRACE(c.condition);
        const sym::Expression bound =
            promotion.cnf_to_upper_bound(sym::conjunctive_normal_form(cond(c.condition)), i);
        // A null expression is the answer for no usable bound and must be tested before it is
        // printed.
        EXPECT_EQ(bound.is_null() ? std::string() : bound->__str__(), c.bound);
    }
    // One matching index is enough: 0 does not contain i, but 2*i + N does.
    EXPECT_TRUE(promotion.subset_contains_symbol({e("0"), e("2*i + N")}, i));
    EXPECT_FALSE(promotion.subset_contains_symbol({e("j")}, i));
}

// ---- Descriptions and replay ----

TEST(EinsumDescriptions, TheFlatFormIsWrittenAndReadBackAndBadOnesAreRefused) {
    EinsumProgram p;
    scf::For& loop = p.loop(p.root(), "i", "i < N");
    scf::Block& block =
        add_computation(p.b(), loop.root(), TaskletCode::fp_add, "out", "i", {{"out", "i"}, {"A", "i"}});
    data_flow::Tasklet& tasklet = p.tasklet_of(block);
    nlohmann::json written;
    // The description is written and read back while the tasklet still exists, because from_json
    // looks the element up by its id. The lift further down removes it.
    EinsumLift(tasklet).to_json(written);
    EXPECT_EQ(written, (nlohmann::json{{"transformation_type", "EinsumLift"},
                                       {"tasklet_element_id", tasklet.element_id()}}));
    nlohmann::json read_back;
    EinsumLift::from_json(p.b(), written).to_json(read_back);
    EXPECT_EQ(read_back, written);
    EinsumNode& node = p.lift(block);
    // Both node transformations write the same member with the id of the node and differ only in
    // transformation_type.
    for (const auto& [name, description] :
         std::vector<std::pair<std::string, nlohmann::json>>{{"EinsumExtend",
                                                              [&] {
                                                                  nlohmann::json j;
                                                                  EinsumExtend(node).to_json(j);
                                                                  return j;
                                                              }()},
                                                             {"EinsumPromotion", [&] {
                                                                  nlohmann::json j;
                                                                  EinsumPromotion(node).to_json(j);
                                                                  return j;
                                                              }()}}) {
        EXPECT_EQ(description, (nlohmann::json{{"transformation_type", name},
                                               {"einsum_node_element_id", node.element_id()}}));
    }
    const std::string id = std::to_string(node.element_id());
    const std::string loop_id = std::to_string(loop.element_id());
    // The reader picks the from_json to call. Entries marked "node" go through EinsumExtend, which
    // is why its name stands at the front of their messages.
    struct Bad {
        nlohmann::json description;
        const char* reader;  // "lift" or "node"
        std::string message;
    };
    // An id can fail in several ways: it names an element of another kind, no element at all, or
    // is no unsigned integer. Fractions are refused and not cut off; otherwise -0.5 would become 0
    // and the node's id plus 0.75 would silently name the node. Strings, null and a description
    // that is an array are rejected by the JSON library itself, with its own messages.
    const std::vector<Bad> bad{
        {{{"tasklet_element_id", loop.element_id()}},
         "lift",
         "Element with ID " + loop_id + " is not a tasklet"},
        {{{"tasklet_element_id", 99999}}, "lift", "Element with ID 99999 not found"},
        {{{"einsum_node_element_id", loop.element_id()}},
         "node",
         "Element with ID " + loop_id + " is not an EinsumNode"},
        {{{"einsum_node_element_id", 99999}}, "node", "Element with ID 99999 not found"},
        {{{"transformation_type", "EinsumExtend"}},
         "node",
         "EinsumExtend: description has no member \"einsum_node_element_id\""},
        {{{"einsum_node_element_id", -3}},
         "node",
         "EinsumExtend: einsum_node_element_id is not an unsigned integer: -3"},
        {{{"einsum_node_element_id", -0.5}},
         "node",
         "EinsumExtend: einsum_node_element_id is not an unsigned integer: -0.5"},
        {nlohmann::json::array({1}), "node",
         "[json.exception.type_error.305] cannot use operator[] with a string argument with array"},
        {{{"einsum_node_element_id", "7"}},
         "node",
         "[json.exception.type_error.302] type must be number, but is string"},
        {{{"einsum_node_element_id", true}},
         "node",
         "EinsumExtend: einsum_node_element_id is not an unsigned integer: true"},
        {{{"einsum_node_element_id", node.element_id() + 0.75}},
         "node",
         "EinsumExtend: einsum_node_element_id is not an unsigned integer: " +
             nlohmann::json(node.element_id() + 0.75).dump()},
        {{{"tasklet_element_id", nullptr}},
         "lift",
         "[json.exception.type_error.302] type must be number, but is null"},
    };
    const std::string before = p.json();
    for (const Bad& c : bad) {
        SCOPED_TRACE(c.description.dump());
        try {
            if (std::string(c.reader) == "lift") {
                EinsumLift::from_json(p.b(), c.description);
            } else {
                EinsumExtend::from_json(p.b(), c.description);
            }
            // Reached only if from_json threw nothing. The failure is recorded and the loop goes
            // on with the next description.
            ADD_FAILURE() << "accepted";
        } catch (const std::exception& error) {
            EXPECT_EQ(error.what(), c.message);
            // Messages that begin with "[json" belong to exceptions of the JSON library. The
            // others must have the transformation's own exception type, so the prefix decides
            // which type is expected.
            EXPECT_EQ(dynamic_cast<const InvalidTransformationDescriptionException*>(&error) != nullptr,
                      c.message.rfind("[json", 0) != 0);
        }
    }
    // Reading a description, even a bad one, must not touch the function.
    EXPECT_EQ(p.json(), before);
    // A floating-point number without a fraction is the id.
    EinsumPromotion promotion = EinsumPromotion::from_json(
        p.b(), {{"einsum_node_element_id", static_cast<double>(node.element_id())}});
    // The id was passed as a double: 7.0 counts as 7, whereas 7.75 is among the refused values
    // above. Applying the promotion shows that the right node was found.
    EXPECT_TRUE(promotion.try_apply(p.b(), p.manager()));
}

TEST(EinsumDescriptions, EachStepReplaysOnAClone) {
    EinsumProgram p;
    scf::For& loop = p.loop(p.root(), "i", "i < N");
    // t = A[i] * B[i + 1]; out[i] = out[i] + t: lift, extend, then promotion under both keys.
    scf::Block& block = p.b().add_block(loop.root());
    auto& t = p.b().add_access(block, "t");
    add_tasklet_between(p.b(), block, TaskletCode::fp_mul, t, "",
                        {{&p.b().add_access(block, "A"), "i"}, {&p.b().add_access(block, "B"), "i + 1"}});
    auto& add = add_tasklet_between(p.b(), block, TaskletCode::fp_add, p.b().add_access(block, "out"), "i",
                                    {{&p.b().add_access(block, "out"), "i"}, {&t, ""}});
    EinsumLift lift(add);
    // The helper also leaves the step applied to p itself, since the next statement already finds
    // the einsum node in the block. The steps therefore have to stay in this order.
    EXPECT_EQ(krel::testing::loop_nests::replay_difference(p.b(), p.manager(), lift), "");
    EinsumExtend extend(EinsumProgram::einsum_of(block));
    EXPECT_EQ(krel::testing::loop_nests::replay_difference(p.b(), p.manager(), extend), "");
    EinsumNode& extended = *extend.new_einsum_node();
    // from_json accepts the promotion under either key. The order of the keys matters: only the
    // second turn promotes the node in p, so extended is still in place when both descriptions are
    // written.
    for (const char* key : {"EinsumPromotion", "EinsumExpand"}) {
        SCOPED_TRACE(key);
        nlohmann::json description;
        EinsumPromotion(extended).to_json(description);
        description["transformation_type"] = key;
        // The description refers to the node by element id and is applied to the copy, so the
        // clone has to keep the ids. It gets a builder and an analysis manager of its own, because
        // those of p work on the original function.
        std::unique_ptr<StructuredKREL> clone = p.b().subject().clone();
        builder::StructuredKRELBuilder clone_builder(*clone);
        analysis::AnalysisManager clone_manager(*clone);
        EXPECT_TRUE(
            EinsumPromotion::from_json(clone_builder, description).try_apply(clone_builder, clone_manager));
        // The original is promoted in the last turn only, since that replaces the node extended
        // refers to. Its JSON must then equal that of the clone, which was promoted from the
        // description alone.
        if (std::string(key) == "EinsumExpand") {
            EinsumPromotion promotion(extended);
            EXPECT_TRUE(promotion.try_apply(p.b(), p.manager()));
            EXPECT_EQ(krel::testing::loop_nests::corpus_json(p.b().subject()),
                      krel::testing::loop_nests::corpus_json(*clone));
        }
    }
}

}  // namespace
}  // namespace krel::transformations::testing::einsum_step_checks
