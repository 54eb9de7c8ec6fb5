// How far into an argument a captured region reaches, for the arguments whose size the arguments analysis
// cannot give (a strided or divided subscript it cannot split into dimensions): the bytes from the first
// element up to the last one any subscript of the region can reach, bounded over the loops around it.
#pragma once

#include <string>

#include "krel/analysis/analysis_manager.h"
#include "krel/ir/structured/control_flow_node.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/symbolic/symbolic.h"

namespace krel::codegen {

struct CaptureExtent {
    // Null when no bound is known; `why` then says what stands in the way.
    symbolic::Expression bytes;
    std::string why;
};

// The bytes of the array `name` that the region's subscripts may touch, in symbols that keep their
// values while the region runs, so that the count is right at its entry and at its exit.
CaptureExtent accessed_extent(StructuredKREL& function, analysis::AnalysisManager& manager,
                              structured_control_flow::ControlFlowNode& node, const std::string& name,
                              const symbolic::Expression& element_bytes);

}  // namespace krel::codegen
