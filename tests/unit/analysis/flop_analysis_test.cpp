// Floating-point operation counts per control-flow node: tasklet weights, library-node counts with
// their loop indices estimated, loop trip counts from the loops' bounds, the costliest branch, unknown
// counts and what each does to precise(), and the counts generated code may not evaluate.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/flop_analysis.h"
#include "krel/ir/data_flow/library_node.h"
#include "symcore/infinity.h"
#include "tests/unit/analysis/analysis_fixture.h"

namespace analysis_test {
namespace {

using krel::analysis::AnalysisManager;
using krel::analysis::FlopAnalysis;
namespace df = krel::data_flow;

// A library node that reports a fixed count (null: it cannot tell) and reads the count's symbols.
class CountedNode : public df::LibraryNode {
public:
    // Takes any expression, including a null one, and declares no inputs or outputs, so a block
    // can hold the node without access nodes or memlets around it.
    CountedNode(std::size_t id, const krel::DebugInfo& info, krel::graph::Vertex vertex,
                df::DataFlowGraph& graph, sym::Expression flop)
        : LibraryNode(id, info, vertex, graph, krel::StringEnum("Counted"), {}, {}, false,
                      krel::StringEnum("")),
          flop_(std::move(flop)) {}

    // Deliberately empty: the count stays as it was given. The using-declaration that follows
    // keeps the base class's replace overloads visible, which this override would otherwise hide.
    void replace(sym::Expression, sym::Expression) override {}
    using Element::replace;
    // The copy gets its own id, vertex and graph but the same count, so a cloned node reports the
    // same number, or the same lack of one.
    std::unique_ptr<df::DataFlowNode> clone(std::size_t id, krel::graph::Vertex vertex,
                                            df::DataFlowGraph& graph) const override {
        return std::make_unique<CountedNode>(id, debug_info(), vertex, graph, flop_);
    }
    // The null case is answered first, because a null count has no expression to collect atoms
    // from.
    sym::SymbolSet symbols() const override { return flop_.is_null() ? sym::SymbolSet{} : sym::atoms(flop_); }
    sym::Expression flop() const override { return flop_; }

private:
    sym::Expression flop_;
};

class FlopAnalysisTest : public ::testing::Test {
protected:
    // The cases use N and M as bounds and i, j and k as loop indices or assignment targets; a name
    // they use has to be listed here.
    FlopAnalysisTest() : program({"N", "M"}, {"i", "j", "k"}) {}

    // A block of tasklets with the given codes, each writing a fresh scalar of its own.
    scf::Block& tasklets(scf::Sequence& parent, const std::vector<df::TaskletCode>& codes) {
        scf::Block& block = program.builder.add_block(parent);
        for (const df::TaskletCode code : codes) {
            // The same three input names are passed for each code, whether it is a negation or a
            // fused multiply-add, so the cases differ in their list of codes alone.
            program.builder.add_tasklet(block, code, "out", {"_in1", "_in2", "_in3"});
        }
        return block;
    }
    // An empty string becomes a null expression, the node's way of saying that it cannot tell;
    // other text is parsed, so "2*N*M" is a count in the function's symbols.
    scf::Block& library(scf::Sequence& parent, const std::string& count) {
        scf::Block& block = program.builder.add_block(parent);
        program.builder.add_library_node<CountedNode>(block, krel::DebugInfo(),
                                                      count.empty() ? sym::Expression() : e(count));
        return block;
    }

    // Each call makes a new manager, so the counts are computed on the function as it stands now.
    // Build first, then call. The call destroys the previous manager, and with it the result an
    // earlier reference pointed to.
    FlopAnalysis& analysis() {
        manager = std::make_unique<AnalysisManager>(program.function);
        return manager->get<FlopAnalysis>();
    }

