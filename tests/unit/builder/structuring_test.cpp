// Turning state machines into structured trees: the trees of straight lines, diamonds, loops with a
// testing header, self-loops, nested loops and several exits; what is copied over; the refusals of
// shapes that have no structured form and the bound of 30 element ids per state.
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/structure.h"
#include "krel/testing/unstructured_krel.h"
#include "tests/unit/builder/builder_fixture.h"

namespace krel::testing {
namespace {

namespace scf = krel::structured_control_flow;
using builder::StructuredKRELBuilder;

sym::Symbol var(const std::string& name) {
    return sym::symbol(name);
}

// i < N and its complement N <= i, and the same over j.
sym::Condition below(const std::string& indvar) {
    return sym::Lt(var(indvar), var("N"));
}
// Written with swapped operands rather than as a negation, so the trees print it as N <= i. The
// two guards are exact complements: at i = 5 and N = 5 below is false and this one true, and a
// state that branches on the pair has exactly one way on.
sym::Condition not_below(const std::string& indvar) {
    return sym::Le(var("N"), var(indvar));
}
// The increment put on back edges. The sum is built as indvar plus one, but the trees print it
// with the constant first, as in i := 1 + i, and the expected texts depend on that order.
cf::Assignments step(const std::string& indvar) {
    return {{var(indvar), sym::add(var(indvar), sym::one())}};
}

// Each test builds a machine state by state, sets its start and compares the printed tree with a
// literal text. In these texts a state with dataflow shows as block, assignments on a transition
// as assign, and the cases of an if stand in the order in which the transitions were added, so
// reordering add_transition calls changes the expected string.
class StructuringTest : public ::testing::Test {
protected:
    StructuringTest() {
        // Int64 containers for the names that the guards, steps and copies use. Machines that a
        // test creates for itself do not get them and declare what they need.
        for (const char* name : {"i", "j", "N", "x", "y"}) {
            machine.declare(name, PrimitiveType::Int64);
        }
    }

    // The tree the structuring makes of the machine, validated.
    std::string structured() {
        // Structures the fixture's machine as it stands at the time of the call, so a test can
        // extend the machine and call again. A refusal is not caught here: the exception leaves
        // the helper and fails the test.
        StructuredKRELBuilder builder(machine);
        std::unique_ptr<StructuredKREL> result = builder.move();
        // A non-fatal check: if validation throws, the test is marked as failed but the text is
        // still returned, so the comparison in the caller shows the tree as well.
        EXPECT_NO_THROW(result->validate());
        return tree_text(*result);
    }
    // Whether the structuring refuses the machine with its own exception and message.
    bool refused() {
        // Building the tree happens in the constructor, so constructing the builder is enough to
        // provoke the refusal. An exception of another type is not caught and fails the test
        // instead of counting as a refusal.
        try {
            StructuredKRELBuilder builder(machine);
        } catch (const UnstructuredControlFlowException& error) {
            EXPECT_STREQ(error.what(), "Unstructured control flow detected");
            return true;
        }
        return false;
    }

