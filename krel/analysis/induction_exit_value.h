// Whether the value a counted loop leaves in its induction variable can be read after the loop. A
// transformation that changes the iterations a loop runs, or that runs them somewhere the variable is
// private (a parallel map), may leave the variable with another value or none; it must keep the loop as
// it is when this says yes.
#pragma once

#include "krel/analysis/analysis_manager.h"
#include "krel/ir/structured/structured_loop.h"

namespace krel::analysis {

// Some read outside the loop may see a write of the induction variable by the loop's header (its init or
// its update), according to the manager's DataDependencyAnalysis. Reads in the header and the body do not
// count. True where the analysis cannot tell.
bool exit_value_may_be_read(AnalysisManager& manager, structured_control_flow::StructuredLoop& loop);

}  // namespace krel::analysis
