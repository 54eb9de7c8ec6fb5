// Forwards the value of an integer symbol to the places that read it. When exactly one assignment
// s := e reaches a read, the read is rewritten to use e: in other assignments, branch conditions, memlet
// subsets, access nodes (pointed at another symbol, or replaced by a constant), library nodes and loop
// headers. The value must still mean at the read what it meant at the assignment: every atom of e that
// may change in between must do so by an update with an inverse (a := a + k, a := k*a), which is then
// undone in the forwarded value. A copy x := s after a two-way branch that assigns s in both cases moves
// into the branches when nothing between the branches and the copy touches x.
//
// The pass only rewrites readers; the assignments that become dead are left to dead-data elimination.
// Reads the rewrite cannot handle safely (values beyond 64 bits at an access node, a loop condition that
// no longer simplifies to a condition) are left alone.
#pragma once

#include <string>

#include "krel/passes/pass.h"
#include "krel/symbolic/symbolic.h"

namespace krel::passes {

class SymbolPropagation : public Pass {
public:
    std::string name() const override { return "SymbolPropagation"; }
    bool run_pass(builder::StructuredKRELBuilder& builder,
                  analysis::AnalysisManager& analysis_manager) override;
    using Pass::run_pass;
};

// The inverse of the update sym := expr in the updated value of sym: sym - k for sym + k, sym / k for
// k*sym (an exact integer division); null for anything else and for an expr that does not use sym.
symbolic::Expression inverse(const symbolic::Symbol& sym, const symbolic::Expression& expr);

}  // namespace krel::passes
