// The CPU schedule transformations and the offload framework compiled and run: one function holds every
// case, each writing its own slot of `res`; it is built twice, the copy is given its schedules
// (OMPTransform on maps that share a temporary or an inner loop variable with other code,
// VectorizeTransform on a map and a reduction, the host-heap offload target on maps with input-only,
// output-only and in-out pointers, scalars read, a temporary of their own and an existing device
// container), both are compiled for the openmp target (two compiler runs) and run on one and on four
// threads, twenty times each, on 4099 elements: every value the copy leaves must equal the sequential
// one's, the reduction's within a relative 1e-12 (the vectorised sum is added in another order).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../codegen/dispatch_fixture.h"
#include "krel/compile/vexo_target.h"
#include "krel/testing/host_offload_transform.h"
#include "krel/transformations/omp_transform.h"
#include "krel/transformations/vectorize_transform.h"
#include "loop_fixture.h"

namespace krel::transformations::testing::cpu_schedule_end_to_end {
namespace {

using data_flow::TaskletCode;
using krel::testing::HostOffloadTransform;

using Entry = void(std::int64_t, double, double*, double*, double*, double*);

constexpr std::int64_t kSize = 4099;
// Elements of res per case.
constexpr std::int64_t kSlot = 8 * kSize;
constexpr int kCases = 9;
// The slot of the reduction's result.
constexpr int kReductionCase = 5;

const types::Pointer kReals(kReal);

struct Cases {
    std::unique_ptr<StructuredKREL> function;
    std::vector<scf::Map*> parallel;
    std::vector<scf::StructuredLoop*> vectorized;
    std::vector<scf::Map*> offloaded;
};

// f(n, alpha, x, y, w, res) (not "out", the tasklets' output connector): case k writes res[k*8*n ...]; only
// the offloaded case 6 writes w.
Cases build_cases(const std::string& name) {
    builder::StructuredKRELBuilder b(name, FunctionType_CPU);
    b.add_container("n", kIndex, true);
    b.add_container("alpha", kReal, true);
    for (const char* pointer : {"x", "y", "w", "res"}) {
        b.add_container(pointer, kReals, true);
    }
    for (const char* index : {"i", "j"}) {
        b.add_container(index, kIndex);
    }
    for (const char* real : {"t", "s", "own"}) {
        b.add_container(real, kReal);
    }
    Cases cases;
    scf::Sequence& root = b.subject().root();
    const auto slot = [](int k, const std::string& index) {
        return std::to_string(8 * k) + "*n + " + index;
    };
    // The offloaded maps have variables of their own: the framework counts a shared one as a scalar output.
    const auto map_over_n = [&](const std::string& i = "i") -> scf::Map& {
        if (!b.subject().exists(i)) {
            b.add_container(i, kIndex);
        }
        return b.add_map(root, sym::symbol(i), cond(i + " < n"), e("0"), e(i + " + 1"),
                         scf::ScheduleType_Sequential::create());
    };
    // 0 and 1: t is shared by both maps; each writes it before reading it.
    scf::Map& first = map_over_n();
    statement(b, first.root(), TaskletCode::fp_mul, "t", "", {{"x", "i"}, {"x", "i"}});
    statement(b, first.root(), TaskletCode::fp_add, "res", slot(0, "i"), {{"t", ""}, {"y", "i"}});
    scf::Map& second = map_over_n();
    statement(b, second.root(), TaskletCode::fp_mul, "t", "", {{"y", "i"}, {"alpha", ""}});
    statement(b, second.root(), TaskletCode::fp_sub, "res", slot(1, "i"), {{"t", ""}, {"x", "i"}});
    // 2: an inner loop over j, which the For of 3 also uses.
    scf::Map& nested = map_over_n();
    scf::For& inner = b.add_for(nested.root(), sym::symbol("j"), cond("j < 4"), e("0"), e("j + 1"));
    statement(b, inner.root(), TaskletCode::fp_add, "res", slot(2, "4*i + j"), {{"x", "i"}, {"y", "j"}});
    scf::For& sequential = b.add_for(root, sym::symbol("j"), cond("j < n"), e("0"), e("j + 1"));
    statement(b, sequential.root(), TaskletCode::fp_mul, "res", slot(3, "j"), {{"x", "j"}, {"alpha", ""}});
    // 4: a vectorised map; 5: a vectorised sum of x[i] * y[i].
    scf::Map& vector_map = map_over_n();
    statement(b, vector_map.root(), TaskletCode::fp_fma, "res", slot(4, "i"),
              {{"x", "i"}, {"alpha", ""}, {"y", "i"}});
    statement(b, root, TaskletCode::assign, "s", "", {{"alpha", ""}});
    scf::Reduce& sum =
        b.add_reduce(root, sym::symbol("i"), cond("i < n"), e("0"), e("i + 1"),
                     {{scf::ReductionOperation_Add, "s"}}, scf::ScheduleType_Sequential::create());
    statement(b, sum.root(), TaskletCode::fp_fma, "s", "", {{"x", "i"}, {"y", "i"}, {"s", ""}});
    statement(b, root, TaskletCode::assign, "res", slot(kReductionCase, "0"), {{"s", ""}});
    // 6: offloaded; x and y only read, w only written, res read and written, own the map's own.
    scf::Map& offloaded = map_over_n("k");
    statement(b, offloaded.root(), TaskletCode::fp_mul, "own", "", {{"x", "k"}, {"alpha", ""}});
    statement(b, offloaded.root(), TaskletCode::fp_add, "w", "k", {{"own", ""}, {"y", "k"}});
    statement(b, offloaded.root(), TaskletCode::fp_fma, "res", slot(6, "k"),
              {{"res", slot(6, "k")}, {"alpha", ""}, {"own", ""}});
    // 7: offloaded into a device container for y that the function already declares.
    scf::Map& into_existing = map_over_n("m");
    statement(b, into_existing.root(), TaskletCode::fp_mul, "res", slot(7, "m"), {{"y", "m"}, {"y", "m"}});
    b.add_container(HostOffloadTransform::kPrefix + std::to_string(into_existing.element_id()) + "_y",
                    kReals);
    // 8: t's third user, at the end of the function.
    scf::Map& last = map_over_n();
    statement(b, last.root(), TaskletCode::fp_add, "t", "", {{"x", "i"}, {"y", "i"}});
    statement(b, last.root(), TaskletCode::fp_mul, "res", slot(8, "i"), {{"t", ""}, {"t", ""}});
    cases.parallel = {&first, &second, &nested, &last};
    cases.vectorized = {&vector_map, &sum};
    cases.offloaded = {&offloaded, &into_existing};
    b.subject().validate();
    cases.function = b.move();
    return cases;
}

struct Arrays {
    std::vector<double> x, y, w, res;
};

Arrays run(Entry* entry, const Arrays& input) {
    Arrays arrays = input;
    entry(kSize, 0.75, arrays.x.data(), arrays.y.data(), arrays.w.data(), arrays.res.data());
    return arrays;
}

// "" when equal, else the first difference.
std::string difference(const char* name, const std::vector<double>& expected,
                       const std::vector<double>& actual) {
    for (std::size_t k = 0; k < expected.size(); ++k) {
        const bool reduction = std::string(name) == "res" && k == kReductionCase * kSlot;
        const double tolerance = reduction ? 1e-12 * std::fabs(expected[k]) : 0.0;
        if (!(std::fabs(expected[k] - actual[k]) <= tolerance)) {
            return std::string(name) + "[" + std::to_string(k) + "]: " + std::to_string(expected[k]) +
                   " sequential, " + std::to_string(actual[k]) + " scheduled";
        }
    }
    return "";
}

TEST(CpuScheduleEndToEnd, ScheduledAndOffloadedMapsComputeAsTheSequentialProgramOnOneAndFourThreads) {
    KREL_REQUIRE_BACKEND_COMPILER();
    Cases original = build_cases("schedules_sequential");
    Cases scheduled = build_cases("schedules_scheduled");
    {
        StructuredKREL& function = *scheduled.function;
        builder::StructuredKRELBuilder b(function);
        analysis::AnalysisManager manager(function);
        for (scf::Map* map : scheduled.parallel) {
            OMPTransform omp(*map);
            ASSERT_TRUE(omp.try_apply(b, manager)) << "map #" << map->element_id();
        }
        for (scf::StructuredLoop* loop : scheduled.vectorized) {
            VectorizeTransform vectorize(*loop);
            ASSERT_TRUE(vectorize.try_apply(b, manager)) << "loop #" << loop->element_id();
        }
        for (scf::Map* map : scheduled.offloaded) {
            RecordingConsumer consumer;
            HostOffloadTransform offload(*map);
            offload.set_report(&consumer);
            ASSERT_TRUE(offload.try_apply(b, manager))
                << "map #" << map->element_id() << ": " << consumer.reports[0];
        }
        ASSERT_NO_THROW(function.validate());
        // The shared t has a name of its own in the first two parallel maps, and is then the last one's
        // alone; j has one in the nested map.
        EXPECT_TRUE(function.exists("t_private0"));
        EXPECT_TRUE(function.exists("t_private1"));
        EXPECT_FALSE(function.exists("t_private2"));
        EXPECT_TRUE(function.exists("j_private0"));
    }
    vexo::compile::testing::TempDir dir;
    const auto configure = vexo::target::openmp_target.configure_compiler;
    std::filesystem::create_directories(dir.path() / "sequential");
    std::filesystem::create_directories(dir.path() / "scheduled");
    krel::testing::LoadedLibrary reference(codegen::testing::build_library(
        *original.function, dir.path() / "sequential", nullptr, nullptr, {}, configure));
    krel::testing::LoadedLibrary library(codegen::testing::build_library(
        *scheduled.function, dir.path() / "scheduled", nullptr, nullptr, {}, configure));
    Entry* expected_entry = reference.entry<Entry>("schedules_sequential");
    Entry* entry = library.entry<Entry>("schedules_scheduled");
    auto* set_threads = library.entry<void(int)>("omp_set_num_threads");

    std::mt19937 generator(20261218);
    std::uniform_real_distribution<double> value(0.5, 1.5);
    for (const int threads : {1, 4}) {
        set_threads(threads);
        for (int repeat = 0; repeat < 20; ++repeat) {
            SCOPED_TRACE(std::to_string(threads) + " threads, run " + std::to_string(repeat));
            Arrays input{std::vector<double>(kSize), std::vector<double>(kSize), std::vector<double>(kSize),
                         std::vector<double>(kCases * kSlot)};
            for (std::vector<double>* array : {&input.x, &input.y, &input.w, &input.res}) {
                for (double& v : *array) {
                    v = value(generator);
                }
            }
            const Arrays expected = run(expected_entry, input);
            const Arrays actual = run(entry, input);
            EXPECT_EQ(difference("x", expected.x, actual.x), "");
            EXPECT_EQ(difference("y", expected.y, actual.y), "");
            EXPECT_EQ(difference("w", expected.w, actual.w), "");
            const std::string out = difference("res", expected.res, actual.res);
            EXPECT_EQ(out, "");
            if (!out.empty()) {
                return;
            }
        }
    }
}

}  // namespace
}  // namespace krel::transformations::testing::cpu_schedule_end_to_end
