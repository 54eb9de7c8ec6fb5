// One run of each structural pass and of each named pipeline on generated functions of 10^2 to 10^4
// blocks, and of the loop normal form pass on 10 to 10^3 loops, with the growth fitted. The function repeats
// a handful of shapes that give every pass work: nested sequences, empty blocks, decided branches,
// one-iteration maps, guards repeating their loop's entry test, copies through block-local scalar temporaries
// split over neighbouring blocks, and pointers that only receive addresses. The symbolic and loop passes run
// on a second family of shapes: integer tasklets on scalars, counted while loops, counters advanced in loops,
// branches ending with the same assignment, truncated subsets in counted ranges and byte pointers advanced
// per iteration. Heap buffers written and freed, half of them read back, give dead-data elimination's
// owned-buffer phase work. A third family gives the reference and memory passes work: references folded
// into their uses, byte references, floating literals and top-level heap buffers. Fusion by access is timed
// per subset solving call and per plan-and-apply on a producer of 10 to 10^3 statements. The loop
// schedulers' preparations (unique loop variables, memlet simplification, trivial array elimination) run on
// shapes of their own, and a deep copy duplicates the whole first family. Block hoisting runs on maps with
// hoistable fronts and backs and on if/else nodes with common first and last blocks, local buffer reuse on
// chains of element-wise stages, redundant-load elimination on blocks that store an element and load it back,
// the transfer minimisation on round trips through device buffers, the GPU tiling test on one kernel of 1 to
// 10^2 sibling loops. Every iteration runs on a freshly built function (the tiling test, which leaves it
// unchanged, on one built once); the building is not timed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/assumptions_analysis.h"
#include "krel/builder/structured_deep_copy.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/array.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/ir/types/tensor.h"
#include "krel/library_nodes/stdlib/allocation_nodes.h"
#include "krel/library_nodes/stdlib/stdlib_builders.h"
#include "krel/library_nodes/tensor/unary_ops.h"
#include "krel/passes/allocation_management.h"
#include "krel/passes/block_fusion.h"
#include "krel/passes/block_hoisting.h"
#include "krel/passes/byte_reference_elimination.h"
#include "krel/passes/common_assignment_elimination.h"
#include "krel/passes/condition_elimination.h"
#include "krel/passes/constant_propagation.h"
#include "krel/passes/dead_cfg_elimination.h"
#include "krel/passes/dead_data_elimination.h"
#include "krel/passes/dead_reference_elimination.h"
#include "krel/passes/iterator_to_indvar.h"
#include "krel/passes/local_buffer_reuse.h"
#include "krel/passes/loop_fusion/loop_fusion_pass.h"
#include "krel/passes/memlet_simplification.h"
#include "krel/passes/normalization/loop_normal_form.h"
#include "krel/passes/normalization/stride_minimization.h"
#include "krel/passes/pipeline.h"
#include "krel/passes/redundant_load_elimination.h"
#include "krel/passes/reference_propagation.h"
#include "krel/passes/sequence_fusion.h"
#include "krel/passes/symbol_evolution.h"
#include "krel/passes/symbol_promotion.h"
#include "krel/passes/symbol_propagation.h"
#include "krel/passes/tasklet_fusion.h"
#include "krel/passes/trivial_array_elimination.h"
#include "krel/passes/trivial_reference_conversion.h"
#include "krel/passes/type_minimization.h"
#include "krel/passes/unique_loop_indvars.h"
#include "krel/passes/visitor_pass.h"
#include "krel/passes/while_to_for_conversion.h"
#include "krel/symbolic/symbolic.h"
#include "krel/targets/gpu/passes/buffer_reuse.h"
#include "krel/targets/gpu/passes/data_transfer_minimization.h"
#include "krel/targets/gpu/passes/gpu_tiling.h"
#include "krel/testing/fusion_test_handler.h"
#include "krel/testing/offloading_node.h"
#include "krel/transformations/fusion/fusion_by_access.h"
#include "krel/transformations/loop_interchange.h"

namespace {

namespace sym = krel::symbolic;
namespace scf = krel::structured_control_flow;
namespace df = krel::data_flow;
using krel::builder::StructuredKRELBuilder;

const krel::types::Scalar kReal(krel::types::PrimitiveType::Double);
const krel::types::Scalar kIndex(krel::types::PrimitiveType::Int64);
const krel::types::Pointer kRealPointer(kReal);

class Generated {
public:
    // Family 0: the structural shapes; 1: the shapes of the symbolic and loop passes; 2: references,
    // literals and heap buffers.
    explicit Generated(int blocks, int family = 0)
        : builder_(std::make_unique<StructuredKRELBuilder>("f", krel::FunctionType_CPU)) {
        for (int a = 0; a < 8; ++a) {
            builder_->add_container("A" + std::to_string(a), kRealPointer, true);
        }
        builder_->add_container("N", kIndex, true);
        builder_->add_container("p", kRealPointer);
        scf::Sequence& root = builder_->subject().root();
        int made = 0;
        for (int unit = 0; made < blocks; ++unit) {
            made += family == 2   ? add_memory_unit(root, unit)
                    : family == 1 ? add_symbolic_unit(root, unit)
                                  : add_unit(root, unit);
        }
    }

    StructuredKRELBuilder& builder() { return *builder_; }

private:
    // Adds one shape; returns the number of blocks it holds.
    int add_unit(scf::Sequence& root, int unit) {
        const std::string array = "A" + std::to_string(unit % 8);
        const std::string next = "A" + std::to_string((unit + 1) % 8);
        const sym::Expression slot = sym::integer(unit % 16);
        switch (unit % 6) {
        case 0: {
            // seq { seq { t = A[c] } B[c] = t * t }: flattening, then fusing, then the copy goes.
            const std::string t = temporary(unit);
            auto& outer = builder_->add_sequence(root);
            copy(builder_->add_sequence(outer), df::TaskletCode::assign, t, {}, array, {slot});
            copy(outer, df::TaskletCode::fp_mul, next, {slot}, t, {});
            return 2;
        }
        case 1: {
            // An empty block, then if (true) { A[c] = B[c] }.
            builder_->add_block(root);
            auto& decided = builder_->add_if_else(root);
            copy(builder_->add_case(decided, sym::__true__()), df::TaskletCode::assign, array, {slot}, next,
                 {slot});
            return 2;
        }
        case 2: {
            // A map over i = c .. c that runs once.
            const sym::Symbol i = index(unit);
            auto& map = builder_->add_map(root, i, sym::Lt(i, sym::add(slot, sym::one())), slot,
                                          sym::add(i, sym::one()), scf::ScheduleType_Sequential::create());
            copy(map.root(), df::TaskletCode::assign, array, {i}, next, {i});
            return 1;
        }
        case 3: {
            // if (0 < N) { for (i = 0; i < N; i++) A[i] = B[i] }
            const sym::Symbol i = index(unit);
            const sym::Symbol n = sym::symbol("N");
            auto& guard = builder_->add_if_else(root);
            auto& loop = builder_->add_for(builder_->add_case(guard, sym::Lt(sym::zero(), n)), i,
                                           sym::Lt(i, n), sym::zero(), sym::add(i, sym::one()));
            copy(loop.root(), df::TaskletCode::assign, array, {i}, next, {i});
            return 1;
        }
        case 4: {
            // p = &A[c], never used through.
            scf::Block& block = builder_->add_block(root);
            builder_->add_reference_memlet(block, builder_->add_access(block, array),
                                           builder_->add_access(block, "p"), {slot}, kRealPointer);
            return 1;
        }
        default: {
            // t = A[c] + B[c]; A[c + 1] = t in neighbouring blocks.
            const std::string t = temporary(unit);
            copy(root, df::TaskletCode::fp_add, t, {}, array, {slot}, next);
            copy(root, df::TaskletCode::assign, array, {sym::add(slot, sym::one())}, t, {});
            return 2;
        }
        }
    }

