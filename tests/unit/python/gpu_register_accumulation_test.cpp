// Matrix products on the GPU roads, as schedule("cuda") and schedule("rocm") make them as built and after
// expand, simplify and normalize (the README's order), run on the kernel emulation and compared bit for bit
// with the host's fold in the program's order: C += A B (the sum starts from C's own value) and D = A B
// (from the 0 the program stores first), at sizes of one element, of a few, of a whole block and off every
// block, with NaN and infinities in the operands, and with no k at all (C and D keep what they had, or
// the 0). On both roads each thread keeps its element of C in a local through the k loop (a For as built,
// a sequential reduction after normalize): one load and one store of C per thread where the loop runs,
// none where it runs no time. The library is built at -O0
// so that the counters see what the generated code asks of memory, not what the compiler made of it.
// One library per target and order; the same sources pass nvcc and hipcc.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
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

namespace krel::python::gpu_register_accumulation {
namespace {

namespace scf = structured_control_flow;
namespace sym = symbolic;
using data_flow::TaskletCode;
using krel::testing::add_computation;

const types::Scalar kIndex(types::PrimitiveType::Int64);
const types::Scalar kReal(types::PrimitiveType::Double);
const types::Pointer kReals{kReal};

scf::Sequence& loop(builder::StructuredKRELBuilder& b, scf::Sequence& parent, const std::string& var,
                    const std::string& end, bool map) {
    b.add_container(var, kIndex);
    const sym::Symbol v = sym::symbol(var);
    const sym::Condition condition = sym::Lt(v, sym::symbol(end));
    if (map) {
        return b
            .add_map(parent, v, condition, sym::zero(), sym::add(v, sym::one()),
                     scf::ScheduleType_Sequential::create())
            .root();
    }
    return b.add_for(parent, v, condition, sym::zero(), sym::add(v, sym::one())).root();
}

// products(n, m, K, A, B, C, D): A is n x K, B K x m, C and D n x m, row-major;
//   map i < n, map j < m, for k < K: C[i*m + j] = A[i*K + k] * B[k*m + j] + C[i*m + j]
//   map p < n, map q < m: D[p*m + q] = 0; for l < K: D[p*m + q] = A[p*K + l] * B[l*m + q] + D[p*m + q]
std::unique_ptr<PyStructuredKREL> products() {
    builder::StructuredKRELBuilder b("products", FunctionType_CPU);
    for (const char* size : {"n", "m", "K"}) {
        b.add_container(size, kIndex, true);
    }
    for (const char* array : {"A", "B", "C", "D"}) {
        b.add_container(array, kReals, true);
    }
    scf::Sequence& root = b.subject().root();
    scf::Sequence& into_c = loop(b, loop(b, loop(b, root, "i", "n", true), "j", "m", true), "k", "K", false);
    add_computation(b, into_c, TaskletCode::fp_fma, "C", "i*m + j",
                    {{"A", "i*K + k"}, {"B", "k*m + j"}, {"C", "i*m + j"}});
    scf::Sequence& cell = loop(b, loop(b, root, "p", "n", true), "q", "m", true);
    scf::Block& zero = b.add_block(cell);
    data_flow::Tasklet& store = b.add_tasklet(zero, TaskletCode::assign, "out", {"in0"});
    b.add_computational_memlet(zero, b.add_constant(zero, "0.0", kReal), store, "in0", {});
    b.add_computational_memlet(zero, store, "out", b.add_access(zero, "D"),
                               krel::testing::single_index("p*m + q"));
    add_computation(b, loop(b, cell, "l", "K", false), TaskletCode::fp_fma, "D", "p*m + q",
                    {{"A", "p*K + l"}, {"B", "l*m + q"}, {"D", "p*m + q"}});
    return std::make_unique<PyStructuredKREL>(b.move());
}

std::unique_ptr<PyStructuredKREL> scheduled(const char* target, bool readme) {
    std::unique_ptr<PyStructuredKREL> program = products();
    if (readme) {
        program->expand();
        program->simplify();
        program->normalize();
    }
    program->schedule(target, "", false);
    program->validate();
    return program;
}

struct Size {
    std::int64_t n, m, k;
};

// One element, a few, a whole block of 64 x 4 and a warp of 64 along j, sizes off every block, no k.
const std::vector<Size> kSizes{{1, 1, 1}, {3, 3, 3}, {64, 64, 64}, {37, 70, 45}, {5, 4, 0}};

// Values of every sign with a NaN in A's second row and an infinity in B's first row, times 0 in places
// (so inf * 0 gives NaN), where the sizes reach them.
std::vector<double> values(std::size_t length, int seed, bool special) {
    std::vector<double> v(length);
    for (std::size_t e = 0; e < length; ++e) {
        v[e] = 0.25 * static_cast<double>((static_cast<int>(e) * 7 + seed) % 11) - 1.0;
    }
    if (special && length > 4) {
        v[length / 2] = seed % 2 == 0 ? std::numeric_limits<double>::quiet_NaN()
                                      : std::numeric_limits<double>::infinity();
        v[length / 3] = -std::numeric_limits<double>::infinity();
    }
    return v;
}

bool same(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || a == b;
}

// The host's fold, k in order, each step one product and one sum as the tasklet writes them.
void host_products(const Size& s, const std::vector<double>& a, const std::vector<double>& b,
                   std::vector<double>& c, std::vector<double>& d) {
    for (std::int64_t i = 0; i < s.n; ++i) {
        for (std::int64_t j = 0; j < s.m; ++j) {
            double& into_c = c[static_cast<std::size_t>(i * s.m + j)];
            double& into_d = d[static_cast<std::size_t>(i * s.m + j)];
            into_d = 0.0;
            for (std::int64_t k = 0; k < s.k; ++k) {
                const double product =
                    a[static_cast<std::size_t>(i * s.k + k)] * b[static_cast<std::size_t>(k * s.m + j)];
                into_c = product + into_c;
                into_d = product + into_d;
            }
        }
    }
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

using Entry = void(std::int64_t, std::int64_t, std::int64_t, double*, double*, double*, double*);

TEST(GpuRegisterAccumulation, MatrixProductsMatchTheHostBitForBitAndNormalizedOnesStoreOncePerThread) {
    KREL_REQUIRE_GENERATED_CODE();
    KREL_REQUIRE_UNSANITIZED_RUNTIME();
    fill_plugin_registries();
    for (const char* target : {"cuda", "rocm"}) {
        const long warp = std::string(target) == "rocm" ? 64 : 32;
        for (const bool readme : {false, true}) {
            SCOPED_TRACE(std::string(target) + (readme ? " in the README's order" : " as built"));
            const vexo::compile::testing::TempDir dir;
            std::unique_ptr<PyStructuredKREL> program = scheduled(target, readme);
            const krel::testing::GeneratedSources sources =
                krel::testing::write_program_sources(program->krel(), dir.path(), "products");
            std::string kernels;
            for (const std::filesystem::path& kernel : sources.kernels) {
                kernels += read_file(kernel);
            }
            EXPECT_NE(kernels.find("__tavio_register_"), std::string::npos) << kernels;
            const krel::testing::LoadedLibrary library(
                krel::testing::build_emulated_library(sources, "products", {"-O0"}));
            for (const Size& s : kSizes) {
                SCOPED_TRACE("n " + std::to_string(s.n) + ", m " + std::to_string(s.m) + ", K " +
                             std::to_string(s.k));
                const auto cells = static_cast<std::size_t>(s.n * s.m);
                std::vector<double> a = values(static_cast<std::size_t>(s.n * s.k), 1, true);
                std::vector<double> b = values(static_cast<std::size_t>(s.k * s.m), 2, true);
                std::vector<double> c = values(cells, 3, false);
                std::vector<double> d = values(cells, 4, true);
                std::vector<double> want_c = c, want_d = d;
                host_products(s, a, b, want_c, want_d);
                krel_gpu_emulation_reset();
                library.entry<Entry>("products")(s.n, s.m, s.k, a.data(), b.data(), c.data(), d.data());
                for (std::size_t e = 0; e < cells; ++e) {
                    ASSERT_TRUE(same(c[e], want_c[e])) << "C[" << e << "] " << c[e] << " vs " << want_c[e];
                    ASSERT_TRUE(same(d[e], want_d[e])) << "D[" << e << "] " << d[e] << " vs " << want_d[e];
                }
                // The first launch is C's product: every warp of 64 x 64 threads loads its C once and stores
                // it once, beside the K loads of A and of B; with no k it neither reads nor writes C.
                // After normalize D's 0 comes from a kernel of its own (launch 1), its product is launch 2.
                if (s.n == 64) {
                    EXPECT_EQ(krel_gpu_emulation_launch_count(0, "warp_stores"), 64 * 64 / warp);
                    EXPECT_EQ(krel_gpu_emulation_launch_count(0, "warp_loads"),
                              64 * 64 / warp * (2 * 64 + 1));
                    if (readme) {
                        EXPECT_EQ(krel_gpu_emulation_launch_count(2, "warp_stores"), 64 * 64 / warp);
                    }
                }
                if (s.k == 0) {
                    EXPECT_EQ(krel_gpu_emulation_launch_count(0, "warp_loads"), 0);
                    EXPECT_EQ(krel_gpu_emulation_launch_count(0, "warp_stores"), 0);
                }
            }
        }
    }
}

TEST(GpuRegisterAccumulation, DeviceCompileTheProductsPassNvccAndHipcc) {
    KREL_REQUIRE_GENERATED_CODE();
    fill_plugin_registries();
    scheduled_device_compile::device_compile_scheduled(
        [] {
            std::unique_ptr<PyStructuredKREL> program = products();
            program->expand();
            program->simplify();
            program->normalize();
            return program;
        },
        "products");
}

}  // namespace
}  // namespace krel::python::gpu_register_accumulation
