// Recording and replaying transformation sequences. Every row of the replay table is recorded on a corpus
// program, saved, read back and replayed on a copy of the original, which must come out with the same
// JSON; whole sequences do the same and are then compiled against the untouched corpus (one library per
// side). Then the recorder's own rules (the refusal, the skip flag, loop information, the saved text) and
// the replayer's refusals, none of which may leave a change behind.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "differential_runner.h"
#include "krel/analysis/loop_analysis.h"
#include "krel/compile/vexo_target.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/types/array.h"
#include "krel/library_nodes/core/barrier_local_node.h"
#include "krel/library_nodes/tensor/einsum_node.h"
#include "krel/serializer/library_node_serializer.h"
#include "krel/targets/cuda/cuda_offloading_dispatcher.h"
#include "krel/targets/gpu/gpu_replay_rows.h"
#include "krel/targets/gpu/passes/gpu_tiling.h"
#include "krel/targets/gpu/passes/kernel_local_storage.h"
#include "krel/targets/gpu/transformations/cuda_transform.h"
#include "krel/targets/gpu/transformations/gpu_condition_propagation.h"
#include "krel/targets/gpu/transformations/parallelize_nested_map.h"
#include "krel/targets/gpu/transformations/rocm_transform.h"
#include "krel/targets/rocm/rocm_offloading_dispatcher.h"
#include "krel/testing/tasklet_blocks.h"
#include "krel/testing/thrown_message.h"
#include "krel/transformations/einsum_extend.h"
#include "krel/transformations/einsum_lift.h"
#include "krel/transformations/einsum_promotion.h"
#include "krel/transformations/einsum_to_dot.h"
#include "krel/transformations/einsum_to_gemm.h"
#include "krel/transformations/gpu_loop_reordering.h"
#include "krel/transformations/in_local_storage.h"
#include "krel/transformations/local_storage.h"
#include "krel/transformations/loop_distribute.h"
#include "krel/transformations/loop_interchange.h"
#include "krel/transformations/loop_peeling.h"
#include "krel/transformations/loop_shift.h"
#include "krel/transformations/loop_skewing.h"
#include "krel/transformations/loop_split.h"
#include "krel/transformations/loop_tiling.h"
#include "krel/transformations/map_collapse.h"
#include "krel/transformations/multi_level_tiling.h"
#include "krel/transformations/omp_transform.h"
#include "krel/transformations/out_local_storage.h"
#include "krel/transformations/recorder.h"
#include "krel/transformations/replayer.h"
#include "krel/transformations/tile_fusion.h"
#include "krel/transformations/transformation_exceptions.h"
#include "krel/transformations/unroll_transform.h"
#include "krel/transformations/vectorize_transform.h"

namespace krel::transformations::testing::replay_checks {
namespace {

using krel::testing::add_computation;
using krel::testing::thrown_message;
using loop_nests::LoopKind;
using loop_nests::LoopNest;
using loop_nests::NestContext;
using nlohmann::json;
namespace fs = std::filesystem;
namespace scf = structured_control_flow;
namespace sym = symbolic;

// Nest 0: map i < n { map j < m { res[i*8 + j] = x[i*8 + j] * x[i*8 + j + 1] } }.
LoopNest grid() {
    return {"grid", [](builder::StructuredKRELBuilder& b, scf::Sequence& parent, const NestContext& nest) {
                const std::string i = nest.name("i");
                const std::string j = nest.name("j");
                auto& outer = loop_nests::add_loop(b, parent, LoopKind::map, i, "0", i + " < n", i + " + 1");
                auto& inner =
                    loop_nests::add_loop(b, outer.root(), LoopKind::map, j, "0", j + " < m", j + " + 1");
                const std::string at = i + "*8 + " + j;
                add_computation(b, inner.root(), data_flow::TaskletCode::fp_mul, "res", nest.out(at),
                                {{"x", at}, {"x", at + " + 1"}});
            }};
}

// Nest 1: for i < min(n, 5) { res[i] = x[i] * x[i + 1]; res[i + 16] = x[i + 2] + x[i + 3] }; the bound 5
// tells the two statements apart.
LoopNest two_statements() {
    return {"two_statements",
            [](builder::StructuredKRELBuilder& b, scf::Sequence& parent, const NestContext& nest) {
                const std::string i = nest.name("i");
                auto& loop = loop_nests::add_loop(b, parent, LoopKind::for_loop, i, "0",
                                                  "(" + i + " < n) & (" + i + " < 5)", i + " + 1");
                add_computation(b, loop.root(), data_flow::TaskletCode::fp_mul, "res", nest.out(i),
                                {{"x", i}, {"x", i + " + 1"}});
                add_computation(b, loop.root(), data_flow::TaskletCode::fp_add, "res", nest.out(i + " + 16"),
                                {{"x", i + " + 2"}, {"x", i + " + 3"}});
            }};
}

// Nest 2: for i < 4 { res[i] = res[i + 1] + x[i] }, which carries a dependence.
LoopNest counted() {
    return {"counted", [](builder::StructuredKRELBuilder& b, scf::Sequence& parent, const NestContext& nest) {
                const std::string i = nest.name("i");
                auto& loop =
                    loop_nests::add_loop(b, parent, LoopKind::for_loop, i, "0", i + " < 4", i + " + 1");
                add_computation(b, loop.root(), data_flow::TaskletCode::fp_add, "res", nest.out(i),
                                {{"res", nest.out(i + " + 1")}, {"x", i}});
            }};
}

// Nest 3: s = x[255]; for i < n { t = x[i] * x[i]; s = s + t }; res[0] = s, a dot product through a
// temporary: the sum lifts into an einsum node, the product folds into it, the loop promotes into its
// dimension, and the node becomes a BLAS dot of x with itself.
LoopNest dot_through_a_temporary() {
    return {"dot", [](builder::StructuredKRELBuilder& b, scf::Sequence& parent, const NestContext& nest) {
                const std::string i = nest.name("i");
                const std::string t = loop_nests::real_local(b, nest.name("t"));
                const std::string sum = loop_nests::real_local(b, nest.name("s"));
                add_computation(b, parent, data_flow::TaskletCode::assign, sum, "", {{"x", "255"}});
                auto& loop =
                    loop_nests::add_loop(b, parent, LoopKind::for_loop, i, "0", i + " < n", i + " + 1");
                scf::Block& block = b.add_block(loop.root());
                auto& temporary = b.add_access(block, t);
                krel::testing::add_tasklet_between(
                    b, block, data_flow::TaskletCode::fp_mul, temporary, "",
                    {{&b.add_access(block, "x"), i}, {&b.add_access(block, "x"), i}});
                krel::testing::add_tasklet_between(b, block, data_flow::TaskletCode::fp_add,
                                                   b.add_access(block, sum), "",
                                                   {{&b.add_access(block, sum), ""}, {&temporary, ""}});
                loop_nests::store_scalar(b, parent, nest, "0", sum);
            }};
}

std::vector<LoopNest> corpus_nests() {
    return {grid(), two_statements(), counted(), dot_through_a_temporary()};
}

// A corpus program with its builder and manager.
struct Program {
    std::unique_ptr<StructuredKREL> function;
    std::unique_ptr<builder::StructuredKRELBuilder> builder;
    std::unique_ptr<analysis::AnalysisManager> manager;

