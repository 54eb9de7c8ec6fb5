// Offloaded map nests run on the kernel emulation, one generated library per runtime holding every case:
// an X_GRID map (grid P, block 1); X_GRID x X_BLOCK with two block maps of different parallel sizes; Y_GRID
// x Y_BLOCK; "nested_sync"; WARP inside X_BLOCK inside X_GRID; an X_BLOCK map alone counting down; init and
// stride; a kernel local on the heap; a host nest offloaded by the offload transformation and the
// nested-loop offload, with its copies. Each runs for counts below, equal to and above the extents of their
// levels and for a count of 0, compared element for element with the same loops run here; every device
// allocation of the kernels is freed. The same sources go to nvcc and hipcc (DeviceCompile); nothing runs
// on a device.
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
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/symbolic/symbolic.h"
#include "krel/targets/gpu/transformations/cuda_transform.h"
#include "krel/targets/gpu/transformations/gpu_offload_nested_loop.h"
#include "krel/targets/gpu/transformations/rocm_transform.h"
#include "krel/testing/gpu_emulation.h"
#include "krel/testing/gpu_kernel_build.h"
#include "krel/testing/loaded_library.h"
#include "krel/testing/tasklet_blocks.h"
#include "offload_map_fixture.h"

namespace krel::codegen::testing::offload_map_end_to_end {
namespace {

namespace fs = std::filesystem;
namespace scf = structured_control_flow;
namespace sym = symbolic;
using data_flow::TaskletCode;
using kernel_maps::condition;
using kernel_maps::kIndexType;
using kernel_maps::kRealType;
using krel::testing::add_computation;

using namespace offload_maps;

// The output arrays of the entry after X, in argument order.
const std::vector<std::string> kOutputs{"A1", "A2", "A3", "A4", "A5", "A6", "A7", "A8", "A9", "H"};
constexpr int kKernels = 9;

using Entry = void(double*, double*, double*, double*, double*, double*, double*, double*, double*, double*,
                   double*, std::int64_t, std::int64_t, double);

// The ROCm instance of the offload transformation, which has no class of its own.
class ROCMOffloadTransform final : public gpu::GPUOffloadTransform<rocm::ROCMDataOffloadingNode> {
public:
    using GPUOffloadTransform::GPUOffloadTransform;
    std::string name() const override { return "ROCMOffloadTransform"; }
};

// The lengths of X and the outputs for sizes n and m.
std::vector<std::size_t> lengths(std::int64_t n, std::int64_t m) {
    const auto N = static_cast<std::size_t>(n), M = static_cast<std::size_t>(m);
    const std::size_t longest = std::max<std::size_t>({N, M, 4}) + 1;
    return {longest,       N + 1, 3 * N + 1, 3 * M + 1, N * M + 1, 2 * N + 1,
            2 * M * N + 1, N + 1, N + 1,     N * M + 1, 3 * N};
}

// offload(X, A1..A9, N, M, a), every loop offloaded:
//   X_GRID(4) i < N:                                A1[i] = X[i] * a
//   X_GRID(3) i < 3 { X_BLOCK(8) j < N; X_BLOCK(32) k < M }:
//                                                   A2[N*i + j] = X[i] * X[j];  A3[M*i + k] = X[k] - X[i]
//   Y_GRID(2) i < N { Y_BLOCK(4) j < M }:           A4[M*i + j] = X[i] + X[j]
//   X_GRID(2) i < 2, nested_sync { X_BLOCK(16) j < N }:
//                                                   A5[N*i + j] = X[j] + a
//   X_GRID(2) i < 2 { X_BLOCK(128) j < M { WARP k < N } }:
//                                                   A6[M*N*i + N*j + k] += X[j] * X[k]
//   X_BLOCK(16) i = N - 1; i >= 0; i -= 1:          A7[i] = X[i] - a
//   X_GRID(4) i = 5; i < N; i += 3:                 A8[i] = X[i] * X[i]
//   X_GRID(2) i < N { X_BLOCK(32) j < M, local t[2] on the heap }:
//                                                   t[1] = X[j] * a;  A9[M*i + j] = t[1] + X[i]
//   i < 3 { j < N } on host H, offloaded by the runtime's offload transformation at X_GRID(3) and the
//   nested-loop offload at X_BLOCK(16):             H[N*i + j] = H[N*i + j] * a
std::unique_ptr<StructuredKREL> program(const OffloadRuntime& runtime) {
    builder::StructuredKRELBuilder b("offload", FunctionType_CPU);
    b.add_container("X", device_reals(runtime), true);
    for (const std::string& name : kOutputs) {
        if (name == "H") {
            b.add_container(name, types::Pointer(kRealType), true);
        } else {
            b.add_container(name, device_reals(runtime), true);
        }
    }
    b.add_container("N", kIndexType, true);
    b.add_container("M", kIndexType, true);
    b.add_container("a", kRealType, true);
    for (const char* name : {"i1", "i2", "j2", "k2", "i3", "j3", "i4", "j4", "i5", "j5", "k5", "i6", "i7",
                             "i8", "j8", "i9", "j9"}) {
        b.add_container(name, kIndexType);
    }
    b.add_container("t", types::Pointer(types::StorageType(runtime.storage, sym::integer(16),
                                                           types::AllocationType::Managed,
                                                           types::AllocationType::Managed, sym::Expression()),
                                        0, "", kRealType));
    scf::Sequence& root = b.subject().root();
    const auto map = [&](scf::Sequence& parent, const std::string& var, const std::string& cond,
                         const std::string& init, const std::string& update,
                         const scf::ScheduleType& schedule) -> scf::Map& {
        return b.add_map(parent, sym::symbol(var), condition(cond), sym::parse(init), sym::parse(update),
                         schedule);
    };
    const auto next = [](const std::string& var) {
        return var + " + 1";
    };

    scf::Map& grid = map(root, "i1", "i1 < N", "0", next("i1"), offload(runtime, "X_GRID", 4));
    add_computation(b, grid.root(), TaskletCode::fp_mul, "A1", "i1", {{"X", "i1"}, {"a", ""}});

    scf::Map& rows = map(root, "i2", "i2 < 3", "0", next("i2"), offload(runtime, "X_GRID", 3));
    scf::Map& narrow = map(rows.root(), "j2", "j2 < N", "0", next("j2"), offload(runtime, "X_BLOCK", 8));
    add_computation(b, narrow.root(), TaskletCode::fp_mul, "A2", "N*i2 + j2", {{"X", "i2"}, {"X", "j2"}});
    scf::Map& wide = map(rows.root(), "k2", "k2 < M", "0", next("k2"), offload(runtime, "X_BLOCK", 32));
    add_computation(b, wide.root(), TaskletCode::fp_sub, "A3", "M*i2 + k2", {{"X", "k2"}, {"X", "i2"}});

    scf::Map& ygrid = map(root, "i3", "i3 < N", "0", next("i3"), offload(runtime, "Y_GRID", 2));
    scf::Map& yblock = map(ygrid.root(), "j3", "j3 < M", "0", next("j3"), offload(runtime, "Y_BLOCK", 4));
    add_computation(b, yblock.root(), TaskletCode::fp_add, "A4", "M*i3 + j3", {{"X", "i3"}, {"X", "j3"}});

    scf::Map& synced = map(root, "i4", "i4 < 2", "0", next("i4"), offload(runtime, "X_GRID", 2, true));
    scf::Map& inside = map(synced.root(), "j4", "j4 < N", "0", next("j4"), offload(runtime, "X_BLOCK", 16));
    add_computation(b, inside.root(), TaskletCode::fp_add, "A5", "N*i4 + j4", {{"X", "j4"}, {"a", ""}});

    scf::Map& blocks = map(root, "i5", "i5 < 2", "0", next("i5"), offload(runtime, "X_GRID", 2));
    scf::Map& warps = map(blocks.root(), "j5", "j5 < M", "0", next("j5"), offload(runtime, "X_BLOCK", 128));
    scf::Map& lanes = map(warps.root(), "k5", "k5 < N", "0", next("k5"), offload(runtime, "WARP", 32));
    add_computation(b, lanes.root(), TaskletCode::fp_fma, "A6", "M*N*i5 + N*j5 + k5",
                    {{"X", "j5"}, {"X", "k5"}, {"A6", "M*N*i5 + N*j5 + k5"}});

    scf::Map& down = map(root, "i6", "i6 >= 0", "N - 1", "i6 - 1", offload(runtime, "X_BLOCK", 16));
    add_computation(b, down.root(), TaskletCode::fp_sub, "A7", "i6", {{"X", "i6"}, {"a", ""}});

    scf::Map& strided = map(root, "i7", "i7 < N", "5", "i7 + 3", offload(runtime, "X_GRID", 4));
    add_computation(b, strided.root(), TaskletCode::fp_mul, "A8", "i7", {{"X", "i7"}, {"X", "i7"}});

    scf::Map& outer = map(root, "i8", "i8 < N", "0", next("i8"), offload(runtime, "X_GRID", 2));
    scf::Map& local = map(outer.root(), "j8", "j8 < M", "0", next("j8"), offload(runtime, "X_BLOCK", 32));
    add_computation(b, local.root(), TaskletCode::fp_mul, "t", "1", {{"X", "j8"}, {"a", ""}});
    add_computation(b, local.root(), TaskletCode::fp_add, "A9", "M*i8 + j8", {{"t", "1"}, {"X", "i8"}});

    const scf::ScheduleType sequential = scf::ScheduleType_Sequential::create();
    scf::Map& host = map(root, "i9", "i9 < 3", "0", next("i9"), sequential);
    scf::Map& inner = map(host.root(), "j9", "j9 < N", "0", next("j9"), sequential);
    add_computation(b, inner.root(), TaskletCode::fp_mul, "H", "N*i9 + j9", {{"H", "N*i9 + j9"}, {"a", ""}});
    std::unique_ptr<transformations::Transformation> offload;
    std::unique_ptr<transformations::Transformation> nested;
    if (runtime.cuda) {
        offload = std::make_unique<cuda::CUDAOffloadTransform>(host, sym::integer(3),
                                                               gpu::TargetLevel::X_GRID, false);
        nested = std::make_unique<transformations::CUDAOffloadNestedLoop>(inner, gpu::TargetLevel::X_BLOCK,
                                                                          symcore::integer(16));
    } else {
        offload =
            std::make_unique<ROCMOffloadTransform>(host, sym::integer(3), gpu::TargetLevel::X_GRID, false);
        nested = std::make_unique<transformations::ROCMOffloadNestedLoop>(inner, gpu::TargetLevel::X_BLOCK,
                                                                          symcore::integer(16));
    }
    for (transformations::Transformation* step : {offload.get(), nested.get()}) {
        analysis::AnalysisManager manager(b.subject());
        EXPECT_TRUE(step->try_apply(b, manager)) << step->name();
    }
    return b.move();
}

struct Inputs {
    std::int64_t n, m;
    double a;
    std::vector<std::vector<double>> arrays;  // X, then the outputs
};

Inputs inputs(std::int64_t n, std::int64_t m) {
    return Inputs{n, m, 1.5, kernel_maps::filled_arrays(lengths(n, m))};
}

// What the loops leave, run in order here.
std::vector<std::vector<double>> expected(const Inputs& in) {
    std::vector<std::vector<double>> out = in.arrays;
    const std::vector<double>& X = out[0];
    const std::int64_t N = in.n, M = in.m;
    const double a = in.a;
    for (std::int64_t i = 0; i < N; ++i) {
        out[1][i] = X[i] * a;
    }
    for (std::int64_t i = 0; i < 3; ++i) {
        for (std::int64_t j = 0; j < N; ++j) {
            out[2][N * i + j] = X[i] * X[j];
        }
        for (std::int64_t k = 0; k < M; ++k) {
            out[3][M * i + k] = X[k] - X[i];
        }
    }
    for (std::int64_t i = 0; i < N; ++i) {
        for (std::int64_t j = 0; j < M; ++j) {
            out[4][M * i + j] = X[i] + X[j];
        }
    }
    for (std::int64_t i = 0; i < 2; ++i) {
        for (std::int64_t j = 0; j < N; ++j) {
            out[5][N * i + j] = X[j] + a;
        }
        for (std::int64_t j = 0; j < M; ++j) {
            for (std::int64_t k = 0; k < N; ++k) {
                out[6][M * N * i + N * j + k] = X[j] * X[k] + out[6][M * N * i + N * j + k];
            }
        }
    }
    for (std::int64_t i = N - 1; i >= 0; --i) {
        out[7][i] = X[i] - a;
    }
    for (std::int64_t i = 5; i < N; i += 3) {
        out[8][i] = X[i] * X[i];
    }
    for (std::int64_t i = 0; i < N; ++i) {
        for (std::int64_t j = 0; j < M; ++j) {
            out[9][M * i + j] = X[j] * a + X[i];
        }
    }
    for (std::int64_t i = 0; i < 3 * N; ++i) {
        out[10][i] = out[10][i] * a;
    }
    return out;
}

void run(const krel::testing::LoadedLibrary& library, Inputs& in) {
    // X and every output but H, the host array that its map's copies move, are the caller's device memory.
    krel::testing::AdoptedDeviceArrays device;
    for (std::size_t k = 0; k < in.arrays.size(); ++k) {
        if (k == 0 || kOutputs[k - 1] != "H") {
            device.adopt(in.arrays[k]);
        }
    }
    std::vector<double*> p;
    for (std::vector<double>& array : in.arrays) {
        p.push_back(array.data());
    }
    library.entry<Entry>("offload")(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9], p[10], in.n,
                                    in.m, in.a);
}

TEST(OffloadMapEndToEnd, EveryNestMatchesTheHostLoopsOnTheEmulation) {
    KREL_REQUIRE_GENERATED_CODE();
    KREL_REQUIRE_UNSANITIZED_RUNTIME();
    register_offload_dispatchers();
    for (const OffloadRuntime& runtime : offload_runtimes()) {
        SCOPED_TRACE(runtime.value);
        std::unique_ptr<StructuredKREL> function = program(runtime);
        function->validate();
        const vexo::compile::testing::TempDir dir;
        const krel::testing::GeneratedSources sources =
            krel::testing::write_program_sources(*function, dir.path(), "offload");
        ASSERT_EQ(sources.kernels.size(), static_cast<std::size_t>(kKernels));
        const krel::testing::LoadedLibrary library(krel::testing::build_emulated_library(sources, "offload"));
        // Counts below, equal to and above the levels' extents (8 and 16 threads, 4 rows, warps of 32 or
        // 64 lanes), and none at all.
        for (const auto& [n, m] :
             {std::pair<std::int64_t, std::int64_t>{5, 3}, {8, 8}, {70, 37}, {0, 2}, {3, 0}}) {
            SCOPED_TRACE("N = " + std::to_string(n) + ", M = " + std::to_string(m));
            Inputs in = inputs(n, m);
            const std::vector<std::vector<double>> want = expected(in);
            krel_gpu_emulation_reset();
            run(library, in);
            EXPECT_EQ(in.arrays[0], want[0]) << "X";
            for (std::size_t k = 0; k < kOutputs.size(); ++k) {
                EXPECT_EQ(in.arrays[k + 1], want[k + 1]) << kOutputs[k];
            }
            const char* launches = runtime.cuda ? "cudaLaunchKernel" : "hipLaunchKernel";
            EXPECT_EQ(krel_gpu_emulation_calls(launches), kKernels);
            // Every thread of the local's kernel allocates once and frees once, past the end too.
            EXPECT_EQ(krel_gpu_emulation_calls("deviceMalloc"), 2 * 32);
            EXPECT_EQ(krel_gpu_emulation_calls("deviceFree"), 2 * 32);
            EXPECT_EQ(krel_gpu_emulation_live_device_allocations(), 0);
            EXPECT_EQ(krel_gpu_emulation_live_allocations(), 0);
        }
    }
}

// The unchanged sources through the device compilers, once each: nvcc and hipcc each take the host file
// and every kernel file in one translation unit.
TEST(OffloadMapDeviceCompile, NvccAndHipccTakeTheGeneratedSources) {
    KREL_REQUIRE_GENERATED_CODE();
    register_offload_dispatchers();
    for (const OffloadRuntime& runtime : offload_runtimes()) {
        SCOPED_TRACE(runtime.value);
        std::unique_ptr<StructuredKREL> function = program(runtime);
        const vexo::compile::testing::TempDir dir;
        const krel::testing::GeneratedSources sources =
            krel::testing::write_program_sources(*function, dir.path(), "offload");
        const fs::path unit = krel::testing::write_device_compile_unit(sources, runtime.cuda);
        const std::vector<std::string> include{"-I", dir.path().string()};
        if (runtime.cuda) {
            device_compile_cuda(unit, include);
        } else {
            device_compile_hip(unit, include);
        }
    }
}

}  // namespace
}  // namespace krel::codegen::testing::offload_map_end_to_end
