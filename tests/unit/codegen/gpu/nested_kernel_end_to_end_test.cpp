// Nested parallelisation and condition propagation, generated and run on the kernel emulation, one
// library per runtime: a batched matrix-vector product and a 2-D stencil whose outer maps CUDATransform or
// ROCMTransform offloads and whose inner maps the nested-parallelisation pass makes the Y dimension (a
// second run finds nothing more); a kernel whose body holds a barrier between two blocks that use the
// index, made safe by SyncConditionPropagation, so that the threads past the end of the map reach the
// barrier (the emulation stops a run where a barrier is left by some threads). Sizes are no multiples of
// any block. The same sources go once to nvcc and once to hipcc (DeviceCompile).
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../../compile/compile_fixture.h"
#include "../dispatch_fixture.h"
#include "../generated_code.h"
#include "kernel_map_fixture.h"
#include "krel/analysis/analysis_manager.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/targets/gpu/passes/gpu_nested_parallelization_pass.h"
#include "krel/targets/gpu/passes/sync_condition_propagation.h"
#include "krel/targets/gpu/transformations/cuda_transform.h"
#include "krel/targets/gpu/transformations/rocm_transform.h"
#include "krel/testing/gpu_emulation.h"
#include "krel/testing/gpu_kernel_build.h"
#include "krel/testing/loaded_library.h"
#include "krel/testing/tasklet_blocks.h"
#include "krel/transformations/local_storage_helpers.h"

