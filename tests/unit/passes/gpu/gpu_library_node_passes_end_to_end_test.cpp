// The GPU library-node rewriters and transfer extractions end to end on the GPU host stand-in. One
// function holds every row twice, on buffers of its own: first as the extraction passes leave it
// (explicit offloading blocks, the without-transfers dispatchers), then as the rewriters leave it (the
// dispatchers move their own data; a second rewriter run leaves the extracted nodes alone). The rows: a
// GEMM with leading dimensions above packed, a transposed column-major GEMM, a batched GEMM with B shared
// by the batch (CUDA only), a dot with increments 2 and -1, memset and memcpy of a symbolic count (memcpy
// on CUDA only), for CUDA and for ROCm. Every operand lies in one of two arenas between guard bytes; the
// results are compared with loops computed here, the guards must be untouched and the stand-in, which
// fails a call outside an allocation, must end with no allocation or handle live. The CUDA and the ROCm
// rows after extraction also go through nvcc and hipcc.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../../codegen/dispatch_fixture.h"
#include "../../codegen/generated_code.h"
#include "krel/analysis/analysis_manager.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/library_nodes/stdlib/stdlib_builders.h"
#include "krel/library_nodes/vocabulary.h"
#include "krel/targets/cuda/blas/cuda_blas.h"
#include "krel/targets/cuda/cuda_memory_dispatchers.h"
#include "krel/targets/cuda/cuda_offloading_dispatcher.h"
#include "krel/targets/gpu/passes/data_transfer_minimization.h"
#include "krel/targets/gpu/passes/library_node_rewriters.h"
#include "krel/targets/gpu/passes/transfer_extraction_passes.h"
#include "krel/targets/rocm/blas/rocm_blas.h"
#include "krel/targets/rocm/rocm_memory_dispatchers.h"
#include "krel/targets/rocm/rocm_offloading_dispatcher.h"
#include "krel/testing/gpu_emulation.h"

namespace krel::passes::gpu_library_node_end_to_end_test {
namespace {

namespace mb = math::blas;
namespace scf = structured_control_flow;
using mb::BLAS_Layout;
using mb::BLAS_Precision;
using mb::BLAS_Transpose;

constexpr std::int64_t kCount = 5;  // the symbolic memset and memcpy count N, in doubles
constexpr std::size_t kGuard = 4;   // elements of guard after every operand
constexpr double kGuardValue = -777.0;

struct GemmRow {
    BLAS_Layout layout;
    BLAS_Transpose trans_a, trans_b;
    int m, n, k, lda, ldb, ldc;
    int batch = 0;  // 0: a GEMM node; else a batched GEMM of that many products
    int stride_a = 0, stride_b = 0, stride_c = 0;
};

// Elements an operand spans (its stored extent, over the batch).
int span(BLAS_Layout layout, BLAS_Transpose trans, int rows, int cols, int ld, int batch, int stride) {
    if (trans != BLAS_Transpose::NoTrans) {
        std::swap(rows, cols);
    }
    const int extent = layout == BLAS_Layout::RowMajor ? (rows - 1) * ld + cols : (cols - 1) * ld + rows;
    return batch == 0 ? extent : (batch - 1) * stride + extent;
}

int at(BLAS_Layout layout, BLAS_Transpose trans, int r, int c, int ld) {
    if (trans != BLAS_Transpose::NoTrans) {
        std::swap(r, c);
    }
    return layout == BLAS_Layout::RowMajor ? r * ld + c : r + c * ld;
}

template <class T> void gemm_reference(const GemmRow& g, const T* a, const T* b, T* c) {
    for (int q = 0; q < std::max(g.batch, 1); ++q) {
        for (int i = 0; i < g.m; ++i) {
            for (int j = 0; j < g.n; ++j) {
                double sum = 0;
                for (int l = 0; l < g.k; ++l) {
                    sum += double(a[q * g.stride_a + at(g.layout, g.trans_a, i, l, g.lda)]) *
                           double(b[q * g.stride_b + at(g.layout, g.trans_b, l, j, g.ldb)]);
                }
                T& out = c[q * g.stride_c + at(g.layout, BLAS_Transpose::NoTrans, i, j, g.ldc)];
                out = T(1.5 * sum - 0.5 * double(out));
            }
        }
    }
}

const GemmRow kPadded{
    BLAS_Layout::RowMajor, BLAS_Transpose::NoTrans, BLAS_Transpose::NoTrans, 3, 4, 2, 5, 6, 7};
const GemmRow kTransposed{
    BLAS_Layout::ColMajor, BLAS_Transpose::Trans, BLAS_Transpose::Trans, 2, 3, 4, 5, 4, 3};
const GemmRow kBatched{
    BLAS_Layout::RowMajor, BLAS_Transpose::NoTrans, BLAS_Transpose::NoTrans, 3, 2, 4, 4, 2, 2, 3, 12, 0, 6};

// The function rows(D, S, N): every operand a pointer into the double arena D or the float arena S, set
// up front; `expect` computes each row on a copy of the arenas.
class RowsFunction {
public:
    RowsFunction() {
        builder.add_container("D", types::Pointer(types::Scalar(types::PrimitiveType::Double)), true);
        builder.add_container("S", types::Pointer(types::Scalar(types::PrimitiveType::Float)), true);
        builder.add_container("N", types::Scalar(types::PrimitiveType::Int64), true);
        setup_ = &builder.add_block(builder.subject().root());
    }

