// GPU reductions run on the kernel emulation, one generated library per runtime holding every case:
// standalone sums over Float, Double, Int32, UInt32 and UInt64 (atomicAdd) and Int64 (combine), a product
// over Double, min and max over Float, Int32, UInt32 and Int64, a Float min over data holding NaNs (which
// gives NumPy's nanmin), a sum into slot j, a sum from 5 in steps of 2, a sum over zero iterations, and row
// sums as a reduction nested in a kernel map on another dimension, and a sum through a local the kernel
// allocates on the device heap (allocated and freed once per thread); and, in blocks of one thread, a sum
// nested in a map of one row and a 2-D nest of one row, whose rows of 65537 need more blocks along y than a
// CUDA grid holds, so that the map's launch comes in two pieces (the sum runs one block along y). Each run is
// compared with the host's own fold (integers exactly, floating sums to a tolerance: the merges come in no
// fixed order). The same sources go to nvcc and hipcc with the run-time library's combine functions
// (DeviceCompile); nothing runs on a device.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "../../compile/compile_fixture.h"
#include "../dispatch_fixture.h"
#include "../generated_code.h"
#include "kernel_map_fixture.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/library_nodes/cmath/cmath_node.h"
#include "krel/symbolic/symbolic.h"
#include "krel/targets/cuda/cuda_reduce_dispatcher.h"
#include "krel/targets/rocm/rocm_reduce_dispatcher.h"
#include "krel/testing/gpu_emulation.h"
#include "krel/testing/gpu_kernel_build.h"
#include "krel/testing/loaded_library.h"
#include "krel/testing/tasklet_blocks.h"

