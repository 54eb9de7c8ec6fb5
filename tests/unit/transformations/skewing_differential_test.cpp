// Loop skewing compiled: every two-deep nest of the shared enumeration skewed by each factor from -2 to 2
// where it is accepted (and it must be accepted wherever the pair is rectangular and perfectly nested),
// and nests carrying the distance (1, -1) or (1, -2), which interchange refuses as they are, skewed and
// then interchanged into a wavefront order; built twice, the copy's maps run backwards, every nest must
// compute the same. One corpus, two compiler runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "differential_runner.h"
#include "isolated_rewrite.h"
#include "krel/transformations/loop_interchange.h"
#include "krel/transformations/loop_skewing.h"
#include "loop_fixture.h"

namespace krel::transformations::testing::skewing_differential_checks {
namespace {

using loop_nests::LoopNest;
using loop_nests::NestContext;

struct SkewedNest {
    LoopNest nest;
    int factor;
    bool then_interchange;
    int must_apply;
};

// for i from outer_init while (i < n) & (i < 5) { for j from 0 while j < 7 {
//   res[8*i + j + 1 + write] = res[8*i + j + 1] + x[i + 8*j] } }: write 7 carries (1, -1), 6 carries (1, -2),
// and nothing else, since j stays inside a row of 8 (a bound of m would let rows overlap, and the
// interchange would rightly refuse the distances that brings).
LoopNest carried_nest(const std::string& name, const std::string& outer_init, int write) {
    return {name, [=](builder::StructuredKRELBuilder& b, scf::Sequence& parent, const NestContext& nest) {
                const std::string i = nest.name("i");
                const std::string j = nest.name("j");
                scf::StructuredLoop& outer =
                    loop_nests::add_loop(b, parent, loop_nests::LoopKind::for_loop, i, outer_init,
                                         "(" + i + " < n) & (" + i + " < 5)", i + " + 1");
                scf::StructuredLoop& inner = loop_nests::add_loop(
                    b, outer.root(), loop_nests::LoopKind::for_loop, j, "0", j + " < 7", j + " + 1");
                const std::string row = "8*" + i + " + " + j + " + 1";
                krel::testing::add_computation(b, inner.root(), data_flow::TaskletCode::fp_add, "res",
                                               nest.out(row + " + " + std::to_string(write)),
                                               {{"res", nest.out(row)}, {"x", i + " + 8*" + j}});
            }};
}

std::vector<SkewedNest> skewed_nests() {
    std::vector<SkewedNest> nests = {
        {carried_nest("(1, -1) skewed by 1, interchanged", "0", 7), 1, true, 2},
        {carried_nest("(1, -1) from i = 1 skewed by 1, interchanged", "1", 7), 1, true, 2},
        {carried_nest("(1, -1) skewed by 2, interchanged", "0", 7), 2, true, 2},
        {carried_nest("(1, -2) skewed by 2, interchanged", "0", 6), 2, true, 2},
        // Skewed the other way the distance becomes (1, -2): the interchange stays refused.
        {carried_nest("(1, -1) skewed by -1, not interchanged", "0", 7), -1, true, 1},
        {carried_nest("(1, -1) unskewed, not interchanged", "0", 7), 0, true, 0},
    };
    for (const LoopNest& nest : loop_nests::enumerate_small_nests()) {
        const bool nested = nest.name.find(" > ") != std::string::npos;
        if (!nested) {
            continue;
        }
        const bool rectangular = nest.name.find("j <= i") == std::string::npos;
        const bool perfect = nest.name.find("break") == std::string::npos;
        for (int factor = -2; factor <= 2; ++factor) {
            nests.push_back({{nest.name + " | skewed by " + std::to_string(factor), nest.build},
                             factor,
                             false,
                             factor != 0 && rectangular && perfect ? 1 : 0});
        }
    }
    return nests;
}

TEST(TransformationDifferential, SkewedNestsComputeTheSame) {
    KREL_REQUIRE_BACKEND_COMPILER();
    const std::vector<SkewedNest> aimed = skewed_nests();
    std::vector<LoopNest> nests;
    for (const SkewedNest& a : aimed) {
        nests.push_back(a.nest);
    }
    vexo::compile::testing::TempDir dir;
    const DifferentialOutcome outcome = run_differential(
        "skewed", nests,
        [&](builder::StructuredKRELBuilder& b, analysis::AnalysisManager&, scf::Sequence& nest,
            std::size_t k) {
            return rewrite_alone(
                b, nest, nests[k], k,
                [&](builder::StructuredKRELBuilder& alone, analysis::AnalysisManager& manager,
                    scf::Sequence& alone_nest) {
                    auto& outer = static_cast<scf::StructuredLoop&>(alone_nest.at(0));
                    auto& inner = static_cast<scf::StructuredLoop&>(outer.root().at(0));
                    if (!LoopSkewing(outer, inner, aimed[k].factor).try_apply(alone, manager)) {
                        return 0;
                    }
                    if (!aimed[k].then_interchange) {
                        return 1;
                    }
                    return LoopInterchange(outer, inner).try_apply(alone, manager) ? 2 : 1;
                });
        },
        dir.path());
    EXPECT_TRUE(outcome.changed_by_refusal.empty());
    for (std::size_t k = 0; k < aimed.size(); ++k) {
        SCOPED_TRACE(aimed[k].nest.name);
        EXPECT_EQ(outcome.applied[k], aimed[k].must_apply);
        EXPECT_EQ(outcome.differences[k], "");
    }
}

}  // namespace
}  // namespace krel::transformations::testing::skewing_differential_checks
