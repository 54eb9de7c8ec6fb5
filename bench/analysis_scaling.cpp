// The cost of one subset test and one dependence-distance computation through isl on index vectors of
// 1 to 4 dimensions, each call paying for its own context, parsing, answer and freeing: the unit that
// the detailed data-dependency analysis multiplies by its pairs of accesses. Then the data-dependency
// analysis, at both precisions, and the reference analysis on generated functions of 10^2 to 10^4
// blocks in three shapes (straight-line code, loop nests, many branches), with the growth fitted. Last
// the loop-carried dependency analysis on 10 to 10^3 sibling loops, on nests 10 to 10^3 deep and on one
// loop with 10 to 10^3 accesses, beside the two parts it runs first (its private assumptions analysis
// with branch conditions, its detailed data-dependency analysis): the rest is the pair tests' isl work.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/assumptions_analysis.h"
#include "krel/analysis/data_dependency_analysis.h"
#include "krel/analysis/dominance_analysis.h"
#include "krel/analysis/loop_analysis.h"
#include "krel/analysis/loop_carried_dependency_analysis.h"
#include "krel/analysis/memory_layout_analysis.h"
#include "krel/analysis/reference_analysis.h"
#include "krel/analysis/users.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/symbolic/assumptions.h"
#include "krel/symbolic/delinearization.h"
#include "krel/symbolic/polyhedral.h"

namespace {

namespace sym = krel::symbolic;

// A loop nest i0 ... i(d-1) over 0 <= ik <= N - 1, with N >= 1 constant.
struct Nest {
    explicit Nest(int depth) {
        const sym::Symbol n = sym::symbol("N");
        sym::Assumption size(n);
        size.add_lower_bound(sym::one());
        size.constant(true);
        table.emplace(n, size);
        for (int k = 0; k < depth; ++k) {
            const sym::Symbol i = sym::symbol("i" + std::to_string(k));
            sym::Assumption loop(i);
            loop.add_lower_bound(sym::zero());
            loop.add_upper_bound(sym::sub(n, sym::one()));
            loop.tight_lower_bound(sym::zero());
            loop.map(sym::add(i, sym::one()));
            table.emplace(i, loop);
            variables.push_back(i);
            indices.push_back(i);
        }
    }

    sym::Assumptions table;
    std::vector<sym::Symbol> variables;
    std::vector<sym::Expression> indices;
};

// [i0, ..., i(d-1)] inside [i0 + 1, ..., i(d-1)] shifted by one in the first position over the same
// nest: the whole isl path, no shortcut.
void BM_SubsetTest(benchmark::State& state) {
    const Nest nest(static_cast<int>(state.range(0)));
    auto shifted = nest.indices;
    shifted[0] = sym::sub(shifted[0], sym::one());
    sym::AssumptionsBounds bounds_a(nest.table);
    sym::AssumptionsBounds bounds_b(nest.table);
    for (auto _ : state) {
        benchmark::DoNotOptimize(sym::is_subset(nest.indices, shifted, bounds_a, bounds_b));
    }
}

// a writes [i0 + 1, i1, ...], b reads [i0, i1, ...] in the loop over i0: neither the monotonicity proof
// nor a one-position intersection decides, so the whole relation and its distance set are built.
void BM_DependenceDistance(benchmark::State& state) {
    const Nest nest(static_cast<int>(state.range(0)));
    auto written = nest.indices;
    written[0] = sym::add(written[0], sym::one());
    sym::AssumptionsBounds bounds_a(nest.table);
    sym::AssumptionsBounds bounds_b(nest.table);
    for (auto _ : state) {
        auto deltas =
            sym::maps::dependence_deltas(written, nest.indices, nest.variables[0], bounds_a, bounds_b);
        benchmark::DoNotOptimize(deltas);
    }
}

BENCHMARK(BM_SubsetTest)->DenseRange(1, 4)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DependenceDistance)->DenseRange(1, 4)->Unit(benchmark::kMicrosecond);

// ---- Reaching definitions on generated functions ----

namespace scf = krel::structured_control_flow;
namespace df = krel::data_flow;

enum class Shape { Straight, Nest, Branches };

