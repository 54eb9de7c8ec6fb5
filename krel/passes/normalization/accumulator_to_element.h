// Gives the running sums that a front end keeps in scalars the elements they end in, so that the nest can
// be taken apart and reordered like one written into the elements from the start. In the body of a Map:
//
//     acc = init            (a block or a symbol assignment before the loop; init may read y[e] itself)
//     For or Reduce i: ...  (blocks only: the loop is the innermost one)
//     y[e] = f(acc)         (a block after the loop; f(acc) may pass through scalars and also be stored
//                            to other elements, cov[i][j] = c and cov[j][i] = c)
//
// becomes `y[e] = init; For or Reduce i: ... (acc read and written as y[e]); y[e] = f(y[e])`, and a copy
// of y[e] onto itself that is left goes. A Reduce that accumulated into acc accumulates into y. Every
// running sum of the loop is rewritten at once (two sums of one walk, into y and z, go together).
//
// Only where it is the same computation: acc is a transient scalar of the element's type, used in those
// places only by access nodes (and the symbol assignment that sets it), and no value it takes there is read
// elsewhere (other nests may use it for their own sums); the blocks and symbol assignments right before the
// loop use it only where one of them sets it, once, without reading it: a tasklet, or a symbol assignment
// of an integer or a symbol, the integer accumulators' `acc = 0`, which becomes a block storing it into
// y[e]. After the loop the first block that reads acc only reads it, never reads y, and writes y only with
// values computed from acc; the blocks between the loop and that block do not touch acc or y. Since every
// read of acc becomes a read of y[e], y[e] must hold acc's value at each of them: a write into y of another
// value (any index may equal e) comes after every read of acc in its block, and no later block reads acc;
// a plain copy of acc is taken as the store before the other statements of the block. A later block may
// read acc too where y then holds its value as it is (corr[i][j] = acc, then corr[j][i] = acc): each such
// block reads acc the same way, and none between touches y. Before the loop
// y is read only at e, into the statement that sets acc; the loop does not touch y; y is never viewed or
// re-pointed, and no symbol of e is written in those places.
//
// Only where it pays: the stride scoring would then run the loop outside the Map
// (StrideMinimization::would_take_last_loop_outside, which also asks whether that exchange and the tiling
// of a head Map are legal), where a scalar cannot follow; and the loop, rewritten, can be taken apart from
// the rest of the Map's body (LoopDistribute around it accepts the rewritten body, else the rewrite is
// undone). Elsewhere a register beats a store per iteration. The perfect loop distribution and the stride
// minimization that run after it do the rest. One run rewrites every such loop of the function, one after
// another in loop order, each tested on the function as the earlier ones left it.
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