    // Adds one shape of the symbolic family; returns the number of blocks it holds.
    int add_symbolic_unit(scf::Sequence& root, int unit) {
        const std::string array = "A" + std::to_string(unit % 8);
        const std::string next = "A" + std::to_string((unit + 1) % 8);
        const sym::Symbol n = sym::symbol("N");
        const sym::Symbol i = index(unit);
        const sym::Symbol x = index_named("x", unit);
        switch (unit % 6) {
        case 0: {
            // x = N + c as a tasklet on scalars.
            scf::Block& block = builder_->add_block(root);
            auto& tasklet = builder_->add_tasklet(block, df::TaskletCode::int_add, "_out", {"_a", "_b"});
            builder_->add_computational_memlet(block, builder_->add_access(block, "N"), tasklet, "_a", {});
            builder_->add_computational_memlet(
                block, builder_->add_constant(block, std::to_string(unit % 16), kIndex), tasklet, "_b", {});
            builder_->add_computational_memlet(block, tasklet, "_out",
                                               builder_->add_access(block, x->get_name()), {});
            return 1;
        }
        case 1: {
            // i = 0; while { A[i] = B[i]; i = i + 1; if (i < 10) continue; else break; }
            builder_->add_assignments(root, {{i, sym::zero()}});
            auto& loop = builder_->add_while(root);
            copy(loop.root(), df::TaskletCode::assign, array, {i}, next, {i});
            builder_->add_assignments(loop.root(), {{i, sym::add(i, sym::one())}});
            auto& test = builder_->add_if_else(loop.root());
            builder_->add_continue(builder_->add_case(test, sym::Lt(i, sym::integer(10))));
            builder_->add_break(builder_->add_case(test, sym::Ge(i, sym::integer(10))));
            return 1;
        }
        case 2: {
            // x = c; for (i = 0; i < N; i++) { A[i] = B[i]; x = x + 2; }
            builder_->add_assignments(root, {{x, sym::integer(unit % 16)}});
            auto& loop = builder_->add_for(root, i, sym::Lt(i, n), sym::zero(), sym::add(i, sym::one()));
            copy(loop.root(), df::TaskletCode::assign, array, {i}, next, {i});
            builder_->add_assignments(loop.root(), {{x, sym::add(x, sym::integer(2))}});
            return 1;
        }
        case 3: {
            // if (N < c) { A[c] = B[c]; x = N + 1; } else { x = N + 1; }
            const sym::Expression slot = sym::integer(unit % 16);
            auto& branch = builder_->add_if_else(root);
            auto& low = builder_->add_case(branch, sym::Lt(n, slot));
            copy(low, df::TaskletCode::assign, array, {slot}, next, {slot});
            builder_->add_assignments(low, {{x, sym::add(n, sym::one())}});
            builder_->add_assignments(builder_->add_case(branch, sym::Ge(n, slot)),
                                      {{x, sym::add(n, sym::one())}});
            return 1;
        }
        case 4: {
            // for (i = 0; i < 100; i++) A[trunc_i32(i)] = B[i]
            auto& loop = builder_->add_for(root, i, sym::Lt(i, sym::integer(100)), sym::zero(),
                                           sym::add(i, sym::one()));
            copy(loop.root(), df::TaskletCode::assign, array, {sym::trunc_i32(i)}, next, {i});
            return 1;
        }
        default: {
            // q = &B[0]; for (i = 0; i < N; i++) { A[i] = *q; q = q + 8 bytes; }
            const std::string q = "q" + std::to_string(unit);
            builder_->add_container(q, krel::types::Pointer());
            scf::Block& start = builder_->add_block(root);
            builder_->add_reference_memlet(start, builder_->add_access(start, next),
                                           builder_->add_access(start, q), {sym::zero()}, kRealPointer);
            auto& loop = builder_->add_for(root, i, sym::Lt(i, n), sym::zero(), sym::add(i, sym::one()));
            scf::Block& read = builder_->add_block(loop.root());
            auto& tasklet = builder_->add_tasklet(read, df::TaskletCode::assign, "_out", {"_a"});
            builder_->add_computational_memlet(read, builder_->add_access(read, q), tasklet, "_a",
                                               {sym::zero()}, kRealPointer);
            builder_->add_computational_memlet(read, tasklet, "_out", builder_->add_access(read, array), {i});
            scf::Block& step = builder_->add_block(loop.root());
            builder_->add_reference_memlet(
                step, builder_->add_access(step, q), builder_->add_access(step, q), {sym::integer(8)},
                krel::types::Pointer(krel::types::Scalar(krel::types::PrimitiveType::UInt8)));
            return 3;
        }
        }
    }

    // Adds one shape of the memory family; returns the number of blocks it holds.
    int add_memory_unit(scf::Sequence& root, int unit) {
        const std::string array = "A" + std::to_string(unit % 8);
        const std::string next = "A" + std::to_string((unit + 1) % 8);
        const sym::Expression slot = sym::integer(unit % 16);
        const std::string pointer = "r" + std::to_string(unit);
        builder_->add_container(pointer, kRealPointer);
        switch (unit % 4) {
        case 0: {
            // r = &A[c]; B[c] = r[1] + r[1]
            scf::Block& define = builder_->add_block(root);
            builder_->add_reference_memlet(define, builder_->add_access(define, array),
                                           builder_->add_access(define, pointer), {slot}, kRealPointer);
            copy(root, df::TaskletCode::fp_add, next, {slot}, pointer, {sym::one()});
            return 2;
        }
        case 1: {
            // t = 1.5; B[c] = t * t
            const std::string t = temporary(unit);
            scf::Block& set = builder_->add_block(root);
            auto& tasklet = builder_->add_tasklet(set, df::TaskletCode::assign, "_out", {"_a"});
            builder_->add_computational_memlet(set, builder_->add_constant(set, "1.5", kReal), tasklet, "_a",
                                               {});
            builder_->add_computational_memlet(set, tasklet, "_out", builder_->add_access(set, t), {});
            copy(root, df::TaskletCode::fp_mul, next, {slot}, t, {});
            return 2;
        }
        case 2: {
            // r = A + 8 bytes; B[c] = r[0]; and element 0 of A as a pointer to pointers
            scf::Block& define = builder_->add_block(root);
            builder_->add_reference_memlet(
                define, builder_->add_access(define, array), builder_->add_access(define, pointer),
                {sym::integer(8)},
                krel::types::Pointer(krel::types::Scalar(krel::types::PrimitiveType::UInt8)));
            const krel::types::Pointer pointers(static_cast<const krel::types::IType&>(kRealPointer));
            builder_->add_reference_memlet(define, builder_->add_access(define, next),
                                           builder_->add_access(define, "p"), {sym::zero()}, pointers);
            copy(root, df::TaskletCode::assign, next, {slot}, pointer, {sym::zero()});
            return 2;
        }
        default: {
            // r = malloc(8 N); r[0] = A[c]; B[c] = r[0]; free(r)
            krel::stdlib::add_malloc_block(*builder_, root, pointer,
                                           sym::mul(sym::integer(8), sym::symbol("N")), kRealPointer,
                                           krel::DebugInfo());
            copy(root, df::TaskletCode::assign, pointer, {sym::zero()}, array, {slot});
            copy(root, df::TaskletCode::assign, next, {slot}, pointer, {sym::zero()});
            krel::stdlib::add_free_block(*builder_, root, pointer, kRealPointer, krel::DebugInfo());
            return 4;
        }
        }
    }

    sym::Symbol index_named(const std::string& prefix, int unit) {
        const std::string name = prefix + std::to_string(unit);
        builder_->add_container(name, kIndex);
        return sym::symbol(name);
    }

    std::string temporary(int unit) {
        const std::string name = "t" + std::to_string(unit);
        builder_->add_container(name, kReal);
        return name;
    }

    sym::Symbol index(int unit) {
        const std::string name = "i" + std::to_string(unit);
        builder_->add_container(name, kIndex);
        return sym::symbol(name);
    }

    // A block dst[dst_index] = code(src[src_index]) (both inputs the same source unless `second` is
    // given; a one-input code reads the first only).
    void copy(scf::Sequence& parent, df::TaskletCode code, const std::string& dst,
              const std::vector<sym::Expression>& dst_index, const std::string& src,
              const std::vector<sym::Expression>& src_index, const std::string& second = "") {
        scf::Block& block = builder_->add_block(parent);
        const bool binary = code != df::TaskletCode::assign;
        auto& tasklet = builder_->add_tasklet(block, code, "_out",
                                              binary ? std::vector<std::string>{"_a", "_b"}
                                                     : std::vector<std::string>{"_a"});
        auto& source = builder_->add_access(block, src);
        builder_->add_computational_memlet(block, source, tasklet, "_a", src_index);
        if (binary) {
            auto& other = second.empty() ? source : builder_->add_access(block, second);
            builder_->add_computational_memlet(block, other, tasklet, "_b", src_index);
        }
        builder_->add_computational_memlet(block, tasklet, "_out", builder_->add_access(block, dst),
                                           dst_index);
    }

    std::unique_ptr<StructuredKRELBuilder> builder_;
};

using Transform = std::function<bool(StructuredKRELBuilder&, krel::analysis::AnalysisManager&)>;

template <class P> Transform pass() {
    return [](StructuredKRELBuilder& builder, krel::analysis::AnalysisManager& manager) {
        P pass;
        return pass.run(builder, manager, false);
    };
}

Transform pipeline(krel::passes::Pipeline (*make)()) {
    return [make](StructuredKRELBuilder& builder, krel::analysis::AnalysisManager& manager) {
        return make().run(builder, manager);
    };
}

void BM_Transform(benchmark::State& state, const Transform& transform, int family = 0) {
    const int blocks = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        auto program = std::make_unique<Generated>(blocks, family);
        auto manager = std::make_unique<krel::analysis::AnalysisManager>(program->builder().subject());
        state.ResumeTiming();
        benchmark::DoNotOptimize(transform(program->builder(), *manager));
        // Tearing the function down is not part of the pass either.
        state.PauseTiming();
        manager.reset();
        program.reset();
        state.ResumeTiming();
    }
    state.SetComplexityN(state.range(0));
}

