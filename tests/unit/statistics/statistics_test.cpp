#include "krel/statistics/codegen_statistics.h"
#include "krel/statistics/compile_statistics.h"
#include "krel/statistics/hierarchical_statistics.h"
#include "krel/statistics/statistics_scope.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>

namespace krel::passes {
namespace {

using Node = HierarchicalStatistics::Node;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// Scope times come from the clock; tests fix them afterwards so that reports are exact.
void set_duration(Node* node, microseconds duration) {
    node->start = std::chrono::system_clock::time_point(std::chrono::hours(1000));
    node->end = node->start + duration;
}

// Opens and closes one scope under the current one, lasting `ms`.
Node* timed(HierarchicalStatistics& s, const std::string& category, const std::string& name, int ms) {
    Node* node = s.enter_scope(name, category);
    s.exit_scope();
    set_duration(node, milliseconds(ms));
    return node;
}

TEST(HierarchicalStatistics, EmptyTreeReportsNothing) {
    HierarchicalStatistics s;
    EXPECT_EQ(s.report("Title:"), "");
    s.exit_scope();
    s.set_metric("a", 1);
    s.add_metric("a", 1);
    EXPECT_EQ(s.report("Title:"), "");
}

TEST(HierarchicalStatistics, LineOfOneScope) {
    HierarchicalStatistics s;
    timed(s, "Pass", "DeadDataElimination", 3);
    EXPECT_EQ(s.report("Title:"), "Title:\n  Pass DeadDataElimination  3 ms  \n");
}

TEST(HierarchicalStatistics, DurationsAreTruncatedToWholeMilliseconds) {
    const std::pair<microseconds, std::uint64_t> cases[] = {
        {microseconds(0), 0},
        {microseconds(900), 0},
        {microseconds(1000), 1},
        {microseconds(1900), 1},
        {microseconds(12345678), 12345},
        // A wall clock set back while the scope ran.
        {microseconds(-5000), 0},
    };
    for (const auto& [duration, ms] : cases) {
        Node node;
        set_duration(&node, duration);
        EXPECT_EQ(node.duration_ms(), ms) << duration.count() << " us";
    }
}

TEST(HierarchicalStatistics, OpenScopeReportsTimeSoFar) {
    HierarchicalStatistics s;
    Node* node = s.enter_scope("P", "Pipeline");
    node->start = std::chrono::system_clock::now() - milliseconds(50);
    const std::uint64_t ms = node->duration_ms();
    EXPECT_GE(ms, 50u);
    EXPECT_LT(ms, 1000u * 3600u);
}

TEST(HierarchicalStatistics, MetricsInKeyOrder) {
    HierarchicalStatistics s;
    Node* node = s.enter_scope("P", "Pipeline");
    s.add_metric("b", 2);
    s.add_metric("pipeline_iterations", 1);
    s.add_metric("pipeline_iterations", 1);
    s.add_metric("a", 1);
    s.add_metric("B", 7);
    EXPECT_EQ(node->metrics.at("pipeline_iterations"), 2u);
    s.set_metric("pipeline_iterations", 9);
    s.exit_scope();
    s.set_metric("b", 100);  // nothing open any more
    set_duration(node, milliseconds(4));
    EXPECT_EQ(s.report("T"), "T\n  Pipeline P  4 ms    [B=7, a=1, b=2, pipeline_iterations=9]\n");
}

TEST(HierarchicalStatistics, ScopesNestAndRootsKeepOpeningOrder) {
    HierarchicalStatistics s;
    Node* outer = s.enter_scope("run", "Stage");
    timed(s, "Pass", "A", 1);
    Node* inner = s.enter_scope("P", "Pipeline");
    timed(s, "Pass", "B", 2);
    s.exit_scope();
    s.exit_scope();
    set_duration(inner, milliseconds(3));
    set_duration(outer, milliseconds(4));
    s.exit_scope();  // unbalanced: ignored
    timed(s, "Stage", "second", 5);
    EXPECT_EQ(s.roots().size(), 2u);
    EXPECT_EQ(s.report("T"), "T\n"
                             "  Stage run  4 ms  \n"
                             "    Pass A  1 ms  \n"
                             "    Pipeline P  3 ms  \n"
                             "      Pass B  2 ms  \n"
                             "  Stage second  5 ms  \n");
    s.clear();
    EXPECT_TRUE(s.roots().empty());
    EXPECT_EQ(s.current(), nullptr);
    EXPECT_EQ(s.report("T"), "");
}

TEST(StatisticsScope, ClosesWhenTheTimedCodeThrows) {
    HierarchicalStatistics s;
    Node* recorded = nullptr;
    try {
        StatisticsScope scope(s, "Failing", "Pass");
        recorded = scope.node();
        throw std::runtime_error("pass failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(s.current(), nullptr);
    ASSERT_NE(recorded, nullptr);
    EXPECT_NE(recorded->end, std::chrono::system_clock::time_point{});
    { StatisticsScope next(s, "Next", "Pass"); }
    EXPECT_EQ(s.roots().size(), 2u);
    EXPECT_TRUE(s.roots()[0]->children.empty());
}

TEST(StatisticsScope, ClosesScopesLeftOpenInsideIt) {
    HierarchicalStatistics s;
    {
        StatisticsScope outer(s, "P", "Pipeline");
        s.enter_scope("Leaked", "Pass");
        { StatisticsScope inner(s, "A", "Pass"); }
        EXPECT_EQ(s.current()->name, "Leaked");
    }
    EXPECT_EQ(s.current(), nullptr);
    const Node& leaked = *s.roots()[0]->children[0];
    EXPECT_NE(leaked.end, std::chrono::system_clock::time_point{});
    EXPECT_EQ(leaked.children.size(), 1u);
}

TEST(StatisticsScope, LeavesAScopeClosedByHandAlone) {
    HierarchicalStatistics s;
    s.enter_scope("Outer", "Stage");
    {
        StatisticsScope scope(s, "A", "Pass");
        s.exit_scope();
    }
    ASSERT_NE(s.current(), nullptr);
    EXPECT_EQ(s.current()->name, "Outer");
}

TEST(StatisticsScope, RecordsOnTheProcessTreeOnlyWhenEnabled) {
    CompileStatistics& statistics = CompileStatistics::instance();
    statistics.clear();
    ASSERT_FALSE(CompileStatistics::enabled_);
    {
        StatisticsScope scope("einsum", "Stage");
        EXPECT_EQ(scope.node(), nullptr);
    }
    EXPECT_TRUE(statistics.roots().empty());

    CompileStatistics::enabled_ = true;
    {
        StatisticsScope scope("einsum", "Stage");
        EXPECT_EQ(statistics.current(), scope.node());
    }
    CompileStatistics::enabled_ = false;
    ASSERT_EQ(statistics.roots().size(), 1u);
    EXPECT_EQ(statistics.roots()[0]->name, "einsum");
    EXPECT_EQ(statistics.current(), nullptr);
    statistics.clear();
}

// A stage with analyses, a pipeline and a pass below it, and an analysis scope outside any stage.
class CompileReportTest : public ::testing::Test {
protected:
    void SetUp() override {
        Node* stage = s.enter_scope("einsum", "Stage");
        timed(s, "AnalysisMgr", "Users", 1);
        Node* pipeline = s.enter_scope("P", "Pipeline");
        s.add_metric("pipeline_iterations", 2);
        Node* a = s.enter_scope("A", "Pass");
        timed(s, "AnalysisMgr", "LoopAnalysis", 1);
        s.exit_scope();
        set_duration(a, milliseconds(2));
        timed(s, "Pass", "B", 4);
        timed(s, "Pass", "A", 3);
        timed(s, "AnalysisMgr", "X", 2);
        timed(s, "Pass", "A", 1);
        timed(s, "Pass", "C", 0);
        timed(s, "AnalysisMgr", "Y", 3);
        s.exit_scope();
        set_duration(pipeline, milliseconds(15));
        Node* q = s.enter_scope("Q", "Pass");
        timed(s, "Analysis", "Dep", 1);
        s.exit_scope();
        set_duration(q, milliseconds(5));
        s.exit_scope();
        set_duration(stage, milliseconds(20));
        timed(s, "AnalysisMgr", "top", 7);
    }

    CompileStatistics s;
};

TEST_F(CompileReportTest, Compact) {
    EXPECT_EQ(s.report(CompileStatistics::Compact), "VEXO Statistics:\n"
                                                    "  Stage einsum  20 ms  \n"
                                                    "    Pipeline P  15 ms    [pipeline_iterations=2]\n"
                                                    "    Pass Q  5 ms  \n");
}

TEST_F(CompileReportTest, SummaryTablesThePassesOfEachPipeline) {
    const std::string expected = "VEXO Statistics:\n"
                                 "  Stage einsum  20 ms  \n"
                                 "    Pipeline P  15 ms    [pipeline_iterations=2]\n"
                                 "      3 x A  6 ms\n"
                                 "      1 x B  4 ms\n"
                                 "      1 x C  0 ms\n"
                                 "      Other: 5 ms  2  AnalysisMgr\n"
                                 "    Pass Q  5 ms  \n";
    EXPECT_EQ(s.report(CompileStatistics::Summary), expected);
    EXPECT_EQ(s.summary(), expected);
}

TEST_F(CompileReportTest, DetailedPrintsTheWholeTree) {
    EXPECT_EQ(s.report(CompileStatistics::Detailed), "VEXO Statistics:\n"
                                                     "  Stage einsum  20 ms  \n"
                                                     "    AnalysisMgr Users  1 ms  \n"
                                                     "    Pipeline P  15 ms    [pipeline_iterations=2]\n"
                                                     "      Pass A  2 ms  \n"
                                                     "        AnalysisMgr LoopAnalysis  1 ms  \n"
                                                     "      Pass B  4 ms  \n"
                                                     "      Pass A  3 ms  \n"
                                                     "      AnalysisMgr X  2 ms  \n"
                                                     "      Pass A  1 ms  \n"
                                                     "      Pass C  0 ms  \n"
                                                     "      AnalysisMgr Y  3 ms  \n"
                                                     "    Pass Q  5 ms  \n"
                                                     "      Analysis Dep  1 ms  \n"
                                                     "  AnalysisMgr top  7 ms  \n");
}

TEST_F(CompileReportTest, OtherLevelShowsPipelineChildrenButNotPassInsides) {
    EXPECT_EQ(s.report(static_cast<CompileStatistics::ReportLevel>(3)),
              "VEXO Statistics:\n"
              "  Stage einsum  20 ms  \n"
              "    Pipeline P  15 ms    [pipeline_iterations=2]\n"
              "      Pass A  2 ms  \n"
              "      Pass B  4 ms  \n"
              "      Pass A  3 ms  \n"
              "      AnalysisMgr X  2 ms  \n"
              "      Pass A  1 ms  \n"
              "      Pass C  0 ms  \n"
              "      AnalysisMgr Y  3 ms  \n"
              "    Pass Q  5 ms  \n");
}

TEST(PipelinePassTable, OtherLinesByTimeThenRunsThenCategory) {
    HierarchicalStatistics s;
    Node* pipeline = s.enter_scope("P", "Pipeline");
    timed(s, "AnalysisMgr", "a", 2);
    timed(s, "AnalysisMgr", "b", 3);
    timed(s, "Pipeline", "inner", 5);
    timed(s, "Analysis", "c", 4);
    timed(s, "Analysis", "d", 1);
    timed(s, "Stage", "e", 9);
    s.exit_scope();
    std::ostringstream out;
    CompileStatistics::summarize_pipeline_passes(out, *pipeline, 0);
    EXPECT_EQ(out.str(), "    Other: 9 ms  1  Stage\n"
                         "    Other: 5 ms  2  Analysis\n"
                         "    Other: 5 ms  2  AnalysisMgr\n"
                         "    Other: 5 ms  1  Pipeline\n");
}

TEST(PipelinePassTable, EmptyPipelinePrintsOnlyItsLine) {
    CompileStatistics s;
    timed(s, "Pipeline", "Empty", 1);
    EXPECT_EQ(s.summary(), "VEXO Statistics:\n  Pipeline Empty  1 ms  \n");
}

TEST(CodegenStatistics, SummaryByTimeCountAndKey) {
    CodegenStatistics c;
    EXPECT_EQ(c.summary(), "");
    c.add_codegen("f@compile", 5);
    c.add_codegen("f@compile", 7);
    c.add_codegen("g@link", 12);
    c.add_codegen("b@build", 3);
    c.add_codegen("a@build", 3);
    c.add_codegen("a@build", 0);
    EXPECT_EQ(c.counts.at("f@compile"), 2u);
    EXPECT_EQ(c.durations_ms.at("f@compile"), 12u);
    EXPECT_EQ(c.summary(), "Codegen Statistics:\n"
                           "  Codegen: 30 ms\n"
                           "    12 ms  2  f@compile\n"
                           "    12 ms  1  g@link\n"
                           "    3 ms  2  a@build\n"
                           "    3 ms  1  b@build\n");
}

TEST(CodegenStatistics, KeysWithoutDurationAreLeftOut) {
    CodegenStatistics c;
    c.counts["orphan"] = 4;
    c.add_codegen("f@compile", 2);
    EXPECT_EQ(c.summary(), "Codegen Statistics:\n  Codegen: 2 ms\n    2 ms  1  f@compile\n");
}

TEST(CodegenStatistics, InstanceStartsDisabledAndEmpty) {
    const CodegenStatistics& c = CodegenStatistics::instance();
    EXPECT_FALSE(c.enabled);
    EXPECT_EQ(&c, &CodegenStatistics::instance());
    EXPECT_EQ(c.summary(), "");
}

TEST(StatisticsModeEnv, ReadsTheLeadingNumber) {
    unsetenv("VEXO_STATISTICS");
    EXPECT_EQ(statistics_mode_env(), 0);
    const std::pair<const char*, int> values[] = {{" 2", 2},  {"3a", 3}, {"1", 1},
                                                  {"-4", -4}, {"+7", 7}, {"01", 1}};
    for (const auto& [text, mode] : values) {
        setenv("VEXO_STATISTICS", text, 1);
        EXPECT_EQ(statistics_mode_env(), mode) << text;
    }
    for (const char* text : {"a", "", " ", "x1"}) {
        setenv("VEXO_STATISTICS", text, 1);
        try {
            statistics_mode_env();
            ADD_FAILURE() << "accepted '" << text << "'";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "stoi");
        }
    }
    setenv("VEXO_STATISTICS", "99999999999", 1);
    try {
        statistics_mode_env();
        ADD_FAILURE() << "accepted a value beyond int";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "stoi");
    }
    unsetenv("VEXO_STATISTICS");
}

}  // namespace
}  // namespace krel::passes
