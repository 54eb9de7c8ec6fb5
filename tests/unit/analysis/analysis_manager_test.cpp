// The analysis cache: one build and run per class between invalidations, nested requests, the copy of
// the global assumptions, what a failing run leaves behind, and the statistics scopes it records.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/users.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/statistics/compile_statistics.h"
#include "krel/statistics/statistics_scope.h"

namespace {

using krel::analysis::Analysis;
using krel::analysis::AnalysisManager;
using krel::passes::CompileStatistics;
using Node = krel::passes::HierarchicalStatistics::Node;
namespace sym = krel::symbolic;

// Indexed by the template argument of Probe, so a further probe needs a further name here. The
// statistics tests compare these strings and look durations up by them.
const char* const probe_names[] = {"Outer", "Inner", "Leaf"};

// An analysis that counts its lives and runs, keeps the assumptions it started with and runs a hook
// the test sets.
template <int N> class Probe : public Analysis {
public:
    // This constructor and the destructor keep `alive` at the number of instances that exist now,
    // which shows whether the manager destroyed an analysis or still holds it.
    explicit Probe(krel::StructuredKREL& function) : Analysis(function) { ++alive; }
    ~Probe() override { --alive; }

    // The count goes up before the hook is called, so a run that throws is counted too: one failed
    // and one good request give runs == 2.
    void run(AnalysisManager& manager) override {
        ++runs;
        seen = assumptions_;
        finished = false;
        if (on_run) {
            on_run(manager, *this);
        }
        // Reached only when the hook returns. An instance seen from inside its own hook, or one
        // whose hook threw, still has finished == false.
        finished = true;
    }
    std::string name() const override { return probe_names[N]; }

    const sym::Assumptions& own_assumptions() const { return assumptions_; }

    // Leaves `alive` alone: it follows the instances themselves, and zeroing it while one exists
    // would make it negative once that one is destroyed.
    static void reset() {
        runs = 0;
        on_run = nullptr;
    }

    // Static members of a template exist once per instantiation, so Outer, Inner and Leaf count
    // separately and have separate hooks.
    inline static int runs = 0;
    inline static int alive = 0;
    inline static std::function<void(AnalysisManager&, Probe&)> on_run;

    sym::Assumptions seen;
    bool finished = false;
};

using Outer = Probe<0>;
using Inner = Probe<1>;
using Leaf = Probe<2>;

// Probe counters and hooks, like the statistics singleton, outlive a single test, so the fixture
// resets them on both sides of each one. Managers are locals of the test bodies and are gone
// before TearDown runs.
class AnalysisManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        Outer::reset();
        Inner::reset();
        Leaf::reset();
        CompileStatistics::instance().clear();
    }
    void TearDown() override {
        CompileStatistics::enabled_ = false;
        CompileStatistics::instance().clear();
        // A hook may capture locals of the test body by reference. Clearing it here keeps a later
        // test from calling it with those references dangling.
        Outer::reset();
        Inner::reset();
        Leaf::reset();
    }

    krel::StructuredKREL function{"f", krel::FunctionType_CPU};
};

TEST_F(AnalysisManagerTest, BuildsAndRunsEachClassOnceUntilInvalidated) {
    AnalysisManager manager(function);
    Outer& first = manager.get<Outer>();
    Outer& second = manager.get<Outer>();
    EXPECT_EQ(&first, &second);
    EXPECT_EQ(Outer::runs, 1);
    EXPECT_TRUE(first.finished);
    manager.get<Inner>();
    EXPECT_EQ(Outer::alive + Inner::alive, 2);

    // The analyses are destroyed, not merely marked stale, so the references `first` and `second`
    // must not be used from here on.
    manager.invalidate_all();
    EXPECT_EQ(Outer::alive + Inner::alive, 0);
    manager.invalidate_all();  // empty: nothing happens
    manager.get<Outer>();
    EXPECT_EQ(Outer::runs, 2);
    EXPECT_EQ(Outer::alive, 1);
}

TEST_F(AnalysisManagerTest, DestroyingTheManagerDestroysItsAnalyses) {
    {
        AnalysisManager manager(function);
        manager.get<Outer>();
        manager.get<Leaf>();
        EXPECT_EQ(Outer::alive + Leaf::alive, 2);
    }
    EXPECT_EQ(Outer::alive + Leaf::alive, 0);
}

