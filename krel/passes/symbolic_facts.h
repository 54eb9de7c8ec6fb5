// What the symbolic passes prove before they rewrite: that a condition holds, or that an expression is
// not negative, for every value of its symbols that the assumptions allow. A "no" means "not shown",
// never "false"; the bound analysis decides, and only comparisons, conjunctions and constants are read.
#pragma once

#include "krel/symbolic/assumptions.h"
#include "krel/symbolic/symbolic.h"

namespace krel {
class Function;
}
namespace krel::analysis {
class AnalysisManager;
}
namespace krel::structured_control_flow {
class ControlFlowNode;
}

namespace krel::passes {

// What is known where the node runs about the given symbols and, transitively, about every symbol those
// facts mention: the node's own table of the assumptions analysis, and for a symbol it says nothing
// about, the function's declared assumption. Part of what the analysis knows, so whatever it proves
// holds; built from the few entries needed rather than a copy of the whole table at every node.
symbolic::Assumptions facts_at(analysis::AnalysisManager& manager, const Function& function,
                               const structured_control_flow::ControlFlowNode& node,
                               const symbolic::SymbolSet& symbols);

bool provably_holds(const symbolic::Condition& condition, const symbolic::Assumptions& assumptions);
bool provably_non_negative(const symbolic::Expression& e, const symbolic::Assumptions& assumptions);

}  // namespace krel::passes
