// Dead control-flow elimination, sequence fusion and condition elimination on small trees: the tree
// each run leaves, what it reports, and that a run of the tree enters the same blocks, returns the same
// way and leaves the symbols as before.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "krel/passes/condition_elimination.h"
#include "krel/passes/dead_cfg_elimination.h"
#include "krel/passes/sequence_fusion.h"
#include "krel/passes/visitor_pass.h"
#include "structure_fixture.h"

namespace krel::testing {
namespace {

using passes::DeadCFGElimination;
using passes::SequenceFusion;

// Each table entry grows a small tree, and check_cases compares its printed shape before and after
// one run of the pass, along with the change the pass reported. Unless an entry says its runs do
// not end, the tree is also interpreted for n from -2 to 4 on both sides of the pass, so an
// expected shape that altered behaviour would fail as well. The entries share no state, because
// check_cases makes a fresh Tree for each. The separate fixture tests cover what one run per table
// entry cannot: the flag for counted loops, repeated runs, and loops whose variable is read later.
const sym::Symbol n = sym::symbol("n");
const sym::Symbol i = sym::symbol("i");
const sym::Symbol j = sym::symbol("j");

sym::Expression c(long value) {
    return sym::integer(value);
}

// A test body here sees builder, manager and root as its own members. The table test leaves them
// unused, as its lambdas work on the Tree that is passed in.
class DeadCFGCases : public TreeFixture {};

TEST_F(DeadCFGCases, EmptyRootIsLeftAloneEvenWithContainers) {
    DeadCFGElimination pass;
    EXPECT_EQ(pass.name(), "DeadCFGElimination");
    // The Tree constructor has already added n, i, j, k and A to E, so containers that no node
    // uses must not count as something to remove.
    EXPECT_FALSE(pass.run(builder, manager, false));
    EXPECT_EQ(shape(), "seq()");
}

const std::vector<ShapeCase> dead_cfg_cases = {
    {"code behind a return goes",
     [](Tree& f) {
         f.block(f.root, "A");
         // Runs stop here, so B and C are entered for no n. The recorded blocks are just A with or
         // without them.
         f.builder.add_return(f.root, "");
         f.block(f.root, "B");
         f.block(f.root, "C");
     },
     "seq({A} ret {B} {C})", "seq({A} ret)", true},
    {"a return as the last child changes nothing",
     [](Tree& f) {
         f.block(f.root, "A");
         f.builder.add_return(f.root, "");
     },
     "seq({A} ret)", "seq({A} ret)", false},
    {"an empty block goes, a block of access nodes only stays",
     [](Tree& f) {
         // A block without access nodes prints as {}. BlockRecorder skips such blocks, so removing
         // one leaves the recorded block list equal.
         f.builder.add_block(f.root);
         f.block(f.root, "A");
     },
     "seq({} {A})", "seq({A})", true},
    {"an empty while goes, an empty counted loop stays without the flag",
     [](Tree& f) {
         // This loop has no break and would never end. The entry therefore sets terminates to
         // false, and only shapes and the report are compared.
         f.builder.add_while(f.root);
         f.builder.add_for(f.root, i, sym::Lt(i, n), c(0), sym::add(i, c(1)));
         f.block(f.root, "A");
     },
     "seq(while() for i() {A})", "seq(for i() {A})", true, false},
    {"the empty first of two complementary cases goes",
     [](Tree& f) {
         auto& branch = f.builder.add_if_else(f.root);
         // Dropping this case is sound only because the other condition is its exact complement.
         // For n = -1 the run took the empty case before and takes no case after; for n = 3 it
         // enters B both times.
         f.builder.add_case(branch, sym::Lt(n, c(0)));
         f.block(f.builder.add_case(branch, sym::Ge(n, c(0))), "B");
     },
     "seq(if<n < 0:(); 0 <= n:({B})>)", "seq(if<0 <= n:({B})>)", true},
    {"a first case that is always taken replaces the if/else, its empty block at once",
     [](Tree& f) {
         f.block(f.root, "A");
         auto& branch = f.builder.add_if_else(f.root);
         // A condition that always holds makes the later case with D unreachable. The children of
         // the taken case move into the slot of the if/else, so B and C still run between A and E.
         auto& taken = f.builder.add_case(branch, sym::__true__());
         f.builder.add_block(taken);
         f.block(taken, "B");
         f.block(taken, "C");
         f.block(f.builder.add_case(branch, sym::Lt(n, c(0))), "D");
         f.block(f.root, "E");
     },
     "seq({A} if<True:({} {B} {C}); n < 0:({D})> {E})", "seq({A} {B} {C} {E})", true},
    {"false cases go in one run, the if/else that is left without one in the next",
     [](Tree& f) {
         auto& branch = f.builder.add_if_else(f.root);
         // No n enters A or B, so the emptied if<> behaves the same. Only one run is made here,
         // which is why the expected tree still holds it.
         f.block(f.builder.add_case(branch, sym::__false__()), "A");
         f.block(f.builder.add_case(branch, sym::__false__()), "B");
     },
     "seq(if<False:({A}); False:({B})>)", "seq(if<>)", true},
    {"an empty last case goes, empty cases in front of it stay",
     [](Tree& f) {
         auto& branch = f.builder.add_if_else(f.root);
         // This empty case shields the one after it. For n = -1 it catches the run; without it -1
         // < 2 would hold and A would be entered.
         f.builder.add_case(branch, sym::Lt(n, c(0)));
         f.block(f.builder.add_case(branch, sym::Lt(n, c(2))), "A");
         // Nothing follows this case, so for n = 3 taking it or taking no case comes to the same.
         f.builder.add_case(branch, sym::Lt(n, c(5)));
     },
     "seq(if<n < 0:(); n < 2:({A}); n < 5:()>)", "seq(if<n < 0:(); n < 2:({A})>)", true},
    {"a map of one iteration is replaced by its body with the init for the induction variable",
     [](Tree& f) {
         // With init 5, bound 6 and stride 1 the body runs once, with i = 5. Putting 5 for i turns
         // i + n into 5 + n, so n = 2 gives j = 7 either way.
         auto& map = f.builder.add_map(f.root, i, sym::Lt(i, c(6)), c(5), sym::add(i, c(1)),
                                       scf::ScheduleType_Sequential::create());
         f.builder.add_assignments(map.root(), {{j, sym::add(i, n)}});
     },
     "seq(map i([j:=i + n]))", "seq([j:=5 + n])", true},
    {"a map with stride 2 and a for of one iteration stay",
     [](Tree& f) {
         // This map also runs once, since 5 + 2 is past the bound, but the expected tree shows
         // that it is kept with a stride other than 1.
         auto& map = f.builder.add_map(f.root, i, sym::Lt(i, c(6)), c(5), sym::add(i, c(2)),
                                       scf::ScheduleType_Sequential::create());
         f.block(map.root(), "A");
         // The single iteration uses j = 5 and the step then makes it 6. Code after a For may read
         // that value, so replacing the loop by its body alone would lose it.
         auto& loop = f.builder.add_for(f.root, j, sym::Lt(j, c(6)), c(5), sym::add(j, c(1)));
         f.block(loop.root(), "B");
     },
     "seq(map i({A}) for j({B}))", "seq(map i({A}) for j({B}))", false},
    {"self-assignments go, the others stay",
     [](Tree& f) {
         // Assigning i to itself has no effect, so only that entry leaves the block. The block
         // stays for j, which becomes 1 as i starts at 0.
         f.builder.add_assignments(f.root, {{i, i}, {j, sym::add(i, c(1))}});
     },
     "seq([i:=i j:=1 + i])", "seq([j:=1 + i])", true},
    {"nested dead nodes are found in loop bodies and branches",
     [](Tree& f) {
         auto& loop = f.builder.add_for(f.root, i, sym::Lt(i, n), c(0), sym::add(i, c(1)));
         // One dead node sits directly in the loop body and another, the empty sequence, inside a
         // case below it. The pass has to descend through both levels in the same run.
         f.builder.add_block(loop.root());
         f.block(loop.root(), "A");
         auto& branch = f.builder.add_if_else(loop.root());
         auto& body = f.builder.add_case(branch, sym::Lt(i, c(2)));
         f.builder.add_sequence(body);
         f.block(body, "B");
     },
     "seq(for i({} {A} if<i < 2:(seq() {B})>))", "seq(for i({A} if<i < 2:({B})>))", true},
};

TEST_F(DeadCFGCases, OneRunLeavesTheExpectedTreeAndKeepsWhatRunsDo) {
    // The hoisted map's induction variable is not assigned any more: only the other symbols count.
    check_cases(dead_cfg_cases, [](Tree& f) { return DeadCFGElimination().run(f.builder, f.manager, false); },
                {"n", "j"});
}

TEST_F(DeadCFGCases, EmptyCountedLoopsGoOnlyWithTheFlag) {
    // The loops are nested so that the outer one is not empty at first: its only child is the
    // empty map.
    auto& outer = builder.add_for(root, i, sym::Lt(i, n), c(0), sym::add(i, c(1)));
    builder.add_map(outer.root(), j, sym::Lt(j, n), c(0), sym::add(j, c(1)),
                    scf::ScheduleType_Sequential::create());
    builder.add_reduce(root, j, sym::Lt(j, n), c(0), sym::add(j, c(1)), {},
                       scf::ScheduleType_Sequential::create());
    EXPECT_FALSE(DeadCFGElimination().run(builder, manager, false));
    // The same object is used for three runs. The first removes the map and the reduce, the second
    // the outer loop, and the third finds an empty root and reports no change.
    DeadCFGElimination removing(true);
    EXPECT_TRUE(removing.run(builder, manager, false));
    // The outer loop became empty only through the run: the next one removes it.
    EXPECT_EQ(shape(), "seq(for i())");
    EXPECT_TRUE(removing.run(builder, manager, false));
    EXPECT_EQ(shape(), "seq()");
    EXPECT_FALSE(removing.run(builder, manager, false));
}

// A For's variable keeps the value the loop left; the removal of an empty loop must not lose it.
TEST_F(DeadCFGCases, AnEmptyForLeavesItsVariableWhereTheProgramUsesIt) {
    const sym::Symbol k = sym::symbol("k");
    const sym::Symbol u = sym::symbol("u");
    // The fixture has no container for u. The interpreter's start values do not name it either, so
    // its first value comes from the init of its own loop.
    builder.add_container("u", types::Scalar(types::PrimitiveType::Int64));
    // For n = 4 this leaves i = 5 (3, then 5); for n up to 3 no iteration runs and i stays at the
    // init 3.
    builder.add_for(root, i, sym::Lt(i, n), c(3), sym::add(i, c(2)));
    // Counting down by 3 can overshoot zero: n = 4 goes 4, 1, -2 and leaves -2, while n = -1 runs
    // no iteration and leaves -1.
    builder.add_for(root, k, sym::Lt(c(0), k), n, sym::sub(k, c(3)));
    builder.add_for(root, u, sym::Lt(u, n), c(0), sym::add(u, c(1)));
    // The factor 100 keeps the two values apart in j, so an error in one cannot hide behind the
    // other. For n = 4, j is 5 - 200 = -195.
    builder.add_assignments(root, {{j, sym::add(i, sym::mul(c(100), k))}});
    const std::string before = shape();
    expect_same_runs(builder.subject(),
                     [&] { EXPECT_TRUE(DeadCFGElimination(true).run(builder, manager, false)); });
    // Nothing reads u: its loop goes without a trace.
    const std::string after = shape();
    // Searching backwards from position 0 can match only at the very start, so this asks that the
    // tree open with the assignment of i. The assigned expression is left open; expect_same_runs
    // already compared the values it yields.
    EXPECT_EQ(after.rfind("seq([i:=", 0), 0u) << after;
    EXPECT_NE(after.find("] [k:="), std::string::npos) << after;
    EXPECT_EQ(after.find("u:="), std::string::npos) << after;
    EXPECT_EQ(after.find("for"), std::string::npos) << after;
    EXPECT_NE(before, after);
}

TEST_F(DeadCFGCases, AnEmptyForWhoseTripCountIsUnknownStaysWhenItsVariableIsUsed) {
    // Doubling from 1 ends at the first power of two that is not below n, for example 4 for n = 3.
    // That is no simple function of the bounds, so the loop itself must stay to provide i.
    builder.add_for(root, i, sym::Lt(i, n), c(1), sym::mul(c(2), i));
    // This read is what keeps the loop. The flag is set, so emptiness alone would otherwise let it
    // go, as it does for u in the test above.
    builder.add_assignments(root, {{j, i}});
    EXPECT_FALSE(DeadCFGElimination(true).run(builder, manager, false));
    EXPECT_EQ(shape(), "seq(for i() [j:=i])");
}

const std::vector<ShapeCase> sequence_fusion_cases = {
    {"a nested sequence is replaced by its children",
     [](Tree& f) {
         f.block(f.root, "A");
         // The children must take the slot of the sequence in their old order, or the recorded
         // blocks would no longer be A, B, C, D.
         auto& inner = f.builder.add_sequence(f.root);
         f.block(inner, "B");
         f.block(inner, "C");
         f.block(f.root, "D");
     },
     "seq({A} seq({B} {C}) {D})", "seq({A} {B} {C} {D})", true},
    {"an empty nested sequence goes",
     [](Tree& f) {
         f.block(f.root, "A");
         f.builder.add_sequence(f.root);
     },
     "seq({A} seq())", "seq({A})", true},
    {"a chain three levels deep collapses in one run",
     [](Tree& f) {
         // Each level holds just the next one, so splicing a sequence brings up another that has
         // to be spliced too. The run must go on until only B is left under the root.
         auto& one = f.builder.add_sequence(f.root);
         auto& two = f.builder.add_sequence(one);
         auto& three = f.builder.add_sequence(two);
         f.block(three, "B");
     },
     "seq(seq(seq(seq({B}))))", "seq({B})", true},
    {"branches and loop bodies stay, their nested sequences do not",
     [](Tree& f) {
         auto& branch = f.builder.add_if_else(f.root);
         auto& body = f.builder.add_case(branch, sym::Lt(n, c(0)));
         // The case body is itself a sequence, but it belongs to the if/else and stays. Only the
         // sequence added inside it is dissolved.
         f.block(f.builder.add_sequence(body), "A");
         auto& loop = f.builder.add_while(f.root);
         f.block(f.builder.add_sequence(loop.root()), "B");
         // The break ends the loop in its first iteration, so runs can be compared. It also has to
         // remain behind B inside the while after the splice.
         f.builder.add_break(loop.root());
     },
     "seq(if<n < 0:(seq({A}))> while(seq({B}) break))", "seq(if<n < 0:({A})> while({B} break))", true},
    {"a tree without nested sequences is left alone",
     [](Tree& f) {
         f.block(f.root, "A");
         auto& loop = f.builder.add_for(f.root, i, sym::Lt(i, n), c(0), sym::add(i, c(1)));
         f.block(loop.root(), "B");
     },
     "seq({A} for i({B}))", "seq({A} for i({B}))", false},
};

TEST(SequenceFusionCases, OneRunFlattensEveryNestedSequence) {
    check_cases(sequence_fusion_cases,
                [](Tree& f) {
                    SequenceFusion pass;
                    EXPECT_EQ(pass.name(), "SequenceFusion");
                    const bool changed = pass.run(f.builder, f.manager, false);
                    // This second run happens before check_cases reads the shape, so the expected
                    // trees hold after two runs, while the value returned is the report of the
                    // first.
                    EXPECT_FALSE(SequenceFusion().run(f.builder, f.manager, false))
                        << "a second run finds nothing";
                    return changed;
                },
                {"n", "i", "j", "k"});
}

const std::vector<ShapeCase> condition_elimination_cases = {
    {"a guard repeating the loop's entry test goes",
     [](Tree& f) {
         auto& branch = f.builder.add_if_else(f.root);
         // The loop's condition i < n with the init 0 put for i gives exactly 0 < n. For n = -1
         // the loop test fails at once, so nothing is entered without the guard either.
         auto& guarded = f.builder.add_case(branch, sym::Lt(c(0), n));
         auto& loop = f.builder.add_for(guarded, i, sym::Lt(i, n), c(0), sym::add(i, c(1)));
         // The sum depends on the iterations made: n = 4 gives 0 + 1 + 2 + 3 = 6, and n up to 0
         // leaves j at 0.
         f.builder.add_assignments(loop.root(), {{j, sym::add(j, i)}});
     },
     "seq(if<0 < n:(for i([j:=i + j]))>)", "seq(seq(for i([j:=i + j])))", true},
    {"a map counts as a loop",
     [](Tree& f) {
         auto& branch = f.builder.add_if_else(f.root);
         // The entry test follows the init: with 2 as the start it is 2 < n, and a guard of 0 < n
         // would not be the same test.
         auto& guarded = f.builder.add_case(branch, sym::Lt(c(2), n));
         auto& map = f.builder.add_map(guarded, i, sym::Lt(i, n), c(2), sym::add(i, c(1)),
                                       scf::ScheduleType_Sequential::create());
         f.block(map.root(), "A");
     },
     "seq(if<2 < n:(map i({A}))>)", "seq(seq(map i({A})))", true},
    {"a guard that is not the entry test stays",
     [](Tree& f) {
         auto& branch = f.builder.add_if_else(f.root);
         // For n = 1 this guard skips a loop that would run once with i = 0 and enter A, so it is
         // not redundant.
         auto& guarded = f.builder.add_case(branch, sym::Lt(c(1), n));
         f.block(f.builder.add_for(guarded, i, sym::Lt(i, n), c(0), sym::add(i, c(1))).root(), "A");
     },
     "seq(if<1 < n:(for i({A}))>)", "seq(if<1 < n:(for i({A}))>)", false},
    {"the guard stays when the induction variable is read after it",
     [](Tree& f) {
         // For n = 0 the guard keeps i at 7 and j becomes 7. Without it the loop's init would set
         // i to 0, and j would become 0.
         f.builder.add_assignments(f.root, {{i, c(7)}});
         auto& branch = f.builder.add_if_else(f.root);
         auto& guarded = f.builder.add_case(branch, sym::Lt(c(0), n));
         f.block(f.builder.add_for(guarded, i, sym::Lt(i, n), c(0), sym::add(i, c(1))).root(), "A");
         f.builder.add_assignments(f.root, {{j, i}});
     },
     "seq([i:=7] if<0 < n:(for i({A}))> [j:=i])", "seq([i:=7] if<0 < n:(for i({A}))> [j:=i])", false},
    {"two cases, a second child, or a while loop: untouched",
     [](Tree& f) {
         auto& two = f.builder.add_if_else(f.root);
         f.block(f.builder
                     .add_for(f.builder.add_case(two, sym::Lt(c(0), n)), i, sym::Lt(i, n), c(0),
                              sym::add(i, c(1)))
                     .root(),
                 "A");
         // Here the guard also decides when B runs, so the if/else cannot simply be replaced by
         // the loop.
         f.block(f.builder.add_case(two, sym::Le(n, c(0))), "B");
         auto& second_child = f.builder.add_if_else(f.root);
         auto& body = f.builder.add_case(second_child, sym::Lt(c(0), n));
         f.block(f.builder.add_for(body, j, sym::Lt(j, n), c(0), sym::add(j, c(1))).root(), "C");
         // D runs only when the guard holds. Removing the guard would enter D for n = 0, although
         // the loop before it runs no iteration.
         f.block(body, "D");
         auto& guarded_while = f.builder.add_if_else(f.root);
         // A while has no init and bound from which an entry test could be formed. Dropping the
         // guard would enter its body for n = 0.
         auto& loop = f.builder.add_while(f.builder.add_case(guarded_while, sym::Lt(c(0), n)));
         f.builder.add_break(loop.root());
     },
     "seq(if<0 < n:(for i({A})); n <= 0:({B})> if<0 < n:(for j({C}) {D})> if<0 < n:(while(break))>)",
     "seq(if<0 < n:(for i({A})); n <= 0:({B})> if<0 < n:(for j({C}) {D})> if<0 < n:(while(break))>)", false},
    {"a guard behind a return never runs and stays",
     [](Tree& f) {
         f.block(f.root, "A");
         f.builder.add_return(f.root, "");
         auto& branch = f.builder.add_if_else(f.root);
         // The guard equals the entry test and would go in any reached place; the return before it
         // is the only difference from the first case.
         auto& guarded = f.builder.add_case(branch, sym::Lt(c(0), n));
         f.block(f.builder.add_for(guarded, i, sym::Lt(i, n), c(0), sym::add(i, c(1))).root(), "B");
     },
     "seq({A} ret if<0 < n:(for i({B}))>)", "seq({A} ret if<0 < n:(for i({B}))>)", false},
    {"a guard after branches that all return stays; a reached one beside it goes",
     [](Tree& f) {
         auto& reached = f.builder.add_if_else(f.root);
         auto& first = f.builder.add_case(reached, sym::Lt(c(0), n));
         f.block(f.builder.add_for(first, i, sym::Lt(i, n), c(0), sym::add(i, c(1))).root(), "A");
         auto& both = f.builder.add_if_else(f.root);
         // The conditions 0 < n and n <= 0 cover every n, so both returns together end each run
         // and the last guard is never reached.
         f.builder.add_return(f.builder.add_case(both, sym::Lt(c(0), n)), "");
         f.builder.add_return(f.builder.add_case(both, sym::Le(n, c(0))), "");
         auto& unreached = f.builder.add_if_else(f.root);
         auto& second = f.builder.add_case(unreached, sym::Lt(c(0), n));
         f.block(f.builder.add_for(second, j, sym::Lt(j, n), c(0), sym::add(j, c(1))).root(), "B");
     },
     "seq(if<0 < n:(for i({A}))> if<0 < n:(ret); n <= 0:(ret)> if<0 < n:(for j({B}))>)",
     "seq(seq(for i({A})) if<0 < n:(ret); n <= 0:(ret)> if<0 < n:(for j({B}))>)", true},
};

TEST(ConditionEliminationCases, RedundantGuardsGoAndRunsStayTheSame) {
    // Without the guard the loop's init assigns i on every path; nothing outside the guard reads it.
    check_cases(condition_elimination_cases,
                [](Tree& f) {
                    // The wrapper supplies the name and the run method through which the visitor
                    // is called here like the other passes.
                    passes::VisitorPass<passes::ConditionElimination> pass;
                    EXPECT_EQ(pass.name(), "ConditionElimination");
                    return pass.run(f.builder, f.manager, false);
                },
                {"n", "j", "k"});
}

}  // namespace
}  // namespace krel::testing
