// Works towards perfect loop nests, in which every loop's body is one nested loop: from the deepest level
// of the loop tree upwards, each loop whose body holds several children, the first of them that is not a
// block or a symbol assignment being a structured loop, is distributed around its first child
// (LoopDistribute), so the first child is peeled away from the rest; where LoopDistribute refuses that
// (a scalar carries a running sum from the first block into the loop after it), around the first later
// child that is a structured loop and that it accepts. One run makes one such step per loop; the pipeline
// around the pass repeats it while it reports a change. The paths are taken once per run; loops a
// distribution creates wait for the next run, and the loops of a shallower level are tested on the current
// IR, after the deeper ones were distributed. Loops of one level are visited in path order (paths in the
// order of outermost_loops() and loop_tree_paths), so that a clone makes the same choices and fresh names.
#pragma once

#include <string>

#include "krel/passes/pass.h"

namespace krel::structured_control_flow {
class StructuredLoop;
}

namespace krel::passes::normalization {

class PerfectLoopDistributionPass : public Pass {
public:
    // only_before_reordering: a Map whose body holds statements and one For or Reduce is distributed only
    // where that loop would then be exchanged with it (StrideMinimization::would_take_last_loop_outside),
    // as normalize asks: elsewhere the cut only adds a parallel loop and its barrier.
    explicit PerfectLoopDistributionPass(bool only_before_reordering = false)
        : only_before_reordering_(only_before_reordering) {}

    std::string name() const override { return "PerfectLoopDistribution"; }
    bool run_pass(builder::StructuredKRELBuilder& builder,
                  analysis::AnalysisManager& analysis_manager) override;
    using Pass::run_pass;

    // Several children, the first that is not a block or a symbol assignment a structured loop (and, where
    // only_before_reordering, no Map holding one For or Reduce that would stay inside it), and
    // LoopDistribute accepts the cut the pass would make (around the first child, else the first later
    // structured loop it accepts).
    bool can_be_applied(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager,
                        structured_control_flow::StructuredLoop& loop);
    void apply(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager,
               structured_control_flow::StructuredLoop& loop);

private:
    bool wanted(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager,
                structured_control_flow::StructuredLoop& loop);

    bool only_before_reordering_ = false;
};

}  // namespace krel::passes::normalization
