// Brings every structured loop into the normal form that later analyses and schedulers read (init 0,
// step 1, a canonical bound, and for a For i's exit value assigned after the loop; a map's or a reduction's
// variable has no value after it). The pass owns no rewrite of its own:
// on each loop it tries the loop transformations in a fixed order, each only after its own test, and
// reports a change whenever a test succeeded. Repetition comes from a Pipeline around it; every test of
// the five transformations says no on a loop they already normalised, so such a pipeline settles.
//
// The loop list is a snapshot of the loop analysis taken before the first change, outer loops first.
// It stays valid because every step rewrites its loop in place; every step's apply drops the cached
// analyses, so the next test reads fresh ones. While loops are never touched.
#pragma once

#include <string>

#include "krel/passes/pass.h"

namespace krel::structured_control_flow {
class StructuredLoop;
}

namespace krel::passes::normalization {

class LoopNormalFormPass : public Pass {
public:
    LoopNormalFormPass() = default;

    std::string name() const override { return "LoopNormalForm"; }
    // True when some loop was changed.
    bool run_pass(builder::StructuredKRELBuilder& builder,
                  analysis::AnalysisManager& analysis_manager) override;
    using Pass::run_pass;

    // Shift, unit stride, condition normalisation, rotation (then shift and condition normalisation
    // again) and, for a For, finalisation of one loop; true when a top-level step's test succeeded.
    bool apply(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager,
               structured_control_flow::StructuredLoop& loop);
};

}  // namespace krel::passes::normalization