    // Shared by structured() and refused(). Structuring leaves it intact, which the tests that
    // structure it, add to it and structure it again rely on.
    TestUnstructuredKREL machine;
};

TEST_F(StructuringTest, ReturnStatesAloneAndInAStraightLine) {
    cf::ReturnState& only = machine.add_return();
    machine.set_start(only);
    EXPECT_EQ(structured(), "[return ]");
    // A return state may carry dataflow of its own. It comes out as a block in front of the
    // return, since nothing after the return would run.
    machine.add_copy(only, "x", "y");
    EXPECT_EQ(structured(), "[block, return ]");

    // Empty states give no block, a transition without assignments no assignment block.
    TestUnstructuredKREL line;
    line.returns(PrimitiveType::Int32);
    line.declare("x", PrimitiveType::Int64);
    line.declare("i", PrimitiveType::Int64);
    cf::State& first = line.add_state();
    cf::State& empty = line.add_state();
    cf::State& third = line.add_state();
    cf::ReturnState& end = line.add_constant_return("42", PrimitiveType::Int32);
    line.add_copy(first, "x", "i");
    line.add_copy(third, "i", "x");
    // The assignment belongs to the transition, so it has to land between the two blocks: first
    // copies i into x before i is reset, and third reads the new i. The empty state in between
    // leaves no trace in the text.
    line.add_transition(first, empty, sym::__true__(), {{var("i"), sym::zero()}});
    line.add_transition(empty, third);
    line.add_transition(third, end);
    line.set_start(first);
    StructuredKRELBuilder builder(line);
    // Checked through subject() because structured() looks at the fixture's machine, not at this
    // local one.
    EXPECT_EQ(tree_text(builder.subject()), "[block, assign(i := 0), block, return const 42]");
    EXPECT_NO_THROW(builder.subject().validate());
}

TEST_F(StructuringTest, DiamondBecomesIfElseFollowedByTheJoin) {
    machine.returns(PrimitiveType::Int64);
    cf::State& start = machine.add_state();
    cf::State& left = machine.add_state();
    cf::State& right = machine.add_state();
    cf::ReturnState& join = machine.add_return("x");
    machine.add_copy(left, "x", "i");
    machine.add_copy(join, "y", "x");
    machine.add_transition(start, left, below("i"));
    // The right state has no dataflow, so its case consists of this transition's assignment alone.
    // It must stay inside the case, as x keeps the value copied from i on the other path.
    machine.add_transition(start, right, not_below("i"), {{var("x"), sym::integer(7)}});
    machine.add_transition(left, join);
    machine.add_transition(right, join);
    machine.set_start(start);
    // The join is reached from both cases but appears once, behind the if. Its block and return
    // are not repeated in each case.
    EXPECT_EQ(structured(), "[if(i < N: [block]; N <= i: [assign(x := 7)]), block, return x]");
}

TEST_F(StructuringTest, LoopWithTestingHeaderBecomesWhileLeftByBreak) {
    machine.returns(PrimitiveType::Int64);
    cf::State& init = machine.add_state();
    cf::State& header = machine.add_state();
    cf::State& body = machine.add_state();
    cf::ReturnState& exit = machine.add_return("x");
    // The header's dataflow runs before each test of the condition, including the last one that
    // leaves the loop. That is why the expected while has no condition of its own and starts with
    // this block, followed by the branch.
    machine.add_copy(header, "x", "i");
    machine.add_copy(body, "y", "x");
    machine.add_copy(exit, "x", "y");
    machine.add_transition(init, header, sym::__true__(), {{var("i"), sym::zero()}});
    machine.add_transition(header, body, below("i"));
    machine.add_transition(header, exit, not_below("i"));
    // The back edge turns into its assignment followed by continue. The order matters: after a
    // continue the step would not be reached and i would stay at its old value.
    machine.add_transition(body, header, sym::__true__(), step("i"));
    machine.set_start(init);
    // The exit state's block and return stand behind the while, where the break leads, while the
    // assignment of init stands in front of it and runs once.
    EXPECT_EQ(structured(), "[assign(i := 0), while[block, if(i < N: [block, assign(i := 1 + i), continue]; "
                            "N <= i: [break])], block, return x]");
}

TEST_F(StructuringTest, SelfLoopBecomesWhileOfItsBlockAndABranch) {
    cf::State& loop = machine.add_state();
    cf::ReturnState& exit = machine.add_return();
    machine.add_copy(loop, "x", "i");
    // The state is header and latch at once, so its block opens the body and the step sits in the
    // case that continues. With i = 0 and N = 2 the block runs for i = 0, 1 and 2, because the
    // test comes after it.
    machine.add_transition(loop, loop, below("i"), step("i"));
    machine.add_transition(loop, exit, not_below("i"));
    machine.set_start(loop);
    EXPECT_EQ(structured(),
              "[while[block, if(i < N: [assign(i := 1 + i), continue]; N <= i: [break])], return ]");
}

TEST_F(StructuringTest, NestedLoopsBreakOnlyOutOfTheirOwnLoop) {
    cf::State& start = machine.add_state();
    cf::State& outer = machine.add_state();
    cf::State& inner = machine.add_state();
    cf::State& latch = machine.add_state();
    cf::ReturnState& exit = machine.add_return();
    machine.add_copy(inner, "x", "j");
    machine.add_transition(start, outer, sym::__true__(), {{var("i"), sym::zero()}});
    // j is reset on the way into the inner loop, so the assignment belongs to the outer body, in
    // front of the inner while, and runs again on each outer round.
    machine.add_transition(outer, inner, below("i"), {{var("j"), sym::zero()}});
    machine.add_transition(outer, exit, not_below("i"));
    machine.add_transition(inner, inner, below("j"), step("j"));
    // Leaving the inner loop leads to the latch, which is still part of the outer loop. The
    // transition becomes the inner break, and the outer step and continue follow directly behind
    // the inner while.
    machine.add_transition(inner, latch, not_below("j"));
    machine.add_transition(latch, outer, sym::__true__(), step("i"));
    machine.set_start(start);
    EXPECT_EQ(structured(),
              "[assign(i := 0), while[if(i < N: [assign(j := 0), while[block, if(j < N: [assign(j "
              ":= 1 + j), continue]; N <= j: [break])], assign(i := 1 + i), continue]; N <= i: "
              "[break])], return ]");
}

TEST_F(StructuringTest, LoopWithSeveralExitsGoesOnAtTheOneThatDoesNotReturn) {
    machine.returns(PrimitiveType::Int64);
    // The header leaves both to a return of its own and to a state that goes on.
    cf::State& header = machine.add_state();
    cf::State& body = machine.add_state();
    cf::ReturnState& early = machine.add_return("x");
    cf::State& after = machine.add_state();
    cf::ReturnState& end = machine.add_return("y");
    machine.add_copy(early, "x", "j");
    machine.add_copy(after, "y", "x");
    machine.add_transition(header, body, below("i"));
    // This exit ends in a return, so its block and return can be placed in the case itself. That
    // leaves the state after as the single place where a break has to lead.
    machine.add_transition(header, early, sym::Eq(var("j"), var("N")));
    machine.add_transition(header, after, not_below("i"));
    machine.add_transition(body, header, sym::__true__(), step("i"));
    machine.add_transition(after, end);
    machine.set_start(header);
    // The early return stays inside the loop: a Break there would go on after the loop instead.
    EXPECT_EQ(structured(), "[while[if(i < N: [assign(i := 1 + i), continue]; j == N: [block, return x]; "
                            "N <= i: [break])], block, return y]");

    // A second exit that goes on leaves no choice of where the loop ends.
    cf::State& other = machine.add_state();
    machine.add_transition(other, end);
    machine.add_transition(header, other, sym::Eq(var("i"), var("N")));
    EXPECT_TRUE(refused());
}

TEST_F(StructuringTest, ReturnOutOfAnInnerLoopThatAlsoEndsTheOuterOneIsKept) {
    machine.returns(PrimitiveType::Int64);
    // The outer loop's only exit is the return; the inner loop goes on at the outer latch or returns.
    cf::State& outer = machine.add_state();
    cf::State& inner = machine.add_state();
    cf::State& latch = machine.add_state();
    cf::ReturnState& end = machine.add_return("x");
    machine.add_transition(outer, inner, below("i"), {{var("j"), sym::zero()}});
    machine.add_transition(outer, end, not_below("i"));
    machine.add_transition(inner, inner, below("j"), step("j"));
    // The same return state is the target of the outer header's exit. A break here would go on at
    // the outer latch and start another round, so the return is expected twice: once inside the
    // inner loop and once behind the outer one.
    machine.add_transition(inner, end, sym::Eq(var("j"), var("x")));
    machine.add_transition(inner, latch, not_below("j"));
    machine.add_transition(latch, outer, sym::__true__(), step("i"));
    machine.set_start(outer);
    // The equality is built with j on the left but prints as x == j, so the text follows the
    // printed order and not that of the call.
    EXPECT_EQ(structured(),
              "[while[if(i < N: [assign(j := 0), while[if(j < N: [assign(j := 1 + j), continue]; "
              "x == j: [return x]; N <= j: [break])], assign(i := 1 + i), continue]; N <= i: "
              "[break])], return x]");
}

TEST_F(StructuringTest, ReturnInsideTheBodyBecomesPartOfTheLoop) {
    machine.returns(PrimitiveType::Int64);
    // A path out of the middle of the body that ends in its own return is code only the loop reaches.
    cf::State& header = machine.add_state();
    cf::State& body = machine.add_state();
    cf::ReturnState& found = machine.add_return("x");
    cf::ReturnState& end = machine.add_return("y");
    machine.add_copy(found, "x", "j");
    machine.add_transition(header, body, below("i"));
    machine.add_transition(header, end, not_below("i"));
    // The found state has no way back to the header and so is not on the cycle itself. Its block
    // and return still go into the nested if, while the header's exit to end becomes the break.
    machine.add_transition(body, found, sym::Eq(var("j"), var("i")));
    machine.add_transition(body, header, sym::Ne(var("j"), var("i")), step("i"));
    machine.set_start(header);
    EXPECT_EQ(structured(), "[while[if(i < N: [if(j == i: [block, return x]; j != i: [assign(i := 1 + i), "
                            "continue])]; N <= i: [break])], return y]");
}

TEST_F(StructuringTest, ExitOutOfTwoLoopsAtOnceIsRefused) {
    // The inner loop, reached from the outer body, leaves both loops straight to the state after them.
    // A Break there would end only the inner loop and fall off the end of the outer body, which runs
    // the outer loop again.
    cf::State& outer = machine.add_state();
    cf::State& body = machine.add_state();
    cf::State& inner = machine.add_state();
    cf::State& after = machine.add_state();
    cf::ReturnState& end = machine.add_return();
    machine.add_transition(outer, body, below("i"));
    machine.add_transition(outer, after, not_below("i"));
    machine.add_transition(body, inner, sym::Eq(var("x"), sym::zero()), {{var("j"), sym::zero()}});
    machine.add_transition(body, outer, sym::Ne(var("x"), sym::zero()), step("i"));
    machine.add_transition(inner, inner, below("j"), step("j"));
    // Unlike the inner return in the test where both loops leave for one return state, the target
    // here is an ordinary state with code to follow, and it is also where the outer header exits
    // to.
    machine.add_transition(inner, after, not_below("j"));
    machine.add_transition(after, end);
    machine.set_start(outer);
    EXPECT_TRUE(refused());
}

TEST_F(StructuringTest, BranchesWithoutAJoinEachEndInTheirOwnReturn) {
    machine.returns(PrimitiveType::Int64);
    cf::State& start = machine.add_state();
    cf::ReturnState& left = machine.add_return("x");
    cf::ReturnState& right = machine.add_constant_return("0", PrimitiveType::Int64);
    machine.add_copy(left, "y", "x");
    machine.add_transition(start, left, below("i"));
    machine.add_transition(start, right, not_below("i"));
    machine.set_start(start);
    // The two paths never meet again, so nothing follows the if and each case has to end in its
    // own return.
    EXPECT_EQ(structured(), "[if(i < N: [block, return x]; N <= i: [return const 0])]");
}

TEST_F(StructuringTest, StateReachedFromBothCasesIsStructuredInEachWithFreshIds) {
    cf::State& start = machine.add_state();
    cf::State& left = machine.add_state();
    cf::State& right = machine.add_state();
    cf::State& shared = machine.add_state();
    cf::ReturnState& end = machine.add_return();
    // The copy gives the shared state a block, which makes its two appearances visible in the text
    // and gives their ids something to be compared on.
    machine.add_copy(shared, "x", "y");
    machine.add_transition(start, left, below("i"));
    machine.add_transition(start, right, not_below("i"));
    machine.add_transition(left, shared);
    machine.add_transition(right, shared, below("j"));
    // Goes straight to the return that follows the if, so this case has nothing to do and comes
    // out as an empty sequence. It also means shared is not on every path and cannot simply be
    // placed behind the outer if.
    machine.add_transition(right, end, not_below("j"));
    machine.add_transition(shared, end);
    machine.set_start(start);

    StructuredKRELBuilder builder(machine);
    const StructuredKREL& result = builder.subject();
    // Fatal on purpose of the casts below: they are unchecked and would read a node as the wrong
    // type if the tree had another shape. A non-fatal check would let the test run on into them.
    ASSERT_EQ(tree_text(result), "[if(i < N: [block]; N <= i: [if(j < N: [block]; N <= j: [])]), return ]");
    const auto& outer = static_cast<const scf::IfElse&>(result.root().at(0));
    const auto& first = static_cast<const scf::Block&>(outer.at(0).first.at(0));
    const auto& inner = static_cast<const scf::IfElse&>(outer.at(1).first.at(0));
    const auto& second = static_cast<const scf::Block&>(inner.at(0).first.at(0));
    EXPECT_NE(first.element_id(), second.element_id());
    // Both appearances must be complete copies. One copied state holds three nodes and two edges,
    // and a node's id is greater than its block's, so ids are handed out to the block before its
    // contents.
    for (const scf::Block* block : {&first, &second}) {
        EXPECT_EQ(block->dataflow().nodes().size(), 3u);
        EXPECT_EQ(block->dataflow().edges().size(), 2u);
        for (const auto& node : block->dataflow().nodes()) {
            EXPECT_GT(node.element_id(), block->element_id());
        }
    }
    EXPECT_NO_THROW(result.validate());
}

TEST_F(StructuringTest, ShapesWithoutStructuredFormAreRefused) {
    // A label for the failure trace and a function that fills an empty machine passed by
    // reference, so each shape starts from a machine of its own.
    struct Shape {
        std::string what;
        std::function<void(TestUnstructuredKREL&)> build;
    };
    const std::vector<Shape> shapes = {
        {"a single transition with a condition",
         [](TestUnstructuredKREL& m) {
             cf::State& start = m.add_state();
             // With i >= N the start state would have no way on, and no if with a single case
             // expresses that the machine stops there.
             m.add_transition(start, m.add_return(), below("i"));
             m.set_start(start);
         }},
        {"a loop without an exit",
         [](TestUnstructuredKREL& m) {
             cf::State& start = m.add_state();
             cf::State& loop = m.add_state();
             m.add_transition(start, loop);
             // The condition holds in each round and there is no other transition out, so there is
             // nothing a break could lead to.
             m.add_transition(loop, loop, sym::__true__(), step("i"));
             m.set_start(start);
         }},
        {"an irreducible loop entered at two states",
         [](TestUnstructuredKREL& m) {
             cf::State& start = m.add_state();
             cf::State& a = m.add_state();
             cf::State& b = m.add_state();
             cf::ReturnState& end = m.add_return();
             // Start can enter the cycle of a and b at either state, so neither of them lies on
             // all paths to the other and none can serve as the loop's header.
             m.add_transition(start, a, below("i"));
             m.add_transition(start, b, not_below("i"));
             m.add_transition(a, b, below("j"));
             m.add_transition(a, end, not_below("j"));
             m.add_transition(b, a, below("j"), step("j"));
             m.add_transition(b, end, not_below("j"));
             m.set_start(start);
         }},
        {"a terminal state that does not return",
         [](TestUnstructuredKREL& m) {
             cf::State& start = m.add_state();
             // The target has no outgoing transition and is a plain state, so the path ends
             // without a return.
             m.add_transition(start, m.add_state());
             m.set_start(start);
         }},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.what);
        TestUnstructuredKREL m;
        shape.build(m);
        // Taken before the builder sees the machine, to show that a refusal halfway leaves no
        // added or removed states and transitions behind.
        const std::size_t states = m.num_vertices();
        const std::size_t edges = m.num_edges();
        // The braces matter: with parentheses the statement would declare a new builder variable
        // named m instead of passing the machine.
        EXPECT_THROW(StructuredKRELBuilder{m}, UnstructuredControlFlowException);
        // The input is left as it was.
        EXPECT_EQ(m.num_vertices(), states);
        EXPECT_EQ(m.num_edges(), edges);
    }