// The sizes as arguments, in milliseconds, with the growth fitted.
void fitted_sizes(benchmark::internal::Benchmark* b, std::initializer_list<int> values) {
    for (const int n : values) {
        b->Arg(n);
    }
    b->Unit(benchmark::kMillisecond)->Complexity(benchmark::oAuto);
}

void sizes(benchmark::internal::Benchmark* b) {
    fitted_sizes(b, {100, 1000, 3333, 10000});
}

namespace passes = krel::passes;
BENCHMARK_CAPTURE(BM_Transform, DeadCFGElimination, pass<passes::DeadCFGElimination>())->Apply(sizes);
BENCHMARK_CAPTURE(BM_Transform, SequenceFusion, pass<passes::SequenceFusion>())->Apply(sizes);
BENCHMARK_CAPTURE(BM_Transform, BlockFusion, pass<passes::VisitorPass<passes::BlockFusion>>())->Apply(sizes);
BENCHMARK_CAPTURE(BM_Transform, NoLibnodesBlockFusion, pass<passes::NoLibnodesBlockFusionPass>())
    ->Apply(sizes);
BENCHMARK_CAPTURE(BM_Transform, TaskletFusion, pass<passes::VisitorPass<passes::TaskletFusion>>())
    ->Apply(sizes);
BENCHMARK_CAPTURE(BM_Transform, ConditionElimination,
                  pass<passes::VisitorPass<passes::ConditionElimination>>())
    ->Apply(sizes);
BENCHMARK_CAPTURE(BM_Transform, DeadReferenceElimination, pass<passes::DeadReferenceElimination>())
    ->Apply(sizes);
BENCHMARK_CAPTURE(BM_Transform, DataflowSimplification,
                  pipeline([] { return passes::Pipeline::dataflow_simplification(false); }))
    ->Apply(sizes);
BENCHMARK_CAPTURE(BM_Transform, DataflowSimplificationNoLibnodes,
                  pipeline([] { return passes::Pipeline::dataflow_simplification(true); }))
    ->Apply(sizes);
BENCHMARK_CAPTURE(BM_Transform, DeadCodeElimination, pipeline(&passes::Pipeline::dead_code_elimination))
    ->Apply(sizes);
BENCHMARK_CAPTURE(BM_Transform, ControlFlowSimplification,
                  pipeline(&passes::Pipeline::controlflow_simplification))
    ->Apply(sizes);

BENCHMARK_CAPTURE(BM_Transform, SymbolPromotion, pass<passes::SymbolPromotion>(), true)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Transform, TypeMinimization, pass<passes::VisitorPass<passes::TypeMinimization>>(), true)
    ->Apply(sizes);
BENCHMARK_CAPTURE(BM_Transform, CommonAssignmentElimination, pass<passes::CommonAssignmentElimination>(),
                  true)
    ->Apply(sizes);
BENCHMARK_CAPTURE(BM_Transform, WhileToForConversion, pass<passes::WhileToForConversion>(), true)
    ->Apply(sizes);
BENCHMARK_CAPTURE(BM_Transform, SymbolEvolution, pass<passes::SymbolEvolution>(), true)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Transform, IteratorToIndvar, pass<passes::VisitorPass<passes::IteratorToIndvar>>(), true)
    ->Apply(sizes);
BENCHMARK_CAPTURE(BM_Transform, SymbolPropagation, pass<passes::SymbolPropagation>(), true)->Apply(sizes);
// Dead data: the temporaries and decided branches of the first family, the counters nobody reads of the
// second.
BENCHMARK_CAPTURE(BM_Transform, DeadDataElimination, pass<passes::DeadDataElimination>())->Apply(sizes);
BENCHMARK_CAPTURE(BM_Transform, DeadDataEliminationSymbols, pass<passes::DeadDataElimination>(), true)
    ->Apply(sizes);
BENCHMARK_CAPTURE(BM_Transform, SymbolicSimplification, pipeline(&passes::Pipeline::symbolic_simplification),
                  true)
    ->Apply(sizes);
BENCHMARK_CAPTURE(BM_Transform, ExpressionCombine, pipeline(&passes::Pipeline::expression_combine), true)
    ->Apply(sizes);
// References, literals and heap buffers: the memory family.
BENCHMARK_CAPTURE(BM_Transform, ReferencePropagation, pass<passes::ReferencePropagation>(), 2)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Transform, ConstantPropagation, pass<passes::ConstantPropagation>(), 2)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Transform, ByteReferenceElimination, pass<passes::ByteReferenceElimination>(), 2)
    ->Apply(sizes);
BENCHMARK_CAPTURE(BM_Transform, TrivialReferenceConversion,
                  pass<passes::VisitorPass<passes::TrivialReferenceConversion>>(), 2)
    ->Apply(sizes);
BENCHMARK_CAPTURE(BM_Transform, AllocationManagement,
                  pass<passes::VisitorPass<passes::AllocationManagement>>(), 2)
    ->Apply(sizes);
BENCHMARK_CAPTURE(BM_Transform, MemletCombine, pipeline(&passes::Pipeline::memlet_combine), 2)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Transform, ConstantElimination, pipeline(&passes::Pipeline::constant_elimination), 2)
    ->Apply(sizes);
BENCHMARK_CAPTURE(BM_Transform, Memory, pipeline(&passes::Pipeline::memory), 2)->Apply(sizes);

// Type minimisation on sibling loops for (i_k = 0; i_k < 100; i_k++) A[trunc_i32(i_k)] = B[i_k] with full
// assumption tables: the manager starts from the function's own table, which holds the range of every
// integer container, so the table at each loop's body is as large as the program. A scope that copied
// its outer table would pay for the whole program once per loop.
void BM_TypeMinimizationFullTables(benchmark::State& state) {
    const int loops = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        auto builder = std::make_unique<StructuredKRELBuilder>("f", krel::FunctionType_CPU);
        builder->add_container("A", kRealPointer, true);
        builder->add_container("B", kRealPointer, true);
        scf::Sequence& root = builder->subject().root();
        for (int k = 0; k < loops; ++k) {
            const std::string name = "i" + std::to_string(k);
            builder->add_container(name, kIndex);
            const sym::Symbol i = sym::symbol(name);
            auto& loop = builder->add_for(root, i, sym::Lt(i, sym::integer(100)), sym::zero(),
                                          sym::add(i, sym::one()));
            scf::Block& block = builder->add_block(loop.root());
            auto& tasklet = builder->add_tasklet(block, df::TaskletCode::assign, "_out", {"_a"});
            builder->add_computational_memlet(block, builder->add_access(block, "B"), tasklet, "_a", {i});
            builder->add_computational_memlet(block, tasklet, "_out", builder->add_access(block, "A"),
                                              {sym::trunc_i32(i)});
        }
        auto manager = std::make_unique<krel::analysis::AnalysisManager>(builder->subject(),
                                                                         builder->subject().assumptions());
        state.ResumeTiming();
        passes::VisitorPass<passes::TypeMinimization> pass;
        benchmark::DoNotOptimize(pass.run(*builder, *manager, false));
        state.PauseTiming();
        manager.reset();
        builder.reset();
        state.ResumeTiming();
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_TypeMinimizationFullTables)->Apply(sizes);

// The owned-buffer phase alone on units of three blocks, p_k = malloc(64); p_k[0] = A[k % 16]; free(p_k),
// every second one read back into A: the owner walk, the finder walk and the removal of half the buffers.
void BM_OwnedBuffers(benchmark::State& state) {
    const int blocks = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        auto builder = std::make_unique<StructuredKRELBuilder>("f", krel::FunctionType_CPU);
        builder->add_container("A", kRealPointer, true);
        scf::Sequence& root = builder->subject().root();
        for (int k = 0; 3 * k < blocks; ++k) {
            const std::string p = "p" + std::to_string(k);
            builder->add_container(p, kRealPointer);
            krel::stdlib::add_malloc_block(*builder, root, p, sym::integer(64), kRealPointer,
                                           krel::DebugInfo());
            for (const bool back : {false, true}) {
                if (back && k % 2 == 0) {
                    continue;
                }
                scf::Block& block = builder->add_block(root);
                auto& tasklet = builder->add_tasklet(block, df::TaskletCode::assign, "_out", {"_a"});
                builder->add_computational_memlet(block, builder->add_access(block, back ? p : "A"), tasklet,
                                                  "_a", {sym::integer(back ? 0 : k % 16)});
                builder->add_computational_memlet(block, tasklet, "_out",
                                                  builder->add_access(block, back ? "A" : p),
                                                  {sym::integer(back ? k % 16 : 0)});
            }
            krel::stdlib::add_free_block(*builder, root, p, kRealPointer, krel::DebugInfo());
        }
        auto manager = std::make_unique<krel::analysis::AnalysisManager>(builder->subject());
        state.ResumeTiming();
        passes::DeadDataElimination pass(false);
        benchmark::DoNotOptimize(pass.run(*builder, *manager, false));
        state.PauseTiming();
        manager.reset();
        builder.reset();
        state.ResumeTiming();
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_OwnedBuffers)->Apply(sizes);

