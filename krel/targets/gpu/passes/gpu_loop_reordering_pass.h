// GPU loop reordering over a list of maps: every map the transformation accepts is tested on the IR as
// it stood when the pass started, then reordered.
#pragma once

#include <string>
#include <vector>

#include "krel/passes/pass.h"

namespace krel::structured_control_flow {
class Map;
}

namespace krel::passes {

class GPULoopReorderingPass : public Pass {
public:
    // The list is neither copied nor owned: it must outlive the pass.
    explicit GPULoopReorderingPass(const std::vector<structured_control_flow::Map*>& maps);

    std::string name() const override { return "GPULoopReorderingPass"; }
    // True when at least one map was accepted and reordered, whether or not a loop moved.
    bool run_pass(builder::StructuredKRELBuilder& builder,
                  analysis::AnalysisManager& analysis_manager) override;
    using Pass::run_pass;

private:
    const std::vector<structured_control_flow::Map*>& maps_;
};

}  // namespace krel::passes
