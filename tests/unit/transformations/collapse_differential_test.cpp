// Map collapse and collapse to depth compiled: perfect nests of two to four maps with zero and non-zero
// starts and bounds that are minima of n and m, an imperfect nest with inner maps of other extents and a
// statement between them, one whose only inner map may be empty, and a nest whose index is read afterwards
// (refused), built twice; the copy's outer "CPU_PARALLEL" maps are collapsed, its remaining maps run
// backwards, both are compiled for the openmp target and run on four threads: every nest must compute the
// same. Two compiler runs.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "differential_runner.h"
#include "isolated_rewrite.h"
#include "krel/compile/vexo_target.h"
#include "krel/transformations/collapse_to_depth.h"
#include "krel/transformations/map_collapse.h"
#include "loop_fixture.h"

namespace krel::transformations::testing::collapse_differential_checks {
namespace {

using data_flow::TaskletCode;
using krel::testing::add_computation;
using loop_nests::LoopNest;
using loop_nests::NestContext;

// x[imod(e, 256)]: every nest reads inside the input.
std::string collapse_input(const std::string& index) {
    return "imod(" + index + ", " + std::to_string(loop_nests::kCorpusInput) + ")";
}

// One level: the variable's local name, its start, its condition (@ stands for the variable) and its
// weight in the output position.
struct Level {
    std::string var, init, condition;
    long weight;
};

std::string with_var(std::string text, const std::string& var) {
    for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@')) {
        text.replace(at, 1, var);
    }
    return text;
}

scf::Map& add_level(builder::StructuredKRELBuilder& b, scf::Sequence& parent, const NestContext& nest,
                    const Level& level, bool parallel) {
    const std::string v = nest.name(level.var);
    auto& map = static_cast<scf::Map&>(loop_nests::add_loop(
        b, parent, loop_nests::LoopKind::map, v, level.init, with_var(level.condition, v), v + " + 1"));
    if (parallel) {
        b.update_schedule_type(map,
                               scf::ScheduleType("CPU_PARALLEL", scf::ScheduleTypeCategory_Parallelizer));
    }
    return map;
}

// res[1 + sum of weight * (var - init)] = x[first var] * x[last var + 1] in the innermost level; the
// outer level is "CPU_PARALLEL". With store_after, res[60] = the outer variable after the nest, and the outer
// map stays sequential (a parallel map leaves no defined exit value to compare).
LoopNest perfect_nest(const std::string& name, const std::vector<Level>& levels, bool store_after = false) {
    return {name, [=](builder::StructuredKRELBuilder& b, scf::Sequence& parent, const NestContext& nest) {
                scf::Sequence* body = &parent;
                std::string position = "1";
                for (std::size_t k = 0; k < levels.size(); ++k) {
                    body = &add_level(b, *body, nest, levels[k], k == 0 && !store_after).root();
                    position += " + " + std::to_string(levels[k].weight) + "*(" + nest.name(levels[k].var) +
                                " - (" + levels[k].init + "))";
                }
                const std::string first = nest.name(levels.front().var);
                const std::string last = nest.name(levels.back().var);
                add_computation(b, *body, TaskletCode::fp_mul, "res", nest.out(position),
                                {{"x", collapse_input(first)}, {"x", collapse_input(last + " + 1")}});
                if (store_after) {
                    loop_nests::store_scalar(b, parent, nest, "60", first);
                }
            }};
}

// A parallel map over i holding t = x[i]; a map j from 1 below min(m + 1, 5) writing
// res[1 + 10*i + j] = t * x[j + 7]; u = x[i + 1]; a map k below 3 writing v = u + x[k]. The inner extents
// differ, so the j body runs under its guard; only one child may write res (the children run in every
// new iteration, and two writers of one container are refused).
LoopNest imperfect_nest() {
    return {
        "imperfect: a statement, j from 1, a statement, k below 3",
        [](builder::StructuredKRELBuilder& b, scf::Sequence& parent, const NestContext& nest) {
            const std::string i = nest.name("i");
            const std::string t = loop_nests::real_local(b, nest.name("t"));
            const std::string u = loop_nests::real_local(b, nest.name("u"));
            const std::string v = loop_nests::real_local(b, nest.name("v"));
            scf::Map& outer = add_level(b, parent, nest, {"i", "0", "(@ < n + 1) & (@ < 6)", 0}, true);
            add_computation(b, outer.root(), TaskletCode::assign, t, "", {{"x", collapse_input(i)}});
            scf::Map& first = add_level(b, outer.root(), nest, {"j", "1", "(@ < m + 1) & (@ < 5)", 0}, false);
            const std::string j = nest.name("j");
            add_computation(b, first.root(), TaskletCode::fp_mul, "res", nest.out("1 + 10*" + i + " + " + j),
                            {{t, ""}, {"x", collapse_input(j + " + 7")}});
            add_computation(b, outer.root(), TaskletCode::assign, u, "", {{"x", collapse_input(i + " + 1")}});
            scf::Map& second = add_level(b, outer.root(), nest, {"k", "0", "@ < 3", 0}, false);
            const std::string k = nest.name("k");
            add_computation(b, second.root(), TaskletCode::fp_add, v, "",
                            {{u, ""}, {"x", collapse_input(k)}});
        }};
}

// A parallel map over i writing res[1 + i] = x[i] beside a map j below min(m, 4) that writes a local: at
// m = 0 every inner map is empty, and the statement must still run once per i.
LoopNest imperfect_nest_with_an_empty_inner_map() {
    return {"imperfect: a statement beside a map that may be empty",
            [](builder::StructuredKRELBuilder& b, scf::Sequence& parent, const NestContext& nest) {
                const std::string i = nest.name("i");
                const std::string v = loop_nests::real_local(b, nest.name("v"));
                scf::Map& outer = add_level(b, parent, nest, {"i", "0", "(@ < n + 1) & (@ < 6)", 0}, true);
                add_computation(b, outer.root(), TaskletCode::assign, "res", nest.out("1 + " + i),
                                {{"x", collapse_input(i)}});
                scf::Map& inner = add_level(b, outer.root(), nest, {"j", "0", "(@ < m) & (@ < 4)", 0}, false);
                add_computation(b, inner.root(), TaskletCode::assign, v, "",
                                {{"x", collapse_input(nest.name("j"))}});
            }};
}

enum class Rewrite { collapse, to_depth };

struct CollapsedNest {
    LoopNest nest;
    Rewrite rewrite;
    std::size_t parameter;  // the count, or the target depth
    int must_apply;
};

std::vector<CollapsedNest> collapsed_nests() {
    return {
        {perfect_nest("i < min(n + 2, 6), j < min(m + 3, 9)",
                      {{"i", "0", "(@ < n + 2) & (@ < 6)", 10}, {"j", "0", "(@ < m + 3) & (@ < 9)", 1}}),
         Rewrite::collapse, 2, 1},
        {perfect_nest("i from 1, j from 2",
                      {{"i", "1", "(@ < n + 1) & (@ < 6)", 10}, {"j", "2", "(@ < m + 2) & (@ < 10)", 1}}),
         Rewrite::collapse, 2, 1},
        {perfect_nest("three levels, the last below min(m + 1, 5)", {{"i", "0", "@ < 2", 20},
                                                                     {"j", "0", "(@ < n) & (@ < 3)", 5},
                                                                     {"k", "0", "(@ < m + 1) & (@ < 5)", 1}}),
         Rewrite::collapse, 3, 1},
        {perfect_nest("three levels, two collapsed", {{"i", "0", "@ < 2", 20},
                                                      {"j", "0", "(@ < n) & (@ < 3)", 5},
                                                      {"k", "0", "(@ < m + 1) & (@ < 5)", 1}}),
         Rewrite::collapse, 2, 1},
        {imperfect_nest(), Rewrite::collapse, 2, 1},
        {imperfect_nest_with_an_empty_inner_map(), Rewrite::collapse, 2, 1},
        {perfect_nest("refused: i from 1 stored after the nest",
                      {{"i", "1", "(@ < n + 2) & (@ < 6)", 10}, {"j", "0", "(@ < m + 3) & (@ < 9)", 1}},
                      true),
         Rewrite::collapse, 2, 0},
        {perfect_nest("four levels to depth 2", {{"i", "0", "@ < 2", 16},
                                                 {"j", "0", "@ < 2", 8},
                                                 {"k", "0", "@ < 2", 4},
                                                 {"l", "0", "(@ < n) & (@ < 4)", 1}}),
         Rewrite::to_depth, 2, 1},
        {perfect_nest("three levels to depth 1", {{"i", "0", "(@ < m) & (@ < 3)", 20},
                                                  {"j", "1", "@ < 4", 5},
                                                  {"k", "0", "(@ < n) & (@ < 5)", 1}}),
         Rewrite::to_depth, 1, 1},
    };
}

TEST(TransformationDifferential, CollapsedMapsComputeTheSameOnFourThreads) {
    KREL_REQUIRE_BACKEND_COMPILER();
    const std::vector<CollapsedNest> aimed = collapsed_nests();
    std::vector<LoopNest> nests;
    for (const CollapsedNest& a : aimed) {
        nests.push_back(a.nest);
    }
    vexo::compile::testing::TempDir dir;
    vexo::compile::testing::ScopedEnv threads("OMP_NUM_THREADS", "4");
    const DifferentialOutcome outcome = run_differential(
        "collapsed", nests,
        [&](builder::StructuredKRELBuilder& b, analysis::AnalysisManager&, scf::Sequence& nest,
            std::size_t k) {
            return rewrite_alone(
                b, nest, nests[k], k,
                [&](builder::StructuredKRELBuilder& alone, analysis::AnalysisManager& manager,
                    scf::Sequence& alone_nest) {
                    auto& outer = static_cast<scf::Map&>(alone_nest.at(0));
                    if (aimed[k].rewrite == Rewrite::collapse) {
                        return MapCollapse(outer, aimed[k].parameter).try_apply(alone, manager) ? 1 : 0;
                    }
                    return CollapseToDepth(outer, aimed[k].parameter).try_apply(alone, manager) ? 1 : 0;
                });
        },
        dir.path(), vexo::target::openmp_target.configure_compiler);
    EXPECT_TRUE(outcome.changed_by_refusal.empty());
    for (std::size_t k = 0; k < aimed.size(); ++k) {
        SCOPED_TRACE(aimed[k].nest.name);
        EXPECT_EQ(outcome.applied[k], aimed[k].must_apply);
        EXPECT_EQ(outcome.differences[k], "");
    }
}

}  // namespace
}  // namespace krel::transformations::testing::collapse_differential_checks
