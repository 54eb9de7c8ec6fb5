// Loop split and the unroll mark compiled: For, Map and Reduce loops split at points below the start, at
// it, inside, symbolic, at and beyond the bound, a refused split (i read afterwards), and the three kinds
// with constant trip counts marked for full unrolling, built twice; the copy is rewritten, its normal-form
// maps run backwards, both are compiled and run: every nest must compute the same, and the rewritten
// source must carry the unroll directive of every marked loop. Two compiler runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "differential_runner.h"
#include "isolated_rewrite.h"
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
enum class Rewrite { split, unroll, none };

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

// One loop of the kind over i from init under the condition (@ is i): a For carries res[base + 1 + i -
// init] = res[base + i - init] + x[i], a Map writes res[...] = x[i] * x[i + 1], a Reduce sums x[i] into s,
// stored at res[base] after it. With store_after, res[60] = i after the loop.
LoopNest one_loop(Kind kind, const std::string& init, const std::string& condition, const std::string& label,
                  bool store_after = false) {
    return {
        std::string(kind_text(kind)) + " from " + init + ", " + label,
        [=](builder::StructuredKRELBuilder& b, scf::Sequence& parent, const NestContext& nest) {
            const std::string i = nest.name("i");
            std::string own = condition;
            for (std::size_t at = own.find('@'); at != std::string::npos; at = own.find('@')) {
                own.replace(at, 1, i);
            }
            const std::string position = "1 + " + i + " - (" + init + ")";
            if (kind == Kind::R) {
                const std::string s = loop_nests::real_local(b, nest.name("s"));
                add_computation(b, parent, TaskletCode::assign, s, "", {{"x", "0"}});
                loop_nests::index_local(b, i);
                scf::Reduce& loop =
                    b.add_reduce(parent, sym::symbol(i), loop_nests::corpus_condition(own), sym::parse(init),
                                 sym::parse(i + " + 1"), {{scf::ReductionOperation_Add, s}},
                                 scf::ScheduleType_Sequential::create());
                add_computation(b, loop.root(), TaskletCode::fp_add, s, "", {{s, ""}, {"x", split_input(i)}});
                add_computation(b, parent, TaskletCode::assign, "res", nest.out("0"), {{s, ""}});
            } else {
                scf::StructuredLoop& loop = loop_nests::add_loop(
                    b, parent, kind == Kind::F ? loop_nests::LoopKind::for_loop : loop_nests::LoopKind::map,
                    i, init, own, i + " + 1");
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

std::vector<RewrittenNest> rewritten_nests() {
    std::vector<RewrittenNest> nests;
    for (const Kind kind : {Kind::F, Kind::M, Kind::R}) {
        for (const std::string& init : {std::string("0"), std::string("3")}) {
            for (const std::string& point : {"-3", init.c_str(), "4", "m", "n + 2", "n + 40"}) {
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

TEST(TransformationDifferential, SplitAndUnrolledLoopsComputeTheSame) {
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
