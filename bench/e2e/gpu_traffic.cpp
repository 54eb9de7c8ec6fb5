// What common programs move and run on the GPU roads, as the kernel emulation counts it: each program is
// scheduled for CUDA and for ROCm as a front end schedules it, as built and after expand, simplify and
// normalize (the README's order), built against the stand-in, called once on host arrays, and its
// counters printed with the block of its first launch (launches, allocations, copies each way with their
// bytes, and the warp-wide loads and stores with the 128-byte segments they touch: two a warp access over
// contiguous doubles at 32 lanes, four at 64, one a lane when the lanes stride). Counts, not times: no device
// here. The programs: 1-D, 2-D and 3-D time loops, GEMM, row and column sums, matrix-vector products
// both ways, a 2-D stencil with a branch for its border, a batch of GEMMs in a map, and softmax and layer
// norm over rows and a batched matmul as tensor nodes, which a front end expands on every road. Run as
// KREL_SOURCE_DIR=<source root> build/bench/gpu_traffic: the emulated build takes the stand-in's and the
// run-time library's headers from the sources. Given a folder, it keeps the generated sources there.
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/library_node.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/ir/types/tensor.h"
#include "krel/library_nodes/blas/gemm_node.h"
#include "krel/library_nodes/tensor/layer_norm_node.h"
#include "krel/library_nodes/tensor/matmul_node.h"
#include "krel/library_nodes/tensor/softmax_node.h"
#include "krel/library_nodes/vocabulary.h"
#include "krel/python/module_startup.h"
#include "krel/python/py_structured_krel.h"
#include "krel/symbolic/symbolic.h"
#include "krel/testing/gpu_emulation.h"
#include "krel/testing/gpu_kernel_build.h"
#include "krel/testing/library_node_block.h"
#include "krel/testing/loaded_library.h"
#include "krel/testing/tasklet_blocks.h"