// Redundant-load elimination on `blocks` blocks at the top level, each storing A[c] from a tasklet and
// loading it back from the same access node into two other arrays: every block has one candidate.
void BM_RedundantLoadElimination(benchmark::State& state) {
    const int blocks = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        auto builder = std::make_unique<StructuredKRELBuilder>("f", krel::FunctionType_CPU);
        for (int a = 0; a < 8; ++a) {
            builder->add_container("A" + std::to_string(a), kRealPointer, true);
        }
        scf::Sequence& root = builder->subject().root();
        for (int k = 0; k < blocks; ++k) {
            const std::vector<sym::Expression> slot{sym::integer(k % 16)};
            const auto array = [&](int offset) {
                return "A" + std::to_string((k + offset) % 8);
            };
            auto& block = builder->add_block(root);
            auto& stored = builder->add_access(block, array(0));
            auto& product = builder->add_tasklet(block, df::TaskletCode::fp_mul, "_out", {"_in0", "_in1"});
            for (const char* input : {"_in0", "_in1"}) {
                builder->add_computational_memlet(block, builder->add_access(block, array(1)), product, input,
                                                  slot);
            }
            builder->add_computational_memlet(block, product, "_out", stored, slot);
            for (int load = 2; load < 4; ++load) {
                auto& copy = builder->add_tasklet(block, df::TaskletCode::assign, "_out", {"_in"});
                builder->add_computational_memlet(block, stored, copy, "_in", slot);
                builder->add_computational_memlet(block, copy, "_out",
                                                  builder->add_access(block, array(load)), slot);
            }
        }
        auto manager = std::make_unique<krel::analysis::AnalysisManager>(builder->subject());
        state.ResumeTiming();
        benchmark::DoNotOptimize(krel::passes::RedundantLoadEliminationPass().run(*builder, *manager, false));
        state.PauseTiming();
        manager.reset();
        builder.reset();
        state.ResumeTiming();
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_RedundantLoadElimination)->Name("RedundantLoadElimination")->Apply(sizes);

// The loop normal form pass on `loops` loops in two-level nests: an outer loop from 1 up by 2 (shift, unit
// stride, condition, finalisation) around one that counts down to 0 (rotation) or tests j != K beside its
// bound. With symbolic inits the not-equal loops start at M, which only the
// assumptions can place below K, so each of them asks the assumptions analysis, rebuilt after every
// rewrite; with constant inits the constants decide.
void BM_LoopNormalForm(benchmark::State& state, bool symbolic_inits) {
    const int loops = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        auto builder = std::make_unique<StructuredKRELBuilder>("f", krel::FunctionType_CPU);
        for (const char* name : {"N", "M", "K"}) {
            builder->add_container(name, kIndex, true);
        }
        builder->add_container("v", kIndex);
        // M <= K wherever the loops run.
        builder->subject().assumption(sym::symbol("M")).add_upper_bound(sym::symbol("K"));
        scf::Sequence& root = builder->subject().root();
        const sym::Symbol n = sym::symbol("N");
        for (int k = 0; 2 * k < loops; ++k) {
            const sym::Symbol i = sym::symbol("i" + std::to_string(k));
            const sym::Symbol j = sym::symbol("j" + std::to_string(k));
            builder->add_container(i->get_name(), kIndex);
            builder->add_container(j->get_name(), kIndex);
            auto& outer = builder->add_for(root, i, sym::Le(i, n), sym::one(), sym::add(i, sym::integer(2)));
            scf::StructuredLoop* inner = nullptr;
            if (k % 2 == 0) {
                inner =
                    &builder->add_for(outer.root(), j, sym::Lt(sym::zero(), j), i, sym::sub(j, sym::one()));
            } else {
                const sym::Expression init =
                    symbolic_inits ? sym::Expression(sym::symbol("M")) : sym::integer(2);
                inner = &builder->add_for(
                    outer.root(), j,
                    sym::And(sym::Lt(j, n), sym::Ne(j, symbolic_inits ? sym::Expression(sym::symbol("K"))
                                                                      : sym::integer(7))),
                    init, sym::add(j, sym::one()));
            }
            builder->add_assignments(inner->root(), {{sym::symbol("v"), sym::add(sym::symbol("v"), j)}});
        }
        auto manager = std::make_unique<krel::analysis::AnalysisManager>(builder->subject());
        state.ResumeTiming();
        krel::passes::normalization::LoopNormalFormPass pass;
        benchmark::DoNotOptimize(pass.run(*builder, *manager, false));
        state.PauseTiming();
        manager.reset();
        builder.reset();
        state.ResumeTiming();
    }
    state.SetComplexityN(state.range(0));
}

void loop_counts(benchmark::internal::Benchmark* b) {
    fitted_sizes(b, {10, 32, 100, 316, 1000});
}
BENCHMARK_CAPTURE(BM_LoopNormalForm, ConstantInits, false)->Apply(loop_counts);
BENCHMARK_CAPTURE(BM_LoopNormalForm, SymbolicInits, true)->Apply(loop_counts);

// solve_subsets per call: a pair the symbolic steps refuse (the solution mentions a symbol that is neither
// an index nor constant; no isl context is made) and a two-dimensional transposed pair that isl accepts.
struct SolveCase {
    std::unique_ptr<StructuredKRELBuilder> builder;
    krel::passes::loop_fusion::LoopFusionByAccessWorker::Loops producer, consumer;
    sym::Assumptions producer_table, consumer_table;
};

SolveCase two_nests() {
    SolveCase c;
    c.builder = std::make_unique<StructuredKRELBuilder>("f", krel::FunctionType_CPU);
    c.builder->add_container("N", kIndex, true);
    for (const char* name : {"i", "i2", "j", "k", "v"}) {
        c.builder->add_container(name, kIndex);
    }
    const auto nest = [&](const char* outer, const char* inner) {
        scf::Sequence* body = &c.builder->subject().root();
        krel::passes::loop_fusion::LoopFusionByAccessWorker::Loops loops;
        for (const char* name : {outer, inner}) {
            const sym::Symbol var = sym::symbol(name);
            auto& map = c.builder->add_map(*body, var, sym::Lt(var, sym::symbol("N")), sym::zero(),
                                           sym::add(var, sym::one()), scf::ScheduleType_Sequential::create());
            loops.push_back(&map);
            body = &map.root();
        }
        c.builder->add_block(*body);
        return loops;
    };
    c.producer = nest("i", "i2");
    c.consumer = nest("j", "k");
    krel::analysis::AnalysisManager manager(c.builder->subject());
    auto& assumptions = manager.get<krel::analysis::AssumptionsAnalysis>();
    c.producer_table = assumptions.get(c.producer.back()->root(), true);
    c.consumer_table = assumptions.get(c.consumer.back()->root(), true);
    return c;
}

void BM_SolveSubsets(benchmark::State& state, bool accepted) {
    const SolveCase c = two_nests();
    const std::vector<sym::Expression> written{sym::parse("i"), sym::parse("i2")};
    const std::vector<sym::Expression> read{sym::parse("k"), sym::parse(accepted ? "j" : "j + v")};
    std::size_t solved = 0;
    for (auto _ : state) {
        solved = krel::passes::loop_fusion::LoopFusionByAccessWorker::solve_subsets(
                     written, read, c.producer, c.consumer, c.producer_table, c.consumer_table, false)
                     .size();
        benchmark::DoNotOptimize(solved);
    }
    if (solved != (accepted ? 2u : 0u)) {
        state.SkipWithError("unexpected answer");
    }
    state.SetLabel(accepted ? "isl acceptance" : "symbolic refusal");
}
BENCHMARK_CAPTURE(BM_SolveSubsets, SymbolicRefusal, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SolveSubsets, IslAcceptance, true)->Unit(benchmark::kMicrosecond);

