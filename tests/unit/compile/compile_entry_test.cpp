// The whole road from a program to a loaded library through compile_program: the targets and thread
// counts build libraries that compute the right thing, the fixed options and the target's come in their
// order, and every refusal happens before anything is generated.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../codegen/dispatch_fixture.h"
#include "compile_fixture.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/compile/compile_entry.h"
#include "krel/compile/vexo_target.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/platform/process_runner.h"
#include "krel/symbolic/symbolic.h"
#include "krel/targets/plugin_context.h"
#include "krel/testing/tasklet_blocks.h"

// Named, so that unity batches keep its helpers apart from those of other tests.
namespace vexo::compile::compile_entry_test {
namespace {

namespace fs = std::filesystem;
namespace scf = krel::structured_control_flow;
using krel::symbolic::parse;
using krel::symbolic::symbol;
using testing::ScopedEnv;
using testing::TempDir;

// These types must agree with AxpyEntry: Int64 is passed as std::int64_t and Double as double.
const krel::types::Scalar kInt64(krel::types::PrimitiveType::Int64);
const krel::types::Scalar kDouble(krel::types::PrimitiveType::Double);

// The registries and target records as the module's start-up leaves them.
krel::plugins::Context& started_context() {
    krel::codegen::register_default_dispatchers();
    krel::omp::register_omp_plugin();
    // The context is global, so what is registered here lasts for the rest of the process.
    krel::plugins::Context& context = krel::plugins::global_plugin_context();
    target::register_builtin_targets(context);
    return context;
}

// axpy(n, alpha, x, y): y[i] = alpha * x[i] + y[i] in a map of the given schedule; returns n.
std::unique_ptr<krel::StructuredKREL> axpy(const scf::ScheduleType& schedule,
                                           const std::string& name = "axpy") {
    krel::builder::StructuredKRELBuilder builder(name, krel::FunctionType_CPU, kInt64);
    krel::StructuredKREL& function = builder.subject();
    // The containers added with true are the arguments, in the order AxpyEntry lists them: n,
    // alpha, x, y. The index i is added without it and stays local.
    builder.add_container("n", kInt64, true);
    builder.add_container("alpha", kDouble, true);
    builder.add_container("x", krel::types::Pointer(kDouble), true);
    builder.add_container("y", krel::types::Pointer(kDouble), true);
    builder.add_container("i", kInt64);
    // The map runs from 0 in steps of one while i < n, so n = 0 runs no iteration.
    auto& map = builder.add_map(function.root(), symbol("i"), krel::symbolic::Lt(symbol("i"), symbol("n")),
                                parse("0"), parse("i + 1"), schedule);
    // The fused multiply-add takes its inputs in this order: alpha * x[i] + y[i]. alpha is a
    // scalar and has no index, while y is read and written at the same element, so iterations stay
    // independent and the map may run in parallel.
    krel::testing::add_computation(builder, map.root(), krel::data_flow::TaskletCode::fp_fma, "y", "i",
                                   {{"alpha", ""}, {"x", "i"}, {"y", "i"}});
    builder.add_return(function.root(), "n");
    // Hands the finished function over to the caller; the builder must not be used after this.
    return builder.move();
}

// The thread count, the debug flag and the reuse of sources keep their defaults here; tests that
// need them set them on the result.
CompileRequest request_for(const fs::path& folder, const std::string& target, const std::string& mode = "",
                           bool capture_args = false) {
    CompileRequest request;
    request.output_folder = folder;
    request.target = target;
    request.instrumentation_mode = mode;
    request.capture_args = capture_args;
    return request;
}

using AxpyEntry = std::int64_t(std::int64_t, double, const double*, double*);

void expect_axpy_result(AxpyEntry& entry, std::int64_t n, const std::string& label) {
    std::vector<double> x(n), y(n), expected(n);
    for (std::int64_t i = 0; i < n; ++i) {
        x[i] = 0.25 * static_cast<double>(i) - 7.0;
        y[i] = static_cast<double>(i % 13);
        // Computed before the call, because the entry overwrites y in place. For i = 3: x = -6.25,
        // y = 3 and the result is 1.5 * -6.25 + 3 = -6.375. The values are multiples of 1/8 and
        // exact in a double, so a fused and a separate multiply-add agree.
        expected[i] = 1.5 * x[i] + y[i];
    }
    // The entry returns its own n, which shows that the first argument and the return value pass
    // through correctly.
    EXPECT_EQ(entry(n, 1.5, x.data(), y.data()), n) << label;
    for (std::int64_t i = 0; i < n; ++i) {
        // Stops at the first wrong element, so that a broken loop does not print a message for
        // each index.
        ASSERT_NEAR(y[i], expected[i], 1e-12) << label << " at " << i;
    }
}

// Runs the library's axpy on each size and compares with the loop written here. The library is loaded
// once: the OpenMP run-time does not give back all it holds when it starts again after a pause.
void expect_axpy_runs(const fs::path& library_path, const std::vector<std::int64_t>& sizes,
                      const std::string& label) {
    // Lives until the function returns, so the entry pointer stays valid for all sizes.
    krel::codegen::testing::LoadedLibrary library(library_path);
    auto* entry = library.entry<AxpyEntry>("axpy");
    // A fatal check leaves only this function; it keeps the loop below from calling through null.
    ASSERT_NE(entry, nullptr) << label;
    for (const std::int64_t n : sizes) {
        expect_axpy_result(*entry, n, label);
    }
}

struct RoadCase {
    std::string target;
    std::string schedule;  // "SEQUENTIAL" or "CPU_PARALLEL"
    // Goes into the request for the build. It is separate from OMP_NUM_THREADS, which sets how
    // many threads the built loop uses.
    int threads;
};

TEST(CompileEntry, EveryTargetAndThreadCountBuildsALibraryThatComputesTheLoop) {
    KREL_REQUIRE_BACKEND_COMPILER();
    ScopedEnv compiler(kBackendCompilerVariable, testing::real_compiler().c_str());
    // Set before a library is loaded, because the OpenMP run-time reads the variable when it
    // starts.
    ScopedEnv omp_threads("OMP_NUM_THREADS", "4");
    krel::plugins::Context& context = started_context();
    const std::vector<RoadCase> cases = {
        {"sequential", "SEQUENTIAL", 0},
        {"openmp", "CPU_PARALLEL", 1},
        // A name without a record builds for the host.
        {"no_such_target", "SEQUENTIAL", 4},
        {"", "SEQUENTIAL", -4},
    };
    for (const RoadCase& c : cases) {
        const std::string label = "target '" + c.target + "', threads " + std::to_string(c.threads);
        TempDir dir;
        // Neither folder exists yet, so compile_program has to create the whole path.
        const fs::path folder = dir / "nested" / "out";
        // The schedule must fit the target: the parallel one is used with "openmp", the sequential
        // one with the other cases.
        auto program = axpy(c.schedule == "CPU_PARALLEL"
                                ? scf::ScheduleType("CPU_PARALLEL", scf::ScheduleTypeCategory_Parallelizer)
                                : scf::ScheduleType_Sequential::create());
        CompileRequest request = request_for(folder, c.target);
        request.threads = c.threads;
        const fs::path library = compile_program(*program, context, request);
        EXPECT_EQ(library, folder / "libaxpy.so") << label;
        EXPECT_TRUE(fs::exists(folder / "axpy.h")) << label;
        // Size 0 covers the empty loop and 1 a single iteration. 1001 = 4 * 250 + 1 does not
        // divide evenly among four threads or vector lanes, so remainder handling runs too.
        expect_axpy_runs(library, {0, 1, 1001}, label);
    }
}

// Checks the builder's option lists alone, without starting a compiler. The lists are compared as
// a whole, so an option that is moved, doubled or lost fails the test.
TEST(CompileEntry, FixedOptionsComeInTheirOrderAndTheTargetAddsAfterThem) {
    const std::vector<std::string> common = {
        "-fPIC",         "-fstack-protector-strong", "-D_FORTIFY_SOURCE=3",
        "-O3",           "-fno-strict-aliasing",     "-march=native",
        "-mtune=native", "-ffp-contract=fast"};
    const std::vector<std::string> link = {"-shared", "-ltavio_rtl", "-lm", "-lstdc++", "-lblas"};
    krel::plugins::Context& context = started_context();
    struct OptionCase {
        std::string target;
        bool debug_build;
        // What is expected behind the fixed common options: first "-g" of a debug build, then what
        // the target adds.
        std::vector<std::string> common_tail;
    };
    for (const OptionCase& c : std::vector<OptionCase>{{"sequential", false, {}},
                                                       {"sequential", true, {"-g"}},
                                                       {"openmp", true, {"-g", "-fopenmp"}},
                                                       {"unknown", false, {}}}) {
        CompileRequest request = request_for("out", c.target);
        request.debug_build = c.debug_build;
        // The request has to be applied before the target, otherwise "-fopenmp" would come ahead
        // of "-g".
        SrcFileCompilerBuilder builder = host_compiler_builder(request, nullptr);
        // The result tells whether the name has a target record. Without one the builder keeps the
        // host options and the build can still go on.
        EXPECT_EQ(configure_for_target(builder, context, c.target), c.target != "unknown") << c.target;
        std::vector<std::string> expected_common = common;
        expected_common.insert(expected_common.end(), c.common_tail.begin(), c.common_tail.end());
        EXPECT_EQ(builder.common_options, expected_common) << c.target;
        std::vector<std::string> expected_compile = {"-funroll-loops", "-std=c++20"};
        // Both known targets add the same three compile options behind the fixed ones; the unknown
        // name leaves just the first two.
        if (c.target != "unknown") {
            expected_compile.insert(expected_compile.end(),
                                    {"-fno-math-errno", "-fveclib=libmvec", "-Wno-pass-failed"});
        }
        EXPECT_EQ(builder.compile_options, expected_compile) << c.target;
        // The link options are the same in each case, "openmp" included: its flag is a common
        // option and reaches the link that way.
        EXPECT_EQ(builder.link_options, link);
        EXPECT_EQ(builder.output_dir, fs::path("out"));
        EXPECT_EQ(builder.src_extension, "cpp");
        EXPECT_EQ(builder.bin_extension, "so");
    }
}

TEST(CompileEntry, TheCompilerIsTheVariableWhateverItHoldsAndTheDefaultWithoutIt) {
    const CompileRequest request = request_for("out", "sequential");
    // The value is not checked at this point, so an empty one and a path that does not exist are
    // taken over as they are. Such a value fails later, when the compiler is started.
    for (const char* value : {"g++", "", "/opt/no/such/compiler"}) {
        ScopedEnv compiler(kBackendCompilerVariable, value);
        EXPECT_EQ(host_compiler_builder(request, nullptr).compiler, fs::path(value));
    }
    // Without it, a clang from PATH.
    TempDir bin;
    testing::write_text(bin / "clang++-19", "#!/bin/sh\n");
    // The file needs the execute permission to count as a program in the search.
    fs::permissions(bin / "clang++-19", fs::perms::owner_all);
    ScopedEnv unset(kBackendCompilerVariable, nullptr);
    // PATH holds this one folder, so a clang installed on the machine cannot be picked instead.
    ScopedEnv path("PATH", bin.path().c_str());
    // The result is the bare name found in the search, not its full path.
    EXPECT_EQ(host_compiler_builder(request, nullptr).compiler, fs::path("clang++-19"));
}

// The two ways to fail differ in time: with the variable unset no compiler can be chosen at all,
// while a bad value is noticed only when the compile starts.
TEST(CompileEntry, ACompilerThatCannotBeStartedIsNamedWithTheVariable) {
    krel::plugins::Context& context = started_context();
    struct CompilerCase {
        const char* value;  // null: unset, with no clang on PATH
        std::string named;
    };
    TempDir empty_bin;
    for (const CompilerCase& c :
         std::vector<CompilerCase>{{nullptr, "clang++-21, clang++-<N> (any N) and clang++"},
                                   {"", ""},
                                   {"no-such-compiler-here", "no-such-compiler-here"}}) {
        ScopedEnv compiler(kBackendCompilerVariable, c.value);
        // Only the unset case needs a PATH without clang. The other cases keep the current one, as
        // their compiler comes from the variable.
        ScopedEnv path("PATH", c.value == nullptr ? empty_bin.path().c_str() : std::getenv("PATH"));
        TempDir dir;
        auto program = axpy(scf::ScheduleType_Sequential::create());
        try {
            compile_program(*program, context, request_for(dir.path(), "sequential"));
            ADD_FAILURE() << "compiled with '" << c.named << "'";
        } catch (const std::runtime_error& error) {
            const std::string message = error.what();
            // The message has to name the variable in each case, so that the user learns what to
            // set.
            EXPECT_NE(message.find(kBackendCompilerVariable), std::string::npos) << message;
            if (!c.named.empty()) {
                EXPECT_NE(message.find(c.named), std::string::npos) << message;
            }
        }
        // What was written before the compile stays; without a compiler to choose nothing is written.
        EXPECT_EQ(fs::exists(dir / "axpy.h"), c.value != nullptr) << c.named;
    }
}

TEST(CompileEntry, RefusalsComeBeforeAnythingIsGenerated) {
    krel::plugins::Context& context = started_context();
    // The validator's own message, before the folder exists.
    {
        TempDir dir;
        auto program = axpy(scf::ScheduleType_Sequential::create());
        // Only integers are assigned outside data flow.
        krel::builder::StructuredKRELBuilder builder(*program);
        // alpha is a double, so this assignment makes the program invalid while the rest of it
        // stays as it was.
        builder.add_assignments(program->root(), {{symbol("alpha"), parse("1")}});
        std::string expected;
        try {
            // The expected text is taken from the validator itself, so the test does not depend on
            // its wording.
            program->validate();
        } catch (const std::exception& error) {
            expected = error.what();
        }
        // An empty text would mean that the program passed validation, and the comparison below
        // would prove nothing.
        ASSERT_FALSE(expected.empty());
        try {
            compile_program(*program, context, request_for(dir / "never", "sequential"));
            ADD_FAILURE() << "an invalid program compiled";
        } catch (const std::exception& error) {
            EXPECT_EQ(std::string(error.what()), expected);
        }
        // Validation comes before the folder is created, so a refused program leaves no trace on
        // disk.
        EXPECT_FALSE(fs::exists(dir / "never"));
    }
    // Instrumentation modes are exact words; the folder is made, nothing is written into it.
    struct Refusal {
        std::string mode;
        bool capture_args;
        std::string message;
    };
    // "OLS" differs from the accepted "ols" in case and "ols " by a trailing blank: the mode is
    // neither folded nor trimmed. The third case asks for argument capture on a program that lacks
    // the metadata it needs.
    for (const Refusal& c : std::vector<Refusal>{{"OLS", false, "Unsupported instrumentation plan: OLS"},
                                                 {"ols ", false, "Unsupported instrumentation plan: ols "},
                                                 {"", true,
                                                  "Argument capture needs the metadata \"arg_capture_path\": "
                                                  "dump the program first or add it"}}) {
        TempDir dir;
        auto program = axpy(scf::ScheduleType_Sequential::create());
        CompileRequest request = request_for(dir / "made", "sequential", c.mode, c.capture_args);
        try {
            compile_program(*program, context, request);
            ADD_FAILURE() << c.message;
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
        EXPECT_TRUE(fs::is_directory(dir / "made"));
        // An empty folder shows that the refusal came before the header and the sources were
        // written.
        EXPECT_TRUE(fs::is_empty(dir / "made")) << c.message;
    }
}

TEST(CompileEntry, ReusedSourcesAreCompiledAsTheyStand) {
    KREL_REQUIRE_BACKEND_COMPILER();
    ScopedEnv compiler(kBackendCompilerVariable, testing::real_compiler().c_str());
    krel::plugins::Context& context = started_context();
    TempDir dir;
    auto program = axpy(scf::ScheduleType_Sequential::create());
    // The first build puts the generated sources in place for the second one to reuse.
    compile_program(*program, context, request_for(dir.path(), "sequential"));
    const fs::path source = dir / "axpy.cpp";
    // A comment leaves the code's meaning alone, so the edited source still compiles and computes
    // the same loop.
    const std::string marker = "\n// edited by hand\n";
    // The stream is a temporary and closes at the end of the statement, so the marker is on disk
    // before the next compile reads the file.
    std::ofstream(source, std::ios::app) << marker;

    CompileRequest reuse = request_for(dir.path(), "sequential");
    reuse.reuse_sources = true;
    // The helper's library object is gone when it returns, before the next build writes to the
    // same path.
    expect_axpy_runs(compile_program(*program, context, reuse), {5}, "reused");
    EXPECT_NE(testing::read_text(source).find(marker), std::string::npos);

    // Without the flag the source is generated again and overwrites the edit, so the marker must
    // be gone afterwards.
    expect_axpy_runs(compile_program(*program, context, request_for(dir.path(), "sequential")), {5},
                     "rewritten");
    EXPECT_EQ(testing::read_text(source).find(marker), std::string::npos);
}

TEST(CompileEntry, DebugBuildsCarryLineTablesAndOutermostLoopsAreTraced) {
    KREL_REQUIRE_BACKEND_COMPILER();
    ScopedEnv compiler(kBackendCompilerVariable, testing::real_compiler().c_str());
    krel::plugins::Context& context = started_context();
    TempDir dir;
    // Placed beside the output folder "out", so the trace does not mix with the generated files.
    const fs::path trace = dir / "trace.jsonl";
    // Read once per process, when first needed: this test is the only one of its process to trace.
    setenv("TAVIO_RTL_TRACE", trace.c_str(), 1);
    auto program = axpy(scf::ScheduleType_Sequential::create());
    CompileRequest request = request_for(dir / "out", "sequential", "ols");
    request.debug_build = true;
    const fs::path library = compile_program(*program, context, request);
    // "-g" reached the compile: the object carries debug sections.
    const std::string binary = testing::read_text(library);
    // ELF files keep their section names as plain text, so a search of the raw bytes is enough and
    // no parser is needed.
    EXPECT_NE(binary.find(".debug_info"), std::string::npos);
    // The trace is written by the run-time library, whose records live as long as it is loaded: unloaded
    // with the generated library, a sanitized process reports them.
    KREL_REQUIRE_UNSANITIZED_RUNTIME();
    // Two sizes mean two calls of the entry in one loaded library.
    expect_axpy_runs(library, {7, 3}, "ols");

    // Opened only after the helper has returned and its library object is gone.
    std::ifstream lines(trace);
    int traced = 0;
    for (std::string line; std::getline(lines, line);) {
        // Each line is a JSON document of its own; a damaged one makes parse throw, which fails
        // the test.
        const nlohmann::json record = nlohmann::json::parse(line);
        EXPECT_EQ(record["krel_name"], "axpy");
        EXPECT_EQ(record["element_type"], "map");
        ++traced;
    }
    // The map is the program's only loop and gives one record per call: two for the sizes 7 and 3,
    // not one for each of the ten iterations. A missing trace file would leave the count at 0 and
    // fail here.
    EXPECT_EQ(traced, 2);
}

}  // namespace
}  // namespace vexo::compile::compile_entry_test
