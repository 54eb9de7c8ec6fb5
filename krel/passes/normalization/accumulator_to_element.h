// Gives a running sum that a front end keeps in a scalar the element it ends in, so that the nest can be
// taken apart and reordered like one written into the element from the start. In the body of a Map:
//
//     acc = init            (a block right before the loop; init may read y[e] itself)
//     For or Reduce i: ...  (blocks only: the loop is the innermost one)
//     y[e] = f(acc)         (a block right after the loop)
//
// becomes `y[e] = init; For or Reduce i: ... (acc read and written as y[e]); y[e] = f(y[e])`, and a block
// left as a plain copy of y[e] onto itself goes. A Reduce that accumulated into acc accumulates into y.
//
// Only where it is the same computation: acc is a transient scalar of the element's type, used in the
// three places only by access nodes, and no value it takes there is read elsewhere (other nests may use
// it for their own sums); the first block writes it once and does not read it, the last one only reads
// it, into the one statement that stores y[e]; nothing else in the three touches y (the
// first block may read y[e] into the statement that sets acc), y is never viewed or re-pointed, and no
// symbol of e is written there. Only where it pays: the stride scoring would then run the loop outside
// the Map (StrideMinimization::would_take_last_loop_outside), where a scalar cannot follow; elsewhere a
// register beats a store per iteration. The perfect loop distribution and the stride minimization that
// run after it do the rest. One run rewrites every such Map found on the function as it was.
#pragma once

#include <string>

#include "krel/passes/pass.h"

namespace krel::passes::normalization {

class AccumulatorToElementPass : public Pass {
public:
    AccumulatorToElementPass() = default;

    std::string name() const override { return "AccumulatorToElement"; }
    bool run_pass(builder::StructuredKRELBuilder& builder,
                  analysis::AnalysisManager& analysis_manager) override;
    using Pass::run_pass;
};

}  // namespace krel::passes::normalization