    // A machine without states fails with a different exception type than a machine whose shape is
    // refused, so callers can tell the two apart.
    TestUnstructuredKREL none;
    EXPECT_THROW(StructuredKRELBuilder{none}, InvalidKRELException);
}

TEST_F(StructuringTest, AtMostThirtyIdsPerStateCopiedNodesAndMemletsIncluded) {
    // One step on either side of the bound. Two states at 30 ids each give 60: 59 copied elements
    // pass and 60 are refused.
    for (const std::size_t elements : {59u, 60u}) {
        SCOPED_TRACE(elements);
        TestUnstructuredKREL m;
        m.declare("x", PrimitiveType::Int64);
        m.declare("y", PrimitiveType::Int64);
        cf::State& first = m.add_state();
        cf::ReturnState& second = m.add_return();
        // Each copy brings three nodes and two edges, so eleven copies make 55 elements. The next
        // loop starts counting at 55 for that reason, and the two numbers must change together.
        for (int copies = 0; copies < 11; ++copies) {
            m.add_copy(first, "x", "y");
        }
        // Single access nodes without edges add one element each, four for 59 and five for 60,
        // which allows hitting the bound exactly.
        for (std::size_t lone = 55; lone < elements; ++lone) {
            m.add_node<df::AccessNode>(first, "x");
        }
        m.add_transition(first, second);
        m.set_start(first);
        if (elements == 60) {
            EXPECT_THROW(StructuredKRELBuilder{m}, UnstructuredControlFlowException);
        } else {
            StructuredKRELBuilder builder(m);
            EXPECT_EQ(tree_text(builder.subject()), "[block, return ]");
            // 59 copied elements plus the block and the return. The final counter is above 60
            // although the machine is accepted, so the bound is not a plain cap on this number.
            EXPECT_EQ(builder.subject().element_counter(), 61u);
        }
    }
}

TEST_F(StructuringTest, FunctionPartIsCopiedAndLoopsCoverTheirStatesLocations) {
    TestUnstructuredKREL m("NV_GLOBAL");
    m.declare("i", PrimitiveType::Int64);
    m.declare_argument("N", types::Scalar(PrimitiveType::Int64));
    m.declare_argument(
        "A", types::Pointer(types::StorageType::CPU_Heap(), 0, "", types::Scalar(PrimitiveType::Double)));
    m.declare_external("g", types::Scalar(PrimitiveType::Int32), LinkageType_Internal);
    // The type refers to the structure by name, so the container can be declared before the
    // structure is defined on the next line.
    m.declare("s", types::Structure("pair"));
    m.define_structure("pair", true).add_member(types::Scalar(PrimitiveType::Int8));
    m.add_metadata("origin", "test");
    cf::State& header = m.add_state();
    cf::State& body = m.add_state();
    cf::ReturnState& end = m.add_return();
    header.set_debug_info(DebugInfo("prog.py", "f", 3, 1, 3, 9));
    body.set_debug_info(DebugInfo("prog.py", "f", 4, 5, 6, 2));
    m.add_transition(header, body, below("i"));
    m.add_transition(header, end, not_below("i"));
    m.add_transition(body, header, sym::__true__(), step("i"));
    m.set_start(header);

    StructuredKRELBuilder builder(m);
    // Refers to the tree the builder still owns, so the builder has to stay alive for the checks
    // below.
    const StructuredKREL& result = builder.subject();
    EXPECT_EQ(result.name(), "f");
    EXPECT_EQ(result.type().value(), "NV_GLOBAL");
    EXPECT_EQ(result.metadata("origin"), "test");
    // Arguments keep the order of their declaration, and the containers i and s, declared without
    // being arguments, are not listed.
    EXPECT_EQ(result.arguments(), (std::vector<std::string>{"N", "A"}));
    EXPECT_EQ(result.externals(), std::vector<std::string>{"g"});
    EXPECT_EQ(result.linkage_type("g"), LinkageType_Internal);
    EXPECT_TRUE(result.type("A") == m.type("A"));
    // Equal by value but a different object: the tree has its own copy of the type and does not
    // point into the machine.
    EXPECT_NE(&result.type("A"), &m.type("A"));
    EXPECT_TRUE(result.structure("pair").is_packed());
    EXPECT_EQ(result.structure("pair").num_members(), 1u);
    EXPECT_EQ(result.assumptions().size(), m.assumptions().size());
    EXPECT_EQ(tree_text(result),
              "[while[if(i < N: [assign(i := 1 + i), continue]; N <= i: [break])], return ]");

    const DebugInfo& loop = result.root().at(0).debug_info();
    EXPECT_EQ(loop.start_line(), 3u);
    EXPECT_EQ(loop.end_line(), 6u);
    // The unstructured function's own counter is not carried over: the tree took ids 1 to 9.
    EXPECT_EQ(result.element_counter(), 9u);
}

}  // namespace
}  // namespace krel::testing