// Plan and apply one fusion by access through registers: a producer map over N + 1 whose block chains
// `statements` tasklets through block-local scalars into A[i], read as A[j] and A[j + 1] by the consumer,
// so two copies of the whole chain are made. Filling the candidates is not timed.
void BM_FusionByAccess(benchmark::State& state) {
    const int statements = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        auto builder = std::make_unique<StructuredKRELBuilder>("f", krel::FunctionType_CPU);
        builder->add_container("N", kIndex, true);
        for (const char* name : {"A", "B", "C"}) {
            builder->add_container(name, kRealPointer, true);
        }
        for (const char* name : {"i", "j"}) {
            builder->add_container(name, kIndex);
        }
        scf::Sequence& root = builder->subject().root();
        const sym::Symbol i = sym::symbol("i"), j = sym::symbol("j"), n = sym::symbol("N");
        auto& producer = builder->add_map(root, i, sym::Lt(i, sym::add(n, sym::one())), sym::zero(),
                                          sym::add(i, sym::one()), scf::ScheduleType_Sequential::create());
        auto& block = builder->add_block(producer.root());
        df::AccessNode* previous = &builder->add_access(block, "B");
        std::vector<sym::Expression> previous_subset{i};
        for (int k = 0; k < statements; ++k) {
            const bool last = k + 1 == statements;
            const std::string name = last ? "A" : "t" + std::to_string(k);
            if (!last) {
                builder->add_container(name, kReal);
            }
            auto& next = builder->add_access(block, name);
            auto& tasklet = builder->add_tasklet(block, df::TaskletCode::fp_mul, "out", {"in0", "in1"});
            builder->add_computational_memlet(block, *previous, tasklet, "in0", previous_subset);
            builder->add_computational_memlet(block, builder->add_access(block, "B"), tasklet, "in1", {i});
            builder->add_computational_memlet(block, tasklet, "out", next,
                                              last ? std::vector<sym::Expression>{i}
                                                   : std::vector<sym::Expression>{});
            previous = &next;
            previous_subset = {};
        }
        auto& consumer = builder->add_map(root, j, sym::Lt(j, n), sym::zero(), sym::add(j, sym::one()),
                                          scf::ScheduleType_Sequential::create());
        auto& read = builder->add_block(consumer.root());
        auto& sum = builder->add_tasklet(read, df::TaskletCode::fp_add, "out", {"in0", "in1"});
        builder->add_computational_memlet(read, builder->add_access(read, "A"), sum, "in0", {j});
        builder->add_computational_memlet(read, builder->add_access(read, "A"), sum, "in1",
                                          {sym::add(j, sym::one())});
        builder->add_computational_memlet(read, sum, "out", builder->add_access(read, "C"), {j});
        auto manager = std::make_unique<krel::analysis::AnalysisManager>(builder->subject());
        krel::testing::FusionTestHandler handler(*builder, *manager);
        handler.fill_candidates();
        state.ResumeTiming();
        const auto outcome = handler.try_fuse_by_access(*handler.candidates.at(&producer),
                                                        *handler.candidates.at(&consumer), false);
        state.PauseTiming();
        if (!outcome.applied) {
            state.SkipWithError("not fused");
        }
        manager.reset();
        builder.reset();
        state.ResumeTiming();
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_FusionByAccess)->Apply([](benchmark::internal::Benchmark* b) {
    fitted_sizes(b, {10, 32, 100, 316, 1000});
});
// Times `transform` on a function that `build` makes afresh, for the state's size, in every iteration;
// building and tearing down are not timed.
void time_on_fresh_functions(benchmark::State& state,
                             const std::function<std::unique_ptr<StructuredKRELBuilder>(int)>& build,
                             const Transform& transform) {
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<StructuredKRELBuilder> builder = build(static_cast<int>(state.range(0)));
        auto manager = std::make_unique<krel::analysis::AnalysisManager>(builder->subject());
        state.ResumeTiming();
        benchmark::DoNotOptimize(transform(*builder, *manager));
        state.PauseTiming();
        manager.reset();
        builder.reset();
        state.ResumeTiming();
    }
    state.SetComplexityN(state.range(0));
}

// Unique loop variables on `loops` sibling loops all over i, A[k % 8][0] += 1 or A[k % 8][i] += 1 in their
// bodies. With bodies that do not read i every loop after the first moves onto a new variable, and each
// rename drops the users analysis that the next loop rebuilds; with bodies that read i each loop asks the
// analysis and walks everything after it, and only the last one moves.
std::unique_ptr<StructuredKRELBuilder> sibling_loops(int loops, bool bodies_read_i) {
    auto builder = std::make_unique<StructuredKRELBuilder>("f", krel::FunctionType_CPU);
    for (int a = 0; a < 8; ++a) {
        builder->add_container("A" + std::to_string(a), kRealPointer, true);
    }
    builder->add_container("N", kIndex, true);
    builder->add_container("i", kIndex);
    const sym::Symbol i = sym::symbol("i");
    scf::Sequence& root = builder->subject().root();
    for (int k = 0; k < loops; ++k) {
        auto& loop =
            builder->add_for(root, i, sym::Lt(i, sym::symbol("N")), sym::zero(), sym::add(i, sym::one()));
        const std::string array = "A" + std::to_string(k % 8);
        scf::Block& block = builder->add_block(loop.root());
        auto& tasklet = builder->add_tasklet(block, df::TaskletCode::fp_add, "_out", {"_a", "_b"});
        const sym::Expression index = bodies_read_i ? sym::Expression(i) : sym::zero();
        auto& source = builder->add_access(block, array);
        builder->add_computational_memlet(block, source, tasklet, "_a", {index});
        builder->add_computational_memlet(block, source, tasklet, "_b", {index});
        builder->add_computational_memlet(block, tasklet, "_out", builder->add_access(block, array), {index});
    }
    return builder;
}
void BM_UniqueLoopIndvars(benchmark::State& state, bool bodies_read_i) {
    time_on_fresh_functions(
        state, [bodies_read_i](int loops) { return sibling_loops(loops, bodies_read_i); },
        pass<passes::UniqueLoopIndvars>());
}
void loop_sizes(benchmark::internal::Benchmark* b) {
    fitted_sizes(b, {100, 316, 1000, 3162});
}
BENCHMARK_CAPTURE(BM_UniqueLoopIndvars, QuietBodies, false)->Apply(loop_sizes);
BENCHMARK_CAPTURE(BM_UniqueLoopIndvars, BodiesReadI, true)->Apply(loop_sizes);

// Memlet simplification on `maps` collapsed maps over i_k < 12, each with a block reading
// A[4*idiv(i_k, 4) + imod(i_k, 4)] and writing A[4*imod(idiv(i_k, 4), 3) + imod(i_k, 4)]: the first becomes
// i_k at once, the second after the map's bound has been compared with 12 under the map's assumptions.
std::unique_ptr<StructuredKRELBuilder> collapsed_maps(int maps) {
    auto builder = std::make_unique<StructuredKRELBuilder>("f", krel::FunctionType_CPU);
    builder->add_container("A", kRealPointer, true);
    scf::Sequence& root = builder->subject().root();
    for (int k = 0; k < maps; ++k) {
        const std::string name = "i" + std::to_string(k);
        builder->add_container(name, kIndex);
        const sym::Symbol i = sym::symbol(name);
        auto& map = builder->add_map(root, i, sym::Lt(i, sym::integer(12)), sym::zero(),
                                     sym::add(i, sym::one()), scf::ScheduleType_Sequential::create());
        scf::Block& block = builder->add_block(map.root());
        auto& tasklet = builder->add_tasklet(block, df::TaskletCode::assign, "_out", {"_a"});
        builder->add_computational_memlet(block, builder->add_access(block, "A"), tasklet, "_a",
                                          {sym::parse("4*idiv(" + name + ", 4) + imod(" + name + ", 4)")});
        builder->add_computational_memlet(
            block, tasklet, "_out", builder->add_access(block, "A"),
            {sym::parse("4*imod(idiv(" + name + ", 4), 3) + imod(" + name + ", 4)")});
    }
    return builder;
}
void BM_MemletSimplification(benchmark::State& state) {
    time_on_fresh_functions(state, collapsed_maps, pass<passes::VisitorPass<passes::MemletSimplification>>());
}
BENCHMARK(BM_MemletSimplification)->Apply(sizes);

// Trivial array elimination on `blocks` blocks, each copying A[k % 8] into its own local 1 x 16 buffer
// t_k[0][k % 16]: every buffer loses its outer level in one run.
std::unique_ptr<StructuredKRELBuilder> local_rows(int blocks) {
    const krel::types::Array row(krel::types::Array(kReal, sym::integer(16)), sym::one());
    auto builder = std::make_unique<StructuredKRELBuilder>("f", krel::FunctionType_CPU);
    for (int a = 0; a < 8; ++a) {
        builder->add_container("A" + std::to_string(a), kRealPointer, true);
    }
    scf::Sequence& root = builder->subject().root();
    for (int k = 0; k < blocks; ++k) {
        const std::string buffer = "t" + std::to_string(k);
        builder->add_container(buffer, row);
        scf::Block& block = builder->add_block(root);
        auto& tasklet = builder->add_tasklet(block, df::TaskletCode::assign, "_out", {"_a"});
        builder->add_computational_memlet(block, builder->add_access(block, "A" + std::to_string(k % 8)),
                                          tasklet, "_a", {sym::integer(k % 16)});
        builder->add_computational_memlet(block, tasklet, "_out", builder->add_access(block, buffer),
                                          {sym::zero(), sym::integer(k % 16)});
    }
    return builder;
}
void BM_TrivialArrayElimination(benchmark::State& state) {
    time_on_fresh_functions(state, local_rows, pass<passes::TrivialArrayElimination>());
}
BENCHMARK(BM_TrivialArrayElimination)->Apply(sizes);

