// The pass wrapper and the visitor-pass template: statistics scopes, the analysis cache after changes and
// failures, and the default hooks.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "krel/ir/visitor/structured_krel_visitor.h"
#include "krel/passes/block_fusion.h"
#include "krel/passes/block_hoisting.h"
#include "krel/passes/condition_elimination.h"
#include "krel/passes/einsum_passes.h"
#include "krel/passes/memlet_simplification.h"
#include "krel/passes/pipeline.h"
#include "krel/passes/tasklet_fusion.h"
#include "krel/passes/tensor_to_pointer_conversion.h"
#include "krel/passes/trivial_reference_conversion.h"
#include "krel/passes/type_minimization.h"
#include "krel/passes/visitor_pass.h"
#include "pass_fixture.h"

namespace krel::testing {
namespace {

using passes::CompileStatistics;

// The members are built in the order written, and the manager is made from the builder's function,
// so the builder has to stay first.
struct PassFixture : ::testing::Test {
    builder::StructuredKRELBuilder builder{"f", FunctionType_CPU};
    analysis::AnalysisManager manager{builder.subject()};

    // Only runs is reset here. The live count needs no reset, because the constructor and
    // destructor of CountingAnalysis keep it balanced.
    void SetUp() override { CountingAnalysis::runs = 0; }
    // Fills the cache, so that a test can see whether a run dropped it.
    void cache_analysis() {
        manager.get<CountingAnalysis>();
        // A fatal assertion in a helper returns from the helper only, so the calling test goes on
        // after a failure here. The count of exactly 1 also requires that no other
        // CountingAnalysis is alive when this is called.
        ASSERT_EQ(CountingAnalysis::alive, 1);
    }
};

TEST_F(PassFixture, CacheIsDroppedExactlyWhenThePassReportsAChange) {
    struct Case {
        bool answer;
        bool fetches_during_run;
        // Live CountingAnalysis objects once the run is over: 1 means the cache kept it, 0 means
        // the cache was emptied.
        int alive_after;
    };
    const Case cases[] = {
        {false, false, 1},
        {false, true, 1},
        {true, false, 0},
        // What the pass fetched during its run goes too.
        {true, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.answer) + " " + std::to_string(c.fetches_during_run));
        // The rows share one manager. Row 1 leaves its analysis cached, so without this call row 2
        // would fetch that leftover during its run instead of having a new one built.
        manager.invalidate_all();
        if (!c.fetches_during_run) {
            cache_analysis();
        }
        // The braces make a script of one entry, so run 0 answers c.answer.
        ScriptedPass pass("P", {c.answer});
        // touch runs before the answer is given, so the analysis is already cached when the
        // wrapper learns whether the pass changed anything.
        if (c.fetches_during_run) {
            pass.touch = [](analysis::AnalysisManager& m) {
                m.get<CountingAnalysis>();
            };
        }
        EXPECT_EQ(pass.run(builder, manager, false), c.answer);
        EXPECT_EQ(CountingAnalysis::alive, c.alive_after);
    }
}

TEST_F(PassFixture, FailingPassDropsTheCacheClosesItsScopeAndPassesTheErrorOn) {
    cache_analysis();
    const StatisticsOn statistics;
    // The scripted true is never returned, because touch throws before the script is read.
    ScriptedPass pass("Thrower", {true});
    pass.touch = [](analysis::AnalysisManager&) {
        throw std::invalid_argument("bad IR");
    };
    // EXPECT_THROW checks the type alone. The inner handler therefore compares the text and
    // rethrows, which also shows that the wrapper passes on the original error and not one of its
    // own.
    EXPECT_THROW(
        {
            try {
                pass.run(builder, manager, false);
            } catch (const std::invalid_argument& error) {
                EXPECT_STREQ(error.what(), "bad IR");
                throw;
            }
        },
        std::invalid_argument);
    // A pass that throws gives no answer, so the cache has to go just as it does after a reported
    // change.
    EXPECT_EQ(CountingAnalysis::alive, 0);
    auto& tree = CompileStatistics::instance();
    EXPECT_EQ(tree.current(), nullptr);
    ASSERT_EQ(tree.roots().size(), 1u);
    EXPECT_EQ(tree.roots()[0]->name, "Thrower");
    // A default time point counts 0 since its epoch, so a nonzero end shows that the scope was
    // closed although the pass threw.
    EXPECT_NE(tree.roots()[0]->end.time_since_epoch().count(), 0);
    // A later pass records beside it, not inside the failed one.
    ScriptedPass next("Next", {});
    // If the failed scope were still open, this run would become its child and the number of roots
    // would stay at 1.
    next.run(builder, manager, false);
    EXPECT_EQ(tree.roots().size(), 2u);
}

// The first run comes before statistics are switched on and must leave the tree empty. It uses up
// the only script entry, so the two recorded runs answer false: a scope is recorded even when
// nothing changed.
TEST_F(PassFixture, StatisticsScopesOnlyWhenEnabled) {
    ScriptedPass pass("Quiet", {true});
    pass.run(builder, manager, false);
    EXPECT_TRUE(CompileStatistics::instance().roots().empty());

    const StatisticsOn statistics;
    pass.run(builder, manager, false);
    pass.run(builder, manager, false);
    const auto& roots = CompileStatistics::instance().roots();
    ASSERT_EQ(roots.size(), 2u);
    for (const auto& root : roots) {
        EXPECT_EQ(root->category, "Pass");
        EXPECT_EQ(root->name, "Quiet");
        EXPECT_TRUE(root->children.empty());
    }
}

TEST_F(PassFixture, DefaultHooksAreNotImplemented) {
    struct Bare : passes::Pass {
        std::string name() const override { return "Bare"; }
    } bare;
    try {
        bare.run(builder, manager, false);
        // FAIL returns from the test, so the pipeline half below is reached only when the bare
        // pass has thrown.
        FAIL() << "no exception";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "Not implemented");
    }
    // Pipelines run through their own run; the pass wrapper refuses them.
    passes::Pipeline pipeline("P");
    pipeline.add_pass<ScriptedPass>("A", std::vector<bool>{true});
    // The base reference makes the call below use the three-argument run of Pass, the one that
    // goes through the hooks.
    passes::Pass& as_pass = pipeline;
    try {
        as_pass.run(builder, manager, false);
        FAIL() << "no exception";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "Not implemented");
    }
}

