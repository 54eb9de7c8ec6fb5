// Instrumented and captured code compiled through the driver and run against the run-time library of this
// tree: what reaches the trace and the capture index; and returns out of a loop that owns heap memory,
// built with the address sanitizer.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dispatch_fixture.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/platform/process_runner.h"
#include "krel/symbolic/symbolic.h"

namespace krel::codegen::testing {
namespace {

using symbolic::parse;
using symbolic::symbol;

// Builds small functions with the structured builder, compiles them through build_library and runs
// the result, so the checks are on behaviour and not on generated text. The first test loads the
// library into its own process, calls the entry twice and reads back the JSON lines that the run
// left in the trace file and the capture index. The second builds two functions from one helper
// and links them to a separate driver program run under the sanitizer. Both tests keep their
// output in a temporary folder of their own.
const types::Scalar kInt64Scalar(types::PrimitiveType::Int64);

// Parses each line on its own, so a blank or broken line throws and fails the test. A file that
// cannot be opened gives an empty vector, which the callers notice through the sizes and contents
// they expect.
std::vector<nlohmann::json> json_lines(const fs::path& file) {
    std::vector<nlohmann::json> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(nlohmann::json::parse(line));
    }
    return lines;
}

// The environment variable and the capture path have to be set before the library is built and
// called. The loop addresses are kept as well, because their element ids are what ties a trace
// line back to its loop.
TEST(InstrumentedEndToEnd, TraceLinesPerExecutionAndCapturedArgumentsAtEntryAndExit) {
    KREL_REQUIRE_BACKEND_COMPILER();
    vexo::compile::testing::TempDir dir;
    const fs::path trace = dir.path() / "trace.jsonl";
    const fs::path captures = dir.path() / "captures";
    // Read once per process, when first needed: this test is the only one of its process to trace.
    setenv("TAVIO_RTL_TRACE", trace.c_str(), 1);

    builder::StructuredKRELBuilder builder("traced", FunctionType_CPU, kInt64Scalar);
    StructuredKREL& function = builder.subject();
    builder.add_container("n", kInt64Scalar, true);
    builder.add_container("s", kInt64Scalar);
    builder.add_container("i", kInt64Scalar);
    builder.add_container("j", kInt64Scalar);
    function.add_metadata("arg_capture_path", captures.string());
    // Gives s a value ahead of the outer loop, since s is captured on entry to that loop as well
    // as on exit.
    builder.add_assignments(function.root(), {{symbol("s"), parse("0")}});
    // The quote, the line break and the two UTF-8 bytes have to survive both the generated source
    // and the JSON text. An unescaped line break would split the record in two and make json_lines
    // throw.
    const std::string file_name = "dir \"q\"\nline\xc3\xa9.py";
    auto& outer = builder.add_for(function.root(), symbol("i"), symbolic::Lt(symbol("i"), parse("3")),
                                  parse("0"), parse("i + 1"), DebugInfo(file_name, "fn", 7, 2, 9, 4));
    auto& inner = builder.add_for(outer.root(), symbol("j"), symbolic::Lt(symbol("j"), symbol("n")),
                                  parse("0"), parse("j + 1"));
    // With i from 0 to 2 and j from 0 to n - 1, the result is (0 + 1 + 2) times the sum of the j
    // values.
    builder.add_assignments(inner.root(), {{symbol("s"), parse("s + i*j")}});
    builder.add_return(function.root(), "s");

    // The outer loop runs once, the inner one three times per call.
    InstrumentationPlan instrumentation(function, {&outer, &inner});
    ArgCapturePlan::ArgumentMap arguments;
    // The two leading flags select a dump at entry and at exit, and the number after them is the
    // arg_idx found in the index. So n, which the loop only reads, is dumped at entry alone, while
    // s is dumped at both ends.
    arguments.emplace("n",
                      CaptureVarPlan(true, false, 0, false, types::PrimitiveType::Int64, parse("8"), true));
    arguments.emplace("s",
                      CaptureVarPlan(true, true, 1, false, types::PrimitiveType::Int64, parse("8"), true));
    ArgCapturePlan capture(function, {{&outer, arguments}});

    LoadedLibrary library(build_library(function, dir.path(), &instrumentation, &capture));
    auto* entry = library.entry<std::int64_t(std::int64_t)>("traced");
    ASSERT_NE(entry, nullptr);
    // For n = 4 the sum is 3 * (0 + 1 + 2 + 3) = 18, and for n = 2 it is 3 * (0 + 1) = 3.
    // Instrumentation and capture must not change these results.
    EXPECT_EQ(entry(4), 18);
    EXPECT_EQ(entry(2), 3);

    const std::vector<nlohmann::json> lines = json_lines(trace);
    // A line stands for one execution of a loop, not for one iteration: each call gives 1 outer
    // and 3 inner lines, so two calls give 8. The assertion stops the test here if the trace is
    // missing or short.
    ASSERT_EQ(lines.size(), 8u);
    int outer_lines = 0;
    for (const nlohmann::json& line : lines) {
        for (const char* key : {"file_name",
                                "function_name",
                                "line_begin",
                                "line_end",
                                "column_begin",
                                "column_end",
                                "krel_name",
                                "krel_file",
                                "arg_capture_path",
                                "features_file",
                                "opt_report_file",
                                "element_id",
                                "element_type",
                                "target_type",
                                "loopnest_index",
                                "num_loops",
                                "num_maps",
                                "num_fors",
                                "num_whiles",
                                "max_depth",
                                "is_perfectly_nested",
                                "is_perfectly_parallel",
                                "is_elementwise",
                                "has_side_effects",
                                "region",
                                "transfer_tuning_session_id"}) {
            EXPECT_TRUE(line.contains(key)) << key;
        }
        EXPECT_EQ(line["krel_name"], "traced");
        EXPECT_EQ(line["element_type"], "for");
        EXPECT_EQ(line["arg_capture_path"], captures.string());
        // Lines are matched by element id, so their order in the file does not matter. Any line
        // that is not the outer loop's must carry the inner loop's id, and with two outer lines
        // counted below the other six are the inner loop's.
        if (line["element_id"] == outer.element_id()) {
            ++outer_lines;
            EXPECT_EQ(line["file_name"], file_name);
            EXPECT_EQ(line["function_name"], "fn");
            EXPECT_EQ(line["line_begin"], 7);
            EXPECT_EQ(line["column_end"], 4);
            EXPECT_EQ(line["region"], "traced_" + std::to_string(outer.element_id()));
        } else {
            EXPECT_EQ(line["element_id"], inner.element_id());
        }
    }
    EXPECT_EQ(outer_lines, 2);

    // Only the first execution is dumped: n and s at entry, s alone at exit.
    std::vector<std::string> dumps;
    for (const nlohmann::json& line : json_lines(captures / "index.jsonl")) {
        EXPECT_EQ(line["element_id"], outer.element_id());
        EXPECT_EQ(line["execution"], 0);
        dumps.push_back(std::to_string(line["arg_idx"].get<int>()) + " " + line["when"].get<std::string>() +
                        " " + line["container"].get<std::string>());
    }
    // Sorting makes the comparison independent of the order of the dumps. Comparing the whole list
    // also proves that the second call added nothing.
    std::sort(dumps.begin(), dumps.end());
    EXPECT_EQ(dumps, (std::vector<std::string>{"0 entry n", "1 entry s", "1 exit s"}));
}

// A function owning a heap buffer that returns from inside a loop, either a scalar or the buffer itself.
void build_owner(builder::StructuredKRELBuilder& builder, bool hand_back_buffer) {
    StructuredKREL& function = builder.subject();
    builder.add_container("n", kInt64Scalar, true);
    builder.add_container("i", kInt64Scalar);
    builder.add_container("r", kInt64Scalar);
    // Allocation and release are both managed, so the generated code has to free the 64 bytes,
    // room for eight 64-bit integers, on each way out that does not hand the buffer over. When the
    // buffer is the return value, it must stay alive for the caller.
    builder.add_container(
        "buf", types::Pointer(types::StorageType("CPU_Heap", parse("64"), types::AllocationType::Managed,
                                                 types::AllocationType::Managed, symbolic::Expression()),
                              0, "", kInt64Scalar));
    auto& loop = builder.add_for(function.root(), symbol("i"), symbolic::Lt(symbol("i"), parse("10")),
                                 parse("0"), parse("i + 1"));
    auto& branch = builder.add_if_else(loop.root());
    // The early return is taken when i reaches n, so n = 3 leaves with r = 3 from inside the loop.
    // For n = -1 or n = 10 no i from 0 to 9 matches, and the return after the loop is reached with
    // r = -1.
    auto& found = builder.add_case(branch, symbolic::Eq(symbol("i"), symbol("n")));
    builder.add_assignments(found, {{symbol("r"), parse("i")}});
    builder.add_return(found, hand_back_buffer ? "buf" : "r");
    builder.add_assignments(function.root(), {{symbol("r"), parse("-1")}});
    builder.add_return(function.root(), hand_back_buffer ? "buf" : "r");
}

TEST(InstrumentedEndToEnd, ReturnsOutOfALoopNeitherLeakNorFreeTwiceUnderTheAddressSanitizer) {
    KREL_REQUIRE_BACKEND_COMPILER();
    KREL_REQUIRE_UNSANITIZED_RUNTIME();
    vexo::compile::testing::TempDir dir;
    builder::StructuredKRELBuilder scalar_owner("owner_scalar", FunctionType_CPU, kInt64Scalar);
    build_owner(scalar_owner, false);
    // The return type has to agree with the flag given to build_owner: a pointer here, because
    // this variant returns buf.
    builder::StructuredKRELBuilder buffer_owner("owner_buffer", FunctionType_CPU,
                                                types::Pointer(kInt64Scalar));
    build_owner(buffer_owner, true);
    const fs::path scalar_library =
        build_library(scalar_owner.subject(), dir.path(), nullptr, nullptr, sanitized_library_options());
    const fs::path buffer_library =
        build_library(buffer_owner.subject(), dir.path(), nullptr, nullptr, sanitized_library_options());

    // The driver calls both libraries on every path and writes into the buffer it received before
    // freeing it.
    run_sanitized_driver(dir.path(),
                         "#include <cstdint>\n#include <cstdlib>\n"
                         "extern \"C\" int64_t owner_scalar(int64_t);\n"
                         "extern \"C\" int64_t* owner_buffer(int64_t);\n"
                         "int main() {\n"
                         "  for (int64_t n = -1; n <= 10; ++n) {\n"
                         "    if (owner_scalar(n) != (n >= 0 && n < 10 ? n : -1)) return 3;\n"
                         "    int64_t* buffer = owner_buffer(n);\n"
                         "    for (int k = 0; k < 8; ++k) buffer[k] = k;\n"
                         "    free(buffer);\n"
                         "  }\n"
                         "  return 0;\n"
                         "}\n",
                         {scalar_library, buffer_library});
}

}  // namespace
}  // namespace krel::codegen::testing
