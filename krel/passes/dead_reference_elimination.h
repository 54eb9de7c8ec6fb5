// Removes transient pointers that are only ever given an address and never used through: every use is a
// re-pointing, with no read, write or view. The access nodes that re-point them are cleared from their
// blocks, with what fed only them, and the containers go. Pointers the generated code allocates or
// frees itself are left alone.
#pragma once

#include <string>

#include "krel/passes/pass.h"

namespace krel::passes {

class DeadReferenceElimination : public Pass {
public:
    std::string name() const override { return "DeadReferenceElimination"; }
    // True when a container or an access node went: cached analyses still describe them.
    bool run_pass(builder::StructuredKRELBuilder& builder,
                  analysis::AnalysisManager& analysis_manager) override;
    using Pass::run_pass;
};

}  // namespace krel::passes
