// DOT and GEMM nodes run end to end on the Tenstorrent stand-in: one program holds a DOT on host vectors,
// a DOT on device buffers that offloading nodes filled, a GEMM whose alpha and beta come from containers
// and a GEMM with the constants 1.0 and 0.0; it is generated with the two dispatchers and the device
// close switch set, built against the stand-in, its data-movement kernels built into one kernel library,
// and its compute kernels run as the stand-in's models. Every result is compared with a double-precision
// loop; the fake device shows one transfer per operand and one result read per node.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "../codegen/dispatch_fixture.h"
#include "krel/library_nodes/blas/dot_node.h"
#include "krel/library_nodes/blas/gemm_node.h"
#include "krel/library_nodes/registration.h"
#include "krel/targets/tenstorrent/blas/tt_dot_dispatcher.h"
#include "krel/targets/tenstorrent/blas/tt_gemm_dispatcher.h"
#include "krel/targets/tenstorrent/tenstorrent_vocabulary.h"
#include "tenstorrent_fixture.h"
#include "tt-standin/compute_models.hpp"
#include "tt-standin/fake_device.hpp"

namespace krel::tenstorrent::testing::blas_run {
namespace {

using math::blas::BLAS_Layout;
using math::blas::BLAS_Precision;
using math::blas::BLAS_Transpose;
using math::blas::DotNode;
using math::blas::GEMMNode;

// Type of the containers that hold device buffers: a C++ shared pointer to a Metalium Buffer, with
// Tenstorrent DRAM as its storage, so generated host code can keep the buffer in an ordinary
// variable.
const types::Structure kDramBuffer(StorageType_Tenstorrent_DRAM, 8, "",
                                   "std::shared_ptr<tt::tt_metal::Buffer>");

// Containers added with true become arguments of the generated function, in the order of these
// calls. Entry below spells out the same order by hand, so adding, removing or moving an argument
// here means changing Entry and the call in the test as well.
void build_program(builder::StructuredKRELBuilder& b) {
    b.add_container("n", kInt64, true);
    for (const char* name : {"X", "Y", "R"}) {
        b.add_container(name, kFloatPointer, true);
    }
    for (const char* name : {"M", "N", "K", "LDA", "LDB", "LDC"}) {
        b.add_container(name, kInt64, true);
    }
    b.add_container("alpha", kFloat, true);
    b.add_container("beta", kFloat, true);
    for (const char* name : {"A", "B", "C1", "C2"}) {
        b.add_container(name, kFloatPointer, true);
    }
    // Added without the argument flag, so these two stay local to the generated function and do
    // not appear in Entry.
    b.add_container("_tt_X", kDramBuffer);
    b.add_container("_tt_Y", kDramBuffer);
    auto& root = b.subject().root();
    // Each node allocates its buffer and copies 4*n bytes into it, four per float, in pages of
    // 4096 bytes. A page thus holds 1024 floats, which the expected write counts in the test rely
    // on. These blocks come before the DOT blocks because the second DOT takes the filled buffers
    // as its operands.
    for (const char* name : {"X", "Y"}) {
        add_wired(b, b.add_block(root), offloading::DataTransferDirection::H2D,
                  offloading::BufferLifecycle::ALLOC, "4*n", "4096", name, std::string("_tt_") + name);
    }
    // Adds a DOT in a block of its own. The operands are given by container name, so the same
    // lambda serves host vectors and device buffers; slot is the element of R that takes the
    // result, which keeps the two DOTs from overwriting each other.
    const auto add_dot = [&](const std::string& x, const std::string& y, long slot) {
        auto& block = b.add_block(root);
        auto& dot =
            b.add_library_node<DotNode>(block, DebugInfo(), ImplementationType_Tenstorrent_WithTransfers,
                                        BLAS_Precision::s, symbolic::symbol("n"));
        b.add_computational_memlet(block, b.add_access(block, x), dot, "__x", {}, kFloatPointer);
        b.add_computational_memlet(block, b.add_access(block, y), dot, "__y", {}, kFloatPointer);
        b.add_computational_memlet(block, dot, "__out", b.add_access(block, "R"), {symbolic::integer(slot)},
                                   kFloatPointer);
    };
    add_dot("X", "Y", 0);
    add_dot("_tt_X", "_tt_Y", 1);
    // With constants set, alpha and beta are literals known when code is generated; otherwise they
    // are read from arguments at run time. Both forms compute on the same A and B but write to
    // different C arrays, so one call of the program tests both.
    const auto add_gemm = [&](const std::string& c, bool constants) {
        auto& block = b.add_block(root);
        // The cast gives both arms of the conditional the type AccessNode, so the reference binds
        // to the node in the block and not to a copy.
        data_flow::AccessNode& alpha =
            constants ? static_cast<data_flow::AccessNode&>(b.add_constant(block, "1.0", kFloat))
                      : b.add_access(block, "alpha");
        data_flow::AccessNode& beta =
            constants ? static_cast<data_flow::AccessNode&>(b.add_constant(block, "0.0", kFloat))
                      : b.add_access(block, "beta");
        using symbolic::symbol;
        math::blas::add_gemm_node(b, block, "A", "B", c, alpha, beta, BLAS_Precision::s,
                                  BLAS_Layout::RowMajor, BLAS_Transpose::NoTrans, BLAS_Transpose::NoTrans,
                                  symbol("M"), symbol("N"), symbol("K"), symbol("LDA"), symbol("LDB"),
                                  symbol("LDC"), kFloatPointer, kFloat, DebugInfo(),
                                  ImplementationType_Tenstorrent_WithTransfers);
    };
    add_gemm("C1", false);
    add_gemm("C2", true);
    b.subject().validate();
}

using Entry = void(std::int64_t, float*, float*, float*, std::int64_t, std::int64_t, std::int64_t,
                   std::int64_t, std::int64_t, std::int64_t, float, float, float*, float*, float*, float*);

// Repeatable test data: multiples of 0.25 from -2 to 2, with a period of 17 in i. For i = 0 and
// seed 1 the remainder is 11, so the result is (11 - 8) * 0.25 = 0.75. The cast to int comes
// before the subtraction because an unsigned 3 - 8 would wrap round instead of giving -5.
float value(std::size_t i, int seed) {
    return static_cast<float>(static_cast<int>((i * 37 + static_cast<std::size_t>(seed) * 11) % 17) - 8) *
           0.25f;
}

// |got - want| within float rounding of a sum whose terms add up to `scale` in magnitude.
void expect_close(float got, double want, double scale, const std::string& what) {
    // The tolerance follows the sum of magnitudes and not the result, since terms of both signs
    // can cancel to nearly zero. The 1e-6 leaves a small margin when scale is 0, as for an empty
    // sum. A NaN in got fails the check, because a comparison with NaN is false; the tests on beta
    // zero depend on that.
    EXPECT_LE(std::fabs(static_cast<double>(got) - want), 1e-4 * scale + 1e-6)
        << what << ": " << got << " vs " << want;
}

// Sizes and leading dimensions count elements. The matrices are row-major and not transposed, so a
// case needs lda >= k, ldb >= n and ldc >= n for its rows not to overlap.
struct GemmCase {
    long m, n, k, lda, ldb, ldc;
    float alpha, beta;
};

class TTBlasRun : public StandinTest {
protected:
    // The dispatchers are registered under the implementation type that build_program gives its
    // nodes; code generation looks them up by library node type and implementation type together,
    // so both must agree. The base class is set up first.
    void SetUp() override {
        StandinTest::SetUp();
        register_offloading_dispatcher();
        codegen::register_library_node_dispatcher<DotNode, blas::DotNodeDispatcher_Tenstorrent>(
            math::blas::LibraryNodeType_DOT, ImplementationType_Tenstorrent_WithTransfers);
        codegen::register_library_node_dispatcher<GEMMNode, blas::GEMMNodeDispatcher_Tenstorrent>(
            math::blas::LibraryNodeType_GEMM, ImplementationType_Tenstorrent_WithTransfers);
    }
};

// The program is generated and built once, then called for seven cases through the same library.
// Launch and transfer records pile up over these calls, so each case measures from its own
// starting point.
TEST_F(TTBlasRun, DotAndGemmMatchADoubleLoop) {
    KREL_REQUIRE_BACKEND_COMPILER();
    vexo::compile::testing::TempDir dir;
    // The generated kernel sources are expected in this directory, and the paths for building
    // kernels and registering models below are formed from it.
    const fs::path device_dir = dir.path() / "device";
    fs::create_directories(device_dir);
    builder::StructuredKRELBuilder program("tt_blas", FunctionType_CPU);
    build_program(program);
    // This switch is a global that code generation reads. It is set back on the normal path and in
    // the handler, since a failed build would otherwise leave it on for later tests in the same
    // process.
    tt_force_close_devices_after_kernel = true;
    fs::path library_path;
    try {
        library_path = codegen::testing::build_library(program.subject(), device_dir, nullptr, nullptr, {},
                                                       configure_for_standin);
    } catch (...) {
        tt_force_close_devices_after_kernel = false;
        throw;
    }
    tt_force_close_devices_after_kernel = false;
    std::vector<fs::path> movement;
    // These names must match the kernel files the two dispatchers write; a renamed kernel shows up
    // here as a source file that cannot be found.
    for (const char* name :
         {"tt_reader_2_tile_streams", "tt_writer_dotcollect", "tt_reader_gemm_simple", "tt_writer_mat"}) {
        movement.push_back(device_dir / (std::string(name) + ".tt.cpp"));
    }
    // Held in a named object outside the loop so that the kernels stay loaded through all calls of
    // the program.
    krel::testing::LoadedLibrary kernels(build_kernel_library(dir.path(), "tt_blas_kernels", movement));
    // The compute kernels run as the stand-in's models; they must compile all the same.
    compile_each_kernel({device_dir / "tt_compute_dot.tt.cpp", device_dir / "tt_compute_gemm_simple.tt.cpp"});
    // A registration ties a model to the path of a kernel source file. Both registrations are
    // named objects, so they last until the test ends; a temporary would be gone before the first
    // call.
    const tt::standin::ComputeModelRegistration dot_model((device_dir / "tt_compute_dot.tt.cpp").string(),
                                                          tt::standin::ComputeModel::Dot);
    const tt::standin::ComputeModelRegistration gemm_model(
        (device_dir / "tt_compute_gemm_simple.tt.cpp").string(), tt::standin::ComputeModel::Gemm);

    // The sizes sit around the 1024 floats of a page: none, a single element, just under a page,
    // exactly one, four pages with 904 left over, and 976 pages with 576 left over.
    const std::vector<std::int64_t> dot_sizes{0, 1, 1000, 1024, 5000, 1000000};
    // Besides exact and ragged multiples of the 32 by 32 tile, the cases include k = 0, where just
    // beta * C remains, and m = 0, where there is no output. A beta of -0.0f must count as zero.
    // The last case has leading dimensions larger than the rows, which leaves padding in all three
    // matrices.
    const std::vector<GemmCase> gemms{
        {1, 1, 1, 1, 1, 1, 1.0f, 0.0f},         {32, 32, 32, 32, 32, 32, 2.5f, -0.0f},
        {100, 64, 50, 50, 64, 64, -1.0f, 1.0f}, {33, 65, 17, 17, 65, 65, 1.0f, 0.5f},
        {5, 7, 0, 1, 7, 7, 2.5f, 0.5f},         {0, 4, 3, 3, 4, 4, 1.0f, 0.5f},
        {33, 65, 17, 20, 67, 70, 2.5f, 0.0f},
    };
    krel::testing::LoadedLibrary library(library_path);
    // The lookup goes by name alone, so the compiler cannot check Entry against the generated
    // function; the name is the one given to the builder.
    auto* entry = library.entry<Entry>("tt_blas");
    // The shorter list starts again when it runs out: case 6 pairs n = 0 with the padded GEMM. The
    // empty DOT and the empty GEMM never meet in one case, so every call has some work to do.
    for (std::size_t c = 0; c < std::max(dot_sizes.size(), gemms.size()); ++c) {
        const std::int64_t n = dot_sizes[c % dot_sizes.size()];
        const GemmCase& g = gemms[c % gemms.size()];
        SCOPED_TRACE("n = " + std::to_string(n) + ", gemm (" + std::to_string(g.m) + ", " +
                     std::to_string(g.n) + ", " + std::to_string(g.k) + "), beta " + std::to_string(g.beta));
        // One element more than n keeps data() usable for n = 0 and reveals a read past the end:
        // at n = 0 a DOT that took the extra pair would give 0.75 * -0.75 = -0.5625 instead of 0.
        std::vector<float> x(static_cast<std::size_t>(n) + 1), y(x.size());
        for (std::size_t i = 0; i < x.size(); ++i) {
            x[i] = value(i, 1);
            y[i] = value(i, 2);
        }
        // Starting from -7 shows that both results are really written, also for n = 0, where each
        // must become 0. The third element belongs to no DOT and must keep its value.
        std::vector<float> r{-7.0f, -7.0f, -7.0f};
        // At least one row is allocated even where m or k is 0, so no pointer comes from an empty
        // vector. The padded case gives 33 * 20 = 660 elements for A, 17 * 67 = 1139 for B and 33
        // * 70 = 2310 for C.
        const std::size_t a_size = static_cast<std::size_t>(std::max(g.m, 1L) * g.lda);
        const std::size_t b_size = static_cast<std::size_t>(std::max(g.k, 1L) * g.ldb);
        const std::size_t c_size = static_cast<std::size_t>(std::max(g.m, 1L) * g.ldc);
        std::vector<float> a(a_size), bm(b_size), c1(c_size), c2(c_size);
        for (std::size_t i = 0; i < a.size(); ++i) {
            a[i] = value(i, 3);
        }
        for (std::size_t i = 0; i < bm.size(); ++i) {
            bm[i] = value(i, 4);
        }
        // Where beta is zero C must not be read: NaN there shows if it is.
        const bool beta_zero = g.beta == 0.0f;
        for (std::size_t i = 0; i < c_size; ++i) {
            c1[i] = beta_zero ? std::numeric_limits<float>::quiet_NaN() : value(i, 5);
            c2[i] = std::numeric_limits<float>::quiet_NaN();
        }
        // The call overwrites C in place, so its old contents are kept both as the input of the
        // beta term and to compare the elements that must not change.
        const std::vector<float> c1_before = c1;
        const std::vector<float> c2_before = c2;
        const std::size_t launches_before = tt::standin::launches().size();
        const std::size_t transfers_before = tt::standin::transfers().size();
        entry(n, x.data(), y.data(), r.data(), g.m, g.n, g.k, g.lda, g.ldb, g.ldc, g.alpha, g.beta, a.data(),
              bm.data(), c1.data(), c2.data());
        // A fault recorded by the fake device ends the test here, before wrong numbers from the
        // same cause fill the output. The next check shows the close switch at work: no device
        // stays open after the call.
        ASSERT_EQ(tt::standin::take_faults(), std::vector<std::string>{});
        EXPECT_EQ(tt::standin::open_device_count(), 0u);

        double dot = 0;
        double dot_scale = 0;
        for (std::int64_t i = 0; i < n; ++i) {
            dot += static_cast<double>(x[static_cast<std::size_t>(i)]) * y[static_cast<std::size_t>(i)];
            dot_scale += std::fabs(static_cast<double>(x[static_cast<std::size_t>(i)]) *
                                   y[static_cast<std::size_t>(i)]);
        }
        expect_close(r[0], dot, dot_scale, "DOT on host vectors");
        expect_close(r[1], dot, dot_scale, "DOT on device buffers");
        EXPECT_EQ(r[2], -7.0f);

        // Walks all of C, padding included. In the padded case ldc is 70 and n is 65, so i = 137
        // is row 1, column 67, and lies outside the result. With m = 0 every element lies outside.
        for (std::size_t i = 0; i < c_size; ++i) {
            const long row = static_cast<long>(i) / g.ldc;
            const long col = static_cast<long>(i) % g.ldc;
            if (row >= g.m || col >= g.n) {
                EXPECT_TRUE(std::isnan(c2[i]) || c2[i] == c2_before[i]) << "C2 outside at " << i;
                // NaN is unequal to itself, so a NaN that stayed in place needs the isnan pair;
                // any other value must be exactly the old one.
                EXPECT_TRUE((std::isnan(c1[i]) && std::isnan(c1_before[i])) || c1[i] == c1_before[i])
                    << "C1 outside at " << i;
                continue;
            }
            // With k = 0 the loop adds nothing and both stay 0, so C2 must be 0 and C1 must be
            // beta times its old value.
            double sum = 0, scale = 0;
            for (long kk = 0; kk < g.k; ++kk) {
                const double term = static_cast<double>(a[static_cast<std::size_t>(row * g.lda + kk)]) *
                                    bm[static_cast<std::size_t>(kk * g.ldb + col)];
                sum += term;
                scale += std::fabs(term);
            }
            expect_close(c2[i], sum, scale, "C2[" + std::to_string(i) + "]");
            double want = g.alpha * sum;
            double want_scale = std::fabs(g.alpha) * scale;
            // The old C1 holds NaN when beta is zero, and 0 * NaN is NaN, so the term has to be
            // left out here and not just multiplied by zero.
            if (!beta_zero) {
                want += static_cast<double>(g.beta) * c1_before[i];
                want_scale += std::fabs(static_cast<double>(g.beta) * c1_before[i]);
            }
            expect_close(c1[i], want, want_scale, "C1[" + std::to_string(i) + "]");
        }

        // One launch per DOT with work and per GEMM with output tiles; the DOT's result read back once.
        const std::vector<tt::standin::LaunchRecord> launches = tt::standin::launches();
        // A GEMM with k = 0 still launches, because it has output to write; m = 0 launches
        // nothing. For n = 0 with the 1 by 1 GEMM the sum is 0 + 2.
        const std::size_t expected = (n > 0 ? 2u : 0u) + (g.m > 0 && g.n > 0 ? 2u : 0u);
        ASSERT_EQ(launches.size() - launches_before, expected);
        std::size_t reads = 0;
        std::size_t writes = 0;
        const std::vector<tt::standin::TransferRecord> transfers = tt::standin::transfers();
        for (std::size_t t = transfers_before; t < transfers.size(); ++t) {
            (transfers[t].direction == tt::standin::TransferRecord::Read ? reads : writes) += 1;
        }
        // The GEMMs write A and B each, C only for the one whose beta is not zero; the DOTs' vectors go
        // through the page-safe copy, one or two transfers each.
        const bool gemm_runs = g.m > 0 && g.n > 0;
        EXPECT_EQ(reads, (n > 0 ? 2u : 0u) + (gemm_runs ? 2u : 0u));
        // A vector that fits in one page or fills its pages exactly takes one write; a partly
        // filled last page takes another. So n = 1000 and n = 1024 give 1, and n = 5000, with 904
        // floats left over, gives 2.
        const std::size_t vector_writes = n == 0 ? 0 : n % 1024 == 0 || n < 1024 ? 1 : 2;
        // X and Y go up once for the offloading nodes and once for the DOT on host vectors; the
        // DOT on device buffers uploads nothing. For n = 5000 with beta 0.5 that makes 4 + 4 + 5 =
        // 13 writes.
        EXPECT_EQ(writes, 2 * vector_writes + (n > 0 ? 2 * vector_writes : 0) +
                              (gemm_runs ? (beta_zero ? 4u : 5u) : 0u));
        for (std::size_t l = launches_before; l < launches.size(); ++l) {
            for (const tt::standin::KernelRunRecord& run : launches[l].runs) {
                EXPECT_TRUE(run.emulated) << run.file_name;
            }
        }
    }
}

}  // namespace
}  // namespace krel::tenstorrent::testing::blas_run
