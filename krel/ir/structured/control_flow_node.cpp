/*
 * Collects a node's ancestors by following parent links up to the root, and decides from an
 * expression's type code whether it can stand as a condition, a test that IfElse applies when it
 * is validated.
 */
#include "krel/ir/structured/control_flow_node.h"

namespace krel::structured_control_flow {

ControlFlowNode::ControlFlowNode(std::uint64_t element_id, const DebugInfo& debug_info,
                                 ControlFlowNode* parent)
    : Element(element_id, debug_info), parent_(parent) {}

std::list<ControlFlowNode*> ControlFlowNode::parent_chain(ControlFlowNode& node) {
    std::list<ControlFlowNode*> chain;
    // Starting at the parent leaves the node itself out of the chain.
    for (ControlFlowNode* ancestor = node.get_parent(); ancestor != nullptr;
         ancestor = ancestor->get_parent()) {
        chain.push_back(ancestor);
    }
    return chain;
}

bool is_boolean_expression(const symbolic::Condition& condition) {
    if (condition.is_null()) {
        return false;
    }
    // Only the outermost operation is looked at: x < 5 passes as a relation, while x + 5 falls to
    // the default.
    switch (condition->get_type_code()) {
    case symcore::SYMCORE_BOOLEAN_ATOM:
    case symcore::SYMCORE_AND:
    case symcore::SYMCORE_OR:
    case symcore::SYMCORE_NOT:
    case symcore::SYMCORE_XOR:
    case symcore::SYMCORE_EQUALITY:
    case symcore::SYMCORE_UNEQUALITY:
    case symcore::SYMCORE_LESSTHAN:
    case symcore::SYMCORE_STRICTLESSTHAN:
        return true;
    default:
        return false;
    }
}

}  // namespace krel::structured_control_flow
