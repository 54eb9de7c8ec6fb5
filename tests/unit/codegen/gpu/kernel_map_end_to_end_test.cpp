// Kernel maps run on the kernel emulation, one generated library per runtime holding every case: saxpy
// over 1000 with blocks of 256; a 2-D nest with a nested map on y; two sibling y maps of 100 and N
// iterations; a map whose count is 0 at run time; init and stride; a kernel local on the heap; a map that
// CUDATransform or ROCMTransform offloaded, with its copies; loops of kernels of three blocks whose tiles
// in-local and out-local storage staged in "NV_Shared" memory, once with each thread's own slice of the
// block's buffer and once with one tile the block's threads share. Each library runs in this process,
// compared with results computed here, and once more from a driver built with the address sanitizer (no
// out-of-bounds access, no leak). The same sources go to nvcc and hipcc (DeviceCompile); nothing runs on a
// device.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "../../compile/compile_fixture.h"
#include "../dispatch_fixture.h"
#include "../generated_code.h"
#include "kernel_map_fixture.h"
#include "krel/analysis/analysis_manager.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/symbolic/symbolic.h"
#include "krel/targets/cuda/cuda_map_dispatcher.h"
#include "krel/targets/cuda/cuda_offloading_dispatcher.h"
#include "krel/targets/gpu/transformations/cuda_transform.h"
#include "krel/targets/gpu/transformations/rocm_transform.h"
#include "krel/targets/rocm/rocm_map_dispatcher.h"
#include "krel/targets/rocm/rocm_offloading_dispatcher.h"
#include "krel/testing/gpu_emulation.h"
#include "krel/testing/gpu_kernel_build.h"
#include "krel/testing/loaded_library.h"
#include "krel/testing/tasklet_blocks.h"
#include "krel/transformations/in_local_storage.h"
#include "krel/transformations/out_local_storage.h"

