// The pipeline's run loop: repetitions and iterations to a fixed point, the caps that stop passes that
// never settle, the per-pass DOT dumps and the statistics it records.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "krel/passes/pipeline.h"
#include "pass_fixture.h"

namespace krel::testing {
namespace {

using passes::CompileStatistics;
using passes::Pipeline;
namespace fs = std::filesystem;

// A fresh, empty folder removed with the object.
class TempFolder {
public:
    // The tag keeps folders of one process apart and the process id keeps parallel test processes
    // apart. Ids are reused, so a leftover folder of the same name is removed before the new one
    // is created.
    explicit TempFolder(const std::string& tag)
        : path_(fs::temp_directory_path() / ("krel_pipeline_" + tag + "_" + std::to_string(::getpid()))) {
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~TempFolder() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Every file below the folder, as paths relative to it.
std::set<std::string> files_below(const fs::path& folder) {
    std::set<std::string> result;
    // The directory iterator would throw on a missing folder; here that simply means no files.
    if (!fs::exists(folder)) {
        return result;
    }
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        // Folders are skipped, so an empty dump folder does not show up in the result.
        if (entry.is_regular_file()) {
            result.insert(fs::relative(entry.path(), folder).string());
        }
    }
    return result;
}

struct Scripted {
    const char* name;
    std::vector<bool> script;
};

// One pipeline and what its run must leave behind. The order lists each single pass run,
// repetitions included. The iterations count whole walks over the passes, including the last one
// that found nothing to change, which is why even the empty pipeline has 1.
struct RunCase {
    const char* title;
    std::vector<Scripted> passes;
    std::vector<std::string> order;
    bool result;
    std::uint64_t iterations;
    // File names hold the repetition, the pass's position, its name and the repetition again. A
    // later walk reuses the names, so "repeated pass" has six runs but four files.
    std::set<std::string> dumps;
};

// Traced for "changes in two walks": in walk 1, A answers true, then false, and B runs. In walk 2,
// A's third entry is true, its next run is past the end and answers false, and B runs. Walk 3 sees
// no change and ends the loop. That makes eight runs in three iterations.
const RunCase run_cases[] = {
    {"empty pipeline", {}, {}, false, 1, {}},
    {"nothing changes",
     {{"A", {}}, {"B", {}}},
     {"A", "B"},
     false,
     1,
     {"pipe_0_0_A_0.krel.dot", "pipe_0_1_B_0.krel.dot"}},
    // Two changes in a row: three runs before the next pass, numbered 0, 1, 2 in both places.
    {"repeated pass",
     {{"A", {true, true}}, {"B", {}}},
     {"A", "A", "A", "B", "A", "B"},
     true,
     2,
     {"pipe_0_0_A_0.krel.dot", "pipe_1_0_A_1.krel.dot", "pipe_2_0_A_2.krel.dot", "pipe_0_1_B_0.krel.dot"}},
    // A change by the last pass starts a whole new walk from the first.
    {"last pass changes",
     {{"A", {}}, {"B", {true}}, {"C", {}}},
     {"A", "B", "B", "C", "A", "B", "C"},
     true,
     2,
     {"pipe_0_0_A_0.krel.dot", "pipe_0_1_B_0.krel.dot", "pipe_1_1_B_1.krel.dot", "pipe_0_2_C_0.krel.dot"}},
    {"changes in two walks",
     {{"A", {true, false, true}}, {"B", {}}},
     {"A", "A", "B", "A", "A", "B", "A", "B"},
     true,
     3,
     {"pipe_0_0_A_0.krel.dot", "pipe_1_0_A_1.krel.dot", "pipe_0_1_B_0.krel.dot"}},
};

struct PipelineFixture : ::testing::Test {
    builder::StructuredKRELBuilder builder{"f", FunctionType_CPU};
    analysis::AnalysisManager manager{builder.subject()};
    // The passes keep a pointer to this list, so it must outlive each pipeline that uses it. As a
    // fixture member it does, since the pipelines are locals of the tests.
    std::vector<std::string> log;

