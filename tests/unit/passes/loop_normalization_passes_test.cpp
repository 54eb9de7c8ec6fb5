// Stride minimisation: the admissible orders against is_admissible over every permutation of up to seven
// loops, the names of a path, which order a nest gets (the innermost loop on the last subscript, ties,
// orders out of reach, While loops in place), what it leaves alone, and perfect loop distribution: which
// loops it peels, level by level, and that a pipeline of both settles.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include "../transformations/loop_fixture.h"
#include "krel/analysis/loop_analysis.h"
#include "krel/ir/structured/while.h"
#include "krel/passes/normalization/perfect_loop_distribution.h"
#include "krel/passes/normalization/stride_minimization.h"
#include "krel/passes/pipeline.h"

namespace krel::passes::normalization {
namespace {

using transformations::testing::cond;
using transformations::testing::kReal;
using transformations::testing::kRows;
using transformations::testing::LoopProgram;
using transformations::testing::statement;
namespace scf = structured_control_flow;
using Order = StrideMinimization::Order;

TEST(StrideMinimization, GeneratesExactlyTheAdmissibleOrders) {
    const std::vector<std::string> letters = {"a", "b", "c", "d", "e", "f", "g"};
    // With every adjacent exchange allowed there are Fibonacci-many.
    const std::vector<std::size_t> fibonacci = {1, 1, 2, 3, 5, 8, 13, 21};
    for (std::size_t n = 1; n <= letters.size(); ++n) {
        const Order current(letters.begin(), letters.begin() + static_cast<long>(n));
        for (unsigned mask = 0; mask < (1U << (n - 1)); ++mask) {
            std::unordered_set<std::string> allowed;
            for (std::size_t k = 0; k + 1 < n; ++k) {
                if ((mask & (1U << k)) != 0) {
                    allowed.insert(current[k] + "_" + current[k + 1]);
                }
            }
            std::vector<Order> filtered;
            Order permutation = current;
            do {
                if (StrideMinimization::is_admissible(current, permutation, allowed)) {
                    filtered.push_back(permutation);
                }
            } while (std::next_permutation(permutation.begin(), permutation.end()));
            ASSERT_EQ(StrideMinimization::admissible_orders(current, allowed), filtered)
                << n << " loops, mask " << mask;
            if (mask + 1 == (1U << (n - 1))) {
                EXPECT_EQ(filtered.size(), fibonacci[n]);
            }
        }
    }
    const std::unordered_set<std::string> both = {"a_b", "b_c"};
    EXPECT_TRUE(StrideMinimization::is_admissible({"a", "b", "c"}, {"b", "a", "c"}, both));
    EXPECT_TRUE(StrideMinimization::is_admissible({"a", "b", "c"}, {"a", "c", "b"}, both));
    EXPECT_FALSE(StrideMinimization::is_admissible({"a", "b", "c"}, {"b", "c", "a"}, both));
    EXPECT_FALSE(StrideMinimization::is_admissible({"a", "b", "c"}, {"c", "a", "b"}, both));
    EXPECT_TRUE(StrideMinimization::is_admissible({}, {}, {}));
}

// A perfect nest of For loops over the names, outermost first, in a program with A, B (rows of eight) and
// a double t; the body is added by the caller.
struct Nest {
    LoopProgram program{{"N", "M"}, {"i", "j", "k", "l", "v"}};
    std::vector<scf::StructuredLoop*> loops;