    explicit Program(std::unique_ptr<StructuredKREL> owned)
        : function(std::move(owned)), builder(std::make_unique<builder::StructuredKRELBuilder>(*function)),
          manager(std::make_unique<analysis::AnalysisManager>(*function)) {
        // Copies go through the file format, which must know the einsum node and the GPU transfer nodes;
        // the GPU transformations' rows come from their registration.
        serializer::register_default_serializers();
        cuda::register_cuda_offloading_node();
        rocm::register_rocm_offloading_node();
        gpu::register_gpu_replay_rows();
    }
    explicit Program(const std::string& name = "replayed")
        : Program(loop_nests::build_corpus(name, corpus_nests())) {}

    // A copy with the assumptions of this one, as the replayer makes its own.
    Program copy() const {
        Program result(function->clone());
        result.builder->copy_assumptions(*function);
        return result;
    }
    std::string json() const { return loop_nests::corpus_json(*function); }

    // The outermost loop of nest k and the loop directly inside it (null when there is none).
    scf::StructuredLoop& outer(std::size_t k) const {
        return static_cast<scf::StructuredLoop&>(static_cast<scf::Sequence&>(function->root().at(k)).at(0));
    }
    scf::StructuredLoop& inner(std::size_t k) const {
        return static_cast<scf::StructuredLoop&>(outer(k).root().at(0));
    }
    // The block of nest 3's loop, and its sum and its einsum node once there is one.
    scf::StructuredLoop& dot_loop() const {
        return static_cast<scf::StructuredLoop&>(static_cast<scf::Sequence&>(function->root().at(3)).at(1));
    }
    scf::Block& dot_block() const { return static_cast<scf::Block&>(dot_loop().root().at(0)); }
    data_flow::Tasklet& dot_sum() const {
        for (data_flow::Tasklet* tasklet : dot_block().dataflow().tasklets()) {
            if (tasklet->code() == data_flow::TaskletCode::fp_add) {
                return *tasklet;
            }
        }
        throw std::logic_error("nest 3 has no sum");
    }
    // Once promoted, the node's block stands where the loop stood.
    math::tensor::EinsumNode& promoted_einsum() const {
        return einsum_in(static_cast<scf::Block&>(static_cast<scf::Sequence&>(function->root().at(3)).at(1)));
    }
    math::tensor::EinsumNode& dot_einsum() const { return einsum_in(dot_block()); }
    static math::tensor::EinsumNode& einsum_in(scf::Block& block) {
        for (data_flow::LibraryNode* node : block.dataflow().library_nodes()) {
            if (auto* einsum = dynamic_cast<math::tensor::EinsumNode*>(node)) {
                return *einsum;
            }
        }
        throw std::logic_error("nest 3 has no einsum node");
    }
};

// Applies the transformation unrecorded; the test fails when it is refused.
void prepare(Transformation&& transformation, Program& p) {
    ASSERT_TRUE(transformation.try_apply(*p.builder, *p.manager)) << transformation.name();
}

json read_file(const fs::path& path) {
    std::ifstream in(path);
    return json::parse(in);
}

std::string file_text(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The first access node of the container in the block directly inside the loop.
const data_flow::AccessNode& access_in(scf::StructuredLoop& loop, const std::string& container) {
    for (const data_flow::AccessNode* node :
         static_cast<scf::Block&>(loop.root().at(0)).dataflow().data_nodes()) {
        if (node->data() == container) {
            return *node;
        }
    }
    throw std::logic_error("no access node of " + container);
}

// map ta < n step 8 { map i in [ta, min(ta + 8, n)) { t[i] = x[i - 1] + x[i + 1] } }, then the same over
// tb, j from t into res: two tiled sweeps side by side, the second reading one neighbour on each side of
// what the first wrote, as tile fusion wants them (the corpus keeps each nest in a sequence of its own).
Program tiled_sweeps() {
    builder::StructuredKRELBuilder b("tiled_sweeps", FunctionType_CPU);
    b.add_container("n", loop_nests::kCorpusIndex, true);
    for (const char* name : {"x", "t", "res"}) {
        b.add_container(name, loop_nests::kCorpusRealPointer, true);
    }
    const auto sweep = [&b](const std::string& tile, const std::string& var, const std::string& from,
                            const std::string& to) {
        auto& outer = loop_nests::add_loop(b, b.subject().root(), LoopKind::map, tile, "0", tile + " < n",
                                           tile + " + 8");
        auto& inner =
            loop_nests::add_loop(b, outer.root(), LoopKind::map, var, tile,
                                 "(" + var + " < " + tile + " + 8) & (" + var + " < n)", var + " + 1");
        add_computation(b, inner.root(), data_flow::TaskletCode::fp_add, to, var,
                        {{from, var + " - 1"}, {from, var + " + 1"}});
    };
    sweep("ta", "i", "x", "t");
    sweep("tb", "j", "t", "res");
    return Program(b.move());
}

// for i < 4 { for j < 5 { for k < 6 { C[i][j] = fma(A[i][k], B[k][j], C[i][j]) } } } over rows of 12
// doubles: the GEMM conversion reads its leading dimensions from the row type, which the corpus's flat
// pointers do not have.
Program row_matrix_product() {
    builder::StructuredKRELBuilder b("row_matrix_product", FunctionType_CPU);
    const types::Pointer rows(types::Array(loop_nests::kCorpusReal, sym::integer(12)));
    for (const char* name : {"A", "B", "C"}) {
        b.add_container(name, rows, true);
    }
    scf::Sequence* body = &b.subject().root();
    for (const auto& [var, extent] :
         {std::pair<std::string, std::string>{"i", "4"}, {"j", "5"}, {"k", "6"}}) {
        body =
            &loop_nests::add_loop(b, *body, LoopKind::for_loop, var, "0", var + " < " + extent, var + " + 1")
                 .root();
    }
    const auto at = [](const char* row, const char* column) {
        return std::vector<sym::Expression>{sym::parse(row), sym::parse(column)};
    };
    scf::Block& block = b.add_block(*body);
    auto& fma = b.add_tasklet(block, data_flow::TaskletCode::fp_fma, "out", {"in0", "in1", "in2"});
    b.add_computational_memlet(block, b.add_access(block, "A"), fma, "in0", at("i", "k"));
    b.add_computational_memlet(block, b.add_access(block, "B"), fma, "in1", at("k", "j"));
    b.add_computational_memlet(block, b.add_access(block, "C"), fma, "in2", at("i", "j"));
    b.add_computational_memlet(block, fma, "out", b.add_access(block, "C"), at("i", "j"));
    return Program(b.move());
}

// map g < n (a CUDA kernel map) { for a < 4 { map b < 4 { res[16*g + 4*a + b] = x[16*g + 4*a + b] * x[..] } }
// }: the for loop stands between the kernel map and the nested map, as loop reordering finds it.
Program kernel_chain() {
    builder::StructuredKRELBuilder b("kernel_chain", FunctionType_CPU);
    b.add_container("n", loop_nests::kCorpusIndex, true);
    for (const char* name : {"x", "res"}) {
        b.add_container(name, loop_nests::kCorpusRealPointer, true);
    }
    auto& kernel = loop_nests::add_loop(b, b.subject().root(), LoopKind::map, "g", "0", "g < n", "g + 1");
    scf::ScheduleType schedule("CUDA", scf::ScheduleTypeCategory_Offloader);
    schedule.set_property("dimension", "0");
    b.update_schedule_type(static_cast<scf::Map&>(kernel), schedule);
    auto& sequential = loop_nests::add_loop(b, kernel.root(), LoopKind::for_loop, "a", "0", "a < 4", "a + 1");
    auto& nested = loop_nests::add_loop(b, sequential.root(), LoopKind::map, "b", "0", "b < 4", "b + 1");
    add_computation(b, nested.root(), data_flow::TaskletCode::fp_mul, "res", "16*g + 4*a + b",
                    {{"x", "16*g + 4*a + b"}, {"x", "16*g + 4*a + b"}});
    return Program(b.move());
}

// map g < n (CUDA x, 32) { map h < n (CUDA y, 8) { for kt < 64 step 8 { for k in [kt, kt + 8) {
// res[64*g + h] = x[64*g + k] } } } }: the read of x in the k loop stages along y. Untiled: one loop
// k < 64 in place of the two.
Program staged_kernel(bool tiled = true) {
    builder::StructuredKRELBuilder b("staged_kernel", FunctionType_CPU);
    b.add_container("n", loop_nests::kCorpusIndex, true);
    for (const char* name : {"x", "res"}) {
        b.add_container(name, loop_nests::kCorpusRealPointer, true);
    }
    scf::Sequence* body = &b.subject().root();
    for (const auto& [var, dimension, block] :
         {std::tuple<std::string, const char*, const char*>{"g", "0", "32"}, {"h", "1", "8"}}) {
        auto& map = loop_nests::add_loop(b, *body, LoopKind::map, var, "0", var + " < n", var + " + 1");
        scf::ScheduleType schedule("CUDA", scf::ScheduleTypeCategory_Offloader);
        schedule.set_property("dimension", dimension);
        schedule.set_property("block_size", block);
        b.update_schedule_type(map, schedule);
        body = &map.root();
    }
    if (tiled) {
        body = &loop_nests::add_loop(b, *body, LoopKind::for_loop, "kt", "0", "kt < 64", "kt + 8").root();
    }
    auto& loop = loop_nests::add_loop(b, *body, LoopKind::for_loop, "k", tiled ? "kt" : "0",
                                      tiled ? "k < kt + 8" : "k < 64", "k + 1");
    add_computation(b, loop.root(), data_flow::TaskletCode::assign, "res", "64*g + h", {{"x", "64*g + k"}});
    return Program(b.move());
}

// Nest 0's outer map as the X dimension of a kernel of the runtime (`value` "CUDA" or "ROCM").
void make_kernel_map(Program& p, const std::string& value) {
    scf::ScheduleType schedule(value, scf::ScheduleTypeCategory_Offloader);
    schedule.set_property("dimension", "0");
    p.builder->update_schedule_type(p.outer(0), schedule);
}

// One row: the transformation made on a fresh program (the corpus unless the row builds its own), after
// the steps it needs ran unrecorded.
struct Row {
    std::string name;
    std::function<std::unique_ptr<Transformation>(Program&)> make;
    std::function<void(Program&)> before = [](Program&) {
    };
    std::function<Program()> program = [] {
        return Program();
    };
};

std::vector<Row> table_rows() {
    return {
        {"LoopTiling",
         [](Program& p) {
             return std::make_unique<LoopTiling>(p.outer(0), 2);
         }},
        {"MapCollapse",
         [](Program& p) {
             return std::make_unique<MapCollapse>(static_cast<scf::Map&>(p.outer(0)), 2);
         }},
        {"MultiLevelTiling",
         [](Program& p) {
             return std::make_unique<MultiLevelTiling>(p.inner(0), 4, 2);
         }},
        {"LoopDistribute",
         [](Program& p) {
             return std::make_unique<LoopDistribute>(p.outer(1));
         }},
        {"LoopInterchange",
         [](Program& p) {
             return std::make_unique<LoopInterchange>(p.outer(0), p.inner(0));
         }},
        {"LoopSkewing",
         [](Program& p) {
             return std::make_unique<LoopSkewing>(p.outer(0), p.inner(0), 1);
         }},
        {"LoopShift",
         [](Program& p) {
             return std::make_unique<LoopShift>(p.outer(2), sym::integer(3));
         }},
        {"LoopSplit",
         [](Program& p) {
             return std::make_unique<LoopSplit>(p.outer(1), sym::parse("m"));
         }},
        {"LoopPeeling",
         [](Program& p) {
             return std::make_unique<LoopPeeling>(p.outer(1), false);
         }},
        {"UnrollTransform",
         [](Program& p) {
             return std::make_unique<UnrollTransform>(p.outer(2));
         }},
        {"CUDATransform",
         [](Program& p) {
             return std::make_unique<cuda::CUDATransform>(static_cast<scf::Map&>(p.outer(0)), 32, true);
         }},
        {"CUDAParallelizeNestedMap",
         [](Program& p) { return std::make_unique<CUDAParallelizeNestedMap>(p.inner(0), 8); },
         [](Program& p) {
             make_kernel_map(p, "CUDA");
         }},
        {"ROCMTransform",
         [](Program& p) {
             return std::make_unique<rocm::ROCMTransform>(static_cast<scf::Map&>(p.outer(0)), 64, true);
         }},
        {"ROCMParallelizeNestedMap",
         [](Program& p) { return std::make_unique<ROCMParallelizeNestedMap>(p.inner(0), 16); },
         [](Program& p) {
             make_kernel_map(p, "ROCM");
         }},
        // A barrier after nest 0's inner map: the map, which uses i, gets the kernel's guard.
        {"GPUConditionPropagation",
         [](Program& p) {
             return std::make_unique<GPUConditionPropagation>(static_cast<scf::Map&>(p.outer(0)));
         },
         [](Program& p) {
             make_kernel_map(p, "CUDA");
             scf::Block& block = p.builder->add_block(p.outer(0).root());
             p.builder->add_library_node<data_flow::BarrierLocalNode>(block, DebugInfo());
         }},
        {"GPULoopReordering",
         [](Program& p) {
             return std::make_unique<GPULoopReordering>(static_cast<scf::Map&>(p.function->root().at(0)));
         },
         [](Program&) {}, kernel_chain},
        {"GPUTiling",
         [](Program& p) {
             const auto first = [](scf::Sequence& body) -> scf::StructuredLoop& {
                 return static_cast<scf::StructuredLoop&>(body.at(0));
             };
             return std::make_unique<GPUTiling>(first(first(first(p.function->root()).root()).root()), 8);
         },
         [](Program&) {},
         [] {
             return staged_kernel(false);
         }},
        {"KernelLocalStorage",
         [](Program& p) {
             const auto first = [](scf::Sequence& body) -> scf::StructuredLoop& {
                 return static_cast<scf::StructuredLoop&>(body.at(0));
             };
             scf::StructuredLoop& tiles = first(first(first(p.function->root()).root()).root());
             scf::StructuredLoop& loop = first(tiles.root());
             return std::make_unique<KernelLocalStorage>(loop, tiles.indvar(), access_in(loop, "x"));
         },
         [](Program&) {},
         [] {
             return staged_kernel();
         }},
        // Nest 2 reads x[i] and res[i + 1] and writes res[i] for i < 4: tiles of 4 and 5 elements.
        {"InLocalStorage",
         [](Program& p) {
             return std::make_unique<InLocalStorage>(p.outer(2), access_in(p.outer(2), "x"),
                                                     types::StorageType::CPU_Stack());
         }},
        {"OutLocalStorage",
         [](Program& p) {
             return std::make_unique<OutLocalStorage>(p.outer(2), access_in(p.outer(2), "res"),
                                                      types::StorageType::CPU_Stack());
         }},
        {"TileFusion",
         [](Program& p) {
             scf::Sequence& root = p.function->root();
             return std::make_unique<TileFusion>(static_cast<scf::Map&>(root.at(0)),
                                                 static_cast<scf::Map&>(root.at(1)));
         },
         [](Program&) {}, tiled_sweeps},
        {"Einsum2Gemm",
         [](Program& p) {
             return std::make_unique<Einsum2Gemm>(
                 Program::einsum_in(static_cast<scf::Block&>(p.function->root().at(0))));
         },
         [](Program& p) {
             // The product lifted into an einsum node, which then takes in its three loops, innermost
             // first; its block ends where the outermost loop stood.
             scf::ControlFlowNode* node = &p.function->root().at(0);
             while (auto* loop = dynamic_cast<scf::StructuredLoop*>(node)) {
                 node = &loop->root().at(0);
             }
             auto& block = static_cast<scf::Block&>(*node);
             prepare(EinsumLift(**block.dataflow().tasklets().begin()), p);
             math::tensor::EinsumNode* einsum = &Program::einsum_in(block);
             for (int loop = 0; loop < 3; ++loop) {
                 EinsumPromotion promotion(*einsum);
                 ASSERT_TRUE(promotion.try_apply(*p.builder, *p.manager));
                 einsum = promotion.new_einsum_node();
             }
         },
         row_matrix_product},
        {"LocalStorage",
         [](Program& p) {
             // x of nest 1 (x[i] .. x[i + 3] for i < min(n, 5)), staged at its loop: a tile of eight.
             auto& block = static_cast<scf::Block&>(p.outer(1).root().at(0));
             for (data_flow::AccessNode* node : block.dataflow().data_nodes()) {
                 if (node->data() == "x") {
                     return std::make_unique<LocalStorage>(p.outer(1), *node);
                 }
             }
             throw std::logic_error("nest 1 reads no x");
         }},
    };
}

TEST(RecordAndReplay, EveryRowReplaysFromTheSavedHistoryToTheSameFunction) {
    vexo::compile::testing::TempDir dir;
    for (const Row& row : table_rows()) {
        SCOPED_TRACE(row.name);
        Program program = row.program();
        row.before(program);
        if (HasFatalFailure()) {
            return;
        }
        const Program original = program.copy();
        std::unique_ptr<Transformation> transformation = row.make(program);
        nlohmann::json written;
        transformation->to_json(written);
        Recorder recorder;
        ASSERT_TRUE(recorder.apply(*transformation, *program.builder, *program.manager, false));
        ASSERT_NE(program.json(), original.json());
        const fs::path file = dir / (row.name + ".json");
        recorder.save(file);

        const json history = read_file(file);
        ASSERT_EQ(history.size(), 1u);
        EXPECT_EQ(history[0]["transformation_type"], row.name);
        if (written.contains("subgraph")) {
            // The loop information is the analysis's of the loop as it was before the change.
            const std::uint64_t first_id = written["subgraph"]["0"]["element_id"];
            const analysis::LoopInfo before = original.manager->get<analysis::LoopAnalysis>().loop_info(
                static_cast<scf::StructuredLoop*>(original.builder->find_element_by_id(first_id)));
            const json& info = history[0]["subgraph"]["0"]["loop_info"];
            EXPECT_EQ(info["element_id"], first_id);
            EXPECT_EQ(info["loopnest_index"], before.loopnest_index);
            EXPECT_EQ(info["max_depth"], before.max_depth);
            EXPECT_EQ(info["is_perfectly_parallel"], before.is_perfectly_parallel);
        } else {
            // The einsum steps describe themselves by flat members: nothing to annotate.
            EXPECT_EQ(history[0]["subgraph"], nullptr);
        }

        Program replayed = original.copy();
        Replayer().replay(*replayed.builder, *replayed.manager, history, false, 0);
        EXPECT_EQ(replayed.json(), program.json());
    }
}

// What a sequence does to the recorded program; its steps reach the loops of the steps before.
struct Sequence {
    std::string name;
    std::function<void(Recorder&, Program&)> record;
};

template <class T> void must_record(Recorder& recorder, T& transformation, Program& program) {
    ASSERT_TRUE(recorder.apply(transformation, *program.builder, *program.manager, false))
        << transformation.name();
}

std::vector<Sequence> sequences() {
    return {
        {"tile, interchange, OMP",
         [](Recorder& recorder, Program& p) {
             LoopTiling tiling(p.outer(0), 2);
             must_record(recorder, tiling, p);
             // The tiled loop now runs inside its tile loop, around j: swap those two.
             scf::StructuredLoop& tiled = *tiling.inner_loop();
             LoopInterchange interchange(tiled, static_cast<scf::StructuredLoop&>(tiled.root().at(0)));
             must_record(recorder, interchange, p);
             // The tiles run in parallel.
             OMPTransform parallel(static_cast<scf::Map&>(p.outer(0)));
             must_record(recorder, parallel, p);
         }},
        {"split, shift, unroll",
         [](Recorder& recorder, Program& p) {
             // A shifted loop sets its variable after it, which a split refuses: split first.
             scf::StructuredLoop& loop = p.outer(2);
             LoopSplit split(loop, sym::integer(2));
             must_record(recorder, split, p);
             LoopShift shift(loop, sym::integer(3));
             must_record(recorder, shift, p);
             UnrollTransform unroll(p.outer(2));
             must_record(recorder, unroll, p);
         }},
        {"distribute, peel",
         [](Recorder& recorder, Program& p) {
             LoopDistribute distribute(p.outer(1));
             must_record(recorder, distribute, p);
             // The loop that kept the first statement, predicated; the new one after it, hoisted.
             auto& nest = static_cast<scf::Sequence&>(p.function->root().at(1));
             auto& second = static_cast<scf::StructuredLoop&>(nest.at(1));
             LoopPeeling predicated(static_cast<scf::StructuredLoop&>(nest.at(0)), true);
             must_record(recorder, predicated, p);
             LoopPeeling hoisted(second, false);
             must_record(recorder, hoisted, p);
         }},
        {"lift, extend, promote, to dot",
         [](Recorder& recorder, Program& p) {
             EinsumLift lift(p.dot_sum());
             must_record(recorder, lift, p);
             EinsumExtend extend(p.dot_einsum());
             must_record(recorder, extend, p);
             EinsumPromotion promotion(*extend.new_einsum_node());
             must_record(recorder, promotion, p);
             Einsum2Dot dot(*promotion.new_einsum_node());
             must_record(recorder, dot, p);
         }},
    };
}

TEST(RecordAndReplay, SequencesReplayAndComputeWhatTheUntouchedProgramComputes) {
    KREL_REQUIRE_BACKEND_COMPILER();
    vexo::compile::testing::TempDir dir;
    // Two builds of one corpus under two names: the untouched side, and the side that is recorded and
    // whose copy is replayed.
    Program untouched("replay_untouched");
    Program recorded("replay_rewritten");
    const Program original = recorded.copy();
    Recorder recorder;
    for (const Sequence& sequence : sequences()) {
        SCOPED_TRACE(sequence.name);
        sequence.record(recorder, recorded);
        if (HasFatalFailure()) {
            return;
        }
    }
    ASSERT_EQ(recorder.history().size(), 13u);
    recorder.save(dir / "history.json");

    Program replayed = original.copy();
    Replayer().replay(*replayed.builder, *replayed.manager, read_file(dir / "history.json"), false, 0);
    ASSERT_EQ(replayed.json(), recorded.json());
    replayed.function->validate();

    // A map wrongly left parallel computes otherwise once it runs backwards.
    loop_nests::reverse_maps(*replayed.builder, *replayed.manager);
    fs::create_directories(dir / "untouched");
    fs::create_directories(dir / "rewritten");
    // The parallel tiles need the openmp target's flags, the dot node the BLAS library.
    const auto configure = vexo::target::openmp_target.configure_compiler;
    krel::testing::LoadedLibrary reference(codegen::testing::build_library(
        *untouched.function, dir / "untouched", nullptr, nullptr, {}, configure));
    krel::testing::LoadedLibrary library(codegen::testing::build_library(
        *replayed.function, dir / "rewritten", nullptr, nullptr, {"-lblas"}, configure));
    differential::Entry* expected_entry = differential::load(reference, "replay_untouched");
    differential::Entry* entry = differential::load(library, "replay_rewritten");
    for (const differential::Run& run : differential::runs()) {
        const std::vector<double> expected =
            differential::execute(expected_entry, run, corpus_nests().size());
        const std::vector<double> actual = differential::execute(entry, run, corpus_nests().size());
        for (std::size_t at = 0; at < expected.size(); ++at) {
            ASSERT_TRUE(differential::same(expected[at], actual[at]))
                << "n " << run.n << ", m " << run.m << ", res[" << at << "]: " << expected[at] << " before, "
                << actual[at] << " after";
        }
    }
}

// ---- The recorder ----

// A transformation whose test, description and failure the case sets.
class Scripted : public Transformation {
public:
    explicit Scripted(bool applicable, json description = json{{"transformation_type", "Scripted"}})
        : applicable_(applicable), description_(std::move(description)) {}
    std::string name() const override { return "Scripted"; }
    bool can_be_applied(builder::StructuredKRELBuilder&, analysis::AnalysisManager&) override {
        return applicable_;
    }
    void apply(builder::StructuredKRELBuilder&, analysis::AnalysisManager&) override {
        ++applications;
        if (fail) {
            throw std::runtime_error("apply failed halfway");
        }
    }
    void to_json(json& j) const override { j = description_; }

    bool fail = false;
    int applications = 0;

private:
    bool applicable_;
    json description_;
};

TEST(Recorder, ARefusalOrAFailedApplyLeavesTheHistoryAsItWas) {
    Program program;
    Recorder recorder;
    Scripted refused(false);
    EXPECT_FALSE(recorder.apply(refused, *program.builder, *program.manager, true));
    EXPECT_EQ(thrown_message<InvalidTransformationException>(
                  [&] { recorder.apply(refused, *program.builder, *program.manager, false); }),
              "Transformation Scripted cannot be applied.");
    EXPECT_EQ(refused.applications, 0);
    // A real refusal changes nothing either: a tile of size 1.
    const std::string before = program.json();
    LoopTiling too_small(program.outer(0), 1);
    EXPECT_FALSE(recorder.apply(too_small, *program.builder, *program.manager, true));
    EXPECT_EQ(program.json(), before);

    Scripted failing(true);
    failing.fail = true;
    EXPECT_THROW(recorder.apply(failing, *program.builder, *program.manager, false), std::runtime_error);
    EXPECT_EQ(failing.applications, 1);
    EXPECT_EQ(recorder.history(), json::array());

    Scripted applied(true);
    EXPECT_TRUE(recorder.apply(applied, *program.builder, *program.manager, false));
    EXPECT_EQ(recorder.history().size(), 1u);
}

TEST(Recorder, LoopInformationGoesOnEveryLoopTheDescriptionNamesAndNowhereElse) {
    Program program;
    const data_flow::AccessNode& access =
        **static_cast<scf::Block&>(program.inner(0).root().at(0)).dataflow().data_nodes().begin();
    const std::uint64_t loop_id = program.outer(0).element_id();
    // Node "1" is an access node, "2" an id that names nothing, "3" no object; an array subgraph counts too.
    const json description = {{"transformation_type", "Scripted"},
                              {"subgraph",
                               {{"0", {{"element_id", loop_id}, {"loop_info", "stale"}}},
                                {"1", {{"element_id", access.element_id()}}},
                                {"2", {{"element_id", 987654321}}},
                                {"3", 7}}}};
    Recorder recorder;
    Scripted scripted(true, description);
    ASSERT_TRUE(recorder.apply(scripted, *program.builder, *program.manager, false));
    Scripted listed(true, json{{"transformation_type", "Scripted"},
                               {"subgraph", json::array({{{"element_id", program.inner(0).element_id()}}})}});
    ASSERT_TRUE(recorder.apply(listed, *program.builder, *program.manager, false));
    Scripted bare(true);
    ASSERT_TRUE(recorder.apply(bare, *program.builder, *program.manager, false));

    const json& history = recorder.history();
    const json& info = history[0]["subgraph"]["0"]["loop_info"];
    const std::vector<std::pair<std::string, json::value_t>> members = {
        {"loopnest_index", json::value_t::number_integer},   {"element_id", json::value_t::number_unsigned},
        {"num_loops", json::value_t::number_unsigned},       {"num_maps", json::value_t::number_unsigned},
        {"num_fors", json::value_t::number_unsigned},        {"num_whiles", json::value_t::number_unsigned},
        {"max_depth", json::value_t::number_unsigned},       {"is_perfectly_nested", json::value_t::boolean},
        {"is_perfectly_parallel", json::value_t::boolean},   {"is_elementwise", json::value_t::boolean},
        {"has_side_effects", json::value_t::boolean},        {"loop_level", json::value_t::number_unsigned},
        {"map_stack_depth", json::value_t::number_unsigned},
    };
    ASSERT_EQ(info.size(), members.size());
    for (const auto& [member, type] : members) {
        SCOPED_TRACE(member);
        ASSERT_TRUE(info.contains(member));
        EXPECT_EQ(info[member].type(), type);
    }
    EXPECT_EQ(info["element_id"], loop_id);
    EXPECT_EQ(info["loopnest_index"], 0);
    EXPECT_EQ(info["num_maps"], 2u);
    EXPECT_EQ(info["map_stack_depth"], 2u);
    EXPECT_FALSE(history[0]["subgraph"]["1"].contains("loop_info"));
    EXPECT_FALSE(history[0]["subgraph"]["2"].contains("loop_info"));
    EXPECT_EQ(history[0]["subgraph"]["3"], 7);
    EXPECT_EQ(history[1]["subgraph"][0]["loop_info"]["loop_level"], 1u);
    // A description without a subgraph gains a null one.
    EXPECT_EQ(history[2], (json{{"transformation_type", "Scripted"}, {"subgraph", nullptr}}));
}

TEST(Recorder, SavesItsHistoryPrettyPrintedWithoutAFinalNewline) {
    vexo::compile::testing::TempDir dir;
    Program program;
    Recorder recorder;
    recorder.save(dir / "empty.json");
    EXPECT_EQ(file_text(dir / "empty.json"), "[]");

    LoopTiling tiling(program.outer(0), 2);
    ASSERT_TRUE(recorder.apply(tiling, *program.builder, *program.manager, false));
    LoopDistribute distribute(program.outer(1));
    ASSERT_TRUE(recorder.apply(distribute, *program.builder, *program.manager, false));
    // Saving twice rewrites the file; the history stays as it is.
    recorder.save(dir / "two.json");
    recorder.save(dir / "two.json");
    const std::string text = file_text(dir / "two.json");
    EXPECT_EQ(text, recorder.history().dump(4));
    EXPECT_EQ(text.rfind("[\n    {\n        \"parameters\": {", 0), 0u) << text.substr(0, 80);
    EXPECT_NE(text.back(), '\n');
    const json saved = json::parse(text);
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0]["transformation_type"], "LoopTiling");
    EXPECT_EQ(saved[1]["transformation_type"], "LoopDistribute");

