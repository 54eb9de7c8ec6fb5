/*
 * Runs a rewrite behind its own legality test and words the error text for callers that do not
 * accept a refusal.
 */
#include "krel/transformations/transformation.h"

namespace krel::transformations {

bool Transformation::try_apply(builder::StructuredKRELBuilder& builder,
                               analysis::AnalysisManager& analysis_manager) {
    // The answer is stored before apply runs, because the same test may answer differently on the
    // rewritten IR.
    const bool applicable = can_be_applied(builder, analysis_manager);
    if (applicable) {
        apply(builder, analysis_manager);
    }
    return applicable;
}

std::string cannot_be_applied(const Transformation& transformation) {
    const std::string refusal = transformation.refusal();
    return "Transformation " + transformation.name() + " cannot be applied." +
           (refusal.empty() ? "" : " " + refusal);
}

}  // namespace krel::transformations
