// Instrumented regions as generated code writes them: record, init, enter, region, exit, metrics,
// finalize. What counts is the trace file: one well-formed line per execution, nothing lost under threads.
#include "rtl_testing.h"

#include <tavio_rtl/tavio_rtl.h>

#include <csignal>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sys/resource.h>
#include <thread>

namespace {

using rtl_testing::lines_with;
using rtl_testing::trace_lines;

// The opening block of function "kernel", element 12, with the record's texts as parameters so that
// one test can give them characters that need escaping.
long long open_kernel_12(const char* file_name, const char* uuid, unsigned long long num_loops) {
    // The record is a local variable and is gone when this function returns, while the region
    // stays open. Nothing may depend on it after init.
    __tavio_metadata_t kernel_12_md;
    kernel_12_md.file_name = file_name;
    kernel_12_md.function_name = "f";
    kernel_12_md.line_begin = 3;
    kernel_12_md.line_end = 5;
    kernel_12_md.column_begin = 4;
    kernel_12_md.column_end = 20;
    kernel_12_md.krel_name = "kernel";
    kernel_12_md.krel_file = "out/kernel.json";
    kernel_12_md.arg_capture_path = "out/arg_captures";
    kernel_12_md.features_file = "out/kernel.npz";
    kernel_12_md.opt_report_file = "out/kernel.opt_report.json";
    kernel_12_md.element_id = 12;
    kernel_12_md.element_type = "for";
    kernel_12_md.target_type = "SEQUENTIAL";
    kernel_12_md.loopnest_index = -1;
    kernel_12_md.num_loops = num_loops;
    kernel_12_md.num_maps = 0;
    kernel_12_md.num_fors = 2;
    kernel_12_md.num_whiles = 0;
    kernel_12_md.max_depth = 2;
    // The four flags are given as 1 or 0 and come out in the trace as true or false.
    kernel_12_md.is_perfectly_nested = 1;
    kernel_12_md.is_perfectly_parallel = 0;
    kernel_12_md.is_elementwise = 0;
    kernel_12_md.has_side_effects = 1;
    // The text by which the tests find their lines with trace_lines. Each test uses texts of its
    // own, so that lines from other tests do not enter its counts.
    kernel_12_md.region_uuid = uuid;
    kernel_12_md.transfer_tuning_session_id = "";
    long long kernel_12_id = __tavio_instrumentation_init(&kernel_12_md, __TAVIO_EVENT_SET_CPU);
    // Enter comes last so that filling in and registering the record is not part of the measured
    // time. The handle returned below is what the later calls need.
    __tavio_instrumentation_enter(kernel_12_id);
    return kernel_12_id;
}

// The closing half of open_kernel_12. Metrics go between exit and finalize: after exit they do not
// add to the measured time, and after finalize the handle is no longer known. For n = 10 the
// metric "flop" is 20.
void close_region(long long id, long long n) {
    __tavio_instrumentation_exit(id);
    __tavio_instrumentation_metric(id, "flop", 2 * n);
    __tavio_instrumentation_finalize(id);
}

double sum_to(long long n) {
    // Volatile keeps the compiler from removing the loop. The callers ignore the result, and
    // without the loop the region would have nothing to time.
    volatile double s = 0;
    for (long long i = 0; i < n; ++i)
        s = s + 0.5 * static_cast<double>(i);
    return s;
}

TEST(Instrumentation, OneLinePerExecutionWithEveryFieldOfTheRecord) {
    // Three executions of one region with growing work. The checks below rely on the lines coming
    // back in this order.
    for (long long n : {10, 1000, 100000}) {
        long long id = open_kernel_12("model.py", "kernel_12", 2);
        sum_to(n);
        close_region(id, n);
    }
    const auto lines = trace_lines("kernel_12");
    // Stops the test here if the count is wrong, since the code below indexes the lines.
    ASSERT_EQ(lines.size(), 3u);
    const auto& j = lines[0];
    EXPECT_EQ(j["krel_name"], "kernel");
    EXPECT_EQ(j["element_id"], 12);
    EXPECT_EQ(j["element_type"], "for");
    EXPECT_EQ(j["target_type"], "SEQUENTIAL");
    EXPECT_EQ(j["event_set"], "CPU");
    EXPECT_EQ(j["file_name"], "model.py");
    EXPECT_EQ(j["function_name"], "f");
    EXPECT_EQ(j["line_begin"], 3);
    EXPECT_EQ(j["line_end"], 5);
    EXPECT_EQ(j["column_begin"], 4);
    EXPECT_EQ(j["column_end"], 20);
    EXPECT_EQ(j["loopnest_index"], -1);
    EXPECT_EQ(j["num_loops"], 2);
    EXPECT_EQ(j["num_fors"], 2);
    EXPECT_EQ(j["max_depth"], 2);
    EXPECT_EQ(j["is_perfectly_nested"], true);
    EXPECT_EQ(j["is_perfectly_parallel"], false);
    EXPECT_EQ(j["has_side_effects"], true);
    EXPECT_EQ(j["krel_file"], "out/kernel.json");
    EXPECT_EQ(j["arg_capture_path"], "out/arg_captures");
    EXPECT_EQ(j["features_file"], "out/kernel.npz");
    EXPECT_EQ(j["opt_report_file"], "out/kernel.opt_report.json");
    EXPECT_EQ(j["transfer_tuning_session_id"], "");
    const long long sizes[] = {10, 1000, 100000};
    long long previous_start = 0;
    for (std::size_t k = 0; k < lines.size(); ++k) {
        EXPECT_GE(lines[k]["duration_ns"].get<long long>(), 0);
        // Starting from 0, this also demands that the first start time is positive.
        EXPECT_GT(lines[k]["start_ns"].get<long long>(), previous_start);
        previous_start = lines[k]["start_ns"].get<long long>();
        EXPECT_EQ(lines[k]["metrics"]["flop"], 2 * sizes[k]);
    }
    // The longest loop takes longest: the timings are of the region, not of the calls around it.
    EXPECT_GT(lines[2]["duration_ns"].get<long long>(), lines[0]["duration_ns"].get<long long>());
}

TEST(Instrumentation, TextsOfTheRecordAreCopiedAndEscaped) {
    // Holds the cases that matter to a JSON string: quotes, a backslash, a newline, a tab, a
    // control character, a valid two-byte UTF-8 character and, at the end, a byte that is not
    // valid UTF-8.
    std::string file = "dir \"quoted\"\\back\nline\t\x01 caf\xc3\xa9 bad\xff";
    long long id = open_kernel_12(file.c_str(), "kernel_escape", 1);
    // The new text has the same length, so it overwrites the old characters where they are. A kept
    // pointer would yield a row of x when the line is written.
    file.assign(file.size(), 'x');  // the record's texts belong to the caller: init must have copied them
    close_region(id, 1);
    const auto lines = trace_lines("kernel_escape");
    ASSERT_EQ(lines.size(), 1u);
    // After parsing, the text is back as it was except for the byte 0xff, which has become the
    // three bytes of U+FFFD, the replacement character. An unescaped newline would have split the
    // trace line in two.
    EXPECT_EQ(lines[0]["file_name"], "dir \"quoted\"\\back\nline\t\x01 caf\xc3\xa9 bad\xef\xbf\xbd");
}

TEST(Instrumentation, MetricsKeepTheirValuesAndTheLastValueOfAKey) {
    long long id = open_kernel_12("m.py", "kernel_metrics", 1);
    __tavio_instrumentation_exit(id);
    __tavio_instrumentation_metric(id, "flop", 7);
    __tavio_instrumentation_metric(id, "bytes", 1.5);
    __tavio_instrumentation_metric(id, "big", 1e300);
    // The second value for "flop" replaces the 7: the line must hold the key once, with 9.
    __tavio_instrumentation_metric(id, "flop", 9);
    __tavio_instrumentation_finalize(id);
    const auto lines = trace_lines("kernel_metrics");
    ASSERT_EQ(lines.size(), 1u);
    // The whole object is compared, so an extra key would fail as well. Numbers compare by value,
    // so 9 and 9.0 count as equal.
    EXPECT_EQ(lines[0]["metrics"], nlohmann::json::parse(R"({"flop": 9, "bytes": 1.5, "big": 1e300})"));
}

TEST(Instrumentation, NestedRegionsGiveOneLineEachInsideTheOuterInterval) {
    // Stays open while three inner regions are opened and closed, so two handles are in use at the
    // same time and must not disturb each other.
    long long outer = open_kernel_12("m.py", "nest_outer", 2);
    for (int k = 0; k < 3; ++k) {
        long long inner = open_kernel_12("m.py", "nest_inner", 1);
        sum_to(1000);
        close_region(inner, 1000);
    }
    close_region(outer, 3000);
    const auto outer_lines = trace_lines("nest_outer");
    const auto inner_lines = trace_lines("nest_inner");
    ASSERT_EQ(outer_lines.size(), 1u);
    ASSERT_EQ(inner_lines.size(), 3u);
    // The trace gives a start and a duration. The end is computed from them, and each inner region
    // must lie between the two.
    const long long begin = outer_lines[0]["start_ns"],
                    end = begin + outer_lines[0]["duration_ns"].get<long long>();
    for (const auto& inner : inner_lines) {
        EXPECT_GE(inner["start_ns"].get<long long>(), begin);
        EXPECT_LE(inner["start_ns"].get<long long>() + inner["duration_ns"].get<long long>(), end);
    }
}

TEST(Instrumentation, ConcurrentThreadsLoseAndMixNoRecord) {
    // 8 * 200 = 1600 outer records are expected. The inner region runs for every fourth i, 50
    // times per thread, which makes 400.
    constexpr int threads = 8, regions = 200;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([t] {
            for (int i = 0; i < regions; ++i) {
                long long id =
                    open_kernel_12("threads.py", "threads_region", static_cast<unsigned long long>(t));
                // A nested region on every fourth iteration keeps several handles live per thread.
                if (i % 4 == 0) {
                    long long inner = open_kernel_12("threads.py", "threads_inner", 0);
                    close_region(inner, 1);
                }
                __tavio_instrumentation_exit(id);
                __tavio_instrumentation_metric(id, "thread", t);
                __tavio_instrumentation_metric(id, "iteration", i);
                __tavio_instrumentation_finalize(id);
            }
        });
    for (auto& th : pool)
        th.join();
    std::set<std::pair<int, int>> seen;
    std::map<int, std::set<long>> system_threads;
    for (const auto& j : trace_lines("threads_region")) {
        const int t = j["metrics"]["thread"], i = j["metrics"]["iteration"];
        EXPECT_EQ(j["num_loops"], t);  // the record and the metrics of one execution stay together
        // Each pair of thread and iteration may occur once. Together with the size check below,
        // this shows that no record was lost or doubled.
        EXPECT_TRUE(seen.emplace(t, i).second) << "duplicate record " << t << "/" << i;
        // Collects the thread ids the trace reports for each test thread. One thread must show the
        // same id in all its records.
        system_threads[t].insert(j["thread"].get<long>());
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(threads * regions));
    EXPECT_EQ(trace_lines("threads_inner").size(), static_cast<std::size_t>(threads * regions / 4));
    for (const auto& [t, ids] : system_threads)
        EXPECT_EQ(ids.size(), 1u) << "thread " << t;
}

// Each case is one bad call; it must print exactly one message and crash nothing. The texts differ from
// case to case because the library reports each distinct problem once per process.
TEST(Instrumentation, BadCallsAreSkippedWithOneMessage) {
    struct Case {
        const char* name;
        void (*call)();
        const char* message;
    };
    // For the null record, the value init returns goes straight to finalize, which must accept it
    // in silence: a second warning would break the count of one.
    const Case cases[] = {
        {"unknown handle", [] { __tavio_instrumentation_enter(123456789); }, "unknown handle 123456789"},
        {"negative handle", [] { __tavio_instrumentation_finalize(-5); }, "unknown handle -5"},
        {"stale handle",
         [] {
             long long id = open_kernel_12("m.py", "bad_stale", 1);
             close_region(id, 1);
             // close_region has already finalized this handle. The expected text leaves out the
             // handle's number, which is not fixed.
             __tavio_instrumentation_metric(id, "late", 1);
         },
         "__tavio_instrumentation_metric: unknown handle"},
        {"null record", [] { __tavio_instrumentation_finalize(__tavio_instrumentation_init(nullptr, 0)); },
         "null record"},
        {"null key",
         [] {
             long long id = open_kernel_12("m.py", "bad_key", 1);
             // The region is exited properly, so that the null key is the only thing to report.
             __tavio_instrumentation_exit(id);
             __tavio_instrumentation_metric(id, nullptr, 1);
             __tavio_instrumentation_finalize(id);
         },
         "null key in region bad_key"},
        {"never exited",
         [] {
             long long id = open_kernel_12("m.py", "bad_open", 1);
             __tavio_instrumentation_finalize(id);
         },
         "region bad_open was not exited"},
        {"null text",
         [] {
             long long id = open_kernel_12(nullptr, "bad_null_file", 1);
             close_region(id, 1);
         },
         "field file_name of the record is null"},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStderr();
        c.call();
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(lines_with(err, "[WARNING] tavio_rtl:").size(), 1u) << c.name << ":\n" << err;
        EXPECT_EQ(lines_with(err, c.message).size(), 1u) << c.name << ":\n" << err;
    }
    // A region finalized without an exit has no duration and leaves no line. A null key or a null
    // text costs only that item: the line is still written, with an empty string for the text.
    EXPECT_TRUE(trace_lines("bad_open").empty());
    EXPECT_EQ(trace_lines("bad_key").size(), 1u);
    ASSERT_EQ(trace_lines("bad_null_file").size(), 1u);
    EXPECT_EQ(trace_lines("bad_null_file")[0]["file_name"], "");
}

TEST(Instrumentation, RepeatedProblemIsReportedOnce) {
    ::testing::internal::CaptureStderr();
    // This handle number appears in no other test. A problem is reported once per process, so a
    // number used before could already have had its message.
    for (int i = 0; i < 1000; ++i)
        __tavio_instrumentation_exit(987654321);
    EXPECT_EQ(lines_with(::testing::internal::GetCapturedStderr(), "unknown handle 987654321").size(), 1u);
}

TEST(InstrumentationDeathTest, AnUnwritableTraceSwitchesOutputOffAndTheProgramGoesOn) {
    // In this style the child runs the test program anew and does not continue from a fork, so it
    // has not yet looked at the environment variable set below.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A fresh process, which reads the trace file's name at its first region.
    EXPECT_EXIT(
        {
            ::setenv("TAVIO_RTL_TRACE", "/nonexistent-folder/trace.jsonl", 1);
            for (int k = 0; k < 3; ++k)
                close_region(open_kernel_12("m.py", "off", 1), 1);
            std::fprintf(stderr, "program finished\n");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "cannot open the trace file '/nonexistent-folder/trace.jsonl'.*instrumentation output is off\n"
        "program finished");
}

// A full disk (here a file size limit) takes part of a trace line: the part is cut off again, so every
// line of the file stays whole. In a child, which may switch its trace off without touching the tests'.
TEST(InstrumentationDeathTest, ALineThatDoesNotFitLeavesNoPartInTheTrace) {
    // Here the child is a plain fork. It inherits the trace as the parent has it open, so it
    // writes to the same file whose size is checked afterwards.
    GTEST_FLAG_SET(death_test_style, "fast");
    // Written first so that the file exists and ends in a whole line before its size is taken. The
    // child's limit is that size plus 100 bytes, too little for another full line.
    close_region(open_kernel_12("m.py", "fits", 1), 1);
    const std::filesystem::path trace = rtl_testing::scratch() / "trace.jsonl";
    const auto whole = std::filesystem::file_size(trace);
    EXPECT_EXIT(
        {
            rlimit limit;
            ::getrlimit(RLIMIT_FSIZE, &limit);
            limit.rlim_cur = whole + 100;
            ::setrlimit(RLIMIT_FSIZE, &limit);
            std::signal(SIGXFSZ, SIG_IGN);
            close_region(open_kernel_12("m.py", "cut", 1), 1);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "cannot write the trace file");
    EXPECT_EQ(std::filesystem::file_size(trace), whole);
    // The parent's own output must still work, and this line must start where the last whole one
    // ended, not behind a leftover part.
    close_region(open_kernel_12("m.py", "after", 1), 1);
    const auto lines = rtl_testing::file_lines(trace);
    ASSERT_FALSE(lines.empty());
    // Parsed without exceptions: a broken line gives a discarded value, so the loop reports each
    // bad line and does not stop at the first.
    for (const auto& line : lines)
        EXPECT_FALSE(nlohmann::json::parse(line, nullptr, false).is_discarded()) << line;
    EXPECT_EQ(nlohmann::json::parse(lines.back())["region"], "after");
    EXPECT_TRUE(trace_lines("cut").empty());
}

}  // namespace
