// Removes loop-carried updates of integer symbols: a symbol that a counted loop advances once per
// iteration by an affine update (x := x + c, or x := b*i + c in the induction variable i) gets its value
// as a closed form of i at the top of every iteration, the update leaves the body, and the value the
// loop leaves behind is assigned once after it. Iterations then no longer read the previous one's x.
//
// The value after the loop is the closed form at the induction variable's exit value (or at the start
// advanced by the exact trip count), which is also right for a loop that runs no iteration. The start
// values must keep their values through the loop: a symbol is rewritten only when its start value and
// the loop's init read nothing that the body writes or that changes between the start assignment and
// the loop, when the loop header does not read it, and when no break or continue can end or shorten an
// iteration.
#pragma once

#include <string>

#include "krel/passes/pass.h"

namespace krel::structured_control_flow {
class AssignmentBlock;
class Sequence;
class StructuredLoop;
}  // namespace krel::structured_control_flow

namespace krel::passes {

class SymbolEvolution : public Pass {
public:
    std::string name() const override { return "SymbolEvolution"; }
    // True when at least one symbol was rewritten; inner loops come before the loops around them.
    bool run_pass(builder::StructuredKRELBuilder& builder,
                  analysis::AnalysisManager& analysis_manager) override;
    using Pass::run_pass;

    // Rewrites at most one symbol of `loop`, a child of `parent`; true when it did. With `after`, the
    // value after the loop is added to that block instead of a new block right after the loop (the
    // caller vouches that it follows the loop directly), and symbols it already assigns are skipped.
    bool eliminate_symbols(builder::StructuredKRELBuilder& builder,
                           analysis::AnalysisManager& analysis_manager,
                           structured_control_flow::Sequence& parent,
                           structured_control_flow::StructuredLoop& loop,
                           structured_control_flow::AssignmentBlock* after);
};

}  // namespace krel::passes
