// Which control-flow regions dump the data they read before they run and the data they write after, and
// how each argument is dumped. The generator declares the run-time capture context when the plan has at
// least one region; the node dispatchers frame every captured region with the capture calls.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "krel/ir/types/primitive_type.h"
#include "krel/symbolic/symbolic.h"

namespace krel {
class StructuredKREL;
namespace structured_control_flow {
class ControlFlowNode;
}
}  // namespace krel

namespace krel::codegen {

// How one argument of one region is dumped.
struct CaptureVarPlan {
    CaptureVarPlan(bool capture_input, bool capture_output, int arg_idx, bool is_external,
                   types::PrimitiveType inner_type, symbolic::Expression size, bool is_scalar);

    // Dumped when the region is entered, when it has been left.
    bool capture_input;
    bool capture_output;
    // Its number within the region.
    int arg_idx;
    // Spelled with the externals prefix and passed by address.
    bool is_external;
    // Bytes, possibly a run-time expression.
    symbolic::Expression size;
    // Passed by address.
    bool is_scalar;
    types::PrimitiveType inner_type;
};

class ArgCapturePlan {
public:
    using ArgumentMap = std::unordered_map<std::string, CaptureVarPlan>;
    using NodePlans = std::unordered_map<const structured_control_flow::ControlFlowNode*, ArgumentMap>;

    // A node with an entry is captured, even when its argument map is empty.
    ArgCapturePlan(StructuredKREL& function, NodePlans node_plans);

    // Captures nothing: the generated code holds no capture call and no capture context.
    static std::unique_ptr<ArgCapturePlan> none(StructuredKREL& function);

    bool should_instrument(const structured_control_flow::ControlFlowNode& node) const {
        return node_plans_.contains(&node);
    }
    const NodePlans& node_plans() const { return node_plans_; }
    StructuredKREL& function() const { return function_; }

private:
    StructuredKREL& function_;
    NodePlans node_plans_;
};

}  // namespace krel::codegen
