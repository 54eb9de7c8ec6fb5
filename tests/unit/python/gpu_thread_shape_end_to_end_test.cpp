// The launch shapes and the memory traffic of scheduled kernels, as schedule("cuda") and schedule("rocm")
// make them and the kernel emulation counts them: each nest of one program is one kernel, run on the host's
// arrays and compared with the host's result, and each launch's block and grid and its warp-wide loads and
// stores with the 128-byte segments they touch are what the nest's accesses give when the index that walks
// contiguous memory runs on the warp's lanes (32 for CUDA, 64 for ROCm; 32 doubles take two segments). One
// library per target holds every nest; the same sources pass nvcc and hipcc.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../codegen/dispatch_fixture.h"
#include "../codegen/generated_code.h"
#include "../compile/compile_fixture.h"
#include "krel/builder/structured_krel_builder.h"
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
#include "scheduled_device_compile.h"

namespace krel::python::gpu_thread_shape_end_to_end {
namespace {

namespace scf = structured_control_flow;
namespace sym = symbolic;
using data_flow::TaskletCode;
using krel::testing::add_computation;
using Arrays = std::vector<std::vector<double>>;

const types::Scalar kIndex(types::PrimitiveType::Int64);
const types::Pointer kReals{types::Scalar(types::PrimitiveType::Double)};

scf::Sequence& map(builder::StructuredKRELBuilder& b, scf::Sequence& parent, const std::string& var,
                   std::int64_t end) {
    b.add_container(var, kIndex);
    return b
        .add_map(parent, sym::symbol(var), sym::Lt(sym::symbol(var), sym::integer(end)), sym::zero(),
                 sym::add(sym::symbol(var), sym::one()), scf::ScheduleType_Sequential::create())
        .root();
}

// out[at] = in[at] over map `outer` < n, map `inner` < m.
void copied(builder::StructuredKRELBuilder& b, scf::Sequence& root, const std::string& in,
            const std::string& out, const std::array<std::string, 2>& loops, std::int64_t n, std::int64_t m,
            const std::string& at) {
    add_computation(b, map(b, map(b, root, loops[0], n), loops[1], m), TaskletCode::assign, out, at,
                    {{in, at}});
}

void copy_host(Arrays& v) {
    v[1] = v[0];
}

// What one launch ran: grid and block, then the warp loads and their segments, the warp stores and theirs.
struct Launch {
    std::array<unsigned long, 6> shape;
    std::array<long, 4> traffic;
};

struct Nest {
    const char* name;
    // The nest's arrays and their lengths, in argument order.
    std::vector<std::pair<std::string, std::int64_t>> arrays;
    std::function<void(builder::StructuredKRELBuilder&, scf::Sequence&)> build;
    // The host's result on the nest's arrays.
    std::function<void(Arrays&)> host;
    Launch cuda, rocm;
};

// Rows of 64 doubles start on 512-byte boundaries, so a warp over 32 (64) of them takes 2 (4) segments.
const std::vector<Nest>& nests() {
    static const std::vector<Nest> all{
        // map i < 8, map j < 64: j walks the rows and goes on x, eight rows of two (one) warps.
        {"rows",
         {{"A1", 512}, {"B1", 512}},
         [](auto& b, auto& root) {
             copied(b, root, "A1", "B1", {"i1", "j1"}, 8, 64, "i1*64 + j1");
         },
         copy_host,
         {{1, 2, 1, 64, 4, 1}, {16, 32, 16, 32}},
         {{1, 2, 1, 64, 4, 1}, {8, 32, 8, 32}}},
        // map p < 64, map q < 8 over columns: p walks them and stays on x.
        {"columns",
         {{"A2", 512}, {"B2", 512}},
         [](auto& b, auto& root) {
             copied(b, root, "A2", "B2", {"p2", "q2"}, 64, 8, "q2*64 + p2");
         },
         copy_host,
         {{1, 2, 1, 64, 4, 1}, {16, 32, 16, 32}},
         {{1, 2, 1, 64, 4, 1}, {8, 32, 8, 32}}},
        // C[i, j] += F[i, k] G[k, j] for k < 8: F is one element a warp, G rows; C (restrict, as every
        // kernel argument) stays in a register over k, loaded and stored once, as a device compiler keeps it.
        {"product",
         {{"C3", 512}, {"F3", 64}, {"G3", 512}},
         [](auto& b, auto& root) {
             b.add_container("k3", kIndex);
             scf::Sequence& cell = map(b, map(b, root, "i3", 8), "j3", 64);
             scf::Sequence& sum =
                 b.add_for(cell, sym::symbol("k3"), sym::Lt(sym::symbol("k3"), sym::integer(8)), sym::zero(),
                           sym::add(sym::symbol("k3"), sym::one()))
                     .root();
             add_computation(b, sum, TaskletCode::fp_fma, "C3", "i3*64 + j3",
                             {{"F3", "i3*8 + k3"}, {"G3", "k3*64 + j3"}, {"C3", "i3*64 + j3"}});
         },
         [](Arrays& v) {
             for (std::size_t i = 0; i < 8; ++i) {
                 for (std::size_t j = 0; j < 64; ++j) {
                     for (std::size_t k = 0; k < 8; ++k) {
                         v[0][i * 64 + j] = v[1][i * 8 + k] * v[2][k * 64 + j] + v[0][i * 64 + j];
                     }
                 }
             }
         },
         {{1, 2, 1, 64, 4, 1}, {272, 416, 16, 32}},
         {{1, 2, 1, 64, 4, 1}, {136, 352, 8, 32}}},
        // Two rows of 256 summed: the reduction takes x and the block's threads, the rows y; one block
        // along x, whose threads stride over the row and combine before one atomic per row, which the
        // counters leave out.
        {"two long rows",
         {{"X4", 512}, {"r4", 2}},
         [](auto& b, auto& root) {
             b.add_container("q4", kIndex);
             scf::Sequence& row = map(b, root, "p4", 2);
             scf::Sequence& sum =
                 b.add_reduce(row, sym::symbol("q4"), sym::Lt(sym::symbol("q4"), sym::integer(256)),
                              sym::zero(), sym::add(sym::symbol("q4"), sym::one()),
                              {{scf::ReductionOperation_Add, "r4"}}, scf::ScheduleType_Sequential::create())
                     .root();
             add_computation(b, sum, TaskletCode::fp_add, "r4", "p4", {{"r4", "p4"}, {"X4", "p4*256 + q4"}});
         },
         [](Arrays& v) {
             for (std::size_t p = 0; p < 2; ++p) {
                 for (std::size_t q = 0; q < 256; ++q) {
                     v[1][p] += v[0][p * 256 + q];
                 }
             }
         },
         {{1, 1, 1, 128, 2, 1}, {16, 32, 0, 0}},
         {{1, 1, 1, 128, 2, 1}, {8, 32, 0, 0}}},
        // 1000 elements in blocks of 128: the last block's last warp holds 8 (40) of them.
        {"one dimension",
         {{"A5", 1000}, {"B5", 1000}},
         [](auto& b, auto& root) {
             add_computation(b, map(b, root, "i5", 1000), TaskletCode::assign, "B5", "i5", {{"A5", "i5"}});
         },
         copy_host,
         {{8, 1, 1, 128, 1, 1}, {32, 63, 32, 63}},
         {{8, 1, 1, 128, 1, 1}, {16, 63, 16, 63}}},
        // Rows of four: too short for a warp, i stays on x and each lane takes a segment of its own every
        // four doubles.
        {"rows of four",
         {{"A6", 1024}, {"B6", 1024}},
         [](auto& b, auto& root) {
             copied(b, root, "A6", "B6", {"i6", "j6"}, 256, 4, "i6*4 + j6");
         },
         copy_host,
         {{4, 1, 1, 64, 4, 1}, {32, 256, 32, 256}},
         {{4, 1, 1, 64, 4, 1}, {16, 256, 16, 256}}},
        // One step of a 3-D Jacobi sweep over the interior of a 16 x 16 x 16 grid: i and j merge into the
        // 196 rows on y, k walks each row's 14 interior points on x, and every warp access of a row (its
        // neighbours in i, j or k included) stays within the row's 128 bytes: one segment. B7's point, read
        // back after its first store, stays in a register as C3's does.
        {"3-D stencil",
         {{"A7", 4096}, {"B7", 4096}},
         [](auto& b, auto& root) {
             scf::Sequence& point = map(b, map(b, map(b, root, "i7", 14), "j7", 14), "k7", 14);
             const std::string at = "(i7 + 1)*256 + (j7 + 1)*16 + k7 + 1";
             add_computation(
                 b, point, TaskletCode::fp_add, "B7", at,
                 {{"A7", "i7*256 + (j7 + 1)*16 + k7 + 1"}, {"A7", "(i7 + 1)*256 + (j7 + 1)*16 + k7 + 2"}});
             add_computation(b, point, TaskletCode::fp_add, "B7", at,
                             {{"B7", at}, {"A7", "(i7 + 1)*256 + j7*16 + k7 + 1"}});
         },
         [](Arrays& v) {
             for (std::size_t i = 1; i < 15; ++i) {
                 for (std::size_t j = 1; j < 15; ++j) {
                     for (std::size_t k = 1; k < 15; ++k) {
                         const std::size_t at = i * 256 + j * 16 + k;
                         v[1][at] = v[0][at - 256] + v[0][at + 1] + v[0][at - 16];
                     }
                 }
             }
         },
         {{1, 25, 1, 32, 8, 1}, {588, 588, 392, 392}},
         {{1, 49, 1, 64, 4, 1}, {588, 588, 392, 392}}},
        // A layer norm's last step, Y[i, j] = X[i, j] * r[i] + m[i] over 8 rows of 64: the row's scale and
        // mean are one address for a warp along j, which goes on x with the rows' elements.
        {"normalized rows",
         {{"X8", 512}, {"r8", 8}, {"m8", 8}, {"Y8", 512}},
         [](auto& b, auto& root) {
             add_computation(b, map(b, map(b, root, "i8", 8), "j8", 64), TaskletCode::fp_fma, "Y8",
                             "i8*64 + j8", {{"X8", "i8*64 + j8"}, {"r8", "i8"}, {"m8", "i8"}});
         },
         [](Arrays& v) {
             for (std::size_t i = 0; i < 8; ++i) {
                 for (std::size_t j = 0; j < 64; ++j) {
                     v[3][i * 64 + j] = v[0][i * 64 + j] * v[1][i] + v[2][i];
                 }
             }
         },
         {{1, 2, 1, 64, 4, 1}, {48, 64, 16, 32}},
         {{1, 2, 1, 64, 4, 1}, {24, 48, 8, 32}}},
    };
    return all;
}

std::unique_ptr<PyStructuredKREL> program() {
    builder::StructuredKRELBuilder b("shapes", FunctionType_CPU);
    for (const Nest& nest : nests()) {
        for (const auto& [name, length] : nest.arrays) {
            b.add_container(name, kReals, true);
        }
    }
    for (const Nest& nest : nests()) {
        nest.build(b, b.subject().root());
    }
    return std::make_unique<PyStructuredKREL>(b.move());
}

// Each nest's arrays, of small integers and halves: every sum is exact in any order.
std::vector<Arrays> inputs() {
    std::vector<Arrays> all;
    std::size_t seed = 0;
    for (const Nest& nest : nests()) {
        Arrays arrays;
        for (const auto& [name, length] : nest.arrays) {
            std::vector<double> values(static_cast<std::size_t>(length));
            for (double& value : values) {
                value = 0.5 * static_cast<double>((seed++ * 7) % 13) - 3.0;
            }
            arrays.push_back(std::move(values));
        }
        all.push_back(std::move(arrays));
    }
    return all;
}

template <std::size_t> using Real = double*;

template <std::size_t... I>
void call(const krel::testing::LoadedLibrary& library, const std::vector<double*>& p,
          std::index_sequence<I...>) {
    library.entry<void(Real<I>...)>("shapes")(p[I]...);
}

constexpr std::size_t kArguments = 19;

struct Target {
    const char* name;
    bool is_rocm;
};

TEST(GpuThreadShapeEndToEnd, KernelsPutTheContiguousIndexOnTheLanesAndMatchTheHost) {
    KREL_REQUIRE_GENERATED_CODE();
    KREL_REQUIRE_UNSANITIZED_RUNTIME();
    fill_plugin_registries();
    for (const Target& target : {Target{"cuda", false}, Target{"rocm", true}}) {
        SCOPED_TRACE(target.name);
        const vexo::compile::testing::TempDir dir;
        std::unique_ptr<PyStructuredKREL> scheduled = program();
        scheduled->schedule(target.name, "", false);
        scheduled->validate();
        const krel::testing::GeneratedSources sources =
            krel::testing::write_program_sources(scheduled->krel(), dir.path(), "shapes");
        ASSERT_EQ(sources.kernels.size(), nests().size());
        const krel::testing::LoadedLibrary library(krel::testing::build_emulated_library(sources, "shapes"));
        std::vector<Arrays> arrays = inputs();
        std::vector<double*> pointers;
        for (Arrays& nest : arrays) {
            for (std::vector<double>& array : nest) {
                pointers.push_back(array.data());
            }
        }
        ASSERT_EQ(pointers.size(), kArguments);
        std::vector<Arrays> want = inputs();
        krel_gpu_emulation_reset();
        call(library, pointers, std::make_index_sequence<kArguments>());
        for (std::size_t n = 0; n < nests().size(); ++n) {
            const Nest& nest = nests()[n];
            SCOPED_TRACE(nest.name);
            nest.host(want[n]);
            EXPECT_EQ(arrays[n], want[n]);
            const Launch& expected = target.is_rocm ? nest.rocm : nest.cuda;
            unsigned long shape[7] = {};
            ASSERT_EQ(krel_gpu_emulation_launch_shape(static_cast<long>(n), shape), 1);
            EXPECT_EQ(
                (std::array<unsigned long, 6>{shape[0], shape[1], shape[2], shape[3], shape[4], shape[5]}),
                expected.shape);
            std::array<long, 4> traffic{};
            const std::array<const char*, 4> counters{"warp_loads", "load_segments", "warp_stores",
                                                      "store_segments"};
            for (std::size_t c = 0; c < counters.size(); ++c) {
                traffic[c] = krel_gpu_emulation_launch_count(static_cast<long>(n), counters[c]);
            }
            EXPECT_EQ(traffic, expected.traffic);
        }
    }
}

// The same sources through the device compilers, once each.
TEST(GpuThreadShapeEndToEnd, DeviceCompileTheShapedKernelsPassNvccAndHipcc) {
    KREL_REQUIRE_GENERATED_CODE();
    fill_plugin_registries();
    scheduled_device_compile::device_compile_scheduled(program, "shapes");
}

}  // namespace
}  // namespace krel::python::gpu_thread_shape_end_to_end