    // A pointer into the arena, `elements` long, guarded after.
    std::string operand(bool single, std::size_t elements) {
        const std::string name = "o" + std::to_string(operands_++);
        std::size_t& used = single ? floats : doubles;
        const types::Pointer pointer{
            types::Scalar(single ? types::PrimitiveType::Float : types::PrimitiveType::Double)};
        builder.add_container(name, pointer);
        builder.add_reference_memlet(*setup_, builder.add_access(*setup_, single ? "S" : "D"),
                                     builder.add_access(*setup_, name),
                                     {symbolic::integer(std::int64_t(used))}, pointer);
        offsets_.push_back(used);
        used += elements + kGuard;
        return name;
    }

    void gemm(const GemmRow& g, BLAS_Precision precision, const StringEnum& type) {
        const bool single = precision == BLAS_Precision::s;
        const std::string a =
            operand(single, span(g.layout, g.trans_a, g.m, g.k, g.lda, g.batch, g.stride_a));
        const std::size_t a_at = offsets_.back();
        const std::string b =
            operand(single, span(g.layout, g.trans_b, g.k, g.n, g.ldb, g.batch, g.stride_b));
        const std::size_t b_at = offsets_.back();
        const std::string c =
            operand(single, span(g.layout, BLAS_Transpose::NoTrans, g.m, g.n, g.ldc, g.batch, g.stride_c));
        const std::size_t c_at = offsets_.back();
        const types::Scalar scalar(single ? types::PrimitiveType::Float : types::PrimitiveType::Double);
        auto& block = builder.add_block(builder.subject().root());
        const auto i = [](int v) {
            return symbolic::integer(v);
        };
        if (g.batch == 0) {
            mb::add_gemm_node(builder, block, a, b, c, builder.add_constant(block, "1.5", scalar),
                              builder.add_constant(block, "-0.5", scalar), precision, g.layout, g.trans_a,
                              g.trans_b, i(g.m), i(g.n), i(g.k), i(g.lda), i(g.ldb), i(g.ldc),
                              types::Pointer(scalar), scalar, DebugInfo(), type);
        } else {
            auto& node = builder.add_library_node<mb::BatchedGEMMNode>(
                block, DebugInfo(), type, precision, g.layout, g.trans_a, g.trans_b, i(g.batch), i(g.m),
                i(g.n), i(g.k), i(g.lda), i(g.ldb), i(g.ldc), i(g.stride_a), i(g.stride_b), i(g.stride_c));
            for (const auto& [container, connector] : {std::pair{a, "__A"}, {b, "__B"}, {c, "__C"}}) {
                builder.add_computational_memlet(block, builder.add_access(block, container), node, connector,
                                                 {}, types::Pointer(scalar));
            }
            builder.add_computational_memlet(block, builder.add_constant(block, "1.5", scalar), node,
                                             "__alpha", {}, scalar);
            builder.add_computational_memlet(block, builder.add_constant(block, "-0.5", scalar), node,
                                             "__beta", {}, scalar);
        }
        expect.push_back([=](std::vector<double>& d, std::vector<float>& s) {
            if (single) {
                gemm_reference(g, s.data() + a_at, s.data() + b_at, s.data() + c_at);
            } else {
                gemm_reference(g, d.data() + a_at, d.data() + b_at, d.data() + c_at);
            }
        });
    }

