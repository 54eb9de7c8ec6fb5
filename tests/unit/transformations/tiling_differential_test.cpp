// Loop tiling and multi-level tiling compiled: one corpus of 1-D and 2-D nests (For, sequential Map,
// "CPU_PARALLEL" Map, Reduce; trip counts 0, 1, T - 1, T, T + 1 and large, bounds that are minima of n
// and m, non-zero inits) with every loop tiled by 2, 3, 32 or (64, 16), and nests that the tilings must
// refuse (a condition that is no bound, a break, i read afterwards, a step of 2, a size below 2, a tile end
// past the Int64 range for sizes up to 2^63 - 1 on loops from 0 and 1), is built twice; the
// copy is tiled, its remaining maps run backwards, both are compiled for the openmp target and run on four
// threads: every nest must compute the same, and every loop of step 1 with a canonical bound whose
// variable is not read afterwards must have been tiled. Two compiler runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "differential_runner.h"
#include "isolated_rewrite.h"
#include "krel/compile/vexo_target.h"
#include "krel/transformations/loop_tiling.h"
#include "krel/transformations/multi_level_tiling.h"
#include "loop_fixture.h"

namespace krel::transformations::testing::tiling_differential_checks {
namespace {

using data_flow::TaskletCode;
using krel::testing::add_computation;
using loop_nests::LoopNest;
using loop_nests::NestContext;

// For, sequential Map, "CPU_PARALLEL" Map, Reduce (into the nest's double s).
enum class Kind { F, M, P, R };

const char* kind_name(Kind kind) {
    switch (kind) {
    case Kind::F:
        return "for";
    case Kind::M:
        return "map";
    case Kind::P:
        return "parallel map";
    case Kind::R:
        return "reduce";
    }
    return "";
}

// One level (second 0) or two.
struct Sizes {
    std::size_t first, second;

