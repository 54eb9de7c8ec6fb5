// Flattens nested sequences: a sequence standing directly in another sequence is replaced by its
// children, in order, so that nodes a nesting level kept apart become neighbours for the passes that
// work on neighbouring children. Root sequences, branches and loop bodies stay.
#pragma once

#include <string>

#include "krel/passes/pass.h"

namespace krel::passes {

class SequenceFusion : public Pass {
public:
    std::string name() const override { return "SequenceFusion"; }
    bool run_pass(builder::StructuredKRELBuilder& builder,
                  analysis::AnalysisManager& analysis_manager) override;
    using Pass::run_pass;
};

}  // namespace krel::passes
