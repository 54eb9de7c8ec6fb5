// Programs scheduled for the GPU targets as a front end schedules them (schedule("cuda"), schedule("rocm"))
// and run on the kernel emulation against results computed on the host: a triad, a matrix product
// (37 × 41 × 19), row sums, a 2-D stencil, two kernels sharing an array and a map whose branch compares
// its index with a double argument (i < x for x = 2.5 takes i = 2 too; no copy size can state where C's
// comparison stops the writes, and a copy of the map's whole range would run past the caller's array, so
// that map stays on the host), all in one generated library per target; then the two kernels alone after
// promote_device_residency, called with device memory, with no copy or allocation left. The scheduled sources
// also pass nvcc and hipcc.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../codegen/dispatch_fixture.h"
#include "../codegen/generated_code.h"
#include "../compile/compile_fixture.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/codegen/instrumentation_plan.h"
#include "krel/compile/offloading_instrumentation.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/python/module_startup.h"
#include "krel/python/py_structured_krel.h"
#include "krel/symbolic/symbolic.h"
#include "krel/testing/gpu_emulation.h"
#include "krel/testing/gpu_kernel_build.h"
#include "krel/testing/loaded_library.h"
#include "krel/testing/tasklet_blocks.h"

namespace krel::python::gpu_schedule_end_to_end {
namespace {

namespace fs = std::filesystem;
namespace scf = structured_control_flow;
namespace sym = symbolic;
using data_flow::TaskletCode;
using krel::testing::add_computation;

const types::Scalar kIndex(types::PrimitiveType::Int64);
const types::Scalar kReal(types::PrimitiveType::Double);
const types::Pointer kReals(kReal);

constexpr std::int64_t kTriad = 1000;
constexpr std::int64_t kM = 37, kN = 41, kK = 19;  // C (M × N) += A (M × K) · B (K × N)
constexpr std::int64_t kRows = 23, kCols = 17;     // r[p] += the row p of X
constexpr std::int64_t kH = 12, kW = 15;           // v = a stencil of u inside the border
constexpr std::int64_t kPair = 300;                // t = x + x, then y = t · x
constexpr std::int64_t kGuarded = 9;               // gb[i + 5] = ga[i] + ga[i] where i < gx, i < gn

// The arrays of "kernels", in argument order, and their lengths; "pair" takes the last three.
const std::vector<std::string> kArrays = {"a", "b", "c", "A", "B", "C",  "X", "r",
                                          "u", "v", "x", "t", "y", "ga", "gb"};
const std::vector<std::int64_t> kLengths = {kTriad, kTriad,       kTriad, kM* kK,   kK* kN,
                                            kM* kN, kRows* kCols, kRows,  kH* kW,   kH* kW,
                                            kPair,  kPair,        kPair,  kGuarded, kGuarded + 5};
// The arrays "pair" takes: x, t and y.
constexpr std::size_t kPairFirst = 10;

using KernelsEntry = void(double*, double*, double*, double*, double*, double*, double*, double*, double*,
                          double*, double*, double*, double*, double*, double*, std::int64_t, double);
using PairEntry = void(double*, double*, double*);

sym::Condition below(const std::string& var, std::int64_t end) {
    return sym::Lt(sym::symbol(var), sym::integer(end));
}

scf::Sequence& map(builder::StructuredKRELBuilder& b, scf::Sequence& parent, const std::string& var,
                   std::int64_t begin, std::int64_t end) {
    b.add_container(var, kIndex);
    return b
        .add_map(parent, sym::symbol(var), below(var, end), sym::integer(begin),
                 sym::add(sym::symbol(var), sym::one()), scf::ScheduleType_Sequential::create())
        .root();
}

scf::Sequence& loop(builder::StructuredKRELBuilder& b, scf::Sequence& parent, const std::string& var,
                    std::int64_t end) {
    b.add_container(var, kIndex);
    return b
        .add_for(parent, sym::symbol(var), below(var, end), sym::zero(),
                 sym::add(sym::symbol(var), sym::one()))
        .root();
}

void add_pair(builder::StructuredKRELBuilder& b, scf::Sequence& root) {
    add_computation(b, map(b, root, "g", 0, kPair), TaskletCode::fp_add, "t", "g", {{"x", "g"}, {"x", "g"}});
    add_computation(b, map(b, root, "h", 0, kPair), TaskletCode::fp_mul, "y", "h", {{"t", "h"}, {"x", "h"}});
}

std::unique_ptr<PyStructuredKREL> kernels() {
    builder::StructuredKRELBuilder b("kernels", FunctionType_CPU);
    for (const std::string& name : kArrays) {
        b.add_container(name, kReals, true);
    }
    scf::Sequence& root = b.subject().root();
    // The triad's index shares its name with the tasklets' output connector, which the guarded map's tasklet
    // prints on the host: the host must still not declare the kernel's index unread.
    add_computation(b, map(b, root, "out", 0, kTriad), TaskletCode::fp_fma, "c", "out",
                    {{"b", "out"}, {"b", "out"}, {"a", "out"}});
    scf::Sequence& product = loop(b, map(b, map(b, root, "mi", 0, kM), "mj", 0, kN), "mk", kK);
    add_computation(b, product, TaskletCode::fp_fma, "C", "mi*41 + mj",
                    {{"A", "mi*19 + mk"}, {"B", "mk*41 + mj"}, {"C", "mi*41 + mj"}});
    add_computation(b, loop(b, map(b, root, "p", 0, kRows), "q", kCols), TaskletCode::fp_add, "r", "p",
                    {{"r", "p"}, {"X", "p*17 + q"}});
    scf::Sequence& cell = map(b, map(b, root, "s", 1, kH - 1), "w", 1, kW - 1);
    add_computation(b, cell, TaskletCode::fp_add, "v", "s*15 + w",
                    {{"u", "s*15 + w - 15"}, {"u", "s*15 + w + 15"}});
    add_computation(b, cell, TaskletCode::fp_add, "v", "s*15 + w",
                    {{"v", "s*15 + w"}, {"u", "s*15 + w - 1"}});
    add_computation(b, cell, TaskletCode::fp_add, "v", "s*15 + w",
                    {{"v", "s*15 + w"}, {"u", "s*15 + w + 1"}});
    add_pair(b, root);
    b.add_container("gn", kIndex, true);
    b.add_container("gx", kReal, true);
    b.add_container("gi", kIndex);
    scf::Sequence& guarded = b.add_case(
        b.add_if_else(b.add_map(root, sym::symbol("gi"), sym::Lt(sym::symbol("gi"), sym::symbol("gn")),
                                sym::zero(), sym::add(sym::symbol("gi"), sym::one()),
                                scf::ScheduleType_Sequential::create())
                          .root()),
        sym::Lt(sym::symbol("gi"), sym::symbol("gx")));
    add_computation(b, guarded, TaskletCode::fp_add, "gb", "gi + 5", {{"ga", "gi"}, {"ga", "gi"}});
    return std::make_unique<PyStructuredKREL>(b.move());
}

std::unique_ptr<PyStructuredKREL> pair() {
    builder::StructuredKRELBuilder b("pair", FunctionType_CPU);
    for (const char* name : {"x", "t", "y"}) {
        b.add_container(name, kReals, true);
    }
    add_pair(b, b.subject().root());
    return std::make_unique<PyStructuredKREL>(b.move());
}

std::vector<std::vector<double>> inputs() {
    std::vector<std::vector<double>> arrays;
    for (std::size_t k = 0; k < kArrays.size(); ++k) {
        std::vector<double> values(static_cast<std::size_t>(kLengths[k]));
        for (std::size_t i = 0; i < values.size(); ++i) {
            values[i] = 0.25 * static_cast<double>((i * 7 + k * 3) % 29) - 3.0;
        }
        arrays.push_back(std::move(values));
    }
    return arrays;
}

// What the programs compute, on the host, in their order; the guarded map with gn = kGuarded.
std::vector<std::vector<double>> expected(std::vector<std::vector<double>> v, double gx = 0) {
    std::vector<double>&a = v[0], &b = v[1], &c = v[2], &A = v[3], &B = v[4], &C = v[5], &X = v[6], &r = v[7],
    &u = v[8], &w = v[9], &x = v[10], &t = v[11], &y = v[12], &ga = v[13], &gb = v[14];
    for (std::int64_t i = 0; i < kTriad; ++i) {
        c[i] = b[i] * b[i] + a[i];
    }
    for (std::int64_t i = 0; i < kM; ++i) {
        for (std::int64_t j = 0; j < kN; ++j) {
            for (std::int64_t k = 0; k < kK; ++k) {
                C[i * kN + j] = A[i * kK + k] * B[k * kN + j] + C[i * kN + j];
            }
        }
    }
    for (std::int64_t p = 0; p < kRows; ++p) {
        for (std::int64_t q = 0; q < kCols; ++q) {
            r[p] = r[p] + X[p * kCols + q];
        }
    }
    for (std::int64_t s = 1; s < kH - 1; ++s) {
        for (std::int64_t j = 1; j < kW - 1; ++j) {
            const std::int64_t at = s * kW + j;
            w[at] = u[at - kW] + u[at + kW] + u[at - 1] + u[at + 1];
        }
    }
    for (std::int64_t g = 0; g < kPair; ++g) {
        t[g] = x[g] + x[g];
        y[g] = t[g] * x[g];
    }
    for (std::int64_t i = 0; i < kGuarded; ++i) {
        if (static_cast<double>(i) < gx) {
            gb[i + 5] = ga[i] + ga[i];
        }
    }
    return v;
}

void expect_near(const std::vector<std::vector<double>>& got, const std::vector<std::vector<double>>& want,
                 std::size_t first) {
    for (std::size_t k = 0; k < got.size(); ++k) {
        for (std::size_t i = 0; i < got[k].size(); ++i) {
            const double tolerance = 1e-12 * (1.0 + std::fabs(want[k][i]));
            if (std::fabs(got[k][i] - want[k][i]) > tolerance) {
                ADD_FAILURE() << kArrays[first + k] << "[" << i << "] = " << got[k][i] << ", expected "
                              << want[k][i];
                return;
            }
        }
    }
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

struct Target {
    const char* name;
    bool is_rocm;
    const char* api;
    const char* launches;
};

const std::vector<Target>& targets() {
    static const std::vector<Target> both{{"cuda", false, "cuda", "cudaLaunchKernel"},
                                          {"rocm", true, "hip", "hipLaunchKernel"}};
    return both;
}

TEST(GpuScheduleEndToEnd, ScheduledProgramsMatchTheHostAndPromotedKernelsRunOnDeviceMemory) {
    KREL_REQUIRE_GENERATED_CODE();
    KREL_REQUIRE_UNSANITIZED_RUNTIME();
    fill_plugin_registries();
    for (const Target& target : targets()) {
        SCOPED_TRACE(target.name);
        const vexo::compile::testing::TempDir dir;

        std::unique_ptr<PyStructuredKREL> scheduled = kernels();
        scheduled->schedule(target.name, "", false);
        scheduled->validate();
        // Every program but the guarded map became kernels, one file each: the product's and the
        // stencil's inner maps run on the next thread dimension of their kernels.
        const krel::testing::GeneratedSources sources =
            krel::testing::write_program_sources(scheduled->krel(), dir.path(), "kernels");
        EXPECT_EQ(sources.kernels.size(), 6u);
        {
            const krel::testing::LoadedLibrary library(
                krel::testing::build_emulated_library(sources, "kernels"));
            // The guarded map takes no iteration, the first three, and all.
            for (const double gx : {-1.0, 2.5, 100.0}) {
                SCOPED_TRACE("gx = " + std::to_string(gx));
                std::vector<std::vector<double>> arrays = inputs();
                const std::vector<std::vector<double>> want = expected(arrays, gx);
                std::vector<double*> p;
                for (auto& array : arrays) {
                    p.push_back(array.data());
                }
                krel_gpu_emulation_reset();
                library.entry<KernelsEntry>("kernels")(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8],
                                                       p[9], p[10], p[11], p[12], p[13], p[14], kGuarded, gx);
                expect_near(arrays, want, 0);
                EXPECT_EQ(krel_gpu_emulation_calls(target.launches), 6);
                EXPECT_EQ(krel_gpu_emulation_live_allocations(), 0);
                EXPECT_EQ(krel_gpu_emulation_live_device_allocations(), 0);
            }
        }

        // The two kernels alone, promoted: their arguments are device memory, the copies are gone.
        std::unique_ptr<PyStructuredKREL> promoted = pair();
        promoted->schedule(target.name, "", false);
        EXPECT_TRUE(promoted->promote_device_residency(target.is_rocm));
        promoted->validate();
        const std::string code = target.is_rocm ? "ROCMOffloading" : "CUDAOffloading";
        EXPECT_EQ(count_of(promoted->to_json(), code), 0u);
        const fs::path pair_dir = dir.path() / "pair";
        fs::create_directories(pair_dir);
        const krel::testing::LoadedLibrary library(krel::testing::build_emulated_library(
            krel::testing::write_program_sources(promoted->krel(), pair_dir, "pair"), "pair"));
        const std::vector<std::vector<double>> all = inputs();
        std::vector<std::vector<double>> arrays(all.begin() + kPairFirst, all.begin() + kPairFirst + 3);
        const std::vector<std::vector<double>> all_expected = expected(all);
        const std::vector<std::vector<double>> want(all_expected.begin() + kPairFirst,
                                                    all_expected.begin() + kPairFirst + 3);
        // After the reset, which forgets adopted memory.
        krel_gpu_emulation_reset();
        for (auto& array : arrays) {
            krel_gpu_emulation_adopt_device_memory(array.data(), array.size() * sizeof(double));
        }
        library.entry<PairEntry>("pair")(arrays[0].data(), arrays[1].data(), arrays[2].data());
        expect_near(arrays, want, kPairFirst);
        EXPECT_EQ(krel_gpu_emulation_calls(target.launches), 2);
        for (const char* call : {"Malloc", "Memcpy", "Free"}) {
            EXPECT_EQ(krel_gpu_emulation_calls((std::string(target.api) + call).c_str()), 0) << call;
        }
        for (auto& array : arrays) {
            krel_gpu_emulation_forget_device_memory(array.data());
        }
    }
}

// A scheduled kernel with the outermost loops and the transfers outside loops instrumented: its trace on
// the emulation has the kernel region under target and event set "CUDA" with its flop count, and each copy
// under "CUDA" with no event set and the bytes it moves, 8·N.
TEST(GpuScheduleEndToEnd, AnInstrumentedKernelTracesItsRegionAndTheBytesOfItsCopies) {
    KREL_REQUIRE_GENERATED_CODE();
    KREL_REQUIRE_UNSANITIZED_RUNTIME();
    fill_plugin_registries();
    const vexo::compile::testing::TempDir dir;
    const fs::path trace = dir.path() / "trace.jsonl";
    // Read once per process, when first needed: this test is the only one of its process to trace.
    setenv("TAVIO_RTL_TRACE", trace.c_str(), 1);
    builder::StructuredKRELBuilder b("traced", FunctionType_CPU);
    b.add_container("N", kIndex, true);
    b.add_container("x", kReals, true);
    b.add_container("y", kReals, true);
    b.add_container("i", kIndex);
    add_computation(b,
                    b.add_map(b.subject().root(), sym::symbol("i"),
                              sym::Lt(sym::symbol("i"), sym::symbol("N")), sym::zero(),
                              sym::add(sym::symbol("i"), sym::one()), scf::ScheduleType_Sequential::create())
                        .root(),
                    TaskletCode::fp_add, "y", "i", {{"x", "i"}, {"x", "i"}});
    PyStructuredKREL held(b.move());
    held.schedule("cuda", "", false);
    auto plan = codegen::InstrumentationPlan::outermost_loops_plan(held.krel());
    auto_util::add_offloading_instrumentations(*plan, held.krel());
    const fs::path library_path = krel::testing::build_emulated_library(
        krel::testing::write_program_sources(held.krel(), dir.path(), "traced", plan.get()), "traced");
    constexpr std::int64_t n = 37;
    std::vector<double> x(n, 1.5), y(n, 0.0);
    {
        const krel::testing::LoadedLibrary library(library_path);
        library.entry<void(std::int64_t, double*, double*)>("traced")(n, x.data(), y.data());
    }
    EXPECT_EQ(y, std::vector<double>(n, 3.0));

    std::ifstream lines(trace);
    int kernels = 0;
    int copies = 0;
    for (std::string line; std::getline(lines, line);) {
        const nlohmann::json record = nlohmann::json::parse(line);
        SCOPED_TRACE(line);
        EXPECT_EQ(record["target_type"], "CUDA");
        if (record["element_type"] == "map") {
            ++kernels;
            EXPECT_EQ(record["event_set"], "CUDA");
            EXPECT_EQ(record["metrics"]["flop"], n);
        } else {
            EXPECT_EQ(record["element_type"], "library_node:::CUDAOffloading");
            EXPECT_EQ(record["event_set"], "NONE");
            if (record["metrics"].contains("pcie_bytes")) {
                ++copies;
                EXPECT_EQ(record["metrics"]["pcie_bytes"], 8 * n);
            }
        }
    }
    EXPECT_EQ(kernels, 1);
    // x copied in, y copied back at least.
    EXPECT_GE(copies, 2);
}

// The scheduled sources through the device compilers, once each: nvcc and hipcc each take the host file
// and every kernel file in one translation unit.
TEST(GpuScheduleEndToEnd, DeviceCompileTheScheduledProgramsPassNvccAndHipcc) {
    KREL_REQUIRE_GENERATED_CODE();
    fill_plugin_registries();
    for (const Target& target : targets()) {
        SCOPED_TRACE(target.name);
        std::unique_ptr<PyStructuredKREL> scheduled = kernels();
        scheduled->schedule(target.name, "", false);
        const vexo::compile::testing::TempDir dir;
        const krel::testing::GeneratedSources sources =
            krel::testing::write_program_sources(scheduled->krel(), dir.path(), "kernels");
        const fs::path unit = krel::testing::write_device_compile_unit(sources, !target.is_rocm);
        const std::vector<std::string> include{"-I", dir.path().string()};
        if (target.is_rocm) {
            codegen::testing::device_compile_hip(unit, include);
        } else {
            codegen::testing::device_compile_cuda(unit, include);
        }
    }
}

}  // namespace
}  // namespace krel::python::gpu_schedule_end_to_end
