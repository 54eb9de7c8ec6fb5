// Drops array levels of extent one from local containers: a transient buffer declared 1 x N becomes a
// buffer of N addressed by one index, and every memlet that reads or writes it loses the index of the
// dropped level. One level per container and run, the outermost such level, so repeated runs (as the
// local-storage staging runs it, with dead-CFG elimination and sequence fusion, until nothing changes)
// remove the rest. No pipeline of the core calls it.
//
// A container is left alone when it is an argument or external, is viewed or moved anywhere, has a
// level whose extent is symbolic, or has one use that does not fit the rewrite: a use by anything but an
// access node, or a memlet of it that does not address it through its own type with an index at the
// dropped level. Every use is checked before anything changes.
#pragma once

#include <string>

#include "krel/passes/pass.h"

namespace krel::passes {

class TrivialArrayElimination : public Pass {
public:
    std::string name() const override { return "TrivialArrayElimination"; }
    // True when at least one container changed type.
    bool run_pass(builder::StructuredKRELBuilder& builder,
                  analysis::AnalysisManager& analysis_manager) override;
    using Pass::run_pass;
};

}  // namespace krel::passes
