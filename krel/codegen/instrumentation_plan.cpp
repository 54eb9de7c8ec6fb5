#include "krel/codegen/instrumentation_plan.h"

namespace krel::codegen {

InstrumentationPlan::InstrumentationPlan(StructuredKREL& function, const std::unordered_set<const Element*>& elements)
    : function_(function), elements_(elements) {}

std::unique_ptr<InstrumentationPlan> InstrumentationPlan::none(StructuredKREL& function) {
    return std::make_unique<InstrumentationPlan>(function, std::unordered_set<const Element*>{});
}

}  // namespace krel::codegen