// A deep copy of the whole generated function of `blocks` blocks (every shape of the first family) into a
// sequence beside it.
void BM_DeepCopy(benchmark::State& state) {
    const int blocks = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        auto program = std::make_unique<Generated>(blocks);
        StructuredKRELBuilder& builder = program->builder();
        scf::Sequence& source = builder.subject().root();
        builder.hoist_root();
        scf::Sequence& target = builder.add_sequence(builder.subject().root());
        state.ResumeTiming();
        krel::deepcopy::StructuredKRELDeepCopy copy(builder, target, source);
        benchmark::DoNotOptimize(copy.insert());
        state.PauseTiming();
        program.reset();
        state.ResumeTiming();
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_DeepCopy)->Apply(sizes);

// Stride minimisation on one perfect nest of `depth` For loops l0 ... whose body reads A[l0][l_last] into a
// scalar temporary, so every adjacent exchange is legal: the admissible orders number Fibonacci(depth + 1)
// (1597 at 16 loops, where all orders would be 2 * 10^13), and each is scored over the accesses.
void BM_StrideMinimization(benchmark::State& state) {
    const int depth = static_cast<int>(state.range(0));
    const krel::types::Pointer rows(krel::types::Array(kReal, sym::integer(8)));
    for (auto _ : state) {
        state.PauseTiming();
        auto builder = std::make_unique<StructuredKRELBuilder>("f", krel::FunctionType_CPU);
        builder->add_container("A", rows, true);
        builder->add_container("t", kReal);
        scf::Sequence* at = &builder->subject().root();
        std::vector<sym::Symbol> loops;
        for (int k = 0; k < depth; ++k) {
            loops.push_back(sym::symbol("l" + std::to_string(k)));
            builder->add_container(loops.back()->get_name(), kIndex);
            at = &builder
                      ->add_for(*at, loops.back(), sym::Lt(loops.back(), sym::integer(8)), sym::zero(),
                                sym::add(loops.back(), sym::one()))
                      .root();
        }
        auto& block = builder->add_block(*at);
        auto& copy = builder->add_tasklet(block, df::TaskletCode::assign, "out", {"in0"});
        builder->add_computational_memlet(block, builder->add_access(block, "A"), copy, "in0",
                                          {loops.back(), loops.front()});
        builder->add_computational_memlet(block, copy, "out", builder->add_access(block, "t"), {});
        auto manager = std::make_unique<krel::analysis::AnalysisManager>(builder->subject());
        state.ResumeTiming();
        krel::passes::normalization::StrideMinimization pass;
        if (!pass.run(*builder, *manager, false)) {
            state.SkipWithError("not reordered");
        }
        state.PauseTiming();
        manager.reset();
        builder.reset();
        state.ResumeTiming();
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_StrideMinimization)
    ->DenseRange(2, 16, 2)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oAuto);

