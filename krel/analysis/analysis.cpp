/*
 * Defines the constructor and destructor shared by every analysis.
 */
#include "krel/analysis/analysis.h"

namespace krel::analysis {

Analysis::Analysis(StructuredKREL& krel) : krel_(krel) {}

Analysis::~Analysis() = default;

}  // namespace krel::analysis
