// Whether a loop walks memory element by element: the test by which the OpenMP scheduler keeps the
// innermost map of a nest for the vectoriser, and by which the vectorise scheduler passes its mark from a
// short loop to an enclosing one. Vectorised, such a loop loads and stores whole vectors instead of
// gathering lanes one by one.
#pragma once

namespace krel::analysis {
class AnalysisManager;
}
namespace krel::structured_control_flow {
class StructuredLoop;
}

namespace krel::passes::scheduler {

// Every array access in the loop's body (its inner loops included) that the loop's variable moves moves
// by one element per iteration: the variable is affine in the access's last index with coefficient 1
// and absent from the others. At least one access moves; scalars do not count.
bool is_unit_stride(analysis::AnalysisManager& analysis_manager,
                    structured_control_flow::StructuredLoop& loop);

}  // namespace krel::passes::scheduler
