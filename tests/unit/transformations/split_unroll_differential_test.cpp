// Loop split, loop peeling and the unroll mark compiled: For, Map and Reduce loops split at points below the
// start, at it, inside, symbolic, at and beyond the bound, a refused split (i read afterwards); one and two
// perfectly nested compound-condition loops peeled in both forms (from 0 and 3, by 1 and 2, sizes below,
// at and beyond the constant bound), a nest whose inner loop starts at the outer index (peeled alone), a
// refused peeling; and the three kinds with constant trip counts marked for full unrolling, built twice;
// the copy is rewritten, its normal-form maps run backwards, both are compiled and run: every nest must
// compute the same, and the rewritten source must carry the unroll directive of every marked loop. Two
// compiler runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "differential_runner.h"
#include "isolated_rewrite.h"
#include "krel/transformations/loop_peeling.h"
#include "krel/transformations/loop_split.h"
#include "krel/transformations/unroll_transform.h"
#include "loop_fixture.h"

namespace krel::transformations::testing::split_unroll_differential_checks {
namespace {

using data_flow::TaskletCode;
using krel::testing::add_computation;
using loop_nests::LoopNest;
using loop_nests::NestContext;

enum class Kind { F, M, R };
enum class Rewrite { split, unroll, peel, peel_predicated };

const char* kind_text(Kind kind) {
    return kind == Kind::F ? "for" : kind == Kind::M ? "map" : "reduce";
}

std::string split_input(const std::string& index) {
    return "imod(" + index + ", " + std::to_string(loop_nests::kCorpusInput) + ")";
}

struct RewrittenNest {
    LoopNest nest;
    Rewrite rewrite;
    std::string point;
    int must_apply;
};

// The text with every @ replaced by the name.
std::string with_index(std::string text, const std::string& name) {
    for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@')) {
        text.replace(at, 1, name);
    }
    return text;
}

// One loop of the kind over i from init under the condition, stepping by the update (@ is i): a For carries
// res[base + 1 + i - init] = res[base + i - init] + x[i], a Map writes res[...] = x[i] * x[i + 1], a Reduce
// sums x[i] into s, stored at res[base] after it. With store_after, res[60] = i after the loop.
LoopNest one_loop(Kind kind, const std::string& init, const std::string& condition, const std::string& label,
                  bool store_after = false, const std::string& update = "@ + 1") {
    return {
        std::string(kind_text(kind)) + " from " + init + ", " + label,
        [=](builder::StructuredKRELBuilder& b, scf::Sequence& parent, const NestContext& nest) {
            const std::string i = nest.name("i");
            const std::string own = with_index(condition, i);
            const std::string step = with_index(update, i);
            const std::string position = "1 + " + i + " - (" + init + ")";
            if (kind == Kind::R) {
                const std::string s = loop_nests::real_local(b, nest.name("s"));
                add_computation(b, parent, TaskletCode::assign, s, "", {{"x", "0"}});
                loop_nests::index_local(b, i);
                scf::Reduce& loop =
                    b.add_reduce(parent, sym::symbol(i), loop_nests::corpus_condition(own), sym::parse(init),
                                 sym::parse(step), {{scf::ReductionOperation_Add, s}},
                                 scf::ScheduleType_Sequential::create());
                add_computation(b, loop.root(), TaskletCode::fp_add, s, "", {{s, ""}, {"x", split_input(i)}});
                add_computation(b, parent, TaskletCode::assign, "res", nest.out("0"), {{s, ""}});
            } else {
                scf::StructuredLoop& loop = loop_nests::add_loop(
                    b, parent, kind == Kind::F ? loop_nests::LoopKind::for_loop : loop_nests::LoopKind::map,
                    i, init, own, step);
                if (kind == Kind::F) {
                    add_computation(b, loop.root(), TaskletCode::fp_add, "res", nest.out(position),
                                    {{"res", nest.out(position + " - 1")}, {"x", split_input(i)}});
                } else {
                    add_computation(b, loop.root(), TaskletCode::fp_mul, "res", nest.out(position),
                                    {{"x", split_input(i)}, {"x", split_input(i + " + 1")}});
                }
            }
            if (store_after) {
                loop_nests::store_scalar(b, parent, nest, "60", i);
            }
        }};
}

// Two perfectly nested loops over i and j (@ in a condition is the loop's own index, i and j name both):
// For i, For j carry res[base + 8*i + j] = res[base + 8*i + j - 1] + x[i + j]; Map i, Map j write
// res[base + 4*(i - 3) + j] = x[i] * x[j]; Reduce i, For j sum x[8*i + j] into s, stored at res[base].
LoopNest two_loops(Kind outer, const std::string& outer_init, const std::string& outer_condition,
                   const std::string& outer_update, const std::string& inner_init,
                   const std::string& inner_condition, const std::string& label) {
    return {
        std::string(kind_text(outer)) + " nest, " + label,
        [=](builder::StructuredKRELBuilder& b, scf::Sequence& parent, const NestContext& nest) {
            const std::string i = nest.name("i");
            const std::string j = nest.name("j");
            const auto named = [&](const std::string& text, const std::string& own) {
                std::string result = with_index(text, own);
                for (const auto& [local, name] : {std::pair<char, std::string>{'I', i}, {'J', j}}) {
                    for (std::size_t at = result.find(local); at != std::string::npos;
                         at = result.find(local, at + name.size())) {
                        result.replace(at, 1, name);
                    }
                }
                return result;
            };
            loop_nests::index_local(b, i);
            loop_nests::index_local(b, j);
            if (outer == Kind::R) {
                const std::string s = loop_nests::real_local(b, nest.name("s"));
                add_computation(b, parent, TaskletCode::assign, s, "", {{"x", "0"}});
                scf::Reduce& reduce = b.add_reduce(
                    parent, sym::symbol(i), loop_nests::corpus_condition(named(outer_condition, i)),
                    sym::parse(named(outer_init, i)), sym::parse(named(outer_update, i)),
                    {{scf::ReductionOperation_Add, s}}, scf::ScheduleType_Sequential::create());
                scf::StructuredLoop& inner =
                    loop_nests::add_loop(b, reduce.root(), loop_nests::LoopKind::for_loop, j,
                                         named(inner_init, j), named(inner_condition, j), j + " + 1");
                add_computation(b, inner.root(), TaskletCode::fp_add, s, "",
                                {{s, ""}, {"x", split_input("8*" + i + " + " + j)}});
                add_computation(b, parent, TaskletCode::assign, "res", nest.out("0"), {{s, ""}});
                return;
            }
            const loop_nests::LoopKind kind =
                outer == Kind::F ? loop_nests::LoopKind::for_loop : loop_nests::LoopKind::map;
            scf::StructuredLoop& loop = loop_nests::add_loop(
                b, parent, kind, i, named(outer_init, i), named(outer_condition, i), named(outer_update, i));
            scf::StructuredLoop& inner = loop_nests::add_loop(b, loop.root(), kind, j, named(inner_init, j),
                                                              named(inner_condition, j), j + " + 1");
            if (outer == Kind::F) {
                const std::string position = "8*" + i + " + " + j;
                add_computation(b, inner.root(), TaskletCode::fp_add, "res", nest.out(position),
                                {{"res", nest.out(position + " - 1")}, {"x", split_input(i + " + " + j)}});
            } else {
                add_computation(b, inner.root(), TaskletCode::fp_mul, "res",
                                nest.out("4*(" + i + " - 3) + " + j),
                                {{"x", split_input(i)}, {"x", split_input(j)}});
            }
        }};
}

std::vector<RewrittenNest> rewritten_nests() {
    std::vector<RewrittenNest> nests;
    for (const Kind kind : {Kind::F, Kind::M, Kind::R}) {
        for (const std::string& init : {std::string("0"), std::string("3")}) {
            for (const char* point : {"-3", init.c_str(), "4", "m", "n + 2", "n + 40"}) {
                nests.push_back(
                    {one_loop(kind, init, "(@ < n + 5) & (@ < 40)", "split at " + std::string(point)),
                     Rewrite::split, point, 1});
            }
        }
        const std::string trips = kind == Kind::F ? "6" : kind == Kind::M ? "5" : "7";
        nests.push_back(
            {one_loop(kind, "0", "@ < " + trips, "below " + trips + ", unrolled"), Rewrite::unroll, "", 1});
    }
    nests.push_back({one_loop(Kind::F, "0", "(@ < n + 5) & (@ < 40)", "refused: i stored after", true),
                     Rewrite::split, "4", 0});
    // Peeling: sizes n from 0 to 5 and n + m up to 8 and 2*n + 3 up to 13 run below, at and beyond the
    // constant bounds.
    for (const Rewrite form : {Rewrite::peel, Rewrite::peel_predicated}) {
        const std::string how = form == Rewrite::peel ? "peeled" : "peeled, predicated";
        for (const Kind kind : {Kind::F, Kind::M, Kind::R}) {
            nests.push_back({one_loop(kind, "0", "(@ < 4) & (@ < n)", how), form, "", 1});
            nests.push_back({one_loop(kind, "3", "(@ < 11) & (@ < 2*n + 3)", "by 2, " + how, false, "@ + 2"),
                             form, "", 1});
        }
        nests.push_back(
            {two_loops(Kind::F, "0", "(@ < 4) & (@ < n)", "@ + 1", "3", "(@ < 7) & (@ < n + m + 3)", how),
             form, "", 1});
        nests.push_back({two_loops(Kind::M, "3", "(@ < 11) & (@ < 2*n + 3)", "@ + 2", "0",
                                   "(@ < 4) & (@ < 2*m)", "by 2, " + how),
                         form, "", 1});
        nests.push_back(
            {two_loops(Kind::R, "0", "(@ < 8) & (@ < n + m)", "@ + 1", "3", "(@ < 6) & (@ < n + 1)", how),
             form, "", 1});
        // j starts at i: the inner loop stays out of the chain and is copied with i read as i + 1.
        nests.push_back({two_loops(Kind::F, "1", "(@ < 5) & (@ < n + 1)", "@ + 1", "I",
                                   "(@ < I + 3) & (@ < n + m)", "inner from i, " + how),
                         form, "", 1});
    }
    nests.push_back({one_loop(Kind::F, "0", "(@ < 4) & (@ < n)", "refused peeling: i stored after", true),
                     Rewrite::peel, "", 0});
    return nests;
}

// Every generated C++ source below the folder, concatenated.
std::string sources_below(const std::filesystem::path& folder) {
    std::string text;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.path().extension() == ".cpp") {
            std::ifstream in(entry.path());
            std::ostringstream content;
            content << in.rdbuf();
            text += content.str();
        }
    }
    return text;
}

