// Dominance and post-dominance between control-flow nodes and the nodes that end a function, over a table
// of control-flow shapes: branches, nested loops, jumps, returns and empty sequences.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/control_flow_analysis.h"
#include "krel/ir/exceptions.h"
#include "program_fixture.h"

namespace {

using krel::analysis::AnalysisManager;
using krel::analysis::ControlFlowAnalysis;
using krel::testing::Program;

// Takes its argument by value, so it can sort without touching the caller's list. The words are
// compared as plain strings and joined by one space, so the expected strings in the tables must be
// written in that order too, as in "A>C B>C H>C". An empty list gives an empty string.
std::string sorted_text(std::vector<std::string> words) {
    std::sort(words.begin(), words.end());
    std::string text;
    for (const std::string& word : words) {
        text += (text.empty() ? "" : " ") + word;
    }
    return text;
}

// "node>dominator" pairs, sorted.
std::string render(const Program& program, const ControlFlowAnalysis::NodeTree& tree) {
    // Each entry holds a node and its immediate dominator or post-dominator, not all of them. A
    // node without one has no pair: the first node of a program does not show up on the left in a
    // dominator string.
    std::vector<std::string> pairs;
    for (const auto& [node, up] : tree) {
        pairs.push_back(program.name_of(node) + ">" + program.name_of(up));
    }
    return sorted_text(pairs);
}

// The set has no defined order, so the names are sorted before the comparison.
std::string render(const Program& program, const std::unordered_set<ControlFlowAnalysis::Node*>& nodes) {
    std::vector<std::string> names;
    for (const auto* node : nodes) {
        names.push_back(program.name_of(node));
    }
    return sorted_text(names);
}

// One row: the program in the fixture's small text language, then the expected dominator pairs,
// post-dominator pairs and exits, each as one sorted string. An empty string means that no node
// has such an entry.
struct Shape {
    const char* name;
    const char* program;
    const char* dom;
    const char* pdom;
    // "-" stands for an artificial vertex: the exit of a trailing loop or the join of a trailing branch.
    const char* exits;
};

// GoogleTest finds this function by its name and the argument type, and prints the name of the
// shape in messages instead of the raw bytes of the struct.
void PrintTo(const Shape& c, std::ostream* out) {
    *out << c.name;
}

// Has no state of its own; everything a case needs comes from its parameter.
class ControlFlowShapeTest : public ::testing::TestWithParam<Shape> {};

// Checks both trees and the exits from one run of the analysis, so the three expectations of a row
// describe the same graph.
TEST_P(ControlFlowShapeTest, TreesAndExits) {
    const Shape& shape = GetParam();
    Program program(shape.program);
    AnalysisManager manager(program.function());
    const auto& analysis = manager.get<ControlFlowAnalysis>();
    EXPECT_EQ(render(program, analysis.dom_tree()), shape.dom);
    EXPECT_EQ(render(program, analysis.pdom_tree()), shape.pdom);
    EXPECT_EQ(render(program, analysis.exits()), shape.exits);
}

// Take "Loop": control enters and leaves through the header, so L dominates both A and C; the end
// of the body goes back to it, hence B>L and then L>C. In "ReturnInLoop" an iteration may end in R
// or go on, so H and L have no post-dominator and only A>L is left, while the exits are B and R.
// The names become part of the test names and must therefore be unique and hold only letters and
// digits.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ControlFlowShapeTest,
    ::testing::Values(
        Shape{"EmptyFunction", "", "", "", ""}, Shape{"OneBlock", "block B", "", "", "B"},
        Shape{"Straight", "block A assign B block C", "B>A C>B", "A>B B>C", "C"},
        Shape{"CompleteIfElse", "if H { block A } else { block B } block C", "A>H B>H C>H", "A>C B>C H>C",
              "C"},
        Shape{"IfWithoutElse", "if H { block A } block C", "A>H C>H", "A>C H>C", "C"},
        Shape{"TrailingBranch", "block P if H { block A }", "A>H H>P", "P>H", "-"},
        Shape{"Loop", "for L { block A block B } block C", "A>L B>A C>L", "A>B B>L L>C", "C"},
        Shape{"TrailingLoop", "block A for L { block B }", "B>L L>A", "A>L B>L", "-"},
        Shape{"NestedLoops", "for O { for I { block A } block B } block C", "A>I B>I C>O I>O",
              "A>I B>O I>B O>C", "C"},
        Shape{"While", "while W { block A } block C", "A>W C>W", "A>W W>C", "C"},
        Shape{"ReturnEndsTheSequence", "block A return R block B", "R>A", "A>R", "R"},
        Shape{"ReturnInBranch", "if H { return R } block C", "C>H R>H", "", "C R"},
        Shape{"BothBranchesReturn", "if H { return R1 } else { return R2 } block C", "R1>H R2>H", "",
              "R1 R2"},
        Shape{"ReturnInLoop", "for L { if H { return R } block A } block B", "A>H B>L H>L R>H", "A>L", "B R"},
        Shape{"Continue", "for L { block A if H { continue X } block B } block C", "A>L B>H C>L H>A X>H",
              "A>H B>L H>L L>C X>L", "C"},
        // A break leaves the loop without passing its header again, so the header does not post-dominate
        // the branch that may break.
        Shape{"Break", "for L { block A if H { break X } block B } block C", "A>L B>H C>L H>A X>H",
              "A>H B>L H>C L>C X>C", "C"},
        Shape{"BreakLeavesOnlyTheInnerLoop", "for O { for I { break X } block B }", "B>I I>O X>I",
              "B>O I>B X>B", "-"},
        Shape{"BreakInWhile", "while W { block A break X } block C", "A>W C>W X>A", "A>X W>C X>C", "C"},
        // Control passes through an empty sequence: the nodes after it are reached.
        Shape{"EmptySequence", "block A seq E { } block B", "B>A", "A>B", "B"},
        Shape{"LeadingEmptySequences", "seq E { } seq F { seq G { } } block A block B", "B>A", "A>B", "B"},
        Shape{"EmptyBranch", "if H { } else { block A } block C", "A>H C>H", "A>C H>C", "C"},
        Shape{"AllBranchesEmpty", "block P if H { } else { } block C", "C>H H>P", "H>C P>H", "C"},
        Shape{"EmptyLoopBody", "for L { } block C", "C>L", "L>C", "C"},
        Shape{"EmptySequenceInLoopBody", "for L { seq E { } block A } block C", "A>L C>L", "A>L L>C", "C"},
        Shape{"EmptySequenceBeforeBreak", "for L { seq E { } break X } block C", "C>L X>L", "L>C X>C", "C"}),
    [](const ::testing::TestParamInfo<Shape>& info) { return std::string(info.param.name); });