// One program for the three analyses: arrays A0..A7 and scalars s0..s3 (doubles), a pointer p that the
// blocks now and then re-point. Every block copies one array element into a scalar or the other way
// round; one block in eight moves p and one reads through it.
class Generated {
public:
    Generated(Shape shape, int blocks) : builder_("f", krel::FunctionType_CPU) {
        const krel::types::Scalar real(krel::types::PrimitiveType::Double);
        const krel::types::Pointer pointer(real);
        for (int a = 0; a < 8; ++a) {
            builder_.add_container("A" + std::to_string(a), pointer, true);
        }
        for (int k = 0; k < 4; ++k) {
            builder_.add_container("s" + std::to_string(k), real);
        }
        builder_.add_container("p", pointer);
        for (const char* name : {"N", "M"}) {
            builder_.add_container(name, krel::types::Scalar(krel::types::PrimitiveType::Int64), true);
        }
        for (const char* name : {"i", "j"}) {
            builder_.add_container(name, krel::types::Scalar(krel::types::PrimitiveType::Int64));
        }
        scf::Sequence& root = builder_.subject().root();
        const sym::Symbol i = sym::symbol("i");
        const sym::Symbol j = sym::symbol("j");
        int made = 0;
        while (made < blocks) {
            switch (shape) {
            case Shape::Straight:
                block(root, sym::integer(made % 16));
                ++made;
                break;
            case Shape::Nest: {
                // for i < N { for j < M { 8 blocks } }, indices over both variables.
                auto& outer = builder_.add_for(root, i, sym::Lt(i, sym::symbol("N")), sym::zero(),
                                               sym::add(i, sym::one()));
                auto& inner = builder_.add_for(outer.root(), j, sym::Lt(j, sym::symbol("M")), sym::zero(),
                                               sym::add(j, sym::one()));
                for (int k = 0; k < 8 && made < blocks; ++k, ++made) {
                    block(inner.root(), sym::add(sym::mul(i, sym::symbol("M")), j));
                }
                break;
            }
            case Shape::Branches: {
                auto& branch = builder_.add_if_else(root);
                block(builder_.add_case(branch, sym::Lt(sym::symbol("N"), sym::integer(made % 5))),
                      sym::integer(made % 16));
                block(builder_.add_case(branch, sym::Le(sym::integer(made % 5), sym::symbol("N"))),
                      sym::integer((made + 1) % 16));
                made += 2;
                break;
            }
            }
        }
    }

    krel::StructuredKREL& function() { return builder_.subject(); }

private:
    void block(scf::Sequence& parent, const sym::Expression& index) {
        scf::Block& made = builder_.add_block(parent);
        const int k = count_++;
        const std::string array = "A" + std::to_string(k % 8);
        const std::string scalar = "s" + std::to_string(k % 4);
        auto& tasklet = builder_.add_tasklet(made, df::TaskletCode::assign, "_out", {"_in"});
        if (k % 8 == 3) {
            builder_.add_reference_memlet(
                made, builder_.add_access(made, array), builder_.add_access(made, "p"), {index},
                krel::types::Pointer(krel::types::Scalar(krel::types::PrimitiveType::Double)));
            builder_.remove_node(made, tasklet);
            return;
        }
        const bool to_array = k % 2 == 0;
        const std::string from = k % 8 == 5 ? "p" : to_array ? scalar : array;
        auto& source = builder_.add_access(made, from);
        auto& target = builder_.add_access(made, to_array ? array : scalar);
        builder_.add_computational_memlet(made, source, tasklet, "_in",
                                          from == scalar ? std::vector<sym::Expression>{}
                                                         : std::vector<sym::Expression>{index});
        builder_.add_computational_memlet(made, tasklet, "_out", target,
                                          to_array ? std::vector<sym::Expression>{index}
                                                   : std::vector<sym::Expression>{});
    }

    krel::builder::StructuredKRELBuilder builder_;
    int count_ = 0;
};

// The users and dominance analyses are computed once, outside the timing; each iteration runs a fresh
// analysis of the kind measured.
template <class Analysis, bool Detailed> void BM_ReachingDefinitions(benchmark::State& state) {
    Generated program(static_cast<Shape>(state.range(1)), static_cast<int>(state.range(0)));
    krel::analysis::AnalysisManager manager(program.function());
    manager.get<krel::analysis::Users>();
    manager.get<krel::analysis::DominanceAnalysis>();
    for (auto _ : state) {
        Analysis analysis(program.function());
        if constexpr (Detailed) {
            analysis.detailed = true;
        }
        analysis.run(manager);
        benchmark::DoNotOptimize(analysis.definitions("A0").size());
    }
    state.SetComplexityN(state.range(0));
}

void sizes(benchmark::internal::Benchmark* b, int largest) {
    for (const int shape : {0, 1, 2}) {
        for (int n = 100; n <= largest; n *= 10) {
            b->Args({n, shape});
        }
        b->Args({largest / 3, shape});
    }
    b->Unit(benchmark::kMillisecond);
}

using krel::analysis::DataDependencyAnalysis;
using krel::analysis::ReferenceAnalysis;
BENCHMARK_TEMPLATE(BM_ReachingDefinitions, DataDependencyAnalysis, false)->Apply([](auto* b) {
    sizes(b, 10000);
});
BENCHMARK_TEMPLATE(BM_ReachingDefinitions, DataDependencyAnalysis, true)->Apply([](auto* b) {
    sizes(b, 1000);
});
BENCHMARK_TEMPLATE(BM_ReachingDefinitions, ReferenceAnalysis, false)->Apply([](auto* b) { sizes(b, 10000); });