TEST_F(AnalysisManagerTest, NestedRequestsAndSelfRequests) {
    Outer* self_seen = nullptr;
    Outer::on_run = [&](AnalysisManager& manager, Outer& outer) {
        // Asking for the class that is being run yields the unfinished instance. The manager must
        // therefore register an analysis before running it; otherwise this request would start a
        // second run and recurse without end.
        self_seen = &manager.get<Outer>();
        EXPECT_FALSE(self_seen->finished);
        manager.get<Inner>();
        // Building Inner in between must not move or replace the running instance.
        EXPECT_EQ(&manager.get<Outer>(), &outer);
    };
    AnalysisManager manager(function);
    Outer& outer = manager.get<Outer>();
    EXPECT_EQ(self_seen, &outer);
    EXPECT_EQ(Outer::runs, 1);
    EXPECT_EQ(Inner::runs, 1);
    // A result built by a nested request is cached like one asked for directly, so the count stays
    // at 1.
    manager.get<Inner>();
    EXPECT_EQ(Inner::runs, 1);
}

TEST_F(AnalysisManagerTest, AnalysesStartFromACopyOfTheGlobalAssumptions) {
    const sym::Symbol n = sym::symbol("N");
    sym::Assumptions table;
    table[n] = sym::Assumption(n);
    table[n].add_lower_bound(sym::one());
    AnalysisManager manager(function, table);
    table[n].add_upper_bound(sym::integer(8));  // the manager kept its own copy

    const Outer& built = manager.get<Outer>();
    ASSERT_EQ(built.seen.size(), 1u);
    EXPECT_EQ(built.seen.at(n).lower_bounds().size(), 1u);
    EXPECT_TRUE(built.seen.at(n).upper_bounds().empty());

    // Built without a manager, the probe has no assumptions: they come from the manager, not from
    // the constructor.
    Outer direct(function);
    EXPECT_TRUE(direct.own_assumptions().empty());

    AnalysisManager plain(function);
    EXPECT_TRUE(plain.get<Outer>().seen.empty());
}

// Inner completes its own run but is dropped as well, because it was built during the run that
// failed. Leaf was cached before that request and survives.
TEST_F(AnalysisManagerTest, FailingRunIsDroppedTogetherWithWhatItBuilt) {
    Outer::on_run = [](AnalysisManager& manager, Outer&) {
        manager.get<Inner>();
        throw std::runtime_error("outer failed");
    };
    AnalysisManager manager(function);
    manager.get<Leaf>();
    EXPECT_THROW(manager.get<Outer>(), std::runtime_error);
    EXPECT_EQ(Outer::alive, 0);
    EXPECT_EQ(Inner::alive, 0);
    EXPECT_EQ(Leaf::alive, 1);

    Outer::on_run = nullptr;
    manager.get<Outer>();
    manager.get<Inner>();
    manager.get<Leaf>();
    // Outer counts its failed run and the retry, Inner was dropped and built again, and Leaf is
    // still served from the cache.
    EXPECT_EQ(Outer::runs, 2);
    EXPECT_EQ(Inner::runs, 2);
    EXPECT_EQ(Leaf::runs, 1);
}

// When the outer hook catches the exception, the loss stops at Inner: Outer finishes and stays
// cached, as does Leaf, requested after the failure.
TEST_F(AnalysisManagerTest, InnerFailureCaughtByTheOuterAnalysis) {
    Inner::on_run = [](AnalysisManager&, Inner&) {
        throw std::invalid_argument("inner failed");
    };
    Outer::on_run = [](AnalysisManager& manager, Outer&) {
        EXPECT_THROW(manager.get<Inner>(), std::invalid_argument);
        manager.get<Leaf>();
    };
    AnalysisManager manager(function);
    manager.get<Outer>();
    EXPECT_EQ(Outer::alive, 1);
    EXPECT_EQ(Inner::alive, 0);
    EXPECT_EQ(Leaf::alive, 1);
    Inner::on_run = nullptr;
    manager.get<Inner>();
    EXPECT_EQ(Inner::runs, 2);
}

TEST_F(AnalysisManagerTest, InvalidatingWhileAnAnalysisRunsIsRefused) {
    Outer::on_run = [](AnalysisManager& manager, Outer&) {
        manager.invalidate_all();
    };
    AnalysisManager manager(function);
    // The refusal is thrown inside the hook and leaves through get, so Outer is dropped like any
    // other failing analysis.
    EXPECT_THROW(manager.get<Outer>(), std::logic_error);
    EXPECT_EQ(Outer::alive, 0);
    Outer::on_run = nullptr;
    EXPECT_EQ(Outer::runs, 1);
    manager.get<Outer>();
    // Works now, which shows that the failed run did not leave the manager believing an analysis
    // is still running.
    manager.invalidate_all();
    EXPECT_EQ(Outer::alive, 0);
}

// Relies on the statistics flag being off, which TearDown restores after the tests that switch it
// on.
TEST_F(AnalysisManagerTest, WithoutStatisticsNothingIsRecorded) {
    AnalysisManager manager(function);
    manager.get<Outer>();
    manager.get<krel::analysis::Users>();
    manager.invalidate_all();
    EXPECT_TRUE(CompileStatistics::instance().roots().empty());
}

