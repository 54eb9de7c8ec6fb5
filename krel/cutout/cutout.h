// Extracts one control-flow node with its subtree into a new standalone function that holds what the
// copy needs to stand alone (the containers it uses, its arguments in name order, the externals it uses
// and every structure definition), so that a loop nest can be compiled, run and measured on its own.
#pragma once

#include <memory>

#include "krel/analysis/analysis_manager.h"
#include "krel/ir/structured/control_flow_node.h"
#include "krel/ir/structured/structured_krel.h"

namespace krel::util {

// The new function is named after the source and the id of the sequence that wraps the node; every
// element of the node keeps its id. The work is done on a copy under a manager of its own, so the source
// and `manager` are left as they were, also when the call fails. std::invalid_argument for the root, a
// node of another function, and a node that is no child of a sequence (a loop body or a branch).
std::unique_ptr<StructuredKREL> cutout(StructuredKREL& function, analysis::AnalysisManager& manager,
                                       structured_control_flow::ControlFlowNode& node);

}  // namespace krel::util