    Program program;
    // Declared after program and so destroyed before it, which keeps the function alive for as
    // long as the manager that refers to it.
    std::unique_ptr<AnalysisManager> manager;
};

// Pins the difference between zero and unknown: nothing to count gives 0 and stays precise, where
// an unknown count would be null.
TEST_F(FlopAnalysisTest, AnEmptyFunctionCountsNothingExactly) {
    FlopAnalysis& result = analysis();
    EXPECT_EQ(text(result.get(&program.root())), "0");
    EXPECT_TRUE(result.precise());
}

// Each case builds a function, names the node it looks at, its expected count and precision.
TEST_F(FlopAnalysisTest, CountsOfNodes) {
    using df::TaskletCode;
    struct Case {
        std::string label;
        std::function<const scf::ControlFlowNode*(Program&)> build;
        // Parsed and printed again before the comparison, so it may be written in any order of
        // terms; "null" stands for an unknown count.
        std::string count;
        // Concerns the analysis of the whole function, not just the node that build returns.
        bool precise;
    };
    const std::vector<Case> cases = {
        {"a block of mixed tasklets",
         [&](Program& p) {
             // fp_fma counts 2, fp_add and the comparison fp_olt 1 each, int_add and assign
             // nothing: 2 + 1 + 1 = 4.
             return &tasklets(p.root(), {TaskletCode::fp_fma, TaskletCode::fp_add, TaskletCode::fp_olt,
                                         TaskletCode::int_add, TaskletCode::assign});
         },
         "4", true},
        {"every floating-point code but fma counts one",
         [&](Program& p) {
             // The four fp_ codes count 1 each and the two int_ codes nothing, hence 4.
             return &tasklets(p.root(), {TaskletCode::fp_neg, TaskletCode::fp_rem, TaskletCode::fp_oeq,
                                         TaskletCode::fp_uno, TaskletCode::int_abs, TaskletCode::int_smax});
         },
         "4", true},
        {"a counted loop: N iterations of its body",
         [&](Program& p) {
             // One iteration costs 2 for the fma and 1 for the multiplication, and i takes N
             // values from 0, hence 3*N.
             scf::For& loop = p.loop(p.root(), "i", "0", "i < N", "i + 1");
             tasklets(loop.root(), {TaskletCode::fp_fma, TaskletCode::fp_mul});
             return &loop;
         },
         "3*N", true},
        {"a nest multiplies the trip counts",
         [&](Program& p) {
             scf::For& outer = p.loop(p.root(), "i", "0", "i < N", "i + 1");
             // j runs from 2 to M - 1, which is M - 2 iterations of one operation, repeated N
             // times by the outer loop.
             scf::Map& inner = p.map(outer.root(), "j", "2", "j < M", "j + 1");
             tasklets(inner.root(), {TaskletCode::fp_add});
             return &outer;
         },
         "N*(-2 + M)", true},
        {"a stride divides the span",
         [&](Program& p) {
             scf::For& loop = p.loop(p.root(), "i", "0", "i < N", "i + 4");
             tasklets(loop.root(), {TaskletCode::fp_add});
             return &loop;
         },
         "idiv(1 + 4*idiv(-1 + N, 4), 4)", true},
        {"the sequence sums its children",
         [&](Program& p) {
             // The single addition gives 1 and the loop N; the assignment and the return add
             // nothing.
             tasklets(p.root(), {TaskletCode::fp_add});
             scf::For& loop = p.loop(p.root(), "i", "0", "i < N", "i + 1");
             tasklets(loop.root(), {TaskletCode::fp_add});
             p.assign(p.root(), "k", "1");
             p.builder.add_return(p.root(), "");
             return &p.root();
         },
         "1 + N", true},
        {"a branch counts its costliest case, as an estimate",
         [&](Program& p) {
             // The first case costs 3 and the second 2 + 2 + 1 = 5, so 5 is reported. It is an
             // upper bound rather than an exact count, because the cheaper case may be the one
             // that runs.
             scf::IfElse& branch = p.builder.add_if_else(p.root());
             tasklets(p.branch(branch, "N < 0"),
                      {TaskletCode::fp_add, TaskletCode::fp_add, TaskletCode::fp_add});
             tasklets(p.branch(branch, "N >= 0"),
                      {TaskletCode::fp_fma, TaskletCode::fp_fma, TaskletCode::fp_add});
             return &branch;
         },
         "5", false},
        {"a branch without cases", [&](Program& p) { return &p.builder.add_if_else(p.root()); }, "0", true},
        {"a library node's count", [&](Program& p) { return &library(p.root(), "2*N*M"); }, "2*N*M", true},
        {"a loop index in a library node's count is half its range",
         [&](Program& p) {
             // The index runs from 0 to N - 1 and is replaced by the middle of that range: for N =
             // 9 the estimate is 4. Replacing an index by one value is what costs the precision.
             scf::For& loop = p.loop(p.root(), "i", "0", "i < N", "i + 1");
             return &library(loop.root(), "i");
         },
         "idiv(-1 + N, 2)", false},
        {"a library node that cannot tell makes its block unknown",
         [&](Program& p) { return &library(p.root(), ""); }, "null", false},
        {"a while loop is unknown",
         [&](Program& p) {
             // The body's count of 1 is known, but nothing tells how often it runs, so the loop
             // itself stays unknown.
             scf::While& loop = p.builder.add_while(p.root());
             tasklets(loop.root(), {TaskletCode::fp_add});
             return &loop;
         },
         "null", false},
        {"an unknown body makes the loop unknown",
         [&](Program& p) {
             scf::For& loop = p.loop(p.root(), "i", "0", "i < N", "i + 1");
             library(loop.root(), "");
             return &loop;
         },
         "null", false},
        {"a loop that does not advance has no count",
         [&](Program& p) {
             scf::For& loop = p.loop(p.root(), "i", "0", "i < N", "i");
             tasklets(loop.root(), {TaskletCode::fp_add});
             return &loop;
         },
         "null", false},
        {"a loop that doubles its index has no count",
         [&](Program& p) {
             // The step grows with i, so no constant stride divides the span: for N = 16 the index
             // takes 1, 2, 4 and 8.
             scf::For& loop = p.loop(p.root(), "i", "1", "i < N", "2*i");
             tasklets(loop.root(), {TaskletCode::fp_add});
             return &loop;
         },
         "null", false},
        {"a loop that counts down has no count",
         [&](Program& p) {
             // By hand this loop runs N times; the expected answer is still null, as a decreasing
             // index gets no trip count.
             scf::For& loop = p.loop(p.root(), "i", "N", "i > 0", "i - 1");
             tasklets(loop.root(), {TaskletCode::fp_add});
             return &loop;
         },
         "null", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Cases share one fixture, so the previous case's nodes have to go first: a leftover while
        // loop would make precise() false for each case after it.
        program.builder.remove_children(program.root());
        const scf::ControlFlowNode* node = c.build(program);
        FlopAnalysis& result = analysis();
        EXPECT_EQ(text(result.get(node)), text(c.count == "null" ? sym::Expression() : e(c.count)));
        EXPECT_EQ(result.precise(), c.precise);
    }
}

// What an unknown count leaves behind: which nodes have entries, and that the nodes around and inside
// keep theirs.
TEST_F(FlopAnalysisTest, EntriesAroundUnknownCounts) {
    // The unknown count sits in a counted loop, and a known count sits in a while loop, so the
    // test sees an unknown spread outwards from both and leave the blocks beside and inside alone.
    scf::For& loop = program.loop(program.root(), "i", "0", "i < N", "i + 1");
    scf::Block& unknown = library(loop.root(), "");
    scf::While& spin = program.builder.add_while(program.root());
    scf::Block& inside = tasklets(spin.root(), {df::TaskletCode::fp_add});
    scf::Block& after = tasklets(program.root(), {df::TaskletCode::fp_fma});

    FlopAnalysis& result = analysis();
    EXPECT_FALSE(result.contains(&unknown));
    EXPECT_TRUE(result.contains(&loop.root()));
    // A null result can mean a stored null or no entry at all, which is why contains() is asked as
    // well: the loop's body has an entry that is null, the loop itself has none.
    EXPECT_EQ(result.get(&loop.root()), sym::Expression());
    EXPECT_FALSE(result.contains(&loop));
    EXPECT_TRUE(result.contains(&spin));
    EXPECT_EQ(text(result.get(&inside)), "1");
    EXPECT_EQ(text(result.get(&after)), "2");
    EXPECT_TRUE(result.contains(&program.root()));
    EXPECT_EQ(result.get(&program.root()), sym::Expression());
    // The function has eight nodes: three sequences, three blocks and two loops. The block with
    // the unknown count and the loop around it have no entry, which leaves six.
    EXPECT_EQ(result.get().size(), 6u);
    EXPECT_FALSE(result.precise());
}

TEST_F(FlopAnalysisTest, CountsThatGeneratedCodeCannotEvaluate) {
    // j has no upper bound: the loop condition is no comparison the loop can be counted by.
    scf::For& loop = program.loop(program.root(), "j", "0", "j != N", "j + 1");
    // The node's count is the loop index itself, so its estimate needs the upper bound that this
    // loop does not give.
    scf::Block& block = library(loop.root(), "j");
    FlopAnalysis& result = analysis();
    const sym::Expression count = result.get(&block);
    // Fatal, because the next check dereferences the count. The count is there but holds an
    // infinity, which is a different outcome from an unknown one.
    ASSERT_FALSE(count.is_null());
    EXPECT_FALSE(symcore::atoms<symcore::Infty>(*count).empty()) << text(count);
    EXPECT_EQ(FlopAnalysis::get_if_valid_for_codegen(count), sym::Expression());
    EXPECT_FALSE(result.precise());

    // Null goes in and comes out as null, so callers can pass on a count without testing it first.
    EXPECT_EQ(FlopAnalysis::get_if_valid_for_codegen(sym::Expression()), sym::Expression());
    // One dynamic_sizeof factor is enough to refuse the whole product, although N alone would be
    // accepted.
    EXPECT_EQ(FlopAnalysis::get_if_valid_for_codegen(sym::mul(s("N"), sym::dynamic_sizeof(s("A")))),
              sym::Expression());
    // The counterpart to the refusals: symbols, constants and integer division come back
    // unchanged.
    EXPECT_EQ(text(FlopAnalysis::get_if_valid_for_codegen(e("2*N + idiv(M, 3)"))), "2*N + idiv(M, 3)");
}

}  // namespace
}  // namespace analysis_test