TEST_F(AnalysisManagerTest, FailingRunClosesItsScope) {
    CompileStatistics::enabled_ = true;
    CompileStatistics& statistics = CompileStatistics::instance();
    Inner::on_run = [](AnalysisManager&, Inner&) {
        throw std::runtime_error("inner failed");
    };
    Outer::on_run = [](AnalysisManager& manager, Outer&) {
        manager.get<Inner>();
    };
    AnalysisManager manager(function);
    EXPECT_THROW(manager.get<Outer>(), std::runtime_error);
    // Both scopes were open when Inner threw. A null current scope shows that the exception closed
    // the two of them on its way out.
    EXPECT_EQ(statistics.current(), nullptr);
    ASSERT_EQ(statistics.roots().size(), 1u);
    const Node& outer = *statistics.roots()[0];
    EXPECT_EQ(outer.name, "Outer");
    ASSERT_EQ(outer.children.size(), 1u);
    EXPECT_EQ(outer.children[0]->name, "Inner");
    // A default time_point stands for an end that was never set, so these checks prove that the
    // failed scopes received an end time.
    EXPECT_NE(outer.end, std::chrono::system_clock::time_point{});
    EXPECT_NE(outer.children[0]->end, std::chrono::system_clock::time_point{});

    // A later scope is a root of its own, not a child of the failed one.
    Inner::on_run = nullptr;
    Outer::on_run = nullptr;
    manager.get<Leaf>();
    EXPECT_EQ(statistics.roots().size(), 2u);
}

// Gives every recorded scope a fixed duration taken from its name, so that the report is exact.
void fix_durations(Node& node, const std::map<std::string, int>& ms) {
    node.start = std::chrono::system_clock::time_point(std::chrono::hours(1000));
    // `at` throws for a name missing from the map, so a scope the test did not expect fails it
    // instead of getting an arbitrary duration.
    node.end = node.start + std::chrono::milliseconds(ms.at(node.name));
    for (auto& child : node.children) {
        fix_durations(*child, ms);
    }
}

// Follows the scopes through a stage, nested requests, cache hits and two invalidations, then
// compares the report character by character. A change to the report's spacing therefore breaks
// this test.
TEST_F(AnalysisManagerTest, ReportOfAScriptedRun) {
    CompileStatistics::enabled_ = true;
    CompileStatistics& statistics = CompileStatistics::instance();
    Outer::on_run = [](AnalysisManager& manager, Outer&) {
        manager.get<Inner>();
        manager.get<krel::analysis::Users>();
    };
    AnalysisManager manager(function);
    {
        krel::passes::StatisticsScope stage("einsum", "Stage");
        manager.get<Outer>();
        manager.get<Outer>();  // cached: no scope
        // Inner is already cached from Outer's run, so this adds no scope either.
        manager.get<Inner>();
        // Drops three analyses, Outer, Inner and Users, hence invalidations=3 in the report.
        manager.invalidate_all();
        manager.invalidate_all();  // empty: no scope
        manager.get<Inner>();
    }
    // The stage scope closed with the block above, so Leaf and the invalidation after it become
    // roots. That invalidation drops two analyses: Leaf and the Inner rebuilt at the end of the
    // stage.
    manager.get<Leaf>();
    manager.invalidate_all();
    ASSERT_EQ(statistics.current(), nullptr);

    // One duration per name, so both Inner scopes show 2 ms. Parents are not summed from their
    // children: Outer shows 7 although Inner and Users add up to 5.
    const std::map<std::string, int> ms = {{"einsum", 12}, {"Outer", 7}, {"Inner", 2},
                                           {"Users", 3},   {"Leaf", 1},  {"invalidate_all", 0}};
    for (auto& root : statistics.roots()) {
        fix_durations(*root, ms);
    }
    EXPECT_EQ(statistics.report(CompileStatistics::Detailed),
              "VEXO Statistics:\n"
              "  Stage einsum  12 ms  \n"
              "    AnalysisMgr Outer  7 ms  \n"
              "      AnalysisMgr Inner  2 ms  \n"
              "      AnalysisMgr Users  3 ms  \n"
              "    AnalysisMgr invalidate_all  0 ms    [invalidations=3]\n"
              "    AnalysisMgr Inner  2 ms  \n"
              "  AnalysisMgr Leaf  1 ms  \n"
              "  AnalysisMgr invalidate_all  0 ms    [invalidations=2]\n");
    // Manager scopes directly under a stage or at the top are left out below the detailed level.
    EXPECT_EQ(statistics.report(CompileStatistics::Compact), "VEXO Statistics:\n  Stage einsum  12 ms  \n");
    EXPECT_EQ(statistics.summary(), "VEXO Statistics:\n  Stage einsum  12 ms  \n");
}

}  // namespace