namespace krel::codegen::testing::kernel_map_end_to_end {
namespace {

namespace fs = std::filesystem;
namespace scf = structured_control_flow;
namespace sym = symbolic;
using data_flow::TaskletCode;
using krel::testing::add_computation;

using namespace kernel_maps;

// The arrays of the entry, in argument order, and their lengths for sizes n and m.
const std::vector<std::string> kArrays{"X", "Y", "B", "C", "D", "E", "F", "G", "H", "P", "Q", "R"};

using Entry = void(double*, double*, double*, double*, double*, double*, double*, double*, double*, double*,
                   double*, double*, std::int64_t, std::int64_t, std::int64_t, double);

constexpr std::int64_t kSaxpy = 1000;
constexpr std::int64_t kRow = 100;
// The staged kernels: three blocks of 16 threads along x, every thread within the maps' bounds (a thread
// that a guard leaves out would miss the barriers around the staging copies).
constexpr std::int64_t kStaged = 48;
constexpr std::int64_t kStagedBlock = 16;
constexpr std::int64_t kTile = 4;

std::vector<std::size_t> lengths(std::int64_t n, std::int64_t m) {
    const auto N = static_cast<std::size_t>(n), M = static_cast<std::size_t>(m);
    const auto staged = static_cast<std::size_t>(kTile * kStaged);
    return {std::max<std::size_t>(N, kSaxpy),
            kSaxpy,
            N * M,
            N * kRow,
            N * N,
            N + 1,
            N + 1,
            N + 1,
            N + 1,
            staged,
            staged,
            staged};
}

data_flow::AccessNode& access_of(scf::Block& block, const std::string& container) {
    for (data_flow::AccessNode* node : block.dataflow().data_nodes()) {
        if (node->data() == container) {
            return *node;
        }
    }
    throw std::logic_error("no access node of " + container);
}

// Stages the container's tile of the loop in "NV_Shared" memory, in-local or out-local.
void stage_shared(builder::StructuredKRELBuilder& b, scf::StructuredLoop& loop, scf::Block& block,
                  const std::string& container, bool out) {
    analysis::AnalysisManager manager(b.subject());
    std::unique_ptr<transformations::Transformation> staging;
    if (out) {
        staging = std::make_unique<transformations::OutLocalStorage>(loop, access_of(block, container),
                                                                     types::StorageType::NV_Shared());
    } else {
        staging = std::make_unique<transformations::InLocalStorage>(loop, access_of(block, container),
                                                                    types::StorageType::NV_Shared());
    }
    EXPECT_TRUE(staging->try_apply(b, manager)) << staging->name() << " of " << container;
}

// kernels(X, Y, B, C, D, E, F, G, H, P, Q, R, N, M, z, a):
//   map i < 1000 (block 256):             Y[i] = a * X[i] + Y[i]
//   map i < N (x) { map j < M (y) }:      B[M*i + j] = X[i] * X[j]
//   map i < N (x) { map j < 100 (y); map k < N (y) }:
//                                         C[100*i + j] = X[j] + a;  D[N*i + k] = X[i] - X[k]
//   map i < z:                            E[i] = a           (z is 0 at run time)
//   map i = 5; i < N; i += 2 (block 64):  F[i] = X[i] * a
//   map i < N, local t[2] on the heap:    t[1] = X[i] * X[i]; G[i] = t[1] + a
//   map i < N on host H, offloaded:       H[i] = H[i] * a
//   map s < 48 (x, block 16) { map u < 8 (y, block 8) { for c < 4: if u == 0:
//                                         Q[4*s + c] = P[4*s + c] * a } }
//     P in-local and Q out-local in "NV_Shared": thread x stages its own tile in its slice of the block's
//     buffer, the 8 y threads share it and copy it together
//   map s < 48 (x, block 16) { for c < 4: R[4*s + c] = P[c] + a }
//     P in-local in "NV_Shared": one tile for the block, which each of the three blocks copies in
std::unique_ptr<StructuredKREL> kernels(const Runtime& runtime) {
    builder::StructuredKRELBuilder b("kernels", FunctionType_CPU);
    const types::Pointer device(types::StorageType(runtime.storage), 0, "", kRealType);
    for (const std::string& name : kArrays) {
        if (name == "H") {
            b.add_container(name, types::Pointer(kRealType), true);
        } else {
            b.add_container(name, device, true);
        }
    }
    for (const char* name : {"N", "M", "z"}) {
        b.add_container(name, kIndexType, true);
    }
    b.add_container("a", kRealType, true);
    for (const char* name :
         {"i1", "i2", "j2", "i3", "j3", "k3", "i4", "i5", "i6", "i7", "s8", "u8", "c8", "s9", "c9"}) {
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

    scf::Map& saxpy = map(root, "i1", "i1 < 1000", "0", "i1 + 1", kernel(runtime, 0, 256));
    add_computation(b, saxpy.root(), TaskletCode::fp_fma, "Y", "i1", {{"a", ""}, {"X", "i1"}, {"Y", "i1"}});

    scf::Map& rows = map(root, "i2", "i2 < N", "0", "i2 + 1", kernel(runtime, 0));
    scf::Map& columns = map(rows.root(), "j2", "j2 < M", "0", "j2 + 1", kernel(runtime, 1));
    add_computation(b, columns.root(), TaskletCode::fp_mul, "B", "M*i2 + j2", {{"X", "i2"}, {"X", "j2"}});

    scf::Map& outer = map(root, "i3", "i3 < N", "0", "i3 + 1", kernel(runtime, 0, 16));
    scf::Map& hundred = map(outer.root(), "j3", "j3 < 100", "0", "j3 + 1", kernel(runtime, 1, 16));
    add_computation(b, hundred.root(), TaskletCode::fp_add, "C", "100*i3 + j3", {{"X", "j3"}, {"a", ""}});
    scf::Map& counted = map(outer.root(), "k3", "k3 < N", "0", "k3 + 1", kernel(runtime, 1, 16));
    add_computation(b, counted.root(), TaskletCode::fp_sub, "D", "N*i3 + k3", {{"X", "i3"}, {"X", "k3"}});

    scf::Map& empty = map(root, "i4", "i4 < z", "0", "i4 + 1", kernel(runtime, 0));
    add_computation(b, empty.root(), TaskletCode::assign, "E", "i4", {{"a", ""}});

    scf::Map& strided = map(root, "i5", "i5 < N", "5", "i5 + 2", kernel(runtime, 0, 64));
    add_computation(b, strided.root(), TaskletCode::fp_mul, "F", "i5", {{"X", "i5"}, {"a", ""}});

    scf::Map& local = map(root, "i6", "i6 < N", "0", "i6 + 1", kernel(runtime, 0, 32));
    add_computation(b, local.root(), TaskletCode::fp_mul, "t", "1", {{"X", "i6"}, {"X", "i6"}});
    add_computation(b, local.root(), TaskletCode::fp_add, "G", "i6", {{"t", "1"}, {"a", ""}});

    scf::Map& host = map(root, "i7", "i7 < N", "0", "i7 + 1", scf::ScheduleType_Sequential::create());
    add_computation(b, host.root(), TaskletCode::fp_mul, "H", "i7", {{"H", "i7"}, {"a", ""}});
    analysis::AnalysisManager manager(b.subject());
    std::unique_ptr<transformations::OffloadTransform> offload;
    if (runtime.value == "CUDA") {
        offload = std::make_unique<cuda::CUDATransform>(host, 128, true);
    } else {
        offload = std::make_unique<rocm::ROCMTransform>(host, 128, true);
    }
    EXPECT_TRUE(offload->try_apply(b, manager)) << offload->name();

    const std::string staged = std::to_string(kStaged);
    scf::Map& slices = map(root, "s8", "s8 < " + staged, "0", "s8 + 1", kernel(runtime, 0, kStagedBlock));
    scf::Map& sharers = map(slices.root(), "u8", "u8 < 8", "0", "u8 + 1", kernel(runtime, 1, 8));
    scf::For& own =
        b.add_for(sharers.root(), sym::symbol("c8"), condition("c8 < 4"), sym::zero(), sym::parse("c8 + 1"));
    // The first y thread computes the slice the 8 share: all of them writing it would race.
    scf::IfElse& first = b.add_if_else(own.root());
    scf::Block& scaled = add_computation(b, b.add_case(first, condition("u8 == 0")), TaskletCode::fp_mul, "Q",
                                         "4*s8 + c8", {{"P", "4*s8 + c8"}, {"a", ""}});
    stage_shared(b, own, scaled, "P", false);
    stage_shared(b, own, scaled, "Q", true);

    scf::Map& blocks = map(root, "s9", "s9 < " + staged, "0", "s9 + 1", kernel(runtime, 0, kStagedBlock));
    scf::For& common =
        b.add_for(blocks.root(), sym::symbol("c9"), condition("c9 < 4"), sym::zero(), sym::parse("c9 + 1"));
    scf::Block& shifted =
        add_computation(b, common.root(), TaskletCode::fp_add, "R", "4*s9 + c9", {{"P", "c9"}, {"a", ""}});
    stage_shared(b, common, shifted, "P", false);
    return b.move();
}

struct Inputs {
    std::int64_t n, m, z;
    double a;
    std::vector<std::vector<double>> arrays;
};

Inputs inputs(std::int64_t n, std::int64_t m) {
    Inputs in{n, m, 0, 1.5, {}};
    const std::vector<std::size_t> sizes = lengths(n, m);
    for (std::size_t k = 0; k < sizes.size(); ++k) {
        std::vector<double> values(sizes[k]);
        for (std::size_t i = 0; i < values.size(); ++i) {
            values[i] = k == 0   ? 0.5 * static_cast<double>(i % 37) - 4.0
                        : k == 9 ? 0.25 * static_cast<double>(i) - 3.0
                                 : -1.0 - static_cast<double>(k);
        }
        in.arrays.push_back(std::move(values));
    }
    return in;
}

// What the kernels leave, computed in order on the host.
std::vector<std::vector<double>> expected(const Inputs& in) {
    std::vector<std::vector<double>> out = in.arrays;
    const std::vector<double>& X = out[0];
    const std::int64_t N = in.n, M = in.m;
    for (std::int64_t i = 0; i < kSaxpy; ++i) {
        out[1][i] = in.a * X[i] + out[1][i];
    }
    for (std::int64_t i = 0; i < N; ++i) {
        for (std::int64_t j = 0; j < M; ++j) {
            out[2][M * i + j] = X[i] * X[j];
        }
        for (std::int64_t j = 0; j < kRow; ++j) {
            out[3][kRow * i + j] = X[j] + in.a;
        }
        for (std::int64_t k = 0; k < N; ++k) {
            out[4][N * i + k] = X[i] - X[k];
        }
        out[7][i] = X[i] * X[i] + in.a;
        out[8][i] = out[8][i] * in.a;
    }
    for (std::int64_t i = 5; i < N; i += 2) {
        out[6][i] = X[i] * in.a;
    }
    const std::vector<double>& P = out[9];
    for (std::int64_t s = 0; s < kStaged; ++s) {
        for (std::int64_t c = 0; c < kTile; ++c) {
            out[10][kTile * s + c] = P[kTile * s + c] * in.a;
            out[11][kTile * s + c] = P[c] + in.a;
        }
    }
    return out;
}

void run(const krel::testing::LoadedLibrary& library, Inputs& in) {
    // Every array but H, the host array that its map's copies move, is the caller's device memory.
    krel::testing::AdoptedDeviceArrays device;
    for (std::size_t k = 0; k < kArrays.size(); ++k) {
        if (kArrays[k] != "H") {
            device.adopt(in.arrays[k]);
        }
    }
    std::vector<double*> p;
    for (std::vector<double>& array : in.arrays) {
        p.push_back(array.data());
    }
    library.entry<Entry>("kernels")(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9], p[10], p[11],
                                    in.n, in.m, in.z, in.a);
}

// The same run from a sanitized driver: the entry on arrays of the lengths above, every element checked
// against what the driver computes, as the test does; exit status 1 on a difference.
std::string driver_source(std::int64_t n, std::int64_t m) {
    std::ostringstream s;
    s << "#include <cstdint>\n#include <cstdio>\n#include <vector>\n"
         "extern \"C\" void kernels(double*, double*, double*, double*, double*, double*, double*, double*,\n"
         "                        double*, double*, double*, double*, std::int64_t, std::int64_t, "
         "std::int64_t,\n"
         "                        double);\n"
         "int main() {\n"
         "    const std::int64_t N = "
      << n << ", M = " << m << ", R = " << kRow << ", S = " << kSaxpy << ", T = " << kTile * kStaged
      << ";\n"
         "    const double a = 1.5;\n"
         "    const std::size_t sizes[12] = {std::size_t(N > S ? N : S), std::size_t(S), std::size_t(N * "
         "M),\n"
         "        std::size_t(N * R), std::size_t(N * N), std::size_t(N + 1), std::size_t(N + 1),\n"
         "        std::size_t(N + 1), std::size_t(N + 1), std::size_t(T), std::size_t(T), std::size_t(T)};\n"
         "    std::vector<std::vector<double>> v(12);\n"
         "    for (int k = 0; k < 12; ++k) {\n"
         "        v[k].resize(sizes[k]);\n"
         "        for (std::size_t i = 0; i < sizes[k]; ++i)\n"
         "            v[k][i] = k == 0 ? 0.5 * double(i % 37) - 4.0 : k == 9 ? 0.25 * double(i) - 3.0 : -1.0 "
         "- k;\n"
         "    }\n"
         "    std::vector<std::vector<double>> e = v;\n"
         "    const std::vector<double>& X = v[0];\n"
         "    for (std::int64_t i = 0; i < S; ++i) e[1][i] = a * X[i] + e[1][i];\n"
         "    for (std::int64_t i = 0; i < N; ++i) {\n"
         "        for (std::int64_t j = 0; j < M; ++j) e[2][M * i + j] = X[i] * X[j];\n"
         "        for (std::int64_t j = 0; j < R; ++j) e[3][R * i + j] = X[j] + a;\n"
         "        for (std::int64_t k = 0; k < N; ++k) e[4][N * i + k] = X[i] - X[k];\n"
         "        e[7][i] = X[i] * X[i] + a;\n"
         "        e[8][i] = e[8][i] * a;\n"
         "    }\n"
         "    for (std::int64_t i = 5; i < N; i += 2) e[6][i] = X[i] * a;\n"
         "    for (std::int64_t s = 0; s < "
      << kStaged
      << "; ++s)\n"
         "        for (std::int64_t c = 0; c < 4; ++c) {\n"
         "            e[10][4 * s + c] = v[9][4 * s + c] * a;\n"
         "            e[11][4 * s + c] = v[9][c] + a;\n"
         "        }\n"
         "    kernels(v[0].data(), v[1].data(), v[2].data(), v[3].data(), v[4].data(), v[5].data(), "
         "v[6].data(),\n"
         "            v[7].data(), v[8].data(), v[9].data(), v[10].data(), v[11].data(), N, M, 0, a);\n"
         "    for (int k = 0; k < 12; ++k)\n"
         "        for (std::size_t i = 0; i < sizes[k]; ++i)\n"
         "            if (v[k][i] != e[k][i]) {\n"
         "                std::printf(\"array %d element %zu: %g, expected %g\\n\", k, i, v[k][i], "
         "e[k][i]);\n"
         "                return 1;\n"
         "            }\n"
         "    return 0;\n"
         "}\n";
    return s.str();
}

TEST(KernelMapEndToEnd, EveryCaseMatchesTheHostOnTheEmulationAndUnderTheSanitizer) {
    KREL_REQUIRE_GENERATED_CODE();
    KREL_REQUIRE_UNSANITIZED_RUNTIME();
    register_kernel_dispatchers();
    for (const Runtime& runtime : runtimes()) {
        SCOPED_TRACE(runtime.value);
        std::unique_ptr<StructuredKREL> function = kernels(runtime);
        if (HasFailure()) {
            return;
        }
        function->validate();
        const vexo::compile::testing::TempDir dir;
        const fs::path plain = dir.path() / "plain";
        const fs::path sanitized = dir.path() / "sanitized";
        fs::create_directories(plain);
        fs::create_directories(sanitized);
        const krel::testing::GeneratedSources sources =
            krel::testing::write_program_sources(*function, plain, "kernels");
        ASSERT_EQ(sources.kernels.size(), 9u);

        const krel::testing::LoadedLibrary library(krel::testing::build_emulated_library(sources, "kernels"));
        // N not a multiple of any block, N below the strided map's start, and a single row.
        for (const auto& [n, m] : {std::pair<std::int64_t, std::int64_t>{37, 13}, {3, 1}, {1, 40}}) {
            SCOPED_TRACE("N = " + std::to_string(n) + ", M = " + std::to_string(m));
            Inputs in = inputs(n, m);
            const std::vector<std::vector<double>> want = expected(in);
            krel_gpu_emulation_reset();
            run(library, in);
            for (std::size_t k = 0; k < kArrays.size(); ++k) {
                EXPECT_EQ(in.arrays[k], want[k]) << kArrays[k];
            }
            // Every thread of the local's kernel allocates once and frees once, past the end too.
            EXPECT_EQ(krel_gpu_emulation_calls("deviceMalloc"), krel_gpu_emulation_calls("deviceFree"));
            EXPECT_GE(krel_gpu_emulation_calls("deviceMalloc"), n);
            const char* launches = runtime.value == "CUDA" ? "cudaLaunchKernel" : "hipLaunchKernel";
            // A kernel whose map has no iteration is not launched: the map over z (0 here) never is, and the
            // strided map from 5 is not at N <= 5.
            EXPECT_EQ(krel_gpu_emulation_calls(launches), 9 - 1 - (n <= 5 ? 1 : 0));
            EXPECT_EQ(krel_gpu_emulation_live_allocations(), 0);
            EXPECT_EQ(krel_gpu_emulation_live_device_allocations(), 0);
        }

        // The sanitized build of the same sources, called from a sanitized driver.
        krel::testing::GeneratedSources copy = sources;
        const auto relocate = [&](const fs::path& file) {
            const fs::path target = sanitized / file.filename();
            fs::copy_file(file, target);
            return target;
        };
        copy.header = relocate(sources.header);
        copy.main = relocate(sources.main);
        for (fs::path& file : copy.kernels) {
            file = relocate(file);
        }
        const fs::path sanitized_library =
            krel::testing::build_emulated_library(copy, "kernels", sanitized_library_options());
        run_sanitized_driver(sanitized, driver_source(37, 13), {sanitized_library}, {"-pthread"});
    }
}

// The unchanged sources through the device compilers, once each: nvcc and hipcc each take the host file
// and every kernel file in one translation unit.
TEST(KernelMapDeviceCompile, NvccAndHipccTakeTheGeneratedSources) {
    KREL_REQUIRE_GENERATED_CODE();
    register_kernel_dispatchers();
    for (const Runtime& runtime : runtimes()) {
        SCOPED_TRACE(runtime.value);
        std::unique_ptr<StructuredKREL> function = kernels(runtime);
        const vexo::compile::testing::TempDir dir;
        device_compile_sources(
            runtime, krel::testing::write_program_sources(*function, dir.path(), "kernels"), dir.path());
    }
}

}  // namespace
}  // namespace krel::codegen::testing::kernel_map_end_to_end