// ---- Loop-carried dependencies ----

enum class LoopShape { Siblings, Nest, Accesses };

// Siblings: n loops one after the other, each a[i + 1] = a[i] over one of eight arrays. Nest: n loops
// nested, the innermost doing the same over the outermost variable. Accesses: one loop whose n blocks
// each copy a[i + c] into a[i + c'] over the eight arrays.
class CarriedProgram {
public:
    CarriedProgram(LoopShape shape, int n) : builder_("f", krel::FunctionType_CPU) {
        const krel::types::Scalar real(krel::types::PrimitiveType::Double);
        const krel::types::Scalar index(krel::types::PrimitiveType::Int64);
        for (int a = 0; a < 8; ++a) {
            builder_.add_container("A" + std::to_string(a), krel::types::Pointer(real), true);
        }
        builder_.add_container("N", index, true);
        scf::Sequence* parent = &builder_.subject().root();
        const int loops = shape == LoopShape::Accesses ? 1 : n;
        for (int k = 0; k < loops; ++k) {
            const std::string name = "i" + std::to_string(shape == LoopShape::Siblings ? 0 : k);
            if (!builder_.subject().exists(name)) {
                builder_.add_container(name, index);
            }
            const sym::Symbol i = sym::symbol(name);
            auto& loop = builder_.add_for(*parent, i, sym::Lt(i, sym::symbol("N")), sym::zero(),
                                          sym::add(i, sym::one()));
            if (shape == LoopShape::Siblings) {
                copy(loop.root(), k, i, 1, 0);
            } else {
                parent = &loop.root();
            }
        }
        const sym::Symbol i0 = sym::symbol("i0");
        if (shape == LoopShape::Nest) {
            copy(*parent, 0, i0, 1, 0);
        } else if (shape == LoopShape::Accesses) {
            for (int k = 0; k < n; ++k) {
                copy(*parent, k, i0, k % 3, (k + 1) % 3);
            }
        }
    }

    krel::StructuredKREL& function() { return builder_.subject(); }

private:
    // A[i + to] = A[i + from] over array k % 8.
    void copy(scf::Sequence& parent, int k, const sym::Symbol& i, int to, int from) {
        scf::Block& made = builder_.add_block(parent);
        const std::string array = "A" + std::to_string(k % 8);
        auto& tasklet = builder_.add_tasklet(made, df::TaskletCode::assign, "_out", {"_in"});
        builder_.add_computational_memlet(made, builder_.add_access(made, array), tasklet, "_in",
                                          {sym::add(i, sym::integer(from))});
        builder_.add_computational_memlet(made, tasklet, "_out", builder_.add_access(made, array),
                                          {sym::add(i, sym::integer(to))});
    }

    krel::builder::StructuredKRELBuilder builder_;
};

// Part 0: the whole analysis; 1: its private assumptions analysis alone; 2: its detailed data-dependency
// analysis alone. Users, loops and memory layout are computed once, outside the timing.
void BM_LoopCarried(benchmark::State& state) {
    CarriedProgram program(static_cast<LoopShape>(state.range(1)), static_cast<int>(state.range(0)));
    krel::analysis::AnalysisManager manager(program.function());
    manager.get<krel::analysis::Users>();
    manager.get<krel::analysis::DominanceAnalysis>();
    manager.get<krel::analysis::LoopAnalysis>();
    manager.get<krel::analysis::MemoryLayoutAnalysis>();
    const int part = static_cast<int>(state.range(2));
    std::size_t pairs = 0;
    for (auto _ : state) {
        if (part == 0) {
            krel::analysis::LoopCarriedDependencyAnalysis analysis(program.function());
            analysis.run(manager);
            auto& first = static_cast<scf::StructuredLoop&>(program.function().root().at(0));
            pairs = analysis.pairs(first).size();
        } else if (part == 1) {
            krel::analysis::AssumptionsAnalysis analysis(program.function(), true);
            analysis.run(manager);
        } else {
            DataDependencyAnalysis analysis(program.function());
            analysis.detailed = true;
            analysis.run(manager);
        }
    }
    state.counters["pairs_of_first_loop"] = static_cast<double>(pairs);
    state.SetComplexityN(state.range(0));
}

BENCHMARK(BM_LoopCarried)->Apply([](auto* b) {
    for (const int shape : {0, 1, 2}) {
        for (const int n : {10, 100, 1000}) {
            for (const int part : {0, 1, 2}) {
                b->Args({n, shape, part});
            }
        }
    }
    b->Unit(benchmark::kMillisecond);
});

}  // namespace

BENCHMARK_MAIN();
