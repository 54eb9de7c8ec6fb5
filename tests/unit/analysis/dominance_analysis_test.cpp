// Dominance between uses over a table of control-flow shapes, computed on the manager's use graph; uses of
// another use graph are refused.
#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/dominance_analysis.h"
#include "krel/analysis/users.h"
#include "krel/statistics/compile_statistics.h"
#include "program_fixture.h"

namespace {

using krel::analysis::AnalysisManager;
using krel::analysis::DominanceAnalysis;
using krel::analysis::Use;
using krel::analysis::User;
using krel::analysis::Users;
using krel::testing::Program;
namespace scf = krel::structured_control_flow;

// The write that "assign NAME" makes, the read that "return NAME" makes, or "NAME.init" / "NAME.update":
// the write of a counted loop's induction variable in its init or update.
User& user(const Program& program, Users& users, const std::string& name) {
    // The suffix is checked before any node lookup, because "i.init" itself names no node.
    // "j.update" misses ".init", matches ".update" at position 1 and leaves "j", which then serves
    // both as the container's name and as the loop's name.
    for (const char* part : {".init", ".update"}) {
        const std::size_t at = name.find(part);
        if (at != std::string::npos) {
            const std::string loop = name.substr(0, at);
            const bool init = std::string(part) == ".init";
            // The last three arguments say which part of the loop header makes the access: init,
            // condition or update, in that order. Exactly one is set here, since the same loop
            // node writes its induction variable in both init and update, and container, node and
            // kind of use would not tell the two writes apart.
            return *users.get_user(loop, program.node(loop), Use::WRITE, init, false, !init);
        }
    }
    // A plain name stands for a statement and its container at once: "a" is the write of a made by
    // "assign a". The name has to occur in the program text, or there is no user to refer to.
    auto* node = program.node(name);
    return *users.get_user(name, node,
                           node->element_type() == krel::ElementType_Return ? Use::READ : Use::WRITE);
}

// An ordered pair of uses with the two answers for a against b. The reverse direction needs an
// entry of its own: in "assign a assign b", a dominates b while b post-dominates a. Two false
// values say that neither relation holds, as for writes in opposite branches.
struct Fact {
    const char* a;
    const char* b;
    bool dominates;
    bool post_dominates;
};

struct Model {
    // Ends up in the generated test's name, so it has to be unique in the table and free of spaces
    // and punctuation.
    const char* name;
    const char* program;
    std::vector<Fact> facts;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of Model. Without it a failing parameter would be printed as raw bytes.
void PrintTo(const Model& c, std::ostream* out) {
    *out << c.name;
}

class DominanceShapeTest : public ::testing::TestWithParam<Model> {};

TEST_P(DominanceShapeTest, Facts) {
    const Model& shape = GetParam();
    Program program(shape.program);
    AnalysisManager manager(program.function());
    // Dominance and users have to come from the same manager: the queries accept just the User
    // objects of the graph that dominance was computed on and throw for others.
    const auto& dominance = manager.get<DominanceAnalysis>();
    Users& users = manager.get<Users>();
    for (const Fact& fact : shape.facts) {
        User& a = user(program, users, fact.a);
        User& b = user(program, users, fact.b);
        // EXPECT rather than ASSERT keeps the loop going, so one run reports each wrong fact of a
        // shape, and the streamed names tell which pair it was.
        EXPECT_EQ(dominance.dominates(a, b), fact.dominates) << fact.a << " dominates " << fact.b;
        EXPECT_EQ(dominance.post_dominates(a, b), fact.post_dominates)
            << fact.a << " post-dominates " << fact.b;
    }
    // Both relations are strict: no use dominates or post-dominates itself. This is checked for
    // the whole graph, including uses that no fact of the shape names.
    for (User* use : users.uses()) {
        EXPECT_FALSE(dominance.dominates(*use, *use));
        EXPECT_FALSE(dominance.post_dominates(*use, *use));
    }
}

// A use dominates another if each path to the second passes the first. In EmptyBranch the path
// through the empty side skips w, so w does not dominate r, yet r follows either side and
// post-dominates w. In Return the branch may leave the function, so b does not post-dominate a. In
// Loop i.init dominates even c, as the init runs before the first check. A break also skips the
// update, so i.update stops post-dominating a; a continue still reaches it, so there the fact
// stays true.
INSTANTIATE_TEST_SUITE_P(
    Shapes, DominanceShapeTest,
    ::testing::Values(
        Model{"Straight", "assign a assign b", {{"a", "b", true, false}, {"b", "a", false, true}}},
        Model{"EmptySequencesBetween",
              "assign a seq E { } seq F { seq G { } } assign b",
              {{"a", "b", true, false}, {"b", "a", false, true}}},
        Model{"WriteBeforeBranch",
              "assign w if H { assign r }",
              {{"w", "r", true, false}, {"r", "w", false, false}}},
        Model{"WriteInBranch",
              "if H { assign w } else { assign x } assign r",
              {{"w", "r", false, false},
               {"r", "w", false, true},
               {"r", "x", false, true},
               {"w", "x", false, false}}},
        Model{"EmptyBranch",
              "assign p if H { } else { assign w } assign r",
              {{"p", "r", true, false},
               {"w", "r", false, false},
               {"r", "w", false, true},
               {"r", "p", false, true}}},
        // The loop may run no iteration: its body dominates nothing after it.
        Model{"Loop",
              "assign a for i { assign b } assign c",
              {{"a", "b", true, false},
               {"b", "c", false, false},
               {"a", "c", true, false},
               {"c", "b", false, true},
               {"c", "a", false, true},
               {"b", "a", false, false},
               {"i.init", "b", true, false},
               {"b", "i.update", true, false},
               {"i.update", "b", false, true},
               {"i.init", "c", true, false}}},
        Model{"NestedLoops",
              "for i { for j { assign a } assign b } assign c",
              {{"j.init", "a", true, false},
               {"a", "b", false, false},
               {"b", "a", false, true},
               {"i.init", "b", true, false},
               {"c", "a", false, true},
               {"b", "c", false, false}}},
        Model{"Return",
              "assign a if H { return r } assign b",
              {{"a", "b", true, false},
               {"a", "r", true, false},
               {"b", "a", false, false},
               {"r", "a", false, false},
               {"b", "r", false, false}}},
        // A break skips the rest of the body: what follows it in the body does not post-dominate what
        // comes before it, but what follows the loop does.
        Model{"BreakInWhileSkipsTheRestOfTheBody",
              "assign p while W { assign a if H { break X } assign b } assign c",
              {{"p", "a", true, false},
               {"a", "b", true, false},
               {"b", "a", false, false},
               {"b", "c", false, false},
               {"c", "a", false, true},
               {"c", "b", false, true},
               {"c", "p", false, true}}},
        Model{"BreakInForSkipsTheRestOfTheBodyAndTheUpdate",
              "for i { assign a if H { break X } assign b } assign c",
              {{"a", "b", true, false},
               {"b", "a", false, false},
               {"i.update", "a", false, false},
               {"i.update", "b", false, true},
               {"c", "a", false, true},
               {"c", "i.update", false, true},
               {"i.init", "c", true, false}}},
        Model{"BreakLeavesOnlyTheInnerLoop",
              "for i { for j { assign a if H { break X } assign b } assign d } assign c",
              {{"b", "a", false, false},
               {"j.update", "a", false, false},
               {"d", "a", false, true},
               {"d", "b", false, true},
               {"i.update", "a", false, true},
               {"c", "a", false, true}}},
        Model{"LoopBodyAlwaysBreaks",
              "for i { assign a break X } assign c",
              {{"c", "a", false, true}, {"a", "c", false, false}, {"i.init", "a", true, false}}},
        Model{"ContinueInForSkipsTheRestOfTheBody",
              "for i { assign a if H { continue X } assign b } assign c",
              {{"a", "b", true, false},
               {"b", "a", false, false},
               {"i.init", "a", true, false},
               {"c", "b", false, true},
               {"i.update", "a", false, true},
               {"i.update", "b", false, true}}},
        Model{"ContinueInWhileSkipsTheRestOfTheBody",
              "while W { assign a if H { continue X } assign b if G { break Y } } assign c",
              {{"a", "b", true, false},
               {"b", "a", false, false},
               {"c", "a", false, true},
               {"c", "b", false, true}}}),
    [](const ::testing::TestParamInfo<Model>& info) { return std::string(info.param.name); });

// for (i = 0; i < N + M; i++) { b = 1 }: every iteration reads the condition's symbols in order, the
// first iteration as every later one, before the body.
TEST(DominanceAnalysisTest, ConditionReadsDominateEachOtherInOrderAndTheBody) {
    Program program;
    const auto i = krel::symbolic::symbol("i");
    // The condition i < N + M holds three different symbols, which is where the three expected
    // reads come from.
    const auto condition =
        krel::symbolic::Lt(i, krel::symbolic::add(krel::symbolic::symbol("N"), krel::symbolic::symbol("M")));
    auto& loop = program.builder().add_for(program.function().root(), i, condition, krel::symbolic::zero(),
                                           krel::symbolic::add(i, krel::symbolic::one()));
    auto& body = program.builder().add_assignments(loop.root(),
                                                   {{krel::symbolic::symbol("b"), krel::symbolic::one()}});
    // Created once the loop and its body are complete, so the analyses are computed on the
    // finished function.
    AnalysisManager manager(program.function());
    const auto& dominance = manager.get<DominanceAnalysis>();
    Users& users = manager.get<Users>();
    std::vector<User*> reads;
    for (const auto& atom : krel::symbolic::atoms(loop.condition())) {
        // The condition flag is needed to select the right read: i is also read by the update i +
        // 1 on the same loop node.
        reads.push_back(users.get_user(atom->get_name(), &loop, Use::READ, false, true, false));
    }
    // Fatal on purpose: with fewer reads the loops over pairs would compare less, or nothing, and
    // still pass.
    ASSERT_EQ(reads.size(), 3U);
    User& written = *users.get_user("b", &body, Use::WRITE);
    User& update = *users.get_user("i", &loop, Use::WRITE, false, false, true);
    // Three reads give the pairs (0,1), (0,2) and (1,2), each asked in both directions.
    for (std::size_t k = 0; k < reads.size(); ++k) {
        for (std::size_t later = k + 1; later < reads.size(); ++later) {
            EXPECT_TRUE(dominance.dominates(*reads[k], *reads[later])) << k << " before " << later;
            EXPECT_FALSE(dominance.dominates(*reads[later], *reads[k])) << later << " before " << k;
            // Unlike two statements in a row, where the second post-dominates the first, a later
            // read of the condition is expected not to post-dominate an earlier one.
            EXPECT_FALSE(dominance.post_dominates(*reads[later], *reads[k])) << later << " after " << k;
        }
        EXPECT_TRUE(dominance.dominates(*reads[k], written)) << k;
        EXPECT_TRUE(dominance.dominates(*reads[k], update)) << k;
        EXPECT_FALSE(dominance.dominates(written, *reads[k])) << k;
        // The check that ends the loop reads the symbols without running the body again, so the
        // body's write cannot post-dominate them.
        EXPECT_FALSE(dominance.post_dominates(written, *reads[k])) << k;
        EXPECT_FALSE(dominance.post_dominates(*reads[k], update)) << k;
    }
    // The body has no break, continue or return, so each run of it goes on to the update.
    EXPECT_TRUE(dominance.post_dominates(update, written));
}

// Builds two use graphs over one function. The write of a from one and the write of b from the
// other describe real uses of the same program, so a refusal can only come from the User objects
// belonging to different graphs.
TEST(DominanceAnalysisTest, UsersOfAnotherUseGraphAreRefused) {
    Program program("assign a assign b");
    AnalysisManager manager(program.function());
    const auto& dominance = manager.get<DominanceAnalysis>();
    EXPECT_EQ(dominance.name(), "DominanceAnalysis");
    Users& cached = manager.get<Users>();
    Users own(program.function());
    AnalysisManager other(program.function());
    // Run with a second manager, so that the graph cached in the first one, which dominance refers
    // to, is left as it is.
    own.run(other);
    User& cached_a = user(program, cached, "a");
    User& own_b = user(program, own, "b");
    // The foreign use is tried in both positions and for both relations, since a lookup that
    // checked just one argument would pass half of these.
    EXPECT_THROW(dominance.dominates(cached_a, own_b), std::out_of_range);
    EXPECT_THROW(dominance.dominates(own_b, cached_a), std::out_of_range);
    EXPECT_THROW(dominance.post_dominates(cached_a, own_b), std::out_of_range);
    EXPECT_THROW(dominance.post_dominates(own_b, cached_a), std::out_of_range);
}

// Users is fetched from the manager and computed inside the dominance analysis's own run.
TEST(DominanceAnalysisTest, BuildsUsersInsideItsRun) {
    using krel::passes::CompileStatistics;
    Program program("assign a");
    AnalysisManager manager(program.function());
    // The statistics are one instance for the whole process, so entries recorded by earlier tests
    // have to go before the roots are counted.
    CompileStatistics::instance().clear();
    CompileStatistics::enabled_ = true;
    manager.get<DominanceAnalysis>();
    // Switched off before the first ASSERT, which would return from the test on failure and leave
    // recording on for the tests after it.
    CompileStatistics::enabled_ = false;
    const auto& roots = CompileStatistics::instance().roots();
    ASSERT_EQ(roots.size(), 1U);
    EXPECT_EQ(roots[0]->name, "DominanceAnalysis");
    // The nesting is the proof: had Users been computed before or after the dominance run, it
    // would be a second root and not a child.
    ASSERT_EQ(roots[0]->children.size(), 1U);
    EXPECT_EQ(roots[0]->children[0]->name, "Users");
    EXPECT_EQ(roots[0]->children[0]->category, "AnalysisMgr");
    CompileStatistics::instance().clear();
}

}  // namespace