    explicit Nest(const std::vector<std::string>& names) {
        program.builder().add_container("A", kRows, true);
        program.builder().add_container("B", kRows, true);
        program.builder().add_container("t", kReal);
        scf::Sequence* at = &program.root();
        for (const std::string& name : names) {
            loops.push_back(&program.add_for(name, "0", name + " < 8", name + " + 1", at));
            at = &loops.back()->root();
        }
    }
    scf::Sequence& body() { return loops.back()->root(); }
    StrideMinimization::Path path() const { return {loops.begin(), loops.end()}; }
    std::string order() {
        std::string text;
        scf::ControlFlowNode* node = &program.root().at(0);
        while (auto* loop = dynamic_cast<scf::StructuredLoop*>(node)) {
            text += loop->indvar()->get_name();
            node = loop->root().size() == 1 ? &loop->root().at(0) : nullptr;
        }
        return text;
    }
    bool run() { return StrideMinimization().run(program.builder(), program.manager(), false); }
};

TEST(StrideMinimization, PutsTheLoopOfTheLastSubscriptInnermost) {
    Nest transposed({"i", "j"});
    statement(transposed.program.builder(), transposed.body(), data_flow::TaskletCode::assign, "t", "",
              {{"A", "j, i"}});
    auto [better, order] = StrideMinimization().can_be_applied(
        transposed.program.builder(), transposed.program.manager(), transposed.path());
    EXPECT_TRUE(better);
    EXPECT_EQ(order, (Order{"j", "i"}));
    EXPECT_TRUE(transposed.run());
    EXPECT_EQ(transposed.order(), "ji");
    EXPECT_FALSE(transposed.run());

    Nest contiguous({"i", "j"});
    statement(contiguous.program.builder(), contiguous.body(), data_flow::TaskletCode::assign, "t", "",
              {{"A", "i, j"}});
    const std::string before = contiguous.program.json();
    EXPECT_FALSE(contiguous.run());
    EXPECT_EQ(contiguous.program.json(), before);
}

TEST(StrideMinimization, KeepsTheCurrentOrderOnATieAndTakesTheFirstOtherwise) {
    // A transpose ties: each loop is innermost for one access.
    Nest transpose({"i", "j"});
    statement(transpose.program.builder(), transpose.body(), data_flow::TaskletCode::assign, "B", "i, j",
              {{"A", "j, i"}});
    EXPECT_FALSE(transpose.run());
    // a and b use no subscript, d should be inside c: abdc and badc tie, abdc comes first.
    Nest four({"i", "j", "k", "l"});
    statement(four.program.builder(), four.body(), data_flow::TaskletCode::assign, "t", "", {{"A", "l, k"}});
    const auto [better, order] =
        StrideMinimization().can_be_applied(four.program.builder(), four.program.manager(), four.path());
    EXPECT_TRUE(better);
    EXPECT_EQ(order, (Order{"i", "j", "l", "k"}));
}

TEST(StrideMinimization, ReachesOnlyOrdersOfDisjointAdjacentExchanges) {
    // The best order puts i innermost, two positions away: j i k is the best that is reachable.
    Nest nest({"i", "j", "k"});
    statement(nest.program.builder(), nest.body(), data_flow::TaskletCode::fp_add, "t", "",
              {{"A", "j, i"}, {"B", "k, i"}});
    EXPECT_TRUE(nest.run());
    EXPECT_EQ(nest.order(), "jik");
}

TEST(StrideMinimization, LeavesSingleLoopsNestsWithoutAccessesAndWhileLoopsAlone) {
    Nest single({"i"});
    statement(single.program.builder(), single.body(), data_flow::TaskletCode::assign, "t", "",
              {{"A", "0, i"}});
    EXPECT_FALSE(single.run());

    Nest unused({"i", "j"});
    statement(unused.program.builder(), unused.body(), data_flow::TaskletCode::assign, "t", "",
              {{"A", "0, 1"}});
    EXPECT_FALSE(unused.run());

    // i { while { j { A[j][i] } } }: no exchange can involve the While.
    LoopProgram program{{"N", "M"}, {"i", "j", "v"}};
    program.builder().add_container("A", kRows, true);
    program.builder().add_container("t", kReal);
    scf::For& i = program.add_for("i", "0", "i < 8", "i + 1");
    scf::While& loop = program.builder().add_while(i.root());
    scf::For& j = program.add_for("j", "0", "j < 8", "j + 1", &loop.root());
    statement(program.builder(), j.root(), data_flow::TaskletCode::assign, "t", "", {{"A", "j, i"}});
    program.builder().add_break(loop.root());
    const StrideMinimization::Path path = {&i, &loop, &j};
    EXPECT_EQ(StrideMinimization::loop_names(path), (Order{"i", "WHILE_0", "j"}));
    EXPECT_TRUE(StrideMinimization::allowed_swaps(program.builder(), program.manager(), path).empty());
    const std::string before = program.json();
    EXPECT_FALSE(StrideMinimization().run(program.builder(), program.manager(), false));
    EXPECT_EQ(program.json(), before);
}

// "Map j_tile0 / For i / Map j": the chain of loops from the root's first child, with their kinds.
std::string chain(scf::Sequence& root) {
    std::string text;
    scf::ControlFlowNode* node = root.size() == 1 ? &root.at(0) : nullptr;
    while (auto* loop = dynamic_cast<scf::StructuredLoop*>(node)) {
        text += std::string(text.empty() ? "" : " / ") +
                (loop->element_type() == ElementType_Map ? "Map " : "For ") + loop->indvar()->get_name();
        node = loop->root().size() == 1 ? &loop->root().at(0) : nullptr;
    }
    return text;
}

// A Map heading a nest does not go below the For under it, where the nest would keep no parallel loop at
// its head; in a nest of the two alone it goes there tiled, under its tile loop, unless it fits one tile.
// Each result is stable: a second run changes nothing.
TEST(StrideMinimization, KeepsAMapHeadingTheNestAboveTheSequentialLoopsBelowIt) {
    struct Case {
        const char* name;
        const char* head_bound;
        std::vector<std::string> inner;  // the For loops below the Map over j, outermost first
        const char* subset;              // of the one access, to A
        bool changed;
        const char* after;
    };
    const std::vector<Case> cases = {
        {"a column walked under a Map over many columns: tiled",
         "j < N",
         {"i"},
         "i, j",
         true,
         "Map j_tile0 / For i / Map j"},
        {"a Map over one tile's worth goes inside untiled", "j < 8", {"i"}, "i, j", true, "For i / Map j"},
        {"in a deeper nest the Map stays at the head",
         "j < N",
         {"i", "k"},
         "i, j",
         false,
         "Map j / For i / For k"},
        {"a row already walked in unit steps stays", "j < N", {"i"}, "j, i", false, "Map j / For i"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopProgram p({"N", "M"}, {"i", "j", "k"});
        p.builder().add_container("A", kRows, true);
        p.builder().add_container("t", kReal);
        scf::Sequence* at = &p.add_map("j", "0", c.head_bound, "j + 1").root();
        for (const std::string& name : c.inner) {
            at = &p.add_for(name, "0", name + " < M", name + " + 1", at).root();
        }
        statement(p.builder(), *at, data_flow::TaskletCode::assign, "t", "", {{"A", c.subset}});
        EXPECT_EQ(StrideMinimization().run(p.builder(), p.manager(), false), c.changed);
        EXPECT_EQ(chain(p.root()), c.after);
        EXPECT_NO_THROW(p.function().validate());
        const std::string settled = p.json();
        EXPECT_FALSE(StrideMinimization().run(p.builder(), p.manager(), false));
        EXPECT_TRUE(p.json() == settled) << "a second run changed the nest";
    }
}

// A linear index that the layout analysis cannot split (i's range is not known to lie within a row of N)
// still tells the loop that moves it by one element from the loop that moves it by N.
TEST(StrideMinimization, ReadsALinearIndexLeftWholeByItsSteps) {
    LoopProgram p({"N", "M"}, {"i", "j"});
    p.builder().add_container("A", types::Pointer(kReal), true);
    p.builder().add_container("t", kReal);
    scf::For& i = p.add_for("i", "0", "i < M", "i + 1");
    scf::For& j = p.add_for("j", "0", "j < N", "j + 1", &i.root());
    statement(p.builder(), j.root(), data_flow::TaskletCode::assign, "t", "", {{"A", "j*N + i"}});
    EXPECT_TRUE(StrideMinimization().run(p.builder(), p.manager(), false));
    EXPECT_EQ(chain(p.root()), "For j / For i");
}

// A loop over i at the root whose body the caller fills.
struct Outer {
    LoopProgram program{{"N", "M"}, {"i", "j", "k", "v"}};
    scf::For* loop;
    Outer() : loop(&program.add_for("i", "0", "i < N", "i + 1")) {
        program.builder().add_container("A", kRows, true);
        program.builder().add_container("B", kRows, true);
    }
    bool run() { return PerfectLoopDistributionPass().run(program.builder(), program.manager(), false); }
};

// "For i [Block, For j] | Map i0 [...]": the loops of the sequence with the kinds of their children.
std::string shape(scf::Sequence& sequence) {
    std::string text;
    for (std::size_t k = 0; k < sequence.size(); ++k) {
        auto* loop = dynamic_cast<scf::StructuredLoop*>(&sequence.at(k));
        if (loop == nullptr) {
            continue;
        }
        text += std::string(text.empty() ? "" : " | ") +
                (loop->element_type() == ElementType_Map ? "Map " : "For ") + loop->indvar()->get_name() +
                " [";
        for (std::size_t c = 0; c < loop->root().size(); ++c) {
            const auto* inner = dynamic_cast<const scf::StructuredLoop*>(&loop->root().at(c));
            text += std::string(c == 0 ? "" : ", ") +
                    (inner != nullptr
                         ? "loop " + inner->indvar()->get_name()
                         : (loop->root().at(c).element_type() == ElementType_Block ? "block" : "other"));
        }
        text += "]";
    }
    return text;
}

TEST(PerfectLoopDistributionPass, PeelsTheFirstChildAwayFromTheRest) {
    LoopProgram none;
    none.assign(none.root(), "v", "1");
    EXPECT_FALSE(PerfectLoopDistributionPass().run(none.builder(), none.manager(), false));

    Outer perfect;
    scf::For& inner = perfect.program.add_for("j", "0", "j < 8", "j + 1", &perfect.loop->root());
    statement(perfect.program.builder(), inner.root(), data_flow::TaskletCode::assign, "B", "i, j",
              {{"A", "i, j"}});
    EXPECT_FALSE(perfect.run());

    Outer blocks;
    statement(blocks.program.builder(), blocks.loop->root(), data_flow::TaskletCode::assign, "B", "i, 0",
              {{"A", "i, 0"}});
    statement(blocks.program.builder(), blocks.loop->root(), data_flow::TaskletCode::assign, "B", "i, 1",
              {{"A", "i, 1"}});
    EXPECT_FALSE(blocks.run());

    // [L, b]: L stays, b goes into a map after; nothing is left to do then.
    Outer loop_first;
    scf::For& l = loop_first.program.add_for("j", "0", "j < 8", "j + 1", &loop_first.loop->root());
    statement(loop_first.program.builder(), l.root(), data_flow::TaskletCode::assign, "B", "i, j",
              {{"A", "i, j"}});
    statement(loop_first.program.builder(), loop_first.loop->root(), data_flow::TaskletCode::assign, "A",
              "i, 0", {{"B", "i, 7"}});
    EXPECT_TRUE(loop_first.run());
    EXPECT_EQ(shape(loop_first.program.root()), "For i [loop j] | Map i0 [block]");
    EXPECT_FALSE(loop_first.run());
}

TEST(PerfectLoopDistributionPass, NeedsAPipelineForEachFurtherChild) {
    // [a, L, b]: a stays and [L, b] moves into a map; the next run distributes that map.
    Outer outer;
    auto& b = outer.program.builder();
    statement(b, outer.loop->root(), data_flow::TaskletCode::assign, "B", "i, 0", {{"A", "i, 0"}});
    scf::For& l = outer.program.add_for("j", "1", "j < 7", "j + 1", &outer.loop->root());
    statement(b, l.root(), data_flow::TaskletCode::assign, "B", "i, j", {{"A", "i, j"}});
    statement(b, outer.loop->root(), data_flow::TaskletCode::assign, "B", "i, 7", {{"A", "i, 7"}});
    EXPECT_TRUE(outer.run());
    EXPECT_EQ(shape(outer.program.root()), "For i [block] | Map i0 [loop j, block]");
    EXPECT_TRUE(outer.run());
    EXPECT_EQ(shape(outer.program.root()), "For i [block] | Map i0 [loop j] | Map i00 [block]");
    EXPECT_FALSE(outer.run());

    // Two outer loops, each with an inner [L, b] at the same depth: both distributed in one run.
    LoopProgram two{{"N", "M"}, {"i", "j", "k", "v"}};
    two.builder().add_container("A", kRows, true);
    two.builder().add_container("B", kRows, true);
    two.builder().add_container("C", kRows, true);
    for (const char* var : {"i", "k"}) {
        scf::For& o = two.add_for(var, "0", std::string(var) + " < N", std::string(var) + " + 1");
        scf::For& m = two.add_for("j", "0", "j < 8", "j + 1", &o.root());
        scf::For& in = two.add_for("v", "0", "v < 8", "v + 1", &m.root());
        statement(two.builder(), in.root(), data_flow::TaskletCode::assign, "B", std::string(var) + ", v",
                  {{"A", "j, v"}});
        statement(two.builder(), m.root(), data_flow::TaskletCode::assign, "C", "j, 0", {{"A", "j, 1"}});
    }
    EXPECT_TRUE(PerfectLoopDistributionPass().run(two.builder(), two.manager(), false));
    // Each inner j loop was split at level 2, so each outer loop then held two loops and was split at
    // level 1.
    EXPECT_EQ(two.root().size(), 4U);

    // The first child that is not a block is a branch: no distribution.
    Outer branch;
    statement(branch.program.builder(), branch.loop->root(), data_flow::TaskletCode::assign, "B", "i, 0",
              {{"A", "i, 0"}});
    branch.program.builder().add_if_else(branch.loop->root());
    statement(branch.program.builder(), branch.loop->root(), data_flow::TaskletCode::assign, "B", "i, 1",
              {{"A", "i, 1"}});
    EXPECT_FALSE(branch.run());
}

TEST(PerfectLoopDistributionPass, CutsAroundALaterLoopWhereTheFirstChildHandsAScalarToTheLoopAfterIt) {
    struct Case {
        const char* name;
        bool second_reads_t;
        const char* after;
    };
    // [t = A[i][0], L1 reading t, L2]: the first child and L1 stay together, as t goes from one to the
    // other; L2 is cut off, unless it reads t too.
    const std::vector<Case> cases = {
        {"the second loop stands apart", false, "For i0 [block, loop j] | For i [loop k]"},
        {"the second loop reads the scalar too", true, "For i [block, loop j, loop k]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outer outer;
        auto& b = outer.program.builder();
        b.add_container("t", kReal);
        b.add_container("C", kRows, true);
        statement(b, outer.loop->root(), data_flow::TaskletCode::assign, "t", "", {{"A", "i, 0"}});
        scf::For& first = outer.program.add_for("j", "0", "j < 8", "j + 1", &outer.loop->root());
        statement(b, first.root(), data_flow::TaskletCode::fp_add, "B", "i, j", {{"A", "i, j"}, {"t", ""}});
        scf::For& second = outer.program.add_for("k", "0", "k < 8", "k + 1", &outer.loop->root());
        if (c.second_reads_t) {
            statement(b, second.root(), data_flow::TaskletCode::fp_mul, "C", "k, i",
                      {{"A", "k, i"}, {"t", ""}});
        } else {
            statement(b, second.root(), data_flow::TaskletCode::assign, "C", "k, i", {{"A", "k, i"}});
        }
        outer.run();
        EXPECT_EQ(shape(outer.program.root()), c.after);
        EXPECT_FALSE(outer.run());
    }
}

TEST(LoopNormalizationPipeline, DistributionThenStrideMinimisationSettles) {
    // i { B[i][0..7] = 0 (a loop over j); j { A[j][i] read } }: distributed, then the second nest is
    // reordered to put i innermost.
    Outer outer;
    auto& b = outer.program.builder();
    outer.program.builder().add_container("t", kReal);
    scf::For& zero = outer.program.add_for("j", "0", "j < 8", "j + 1", &outer.loop->root());
    statement(b, zero.root(), data_flow::TaskletCode::assign, "B", "i, j", {{"A", "0, 0"}});
    scf::For& read = outer.program.add_for("k", "0", "k < 8", "k + 1", &outer.loop->root());
    statement(b, read.root(), data_flow::TaskletCode::assign, "t", "", {{"A", "k, i"}});
    Pipeline pipeline("Loop Normalization");
    pipeline.add_pass<PerfectLoopDistributionPass>();
    pipeline.add_pass<StrideMinimization>();
    EXPECT_TRUE(pipeline.run(b, outer.program.manager()));
    EXPECT_EQ(shape(outer.program.root()), "For i [loop j] | For k [loop i0]");
    EXPECT_FALSE(pipeline.run(b, outer.program.manager()));
}

}  // namespace
}  // namespace krel::passes::normalization
