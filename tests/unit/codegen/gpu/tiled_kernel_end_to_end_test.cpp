// A matrix product kernel tiled by GPU tiling, which stages the tiles of both factors its inner loop reads
// in block-shared buffers (nested arrays whose innermost level alone is "NV_Shared", filled cooperatively
// between barriers), runs on the kernel emulation, one generated library per runtime, and is compared with
// the product computed here; the same sources go through nvcc and hipcc once each.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../../compile/compile_fixture.h"
#include "../../transformations/loop_fixture.h"
#include "../dispatch_fixture.h"
#include "../generated_code.h"
#include "kernel_map_fixture.h"
#include "krel/ir/types/array.h"
#include "krel/ir/types/pointer.h"
#include "krel/targets/gpu/passes/gpu_tiling.h"
#include "krel/testing/gpu_emulation.h"
#include "krel/testing/gpu_kernel_build.h"
#include "krel/testing/loaded_library.h"

namespace krel::codegen::testing::tiled_kernel_end_to_end {
namespace {

namespace scf = structured_control_flow;
namespace sym = symbolic;
using transformations::testing::LoopProgram;
using transformations::testing::statement;

// Rows of 64 doubles; the x map has blocks of 32, the y map blocks of 8, tiles of 8 along k. Every thread
// is within the maps' bounds: a thread that a guard left out would miss the barriers around the copies.
constexpr std::int64_t kColumns = 64;
constexpr std::int64_t kBlockX = 32;
constexpr std::int64_t kBlockY = 8;
constexpr std::size_t kTileSize = 8;

// f(N, A, B, C): map i < N (x) { map j < 64 (y) { for k < 64: C[i][j] = A[i][k] * B[k][j] + C[i][j] } },
// tiled along k; the staged containers are returned through `staged`.
class Product : public LoopProgram {
public:
    Product(const kernel_maps::Runtime& runtime, std::set<std::string>& staged)
        : LoopProgram({"N"}, {"i", "j", "k"}) {
        const types::Pointer rows(types::StorageType(runtime.storage), 0, "",
                                  types::Array(transformations::testing::kReal, sym::integer(kColumns)));
        for (const char* name : {"A", "B", "C"}) {
            builder().add_container(name, rows, true);
        }
        scf::Map& x = add_map("i", "0", "i < N", "i + 1");
        builder().update_schedule_type(x, kernel_maps::kernel(runtime, 0, kBlockX));
        scf::Map& y = add_map("j", "0", "j < " + std::to_string(kColumns), "j + 1", &x.root());
        builder().update_schedule_type(y, kernel_maps::kernel(runtime, 1, kBlockY));
        scf::For& loop = add_for("k", "0", "k < " + std::to_string(kColumns), "k + 1", &y.root());
        statement(builder(), loop.root(), data_flow::TaskletCode::fp_fma, "C", "i, j",
                  {{"A", "i, k"}, {"B", "k, j"}, {"C", "i, j"}});
        transformations::GPUTiling tiling(loop, kTileSize);
        EXPECT_TRUE(tiling.can_be_applied(builder(), manager()));
        tiling.apply(builder(), manager());
        staged = tiling.staged_containers();
    }
};

// Small halves and integers: every product and partial sum is exact, so the order of the sums is free.
std::vector<double> matrix(std::int64_t rows, int seed) {
    std::vector<double> values(static_cast<std::size_t>(rows * kColumns));
    for (std::size_t i = 0; i < values.size(); ++i) {
        values[i] = 0.5 * static_cast<double>((i * (3 + seed) + seed) % 11) - 2.0;
    }
    return values;
}

using Entry = void(std::int64_t, double*, double*, double*);

TEST(TiledKernelEndToEnd, TheTiledProductMatchesTheHostOnTheEmulation) {
    KREL_REQUIRE_GENERATED_CODE();
    KREL_REQUIRE_UNSANITIZED_RUNTIME();
    kernel_maps::register_kernel_dispatchers();
    for (const kernel_maps::Runtime& runtime : kernel_maps::runtimes()) {
        SCOPED_TRACE(runtime.value);
        std::set<std::string> staged;
        Product product(runtime, staged);
        if (HasFailure()) {
            return;
        }
        EXPECT_EQ(staged, (std::set<std::string>{"A", "B"}));
        product.function().validate();
        const vexo::compile::testing::TempDir dir;
        const krel::testing::GeneratedSources sources =
            krel::testing::write_program_sources(product.function(), dir.path(), "f");
        const krel::testing::LoadedLibrary library(krel::testing::build_emulated_library(sources, "f"));
        // One block of rows and three.
        for (const std::int64_t n : {kBlockX, 3 * kBlockX}) {
            SCOPED_TRACE("N = " + std::to_string(n));
            std::vector<double> A = matrix(n, 1), B = matrix(kColumns, 2), C = matrix(n, 3);
            std::vector<double> want = C;
            for (std::int64_t i = 0; i < n; ++i) {
                for (std::int64_t j = 0; j < kColumns; ++j) {
                    for (std::int64_t k = 0; k < kColumns; ++k) {
                        want[i * kColumns + j] += A[i * kColumns + k] * B[k * kColumns + j];
                    }
                }
            }
            krel_gpu_emulation_reset();
            krel::testing::AdoptedDeviceArrays device;
            device.adopt(A).adopt(B).adopt(C);
            library.entry<Entry>("f")(n, A.data(), B.data(), C.data());
            EXPECT_EQ(C, want);
            EXPECT_EQ(krel_gpu_emulation_live_allocations(), 0);
            EXPECT_EQ(krel_gpu_emulation_live_device_allocations(), 0);
        }
    }
}

// The unchanged sources through the device compilers, which must take the shared buffers' declarations and
// the barriers: nvcc the host file and the kernel file in one translation unit, hipcc the kernel file.
TEST(TiledKernelDeviceCompile, NvccAndHipccTakeTheTiledKernel) {
    KREL_REQUIRE_GENERATED_CODE();
    kernel_maps::register_kernel_dispatchers();
    for (const kernel_maps::Runtime& runtime : kernel_maps::runtimes()) {
        SCOPED_TRACE(runtime.value);
        std::set<std::string> staged;
        Product product(runtime, staged);
        const vexo::compile::testing::TempDir dir;
        kernel_maps::device_compile_sources(
            runtime, krel::testing::write_program_sources(product.function(), dir.path(), "f"), dir.path());
    }
}

}  // namespace
}  // namespace krel::codegen::testing::tiled_kernel_end_to_end