    const fs::path nowhere = dir / "no such folder" / "history.json";
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { recorder.save(nowhere); }),
              "Failed to open file for saving transformations: " + nowhere.string());
    EXPECT_EQ(recorder.history().size(), 2u);
}

// ---- The replayer ----

// A valid description of a tiling of nest 0's outer map, and of a distribution of nest 1.
json tiling_of(const Program& p, std::uint64_t tile_size = 2) {
    return {{"transformation_type", "LoopTiling"},
            {"parameters", {{"tile_size", tile_size}}},
            {"subgraph", {{"0", {{"element_id", p.outer(0).element_id()}}}}}};
}
json distribution_of(const Program& p) {
    return {{"transformation_type", "LoopDistribute"},
            {"subgraph", {{"0", {{"element_id", p.outer(1).element_id()}}}}}};
}
json shift_of(const Program& p) {
    return {{"transformation_type", "LoopShift"},
            {"parameters", {{"offset", "3"}}},
            {"subgraph", {{"0", {{"element_id", p.outer(2).element_id()}}}}}};
}

TEST(Replayer, RefusedSequencesChangeNothingAndRaiseTheFailingEntrysError) {
    struct Case {
        std::string label;
        std::function<json(const Program&)> sequence;
        bool skip;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"an object", [](const Program& p) { return tiling_of(p); }, false,
         "Transformation data must be an array."},
        {"a text", [](const Program&) { return json("[]"); }, false, "Transformation data must be an array."},
        {"an unknown name after a valid entry",
         [](const Program& p) {
             return json::array({tiling_of(p), {{"transformation_type", "Foo"}}});
         },
         false, "Unknown transformation: Foo"},
        {"a third entry refused",
         [](const Program& p) {
             return json::array({tiling_of(p), shift_of(p), tiling_of(p, 1)});
         },
         false, "Transformation LoopTiling cannot be applied."},
        // The loop of the third entry is gone after the first: only the dry run can tell.
        {"a third entry whose element is gone",
         [](const Program& p) {
             json collapse = {{"transformation_type", "MapCollapse"},
                              {"parameters", {{"count", 2}}},
                              {"subgraph", {{"0", {{"element_id", p.outer(0).element_id()}}}}}};
             return json::array({collapse, shift_of(p), tiling_of(p)});
         },
         false, "Element with ID " + std::to_string(Program().outer(0).element_id()) + " not found."},
        // Parameters whose loops would compute past the Int64 range, after entries that apply.
        {"a tile of 2^63 - 1",
         [](const Program& p) {
             return json::array({shift_of(p), tiling_of(p, 9223372036854775807ull)});
         },
         false, "Transformation LoopTiling cannot be applied."},
        {"a shift by -(2^63 - 1)",
         [](const Program& p) {
             json shift = shift_of(p);
             shift["parameters"]["offset"] = "-9223372036854775807";
             return json::array({tiling_of(p), shift});
         },
         false, "Transformation LoopShift cannot be applied."},
        {"an id that names nothing, skipping",
         [](const Program& p) {
             json missing = tiling_of(p);
             missing["subgraph"]["0"]["element_id"] = 987654321;
             return json::array({shift_of(p), missing});
         },
         true, "Element with ID 987654321 not found."},
        {"no subgraph",
         [](const Program& p) {
             json bare = tiling_of(p);
             bare.erase("subgraph");
             return json::array({shift_of(p), bare});
         },
         false, "LoopTiling: description has no member \"subgraph\""},
        {"no name after a valid entry",
         [](const Program& p) {
             return json::array({tiling_of(p), {{"subgraph", json::object()}}});
         },
         false, "Replayer: description has no member \"transformation_type\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Program program;
        const std::string before = program.json();
        std::string message;
        try {
            Replayer().replay(*program.builder, *program.manager, c.sequence(program), c.skip, 0);
            message = "<nothing thrown>";
        } catch (const std::exception& error) {
            message = error.what();
        }
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(program.json(), before);
    }
}

