// The users analysis on programs of growing size: n blocks, in loops, branches and straight-line code,
// each moving one array element through a tasklet. The time per block should stay about constant.
#include <benchmark/benchmark.h>

#include <string>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/users.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"

namespace {

namespace scf = krel::structured_control_flow;
namespace df = krel::data_flow;
namespace sym = krel::symbolic;
using krel::types::PrimitiveType;

// Adds one block computing dst[index] = src[index]: src is read into the tasklet and the result is
// written to dst. The connector names "_in" and "_out" given to the tasklet must match those named
// on the two memlets.
void copy(krel::builder::StructuredKRELBuilder& builder, scf::Sequence& parent, const std::string& dst,
          const std::string& src, const sym::Expression& index) {
    scf::Block& block = builder.add_block(parent);
    auto& in = builder.add_access(block, src);
    auto& tasklet = builder.add_tasklet(block, df::TaskletCode::assign, "_out", {"_in"});
    auto& out = builder.add_access(block, dst);
    builder.add_computational_memlet(block, in, tasklet, "_in", {index});
    builder.add_computational_memlet(block, tasklet, "_out", out, {index});
}

// Every group of four blocks: one in a loop, two in the cases of a branch, one straight.
void build(krel::builder::StructuredKRELBuilder& builder, int blocks) {
    const krel::types::Pointer pointer(krel::types::Scalar(PrimitiveType::Double));
    // Fixed while the program grows, so the uses per array grow with it: 1000 blocks make 2000
    // array accesses, 125 per array, and 10000 blocks make 1250.
    const int arrays = 16;
    for (int a = 0; a < arrays; ++a) {
        builder.add_container("A" + std::to_string(a), pointer, true);
    }
    builder.add_container("N", krel::types::Scalar(PrimitiveType::Int64), true);
    builder.add_container("i", krel::types::Scalar(PrimitiveType::Int64));
    const sym::Symbol i = sym::symbol("i");
    const sym::Expression n = sym::symbol("N");
    scf::Sequence& root = builder.subject().root();
    const auto array = [&](int k) {
        return "A" + std::to_string(k % arrays);
    };
    // Steps by four, so a count that is not a multiple of four is rounded up: 10 gives k = 0, 4, 8
    // and 12 blocks. Each group stays within four arrays and closes a cycle; k = 12 copies A13 to
    // A12, A14 to A13, A15 to A14 and A12 to A15, and k = 16 starts again at A0.
    for (int k = 0; k < blocks; k += 4) {
        auto& loop = builder.add_for(root, i, sym::Lt(i, n), sym::zero(), sym::add(i, sym::one()));
        copy(builder, loop.root(), array(k), array(k + 1), i);
        auto& branch = builder.add_if_else(root);
        copy(builder, builder.add_case(branch, sym::Lt(i, n)), array(k + 1), array(k + 2), sym::zero());
        // The complement of the first case, so exactly one of the two applies for any i and N.
        copy(builder, builder.add_case(branch, sym::Le(n, i)), array(k + 2), array(k + 3), sym::one());
        // Reads i after the loop, so the loop variable, shared by all groups, is also used outside
        // the loops.
        copy(builder, root, array(k + 3), array(k), sym::add(i, sym::one()));
    }
}

void BM_UsersRun(benchmark::State& state) {
    krel::builder::StructuredKRELBuilder builder("f", krel::FunctionType_CPU);
    build(builder, static_cast<int>(state.range(0)));
    krel::analysis::AnalysisManager manager(builder.subject());
    for (auto _ : state) {
        // Built anew in each iteration so that every pass times a full run; the program itself is
        // built once, outside the timing.
        krel::analysis::Users users(builder.subject());
        users.run(manager);
        benchmark::DoNotOptimize(users.uses().size());
    }
    // Supplies the N against which Complexity() fits the measured times.
    state.SetComplexityN(state.range(0));
    state.counters["blocks"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_UsersRun)->Arg(1000)->Arg(3000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity();

// What callers do next: the containers in order and the locals of every loop.
void BM_UsersOrderAndLocals(benchmark::State& state) {
    krel::builder::StructuredKRELBuilder builder("f", krel::FunctionType_CPU);
    build(builder, static_cast<int>(state.range(0)));
    krel::analysis::AnalysisManager manager(builder.subject());
    // Fetched before the timed loop, which then measures only the queries.
    krel::analysis::Users& users = manager.get<krel::analysis::Users>();
    scf::Sequence& root = builder.subject().root();
    for (auto _ : state) {
        benchmark::DoNotOptimize(users.all_containers_in_order().size());
        std::size_t locals = 0;
        // build() adds three children to the root per group, in the order loop, branch, block, so
        // indices 0, 3, 6 and so on are the loops. This stride must change along with that layout.
        for (std::size_t c = 0; c < root.size(); c += 3) {
            locals += users.locals(root.at(c)).size();
        }
        benchmark::DoNotOptimize(locals);
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_UsersOrderAndLocals)
    ->Arg(1000)
    ->Arg(3000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

}  // namespace

BENCHMARK_MAIN();
