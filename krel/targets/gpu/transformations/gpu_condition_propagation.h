// Condition propagation for a GPU map whose body synchronises a thread block with barriers: the map's own
// guard (its loop condition) would put every barrier in divergent code, since the threads past the map's
// end would skip it. Instead the map is marked "nested_sync" = "true", which the kernel dispatchers read as
// "write no guard around the body", and the guard moves down to the pieces that use the map's index and
// hold no barrier: each such block, assignment block, loop, reduce or if/else is wrapped in an if/else
// whose only case is the map's condition; pieces holding a barrier are entered and treated piece by piece;
// a sequence that uses the index and holds no barrier gets the guard inside, around all its children.
//
// Refused, because no guard can be placed soundly (can_be_applied false, the IR unchanged): a schedule
// other than the four GPU values; a body without a barrier; a block that uses the index and holds a
// barrier; a return that uses the index; a barrier under a condition that reads the index (an if/else
// case, a loop header, an if/else inside a while loop that holds the barrier), where threads would reach
// it divergently.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "krel/ir/visitor/structured_krel_visitor.h"
#include "krel/transformations/transformation.h"

namespace krel::transformations {

// Whether a control-flow subtree holds a barrier node (BarrierLocalNode, tested by class).
class BarrierFinder : public visitor::StructuredKRELVisitor {
public:
    BarrierFinder(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager);

    bool accept(structured_control_flow::Block& block) override;
    using StructuredKRELVisitor::accept;
    using StructuredKRELVisitor::visit;
    // Null: false. A block, sequence, if/else (its cases), For, Map or While (their bodies): whether a
    // barrier is anywhere below. A Reduce given directly, an assignment block, a jump or a return: false.
    bool visit(structured_control_flow::ControlFlowNode* node);
};

class GPUConditionPropagation : public Transformation {
public:
    explicit GPUConditionPropagation(structured_control_flow::Map& map);

    std::string name() const override { return "GPUConditionPropagation"; }
    bool can_be_applied(builder::StructuredKRELBuilder& builder,
                        analysis::AnalysisManager& analysis_manager) override;
    // "nested_sync" = "true" first, then the guards; invalidates every analysis at the end.
    void apply(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager) override;
    // "parameters" empty; "subgraph" "0" the map.
    void to_json(nlohmann::json& j) const override;
    // "subgraph"/"0"/"element_id" through the checked reader; InvalidTransformationDescriptionException
    // "Element with ID <id> not found." / "Element with ID <id> is not a Map.".
    static GPUConditionPropagation from_json(builder::StructuredKRELBuilder& builder,
                                             const nlohmann::json& j);

    structured_control_flow::Map& map() const { return map_; }

private:
    structured_control_flow::Map& map_;
};

}  // namespace krel::transformations
