// The cost of one subset test and one dependence-distance computation through isl on index vectors of
// 1 to 4 dimensions, each call paying for its own context, parsing, answer and freeing: the unit that
// the detailed data-dependency analysis multiplies by its pairs of accesses.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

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

}  // namespace

BENCHMARK_MAIN();