TEST(Replayer, NamesOutsideTheTableAndEntriesOfOtherTypesKeepTheLibrarysErrors) {
    // Names the system writes that have no row.
    for (const std::string name :
         {"MapFusion", "CollapseToDepth", "LoopRotate", "LoopUnitStride", "LoopConditionNormalize",
          "LoopIndvarFinalize", "CUDAOffloadTransform", "GPUOffloadNestedLoop", "RPCNodeTransform",
          "TenstorrentTransform", "looptiling", ""}) {
        SCOPED_TRACE(name);
        Program program;
        EXPECT_EQ(thrown_message<InvalidTransformationDescriptionException>([&] {
                      Replayer().replay(*program.builder, *program.manager,
                                        json::array({{{"transformation_type", name}}}), true, 0);
                  }),
                  "Unknown transformation: " + name);
    }
    Program program;
    EXPECT_EQ(thrown_message<json::type_error>([&] {
                  Replayer().replay(*program.builder, *program.manager, json::array({tiling_of(program), 1}),
                                    false, 0);
              }),
              "[json.exception.type_error.305] cannot use operator[] with a string argument with number");
    EXPECT_EQ(thrown_message<json::type_error>([&] {
                  Replayer().replay(*program.builder, *program.manager,
                                    json::array({{{"transformation_type", 42}}}), false, 0);
              }),
              "[json.exception.type_error.302] type must be string, but is number");
    EXPECT_EQ(program.json(), Program().json());
}

