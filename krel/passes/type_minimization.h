// Drops 32-bit truncations from index expressions where they cannot change the value: a memlet subset
// or a for loop's condition that holds trunc_i32(x) gets x instead when the assumptions in effect there
// bound x to 0 .. 2^31 - 1. Loop inits and updates, other loop kinds, branch conditions and assignment
// blocks are left as they are.
#pragma once

#include "krel/ir/structured/block.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/visitor/structured_krel_visitor.h"
#include "krel/symbolic/bound_analysis.h"

namespace krel::passes {

class TypeMinimization : public visitor::NonStoppingStructuredKRELVisitor {
public:
    TypeMinimization(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager);

    // True when a truncation was removed from a memlet subset of the block.
    bool accept(structured_control_flow::Block& block) override;
    // True when a truncation was removed from the loop's condition.
    bool accept(structured_control_flow::For& loop) override;
    using visitor::NonStoppingStructuredKRELVisitor::accept;

    // trunc_i32(x) equals x: the lower bound of x is provably at least 0 and its upper bound provably at
    // most 2147483647. An undecided comparison counts as unsafe.
    static bool is_safe_trunc(const symbolic::Expression& x, symbolic::BoundAnalysis& lower,
                              symbolic::BoundAnalysis& upper);
};

}  // namespace krel::passes
