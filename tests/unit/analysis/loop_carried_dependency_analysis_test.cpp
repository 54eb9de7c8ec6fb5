// The loop-carried dependency analysis on written loops: which pairs and infos each gets, with known or
// undetermined distances, the merge of distances into the infos, the loops it does not analyse, the
// queries, and the "DetailedDDA" statistics scope.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/data_dependency_analysis.h"
#include "krel/statistics/compile_statistics.h"
#include "krel/testing/tasklet_blocks.h"
#include "tests/unit/analysis/loop_carried_fixture.h"

namespace analysis_test {
namespace {

using krel::analysis::AnalysisManager;
using krel::data_flow::TaskletCode;
using krel::testing::add_computation;

// One written loop with the lines it must produce. Both lists are compared whole with the sorted
// output of describe_pairs and describe_infos, so they must be sorted too, with "?" before "d",
// and a line that occurs twice must be written twice.
struct CarriedCase {
    std::string label;
    // Builds the program and returns the loop to look at.
    std::function<scf::StructuredLoop&(CarriedProgram&)> build;
    // Each entry starts with the kind, because the test below derives the expected query results
    // from that prefix.
    std::vector<std::string> pairs;
    // At most one line per container. A container whose pairs are all "war" gets none, as the a[i]
    // = a[i + 1] case shows.
    std::vector<std::string> infos;
};

// Counts v from 0 up to N - 1 in steps of 1; v must be a symbol of the program, such as "i" or
// "j".
scf::For& loop_over(CarriedProgram& p, scf::Sequence& parent, const std::string& v = "i") {
    return p.loop(parent, v, "0", v + " < N", v + " + 1");
}

TEST(LoopCarriedDependencies, PairsAndInfosOfWrittenLoops) {
    const std::vector<CarriedCase> cases = {
        {"s += a[i]: the scalar carries both ways at an undetermined distance",
         [](CarriedProgram& p) -> scf::StructuredLoop& {
             scf::For& loop = loop_over(p, p.root());
             // Each iteration reads the s that the one before it wrote, then overwrites it, which
             // gives all three kinds at once. The info names only the strongest, raw.
             add_computation(p.builder, loop.root(), TaskletCode::fp_add, "s", "", {{"s", ""}, {"A", "i"}});
             return loop;
         },
         {"raw s ?", "war s ?", "waw s ?"},
         {"s raw ?"}},
        {"a[i + 1] = a[i]: a value flows to the next iteration",
         [](CarriedProgram& p) -> scf::StructuredLoop& {
             scf::For& loop = loop_over(p, p.root());
             // Iteration 2 writes A[3] and iteration 3 reads it, so the distance is 1.
             copy_block(p, loop.root(), "A", {"i + 1"}, "A", {"i"});
             return loop;
         },
         {"raw A d"},
         {"A raw d"}},
        {"a[i] = a[i + 1]: a later iteration overwrites what this one read",
         [](CarriedProgram& p) -> scf::StructuredLoop& {
             scf::For& loop = loop_over(p, p.root());
             // Iteration 2 reads A[3] and iteration 3 writes it. The pair is listed, but no write
             // is its source, so the infos stay empty while has_loop_carried is still true.
             copy_block(p, loop.root(), "A", {"i"}, "A", {"i + 1"});
             return loop;
         },
         {"war A d"},
         {}},
        {"b[i] = b[i] + y: each iteration keeps to its own element",
         [](CarriedProgram& p) -> scf::StructuredLoop& {
             scf::For& loop = loop_over(p, p.root());
             // y is only read, and B[i] is a different element in each iteration, so nothing is
             // carried.
             add_computation(p.builder, loop.root(), TaskletCode::fp_add, "B", "i", {{"B", "i"}, {"y", ""}});
             return loop;
         },
         {},
         {}},
        {"a[0] = b[i]: only an overwrite",
         [](CarriedProgram& p) -> scf::StructuredLoop& {
             scf::For& loop = loop_over(p, p.root());
             // The subscript is constant, so iterations meet on A[0] at more than one distance.
             // The text is still known, unlike that of a scalar.
             copy_block(p, loop.root(), "A", {"0"}, "B", {"i"});
             return loop;
         },
         {"waw A d"},
         {"A waw d"}},
        {"a known and a later undetermined distance: the info is undetermined",
         [](CarriedProgram& p) -> scf::StructuredLoop& {
             scf::For& loop = loop_over(p, p.root());
             copy_block(p, loop.root(), "A", {"i + 1"}, "y", {});
             copy_block(p, loop.root(), "x", {}, "A", {"i"});
             // The subscript i*i leaves this read's pairs without a distance text, while the read
             // of A[i] keeps its own. One undetermined pair is enough to make the merged info of A
             // undetermined.
             copy_block(p, loop.root(), "t", {}, "A", {"i*i"});
             return loop;
         },
         {"raw A ?", "raw A d", "war A ?", "waw t ?", "waw x ?"},
         {"A raw ?", "t waw ?", "x waw ?"}},
        {"an overwrite set without the loop's dimension cannot join a read's set: undetermined",
         [](CarriedProgram& p) -> scf::StructuredLoop& {
             scf::For& loop = loop_over(p, p.root());
             copy_block(p, loop.root(), "A", {"i + 1"}, "y", {});
             copy_block(p, loop.root(), "x", {}, "A", {"i"});
             // All three pairs of A have a text here, yet the info has none. An undetermined info
             // therefore does not imply an undetermined pair.
             copy_block(p, loop.root(), "A", {"0"}, "y", {});
             return loop;
         },
         {"raw A d", "war A d", "waw A d", "waw x ?"},
         {"A raw ?", "x waw ?"}},
        {"an inner loop's accesses count for the outer loop",
         [](CarriedProgram& p) -> scf::StructuredLoop& {
             scf::For& outer = loop_over(p, p.root());
             scf::For& inner = loop_over(p, outer.root(), "j");
             // Seen from the outer loop, the next i walks the same elements of A again, which
             // gives all three kinds. The counter j is written by the inner loop's init and by its
             // update, and each of the two can follow either one in a later outer iteration, hence
             // four equal lines. No read of j is carried, since the init comes first in each outer
             // iteration.
             copy_block(p, inner.root(), "A", {"j"}, "A", {"j + 1"});
             return outer;
         },
         {"raw A d", "war A d", "waw A d", "waw j ?", "waw j ?", "waw j ?", "waw j ?"},
         {"A raw d", "j waw ?"}},
    };
    for (const CarriedCase& c : cases) {
        SCOPED_TRACE(c.label);
        CarriedProgram program;
        scf::StructuredLoop& loop = c.build(program);
        AnalysisManager manager(program.function);
        auto& analysis = manager.get<LoopCarriedDependencyAnalysis>();
        ASSERT_TRUE(analysis.available(loop));
        EXPECT_EQ(describe_pairs(analysis, loop), c.pairs);
        EXPECT_EQ(describe_infos(analysis, loop), c.infos);
        // The expected answers come from the pair list itself: raw needs at least one "raw" line,
        // a hazard at least one line that is not "waw". For a[0] = b[i] the loop is carried but
        // has no hazard.
        bool raw = false;
        bool hazard = false;
        for (const std::string& pair : c.pairs) {
            raw = raw || pair.rfind("raw", 0) == 0;
            hazard = hazard || pair.rfind("waw", 0) != 0;
        }
        EXPECT_EQ(analysis.has_loop_carried(loop), !c.pairs.empty());
        EXPECT_EQ(analysis.has_loop_carried_raw(loop), raw);
        EXPECT_EQ(analysis.has_loop_carried_hazard(loop), hazard);
        for (const LoopCarriedDependencyPair& pair : analysis.pairs(loop)) {
            // The flag deltas.empty is not the same as an empty deltas.deltas text: the text is
            // empty when the distance is undetermined, and such a pair is still listed.
            EXPECT_FALSE(pair.deltas.empty);
            EXPECT_EQ(pair.source->container(), pair.sink->container());
            // Without a text there are no dimensions to read a distance by, so the list of names
            // must be empty as well.
            if (pair.deltas.deltas.empty()) {
                EXPECT_TRUE(pair.deltas.dimensions.empty()) << describe(pair.source);
            }
        }
    }
}

// The distances of the info are those of every write-sourced pair: 2 is the distance at which A[i + 3]
// is overwritten by A[i + 1], no distance of a value that the read of A[i] sees.
TEST(LoopCarriedDependencies, InfoUnitesReadAndOverwriteDistances) {
    CarriedProgram p;
    scf::For& loop = loop_over(p, p.root());
    copy_block(p, loop.root(), "x", {}, "A", {"i"});
    copy_block(p, loop.root(), "A", {"i + 1"}, "y", {});
    // Element 3 shows the distances: A[i + 3] writes it in iteration 0, A[i + 1] in iteration 2,
    // and A[i] reads it in iteration 3. The differences are 3, 2 and 1.
    copy_block(p, loop.root(), "A", {"i + 3"}, "y", {});
    AnalysisManager manager(p.function);
    auto& analysis = manager.get<LoopCarriedDependencyAnalysis>();
    EXPECT_EQ(describe_pairs(analysis, loop),
              (std::vector<std::string>{"raw A d", "raw A d", "waw A d", "waw x ?"}));
    const auto& info = analysis.dependencies(loop).at("A");
    EXPECT_EQ(info.type, LoopCarriedDependency::read_after_write);
    ASSERT_FALSE(info.deltas.deltas.empty());
    ASSERT_EQ(info.deltas.dimensions, std::vector<std::string>{"i"});
    // With N = 9 the loop runs i from 0 to 8, so a distance of 4 would fit into the loop. It is
    // rejected because no two of the accesses are that far apart.
    const std::map<std::string, long> n{{"N", 9}};
    for (const long d : {1, 2, 3}) {
        EXPECT_TRUE(distance_in(info.deltas.deltas, {d}, n)) << d << " " << info.deltas.deltas;
    }
    EXPECT_FALSE(distance_in(info.deltas.deltas, {4}, n)) << info.deltas.deltas;
    for (const LoopCarriedDependencyPair& pair : analysis.pairs(loop)) {
        if (pair.type == LoopCarriedDependency::read_after_write) {
            EXPECT_FALSE(distance_in(pair.deltas.deltas, {2}, n)) << pair.deltas.deltas;
        }
    }
}

TEST(LoopCarriedDependencies, LoopsItDoesNotAnalyse) {
    CarriedProgram p;
    scf::IfElse& branches = p.builder.add_if_else(p.root());
    scf::Sequence& first = p.branch(branches, "N < 3");
    scf::Sequence& second = p.branch(branches, "3 <= N");
    scf::For& counted = loop_over(p, first);
    copy_block(p, counted.root(), "A", {"i + 1"}, "A", {"i"});
    // The step is the symbol M, so the distance between neighbouring iterations is not a fixed
    // number.
    scf::For& symbolic_stride = p.loop(first, "j", "0", "j < N", "j + M");
    copy_block(p, symbolic_stride.root(), "A", {"j + 1"}, "A", {"j"});
    scf::For& descending = p.loop(first, "k", "N", "0 < k", "k - 1");
    copy_block(p, descending.root(), "A", {"k + 1"}, "A", {"k"});
    p.assign(first, "w0", "0");
    // The while loop has no counter of its own; w0 is set before it and advanced in its body. It
    // lies in the analysed scope, so the run has to get past it.
    scf::While& loop = p.builder.add_while(first);
    copy_block(p, loop.root(), "A", {"w0 + 1"}, "A", {"w0"});
    p.assign(loop.root(), "w0", "w0 + 1");
    // This loop has the same form as `counted`, which is analysed. Only its place in the other
    // branch sets it apart.
    scf::For& elsewhere = loop_over(p, second);
    copy_block(p, elsewhere.root(), "A", {"i + 1"}, "A", {"i"});

    AnalysisManager manager(p.function);
    // Built directly on the first branch instead of through the manager, so it holds no results
    // until run is called.
    LoopCarriedDependencyAnalysis analysis(p.function, first);
    analysis.run(manager);
    EXPECT_TRUE(analysis.available(counted));
    EXPECT_TRUE(analysis.has_loop_carried(counted));
    // For a loop that was not analysed each query answers false or empty instead of failing. A
    // false from has_loop_carried therefore proves nothing until available has been asked.
    for (scf::StructuredLoop* skipped :
         std::vector<scf::StructuredLoop*>{&symbolic_stride, &descending, &elsewhere}) {
        SCOPED_TRACE(skipped->indvar()->get_name());
        EXPECT_FALSE(analysis.available(*skipped));
        EXPECT_FALSE(analysis.has_loop_carried(*skipped));
        EXPECT_FALSE(analysis.has_loop_carried_raw(*skipped));
        EXPECT_FALSE(analysis.has_loop_carried_hazard(*skipped));
        EXPECT_FALSE(analysis.has_reductions(*skipped));
        EXPECT_FALSE(analysis.is_reduction_only(*skipped));
        EXPECT_TRUE(analysis.pairs(*skipped).empty());
        EXPECT_TRUE(analysis.dependencies(*skipped).empty());
        EXPECT_TRUE(analysis.reductions(*skipped).empty());
    }
    // The inner analysis is made once and kept across runs.
    krel::analysis::DataDependencyAnalysis* inner = &analysis.detailed_dda();
    EXPECT_TRUE(inner->detailed);
    analysis.run(manager);
    EXPECT_EQ(&analysis.detailed_dda(), inner);
    EXPECT_TRUE(analysis.available(counted));
}

TEST(LoopCarriedDependencies, PairsBetweenTwoNodesEitherWayRound) {
    CarriedProgram p;
    scf::For& loop = loop_over(p, p.root());
    scf::Block& writer = copy_block(p, loop.root(), "A", {"i + 1"}, "y", {});
    scf::Block& reader = copy_block(p, loop.root(), "x", {}, "A", {"i"});
    scf::Block& other = copy_block(p, loop.root(), "B", {"0"}, "y", {});
    AnalysisManager manager(p.function);
    auto& analysis = manager.get<LoopCarriedDependencyAnalysis>();
    const auto forward = analysis.pairs_between(loop, writer, reader, manager);
    const auto backward = analysis.pairs_between(loop, reader, writer, manager);
    ASSERT_EQ(forward.size(), 1u);
    // The results are pointers to pairs, so this demands the very same pairs in the same order,
    // whichever node is named first.
    EXPECT_EQ(forward, backward);
    EXPECT_EQ(forward[0]->type, LoopCarriedDependency::read_after_write);
    // B[0]'s overwrite lies inside `other` at both ends, and inside the loop body.
    EXPECT_EQ(analysis.pairs_between(loop, other, other, manager).size(), 1u);
    // The two blocks share only y, which neither writes.
    EXPECT_TRUE(analysis.pairs_between(loop, writer, other, manager).empty());
    // With the whole body on both sides no pair is filtered out, so the count must equal that of
    // the loop.
    EXPECT_EQ(analysis.pairs_between(loop, loop.root(), loop.root(), manager).size(),
              analysis.pairs(loop).size());
}

TEST(LoopCarriedDependencies, DetailedDdaScopeIsRecordedAndClosed) {
    using krel::passes::CompileStatistics;
    CarriedProgram p;
    scf::For& loop = loop_over(p, p.root());
    copy_block(p, loop.root(), "A", {"i + 1"}, "A", {"i"});
    AnalysisManager manager(p.function);
    // The statistics are one shared instance, so scopes left by earlier tests would break the
    // count of roots below.
    CompileStatistics::instance().clear();
    CompileStatistics::enabled_ = true;
    // Recording is on just around this call, which creates and runs the analysis.
    manager.get<LoopCarriedDependencyAnalysis>();
    CompileStatistics::enabled_ = false;
    // A scope that was opened and not closed would still be current here.
    EXPECT_EQ(CompileStatistics::instance().current(), nullptr);
    const auto& roots = CompileStatistics::instance().roots();
    // An assertion rather than an expectation, because roots[0] is read next.
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(roots[0]->name, "LoopCarriedDependencyAnalysis");
    bool found = false;
    for (const auto& child : roots[0]->children) {
        if (child->name == "DetailedDDA") {
            found = true;
            EXPECT_EQ(child->category, "Analysis");
            // An end that still equals a default-constructed value would mean that the scope was
            // never closed.
            EXPECT_NE(child->end, decltype(child->end){});
        }
    }
    EXPECT_TRUE(found);
    CompileStatistics::instance().clear();
}

}  // namespace
}  // namespace analysis_test
