// Forwards floating-point literals: where an assign tasklet sets a floating scalar from a constant, later
// reads of that scalar read the literal through a constant node of their own, as long as no write of
// the scalar can have come between. Scalars that a pointer may reach (any end of a reference or
// dereference memlet) never take part, and neither do integer or Boolean scalars.
#pragma once

#include <string>

#include "krel/passes/pass.h"

namespace krel::passes {

class ConstantPropagation : public Pass {
public:
    std::string name() const override { return "ConstantPropagation"; }
    // True when at least one read was replaced. The analysis manager is not consulted.
    bool run_pass(builder::StructuredKRELBuilder& builder,
                  analysis::AnalysisManager& analysis_manager) override;
    using Pass::run_pass;
};

}  // namespace krel::passes
