// The metrics collector: what it writes, in which order, how it escapes what would break a line of a
// properties file, and that every failure to write is reported.
#include "krel/python/vexo_metrics.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace metrics_test {
namespace {

namespace fs = std::filesystem;
using vexo::metrics::VexoMetrics;

// Gives each test a directory of its own, named after the process id and the running test, so
// parallel runs do not share files. The constructor only works out the path and clears it. A test
// that needs the directory beforehand creates it itself; otherwise append_to has to.
class VexoMetricsTest : public ::testing::Test {
protected:
    VexoMetricsTest() {
        folder =
            fs::temp_directory_path() / ("vexo_metrics_test_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Leftovers from a killed run with the same process id would be appended to and break the
        // exact comparisons. A path that does not exist is no error here.
        fs::remove_all(folder);
    }
    ~VexoMetricsTest() override { fs::remove_all(folder); }

    // Binary mode keeps line ends as written. A file that cannot be opened reads as an empty
    // string, so a missing file shows up as a mismatch with the expected text.
    static std::string read(const fs::path& path) {
        std::ifstream stream(path, std::ios::binary);
        std::ostringstream text;
        text << stream.rdbuf();
        return text.str();
    }

    fs::path folder;
};

TEST_F(VexoMetricsTest, UnsectionedLinesComeFirstThenEachSectionInTheOrderOfItsFirstUse) {
    VexoMetrics metrics;
    // Registers the target section before source, which fixes their order in the output. The run
    // metric comes third but has an empty section name, so its line still leads the file.
    metrics.add_target_options({"openmp", "latency", true, true});
    metrics.add_frontend_source_info("numpy");
    metrics.add_metric("run", "1", "");
    metrics.add_metric("note", "again", "source");
    // An exact duplicate is kept, not merged: the expected text holds note=again twice.
    metrics.add_metric("note", "again", "source");
    // Neither a nor b exists yet, so append_to has to create both levels.
    const std::string path = metrics.append_to((folder / "a" / "b").string(), "m.properties");
    EXPECT_EQ(path, (folder / "a" / "b" / "m.properties").string());
    const std::string text = "run=1\n"
                             "[target]\ntarget=openmp\ncategory=latency\nremote_tuning=true\n"
                             "[source]\nfrontend=numpy\nnote=again\nnote=again\n";
    EXPECT_EQ(read(path), text);
    // Appending again writes everything again; the collector is unchanged.
    metrics.append_to((folder / "a" / "b").string(), "m.properties");
    EXPECT_EQ(read(path), text + text);
}

TEST_F(VexoMetricsTest, OnlyWhatAReaderWouldNotReadBackIsEscaped) {
    const struct {
        const char* text;
        const char* as_key;
        const char* as_value;
    } cases[] = {
        // What ends a key or makes a comment matters in keys only, blanks in values only where they lead.
        {"plain text: with spaces, # and !", "plain\\ text\\:\\ with\\ spaces,\\ \\#\\ and\\ \\!",
         "plain text: with spaces, # and !"},
        {"#comment", "\\#comment", "#comment"},
        {"!bang", "\\!bang", "!bang"},
        {"  \t\flead trail \t", "\\ \\ \\t\\flead\\ trail\\ \\t", "\\ \\ \\t\\flead trail \t"},
        {"a=b", "a\\=b", "a=b"},
        {"two\nlines", "two\\nlines", "two\\nlines"},
        {"cr\r", "cr\\r", "cr\\r"},
        {"back\\slash\\n", "back\\\\slash\\\\n", "back\\\\slash\\\\n"},
        {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(VexoMetrics::escape_key(c.text), c.as_key);
        EXPECT_EQ(VexoMetrics::escape_value(c.text), c.as_value);
    }
    VexoMetrics metrics;
    // Key, value and section each carry a line break. Written raw, [forged] would open a section
    // and forged=1 would become an entry; escaped, the file has exactly two lines.
    metrics.add_metric("k=1\n[forged]", "v\nforged=1", "s=\nt");
    metrics.append_to(folder.string(), "m.properties");
    EXPECT_EQ(read(folder / "m.properties"), "[s\\=\\nt]\nk\\=1\\n[forged]=v\\nforged=1\n");
    VexoMetrics named;
    // The section name follows the key rules, so its colon and inner space are escaped. The value
    // has only its leading space escaped.
    named.add_metric("k", " v", "a: b");
    named.append_to(folder.string(), "named.properties");
    EXPECT_EQ(read(folder / "named.properties"), "[a\\:\\ b]\nk=\\ v\n");
}

TEST_F(VexoMetricsTest, EnvironmentEntriesOnlyForVariablesThatAreSet) {
    const char* names[] = {"TAVIO_CI_STAGE", "TAVIO_CI_RUN_NAME", "VEXO_CI"};
    // The environment the tests run in may already define these.
    for (const char* name : names) {
        ::unsetenv(name);
    }
    VexoMetrics none;
    none.capture_env_vars();
    EXPECT_TRUE(none.entries().empty());
    EXPECT_TRUE(none.sections().empty());

    ::setenv("TAVIO_CI_RUN_NAME", "nightly", 1);
    ::setenv("VEXO_CI", "", 1);
    VexoMetrics some;
    some.capture_env_vars();
    ASSERT_EQ(some.sections().size(), 1u);
    EXPECT_EQ(some.sections()[0].name, "source");
    // A variable set to an empty string still gives an entry with an empty value, while the unset
    // TAVIO_CI_STAGE gives none.
    EXPECT_EQ(some.sections()[0].entries,
              (std::vector<VexoMetrics::Entry>{{"ci_run_name", "nightly"}, {"ci_level", ""}}));
    for (const char* name : names) {
        ::unsetenv(name);
    }
}

TEST_F(VexoMetricsTest, EveryFailureToWriteIsReported) {
    VexoMetrics metrics;
    metrics.add_metric("k", "v", "");
    fs::create_directories(folder / "dir");
    // The temporary stream closes at the end of this statement, so the byte is on disk before the
    // first append.
    std::ofstream(folder / "file") << "x";
    // The first three cases fail while creating the directory; an empty name is an error, not the
    // current directory. The last gets past that step and fails on open, because its file name is
    // a directory.
    const struct {
        std::string output_dir;
        std::string file_name;
        std::string message;
    } cases[] = {
        {"", "m.properties", "Failed to create directory '': Invalid argument"},
        {(folder / "file").string(), "m.properties",
         "Failed to create directory '" + (folder / "file").string() + "': Not a directory"},
        {(folder / "file" / "below").string(), "m.properties",
         "Failed to create directory '" + (folder / "file" / "below").string() + "': Not a directory"},
        {folder.string(), "dir", "Failed to open metrics file for writing: " + (folder / "dir").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output_dir + " " + c.file_name);
        try {
            metrics.append_to(c.output_dir, c.file_name);
            ADD_FAILURE() << "written";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), c.message);
        }
    }
    EXPECT_EQ(read(folder / "file"), "x");
}

// A device that takes no bytes: the open succeeds and the write does not.
TEST_F(VexoMetricsTest, AWriteThatFailsAfterTheOpenIsReported) {
    if (!fs::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full";
    }
    VexoMetrics metrics;
    metrics.add_metric("k", "v", "");
    try {
        // The line is only four bytes, so a buffering writer may meet the error no earlier than
        // the flush or close; it must be reported even then.
        metrics.append_to("/dev", "full");
        ADD_FAILURE() << "written";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Failed to write metrics file: /dev/full");
    }
}

// A file that may not grow past ten bytes: the write stops halfway, and the file is cut back to what it
// held, so that the next append does not continue a broken line.
TEST_F(VexoMetricsTest, AHalfWrittenAppendIsUndone) {
    fs::create_directories(folder);
    // These are six bytes, so a limit of ten leaves room for four more: of the 105-byte line
    // below, only "key=" fits.
    std::ofstream(folder / "m.properties") << "old=1\n";
    VexoMetrics metrics;
    metrics.add_metric("key", std::string(100, 'v'), "");
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    // Only the soft limit is lowered. An unprivileged process may raise it again up to the hard
    // limit, but could not undo a lowered hard limit.
    small.rlim_cur = 10;
    // By default this signal ends the process when a write exceeds the limit. Ignored, it lets the
    // write fail with an error that append_to can report.
    const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // Kept for checking after the limit is lifted, since the limit covers every file the process
    // writes, including a test report. If nothing is thrown it stays empty and the comparison
    // fails.
    std::string message;
    try {
        metrics.append_to(folder.string(), "m.properties");
    } catch (const std::runtime_error& error) {
        message = error.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    // Restored only after the limit, so no write can meet the small limit with the default action
    // in force.
    std::signal(SIGXFSZ, previous_handler);
    EXPECT_EQ(message, "Failed to write metrics file: " + (folder / "m.properties").string());
    EXPECT_EQ(read(folder / "m.properties"), "old=1\n");
}

}  // namespace
}  // namespace metrics_test