    void dot(const StringEnum& type) {
        constexpr int n = 4, incx = 2, incy = -1;
        const std::string x = operand(false, (n - 1) * 2 + 1);
        const std::size_t x_at = offsets_.back();
        const std::string y = operand(false, n);
        const std::size_t y_at = offsets_.back();
        const std::string r = operand(false, 1);
        const std::size_t r_at = offsets_.back();
        const std::string result = "dot" + std::to_string(operands_);
        const types::Scalar real(types::PrimitiveType::Double);
        builder.add_container(result, real);
        auto& block = builder.add_block(builder.subject().root());
        auto& node = builder.add_library_node<mb::DotNode>(block, DebugInfo(), type, BLAS_Precision::d,
                                                           symbolic::integer(n), symbolic::integer(incx),
                                                           symbolic::integer(incy));
        const types::Pointer pointer{real};
        builder.add_computational_memlet(block, builder.add_access(block, x), node, "__x", {}, pointer);
        builder.add_computational_memlet(block, builder.add_access(block, y), node, "__y", {}, pointer);
        builder.add_computational_memlet(block, node, "__out", builder.add_access(block, result), {}, real);
        // r[0] = result.
        auto& store = builder.add_block(builder.subject().root());
        auto& tasklet = builder.add_tasklet(store, data_flow::TaskletCode::assign, "_out", {"_in"});
        builder.add_computational_memlet(store, builder.add_access(store, result), tasklet, "_in", {});
        builder.add_computational_memlet(store, tasklet, "_out", builder.add_access(store, r),
                                         {symbolic::zero()}, pointer);
        expect.push_back([=](std::vector<double>& d, std::vector<float>&) {
            double sum = 0;
            for (int i = 0; i < n; ++i) {
                sum += d[x_at + i * incx] * d[y_at + (n - 1 - i) * -incy];
            }
            d[r_at] = sum;
        });
    }

    void memset(const StringEnum& type) {
        const std::string p = operand(false, kCount);
        const std::size_t p_at = offsets_.back();
        auto [node, block] =
            stdlib::add_memset_block(builder, builder.subject().root(), p, symbolic::integer(0x41),
                                     symbolic::mul(symbolic::integer(8), symbolic::symbol("N")),
                                     types::Pointer(types::Scalar(types::PrimitiveType::Int8)), DebugInfo());
        node.implementation_type() = type;
        expect.push_back([=](std::vector<double>& d, std::vector<float>&) {
            std::memset(d.data() + p_at, 0x41, 8 * kCount);
        });
    }

    void memcpy(const StringEnum& type) {
        const std::string from = operand(false, kCount);
        const std::size_t from_at = offsets_.back();
        const std::string to = operand(false, kCount);
        const std::size_t to_at = offsets_.back();
        auto [node, block] =
            stdlib::add_memcpy_block(builder, builder.subject().root(), from, to,
                                     symbolic::mul(symbolic::integer(8), symbolic::symbol("N")),
                                     types::Pointer(types::Scalar(types::PrimitiveType::Int8)), DebugInfo());
        node.implementation_type() = type;
        expect.push_back([=](std::vector<double>& d, std::vector<float>&) {
            std::memcpy(d.data() + to_at, d.data() + from_at, 8 * kCount);
        });
    }

    // Every row of the vendor, untyped for its rewriter.
    void rows(bool cuda) {
        const StringEnum& none = data_flow::ImplementationType_NONE;
        gemm(kPadded, BLAS_Precision::d, none);
        gemm(kTransposed, BLAS_Precision::s, none);
        if (cuda) {
            gemm(kBatched, BLAS_Precision::d, none);
        }
        dot(none);
        memset(none);
        if (cuda) {
            memcpy(none);
        }
    }

    bool run(Pass&& pass) {
        analysis::AnalysisManager manager(builder.subject());
        return pass.run(builder, manager, false);
    }

