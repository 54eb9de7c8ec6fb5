// Uses of a transient pointer that one reference memlet defines (p = &A[S]) access A directly, with S
// folded into each use's own subset, where that definition alone reaches the use, dominates it, and
// neither A is re-pointed nor a symbol of S written on the way. The definitions left without readers are
// for dead-reference elimination to remove.
#pragma once

#include <string>

#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/function.h"
#include "krel/passes/pass.h"

namespace krel::passes {

class ReferencePropagation : public Pass {
public:
    std::string name() const override { return "ReferencePropagation"; }
    // True when at least one use was rewritten.
    bool run_pass(builder::StructuredKRELBuilder& builder,
                  analysis::AnalysisManager& analysis_manager) override;
    using Pass::run_pass;

    // A use that goes through the reference as a pointer to a scalar at index 0 can be written on the
    // referenced array or structure: indexing the definition's type with both subsets gives the use's
    // result type. A subset the types cannot take counts as incompatible.
    static bool compatible_type(const Function& function, const data_flow::Memlet& definition,
                                const data_flow::Memlet& use);
};

}  // namespace krel::passes
