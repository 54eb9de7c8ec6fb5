// Maps scheduled "CPU_PARALLEL" compiled through the openmp target's compiler hook and run on four
// threads: every schedule and private storage gives the sequential result, the iterations run on several
// threads, and the private buffers neither leak nor outlive their iteration.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dataflow_fixture.h"
#include "dispatch_fixture.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/compile/vexo_target.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/platform/process_runner.h"
#include "krel/symbolic/symbolic.h"
#include "krel/testing/tasklet_blocks.h"

// Named, so that unity batches keep its helpers apart from those of other tests.
namespace krel::codegen::testing::dataflow::omp_end_to_end {
namespace {

namespace scf = structured_control_flow;
using data_flow::TaskletCode;
using krel::testing::add_computation;
using symbolic::parse;
using symbolic::symbol;

constexpr long kIterations = 1000;

struct ParallelCase {
    std::string name;
    std::string omp_schedule;  // empty: not set
    std::string num_threads;   // empty: not set
    // Storage of the private two-element buffer, or none.
    std::string storage;
    types::AllocationType deallocation;
};

std::vector<ParallelCase> parallel_cases() {
    using types::AllocationType;
    return {
        {"static, four threads, no buffer", "", "4", "", AllocationType::Unmanaged},
        {"dynamic with a heap buffer", "1", "", "CPU_Heap", AllocationType::Managed},
        {"guided with a stack buffer", "2", "4", "CPU_Stack", AllocationType::Unmanaged},
        {"static 0 with a heap buffer the function does not free", "0", "", "CPU_Heap",
         AllocationType::Unmanaged},
    };
}

// The cases without a container that the function allocates and does not free: that memory is the
// caller's on every call, by the container's own definition, and a leak checker reports it at exit.
std::vector<ParallelCase> cases_owning_their_storage() {
    std::vector<ParallelCase> cases;
    for (const ParallelCase& c : parallel_cases()) {
        if (c.storage.empty() || c.deallocation == types::AllocationType::Managed) {
            cases.push_back(c);
        }
    }
    return cases;
}

// res[i] = (x[i] + 1) * x[i], through the buffer when there is one; threads[i] = the thread that ran it.
void build_case(builder::StructuredKRELBuilder& b, scf::Sequence& body, const ParallelCase& c,
                const std::string& p) {
    const std::string i = p + "i";
    b.add_container(i, kInt64);
    scf::ScheduleType schedule("CPU_PARALLEL", scf::ScheduleTypeCategory_Parallelizer);
    if (!c.omp_schedule.empty()) {
        schedule.set_property("omp_schedule", c.omp_schedule);
    }
    if (!c.num_threads.empty()) {
        schedule.set_property("num_threads", c.num_threads);
    }
    auto& map = b.add_map(body, symbol(i), symbolic::Lt(symbol(i), parse("n")), parse("0"), parse(i + " + 1"),
                          schedule);
    std::string first = p + "v", first_index, second = p + "w", second_index;
    if (c.storage.empty()) {
        b.add_container(first, kDouble);
        b.add_container(second, kDouble);
    } else {
        first = second = p + "t";
        first_index = "0";
        second_index = "1";
        b.add_container(
            first, types::Pointer(types::StorageType(c.storage, parse("16"), types::AllocationType::Managed,
                                                     c.deallocation, symbolic::Expression()),
                                  0, "", kDouble));
    }
    add_computation(b, map.root(), TaskletCode::fp_add, first, first_index, {{"x", i}, {"one", ""}});
    add_computation(b, map.root(), TaskletCode::fp_mul, second, second_index,
                    {{first, first_index}, {"x", i}});
    add_computation(b, map.root(), TaskletCode::assign, "res", i, {{second, second_index}});
    auto& block = b.add_block(map.root());
    auto& node = b.add_library_node<CodedNode>(block, DebugInfo(), "ThreadNum",
                                               std::vector<std::string>{"_out"}, std::vector<std::string>{});
    b.add_computational_memlet(block, node, "_out", b.add_access(block, "threads"), {symbol(i)},
                               kInt64Pointer);
}

// parallel(which, n, one, x, res, threads), one branch per case.
void build_parallel(builder::StructuredKRELBuilder& builder, const std::vector<ParallelCase>& cases) {
    StructuredKREL& function = builder.subject();
    builder.add_container("which", kInt64, true);
    builder.add_container("n", kInt64, true);
    builder.add_container("one", kDouble, true);
    builder.add_container("x", kDoublePointer, true);
    builder.add_container("res", kDoublePointer, true);
    builder.add_container("threads", kInt64Pointer, true);
    auto& selector = builder.add_if_else(function.root());
    for (std::size_t k = 0; k < cases.size(); ++k) {
        auto& branch = builder.add_case(
            selector, symbolic::Eq(symbol("which"), symbolic::integer(static_cast<long>(k))));
        build_case(builder, branch, cases[k], "c" + std::to_string(k) + "_");
    }
    builder.add_constant_return(function.root(), "0", kInt64);
    function.validate();
    register_statements(library_node_key("ThreadNum", ""), "_out = omp_get_thread_num();",
                        "extern \"C\" int omp_get_thread_num(void);\n");
}

using OmpEntry = std::int64_t(std::int64_t, std::int64_t, double, double*, double*, std::int64_t*);

TEST(OpenMPEndToEnd, EveryScheduleGivesTheSequentialResultOnSeveralThreads) {
    KREL_REQUIRE_BACKEND_COMPILER();
#if defined(__SANITIZE_ADDRESS__)
    // This build's leak checker would report at exit the buffer that one case leaves to the caller.
    const std::vector<ParallelCase> cases = cases_owning_their_storage();
#else
    const std::vector<ParallelCase> cases = parallel_cases();
#endif
    builder::StructuredKRELBuilder builder("parallel", FunctionType_CPU, kInt64);
    build_parallel(builder, cases);
    vexo::compile::testing::TempDir dir;
    vexo::compile::testing::ScopedEnv threads_env("OMP_NUM_THREADS", "4");
    LoadedLibrary library(build_library(builder.subject(), dir.path(), nullptr, nullptr, {},
                                        vexo::target::openmp_target.configure_compiler));
    auto* entry = library.entry<OmpEntry>("parallel");
    ASSERT_NE(entry, nullptr);

    for (std::size_t k = 0; k < cases.size(); ++k) {
        std::vector<double> x(kIterations), res(kIterations, -1.0), expected(kIterations);
        std::vector<std::int64_t> threads(kIterations, -1);
        for (long i = 0; i < kIterations; ++i) {
            x[i] = 0.5 * static_cast<double>(i) - 3.0;
            expected[i] = (x[i] + 1.0) * x[i];
        }
        entry(static_cast<std::int64_t>(k), kIterations, 1.0, x.data(), res.data(), threads.data());
        EXPECT_EQ(res, expected) << cases[k].name;
        const std::set<std::int64_t> distinct(threads.begin(), threads.end());
        // Only a static schedule deals iterations to every thread of the team; under dynamic and guided
        // ones a busy machine may let one thread take them all.
        const bool is_static = cases[k].omp_schedule.empty() || cases[k].omp_schedule == "0";
        if (is_static) {
            EXPECT_GT(distinct.size(), 1u) << cases[k].name;
        }
        EXPECT_TRUE(*distinct.begin() >= 0 && *distinct.rbegin() < 4) << cases[k].name;
    }
}

TEST(OpenMPEndToEnd, PrivateBuffersDoNotLeakUnderTheAddressSanitizer) {
    KREL_REQUIRE_BACKEND_COMPILER();
    KREL_REQUIRE_UNSANITIZED_RUNTIME();
    // The caller-owned buffer would show as a leak of the caller, not one of the loop.
    const std::vector<ParallelCase> cases = cases_owning_their_storage();
    builder::StructuredKRELBuilder builder("parallel", FunctionType_CPU, kInt64);
    build_parallel(builder, cases);
    vexo::compile::testing::TempDir dir;
    const fs::path library =
        build_library(builder.subject(), dir.path(), nullptr, nullptr, sanitized_library_options(),
                      vexo::target::openmp_target.configure_compiler);
    // The driver runs every case.
    std::ostringstream driver;
    driver << "#include <cstdint>\n#include <vector>\n"
              "extern \"C\" int64_t parallel(int64_t, int64_t, double, double*, double*, int64_t*);\n"
              "int main() {\n"
              "  const int64_t n = "
           << kIterations
           << ";\n"
              "  std::vector<double> x(n, 2.0), res(n);\n"
              "  std::vector<int64_t> threads(n);\n"
              "  for (int64_t which = 0; which < "
           << cases.size()
           << "; ++which) {\n"
              "    parallel(which, n, 1.0, x.data(), res.data(), threads.data());\n"
              "    for (double r : res) if (r != 6.0) return 3;\n"
              "  }\n"
              "  return 0;\n"
              "}\n";
    vexo::compile::testing::ScopedEnv threads_env("OMP_NUM_THREADS", "4");
    run_sanitized_driver(dir.path(), driver.str(), {library}, {"-fopenmp"});
}

}  // namespace
}  // namespace krel::codegen::testing::dataflow::omp_end_to_end
