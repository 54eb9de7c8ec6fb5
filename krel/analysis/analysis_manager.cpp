#include "krel/analysis/analysis_manager.h"

namespace krel::analysis {

AnalysisManager::AnalysisManager(StructuredKREL& function) : function_(function) {}

void AnalysisManager::invalidate_all() {}

}  // namespace krel::analysis
