// Map fusion compiled. Every nest initialises a local array B from the input, runs a producer loop that
// writes B and a consumer loop that reads it into res, and stores all of B into res afterwards, so that a
// fusion that loses or misplaces a producer write shows as much as a wrong consumer result. The copy of
// the corpus has each producer fused into its consumer (a refusal must leave the nest unchanged), its
// remaining normal-form maps run backwards, and both are compiled and compared.
// - The cases: point-wise, shifted reads of a longer producer, two-dimensional, a Reduce consumer, an
//   accumulating consumer with a sequential inner loop (the hoisted form), consumers over smaller and
//   larger ranges, in both directions; the maps are "CPU_PARALLEL" and run on four threads.
// - The brute force: pairs of one-dimensional maps with write and read offsets in {-1, 0, 1}, consumer
//   ranges one shorter or longer at either end, one or two reading statements, and a producer that is or
//   is not perfectly nested (the two directions); wherever fusion applies the results must not change,
//   and for equal ranges and point-wise reads it must apply.
// Two compiler runs each.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "differential_runner.h"
#include "isolated_rewrite.h"
#include "krel/compile/vexo_target.h"
#include "krel/transformations/fusion/map_fusion.h"
#include "loop_fixture.h"

namespace krel::transformations::testing::map_fusion_differential_checks {
namespace {

using data_flow::TaskletCode;
using krel::testing::add_computation;
using loop_nests::LoopNest;
using loop_nests::NestContext;

constexpr long kArray = 24;

void parallel(builder::StructuredKRELBuilder& b, scf::StructuredLoop& loop) {
    b.update_schedule_type(loop, scf::ScheduleType("CPU_PARALLEL", scf::ScheduleTypeCategory_Parallelizer));
}

// The nest's local array B (kArray doubles, or 8 x 8 when two-dimensional), B[k] = x[k + 100] for all k.
std::string local_array(builder::StructuredKRELBuilder& b, scf::Sequence& parent, const NestContext& nest,
                        bool two_dimensional) {
    const std::string array = nest.name("B");
    const std::string k = nest.name("k0");
    if (two_dimensional) {
        b.add_container(
            array, types::Array(types::Array(loop_nests::kCorpusReal, sym::integer(8)), sym::integer(8)));
        auto& rows =
            loop_nests::add_loop(b, parent, loop_nests::LoopKind::map, k, "0", k + " < 8", k + " + 1");
        const std::string l = nest.name("l0");
        auto& columns =
            loop_nests::add_loop(b, rows.root(), loop_nests::LoopKind::map, l, "0", l + " < 8", l + " + 1");
        statement(b, columns.root(), TaskletCode::assign, array, k + ", " + l, {{"x", "8*" + k + " + " + l}});
        return array;
    }
    b.add_container(array, types::Array(loop_nests::kCorpusReal, sym::integer(kArray)));
    auto& init = loop_nests::add_loop(b, parent, loop_nests::LoopKind::map, k, "0",
                                      k + " < " + std::to_string(kArray), k + " + 1");
    add_computation(b, init.root(), TaskletCode::assign, array, k, {{"x", k + " + 100"}});
    return array;
}

// res[32 + k] = B[k] for all k, behind the pair.
void store_array(builder::StructuredKRELBuilder& b, scf::Sequence& parent, const NestContext& nest) {
    const std::string k = nest.name("k1");
    auto& store = loop_nests::add_loop(b, parent, loop_nests::LoopKind::map, k, "0",
                                       k + " < " + std::to_string(kArray), k + " + 1");
    add_computation(b, store.root(), TaskletCode::assign, "res", nest.out("32 + " + k),
                    {{nest.name("B"), k}});
}

// A producer map over i from 0 while `bound` writing B[i + 1 + write] = x[i] * x[i]; with `imperfect` its
// body also holds an inner map writing a second local array, so that only the consumer can move.
scf::StructuredLoop& producer_map(builder::StructuredKRELBuilder& b, scf::Sequence& parent,
                                  const NestContext& nest, const std::string& bound, int write,
                                  bool imperfect) {
    const std::string i = nest.name("i");
    auto& producer =
        loop_nests::add_loop(b, parent, loop_nests::LoopKind::map, i, "0", i + " < " + bound, i + " + 1");
    add_computation(b, producer.root(), TaskletCode::fp_mul, nest.name("B"),
                    i + " + 1 + (" + std::to_string(write) + ")", {{"x", i}, {"x", i}});
    if (imperfect) {
        const std::string e = nest.name("E");
        b.add_container(e, types::Array(loop_nests::kCorpusReal, sym::integer(16)));
        const std::string k = nest.name("k2");
        auto& inner = loop_nests::add_loop(b, producer.root(), loop_nests::LoopKind::map, k, "0", k + " < 2",
                                           k + " + 1");
        add_computation(b, inner.root(), TaskletCode::assign, e, "2*" + i + " + " + k, {{"x", k}});
    }
    return producer;
}

// res[j + 1] = B[j + 1 + read] + x[j + 50] over j from `init` while `bound`; with two statements, also
// t = B[j + 1 + read] * x[j] and res[j + 10] = t + B[j + 1].
scf::StructuredLoop& consumer_map(builder::StructuredKRELBuilder& b, scf::Sequence& parent,
                                  const NestContext& nest, const std::string& init, const std::string& bound,
                                  int read, bool two, const std::string& variable = "j") {
    const std::string j = nest.name(variable);
    auto& consumer =
        loop_nests::add_loop(b, parent, loop_nests::LoopKind::map, j, init, j + " < " + bound, j + " + 1");
    const std::string at = j + " + 1 + (" + std::to_string(read) + ")";
    add_computation(b, consumer.root(), TaskletCode::fp_add, "res", nest.out(j + " + 1"),
                    {{nest.name("B"), at}, {"x", j + " + 50"}});
    if (two) {
        const std::string t = loop_nests::real_local(b, nest.name("t"));
        add_computation(b, consumer.root(), TaskletCode::fp_mul, t, "", {{nest.name("B"), at}, {"x", j}});
        add_computation(b, consumer.root(), TaskletCode::fp_add, "res", nest.out(j + " + 10"),
                        {{t, ""}, {nest.name("B"), j + " + 1"}});
    }
    return consumer;
}

struct FusedNest {
    LoopNest nest;
    // -1: either; else whether the fusion must apply.
    int must_apply;
};

// init, producer, consumer, store: the pair is children 1 and 2 (2 and 3 behind a block).
FusedNest pair_nest(const std::string& name, int must_apply, const std::string& producer_bound, int write,
                    bool imperfect, const std::string& consumer_init, const std::string& consumer_bound,
                    int read, bool two, bool parallel_maps, bool same_variable = false) {
    return {{name,
             [=](builder::StructuredKRELBuilder& b, scf::Sequence& parent, const NestContext& nest) {
                 local_array(b, parent, nest, false);
                 auto& producer = producer_map(b, parent, nest, producer_bound, write, imperfect);
                 auto& consumer = consumer_map(b, parent, nest, consumer_init, consumer_bound, read, two,
                                               same_variable ? "i" : "j");
                 if (parallel_maps) {
                     parallel(b, producer);
                     parallel(b, consumer);
                 }
                 store_array(b, parent, nest);
             }},
            must_apply};
}

std::vector<FusedNest> hand_cases() {
    std::vector<FusedNest> cases = {
        pair_nest("point-wise", 1, "n", 0, false, "0", "n", 0, false, true),
        pair_nest("point-wise, two reading statements", 1, "n", 0, false, "0", "n", 0, true, true),
        pair_nest("shifted: B[j + 1] and B[j] read, producer over n + 1", 1, "n + 1", 0, false, "0", "n", 1,
                  true, true),
        pair_nest("consumer over a smaller range", 1, "n", 0, false, "1", "n - 1", 0, false, true),
        pair_nest("consumer over a larger range (refused)", 0, "n", 0, false, "0", "n + 1", 0, false, true),
        pair_nest("consumer into producer, same range", 1, "n", 0, true, "0", "n", 0, false, true),
        pair_nest("consumer into producer, consumer over n - 1 (guarded)", 1, "n", 0, true, "0", "n - 1", 0,
                  false, true),
        pair_nest("consumer into producer, consumer from 1 (guarded)", 1, "n", 0, true, "1", "n", 0, false,
                  true),
        pair_nest("consumer into producer, shifted read of a longer producer", 1, "n + 1", 0, true, "0", "n",
                  1, false, true),
        pair_nest("consumer into producer, consumer over a larger range (refused)", 0, "n", 0, true, "0",
                  "n + 1", 0, false, true),
    };
    // Both loops over the same variable, as front ends build them: a loop variable is local to its loop,
    // so these fuse as the pairs over i and j do, and are refused where those are.
    for (const bool imperfect : {false, true}) {
        const std::string side = imperfect ? "consumer into producer, " : "";
        cases.push_back(pair_nest(side + "one variable, point-wise", 1, "n", 0, imperfect, "0", "n", 0, false,
                                  true, true));
        cases.push_back(pair_nest(side + "one variable, shifted", 1, "n + 1", 0, imperfect, "0", "n", 1,
                                  false, true, true));
        cases.push_back(pair_nest(side + "one variable, consumer over n - 1", 1, "n", 0, imperfect, "0",
                                  "n - 1", 1, false, true, true));
        cases.push_back(pair_nest(side + "one variable, consumer from 1 (guarded when the consumer moves)", 1,
                                  "n", 0, imperfect, "1", "n", 0, false, true, true));
        cases.push_back(pair_nest(side + "one variable, a shifted read the producer does not cover (refused)",
                                  0, "n", 0, imperfect, "0", "n", 1, false, true, true));
    }
    cases.push_back(
        pair_nest("one variable, two reading statements", 1, "n", 0, false, "0", "n", 0, true, true, true));
    cases.push_back(
        {{"two-dimensional, a row and a column map each",
          [](builder::StructuredKRELBuilder& b, scf::Sequence& parent, const NestContext& nest) {
              const std::string array = local_array(b, parent, nest, true);
              const std::string i = nest.name("i"), j = nest.name("j"), i2 = nest.name("i2"),
                                j2 = nest.name("j2");
              auto& producer =
                  loop_nests::add_loop(b, parent, loop_nests::LoopKind::map, i, "0", i + " < n", i + " + 1");
              auto& inner = loop_nests::add_loop(b, producer.root(), loop_nests::LoopKind::map, j, "0",
                                                 j + " < m", j + " + 1");
              statement(b, inner.root(), TaskletCode::fp_mul, array, i + " + 1, " + j,
                        {{"x", i + " + 8*" + j}, {"x", j}});
              auto& consumer = loop_nests::add_loop(b, parent, loop_nests::LoopKind::map, i2, "0",
                                                    i2 + " < n", i2 + " + 1");
              auto& inner2 = loop_nests::add_loop(b, consumer.root(), loop_nests::LoopKind::map, j2, "0",
                                                  j2 + " < m", j2 + " + 1");
              statement(b, inner2.root(), TaskletCode::fp_add, "res", nest.out("8*" + i2 + " + " + j2),
                        {{array, i2 + " + 1, " + j2}, {"x", j2}});
              parallel(b, producer);
              parallel(b, consumer);
              const std::string k = nest.name("k1");
              auto& store =
                  loop_nests::add_loop(b, parent, loop_nests::LoopKind::map, k, "0", k + " < 6", k + " + 1");
              statement(b, store.root(), TaskletCode::assign, "res", nest.out("50 + " + k),
                        {{array, k + ", 2"}});
          }},
         1});
    cases.push_back({{"two-dimensional, both nests over (i, j)",
                      [](builder::StructuredKRELBuilder& b, scf::Sequence& parent, const NestContext& nest) {
                          const std::string array = local_array(b, parent, nest, true);
                          const std::string i = nest.name("i"), j = nest.name("j");
                          for (const bool produce : {true, false}) {
                              auto& rows = loop_nests::add_loop(b, parent, loop_nests::LoopKind::map, i, "0",
                                                                i + " < n", i + " + 1");
                              auto& columns = loop_nests::add_loop(b, rows.root(), loop_nests::LoopKind::map,
                                                                   j, "0", j + " < m", j + " + 1");
                              if (produce) {
                                  statement(b, columns.root(), TaskletCode::fp_mul, array, i + ", " + j,
                                            {{"x", i + " + 8*" + j}, {"x", j}});
                              } else {
                                  statement(b, columns.root(), TaskletCode::fp_add, "res",
                                            nest.out("8*" + i + " + " + j),
                                            {{array, i + ", " + j}, {"x", j}});
                              }
                              parallel(b, rows);
                          }
                          const std::string k = nest.name("k1");
                          auto& store = loop_nests::add_loop(b, parent, loop_nests::LoopKind::map, k, "0",
                                                             k + " < 6", k + " + 1");
                          statement(b, store.root(), TaskletCode::assign, "res", nest.out("50 + " + k),
                                    {{array, k + ", 2"}});
                      }},
                     1});
    cases.push_back({{"a Reduce consumer summing B",
                      [](builder::StructuredKRELBuilder& b, scf::Sequence& parent, const NestContext& nest) {
                          local_array(b, parent, nest, false);
                          const std::string total = loop_nests::real_local(b, nest.name("sum"));
                          add_computation(b, parent, TaskletCode::assign, total, "", {{"x", "7"}});
                          auto& producer = producer_map(b, parent, nest, "n", 0, false);
                          parallel(b, producer);
                          const std::string j = nest.name("j");
                          loop_nests::index_local(b, j);
                          auto& reduce = b.add_reduce(parent, sym::symbol(j), cond(j + " < n"), e("0"),
                                                      e(j + " + 1"), {{scf::ReductionOperation_Add, total}},
                                                      scf::ScheduleType_Sequential::create());
                          add_computation(b, reduce.root(), TaskletCode::fp_add, total, "",
                                          {{total, ""}, {nest.name("B"), j + " + 1"}});
                          loop_nests::store_scalar(b, parent, nest, "0", total);
                          store_array(b, parent, nest);
                      }},
                     -1});
    cases.push_back(
        {{"an accumulating consumer with a sequential inner loop (hoisted)",
          [](builder::StructuredKRELBuilder& b, scf::Sequence& parent, const NestContext& nest) {
              const std::string array = local_array(b, parent, nest, false);
              const std::string i2 = nest.name("i2"), i = nest.name("i"), k = nest.name("k");
              auto& producer = loop_nests::add_loop(b, parent, loop_nests::LoopKind::map, i2, "0",
                                                    i2 + " < " + std::to_string(kArray), i2 + " + 1");
              add_computation(b, producer.root(), TaskletCode::fp_mul, array, i2, {{"x", i2}, {"x", i2}});
              auto& consumer = loop_nests::add_loop(b, parent, loop_nests::LoopKind::map, i, "0",
                                                    i + " < " + std::to_string(kArray), i + " + 1");
              auto& inner = loop_nests::add_loop(b, consumer.root(), loop_nests::LoopKind::for_loop, k, "0",
                                                 k + " < m", k + " + 1");
              add_computation(b, inner.root(), TaskletCode::fp_fma, array, i,
                              {{"x", k + " + 60"}, {"x", i + " + 30"}, {array, i}});
              parallel(b, producer);
              parallel(b, consumer);
              store_array(b, parent, nest);
          }},
         1});
    return cases;
}

// The brute force: every shape of pair_nest over the offsets and ranges, the maps sequential.
std::vector<FusedNest> brute_force_pairs() {
    std::vector<FusedNest> cases;
    for (const bool imperfect : {false, true}) {
        for (const int write : {-1, 0, 1}) {
            for (const int read : {-1, 0, 1}) {
                for (const char* init : {"0", "1"}) {
                    for (const char* bound : {"n - 1", "n", "n + 1"}) {
                        for (const bool two : {false, true}) {
                            if (imperfect && two) {
                                continue;  // a block that reads nothing fused: refused in that direction
                            }
                            // The second statement reads B[j + 1]: point-wise only without offsets.
                            const bool must = write == read && (!two || write == 0) &&
                                              std::string(init) == "0" && std::string(bound) == "n";
                            const std::string name = std::string(imperfect ? "imperfect" : "leaf") +
                                                     " | write " + std::to_string(write) + " read " +
                                                     std::to_string(read) + " | consumer [" + init + ", " +
                                                     bound + ")" + (two ? " | two" : "");
                            cases.push_back(pair_nest(name, must ? 1 : -1, "n", write, imperfect, init, bound,
                                                      read, two, false));
                        }
                    }
                }
            }
        }
    }
    return cases;
}

void check(const std::string& name, const std::vector<FusedNest>& aimed, CompilerHook hook) {
    std::vector<LoopNest> nests;
    for (const FusedNest& a : aimed) {
        nests.push_back(a.nest);
    }
    vexo::compile::testing::TempDir dir;
    const DifferentialOutcome outcome = run_differential(
        name, nests,
        [&](builder::StructuredKRELBuilder& b, analysis::AnalysisManager&, scf::Sequence& nest,
            std::size_t k) {
            return rewrite_alone(b, nest, nests[k], k,
                                 [&](builder::StructuredKRELBuilder& alone,
                                     analysis::AnalysisManager& manager, scf::Sequence& alone_nest) {
                                     // The pair follows the initialisation, and a block for a Reduce.
                                     const std::size_t first =
                                         alone_nest.at(1).element_type() == ElementType_Block ? 2 : 1;
                                     auto& producer = static_cast<scf::Map&>(alone_nest.at(first));
                                     auto& consumer =
                                         static_cast<scf::StructuredLoop&>(alone_nest.at(first + 1));
                                     MapFusion fusion(producer, consumer, false, true, true);
                                     return fusion.try_apply(alone, manager) ? 1 : 0;
                                 });
        },
        dir.path(), hook);
    EXPECT_TRUE(outcome.changed_by_refusal.empty());
    int applied = 0;
    for (std::size_t k = 0; k < aimed.size(); ++k) {
        SCOPED_TRACE(aimed[k].nest.name);
        if (aimed[k].must_apply >= 0) {
            EXPECT_EQ(outcome.applied[k], aimed[k].must_apply);
        }
        EXPECT_EQ(outcome.differences[k], "");
        applied += outcome.applied[k];
    }
    EXPECT_GT(applied, 0);
}

TEST(MapFusionDifferential, FusedPairsComputeTheSameOnFourThreads) {
    KREL_REQUIRE_BACKEND_COMPILER();
    vexo::compile::testing::ScopedEnv threads("OMP_NUM_THREADS", "4");
    check("map_fusion_cases", hand_cases(), vexo::target::openmp_target.configure_compiler);
}

TEST(MapFusionDifferential, EveryPairOfSmallMapsFusesOnlyWhereTheResultsStay) {
    KREL_REQUIRE_BACKEND_COMPILER();
    check("map_fusion_pairs", brute_force_pairs(), nullptr);
}

}  // namespace
}  // namespace krel::transformations::testing::map_fusion_differential_checks