// Stops after its first hook that applies; remembers nothing between runs.
class FirstBlockMarker : public visitor::StructuredKRELVisitor {
public:
    // VisitorPass builds the visitor itself and the test never holds the object, so what it did is
    // kept in static members.
    FirstBlockMarker(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& manager)
        : StructuredKRELVisitor(builder, manager) {
        ++constructed;
    }
    bool accept(structured_control_flow::Block& block) override {
        visited.push_back(block.element_id());
        return true;
    }
    // Nothing resets this count, and the derived visitors add to it too. A new test that builds
    // one of them changes the total expected further down.
    inline static int constructed = 0;
    inline static std::vector<std::uint64_t> visited;
};

namespace inner {
struct NestedVisitor : FirstBlockMarker {
    using FirstBlockMarker::FirstBlockMarker;
};
}  // namespace inner

// The arguments are not used in the body. They exist to put scoped names inside the angle brackets
// of the type's name.
template <class... Ts> struct TemplatedVisitor : FirstBlockMarker {
    using FirstBlockMarker::FirstBlockMarker;
};

// A template instance is named after its template, whatever scopes its arguments carry; the passes'
// names are the ones the pipelines and statistics have always shown.
TEST(VisitorPassName, CutsScopesAndTemplateArguments) {
    using passes::visitor_pass_detail::unqualified_name;
    EXPECT_EQ(unqualified_name("Plain"), "Plain");
    EXPECT_EQ(unqualified_name("krel::passes::TaskletFusion"), "TaskletFusion");
    // The last "::" of this text lies inside the arguments, before R, so cutting there without
    // regard to brackets would give "R> >" instead of "C".
    EXPECT_EQ(unqualified_name("a::b::C<x::Y, z::W<q::R> >"), "C");
    // The reverse trap: cutting at the first "<" would give "Outer", yet the wanted name follows
    // the closed argument list.
    EXPECT_EQ(unqualified_name("Outer<a::B>::Inner"), "Inner");
    // The extra parentheses keep the macro from splitting its arguments at the comma between the
    // template arguments.
    EXPECT_EQ((passes::VisitorPass<TemplatedVisitor<inner::NestedVisitor, FirstBlockMarker>>().name()),
              "TemplatedVisitor");
    EXPECT_EQ(passes::VisitorPass<passes::BlockFusion>().name(), "BlockFusion");
    EXPECT_EQ(passes::VisitorPass<passes::BlockHoisting>().name(), "BlockHoisting");
    EXPECT_EQ(passes::VisitorPass<passes::ConditionElimination>().name(), "ConditionElimination");
    EXPECT_EQ(passes::VisitorPass<passes::EinsumExpansion>().name(), "EinsumExpansion");
    EXPECT_EQ(passes::VisitorPass<passes::MemletSimplification>().name(), "MemletSimplification");
    EXPECT_EQ(passes::VisitorPass<passes::TaskletFusion>().name(), "TaskletFusion");
    EXPECT_EQ(passes::VisitorPass<passes::TensorToPointerConversion>().name(), "TensorToPointerConversion");
    EXPECT_EQ(passes::VisitorPass<passes::TrivialReferenceConversion>().name(), "TrivialReferenceConversion");
    EXPECT_EQ(passes::VisitorPass<passes::TypeMinimization>().name(), "TypeMinimization");
}

// The expected count of 2 covers the two runs alone, so asking a VisitorPass for its name must not
// build a visitor.
TEST_F(PassFixture, VisitorPassBuildsAFreshVisitorEachRunAndIsNamedAfterIt) {
    auto& first = builder.add_block(builder.subject().root());
    builder.add_block(builder.subject().root());
    passes::VisitorPass<FirstBlockMarker> pass;
    EXPECT_EQ(pass.name(), "FirstBlockMarker");
    EXPECT_EQ(passes::VisitorPass<inner::NestedVisitor>().name(), "NestedVisitor");

    // The list is static and would otherwise carry over blocks from earlier use.
    FirstBlockMarker::visited.clear();
    cache_analysis();
    EXPECT_TRUE(pass.run(builder, manager, false));
    EXPECT_TRUE(pass.run(builder, manager, false));
    EXPECT_EQ(FirstBlockMarker::constructed, 2);
    // A visitor that stopped early in the first run starts from the root again.
    EXPECT_EQ(FirstBlockMarker::visited,
              (std::vector<std::uint64_t>{first.element_id(), first.element_id()}));
    EXPECT_EQ(CountingAnalysis::alive, 0);
}

}  // namespace
}  // namespace krel::testing
