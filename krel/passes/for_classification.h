// Turns each sequential For whose iterations are independent into a Map, and each whose only
// loop-carried hazards are reductions into a Reduce, so that the loop schedulers may run them in
// parallel. The loop keeps its header and body and gets the sequential schedule; the schedulers choose
// others later. A loop stays a For when the dependence analysis has no result for it, when it has a side
// effect, a return or a break out of itself, when a container it shares with other iterations is neither
// owned by each iteration nor set to one constant, or when the value its induction variable is left with
// can be read after it. Runs first in "DataParallelism" and in the Python simplify step; it classifies
// every loop against the unchanged tree before it converts any.
#pragma once

#include <string>
#include <vector>

#include "krel/ir/structured/structured_loop.h"
#include "krel/passes/pass.h"

namespace krel::passes {

class ForClassificationPass : public Pass {
public:
    // The verdicts of classify.
    static constexpr int keep_for = 0;
    static constexpr int to_map = 1;
    static constexpr int to_reduce = 2;

    std::string name() const override { return "ForClassification"; }
    bool run_pass(builder::StructuredKRELBuilder& builder,
                  analysis::AnalysisManager& analysis_manager) override;
    using Pass::run_pass;

    // keep_for, to_map, or to_reduce with `reductions` set to the loop's reductions; changes nothing else.
    // InvalidKRELException "Unknown control flow node type in ForClassification pass." for a body node of
    // a kind it does not know.
    int classify(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager,
                 structured_control_flow::For& loop,
                 std::vector<structured_control_flow::ReductionInfo>& reductions);
};

}  // namespace krel::passes