namespace {

namespace scf = krel::structured_control_flow;
namespace sym = krel::symbolic;
using krel::data_flow::TaskletCode;
using krel::testing::add_computation;

const krel::types::Scalar kIndex(krel::types::PrimitiveType::Int64);
const krel::types::Pointer kReals(krel::types::Scalar(krel::types::PrimitiveType::Double));

constexpr std::int64_t kLength = 4096, kSteps = 3;  // the 1-D time loop
constexpr std::int64_t kSide = 64;  // GEMM, row and column sums, the 2-D time loop: kSide x kSide
constexpr std::int64_t kCube = 16;  // the 3-D time loop: kCube x kCube x kCube

scf::Sequence& map(krel::builder::StructuredKRELBuilder& b, scf::Sequence& parent, const std::string& var,
                   std::int64_t begin, std::int64_t end) {
    b.add_container(var, kIndex);
    return b
        .add_map(parent, sym::symbol(var), sym::Lt(sym::symbol(var), sym::integer(end)), sym::integer(begin),
                 sym::add(sym::symbol(var), sym::one()), scf::ScheduleType_Sequential::create())
        .root();
}

scf::Sequence& loop(krel::builder::StructuredKRELBuilder& b, scf::Sequence& parent, const std::string& var,
                    std::int64_t end) {
    b.add_container(var, kIndex);
    return b
        .add_for(parent, sym::symbol(var), sym::Lt(sym::symbol(var), sym::integer(end)), sym::zero(),
                 sym::add(sym::symbol(var), sym::one()))
        .root();
}

constexpr std::int64_t kBatch = 3;  // the batched GEMM: kBatch products of kSide x kSide matrices

// In `body`, a GEMM C_h = A_h · B_h of kSide x kSide matrices, each operand the matrix `matrix` elements
// times the map index `index` into its array: the nest the generic expansion of a batched matmul builds.
void add_batch_gemm(krel::builder::StructuredKRELBuilder& b, scf::Sequence& body, const std::string& index,
                    std::int64_t matrix) {
    scf::Block& references = b.add_block(body);
    const krel::symbolic::Expression at = sym::mul(sym::symbol(index), sym::integer(matrix));
    for (const std::string name : {"A", "B", "C"}) {
        b.add_container(name + "_h", kReals);
        b.add_reference_memlet(references, b.add_access(references, name),
                               b.add_access(references, name + "_h"), {at}, kReals);
    }
    scf::Block& product = b.add_block(body);
    const krel::types::Scalar real(krel::types::PrimitiveType::Double);
    const sym::Expression side = sym::integer(kSide);
    krel::math::blas::add_gemm_node(
        b, product, "A_h", "B_h", "C_h", b.add_constant(product, "1.0", real),
        b.add_constant(product, "0.0", real), krel::math::blas::BLAS_Precision::d,
        krel::math::blas::BLAS_Layout::RowMajor, krel::math::blas::BLAS_Transpose::NoTrans,
        krel::math::blas::BLAS_Transpose::NoTrans, side, side, side, side, side, side, kReals, real,
        krel::DebugInfo(), krel::math::blas::ImplementationType_BLAS);
}

// C = A @ B over kBatch x kSide x kSide tensors, as a front end's matmul adder makes it.
void batched_matmul(krel::builder::StructuredKRELBuilder& b, scf::Sequence& root) {
    const auto cube = krel::testing::tensor_view(krel::types::PrimitiveType::Double, {kBatch, kSide, kSide});
    const krel::math::tensor::TensorLayout layout(
        {sym::integer(kBatch), sym::integer(kSide), sym::integer(kSide)}, {}, sym::zero());
    krel::testing::add_library_node_block<krel::math::tensor::MatMulNode>(
        b, root, {{"Y", "C", cube}, {"A", "A", cube}, {"B", "B", cube}}, krel::DebugInfo(), layout, layout,
        krel::types::PrimitiveType::Void, krel::data_flow::ImplementationType_NONE);
}

struct Program {
    const char* name;
    // The arrays in argument order with their lengths.
    std::vector<std::pair<std::string, std::int64_t>> arrays;
    std::function<void(krel::builder::StructuredKRELBuilder&, scf::Sequence&)> body;
    // It holds tensor nodes, which a front end expands on every road.
    bool tensor = false;
};

// Y = node(X) over kSide x kSide rows along the last axis, in the block a front end's tensor adder makes
// (the node writes Y through its pointer).
template <class Node> void row_node(krel::builder::StructuredKRELBuilder& b, scf::Sequence& root) {
    const std::vector<sym::Expression> shape{sym::integer(kSide), sym::integer(kSide)};
    scf::Block& block = b.add_block(root);
    auto& node =
        b.add_library_node<Node>(block, krel::DebugInfo(), shape, std::vector<std::int64_t>{-1}, false);
    const krel::types::Scalar real(krel::types::PrimitiveType::Double);
    b.add_computational_memlet(block, b.add_access(block, "X"), node, "X", {},
                               krel::types::Tensor(real, shape));
    b.add_computational_memlet(block, b.add_access(block, "Y"), node, "Y", {},
                               krel::types::Tensor(real, shape));
}

// Y = layer_norm(X) over the last axis of kSide x kSide rows, epsilon 1e-5, no scale or bias.
void layer_norm_rows(krel::builder::StructuredKRELBuilder& b, scf::Sequence& root) {
    const auto rows = krel::testing::tensor_view(krel::types::PrimitiveType::Double, {kSide, kSide});
    krel::testing::add_library_node_block<krel::math::tensor::LayerNormNode>(
        b, root,
        {{"X", "X", rows},
         {"epsilon", "1e-5",
          krel::testing::shared_type(krel::types::Scalar(krel::types::PrimitiveType::Double)), true},
         {"Y_out", "Y", rows}},
        krel::DebugInfo(),
        krel::math::tensor::TensorLayout({sym::integer(kSide), sym::integer(kSide)}, {}, sym::zero()),
        krel::types::PrimitiveType::Void, 1UL, false, false, krel::data_flow::ImplementationType_NONE);
}

const std::vector<Program>& programs() {
    const std::int64_t square = kSide * kSide;
    static const std::vector<Program> all{
        {"jacobi1d",
         {{"A", kLength}, {"B", kLength}},
         [](krel::builder::StructuredKRELBuilder& b, scf::Sequence& root) {
             scf::Sequence& step = loop(b, root, "t", kSteps);
             add_computation(b, map(b, step, "i", 1, kLength - 1), TaskletCode::fp_add, "B", "i",
                             {{"A", "i - 1"}, {"A", "i + 1"}});
             add_computation(b, map(b, step, "k", 1, kLength - 1), TaskletCode::fp_add, "A", "k",
                             {{"B", "k - 1"}, {"B", "k + 1"}});
         }},
        {"jacobi2d",
         {{"A", square}, {"B", square}},
         [](krel::builder::StructuredKRELBuilder& b, scf::Sequence& root) {
             scf::Sequence& step = loop(b, root, "t", kSteps);
             // B = f(A) over i, j, then A = f(B) over k, l: the four neighbours inside the border.
             const std::array<std::array<std::string, 4>, 2> sweeps{
                 {{"B", "A", "i", "j"}, {"A", "B", "k", "l"}}};
             for (const auto& [to, from, row, column] : sweeps) {
                 const std::string at = row + "*64 + " + column;
                 scf::Sequence& cell = map(b, map(b, step, row, 1, kSide - 1), column, 1, kSide - 1);
                 add_computation(b, cell, TaskletCode::fp_add, to, at,
                                 {{from, at + " - 64"}, {from, at + " + 64"}});
                 add_computation(b, cell, TaskletCode::fp_add, to, at, {{to, at}, {from, at + " - 1"}});
                 add_computation(b, cell, TaskletCode::fp_add, to, at, {{to, at}, {from, at + " + 1"}});
             }
         }},
        {"gemm",
         {{"A", square}, {"B", square}, {"C", square}},
         [](krel::builder::StructuredKRELBuilder& b, scf::Sequence& root) {
             scf::Sequence& inner = loop(b, map(b, map(b, root, "i", 0, kSide), "j", 0, kSide), "k", kSide);
             add_computation(b, inner, TaskletCode::fp_fma, "C", "i*64 + j",
                             {{"A", "i*64 + k"}, {"B", "k*64 + j"}, {"C", "i*64 + j"}});
         }},
        {"row_sums",
         {{"X", square}, {"r", kSide}},
         [](krel::builder::StructuredKRELBuilder& b, scf::Sequence& root) {
             add_computation(b, loop(b, map(b, root, "p", 0, kSide), "q", kSide), TaskletCode::fp_add, "r",
                             "p", {{"r", "p"}, {"X", "p*64 + q"}});
         }},
        {"column_sums",
         {{"X", square}, {"c", kSide}},
         [](krel::builder::StructuredKRELBuilder& b, scf::Sequence& root) {
             add_computation(b, loop(b, map(b, root, "q", 0, kSide), "p", kSide), TaskletCode::fp_add, "c",
                             "q", {{"c", "q"}, {"X", "p*64 + q"}});
         }},
        // y = A x: a row of A for each thread's y[i].
        {"matvec",
         {{"A", square}, {"x", kSide}, {"y", kSide}},
         [](krel::builder::StructuredKRELBuilder& b, scf::Sequence& root) {
             add_computation(b, loop(b, map(b, root, "i", 0, kSide), "j", kSide), TaskletCode::fp_fma, "y",
                             "i", {{"A", "i*64 + j"}, {"x", "j"}, {"y", "i"}});
         }},
        // y = A^T x: a column of A for each thread's y[j].
        {"matvec_t",
         {{"A", square}, {"x", kSide}, {"y", kSide}},
         [](krel::builder::StructuredKRELBuilder& b, scf::Sequence& root) {
             add_computation(b, loop(b, map(b, root, "j", 0, kSide), "i", kSide), TaskletCode::fp_fma, "y",
                             "j", {{"A", "i*64 + j"}, {"x", "i"}, {"y", "j"}});
         }},
        {"softmax_rows",
         {{"X", square}, {"Y", square}},
         [](krel::builder::StructuredKRELBuilder& b, scf::Sequence& root) {
             row_node<krel::math::tensor::SoftmaxNode>(b, root);
         },
         true},
        {"layernorm_rows",
         {{"X", square}, {"Y", square}},
         [](krel::builder::StructuredKRELBuilder& b, scf::Sequence& root) { layer_norm_rows(b, root); },
         true},
        {"jacobi3d",
         {{"A", kCube * kCube * kCube}, {"B", kCube * kCube * kCube}},
         [](krel::builder::StructuredKRELBuilder& b, scf::Sequence& root) {
             scf::Sequence& step = loop(b, root, "t", kSteps);
             // B = f(A) over i, j, k, then A = f(B) over u, v, w: the six neighbours inside the border.
             const std::array<std::array<std::string, 5>, 2> sweeps{
                 {{"B", "A", "i", "j", "k"}, {"A", "B", "u", "v", "w"}}};
             for (const auto& [to, from, plane, row, column] : sweeps) {
                 const std::string at = plane + "*256 + " + row + "*16 + " + column;
                 scf::Sequence& cell = map(b, map(b, map(b, step, plane, 1, kCube - 1), row, 1, kCube - 1),
                                           column, 1, kCube - 1);
                 add_computation(b, cell, TaskletCode::fp_add, to, at,
                                 {{from, at + " - 256"}, {from, at + " + 256"}});
                 for (const char* neighbour : {" - 16", " + 16", " - 1", " + 1"}) {
                     add_computation(b, cell, TaskletCode::fp_add, to, at,
                                     {{to, at}, {from, at + neighbour}});
                 }
             }
         }},
        // B = A on the border, the sum of the four neighbours inside it: a branch on the indices.
        {"boundary2d",
         {{"A", square}, {"B", square}},
         [](krel::builder::StructuredKRELBuilder& b, scf::Sequence& root) {
             scf::Sequence& cell = map(b, map(b, root, "i", 0, kSide), "j", 0, kSide);
             const sym::Symbol i = sym::symbol("i"), j = sym::symbol("j");
             const sym::Expression last = sym::integer(kSide - 1);
             const sym::Condition border = sym::Or(sym::Or(sym::Eq(i, sym::zero()), sym::Eq(i, last)),
                                                   sym::Or(sym::Eq(j, sym::zero()), sym::Eq(j, last)));
             scf::IfElse& branch = b.add_if_else(cell);
             add_computation(b, b.add_case(branch, border), TaskletCode::assign, "B", "i*64 + j",
                             {{"A", "i*64 + j"}});
             scf::Sequence& inside = b.add_case(branch, sym::Not(border));
             add_computation(b, inside, TaskletCode::fp_add, "B", "i*64 + j",
                             {{"A", "i*64 + j - 64"}, {"A", "i*64 + j + 64"}});
             for (const char* neighbour : {" - 1", " + 1"}) {
                 add_computation(b, inside, TaskletCode::fp_add, "B", "i*64 + j",
                                 {{"B", "i*64 + j"}, {"A", std::string("i*64 + j") + neighbour}});
             }
         }},
        {"batched_gemm",
         {{"A", kBatch * square}, {"B", kBatch * square}, {"C", kBatch * square}},
         [](krel::builder::StructuredKRELBuilder& b, scf::Sequence& root) {
             scf::Sequence& body = map(b, root, "h", 0, kBatch);
             add_batch_gemm(b, body, "h", kSide * kSide);
         }},
        {"batched_mm",
         {{"A", kBatch * square}, {"B", kBatch * square}, {"C", kBatch * square}},
         [](krel::builder::StructuredKRELBuilder& b, scf::Sequence& root) { batched_matmul(b, root); },
         true},
    };
    return all;
}

std::unique_ptr<krel::python::PyStructuredKREL> build(const Program& program) {
    krel::builder::StructuredKRELBuilder b(program.name, krel::FunctionType_CPU);
    for (const auto& [name, length] : program.arrays) {
        b.add_container(name, kReals, true);
    }
    program.body(b, b.subject().root());
    return std::make_unique<krel::python::PyStructuredKREL>(b.move());
}

// Calls the entry of up to three double arrays.
void call(const krel::testing::LoadedLibrary& library, const Program& program, std::vector<double*>& p) {
    if (p.size() == 2) {
        library.entry<void(double*, double*)>(program.name)(p[0], p[1]);
    } else {
        library.entry<void(double*, double*, double*)>(program.name)(p[0], p[1], p[2]);
    }
}

// Schedules the program for the target (after expand, simplify and normalize, the README's order, when
// `readme`), builds it into `dir`, calls it once and prints its row.
void measure(const Program& program, const char* target, bool readme, const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    std::unique_ptr<krel::python::PyStructuredKREL> scheduled = build(program);
    if (readme || program.tensor) {
        scheduled->expand();
    }
    if (readme) {
        scheduled->simplify();
        scheduled->normalize();
    }
    scheduled->schedule(target, "", false);
    scheduled->validate();
    const krel::testing::LoadedLibrary library(krel::testing::build_emulated_library(
        krel::testing::write_program_sources(scheduled->krel(), dir, program.name), program.name));
    std::vector<std::vector<double>> arrays;
    std::vector<double*> pointers;
    for (const auto& [name, length] : program.arrays) {
        arrays.emplace_back(static_cast<std::size_t>(length), 1.0);
    }
    for (auto& array : arrays) {
        pointers.push_back(array.data());
    }
    krel_gpu_emulation_reset();
    call(library, program, pointers);
    const auto count = [](const char* counter) {
        return krel_gpu_emulation_count(counter);
    };
    const auto per = [&](const char* segments, const char* accesses) {
        return count(accesses) == 0 ? 0.0 : static_cast<double>(count(segments)) / count(accesses);
    };
    // The first launch's block: the shape a reader judges the kernels by.
    unsigned long shape[7] = {};
    char block[32] = "-";
    if (krel_gpu_emulation_launch_shape(0, shape) == 1) {
        std::snprintf(block, sizeof block, "%lux%lux%lu", shape[3], shape[4], shape[5]);
    }
    std::printf("%-14s %-5s %-6s %8ld %6ld %7ld %10ld %7ld %10ld %10ld %9.2f %10ld %9.2f %10s\n",
                program.name, target, readme ? "readme" : "built", count("launches"), count("allocations"),
                count("copies_to_device"), count("bytes_to_device"), count("copies_to_host"),
                count("bytes_to_host"), count("warp_loads"), per("load_segments", "warp_loads"),
                count("warp_stores"), per("store_segments", "warp_stores"), block);
}

}  // namespace

// With a folder as its argument, the generated sources stay there, one folder per row.
int main(int argc, char** argv) {
    krel::python::fill_plugin_registries();
    const bool keep = argc > 1;
    const std::filesystem::path root =
        keep ? std::filesystem::path(argv[1]) : std::filesystem::temp_directory_path() / "krel_gpu_traffic";
    std::printf("%-14s %-5s %-6s %8s %6s %7s %10s %7s %10s %10s %9s %10s %9s %10s\n", "program", "road",
                "order", "launches", "allocs", "copy_in", "bytes_in", "copy_out", "bytes_out", "warp_loads",
                "seg/load", "warp_stores", "seg/store", "block");
    for (const Program& program : programs()) {
        for (const bool readme : {false, true}) {
            for (const char* target : {"cuda", "rocm"}) {
                measure(program, target, readme,
                        root / (std::string(program.name) + "_" + target + (readme ? "_readme" : "")));
            }
        }
    }
    if (!keep) {
        std::filesystem::remove_all(root);
    }
    return 0;
}