    std::string text() const {
        return second == 0 ? std::to_string(first)
                           : "(" + std::to_string(first) + ", " + std::to_string(second) + ")";
    }
};

struct TiledNest {
    LoopNest nest;
    Sizes sizes;
    // How many tilings must apply.
    int must_apply;
    // It writes into the slot after its own, which the corpus keeps free with an empty nest.
    bool two_slots = false;
};

// var (declared here, the nest's own name) over the header, at the end of parent.
scf::StructuredLoop& add_loop(builder::StructuredKRELBuilder& b, scf::Sequence& parent,
                              const NestContext& nest, Kind kind, const std::string& var,
                              const std::string& init, const std::string& condition,
                              const std::string& update) {
    if (kind == Kind::R) {
        const std::string i = loop_nests::index_local(b, var);
        return b.add_reduce(parent, sym::symbol(i), loop_nests::corpus_condition(condition), sym::parse(init),
                            sym::parse(update), {{scf::ReductionOperation_Add, nest.name("s")}},
                            scf::ScheduleType_Sequential::create());
    }
    scf::StructuredLoop& loop = loop_nests::add_loop(
        b, parent, kind == Kind::F ? loop_nests::LoopKind::for_loop : loop_nests::LoopKind::map, var, init,
        condition, update);
    if (kind == Kind::P) {
        b.update_schedule_type(loop,
                               scf::ScheduleType("CPU_PARALLEL", scf::ScheduleTypeCategory_Parallelizer));
    }
    return loop;
}

// The text with every @ replaced by the variable's name.
std::string with_variable(std::string text, const std::string& var) {
    for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@')) {
        text.replace(at, 1, var);
    }
    return text;
}

// x[imod(e, 256)]: every nest reads inside the input whatever its trip count.
std::string input(const std::string& index) {
    return "imod(" + index + ", " + std::to_string(loop_nests::kCorpusInput) + ")";
}

// One loop over i from init while (i < bound) & (i < init + c*n), c such that the largest n runs the
// whole bound and n = 0 none, with res[base + 1 + i - init] written in iteration i (a For carries the
// previous element along, a Reduce sums into s, stored at res[base] after it). More than 62 trips take two
// slots, more than 126 (only a For or a Reduce) fold the positions modulo 60.
// With `only_bound`, the condition is i < bound alone, and must_apply says whether the tiling applies.
TiledNest one_loop(Kind kind, const std::string& init, const std::string& bound, Sizes sizes, long trips,
                   bool only_bound = false, int must_apply = 1) {
    const std::string name = std::string(kind_name(kind)) + " from " + init + " below " + bound + ", " +
                             std::to_string(trips) + " trips, tiled " + sizes.text();
    return {{name,
             [=](builder::StructuredKRELBuilder& b, scf::Sequence& parent, const NestContext& nest) {
                 const std::string i = nest.name("i");
                 const long per_n =
                     std::max(1L, (trips + loop_nests::kLargestSize - 1) / loop_nests::kLargestSize);
                 const std::string condition = only_bound ? i + " < " + bound
                                                          : "(" + i + " < " + bound + ") & (" + i + " < " +
                                                                init + " + " + std::to_string(per_n) + "*n)";
                 if (kind == Kind::R) {
                     add_computation(b, parent, TaskletCode::assign,
                                     loop_nests::real_local(b, nest.name("s")), "", {{"x", "0"}});
                 }
                 scf::StructuredLoop& loop = add_loop(b, parent, nest, kind, i, init, condition, i + " + 1");
                 std::string position = "1 + " + i + " - (" + init + ")";
                 if (trips > 126) {
                     position = "1 + imod(" + i + " - (" + init + "), 60)";
                 }
                 switch (kind) {
                 case Kind::F:
                     add_computation(b, loop.root(), TaskletCode::fp_add, "res", nest.out(position),
                                     {{"res", nest.out(position + " - 1")}, {"x", input(i)}});
                     break;
                 case Kind::M:
                 case Kind::P:
                     add_computation(b, loop.root(), TaskletCode::fp_mul, "res", nest.out(position),
                                     {{"x", input(i)}, {"x", input(i + " + 1")}});
                     break;
                 case Kind::R:
                     add_computation(b, loop.root(), TaskletCode::fp_add, nest.name("s"), "",
                                     {{nest.name("s"), ""}, {"x", input(i)}});
                     add_computation(b, parent, TaskletCode::assign, "res", nest.out("0"),
                                     {{nest.name("s"), ""}});
                     break;
                 }
             }},
            sizes,
            must_apply,
            kind != Kind::R && trips > 62 && trips <= 126};
}

// for or map i over rows, for or map j over columns (from init_j, which may read i; @ stands for i):
// res[base + 1 + 10*i + j] from x, a For j carrying the element before it along; i < 6 and j < 9 keep the
// nest in its slot and the rows apart.
TiledNest two_loops(Kind outer, Kind inner, const std::string& i_bound, const std::string& init_j,
                    const std::string& j_bound, Sizes sizes, int must_apply = 2) {
    const std::string name = std::string(kind_name(outer)) + " i < " + i_bound + " > " + kind_name(inner) +
                             " j from " + init_j + " < " + j_bound + ", tiled " + sizes.text();
    return {{name,
             [=](builder::StructuredKRELBuilder& b, scf::Sequence& parent, const NestContext& nest) {
                 const std::string i = nest.name("i");
                 const std::string j = nest.name("j");
                 const auto own = [&](const std::string& text) {
                     return with_variable(text, i);
                 };
                 scf::StructuredLoop& rows =
                     add_loop(b, parent, nest, outer, i, "0",
                              "(" + i + " < " + i_bound + ") & (" + i + " < 6)", i + " + 1");
                 scf::StructuredLoop& columns =
                     add_loop(b, rows.root(), nest, inner, j, own(init_j),
                              "(" + j + " < " + own(j_bound) + ") & (" + j + " < 9)", j + " + 1");
                 const std::string before = "10*" + i + " + " + j;
                 const std::string at = "1 + " + before;
                 if (inner == Kind::F) {
                     add_computation(b, columns.root(), TaskletCode::fp_add, "res", nest.out(at),
                                     {{"res", nest.out(before)}, {"x", input(i + " + 9*" + j)}});
                 } else {
                     add_computation(b, columns.root(), TaskletCode::fp_mul, "res", nest.out(at),
                                     {{"x", input(i + " + 9*" + j)}, {"x", input(j)}});
                 }
             }},
            sizes,
            must_apply};
}

// A nest the tilings must leave alone: a For from 0 with the condition, body res[base + 1 + i] =
// res[base + i] + x[i], then optionally a break at m and res[60] = i after it.
TiledNest refused(const std::string& name, const std::string& condition, const std::string& update,
                  bool break_at_m, bool store_i_after) {
    return {{"refused: " + name,
             [=](builder::StructuredKRELBuilder& b, scf::Sequence& parent, const NestContext& nest) {
                 const std::string i = nest.name("i");
                 const auto own = [&](const std::string& text) {
                     return with_variable(text, i);
                 };
                 scf::StructuredLoop& loop =
                     add_loop(b, parent, nest, Kind::F, i, "0", own(condition), own(update));
                 add_computation(b, loop.root(), TaskletCode::fp_add, "res", nest.out("1 + " + i),
                                 {{"res", nest.out(i)}, {"x", input(i)}});
                 if (break_at_m) {
                     loop_nests::break_if(b, loop.root(), i + " == m");
                 }
                 if (store_i_after) {
                     loop_nests::store_scalar(b, parent, nest, "60", i);
                 }
             }},
            {4, 0},
            0};
}

std::vector<TiledNest> tiled_nests() {
    std::vector<TiledNest> nests;
    const std::vector<Sizes> all_sizes = {{2, 0}, {3, 0}, {32, 0}, {64, 16}};
    for (const Kind kind : {Kind::F, Kind::M, Kind::P, Kind::R}) {
        for (const Sizes& sizes : all_sizes) {
            // The trip counts around the tile sizes of the level that decides them.
            std::vector<long> trips = {1, long(sizes.first) - 1, long(sizes.first), long(sizes.first) + 1};
            if (sizes.second != 0) {
                trips.insert(trips.end(), {long(sizes.second) - 1, long(sizes.second) + 1});
            }
            trips.push_back(kind == Kind::F || kind == Kind::R ? 1000 : 62);
            std::sort(trips.begin(), trips.end());
            trips.erase(std::unique(trips.begin(), trips.end()), trips.end());
            for (const long count : trips) {
                nests.push_back(one_loop(kind, "0", std::to_string(count), sizes, count));
            }
            // Non-zero inits, and bounds that are minima of both sizes.
            nests.push_back(
                one_loop(kind, "3", "3 + " + std::to_string(sizes.first + 1), sizes, sizes.first + 1));
            nests.push_back(one_loop(kind, "m", "min(m + 40, 7*n + 5)", sizes, 40));
        }
    }
    for (const auto& [outer, inner] : std::vector<std::pair<Kind, Kind>>{
             {Kind::F, Kind::F}, {Kind::P, Kind::M}, {Kind::M, Kind::F}, {Kind::F, Kind::M}}) {
        for (const Sizes& sizes : {Sizes{2, 0}, Sizes{3, 0}, Sizes{4, 2}}) {
            nests.push_back(two_loops(outer, inner, "n + 2", "0", "min(2*n + 1, m + 4)", sizes));
        }
        // A triangle: the inner loop starts at i.
        nests.push_back(two_loops(outer, inner, "min(n, m) + 2", "@", "2*n", {3, 0}));
    }
    // Sizes at the ends of the range: a tile's end t + T must not overflow i's type (Int64), exactly where
    // init and bound are integers (one tile, ending at init + T), and for the symbolic bound n with n - 1 + T
    // within the range when n stays within half of it (2^62 - 1 + 2^62 = 2^63 - 1).
    constexpr std::size_t int64_max = 9223372036854775807ull;
    const std::vector<std::size_t> edge_sizes = {std::size_t(1) << 31, std::size_t(1) << 62, int64_max - 1,
                                                 int64_max};
    for (const Kind kind : {Kind::F, Kind::P}) {
        for (const std::string init : {"0", "1"}) {
            if (kind == Kind::P && init == "0") {
                continue;
            }
            for (const std::size_t size : edge_sizes) {
                const bool fits = size <= int64_max - std::stoul(init);
                nests.push_back(
                    one_loop(kind, init, "40", {size, 0}, 40 - std::stol(init), true, fits ? 1 : 0));
                nests.push_back(
                    one_loop(kind, init, "n", {size, 0}, 5, true, size <= (std::size_t(1) << 62)));
            }
        }
        nests.push_back(one_loop(kind, "1", "40", {0, 0}, 39, true, 0));
        nests.push_back(one_loop(kind, "1", "40", {1, 0}, 39, true, 0));
    }
    // The 2-D parallel map nest, its inner loop from 1, both ending below a constant: a tile of 2^63 - 1
    // would end past the range in either loop, one of 2^62 fits in both.
    nests.push_back(two_loops(Kind::P, Kind::M, "n + 2", "1", "m + 4", {int64_max, 0}, 0));
    nests.push_back(two_loops(Kind::P, Kind::M, "n + 2", "1", "m + 4", {std::size_t(1) << 62, 0}));
    nests.push_back(refused("i != 7 below 40", "(@ != 7) & (@ < 40)", "@ + 1", false, false));
    nests.push_back(refused("a break at m", "@ < 40", "@ + 1", true, false));
    nests.push_back(refused("i read after the loop", "@ < 5*n", "@ + 1", false, true));
    nests.push_back(refused("step 2", "@ < 40", "@ + 2", false, false));
    return nests;
}

int tile_every_loop(builder::StructuredKRELBuilder& b, analysis::AnalysisManager& manager,
                    scf::Sequence& nest, const Sizes& sizes) {
    int applied = 0;
    for (scf::StructuredLoop* loop : loop_nests::loops_in(nest)) {
        if (sizes.second == 0) {
            LoopTiling tiling(*loop, sizes.first);
            applied += tiling.try_apply(b, manager) ? 1 : 0;
        } else {
            MultiLevelTiling tiling(*loop, sizes.first, sizes.second);
            applied += tiling.try_apply(b, manager) ? 1 : 0;
        }
    }
    return applied;
}

TEST(TransformationDifferential, TiledNestsComputeTheSameOnFourThreads) {
    KREL_REQUIRE_BACKEND_COMPILER();
    std::vector<TiledNest> aimed;
    for (TiledNest& nest : tiled_nests()) {
        const bool two_slots = nest.two_slots;
        aimed.push_back(std::move(nest));
        if (two_slots) {
            aimed.push_back({{"the second slot of " + aimed.back().nest.name,
                              [](builder::StructuredKRELBuilder&, scf::Sequence&, const NestContext&) {
                              }},
                             {2, 0},
                             0});
        }
    }
    std::vector<LoopNest> nests;
    for (const TiledNest& a : aimed) {
        nests.push_back(a.nest);
    }
    vexo::compile::testing::TempDir dir;
    vexo::compile::testing::ScopedEnv threads("OMP_NUM_THREADS", "4");
    const DifferentialOutcome outcome = run_differential(
        "tiled", nests,
        [&](builder::StructuredKRELBuilder& b, analysis::AnalysisManager&, scf::Sequence& nest,
            std::size_t k) {
            return rewrite_alone(b, nest, nests[k], k,
                                 [&](builder::StructuredKRELBuilder& alone,
                                     analysis::AnalysisManager& manager, scf::Sequence& alone_nest) {
                                     return tile_every_loop(alone, manager, alone_nest, aimed[k].sizes);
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
}  // namespace krel::transformations::testing::tiling_differential_checks
