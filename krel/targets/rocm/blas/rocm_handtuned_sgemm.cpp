/*
 * Writes a tiled single-precision matrix product as HIP source, together with the host code that
 * launches it. The dispatch step turns away nodes the kernel cannot take and then hands over to
 * the base class; the code step emits the declaration, the kernel file and the launch block. One
 * mapping of the node into the column-major view feeds both the kernel text and the launch
 * arguments, which keeps index formulas and leading dimensions paired. The two sides also share
 * the parameter order and the tile constants, so a change to one needs the matching change in the
 * other.
 */
#include "krel/targets/rocm/blas/rocm_handtuned_sgemm.h"

#include <ostream>
#include <stdexcept>
#include <vector>

#include "krel/codegen/c_string_literal.h"
#include "krel/codegen/code_snippet_factory.h"
#include "krel/codegen/int32_argument_guard.h"
#include "krel/codegen/language_extensions/language_extension.h"
#include "krel/ir/traced_exception.h"
#include "krel/library_nodes/blas/blas_lib_dependency.h"
#include "krel/targets/gpu/gpu_status_checks.h"
#include "krel/targets/gpu/kernel_file_header.h"
#include "krel/targets/rocm/rocm_error_checks.h"
#include "krel/text/pretty_printer.h"

namespace krel::rocm::blas {

namespace {

namespace mb = math::blas;

constexpr const char* kKernelLibrary = "the hand-tuned SGEMM kernel";
// A block of 16 x 16 threads computes a 64 x 64 tile of C, 16 steps of k at a time. Each thread
// holds 4 x 4 results, so the tile must stay block size times THREAD_TILE (64 = 16 * 4); otherwise
// entries would be left out or indexed past the tile.
constexpr int kTile = 64;
constexpr int kTileK = 16;
constexpr int kBlock = 16;

// Used for both the declaration and the definition, so the two cannot drift apart. The argument
// list printed at the launch must follow this order.
const char* const kKernelParameters =
    "(int cm_M, int cm_N, int K, float alpha, const float* __restrict__ first, int ld_first, "
    "const float* __restrict__ second, int ld_second, float beta, float* __restrict__ C, int ldc)";

// One operand slot of the kernel as the node fills it.
struct Slot {
    const char* connector;
    symbolic::Expression ld;
    bool transposed;
};

struct Mapping {
    Slot first;
    Slot second;
    symbolic::Expression cm_m;
    symbolic::Expression cm_n;
};

// For a row-major node the operands swap but the transpose flags do not flip: an untransposed
// row-major B keeps element (k, n) at k * ldb + n, which is the kernel's untransposed formula gm +
// gk * ld_first with gm = n. Any value but NoTrans counts as transposed, since conjugation changes
// nothing for real numbers.
Mapping map_node(const mb::GEMMNode& node) {
    const Slot a{"__A", node.lda(), node.trans_a() != mb::BLAS_Transpose::NoTrans};
    const Slot b{"__B", node.ldb(), node.trans_b() != mb::BLAS_Transpose::NoTrans};
    if (node.layout() == mb::BLAS_Layout::RowMajor) {
        return {b, a, node.n(), node.m()};
    }
    return {a, b, node.m(), node.n()};
}

// Sizes under the node's own names, not the swapped cm_ ones. The constant check and the emitted
// run-time checks both use this list, so they cover the same arguments.
std::vector<codegen::Int32Argument> int_arguments(const mb::GEMMNode& node) {
    return {{"m", node.m()},     {"n", node.n()},     {"k", node.k()},
            {"lda", node.lda()}, {"ldb", node.ldb()}, {"ldc", node.ldc()}};
}

void write_kernel(codegen::PrettyPrinter& out, const codegen::CodeSnippetFactory& factory,
                  const std::string& name, bool first_transposed, bool second_transposed) {
    out.setIndent(0);
    gpu::include_generated_header(out, factory, false);
    out << "#include <hip/hip_runtime.h>" << std::endl << std::endl;
    // The first element spells out std::pair to give the list its type; the braced ones after it
    // convert to that.
    for (const auto& [constant, value] : {std::pair{"TILE_M", kTile},
                                          {"TILE_N", kTile},
                                          {"TILE_K", kTileK},
                                          {"BLOCK_X", kBlock},
                                          {"BLOCK_Y", kBlock},
                                          {"THREAD_TILE_M", 4},
                                          {"THREAD_TILE_N", 4}}) {
        out << "#define " << constant << " " << value << std::endl;
    }
    out << std::endl;
    out << "__global__ void " << name << kKernelParameters << " {" << std::endl;
    out.setIndent(4);
    // The k step comes first in both arrays, so one row holds what a single step of the product
    // needs. Each array takes 16 * 64 * 4 = 4096 bytes, 8 KiB per block.
    out << "__shared__ float smFirst[TILE_K][TILE_M];" << std::endl;
    out << "__shared__ float smSecond[TILE_K][TILE_N];" << std::endl << std::endl;
    out << "const int tx = threadIdx.x;" << std::endl << "const int ty = threadIdx.y;" << std::endl;
    out << "const int bx = blockIdx.x;" << std::endl
        << "const int by = blockIdx.y;" << std::endl
        << std::endl;
    out << "const int block_m = bx * TILE_M;" << std::endl
        << "const int block_n = by * TILE_N;" << std::endl
        << std::endl;
    out << "float acc[THREAD_TILE_M][THREAD_TILE_N];" << std::endl;
    out << "for (int i = 0; i < THREAD_TILE_M; i++)" << std::endl;
    out << "    for (int j = 0; j < THREAD_TILE_N; j++)" << std::endl;
    out << "        acc[i][j] = 0.0f;" << std::endl << std::endl;
    out << "const int tid = ty * BLOCK_X + tx;" << std::endl << std::endl;
    out << "for (int kt = 0; kt < K; kt += TILE_K) {" << std::endl;
    out.setIndent(8);
    out << "// Load first tile into shared memory" << std::endl;
    // The 256 threads share the 1024 elements of a tile, four each: thread 5 loads elements 5,
    // 261, 517 and 773.
    out << "for (int load = tid; load < TILE_M * TILE_K; load += BLOCK_X * BLOCK_Y) {" << std::endl;
    out.setIndent(12);
    // The remainder drives the index that is contiguous in memory, so neighbouring threads read
    // neighbouring elements. Load 18 means lk = 2, lm = 1 when transposed, and lm = 18, lk = 0
    // otherwise.
    if (first_transposed) {
        out << "int lk = load % TILE_K;" << std::endl << "int lm = load / TILE_K;" << std::endl;
    } else {
        out << "int lm = load % TILE_M;" << std::endl << "int lk = load / TILE_M;" << std::endl;
    }
    out << "int gm = block_m + lm;" << std::endl << "int gk = kt + lk;" << std::endl;
    // Positions beyond the matrix are filled with zero, so edge tiles run the full loops and the
    // padding adds nothing: with K = 20 the second k tile has real data for lk 0 to 3 only. The
    // size_t cast keeps the offset from overflowing int, as 50000 * 50000 would.
    out << "smFirst[lk][lm] = (gm < cm_M && gk < K) ? first["
        << (first_transposed ? "gk + (size_t)gm * ld_first" : "gm + (size_t)gk * ld_first") << "] : 0.0f;"
        << std::endl;
    out.setIndent(8);
    out << "}" << std::endl << std::endl;
    out << "// Load second tile into shared memory" << std::endl;
    out << "for (int load = tid; load < TILE_N * TILE_K; load += BLOCK_X * BLOCK_Y) {" << std::endl;
    out.setIndent(12);
    if (second_transposed) {
        out << "int ln = load % TILE_N;" << std::endl << "int lk = load / TILE_N;" << std::endl;
    } else {
        out << "int lk = load % TILE_K;" << std::endl << "int ln = load / TILE_K;" << std::endl;
    }
    out << "int gn = block_n + ln;" << std::endl << "int gk = kt + lk;" << std::endl;
    out << "smSecond[lk][ln] = (gn < cm_N && gk < K) ? second["
        << (second_transposed ? "gn + (size_t)gk * ld_second" : "gk + (size_t)gn * ld_second") << "] : 0.0f;"
        << std::endl;
    out.setIndent(8);
    out << "}" << std::endl << std::endl;
    // No thread may read the tiles before all threads of the block have stored their share.
    out << "__syncthreads();" << std::endl << std::endl;
    out << "for (int kk = 0; kk < TILE_K; kk++) {" << std::endl;
    out.setIndent(12);
    out << "float a_frag[THREAD_TILE_M];" << std::endl << "float b_frag[THREAD_TILE_N];" << std::endl;
    // A thread's rows lie 16 apart: tx = 3 takes rows 3, 19, 35 and 51 of the tile. Columns follow
    // ty in the same way.
    out << "for (int i = 0; i < THREAD_TILE_M; i++)" << std::endl;
    out << "    a_frag[i] = smFirst[kk][tx + i * BLOCK_X];" << std::endl;
    out << "for (int j = 0; j < THREAD_TILE_N; j++)" << std::endl;
    out << "    b_frag[j] = smSecond[kk][ty + j * BLOCK_Y];" << std::endl;
    out << "for (int i = 0; i < THREAD_TILE_M; i++)" << std::endl;
    out << "    for (int j = 0; j < THREAD_TILE_N; j++)" << std::endl;
    out << "        acc[i][j] = __fmaf_rn(a_frag[i], b_frag[j], acc[i][j]);" << std::endl;
    out.setIndent(8);
    out << "}" << std::endl << std::endl;
    // Holds back the next k tile until each thread has finished with this one, because the loads
    // overwrite the same shared arrays.
    out << "__syncthreads();" << std::endl;
    out.setIndent(4);
    out << "}" << std::endl << std::endl;
    out << "for (int i = 0; i < THREAD_TILE_M; i++) {" << std::endl;
    out.setIndent(8);
    out << "int row = block_m + tx + i * BLOCK_X;" << std::endl;
    out << "for (int j = 0; j < THREAD_TILE_N; j++) {" << std::endl;
    out.setIndent(12);
    out << "int col = block_n + ty + j * BLOCK_Y;" << std::endl;
    // Edge tiles reach past C, so results outside it are dropped here.
    out << "if (row < cm_M && col < cm_N) {" << std::endl;
    out.setIndent(16);
    out << "float val = alpha * acc[i][j];" << std::endl;
    // With beta = 0, C is not read, so NaN or uninitialised contents do not leak into the result.
    out << "if (beta != 0.0f) val += beta * C[row + (size_t)col * ldc];" << std::endl;
    out << "C[row + (size_t)col * ldc] = val;" << std::endl;
    out.setIndent(12);
    out << "}" << std::endl;
    out.setIndent(8);
    out << "}" << std::endl;
    out.setIndent(4);
    out << "}" << std::endl;
    out.setIndent(0);
    out << "}" << std::endl;
}

}  // namespace

std::string handtuned_sgemm_kernel_name(const math::blas::GEMMNode& node) {
    return "sgemm_handtuned_" + std::to_string(node.element_id());
}

GEMMNodeDispatcher_ROCMHandTuned::GEMMNodeDispatcher_ROCMHandTuned(
    codegen::LanguageExtension& language_extension, const Function& function,
    const data_flow::DataFlowGraph& data_flow_graph, const math::blas::GEMMNode& node)
    : LibraryNodeDispatcher(language_extension, function, data_flow_graph, node) {}

const math::blas::GEMMNode& GEMMNodeDispatcher_ROCMHandTuned::gemm_node() const {
    // The cast is unchecked; it holds because the constructor accepts nothing but a GEMMNode.
    return static_cast<const math::blas::GEMMNode&>(node_);
}

void GEMMNodeDispatcher_ROCMHandTuned::dispatch(codegen::PrettyPrinter& main, codegen::PrettyPrinter& globals,
                                                codegen::CodeSnippetFactory& factory) {
    const mb::GEMMNode& node = gemm_node();
    if (node.precision() != mb::BLAS_Precision::s) {
        throw Traced<std::runtime_error>("Hand-tuned GEMM only supports single precision");
    }
    // These three calls are made for the exceptions they throw on unknown values; their results
    // are not needed.
    mb::cblas_layout(node.layout());
    mb::cblas_transpose(node.trans_a());
    mb::cblas_transpose(node.trans_b());
    // Handles sizes already known as constants; symbolic ones are left to the checks that
    // dispatch_code prints.
    codegen::refuse_int32_constants(node, int_arguments(node), kKernelLibrary);
    LibraryNodeDispatcher::dispatch(main, globals, factory);
}

void GEMMNodeDispatcher_ROCMHandTuned::dispatch_code(codegen::PrettyPrinter& main,
                                                     codegen::PrettyPrinter& globals,
                                                     codegen::CodeSnippetFactory& factory) {
    const mb::GEMMNode& node = gemm_node();
    const Mapping mapping = map_node(node);
    const std::string name = handtuned_sgemm_kernel_name(node);
    factory.add_global("#include <hip/hip_runtime.h>");
    globals << "__global__ void " << name << kKernelParameters << ";" << std::endl;
    write_kernel(factory.require(name, "rocm.cpp", true), factory, name, mapping.first.transposed,
                 mapping.second.transposed);

    codegen::LanguageExtension& language = language_extension_;
    const auto text = [&](const symbolic::Expression& value) {
        return language.expression(value);
    };
    // An empty C would give a grid with a zero dimension, (0 + 63) / 64 = 0 blocks, so the launch
    // is skipped.
    main << "if (" << text(node.m()) << " != 0 && " << text(node.n()) << " != 0) {" << std::endl;
    main.changeIndent(4);
    // Must be printed before the casts to int below, which would otherwise cut a large value
    // silently.
    codegen::print_int32_checks(main, language, node, int_arguments(node), kKernelLibrary);
    main << "int __tavio_cm_M = (int)(" << text(mapping.cm_m) << ");" << std::endl;
    main << "int __tavio_cm_N = (int)(" << text(mapping.cm_n) << ");" << std::endl;
    main << "int __tavio_K = (int)(" << text(node.k()) << ");" << std::endl;
    // Rounds up so that a partial tile gets its own block: 100 rows give 163 / 64 = 2 blocks, 64
    // rows give 127 / 64 = 1.
    main << "dim3 __tavio_grid((__tavio_cm_M + " << kTile - 1 << ") / " << kTile << ", (__tavio_cm_N + "
         << kTile - 1 << ") / " << kTile << ", 1);" << std::endl;
    main << "dim3 __tavio_block(" << kBlock << ", " << kBlock << ", 1);" << std::endl;
    main << "hipLaunchKernelGGL(" << name
         << ", __tavio_grid, __tavio_block, 0, 0, __tavio_cm_M, __tavio_cm_N, "
         << "__tavio_K, __alpha, " << mapping.first.connector << ", (int)(" << text(mapping.first.ld) << "), "
         << mapping.second.connector << ", (int)(" << text(mapping.second.ld) << "), __beta, __C, (int)("
         << text(node.ldc()) << "));" << std::endl;
    // Has to follow the launch directly, so that the error it reads belongs to this kernel.
    gpu::print_gpu_launch_check(main, language, kHIPRuntime);
    main.changeIndent(-4);
    main << "}" << std::endl;
}

codegen::InstrumentationInfo GEMMNodeDispatcher_ROCMHandTuned::instrumentation_info() const {
    return codegen::gpu_library_node_instrumentation_info(node_, TargetType_ROCM);
}

}  // namespace krel::rocm::blas