// The interchange test of every pair of `nests` two-deep nests For i { For j { A[i + 1][j + 1] = A[i][j] } }
// in one function: one analysis of the function, then one distance test per pair.
void BM_LoopInterchangeTest(benchmark::State& state) {
    const int nests = static_cast<int>(state.range(0));
    const krel::types::Pointer rows(krel::types::Array(kReal, sym::integer(8)));
    for (auto _ : state) {
        state.PauseTiming();
        auto builder = std::make_unique<StructuredKRELBuilder>("f", krel::FunctionType_CPU);
        builder->add_container("N", kIndex, true);
        std::vector<std::pair<scf::StructuredLoop*, scf::StructuredLoop*>> pairs;
        for (int k = 0; k < nests; ++k) {
            const std::string a = "A" + std::to_string(k);
            builder->add_container(a, rows, true);
            const sym::Symbol i = sym::symbol("i" + std::to_string(k));
            const sym::Symbol j = sym::symbol("j" + std::to_string(k));
            builder->add_container(i->get_name(), kIndex);
            builder->add_container(j->get_name(), kIndex);
            auto& outer = builder->add_for(builder->subject().root(), i, sym::Lt(i, sym::symbol("N")),
                                           sym::zero(), sym::add(i, sym::one()));
            auto& inner = builder->add_for(outer.root(), j, sym::Lt(j, sym::integer(7)), sym::zero(),
                                           sym::add(j, sym::one()));
            auto& block = builder->add_block(inner.root());
            auto& copy = builder->add_tasklet(block, df::TaskletCode::assign, "out", {"in0"});
            builder->add_computational_memlet(block, builder->add_access(block, a), copy, "in0", {i, j});
            builder->add_computational_memlet(block, copy, "out", builder->add_access(block, a),
                                              {sym::add(i, sym::one()), sym::add(j, sym::one())});
            pairs.emplace_back(&outer, &inner);
        }
        auto manager = std::make_unique<krel::analysis::AnalysisManager>(builder->subject());
        state.ResumeTiming();
        for (const auto& [outer, inner] : pairs) {
            if (!krel::transformations::LoopInterchange(*outer, *inner).can_be_applied(*builder, *manager)) {
                state.SkipWithError("refused");
            }
        }
        state.PauseTiming();
        manager.reset();
        builder.reset();
        state.ResumeTiming();
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_LoopInterchangeTest)->Apply([](benchmark::internal::Benchmark* b) {
    fitted_sizes(b, {1, 10, 32, 100});
});

// The GPU tiling test (tile size 8) of the last of `loops` sibling loops in one "CUDA" kernel,
// map i < N (x, block 32) { map j < N (y, block 8) { for k0 < 64 { C[i][j] = A[i][k0] } ... } } over rows of
// 64 doubles: the test rewrites a clone of the whole function, so its cost grows with the kernel. Each call
// gets a fresh analysis manager (not timed); the test leaves the function unchanged, so it is built once.
void BM_GPUTilingTest(benchmark::State& state) {
    const int loops = static_cast<int>(state.range(0));
    const auto kernel = [](const char* dimension, const char* block) {
        scf::ScheduleType schedule("CUDA", scf::ScheduleTypeCategory_Offloader);
        schedule.set_property("dimension", dimension);
        schedule.set_property("block_size", block);
        return schedule;
    };
    const krel::types::Pointer rows(krel::types::Array(kReal, sym::integer(64)));
    StructuredKRELBuilder builder("f", krel::FunctionType_CPU);
    builder.add_container("N", kIndex, true);
    builder.add_container("A", rows, true);
    builder.add_container("C", rows, true);
    const sym::Symbol i = sym::symbol("i"), j = sym::symbol("j"), n = sym::symbol("N");
    builder.add_container("i", kIndex);
    builder.add_container("j", kIndex);
    auto& x = builder.add_map(builder.subject().root(), i, sym::Lt(i, n), sym::zero(),
                              sym::add(i, sym::one()), kernel("0", "32"));
    auto& y =
        builder.add_map(x.root(), j, sym::Lt(j, n), sym::zero(), sym::add(j, sym::one()), kernel("1", "8"));
    scf::StructuredLoop* last = nullptr;
    for (int l = 0; l < loops; ++l) {
        const sym::Symbol k = sym::symbol("k" + std::to_string(l));
        builder.add_container(k->get_name(), kIndex);
        auto& loop =
            builder.add_for(y.root(), k, sym::Lt(k, sym::integer(64)), sym::zero(), sym::add(k, sym::one()));
        auto& block = builder.add_block(loop.root());
        auto& copy = builder.add_tasklet(block, df::TaskletCode::assign, "out", {"in0"});
        builder.add_computational_memlet(block, builder.add_access(block, "A"), copy, "in0", {i, k});
        builder.add_computational_memlet(block, copy, "out", builder.add_access(block, "C"), {i, j});
        last = &loop;
    }
    for (auto _ : state) {
        state.PauseTiming();
        auto manager = std::make_unique<krel::analysis::AnalysisManager>(builder.subject());
        krel::transformations::GPUTiling tiling(*last, 8);
        state.ResumeTiming();
        if (!tiling.can_be_applied(builder, *manager)) {
            state.SkipWithError("refused");
        }
        state.PauseTiming();
        manager.reset();
        state.ResumeTiming();
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_GPUTilingTest)->Apply([](benchmark::internal::Benchmark* b) { fitted_sizes(b, {1, 10, 100}); });

// Loop fusion on `maps` element-wise maps in a row, each over a variable of its own (as the tensor
// expansions name them) and reading what the one before it wrote into a heap buffer allocated just before
// the stage: the whole chain fuses into the last map in one run, one fusion by domain per stage.
std::unique_ptr<StructuredKRELBuilder> fusable_map_chain(int maps) {
    auto builder = std::make_unique<StructuredKRELBuilder>("f", krel::FunctionType_CPU);
    builder->add_container("N", kIndex, true);
    builder->add_container("A", kRealPointer, true);
    builder->add_container("B", kRealPointer, true);
    scf::Sequence& root = builder->subject().root();
    std::string source = "A";
    for (int k = 0; k < maps; ++k) {
        std::string target = "B";
        if (k + 1 < maps) {
            target = "T" + std::to_string(k);
            builder->add_container(target, kRealPointer);
            krel::stdlib::add_malloc_block(*builder, root, target,
                                           sym::mul(sym::integer(8), sym::symbol("N")), kRealPointer,
                                           krel::DebugInfo());
        }
        const sym::Symbol i = sym::symbol("i" + std::to_string(k));
        builder->add_container(i->get_name(), kIndex);
        auto& map = builder->add_map(root, i, sym::Lt(i, sym::symbol("N")), sym::zero(),
                                     sym::add(i, sym::one()), scf::ScheduleType_Sequential::create());
        scf::Block& block = builder->add_block(map.root());
        auto& tasklet = builder->add_tasklet(block, df::TaskletCode::fp_mul, "_out", {"_a", "_b"});
        auto& read = builder->add_access(block, source);
        builder->add_computational_memlet(block, read, tasklet, "_a", {i});
        builder->add_computational_memlet(block, read, tasklet, "_b", {i});
        builder->add_computational_memlet(block, tasklet, "_out", builder->add_access(block, target), {i});
        source = target;
    }
    return builder;
}

// `nests` nests of `depth` maps over 0..7 each, every innermost body copying the previous nest's array
// element by element: each fusion matches the nests level by level.
std::unique_ptr<StructuredKRELBuilder> fusable_nests(int nests, int depth) {
    auto builder = std::make_unique<StructuredKRELBuilder>("f", krel::FunctionType_CPU);
    for (int k = 0; k <= nests; ++k) {
        builder->add_container("A" + std::to_string(k), kRealPointer, true);
    }
    for (int k = 0; k < nests; ++k) {
        scf::Sequence* body = &builder->subject().root();
        sym::Expression index = sym::zero();
        for (int level = 0; level < depth; ++level) {
            const sym::Symbol i = sym::symbol("i" + std::to_string(k) + "_" + std::to_string(level));
            builder->add_container(i->get_name(), kIndex);
            body = &builder
                        ->add_map(*body, i, sym::Lt(i, sym::integer(8)), sym::zero(), sym::add(i, sym::one()),
                                  scf::ScheduleType_Sequential::create())
                        .root();
            index = sym::add(sym::mul(index, sym::integer(8)), i);
        }
        scf::Block& block = builder->add_block(*body);
        auto& tasklet = builder->add_tasklet(block, df::TaskletCode::assign, "_out", {"_in"});
        builder->add_computational_memlet(block, builder->add_access(block, "A" + std::to_string(k)), tasklet,
                                          "_in", {index});
        builder->add_computational_memlet(block, tasklet, "_out",
                                          builder->add_access(block, "A" + std::to_string(k + 1)), {index});
    }
    return builder;
}

// One run of the pass as the program API configures it; every loop must have fused into the last.
Transform loop_fusion_to_one_loop() {
    return [](StructuredKRELBuilder& builder, krel::analysis::AnalysisManager& manager) {
        krel::passes::loop_fusion::LoopFusionPass pass({false, true, true});
        const bool changed = pass.run(builder, manager, false);
        int loops = 0;
        const scf::Sequence& root = builder.subject().root();
        for (std::size_t k = 0; k < root.size(); ++k) {
            loops += dynamic_cast<const scf::StructuredLoop*>(&root.at(k)) != nullptr ? 1 : 0;
        }
        if (loops != 1) {
            throw std::logic_error("loop fusion left " + std::to_string(loops) + " loops");
        }
        return changed;
    };
}

void BM_LoopFusionChain(benchmark::State& state) {
    time_on_fresh_functions(state, fusable_map_chain, loop_fusion_to_one_loop());
}
BENCHMARK(BM_LoopFusionChain)->Apply([](benchmark::internal::Benchmark* b) {
    fitted_sizes(b, {10, 32, 100, 316, 1000});
});

// The pass's preparation alone on the same chains: the loop analysis, one candidate per loop with its
// copy of the loop's assumption table and the exit-value answers, and the finder's summaries.
void BM_LoopFusionChainSummaries(benchmark::State& state) {
    time_on_fresh_functions(state, fusable_map_chain,
                            [](StructuredKRELBuilder& builder, krel::analysis::AnalysisManager& manager) {
                                krel::passes::loop_fusion::LoopFusionPass::State fusion(builder, manager);
                                krel::passes::loop_fusion::LoopFusionPass::prepare(fusion);
                                return !fusion.candidates.empty();
                            });
}
BENCHMARK(BM_LoopFusionChainSummaries)->Apply([](benchmark::internal::Benchmark* b) {
    fitted_sizes(b, {10, 32, 100, 316, 1000});
});

// 32 nests of depth 1 to 4.
void BM_LoopFusionNests(benchmark::State& state) {
    time_on_fresh_functions(
        state, [](int depth) { return fusable_nests(32, depth); }, loop_fusion_to_one_loop());
}
BENCHMARK(BM_LoopFusionNests)->DenseRange(1, 4)->Unit(benchmark::kMillisecond);

// Block hoisting on `blocks` blocks of maps over i_k < 4, each body a view p = &X[0], a memset of acc,
// T[i_k] = p[i_k] into a local array and a memset of a counter buffer: the view and the first memset
// leave in front (each met again by the walk), the last memset behind.
std::unique_ptr<StructuredKRELBuilder> hoistable_maps(int blocks) {
    auto builder = std::make_unique<StructuredKRELBuilder>("f", krel::FunctionType_CPU);
    builder->add_container("X", kRealPointer, true);
    for (const char* name : {"p", "acc"}) {
        builder->add_container(name, kRealPointer);
    }
    builder->add_container("ints", krel::types::Pointer(kIndex));
    builder->add_container("T", krel::types::Array(kReal, sym::integer(4)));
    scf::Sequence& root = builder->subject().root();
    for (int k = 0; k < blocks / 4; ++k) {
        const std::string name = "i" + std::to_string(k);
        builder->add_container(name, kIndex);
        const sym::Symbol i = sym::symbol(name);
        auto& map = builder->add_map(root, i, sym::Lt(i, sym::integer(4)), sym::zero(),
                                     sym::add(i, sym::one()), scf::ScheduleType_Sequential::create());
        scf::Block& view = builder->add_block(map.root());
        builder->add_reference_memlet(view, builder->add_access(view, "X"), builder->add_access(view, "p"),
                                      {sym::zero()}, kRealPointer);
        krel::stdlib::add_memset_block(*builder, map.root(), "acc", sym::zero(), sym::integer(64),
                                       kRealPointer, krel::DebugInfo());
        scf::Block& block = builder->add_block(map.root());
        auto& tasklet = builder->add_tasklet(block, df::TaskletCode::assign, "_out", {"_a"});
        builder->add_computational_memlet(block, builder->add_access(block, "p"), tasklet, "_a", {i});
        builder->add_computational_memlet(block, tasklet, "_out", builder->add_access(block, "T"), {i});
        krel::stdlib::add_memset_block(*builder, map.root(), "ints", sym::zero(), sym::integer(32),
                                       krel::types::Pointer(kIndex), krel::DebugInfo());
    }
    return builder;
}
void BM_BlockHoistingMaps(benchmark::State& state) {
    time_on_fresh_functions(state, hoistable_maps, pass<passes::VisitorPass<passes::BlockHoisting>>());
}
BENCHMARK(BM_BlockHoistingMaps)->Apply(sizes);

// Block hoisting on `blocks` blocks of complete if/else nodes on N < 2, each branch a memset of acc, a
// write of T[0] of its own and an alloca of q: the memset leaves in front, the alloca behind, the second
// branch's copies go.
std::unique_ptr<StructuredKRELBuilder> common_branches(int blocks) {
    auto builder = std::make_unique<StructuredKRELBuilder>("f", krel::FunctionType_CPU);
    builder->add_container("N", kIndex, true);
    for (const char* name : {"acc", "q"}) {
        builder->add_container(name, kRealPointer);
    }
    builder->add_container("T", krel::types::Array(kReal, sym::integer(4)));
    scf::Sequence& root = builder->subject().root();
    const sym::Symbol n = sym::symbol("N");
    for (int k = 0; k < blocks / 6; ++k) {
        auto& branch = builder->add_if_else(root);
        for (const sym::Condition& condition : {sym::Lt(n, sym::integer(2)), sym::Ge(n, sym::integer(2))}) {
            scf::Sequence& arm = builder->add_case(branch, condition);
            krel::stdlib::add_memset_block(*builder, arm, "acc", sym::zero(), sym::integer(64), kRealPointer,
                                           krel::DebugInfo());
            scf::Block& block = builder->add_block(arm);
            auto& tasklet = builder->add_tasklet(block, df::TaskletCode::assign, "_out", {"_a"});
            builder->add_computational_memlet(block, builder->add_constant(block, "1.5", kReal), tasklet,
                                              "_a", {});
            builder->add_computational_memlet(block, tasklet, "_out", builder->add_access(block, "T"),
                                              {sym::integer(k % 4)});
            scf::Block& stack = builder->add_block(arm);
            auto& alloca = builder->add_library_node<krel::stdlib::AllocaNode>(stack, krel::DebugInfo(),
                                                                               sym::integer(16));
            builder->add_computational_memlet(stack, alloca, "_ret", builder->add_access(stack, "q"), {},
                                              kRealPointer);
        }
    }
    return builder;
}
void BM_BlockHoistingIfElse(benchmark::State& state) {
    time_on_fresh_functions(state, common_branches, pass<passes::VisitorPass<passes::BlockHoisting>>());
}
BENCHMARK(BM_BlockHoistingIfElse)->Apply(sizes);

// Local buffer reuse on `blocks` blocks of (ReLU, ReLU) chains over 2 x 3 x 4 x 4 tensors, each stage a
// malloc, a pointer copy and the node, the frees after the chain: every chain loses its second buffer.
std::unique_ptr<StructuredKRELBuilder> relu_chains(int blocks) {
    auto builder = std::make_unique<StructuredKRELBuilder>("f", krel::FunctionType_CPU);
    builder->add_container("x", kRealPointer, true);
    scf::Sequence& root = builder->subject().root();
    const std::vector<sym::Expression> shape{sym::integer(2), sym::integer(3), sym::integer(4),
                                             sym::integer(4)};
    const krel::types::Tensor tensor(kReal, shape);
    for (int k = 0; k < blocks / 8; ++k) {
        std::string source = "x";
        for (int j = 0; j < 2; ++j) {
            const std::string buffer = "b" + std::to_string(k) + "_" + std::to_string(j);
            const std::string output = "t" + std::to_string(k) + "_" + std::to_string(j);
            builder->add_container(buffer, kRealPointer);
            builder->add_container(output, kRealPointer);
            krel::stdlib::add_malloc_block(*builder, root, buffer, sym::integer(768), kRealPointer,
                                           krel::DebugInfo());
            scf::Block& copy = builder->add_block(root);
            builder->add_reference_memlet(copy, builder->add_access(copy, buffer),
                                          builder->add_access(copy, output), {sym::zero()}, kRealPointer);
            scf::Block& block = builder->add_block(root);
            auto& node = builder->add_library_node<krel::math::tensor::ReLUNode>(
                block, krel::DebugInfo(), shape, krel::types::PrimitiveType::Void,
                df::ImplementationType_NONE);
            builder->add_computational_memlet(block, builder->add_access(block, output), node, "Y", {},
                                              tensor);
            builder->add_computational_memlet(block, builder->add_access(block, source), node, "X", {},
                                              tensor);
            source = output;
        }
        for (int j = 1; j >= 0; --j) {
            krel::stdlib::add_free_block(*builder, root, "b" + std::to_string(k) + "_" + std::to_string(j),
                                         kRealPointer, krel::DebugInfo());
        }
    }
    return builder;
}
void BM_LocalBufferReuse(benchmark::State& state) {
    time_on_fresh_functions(
        state, relu_chains,
        pass<passes::VisitorPass<
            passes::LocalBufferReuseN<krel::math::tensor::ReLUNode, krel::math::tensor::ReLUNode>>>());
}
BENCHMARK(BM_LocalBufferReuse)->Apply(sizes);

// Transfer minimisation on `blocks` blocks of device round trips (test transfers), four blocks each: copy
// A_j in to a new buffer d_k, read d_k, copy it back and free it; the host array is written after every
// second round trip. Every round trip's copy back is redundant, and every second one's copy in repeats
// the copy back before it, so the run rewrites a quarter of the blocks.
std::unique_ptr<StructuredKRELBuilder> device_round_trips(int blocks) {
    using D = krel::offloading::DataTransferDirection;
    using L = krel::offloading::BufferLifecycle;
    auto builder = std::make_unique<StructuredKRELBuilder>("f", krel::FunctionType_CPU);
    for (int j = 0; j < 8; ++j) {
        builder->add_container("A" + std::to_string(j), kRealPointer, true);
    }
    builder->add_container("x", kReal);
    scf::Sequence& root = builder->subject().root();
    const auto transfer = [&](D direction, L lifecycle, const std::string& host, const std::string& device) {
        scf::Block& block = builder->add_block(root);
        auto& node = builder->add_library_node<krel::testing::TestOffloadingNode>(
            block, krel::DebugInfo(), direction, lifecycle, sym::integer(64));
        builder->add_memlet(block, builder->add_access(block, host), "void", node, node.host_in_conn(), {},
                            kRealPointer);
        if (direction == D::D2H) {
            builder->add_memlet(block, builder->add_access(block, device), "void", node, node.dev_in_conn(),
                                {}, kRealPointer);
        } else {
            builder->add_memlet(block, node, node.dev_out_conn(), builder->add_access(block, device), "void",
                                {}, kRealPointer);
        }
    };
    const auto assign = [&](const std::string& to, const std::string& from) {
        scf::Block& block = builder->add_block(root);
        auto& tasklet = builder->add_tasklet(block, df::TaskletCode::assign, "_out", {"_a"});
        builder->add_computational_memlet(block, builder->add_access(block, from), tasklet, "_a",
                                          from == "x" ? std::vector<sym::Expression>{}
                                                      : std::vector{sym::zero()});
        builder->add_computational_memlet(block, tasklet, "_out", builder->add_access(block, to),
                                          to == "x" ? std::vector<sym::Expression>{}
                                                    : std::vector{sym::zero()});
    };
    for (int k = 0; 4 * k < blocks; ++k) {
        const std::string host = "A" + std::to_string(k / 2 % 8);
        const std::string device = "d" + std::to_string(k);
        builder->add_container(device, kRealPointer);
        transfer(D::H2D, L::ALLOC, host, device);
        assign("x", device);
        transfer(D::D2H, L::FREE, host, device);
        if (k % 2 == 1) {
            assign(host, "x");
        }
    }
    return builder;
}
void BM_DataTransferMinimization(benchmark::State& state) {
    time_on_fresh_functions(state, device_round_trips, pass<passes::DataTransferMinimizationPass>());
}
BENCHMARK(BM_DataTransferMinimization)->Apply(sizes);

// Device buffer reuse on `blocks` blocks of scratch buffers with short lives, three blocks each: allocate
// s_k (test transfers), write it, free it, with up to four lives overlapping (s_k is freed only after
// s_{k+3} is allocated and written). The interference graph then grows with the buffers live at once,
// not with all buffers, and the colouring puts every buffer in one of four classes.
std::unique_ptr<StructuredKRELBuilder> scratch_buffers(int blocks) {
    using D = krel::offloading::DataTransferDirection;
    using L = krel::offloading::BufferLifecycle;
    auto builder = std::make_unique<StructuredKRELBuilder>("f", krel::FunctionType_CPU);
    builder->add_container("x", kReal);
    scf::Sequence& root = builder->subject().root();
    const auto offload = [&](L lifecycle, const std::string& device) {
        scf::Block& block = builder->add_block(root);
        auto& node = builder->add_library_node<krel::testing::TestOffloadingNode>(
            block, krel::DebugInfo(), D::NONE, lifecycle, sym::integer(64));
        if (lifecycle == L::ALLOC) {
            builder->add_memlet(block, node, node.dev_out_conn(), builder->add_access(block, device), "void",
                                {}, kRealPointer);
        } else {
            builder->add_memlet(block, builder->add_access(block, device), "void", node, node.dev_in_conn(),
                                {}, kRealPointer);
        }
    };
    const auto write = [&](const std::string& device) {
        scf::Block& block = builder->add_block(root);
        auto& tasklet = builder->add_tasklet(block, df::TaskletCode::assign, "_out", {"_a"});
        builder->add_computational_memlet(block, builder->add_access(block, "x"), tasklet, "_a", {});
        builder->add_computational_memlet(block, tasklet, "_out", builder->add_access(block, device),
                                          {sym::zero()});
    };
    const int buffers = std::max(1, blocks / 3);
    constexpr int overlap = 3;
    for (int k = 0; k < buffers + overlap; ++k) {
        if (k < buffers) {
            const std::string device = "s" + std::to_string(k);
            builder->add_container(device, kRealPointer);
            offload(L::ALLOC, device);
            write(device);
        }
        if (k >= overlap) {
            offload(L::FREE, "s" + std::to_string(k - overlap));
        }
    }
    return builder;
}
void BM_DeviceBufferReuse(benchmark::State& state) {
    time_on_fresh_functions(state, scratch_buffers,
                            [](StructuredKRELBuilder& builder, krel::analysis::AnalysisManager& manager) {
                                return passes::DeviceBufferReusePass(false).run(builder, manager, false);
                            });
}
BENCHMARK(BM_DeviceBufferReuse)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
