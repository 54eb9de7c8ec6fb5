// Condition propagation on every GPU map of a function: each Map whose schedule is one of the four GPU
// values is given to GPUConditionPropagation, which accepts it when its body holds a barrier that can be
// kept out of every guard. The loops are taken from a copy of the loop list made before any change, in
// pre-order, so an outer GPU map is treated before the GPU maps inside it.
#pragma once

#include <string>

#include "krel/passes/pass.h"

namespace krel::passes {

class SyncConditionPropagation : public Pass {
public:
    std::string name() const override { return "SyncConditionPropagation"; }
    // True when at least one map was changed.
    bool run_pass(builder::StructuredKRELBuilder& builder,
                  analysis::AnalysisManager& analysis_manager) override;
    using Pass::run_pass;
};

}  // namespace krel::passes
