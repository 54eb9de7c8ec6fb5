// Stride minimisation and the pipeline of perfect loop distribution and stride minimisation compiled:
// nests that read a column with the row loop innermost, a product with its result cleared inside the
// outer loop, each rewritten by the pass (or the pipeline until it settles) and compared with the
// untouched corpus on real arrays.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "differential_runner.h"
#include "isolated_rewrite.h"
#include "krel/passes/normalization/perfect_loop_distribution.h"
#include "krel/passes/normalization/stride_minimization.h"
#include "krel/passes/pipeline.h"
#include "loop_fixture.h"

namespace krel::transformations::testing::normalization_checks {
namespace {

using data_flow::TaskletCode;
using krel::testing::add_computation;
using loop_nests::LoopKind;
using loop_nests::LoopNest;
using loop_nests::NestContext;

// The variables of the loops from the node down, along the first child of each body.
std::string loop_order(scf::ControlFlowNode& first) {
    std::string order;
    for (scf::ControlFlowNode* node = &first; node != nullptr;) {
        auto* loop = dynamic_cast<scf::StructuredLoop*>(node);
        if (loop == nullptr) {
            break;
        }
        order += (order.empty() ? "" : " ") + loop->indvar()->get_name();
        node = loop->root().size() > 0 ? &loop->root().at(0) : nullptr;
    }
    return order;
}

// for i < min(n, 8): for j < min(n, 8): res[i] += x[8*j + i] (a column sum read row by row), and the same
// with the rows in the last subscript (nothing to do).
LoopNest column_sums(bool transposed) {
    return {transposed ? "column sums, i innermost is better" : "row sums, already contiguous",
            [transposed](builder::StructuredKRELBuilder& b, scf::Sequence& parent, const NestContext& nest) {
                const std::string i = nest.name("i");
                const std::string j = nest.name("j");
                auto& outer = loop_nests::add_loop(b, parent, LoopKind::for_loop, i, "0",
                                                   "(" + i + " < n) & (" + i + " < 8)", i + " + 1");
                auto& inner = loop_nests::add_loop(b, outer.root(), LoopKind::for_loop, j, "0",
                                                   "(" + j + " < n) & (" + j + " < 8)", j + " + 1");
                const std::string read = transposed ? "8*" + j + " + " + i : "8*" + i + " + " + j;
                add_computation(b, inner.root(), TaskletCode::fp_add, "res", nest.out(i),
                                {{"res", nest.out(i)}, {"x", read}});
            }};
}

// for i: { for j: res[8 + 8i + j] = 0; for j: for k: res[8 + 8i + j] += x[8i + k] * x[8k + j + 1] }.
LoopNest product_cleared_inside() {
    return {
        "a product with its result cleared inside the row loop",
        [](builder::StructuredKRELBuilder& b, scf::Sequence& parent, const NestContext& nest) {
            const std::string i = nest.name("i");
            const std::string j = nest.name("j");
            const std::string k = nest.name("k");
            const auto bounded = [](const std::string& v) {
                return "(" + v + " < n) & (" + v + " < 6)";
            };
            auto& rows = loop_nests::add_loop(b, parent, LoopKind::for_loop, i, "0", bounded(i), i + " + 1");
            auto& clear = loop_nests::add_loop(b, rows.root(), LoopKind::map, j, "0", bounded(j), j + " + 1");
            const std::string c = nest.out("8 + 8*" + i + " + " + j);
            add_computation(b, clear.root(), TaskletCode::fp_mul, "res", c, {{"x", "0"}, {"x", "1"}});
            auto& columns =
                loop_nests::add_loop(b, rows.root(), LoopKind::for_loop, j, "0", bounded(j), j + " + 1");
            auto& sum =
                loop_nests::add_loop(b, columns.root(), LoopKind::for_loop, k, "0", bounded(k), k + " + 1");
            add_computation(b, sum.root(), TaskletCode::fp_fma, "res", c,
                            {{"x", "8*" + i + " + " + k}, {"x", "8*" + k + " + " + j + " + 1"}, {"res", c}});
        }};
}

TEST(TransformationDifferential, StrideMinimisationAndTheLoopNormalizationPipelineComputeTheSame) {
    KREL_REQUIRE_BACKEND_COMPILER();
    const std::vector<LoopNest> nests = {column_sums(true), column_sums(false), product_cleared_inside()};
    // 0: stride minimisation alone; 1, 2: the pipeline.
    const std::vector<bool> pipeline = {false, false, true};
    std::vector<std::string> orders(nests.size());
    vexo::compile::testing::TempDir dir;
    const DifferentialOutcome outcome = run_differential(
        "normalized", nests,
        [&](builder::StructuredKRELBuilder& b, analysis::AnalysisManager&, scf::Sequence& nest,
            std::size_t k) {
            return rewrite_alone(
                b, nest, nests[k], k,
                [&](builder::StructuredKRELBuilder& alone, analysis::AnalysisManager& manager,
                    scf::Sequence& alone_nest) {
                    int runs = 0;
                    if (pipeline[k]) {
                        passes::Pipeline loop_normalization("Loop Normalization");
                        loop_normalization.add_pass<passes::normalization::PerfectLoopDistributionPass>();
                        loop_normalization.add_pass<passes::normalization::StrideMinimization>();
                        while (loop_normalization.run(alone, manager)) {
                            ++runs;
                        }
                    } else {
                        runs = passes::normalization::StrideMinimization().run(alone, manager, false) ? 1 : 0;
                    }
                    // The last nest of the sequence: the one a distribution moved last.
                    orders[k] = loop_order(alone_nest.at(alone_nest.size() - 1));
                    return runs;
                });
        },
        dir.path());
    EXPECT_TRUE(outcome.changed_by_refusal.empty());
    EXPECT_EQ(outcome.applied, (std::vector<int>{1, 0, 1}));
    EXPECT_EQ(orders, (std::vector<std::string>{"q0_j q0_i", "q1_i q1_j", "q2_i0 q2_k q2_j"}));
    for (std::size_t k = 0; k < nests.size(); ++k) {
        SCOPED_TRACE(nests[k].name);
        EXPECT_EQ(outcome.differences[k], "");
    }
}

}  // namespace
}  // namespace krel::transformations::testing::normalization_checks