namespace krel::codegen::testing::nested_kernel_end_to_end {
namespace {

namespace fs = std::filesystem;
namespace scf = structured_control_flow;
namespace sym = symbolic;
using data_flow::TaskletCode;
using krel::testing::add_computation;

using namespace kernel_maps;

// The arrays of the entry, in argument order.
const std::vector<std::string> kArrays{"A", "x", "y", "In", "Out", "X", "T", "U"};

using Entry = void(double*, double*, double*, double*, double*, double*, double*, double*, std::int64_t,
                   std::int64_t, std::int64_t);

std::vector<std::size_t> lengths(std::int64_t k, std::int64_t n, std::int64_t m) {
    const auto K = static_cast<std::size_t>(k), N = static_cast<std::size_t>(n),
               M = static_cast<std::size_t>(m);
    return {K * N * M, K * M, K * N, N * M, N * M, N, N, N};
}

// nests(A, x, y, In, Out, X, T, U, K, N, M), every array on the host:
//   map b < K { map i < N { for j < M: y[N*b + i] = A[M*(N*b + i) + j] * x[M*b + j] + y[N*b + i] } }
//   map i = 1; i < N - 1 { map j = 1; j < M - 1: Out[M*i + j] = In[M*(i - 1) + j] + In[M*i + j + 1] }
//   map i < N { T[i] = X[i] + X[i]; barrier; U[i] = T[i] + X[i] }, the barrier added after offloading
// The outer maps offloaded (blocks of 32 threads for CUDA, 64 for ROCm), the pass run twice below them
// with blocks of 4, condition propagation on the whole function.
std::unique_ptr<StructuredKREL> nests(const Runtime& runtime) {
    builder::StructuredKRELBuilder b("nests", FunctionType_CPU);
    for (const std::string& name : kArrays) {
        b.add_container(name, types::Pointer(kRealType), true);
    }
    for (const char* name : {"K", "N", "M"}) {
        b.add_container(name, kIndexType, true);
    }
    for (const char* name : {"b1", "i1", "j1", "i2", "j2", "i3"}) {
        b.add_container(name, kIndexType);
    }
    scf::Sequence& root = b.subject().root();
    const auto map = [&](scf::Sequence& parent, const std::string& var, const std::string& cond,
                         const std::string& init) -> scf::Map& {
        return b.add_map(parent, sym::symbol(var), condition(cond), sym::parse(init),
                         sym::parse(var + " + 1"), scf::ScheduleType_Sequential::create());
    };

    scf::Map& batches = map(root, "b1", "b1 < K", "0");
    scf::Map& rows = map(batches.root(), "i1", "i1 < N", "0");
    scf::For& columns =
        b.add_for(rows.root(), sym::symbol("j1"), condition("j1 < M"), sym::parse("0"), sym::parse("j1 + 1"));
    add_computation(b, columns.root(), TaskletCode::fp_fma, "y", "N*b1 + i1",
                    {{"A", "M*(N*b1 + i1) + j1"}, {"x", "M*b1 + j1"}, {"y", "N*b1 + i1"}});

    scf::Map& stencil_rows = map(root, "i2", "i2 < N - 1", "1");
    scf::Map& stencil_columns = map(stencil_rows.root(), "j2", "j2 < M - 1", "1");
    add_computation(b, stencil_columns.root(), TaskletCode::fp_add, "Out", "M*i2 + j2",
                    {{"In", "M*(i2 - 1) + j2"}, {"In", "M*i2 + j2 + 1"}});

    scf::Map& synced = map(root, "i3", "i3 < N", "0");
    add_computation(b, synced.root(), TaskletCode::fp_add, "T", "i3", {{"X", "i3"}, {"X", "i3"}});
    add_computation(b, synced.root(), TaskletCode::fp_add, "U", "i3", {{"T", "i3"}, {"X", "i3"}});

    analysis::AnalysisManager manager(b.subject());
    const int block = runtime.value == "CUDA" ? 32 : 64;
    for (scf::Map* kernel_map : {&batches, &stencil_rows, &synced}) {
        std::unique_ptr<transformations::OffloadTransform> offload;
        if (runtime.value == "CUDA") {
            offload = std::make_unique<cuda::CUDATransform>(*kernel_map, block);
        } else {
            offload = std::make_unique<rocm::ROCMTransform>(*kernel_map, block);
        }
        EXPECT_TRUE(offload->try_apply(b, manager)) << offload->name();
        manager.invalidate_all();
    }
    // The barrier joins the kernel once it is one, as staging puts its barriers there (offloading refuses
    // a map with a barrier, a node of side effects, on the host).
    transformations::add_local_barrier_block(b, synced.root(), 1, DebugInfo());
    const std::vector<scf::StructuredLoop*> kernels{&batches, &stencil_rows};
    passes::GPUNestedParallelizationPass nested(
        kernels, runtime.value == "CUDA" ? passes::GPUTarget::CUDA : passes::GPUTarget::ROCM, 4);
    EXPECT_TRUE(nested.run(b, manager, false));
    EXPECT_FALSE(nested.run(b, manager, false));
    EXPECT_EQ(rows.schedule_type().properties().at("dimension"), "1");
    EXPECT_EQ(stencil_columns.schedule_type().properties().at("dimension"), "1");
    EXPECT_TRUE(passes::SyncConditionPropagation().run(b, manager, false));
    EXPECT_EQ(synced.schedule_type().properties().at("nested_sync"), "true");
    EXPECT_EQ(batches.schedule_type().properties().count("nested_sync"), 0u);
    return b.move();
}

struct Inputs {
    std::int64_t k, n, m;
    std::vector<std::vector<double>> arrays;
};

Inputs inputs(std::int64_t k, std::int64_t n, std::int64_t m) {
    Inputs in{k, n, m, {}};
    const std::vector<std::size_t> sizes = lengths(k, n, m);
    for (std::size_t a = 0; a < sizes.size(); ++a) {
        std::vector<double> values(sizes[a]);
        for (std::size_t i = 0; i < values.size(); ++i) {
            values[i] = 0.25 * static_cast<double>((i * 7 + a * 3) % 23) - 2.0;
        }
        in.arrays.push_back(std::move(values));
    }
    return in;
}

std::vector<std::vector<double>> expected(const Inputs& in) {
    std::vector<std::vector<double>> out = in.arrays;
    const std::int64_t K = in.k, N = in.n, M = in.m;
    auto &A = out[0], &x = out[1], &y = out[2], &In = out[3], &Out = out[4], &X = out[5], &T = out[6],
         &U = out[7];
    for (std::int64_t b = 0; b < K; ++b) {
        for (std::int64_t i = 0; i < N; ++i) {
            for (std::int64_t j = 0; j < M; ++j) {
                y[N * b + i] = A[M * (N * b + i) + j] * x[M * b + j] + y[N * b + i];
            }
        }
    }
    for (std::int64_t i = 1; i < N - 1; ++i) {
        for (std::int64_t j = 1; j < M - 1; ++j) {
            Out[M * i + j] = In[M * (i - 1) + j] + In[M * i + j + 1];
        }
    }
    for (std::int64_t i = 0; i < N; ++i) {
        T[i] = X[i] + X[i];
        U[i] = T[i] + X[i];
    }
    return out;
}

TEST(NestedKernelEndToEnd, NestedMapsAndABarrierMatchTheHostOnTheEmulation) {
    KREL_REQUIRE_GENERATED_CODE();
    KREL_REQUIRE_UNSANITIZED_RUNTIME();
    register_kernel_dispatchers();
    for (const Runtime& runtime : runtimes()) {
        SCOPED_TRACE(runtime.value);
        std::unique_ptr<StructuredKREL> function = nests(runtime);
        if (HasFailure()) {
            return;
        }
        function->validate();
        const vexo::compile::testing::TempDir dir;
        const krel::testing::GeneratedSources sources =
            krel::testing::write_program_sources(*function, dir.path(), "nests");
        ASSERT_EQ(sources.kernels.size(), 3u);
        const krel::testing::LoadedLibrary library(krel::testing::build_emulated_library(sources, "nests"));
        for (const auto& [k, n, m] :
             {std::tuple<std::int64_t, std::int64_t, std::int64_t>{3, 37, 41}, {2, 5, 3}, {1, 70, 19}}) {
            SCOPED_TRACE("K = " + std::to_string(k) + ", N = " + std::to_string(n) +
                         ", M = " + std::to_string(m));
            Inputs in = inputs(k, n, m);
            const std::vector<std::vector<double>> want = expected(in);
            krel_gpu_emulation_reset();
            std::vector<double*> p;
            for (std::vector<double>& array : in.arrays) {
                p.push_back(array.data());
            }
            library.entry<Entry>("nests")(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], k, n, m);
            for (std::size_t a = 0; a < kArrays.size(); ++a) {
                EXPECT_EQ(in.arrays[a], want[a]) << kArrays[a];
            }
            const char* launches = runtime.value == "CUDA" ? "cudaLaunchKernel" : "hipLaunchKernel";
            EXPECT_EQ(krel_gpu_emulation_calls(launches), 3);
            EXPECT_EQ(krel_gpu_emulation_live_allocations(), 0);
        }
    }
}

// The unchanged sources through the device compilers, once each: nvcc and hipcc each take the host file
// and every kernel file in one translation unit.
TEST(NestedKernelDeviceCompile, NvccAndHipccTakeTheGeneratedSources) {
    KREL_REQUIRE_GENERATED_CODE();
    register_kernel_dispatchers();
    for (const Runtime& runtime : runtimes()) {
        SCOPED_TRACE(runtime.value);
        std::unique_ptr<StructuredKREL> function = nests(runtime);
        const vexo::compile::testing::TempDir dir;
        device_compile_sources(runtime, krel::testing::write_program_sources(*function, dir.path(), "nests"),
                               dir.path());
    }
}

}  // namespace
}  // namespace krel::codegen::testing::nested_kernel_end_to_end