TEST(ControlFlowAnalysisTest, StrictDominanceQueries) {
    // The else case returns, so C can be reached only through B. This makes B dominate C, which a
    // branch with two open cases would not allow.
    Program program("block A if H { block B } else { return R } block C block D");
    // A second program whose node has the same name, to show that queries go by node and not by
    // name.
    Program other("block A");
    AnalysisManager manager(program.function());
    const auto& analysis = manager.get<ControlFlowAnalysis>();
    EXPECT_EQ(analysis.name(), "ControlFlowAnalysis");
    auto& A = *program.node("A");
    auto& H = *program.node("H");
    auto& B = *program.node("B");
    auto& C = *program.node("C");
    auto& D = *program.node("D");
    EXPECT_TRUE(analysis.dominates(A, D));
    // Follows the tree over more than one step: the dominator of C is B, and that of B is H.
    EXPECT_TRUE(analysis.dominates(H, C));
    EXPECT_TRUE(analysis.dominates(B, C));
    EXPECT_FALSE(analysis.dominates(D, A));
    // Also transitive: B is followed by C, and C by D.
    EXPECT_TRUE(analysis.post_dominates(D, B));
    EXPECT_TRUE(analysis.post_dominates(C, B));
    // The return leaves before C.
    EXPECT_FALSE(analysis.post_dominates(C, A));
    // Both relations are strict, so a node is never in relation to itself.
    for (auto* node : {&A, &H, &B, &C, &D}) {
        EXPECT_FALSE(analysis.dominates(*node, *node));
        EXPECT_FALSE(analysis.post_dominates(*node, *node));
    }
    // A node the analysis does not know gives false on either side of the query, not an exception.
    EXPECT_FALSE(analysis.dominates(A, *other.node("A")));
    EXPECT_FALSE(analysis.post_dominates(*other.node("A"), A));
}