std::size_t occurrences(const std::string& text, const std::string& word) {
    std::size_t count = 0;
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        ++count;
    }
    return count;
}

TEST(TransformationDifferential, SplitPeeledAndUnrolledLoopsComputeTheSame) {
    KREL_REQUIRE_BACKEND_COMPILER();
    const std::vector<RewrittenNest> aimed = rewritten_nests();
    std::vector<LoopNest> nests;
    for (const RewrittenNest& a : aimed) {
        nests.push_back(a.nest);
    }
    vexo::compile::testing::TempDir dir;
    const DifferentialOutcome outcome = run_differential(
        "split_unroll", nests,
        [&](builder::StructuredKRELBuilder& b, analysis::AnalysisManager&, scf::Sequence& nest,
            std::size_t k) {
            return rewrite_alone(
                b, nest, nests[k], k,
                [&](builder::StructuredKRELBuilder& alone, analysis::AnalysisManager& manager,
                    scf::Sequence& alone_nest) {
                    if (aimed[k].rewrite == Rewrite::peel || aimed[k].rewrite == Rewrite::peel_predicated) {
                        LoopPeeling peeling(*loop_nests::loops_in(alone_nest).front(),
                                            aimed[k].rewrite == Rewrite::peel_predicated);
                        return peeling.try_apply(alone, manager) ? 1 : 0;
                    }
                    int applied = 0;
                    for (scf::StructuredLoop* loop : loop_nests::loops_in(alone_nest)) {
                        if (aimed[k].rewrite == Rewrite::unroll) {
                            applied += UnrollTransform(*loop).try_apply(alone, manager) ? 1 : 0;
                        } else {
                            applied += LoopSplit(*loop, sym::parse(aimed[k].point)).try_apply(alone, manager)
                                           ? 1
                                           : 0;
                        }
                    }
                    return applied;
                });
        },
        dir.path());
    EXPECT_TRUE(outcome.changed_by_refusal.empty());
    for (std::size_t k = 0; k < aimed.size(); ++k) {
        SCOPED_TRACE(aimed[k].nest.name);
        EXPECT_EQ(outcome.applied[k], aimed[k].must_apply);
        EXPECT_EQ(outcome.differences[k], "");
    }
    // One directive per marked loop: a pragma before the For and the Reduce, a clause on the Map's.
    const std::string rewritten = sources_below(dir.path() / "rewritten");
    EXPECT_EQ(occurrences(rewritten, "unroll(full)"), 3u);
    EXPECT_EQ(occurrences(sources_below(dir.path() / "untouched"), "unroll(full)"), 0u);
}

}  // namespace
}  // namespace krel::transformations::testing::split_unroll_differential_checks