namespace krel::codegen::testing::reduce_end_to_end {
namespace {

namespace fs = std::filesystem;
namespace scf = structured_control_flow;
namespace sym = symbolic;
using data_flow::TaskletCode;
using krel::testing::add_computation;
using types::PrimitiveType;

using namespace kernel_maps;

constexpr std::int64_t kSlotJ = 5;

// reductions(xf, xd, xi, xu, xl, xul, xn, xm, A, accf, accd, acci, accu, accl, accul, rows, W, W2, wsum, N,
//            z, j, R, C, L)
using Entry = void(float*, double*, std::int32_t*, std::uint32_t*, std::int64_t*, std::uint64_t*, float*,
                   double*, double*, float*, double*, std::int32_t*, std::uint32_t*, std::int64_t*,
                   std::uint64_t*, double*, double*, double*, double*, std::int64_t, std::int64_t,
                   std::int64_t, std::int64_t, std::int64_t, std::int64_t);

// Along y of the one-thread blocks: two pieces of a CUDA grid.
constexpr std::int64_t kLongRow = 65537;

void register_reduce_dispatchers() {
    register_kernel_dispatchers();
    cuda::register_cuda_reduce_dispatcher();
    rocm::register_rocm_reduce_dispatcher();
}

// Every case of the header comment, one reduction each (the row sums a map around one):
//   accf[0] += xf[i]  (block 256)        accd[0] += xd[i]          acci[0] += xi[i]  (block 128)
//   accu[0] += xu[i]                      accul[0] += xul[i]        accl[0] += xl[i]
//   accd[1] *= xm[i]                      accf[1], accf[2] = fmin, fmax of xf[i]
//   acci[1], acci[2] = smin, smax         accu[1], accu[2] = umin, umax    accl[1], accl[2] = smin, smax
//   accf[3] = fmin(accf[3], xn[i])        accd[j] += xd[i]          accd[2] += xd[i], i = 5, 7, ... (block
//   64) accd[3] += xd[i], i < z               map r < R (x) { reduce c < C (y): rows[r] += A[C*r + c] }
//   t[0] = xd[i]; accd[4] += t[0], t a kernel local of 16 bytes on the device heap
//   map r < 1 (x, block 1) { reduce c < L (y, block 1): wsum[r] += W[L*r + c] }
//   map r < 1 (x, block 1) { map c < L (y, block 1): W2[L*r + c] = W[L*r + c] + W[L*r + c] }
std::unique_ptr<StructuredKREL> reductions(const Runtime& runtime) {
    builder::StructuredKRELBuilder b("reductions", FunctionType_CPU);
    const auto device = [&](PrimitiveType type) {
        return types::Pointer(types::StorageType(runtime.storage), 0, "", types::Scalar(type));
    };
    const std::vector<std::pair<const char*, PrimitiveType>> arrays{
        {"xf", PrimitiveType::Float},    {"xd", PrimitiveType::Double},   {"xi", PrimitiveType::Int32},
        {"xu", PrimitiveType::UInt32},   {"xl", PrimitiveType::Int64},    {"xul", PrimitiveType::UInt64},
        {"xn", PrimitiveType::Float},    {"xm", PrimitiveType::Double},   {"A", PrimitiveType::Double},
        {"accf", PrimitiveType::Float},  {"accd", PrimitiveType::Double}, {"acci", PrimitiveType::Int32},
        {"accu", PrimitiveType::UInt32}, {"accl", PrimitiveType::Int64},  {"accul", PrimitiveType::UInt64},
        {"rows", PrimitiveType::Double}, {"W", PrimitiveType::Double},    {"W2", PrimitiveType::Double},
        {"wsum", PrimitiveType::Double}};
    for (const auto& [name, type] : arrays) {
        b.add_container(name, device(type), true);
    }
    for (const char* name : {"N", "z", "j", "R", "C", "L"}) {
        b.add_container(name, kIndexType, true);
    }
    scf::Sequence& root = b.subject().root();
    int loop = 0;
    const auto reduce = [&](scf::ReductionOperation op, const std::string& acc, int block_size = 0,
                            const std::string& bound = "N", const std::string& init = "0",
                            int step = 1) -> scf::Reduce& {
        const std::string i = "i" + std::to_string(loop++);
        b.add_container(i, kIndexType);
        return b.add_reduce(root, sym::symbol(i), condition(i + " < " + bound), sym::parse(init),
                            sym::parse(i + " + " + std::to_string(step)), {{op, acc}},
                            kernel(runtime, 0, block_size));
    };
    const auto fold = [&](scf::ReductionOperation op, TaskletCode code, const std::string& acc,
                          const std::string& slot, const std::string& data, int block_size = 0,
                          const std::string& bound = "N", const std::string& init = "0", int step = 1) {
        scf::Reduce& r = reduce(op, acc, block_size, bound, init, step);
        add_computation(b, r.root(), code, acc, slot, {{acc, slot}, {data, r.indvar()->get_name()}});
    };
    const auto cmath = [&](scf::ReductionOperation op, math::cmath::CMathFunction function,
                           const std::string& acc, const std::string& slot, const std::string& data) {
        scf::Reduce& r = reduce(op, acc);
        scf::Block& block = b.add_block(r.root());
        auto& node =
            b.add_library_node<math::cmath::CMathNode>(block, DebugInfo(), function, PrimitiveType::Float);
        const StructuredKREL& f = b.subject();
        b.add_computational_memlet(block, b.add_access(block, acc), node, "_in1", {sym::parse(slot)},
                                   f.type(acc));
        b.add_computational_memlet(block, b.add_access(block, data), node, "_in2", {r.indvar()},
                                   f.type(data));
        b.add_computational_memlet(block, node, "_out", b.add_access(block, acc), {sym::parse(slot)},
                                   f.type(acc));
    };
    using scf::ReductionOperation_Add, scf::ReductionOperation_Mul, scf::ReductionOperation_Min,
        scf::ReductionOperation_Max;
    fold(ReductionOperation_Add, TaskletCode::fp_add, "accf", "0", "xf", 256);
    fold(ReductionOperation_Add, TaskletCode::fp_add, "accd", "0", "xd");
    fold(ReductionOperation_Add, TaskletCode::int_add, "acci", "0", "xi", 128);
    fold(ReductionOperation_Add, TaskletCode::int_add, "accu", "0", "xu");
    fold(ReductionOperation_Add, TaskletCode::int_add, "accul", "0", "xul");
    fold(ReductionOperation_Add, TaskletCode::int_add, "accl", "0", "xl");
    fold(ReductionOperation_Mul, TaskletCode::fp_mul, "accd", "1", "xm");
    cmath(ReductionOperation_Min, math::cmath::CMathFunction::fmin, "accf", "1", "xf");
    cmath(ReductionOperation_Max, math::cmath::CMathFunction::fmax, "accf", "2", "xf");
    fold(ReductionOperation_Min, TaskletCode::int_smin, "acci", "1", "xi");
    fold(ReductionOperation_Max, TaskletCode::int_smax, "acci", "2", "xi");
    fold(ReductionOperation_Min, TaskletCode::int_umin, "accu", "1", "xu");
    fold(ReductionOperation_Max, TaskletCode::int_umax, "accu", "2", "xu");
    fold(ReductionOperation_Min, TaskletCode::int_smin, "accl", "1", "xl");
    fold(ReductionOperation_Max, TaskletCode::int_smax, "accl", "2", "xl");
    cmath(ReductionOperation_Min, math::cmath::CMathFunction::fmin, "accf", "3", "xn");
    fold(ReductionOperation_Add, TaskletCode::fp_add, "accd", "j", "xd");
    fold(ReductionOperation_Add, TaskletCode::fp_add, "accd", "2", "xd", 64, "N", "5", 2);
    fold(ReductionOperation_Add, TaskletCode::fp_add, "accd", "3", "xd", 0, "z");

    b.add_container("t", types::Pointer(types::StorageType(runtime.storage, sym::integer(16),
                                                           types::AllocationType::Managed,
                                                           types::AllocationType::Managed, sym::Expression()),
                                        0, "", types::Scalar(PrimitiveType::Double)));
    scf::Reduce& through_heap = reduce(ReductionOperation_Add, "accd");
    add_computation(b, through_heap.root(), TaskletCode::assign, "t", "0",
                    {{"xd", through_heap.indvar()->get_name()}});
    add_computation(b, through_heap.root(), TaskletCode::fp_add, "accd", "4", {{"accd", "4"}, {"t", "0"}});

    b.add_container("r", kIndexType);
    b.add_container("c", kIndexType);
    scf::Map& map = b.add_map(root, sym::symbol("r"), condition("r < R"), sym::zero(), sym::parse("r + 1"),
                              kernel(runtime, 0, 32));
    scf::Reduce& sums =
        b.add_reduce(map.root(), sym::symbol("c"), condition("c < C"), sym::zero(), sym::parse("c + 1"),
                     {{ReductionOperation_Add, "rows"}}, kernel(runtime, 1, 8));
    add_computation(b, sums.root(), TaskletCode::fp_add, "rows", "r", {{"rows", "r"}, {"A", "C*r + c"}});

    for (const char* name : {"r1", "c1", "r2", "c2"}) {
        b.add_container(name, kIndexType);
    }
    scf::Map& row = b.add_map(root, sym::symbol("r1"), condition("r1 < 1"), sym::zero(), sym::parse("r1 + 1"),
                              kernel(runtime, 0, 1));
    scf::Reduce& long_sum =
        b.add_reduce(row.root(), sym::symbol("c1"), condition("c1 < L"), sym::zero(), sym::parse("c1 + 1"),
                     {{ReductionOperation_Add, "wsum"}}, kernel(runtime, 1, 1));
    add_computation(b, long_sum.root(), TaskletCode::fp_add, "wsum", "r1",
                    {{"wsum", "r1"}, {"W", "L*r1 + c1"}});
    scf::Map& nest = b.add_map(root, sym::symbol("r2"), condition("r2 < 1"), sym::zero(),
                               sym::parse("r2 + 1"), kernel(runtime, 0, 1));
    scf::Map& long_row = b.add_map(nest.root(), sym::symbol("c2"), condition("c2 < L"), sym::zero(),
                                   sym::parse("c2 + 1"), kernel(runtime, 1, 1));
    add_computation(b, long_row.root(), TaskletCode::fp_add, "W2", "L*r2 + c2",
                    {{"W", "L*r2 + c2"}, {"W", "L*r2 + c2"}});
    return b.move();
}

struct Values {
    std::int64_t n = 0, z = 0, r = 0, c = 0, l = 0;
    std::vector<float> xf, xn;
    std::vector<double> xd, xm, A;
    std::vector<std::int32_t> xi;
    std::vector<std::uint32_t> xu;
    std::vector<std::int64_t> xl;
    std::vector<std::uint64_t> xul;
    std::vector<float> accf{1.5f, 100.0f, -100.0f, 1000.0f};
    std::vector<double> accd{2.0, 1.5, 0.5, 7.25, -1.0, 3.25};
    std::vector<std::int32_t> acci{-3, 5000, -5000};
    std::vector<std::uint32_t> accu{4, 100000, 2};
    std::vector<std::int64_t> accl{11, std::int64_t(1) << 50, -(std::int64_t(1) << 50)};
    std::vector<std::uint64_t> accul{std::uint64_t(1) << 62};
    std::vector<double> rows;
    std::vector<double> W, W2;
    std::vector<double> wsum{0.5};
};

Values inputs(std::int64_t n, std::int64_t r, std::int64_t c, std::int64_t l) {
    Values in;
    in.l = l;
    for (std::int64_t k = 0; k < l; ++k) {
        in.W.push_back(0.25 * static_cast<double>(k % 11) - 1.0);
        in.W2.push_back(-3.0);
    }
    in.n = n;
    in.z = 0;
    in.r = r;
    in.c = c;
    for (std::int64_t i = 0; i < n; ++i) {
        in.xf.push_back(0.25f * static_cast<float>(i % 17 - 8));
        in.xn.push_back(i % 10 == 3 ? std::numeric_limits<float>::quiet_NaN()
                                    : 0.5f * static_cast<float>(i % 29 - 14));
        in.xd.push_back(0.125 * static_cast<double>(i % 23 - 11) + 0.001 * static_cast<double>(i));
        in.xm.push_back(1.0 + 0.001 * static_cast<double>(i % 7 - 3));
        in.xi.push_back(static_cast<std::int32_t>(i * 37 % 2001 - 1000));
        in.xu.push_back(static_cast<std::uint32_t>(i * 91 % 5000 + 3));
        in.xl.push_back((i * 53 % 999 - 499) * (std::int64_t(1) << 36));
        in.xul.push_back(static_cast<std::uint64_t>(i * 7919 % 100003) + (std::uint64_t(1) << 40));
    }
    for (std::int64_t k = 0; k < r * c; ++k) {
        in.A.push_back(0.5 * static_cast<double>(k % 13) - 2.0);
    }
    for (std::int64_t k = 0; k < r; ++k) {
        in.rows.push_back(static_cast<double>(k));
    }
    return in;
}

// The host's fold of every case, in iteration order.
Values expected(const Values& in) {
    Values out = in;
    for (std::int64_t i = 0; i < in.n; ++i) {
        out.accf[0] += in.xf[i];
        out.accd[0] += in.xd[i];
        out.acci[0] += in.xi[i];
        out.accu[0] += in.xu[i];
        out.accul[0] += in.xul[i];
        out.accl[0] += in.xl[i];
        out.accd[1] *= in.xm[i];
        out.accf[1] = std::fmin(out.accf[1], in.xf[i]);
        out.accf[2] = std::fmax(out.accf[2], in.xf[i]);
        out.acci[1] = std::min(out.acci[1], in.xi[i]);
        out.acci[2] = std::max(out.acci[2], in.xi[i]);
        out.accu[1] = std::min(out.accu[1], in.xu[i]);
        out.accu[2] = std::max(out.accu[2], in.xu[i]);
        out.accl[1] = std::min(out.accl[1], in.xl[i]);
        out.accl[2] = std::max(out.accl[2], in.xl[i]);
        out.accf[3] = std::fmin(out.accf[3], in.xn[i]);
        out.accd[kSlotJ] += in.xd[i];
        out.accd[4] += in.xd[i];
    }
    for (std::int64_t i = 5; i < in.n; i += 2) {
        out.accd[2] += in.xd[i];
    }
    for (std::int64_t k = 0; k < in.r; ++k) {
        for (std::int64_t c = 0; c < in.c; ++c) {
            out.rows[k] += in.A[in.c * k + c];
        }
    }
    for (std::int64_t k = 0; k < in.l; ++k) {
        out.wsum[0] += in.W[k];
        out.W2[k] = in.W[k] + in.W[k];
    }
    return out;
}

void run(const krel::testing::LoadedLibrary& library, Values& in) {
    krel::testing::AdoptedDeviceArrays device;
    device.adopt(in.xf).adopt(in.xd).adopt(in.xi).adopt(in.xu).adopt(in.xl).adopt(in.xul).adopt(in.xn);
    device.adopt(in.xm).adopt(in.A).adopt(in.accf).adopt(in.accd).adopt(in.acci).adopt(in.accu);
    device.adopt(in.accl).adopt(in.accul).adopt(in.rows).adopt(in.W).adopt(in.W2).adopt(in.wsum);
    library.entry<Entry>("reductions")(in.xf.data(), in.xd.data(), in.xi.data(), in.xu.data(), in.xl.data(),
                                       in.xul.data(), in.xn.data(), in.xm.data(), in.A.data(), in.accf.data(),
                                       in.accd.data(), in.acci.data(), in.accu.data(), in.accl.data(),
                                       in.accul.data(), in.rows.data(), in.W.data(), in.W2.data(),
                                       in.wsum.data(), in.n, in.z, kSlotJ, in.r, in.c, in.l);
}

void expect_near(const std::vector<double>& got, const std::vector<double>& want, const char* name) {
    ASSERT_EQ(got.size(), want.size()) << name;
    for (std::size_t k = 0; k < got.size(); ++k) {
        EXPECT_NEAR(got[k], want[k], 1e-9 * (1.0 + std::fabs(want[k]))) << name << "[" << k << "]";
    }
}

TEST(GPUReduceEndToEnd, EveryCaseMatchesTheHostFoldOnTheEmulation) {
    KREL_REQUIRE_GENERATED_CODE();
    KREL_REQUIRE_UNSANITIZED_RUNTIME();
    register_reduce_dispatchers();
    for (const Runtime& runtime : runtimes()) {
        SCOPED_TRACE(runtime.value);
        std::unique_ptr<StructuredKREL> function = reductions(runtime);
        function->validate();
        const vexo::compile::testing::TempDir dir;
        const krel::testing::GeneratedSources sources =
            krel::testing::write_program_sources(*function, dir.path(), "reductions");
        // One file per standalone reduction and one for each map around a nested loop.
        ASSERT_EQ(sources.kernels.size(), 23u);
        const krel::testing::LoadedLibrary library(
            krel::testing::build_emulated_library(sources, "reductions"));
        // Many blocks, a count no block size divides, a single iteration (below the strided start), rows
        // of one-thread blocks longer than a CUDA grid.
        for (const auto& [n, r, c, l] :
             {std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t>{1000, 37, 13, 3},
              {37, 3, 1, 1},
              {1, 1, 40, 5},
              {1, 1, 1, kLongRow}}) {
            SCOPED_TRACE("N = " + std::to_string(n) + ", R = " + std::to_string(r) +
                         ", C = " + std::to_string(c) + ", L = " + std::to_string(l));
            Values in = inputs(n, r, c, l);
            const Values want = expected(in);
            krel_gpu_emulation_reset();
            run(library, in);
            EXPECT_EQ(in.acci, want.acci);
            EXPECT_EQ(in.accu, want.accu);
            EXPECT_EQ(in.accl, want.accl);
            EXPECT_EQ(in.accul, want.accul);
            // Sums of small quarters are exact in float whatever the order; min and max are exact anyway.
            EXPECT_EQ(in.accf, want.accf);
            EXPECT_EQ(in.accf[3], want.accf[3]) << "the NaNs are skipped, as nanmin skips them";
            expect_near(in.accd, want.accd, "accd");
            expect_near(in.rows, want.rows, "rows");
            expect_near(in.wsum, want.wsum, "wsum");
            EXPECT_EQ(in.W2, want.W2);
            EXPECT_EQ(in.accd[3], 7.25) << "zero iterations leave the accumulator as it was";
            const char* launches = runtime.value == "CUDA" ? "cudaLaunchKernel" : "hipLaunchKernel";
            // The long rows' map launches in two pieces; CUDA's grid takes 65535 blocks along y. Their
            // sum, the whole body of its map, runs one block along y whose threads stride over the row.
            EXPECT_EQ(krel_gpu_emulation_calls(launches), l == kLongRow ? 24 : 23);
            // The heap local: one allocation per thread of its kernel, each freed.
            EXPECT_GT(krel_gpu_emulation_calls("deviceMalloc"), 0);
            EXPECT_EQ(krel_gpu_emulation_calls("deviceMalloc"), krel_gpu_emulation_calls("deviceFree"));
            EXPECT_EQ(krel_gpu_emulation_live_device_allocations(), 0);
        }
    }
}

// The unchanged sources through the device compilers, once each, with the run-time library's combine
// functions: nvcc and hipcc each take the host file and every kernel file in one translation unit.
TEST(GPUReduceDeviceCompile, NvccAndHipccTakeTheGeneratedSources) {
    KREL_REQUIRE_GENERATED_CODE();
    register_reduce_dispatchers();
    for (const Runtime& runtime : runtimes()) {
        SCOPED_TRACE(runtime.value);
        std::unique_ptr<StructuredKREL> function = reductions(runtime);
        const vexo::compile::testing::TempDir dir;
        const krel::testing::GeneratedSources sources =
            krel::testing::write_program_sources(*function, dir.path(), "reductions");
        const bool is_cuda = runtime.value == "CUDA";
        const fs::path unit = krel::testing::write_device_compile_unit(sources, is_cuda);
        const std::vector<std::string> include{"-I", dir.path().string()};
        if (is_cuda) {
            device_compile_cuda(unit, include);
        } else {
            device_compile_hip(unit, include);
        }
    }
}

}  // namespace
}  // namespace krel::codegen::testing::reduce_end_to_end
