// Gives loops distinct induction variables, so that the loop schedulers can tell loops apart by their
// variable: a For or Map whose variable name an earlier loop of the pre-order walk already took, and
// whose final value nothing reads after it, moves onto a fresh container "<i>_<k>" of the same type.
// Reduce and While loops keep their variables and take no name. The schedulers run it before they look
// for loops; no pipeline of the core calls it.
//
// A read after the loop is any read of the name outside the loop's header and body, except the
// condition and update reads of a loop over the same name that does not enclose it (its own init has
// just written the variable). So a later loop whose init reads the variable, or an enclosing loop over
// the same name, whose header shares the variable in the generated code, keeps the loop on its name. The
// init of a moved loop still reads the old variable, whose value from before the loop it stands for.
#pragma once

#include <string>

#include "krel/passes/pass.h"

namespace krel::passes {

class UniqueLoopIndvars : public Pass {
public:
    std::string name() const override { return "UniqueLoopIndvars"; }
    // True when at least one loop moved onto a new variable.
    bool run_pass(builder::StructuredKRELBuilder& builder,
                  analysis::AnalysisManager& analysis_manager) override;
    using Pass::run_pass;
};

}  // namespace krel::passes
