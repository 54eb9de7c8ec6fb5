#include "krel/codegen/arg_capture_plan.h"

#include <utility>

namespace krel::codegen {

CaptureVarPlan::CaptureVarPlan(bool capture_input, bool capture_output, int arg_idx, bool is_external,
                               types::PrimitiveType inner_type, symbolic::Expression size, bool is_scalar)
    : capture_input(capture_input),
      capture_output(capture_output),
      arg_idx(arg_idx),
      is_external(is_external),
      size(std::move(size)),
      is_scalar(is_scalar),
      inner_type(inner_type) {}

ArgCapturePlan::ArgCapturePlan(StructuredKREL& function, NodePlans node_plans)
    : function_(function), node_plans_(std::move(node_plans)) {}

std::unique_ptr<ArgCapturePlan> ArgCapturePlan::none(StructuredKREL& function) {
    return std::make_unique<ArgCapturePlan>(function, NodePlans{});
}

}  // namespace krel::codegen
