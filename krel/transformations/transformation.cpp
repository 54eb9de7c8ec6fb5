#include "krel/transformations/transformation.h"

namespace krel::transformations {

bool Transformation::try_apply(builder::StructuredKRELBuilder& builder,
                               analysis::AnalysisManager& analysis_manager) {
    const bool applicable = can_be_applied(builder, analysis_manager);
    if (applicable) {
        apply(builder, analysis_manager);
    }
    return applicable;
}

}  // namespace krel::transformations