    Pipeline pipeline_of(const std::vector<Scripted>& passes, const std::string& name = "Pipe") {
        Pipeline pipeline(name);
        for (const auto& p : passes) {
            // Name, script and log pointer are the constructor arguments of ScriptedPass. Its
            // script position lives in the pass, so a second run of the same pipeline would
            // continue the scripts and not restart them.
            pipeline.add_pass<ScriptedPass>(p.name, p.script, &log);
        }
        return pipeline;
    }
};

TEST_F(PipelineFixture, RunsToAFixedPointWithMetricAndDumps) {
    for (const auto& c : run_cases) {
        SCOPED_TRACE(c.title);
        log.clear();
        // Made anew for each row, so that the tree holds this row's pipeline and nothing else, and
        // roots[0] is the right one.
        const StatisticsOn statistics;
        // Each row gets the same path. Its removal at the end of the row keeps one row's dumps
        // from being counted in the next.
        const TempFolder folder("runs");
        builder.subject().add_metadata("output_dir", folder.path().string());
        Pipeline pipeline = pipeline_of(c.passes);
        EXPECT_EQ(pipeline.size(), c.passes.size());
        pipeline.set_debug_logging(true);

        EXPECT_EQ(pipeline.run(builder, manager), c.result);
        EXPECT_EQ(log, c.order);

        const auto& roots = CompileStatistics::instance().roots();
        ASSERT_EQ(roots.size(), 1u);
        EXPECT_EQ(roots[0]->category, "Pipeline");
        EXPECT_EQ(roots[0]->name, "Pipe");
        EXPECT_EQ(roots[0]->metrics.at("pipeline_iterations"), c.iterations);
        // One child per pass run: repetitions get scopes of their own, and the walks add no level
        // between the pipeline and its passes.
        ASSERT_EQ(roots[0]->children.size(), c.order.size());
        for (std::size_t i = 0; i < c.order.size(); ++i) {
            EXPECT_EQ(roots[0]->children[i]->category, "Pass");
            EXPECT_EQ(roots[0]->children[i]->name, c.order[i]);
        }

        std::set<std::string> expected;
        for (const auto& file : c.dumps) {
            expected.insert((fs::path("pipeline_Pipe_0") / file).string());
        }
        // Comparing whole sets makes a surplus file fail the row as well as a missing one.
        EXPECT_EQ(files_below(folder.path()), expected);
        // Each dump is a drawing of the function.
        for (const auto& file : expected) {
            std::ifstream in(folder.path() / file);
            std::string first_line;
            std::getline(in, first_line);
            // A directed graph in DOT opens with this keyword, so an empty dump fails here
            // although its file exists.
            EXPECT_NE(first_line.find("digraph"), std::string::npos) << file;
        }
    }
}

TEST_F(PipelineFixture, NoDumpsWithoutDebugLoggingOrWithoutOutputDir) {
    const TempFolder folder("quiet");
    const std::vector<Scripted> passes = {{"A", {true}}};

    builder.subject().add_metadata("output_dir", folder.path().string());
    Pipeline without_logging = pipeline_of(passes);
    EXPECT_TRUE(without_logging.run(builder, manager));
    EXPECT_TRUE(files_below(folder.path()).empty());

    builder.subject().remove_metadata("output_dir");
    const fs::path working = fs::current_path();
    // Without an output folder a stray dump would most plausibly land in the working directory, so
    // that is moved to a place the test can inspect.
    fs::current_path(folder.path());
    Pipeline without_folder = pipeline_of(passes);
    without_folder.set_debug_logging(true);
    EXPECT_TRUE(without_folder.run(builder, manager));
    // Restored before the TempFolder is destroyed, since the process should not be left in a
    // removed directory. The check above is a non-fatal EXPECT so that this line is reached even
    // when it fails.
    fs::current_path(working);
    EXPECT_TRUE(files_below(folder.path()).empty());
    // Without statistics nothing is recorded.
    EXPECT_TRUE(CompileStatistics::instance().roots().empty());
}

TEST_F(PipelineFixture, NamesStayInsideTheDumpFolder) {
    const TempFolder folder("names");
    builder.subject().add_metadata("output_dir", folder.path().string());
    // A slash in either name becomes an underscore while the dots stay: "a/../b" gives "a_.._b"
    // and "../up" gives ".._up". Each name is then one path component and cannot climb out of its
    // folder.
    Pipeline pipeline = pipeline_of({{"../up", {}}}, "a/../b");
    pipeline.set_debug_logging(true);
    pipeline.run(builder, manager);
    EXPECT_EQ(
        files_below(folder.path()),
        (std::set<std::string>{(fs::path("pipeline_a_.._b_0") / "pipe_0_0_.._up_0.krel.dot").string()}));
}

TEST_F(PipelineFixture, ADumpThatCannotBeWrittenDoesNotStopThePipeline) {
    const TempFolder folder("blocked");
    // The dump folder would have to be created below a regular file.
    const fs::path file = folder.path() / "not_a_folder";
    // The temporary stream is closed at the end of this statement, so the file is on disk before
    // the pipeline runs.
    std::ofstream(file) << "x";
    builder.subject().add_metadata("output_dir", file.string());
    Pipeline pipeline = pipeline_of({{"A", {true}}, {"B", {}}});
    pipeline.set_debug_logging(true);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(pipeline.run(builder, manager));
    const std::string errors = ::testing::internal::GetCapturedStderr();
    // The complete order of two walks: A changes once and repeats, B follows, then both run again
    // without a change. The failed dumps must not cut this short.
    EXPECT_EQ(log, (std::vector<std::string>{"A", "A", "B", "A", "B"}));
    EXPECT_NE(errors.find("[WARNING] Could not write pipeline dump"), std::string::npos) << errors;
}

TEST_F(PipelineFixture, CachedAnalysesSurviveAPipelineThatChangesNothing) {
    manager.get<CountingAnalysis>();
    Pipeline settled = pipeline_of({{"A", {}}, {"B", {}}});
    EXPECT_FALSE(settled.run(builder, manager));
    EXPECT_EQ(CountingAnalysis::alive, 1);
    // The same manager still holds the analysis the settled pipeline kept. A's one change drops
    // it, and no scripted pass fetches it again, so none is alive at the end.
    Pipeline changing = pipeline_of({{"A", {true}}});
    EXPECT_TRUE(changing.run(builder, manager));
    EXPECT_EQ(CountingAnalysis::alive, 0);
}

TEST_F(PipelineFixture, PassesThatNeverSettleHitACap) {
    // Two passes that undo each other: each reports one change per walk, forever.
    {
        const StatisticsOn statistics;
        Pipeline pipeline("Oscillating");
        // These references are used after more passes have been added, so the test relies on
        // add_pass leaving earlier passes where they are in memory.
        auto& a = pipeline.add_pass<ScriptedPass>("Widen", std::vector<bool>{});
        auto& b = pipeline.add_pass<ScriptedPass>("Narrow", std::vector<bool>{});
        auto& c = pipeline.add_pass<ScriptedPass>("Settled", std::vector<bool>{});
        // Even runs report a change and odd ones do not. Each walk therefore runs such a pass
        // twice, true then false, and the next walk starts on an even run again. No pass comes
        // near the repetition cap, but no walk is free of changes.
        a.answer = b.answer = [](std::size_t run) {
            return run % 2 == 0;
        };
        try {
            pipeline.run(builder, manager);
            FAIL() << "no exception";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()),
                      "Pipeline 'Oscillating' reached no fixed point after 1000 iterations; passes still "
                      "reporting changes: Widen, Narrow");
        }
        // Two runs per walk for the oscillating pass, one for the settled pass, which the message
        // leaves out because it reported no change.
        EXPECT_EQ(a.runs, 2 * Pipeline::max_iterations);
        EXPECT_EQ(c.runs, Pipeline::max_iterations);
        // The scope is closed and carries no metric.
        const auto& tree = CompileStatistics::instance();
        EXPECT_EQ(tree.current(), nullptr);
        ASSERT_EQ(tree.roots().size(), 1u);
        EXPECT_TRUE(tree.roots()[0]->metrics.empty());
    }
    // One pass that always reports a change.
    Pipeline pipeline("Restless");
    pipeline.add_pass<ScriptedPass>("First", std::vector<bool>{});
    auto& always = pipeline.add_pass<ScriptedPass>("Always", std::vector<bool>{});
    // This pass never lets the first walk get past it, so the cap on repetitions ends the run and
    // not the one on iterations.
    always.answer = [](std::size_t) {
        return true;
    };
    try {
        pipeline.run(builder, manager);
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Pipeline 'Restless': pass 'Always' still reports changes after 1000 runs in a row");
    }
    EXPECT_EQ(always.runs, Pipeline::max_repetitions);
}

TEST_F(PipelineFixture, ErrorOfAPassStopsThePipeline) {
    const StatisticsOn statistics;
    Pipeline pipeline("Failing");
    pipeline.add_pass<ScriptedPass>("A", std::vector<bool>{}, &log);
    auto& thrower = pipeline.add_pass<ScriptedPass>("Thrower", std::vector<bool>{}, &log);
    pipeline.add_pass<ScriptedPass>("C", std::vector<bool>{}, &log);
    thrower.touch = [](analysis::AnalysisManager&) {
        throw std::runtime_error("broken");
    };
    EXPECT_THROW(pipeline.run(builder, manager), std::runtime_error);
    // Thrower is in the log because ScriptedPass records its name before calling touch. C is
    // missing because the error ends the walk.
    EXPECT_EQ(log, (std::vector<std::string>{"A", "Thrower"}));
    const auto& tree = CompileStatistics::instance();
    EXPECT_EQ(tree.current(), nullptr);
    ASSERT_EQ(tree.roots().size(), 1u);
    // The iteration count is recorded only for a run that finishes, so a failed pipeline leaves a
    // closed scope without metrics.
    EXPECT_TRUE(tree.roots()[0]->metrics.empty());
}

}  // namespace
}  // namespace krel::testing