TEST(Replayer, TheSkipFlagPassesOverARefusalAndEveryEntryInvalidates) {
    Program program;
    const Program original = program.copy();
    // Nothing to do: the analysis cached before stays.
    auto* cached = &program.manager->get<analysis::LoopAnalysis>();
    Replayer().replay(*program.builder, *program.manager, json::array(), false, 0);
    EXPECT_EQ(&program.manager->get<analysis::LoopAnalysis>(), cached);
    EXPECT_EQ(program.json(), original.json());

    Replayer().replay(*program.builder, *program.manager,
                      json::array({tiling_of(program), tiling_of(program, 1), distribution_of(program)}),
                      true, 0);
    // The first and the third applied, as they do alone one after the other.
    Program expected = original.copy();
    LoopTiling tiling(expected.outer(0), 2);
    ASSERT_TRUE(tiling.try_apply(*expected.builder, *expected.manager));
    LoopDistribute distribute(expected.outer(1));
    ASSERT_TRUE(distribute.try_apply(*expected.builder, *expected.manager));
    EXPECT_EQ(program.json(), expected.json());
    // The loop analysis describes the program as it is now: the tile loop is nest 0's outermost loop.
    auto& loops = program.manager->get<analysis::LoopAnalysis>();
    EXPECT_EQ(loops.loop_info(&program.outer(0)).num_loops, 3u);
}