TEST(ControlFlowAnalysisTest, UnreachedNodesAreDominatedByNothing) {
    // B stands after a jump and C after a return, so no path reaches either of them. R is reached,
    // since the loop may end at its header.
    Program program("block A for L { continue X block B } return R block C");
    AnalysisManager manager(program.function());
    const auto& analysis = manager.get<ControlFlowAnalysis>();
    EXPECT_FALSE(analysis.dominates(*program.node("A"), *program.node("B")));
    EXPECT_FALSE(analysis.dominates(*program.node("A"), *program.node("C")));
    EXPECT_FALSE(analysis.post_dominates(*program.node("C"), *program.node("A")));
    // The counterpart to the checks above: the jump in the body does not keep the loop header from
    // dominating what follows the loop.
    EXPECT_TRUE(analysis.dominates(*program.node("L"), *program.node("R")));
}

TEST(ControlFlowAnalysisTest, JumpOutsideEveryLoopIsRefused) {
    // A jump at the top level, one in a branch and one in a nested sequence: neither a branch nor
    // a sequence counts as a loop to jump out of.
    for (const char* text : {"block A break X", "if H { continue X }", "block A seq S { break X } block B"}) {
        Program program(text);
        AnalysisManager manager(program.function());
        // The error comes from the request to the manager, because that is what runs the analysis;
        // building the program succeeds.
        EXPECT_THROW(manager.get<ControlFlowAnalysis>(), krel::InvalidKRELException) << text;
    }
}

TEST(ControlFlowAnalysisTest, RunningAgainStartsAfresh) {
    Program program("block A block B");
    AnalysisManager manager(program.function());
    // Taken as a non-const reference, because run is called on the same object again below.
    auto& analysis = manager.get<ControlFlowAnalysis>();
    // Changes the function after the first run. Until then the last node was B, and B was the only
    // exit.
    program.add(program.function().root(), "for L { block C }");
    analysis.run(manager);
    // The new nodes hang below B, and the old pair B>A appears once. The exit is now the end of
    // the trailing loop; if results of the first run were kept, B would still be listed among the
    // exits.
    EXPECT_EQ(render(program, analysis.dom_tree()), "B>A C>L L>B");
    EXPECT_EQ(render(program, analysis.exits()), "-");
}

// A deep chain of branches, each ending in a join, must still resolve every node to its neighbour.
TEST(ControlFlowAnalysisTest, DeeplyNestedBranches) {
    std::string text;
    const int depth = 200;
    // Each level opens a branch and puts a block before the next one, which gives "if H0 { block
    // B0 if H1 { block B1" and so on.
    for (int i = 0; i < depth; ++i) {
        text += "if H" + std::to_string(i) + " { block B" + std::to_string(i) + " ";
    }
    // Closes every branch, so that C follows the outermost one and all the joins lie between the
    // innermost block and C.
    for (int i = 0; i < depth; ++i) {
        text += "} ";
    }
    text += "block C";
    Program program(text);
    AnalysisManager manager(program.function());
    const auto& analysis = manager.get<ControlFlowAnalysis>();
    // B0 is directly followed by the next branch, so no join is involved.
    EXPECT_EQ(analysis.pdom_tree().at(program.node("B0")), program.node("H1"));
    // After the innermost block come only joins, one for each level. They are not nodes of the
    // program, so the tree must look through all of them and name C.
    EXPECT_EQ(analysis.pdom_tree().at(program.node("B" + std::to_string(depth - 1))), program.node("C"));
    EXPECT_EQ(analysis.pdom_tree().at(program.node("H0")), program.node("C"));
    // The condition of H0 may fail and lead straight to C, so none of the nested nodes lies on
    // every path to it.
    EXPECT_EQ(analysis.dom_tree().at(program.node("C")), program.node("H0"));
    // A query from the middle of the chain: B100 is followed by H101, whose paths all end in C.
    EXPECT_TRUE(analysis.post_dominates(*program.node("C"), *program.node("B" + std::to_string(depth / 2))));
}

}  // namespace
