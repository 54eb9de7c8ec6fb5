// Rewrites a for loop in which a byte pointer is advanced by a constant number of bytes per iteration
// (an iterator) and accessed at offset 0: the advance goes, and every access through the pointer is
// indexed by the loop's iteration number instead, in elements as wide as the advance.
//
// The iteration number is i - init, which counts iterations only for a loop of stride 1, and the init
// must not change inside the loop. Since the pointer is no longer advanced, nothing may use it after
// the loop; such loops are left alone.
#pragma once

#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/visitor/structured_krel_visitor.h"

namespace krel::passes {

class IteratorToIndvar : public visitor::NonStoppingStructuredKRELVisitor {
public:
    IteratorToIndvar(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager);

    // True when the loop was rewritten.
    bool accept(structured_control_flow::For& loop) override;
    using visitor::NonStoppingStructuredKRELVisitor::accept;
};

}  // namespace krel::passes
