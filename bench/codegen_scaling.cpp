// C++ generation of whole functions: straight-line code of 10^2 to 10^4 blocks, each one tasklet, and
// 10^2 to 10^3 parallel maps whose bodies write a private scalar, and as many "CUDA" kernel maps (each a
// kernel file of its own), with the growth fitted. Every run builds
// its own analysis manager, as a compilation does, so the analyses the maps need are paid once per
// function.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "krel/analysis/analysis_manager.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/codegen/arg_capture_plan.h"
#include "krel/codegen/code_snippet_factory.h"
#include "krel/codegen/cpp_code_generator.h"
#include "krel/codegen/default_dispatchers.h"
#include "krel/codegen/instrumentation_plan.h"
#include "krel/codegen/omp/omp_map_dispatcher.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/symbolic/symbolic.h"
#include "krel/targets/cuda/cuda_map_dispatcher.h"
#include "krel/targets/cuda/cuda_offload_map_dispatcher.h"
#include "krel/testing/tasklet_blocks.h"

namespace {

namespace scf = krel::structured_control_flow;
namespace sym = krel::symbolic;
using krel::data_flow::TaskletCode;

const krel::types::Scalar kInt64(krel::types::PrimitiveType::Int64);
const krel::types::Scalar kDouble(krel::types::PrimitiveType::Double);

std::unique_ptr<krel::builder::StructuredKRELBuilder> new_function() {
    auto builder =
        std::make_unique<krel::builder::StructuredKRELBuilder>("kernel", krel::FunctionType_CPU, kInt64);
    builder->add_container("n", kInt64, true);
    builder->add_container("x", krel::types::Pointer(kDouble), true);
    return builder;
}

// Kernel files include the generated header, so their factory knows its path (nothing is written).
void generate(krel::StructuredKREL& function) {
    krel::analysis::AnalysisManager manager(function);
    auto instrumentation = krel::codegen::InstrumentationPlan::none(function);
    auto capture = krel::codegen::ArgCapturePlan::none(function);
    const std::pair<std::filesystem::path, std::filesystem::path> paths{"/tmp", "/tmp/kernel.h"};
    krel::codegen::CPPCodeGenerator generator(function, manager, *instrumentation, *capture,
                                              std::make_shared<krel::codegen::CodeSnippetFactory>(&paths), "",
                                              0);
    benchmark::DoNotOptimize(generator.generate());
}

void BM_GenerateBlocks(benchmark::State& state) {
    krel::codegen::register_default_dispatchers();
    auto builder = new_function();
    for (long k = 0; k < state.range(0); ++k) {
        const std::string index = std::to_string(k % 16);
        krel::testing::add_computation(*builder, builder->subject().root(), TaskletCode::fp_add, "x", index,
                                       {{"x", index}, {"x", std::to_string((k + 1) % 16)}});
    }
    for (auto _ : state) {
        generate(builder->subject());
    }
    state.SetComplexityN(state.range(0));
}

void BM_GenerateParallelMaps(benchmark::State& state) {
    krel::codegen::register_default_dispatchers();
    krel::omp::register_omp_plugin();
    auto builder = new_function();
    for (long k = 0; k < state.range(0); ++k) {
        const std::string i = "i" + std::to_string(k), t = "t" + std::to_string(k);
        builder->add_container(i, kInt64);
        builder->add_container(t, kDouble);
        auto& map = builder->add_map(
            builder->subject().root(), sym::symbol(i), sym::Lt(sym::symbol(i), sym::symbol("n")),
            sym::parse("0"), sym::parse(i + " + 1"),
            scf::ScheduleType("CPU_PARALLEL", scf::ScheduleTypeCategory_Parallelizer));
        krel::testing::add_computation(*builder, map.root(), TaskletCode::fp_mul, t, "",
                                       {{"x", i}, {"x", i}});
        krel::testing::add_computation(*builder, map.root(), TaskletCode::assign, "x", i, {{t, ""}});
    }
    for (auto _ : state) {
        generate(builder->subject());
    }
    state.SetComplexityN(state.range(0));
}

// Each map x[i] = x[i] * x[i] over n on device memory, in blocks of 256: launched with a grid of
// max(ceil(n / 256), 1) x 1 x 1 blocks of 256 x 1 x 1 threads and no shared memory.
void BM_GenerateKernelMaps(benchmark::State& state) {
    krel::codegen::register_default_dispatchers();
    krel::cuda::register_cuda_map_dispatcher();
    auto builder =
        std::make_unique<krel::builder::StructuredKRELBuilder>("kernel", krel::FunctionType_CPU, kInt64);
    builder->add_container("n", kInt64, true);
    builder->add_container("x", krel::types::Pointer(krel::types::StorageType("NV_Generic"), 0, "", kDouble),
                           true);
    scf::ScheduleType schedule("CUDA", scf::ScheduleTypeCategory_Offloader);
    schedule.set_property("dimension", "0");
    schedule.set_property("block_size", "256");
    for (long k = 0; k < state.range(0); ++k) {
        const std::string i = "i" + std::to_string(k);
        builder->add_container(i, kInt64);
        auto& map = builder->add_map(builder->subject().root(), sym::symbol(i),
                                     sym::Lt(sym::symbol(i), sym::symbol("n")), sym::parse("0"),
                                     sym::parse(i + " + 1"), schedule);
        krel::testing::add_computation(*builder, map.root(), TaskletCode::fp_mul, "x", i,
                                       {{"x", i}, {"x", i}});
    }
    for (auto _ : state) {
        generate(builder->subject());
    }
    state.SetComplexityN(state.range(0));
    state.SetLabel("launch: grid max(ceil(n/256),1) x 1 x 1, block 256 x 1 x 1, 0 B shared");
}

// Each nest an X_GRID map i < n of parallel size 64 over an X_BLOCK map j < n of 256 on device memory,
// x[j] = x[j] * x[j]: one kernel per nest, launched with a grid of 64 x 1 x 1 blocks of 256 x 1 x 1
// threads and no shared memory, each thread covering ceil(n / 64) x ceil(n / 256) iterations.
void BM_GenerateOffloadMaps(benchmark::State& state) {
    krel::codegen::register_default_dispatchers();
    krel::cuda::register_cuda_offload_map_dispatcher();
    auto builder =
        std::make_unique<krel::builder::StructuredKRELBuilder>("kernel", krel::FunctionType_CPU, kInt64);
    builder->add_container("n", kInt64, true);
    builder->add_container("x", krel::types::Pointer(krel::types::StorageType("NV_Generic"), 0, "", kDouble),
                           true);
    const auto level = [](const char* name, const char* size) {
        scf::ScheduleType schedule("CUDA_Offload", scf::ScheduleTypeCategory_Offloader);
        schedule.set_property("target_level", name);
        schedule.set_property("parallel_size", size);
        return schedule;
    };
    const auto loop = [&](scf::Sequence& parent, const std::string& name,
                          const scf::ScheduleType& schedule) -> scf::Map& {
        builder->add_container(name, kInt64);
        return builder->add_map(parent, sym::symbol(name), sym::Lt(sym::symbol(name), sym::symbol("n")),
                                sym::parse("0"), sym::parse(name + " + 1"), schedule);
    };
    for (long k = 0; k < state.range(0); ++k) {
        auto& grid = loop(builder->subject().root(), "i" + std::to_string(k), level("X_GRID", "64"));
        const std::string j = "j" + std::to_string(k);
        auto& block = loop(grid.root(), j, level("X_BLOCK", "256"));
        krel::testing::add_computation(*builder, block.root(), TaskletCode::fp_mul, "x", j,
                                       {{"x", j}, {"x", j}});
    }
    for (auto _ : state) {
        generate(builder->subject());
    }
    state.SetComplexityN(state.range(0));
    state.SetLabel("launch: grid 64 x 1 x 1, block 256 x 1 x 1, 0 B shared");
}

BENCHMARK(BM_GenerateBlocks)
    ->RangeMultiplier(10)
    ->Range(100, 10000)
    ->Arg(3000)
    ->Complexity()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GenerateParallelMaps)
    ->Arg(100)
    ->Arg(300)
    ->Arg(1000)
    ->Complexity()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GenerateKernelMaps)->Arg(100)->Arg(300)->Arg(1000)->Complexity()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GenerateOffloadMaps)->Arg(100)->Arg(300)->Arg(1000)->Complexity()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
