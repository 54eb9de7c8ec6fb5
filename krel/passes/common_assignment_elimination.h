// States once more after an if/else the assignments with which every one of its branches ends, so that
// the value no longer depends on the branch taken and later passes see one definition after the branch.
// The copies at the ends of the branches stay; dead-data elimination removes them afterwards.
//
// Restating s := e after the branch is only sound when e still has, after the branch, the value it had
// where the branch's last block assigned s: no last block of any branch may assign a symbol that e
// reads (x := x + 1 would be applied twice), and some branch must always be taken, or the path that
// takes none would see the assignment too. Such an if/else is left alone, which also keeps a second run
// over an unchanged tree from reporting a change.
#pragma once

#include <string>

#include "krel/passes/pass.h"

namespace krel::passes {

class CommonAssignmentElimination : public Pass {
public:
    std::string name() const override { return "CommonAssignmentElimination"; }
    bool run_pass(builder::StructuredKRELBuilder& builder,
                  analysis::AnalysisManager& analysis_manager) override;
    using Pass::run_pass;
};

}  // namespace krel::passes