    builder::StructuredKRELBuilder builder{"rows", FunctionType_CPU};
    std::size_t doubles = 0, floats = 0;
    std::vector<std::function<void(std::vector<double>&, std::vector<float>&)>> expect;

private:
    scf::Block* setup_;
    int operands_ = 0;
    std::vector<std::size_t> offsets_;
};

// The library-node types of the function, in block order.
std::vector<std::string> node_types(const StructuredKREL& function) {
    std::vector<std::string> types;
    const scf::Sequence& root = function.root();
    for (std::size_t i = 0; i < root.size(); ++i) {
        if (const auto* block = dynamic_cast<const scf::Block*>(&root.at(i))) {
            for (const data_flow::DataFlowNode& node : block->dataflow().nodes()) {
                const auto* library = dynamic_cast<const data_flow::LibraryNode*>(&node);
                if (library != nullptr &&
                    dynamic_cast<const offloading::DataOffloadingNode*>(library) == nullptr) {
                    types.push_back(library->code().value() + " " + library->implementation_type().value());
                }
            }
        }
    }
    return types;
}

void register_gpu_dispatchers() {
    cuda::register_cuda_offloading_node();
    rocm::register_rocm_offloading_node();
    cuda::blas::register_cuda_blas_dispatchers();
    rocm::blas::register_rocm_blas_dispatchers();
    cuda::register_cuda_memory_dispatchers();
    rocm::register_rocm_memory_dispatchers();
}

// After extraction: the CUDA rows, then the ROCm rows, each vendor's rewriter on its own rows (the first
// leaves the second's typed rows alone), then both extraction passes.
void extracted_rows(RowsFunction& f, bool with_cuda, bool with_rocm) {
    if (with_cuda) {
        f.rows(true);
        f.run(cuda::CudaLibraryNodeRewriterPass());
    }
    if (with_rocm) {
        f.rows(false);
        f.run(rocm::RocmLibraryNodeRewriterPass());
    }
    EXPECT_TRUE(f.run(cuda::CudaLibraryNodeTransferExtractionPass()) || !with_cuda);
    EXPECT_TRUE(f.run(rocm::RocmLibraryNodeTransferExtractionPass()) || !with_rocm);
}

TEST(GpuLibraryNodePassesEndToEnd, BeforeAndAfterExtractionEveryRowComputesWhatTheLoopsCompute) {
    KREL_REQUIRE_GENERATED_CODE();
    KREL_REQUIRE_UNSANITIZED_RUNTIME();
    register_gpu_dispatchers();
    RowsFunction f;
    extracted_rows(f, true, true);
    const std::vector<std::string> extracted = node_types(f.builder.subject());
    f.rows(true);
    f.run(cuda::CudaLibraryNodeRewriterPass());
    f.rows(false);
    f.run(rocm::RocmLibraryNodeRewriterPass());
    const std::vector<std::string> all = node_types(f.builder.subject());
    ASSERT_EQ(all.size(), 2 * extracted.size());
    const std::vector<std::string> expected_after{
        "GEMM CUDAWithoutTransfers",  "GEMM CUDAWithoutTransfers",   "BatchedGEMM CUDAWithoutTransfers",
        "DOT CUDAWithoutTransfers",   "Memset CUDAWithoutTransfers", "Memcpy CUDAWithoutTransfers",
        "GEMM ROCMWithoutTransfers",  "GEMM ROCMWithoutTransfers",   "DOT ROCMWithoutTransfers",
        "Memset ROCMWithoutTransfers"};
    EXPECT_EQ(extracted, expected_after);
    for (std::size_t i = 0; i < extracted.size(); ++i) {
        // The second rewriter runs left the extracted nodes as they were.
        EXPECT_EQ(all[i], expected_after[i]);
        std::string with = expected_after[i];
        with.replace(with.find("Without"), 7, "With");
        EXPECT_EQ(all[extracted.size() + i], with);
    }
    f.builder.subject().validate();

    const vexo::compile::testing::TempDir dir;
    const krel::testing::LoadedLibrary library(codegen::testing::build_library(
        f.builder.subject(), dir.path(), nullptr, nullptr, {}, &krel::testing::configure_gpu_emulation));
    std::vector<double> d(f.doubles);
    std::vector<float> s(f.floats);
    for (std::size_t i = 0; i < d.size(); ++i) {
        d[i] = std::sin(0.37 * double(i)) * 4.0;
    }
    for (std::size_t i = 0; i < s.size(); ++i) {
        s[i] = float(std::cos(0.21 * double(i)) * 3.0);
    }
    std::vector<double> want_d = d;
    std::vector<float> want_s = s;
    for (const auto& row : f.expect) {
        row(want_d, want_s);
    }
    krel_gpu_emulation_reset();
    library.entry<void(double*, float*, std::int64_t)>("rows")(d.data(), s.data(), kCount);
    EXPECT_EQ(krel_gpu_emulation_live_allocations(), 0);
    EXPECT_EQ(krel_gpu_emulation_live_handles(), 0);
    krel_gpu_emulation_reset();
    // Guards and untouched elements compare exactly; computed ones within the precision.
    for (std::size_t i = 0; i < d.size(); ++i) {
        EXPECT_NEAR(d[i], want_d[i], 1e-12 * (1 + std::abs(want_d[i]))) << "double element " << i;
    }
    for (std::size_t i = 0; i < s.size(); ++i) {
        EXPECT_NEAR(s[i], want_s[i], 1e-5f * (1 + std::abs(want_s[i]))) << "float element " << i;
    }
}

// Two GEMMs on one C: after extraction, C goes back to the host and straight in again, which the
// transfer minimisation removes; fewer copies run and C is the same.
TEST(GpuLibraryNodePassesEndToEnd, MinimisationAfterExtractionSavesTheCopiesOfASharedC) {
    KREL_REQUIRE_GENERATED_CODE();
    KREL_REQUIRE_UNSANITIZED_RUNTIME();
    register_gpu_dispatchers();
    // Counts the copy nodes of a function.
    const auto copies = [](const StructuredKREL& function) {
        int count = 0;
        const scf::Sequence& root = function.root();
        for (std::size_t i = 0; i < root.size(); ++i) {
            if (const auto* block = dynamic_cast<const scf::Block*>(&root.at(i))) {
                for (const data_flow::DataFlowNode& node : block->dataflow().nodes()) {
                    const auto* transfer = dynamic_cast<const offloading::DataOffloadingNode*>(&node);
                    count += transfer != nullptr && transfer->has_transfer() ? 1 : 0;
                }
            }
        }
        return count;
    };
    std::vector<long> runs;
    std::vector<std::vector<double>> results;
    for (bool minimise : {false, true}) {
        SCOPED_TRACE(minimise ? "minimised" : "extracted");
        RowsFunction f;
        // C = 1.5·A·B − 0.5·C, twice on the same three buffers.
        f.gemm(kPadded, BLAS_Precision::d, cuda::ImplementationType_CUDAWithTransfers);
        auto& root = f.builder.subject().root();
        auto& second = static_cast<scf::Block&>(root.at(root.size() - 1));
        f.builder.add_dataflow(second.dataflow(), f.builder.add_block(root));
        const auto row = f.expect.back();
        f.expect.push_back(row);
        EXPECT_TRUE(f.run(cuda::CudaLibraryNodeTransferExtractionPass()));
        const int before = copies(f.builder.subject());
        EXPECT_EQ(before, 8);
        if (minimise) {
            f.run(DataTransferMinimizationPass());
            EXPECT_LT(copies(f.builder.subject()), before);
        }
        f.builder.subject().validate();
        const vexo::compile::testing::TempDir dir;
        const krel::testing::LoadedLibrary library(codegen::testing::build_library(
            f.builder.subject(), dir.path(), nullptr, nullptr, {}, &krel::testing::configure_gpu_emulation));
        std::vector<double> d(f.doubles);
        for (std::size_t i = 0; i < d.size(); ++i) {
            d[i] = std::sin(0.5 * double(i));
        }
        std::vector<double> want = d;
        std::vector<float> unused;
        for (const auto& row : f.expect) {
            row(want, unused);
        }
        krel_gpu_emulation_reset();
        float none = 0;
        library.entry<void(double*, float*, std::int64_t)>("rows")(d.data(), &none, kCount);
        runs.push_back(krel_gpu_emulation_calls("cudaMemcpy"));
        EXPECT_EQ(runs.back(), copies(f.builder.subject()));
        EXPECT_EQ(krel_gpu_emulation_live_allocations(), 0);
        krel_gpu_emulation_reset();
        for (std::size_t i = 0; i < d.size(); ++i) {
            EXPECT_NEAR(d[i], want[i], 1e-12) << i;
        }
        results.push_back(d);
    }
    EXPECT_LT(runs[1], runs[0]);
    EXPECT_EQ(results[0], results[1]);
}

// What nvcc and hipcc say of the extracted rows: each vendor's rows alone in a program of their own.
TEST(GpuLibraryNodePassesEndToEnd, DeviceCompileTheExtractedRowsPassNvccAndHipcc) {
    KREL_REQUIRE_GENERATED_CODE();
    register_gpu_dispatchers();
    const vexo::compile::testing::TempDir dir;
    for (bool cuda : {true, false}) {
        SCOPED_TRACE(cuda ? "nvcc" : "hipcc");
        RowsFunction f;
        extracted_rows(f, cuda, !cuda);
        f.builder.subject().validate();
        const std::filesystem::path source = codegen::testing::write_generated_sources(
            f.builder.subject(), dir.path(), cuda ? "cuda" : "rocm");
        if (cuda) {
            codegen::testing::device_compile_cuda(source);
        } else {
            codegen::testing::device_compile_hip(
                source, {"-idirafter", krel::testing::gpu_emulation_include_dir().string()});
        }
    }
}

}  // namespace
}  // namespace krel::passes::gpu_library_node_end_to_end_test
