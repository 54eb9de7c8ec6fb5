// Removes data that nothing observes. Always: heap buffers the function owns and nobody reads through
// the pointer go with their allocation, their frees and every write into them (a copy back from the
// device that also frees keeps only its free). In full mode also: writes of transient non-pointer
// containers whose value reaches no read, and transient containers left unread or unused. Declarations
// are removed at the end of the run, after every node edit, and only for transient containers.
//
// One sweep per run; a pipeline repeats the pass while it reports a change.
#pragma once

#include <string>

#include "krel/passes/pass.h"

namespace krel::passes {

class DeadDataElimination : public Pass {
public:
    DeadDataElimination() = default;
    // False: only the owned-buffer phase.
    explicit DeadDataElimination(bool full) : full_(full) {}

    std::string name() const override { return "DeadDataElimination"; }
    bool run_pass(builder::StructuredKRELBuilder& builder,
                  analysis::AnalysisManager& analysis_manager) override;
    using Pass::run_pass;

private:
    bool full_ = true;
};

}  // namespace krel::passes
