// Pushes source locations up the control-flow tree: afterwards every block, loop, branch and sequence
// also covers the locations of everything inside it, so that diagnostics and reports can name a source
// range for any node. Data-flow nodes and memlets are only read. The pass reports a change on every run,
// which keeps it out of pipelines.
#pragma once

#include <string>

#include "krel/passes/pass.h"

namespace krel::structured_control_flow {
class ControlFlowNode;
}

namespace krel::passes {

class DebugInfoPropagation : public Pass {
public:
    std::string name() const override { return "DebugInfoPropagation"; }

    // Propagates over the whole tree; true.
    bool run_pass(builder::StructuredKRELBuilder& builder,
                  analysis::AnalysisManager& analysis_manager) override;
    using Pass::run_pass;

    // Merges, children first, the locations of the subtree into each of its nodes: a block takes its
    // data-flow nodes' and then its memlets' locations, every other node its children's. A location in
    // another file than the one merged so far is ignored. InvalidKRELException "Unsupported control flow
    // node type" for a node of no known kind; the nodes finished before it keep their new locations.
    void propagate(structured_control_flow::ControlFlowNode* node);
};

}  // namespace krel::passes