TEST(Replayer, APromotionReplaysUnderEitherName) {
    Program recorded;
    prepare(EinsumLift(recorded.dot_sum()), recorded);
    prepare(EinsumExtend(recorded.dot_einsum()), recorded);
    const Program original = recorded.copy();
    Recorder recorder;
    EinsumPromotion promotion(recorded.dot_einsum());
    ASSERT_TRUE(recorder.apply(promotion, *recorded.builder, *recorded.manager, false));
    json history = recorder.history();
    ASSERT_EQ(history[0]["transformation_type"], "EinsumPromotion");
    for (const std::string name : {"EinsumPromotion", "EinsumExpand"}) {
        SCOPED_TRACE(name);
        history[0]["transformation_type"] = name;
        Program replayed = original.copy();
        Replayer().replay(*replayed.builder, *replayed.manager, history, false, 0);
        EXPECT_EQ(replayed.json(), recorded.json());
        // Once promoted, the node has no loop around it: a second promotion is refused by its own name.
        json again = history;
        const auto& block = static_cast<const scf::Block&>(
            static_cast<scf::Sequence&>(replayed.function->root().at(3)).at(1));
        again[0]["einsum_node_element_id"] = (*block.dataflow().library_nodes().begin())->element_id();
        EXPECT_EQ(thrown_message<InvalidTransformationException>(
                      [&] { Replayer().replay(*replayed.builder, *replayed.manager, again, false, 0); }),
                  "Transformation EinsumPromotion cannot be applied.");
    }
}

TEST(Replayer, TheDryRunCopyKeepsTheProgramsOwnAssumptions) {
    // A bound the container types do not imply: n is known to be at least 16 only through the
    // assumptions of the program, which a copy through the file format loses.
    Program program;
    const sym::Symbol n = sym::symbol("n");
    program.function->assumption(n).add_lower_bound(sym::integer(16));
    Program copied(program.function->clone());
    ASSERT_FALSE(copied.function->assumption(n).contains_lower_bound(sym::integer(16)));
    copied.builder->copy_assumptions(*program.function);
    EXPECT_TRUE(copied.function->assumption(n).contains_lower_bound(sym::integer(16)));
}

}  // namespace
}  // namespace krel::transformations::testing::replay_checks
