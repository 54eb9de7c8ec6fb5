// A reference to element 0 of a pointer to pointers becomes a reference to byte 0 of the same container:
// the same address, in the byte form that byte-reference elimination folds into the uses.
#pragma once

#include "krel/ir/structured/block.h"
#include "krel/ir/visitor/structured_krel_visitor.h"

namespace krel::passes {

class TrivialReferenceConversion : public visitor::NonStoppingStructuredKRELVisitor {
public:
    TrivialReferenceConversion(builder::StructuredKRELBuilder& builder,
                               analysis::AnalysisManager& analysis_manager);

    // True when a memlet of the block was changed.
    bool accept(structured_control_flow::Block& block) override;
    using visitor::NonStoppingStructuredKRELVisitor::accept;
};

}  // namespace krel::passes
