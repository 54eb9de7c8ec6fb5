#include "krel/passes/debug_info_propagation.h"

#include "krel/analysis/control_flow_children.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/exceptions.h"

namespace krel::passes {

namespace scf = structured_control_flow;

bool DebugInfoPropagation::run_pass(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager&) {
    propagate(&builder.subject().root());
    return true;
}

void DebugInfoPropagation::propagate(scf::ControlFlowNode* node) {
    DebugInfo merged = node->debug_info();
    const auto take_child = [&](scf::ControlFlowNode& child) {
        propagate(&child);
        merged = DebugInfo::merge(merged, child.debug_info());
    };
    switch (node->element_type()) {
    case ElementType_Block: {
        const auto& graph = static_cast<const scf::Block*>(node)->dataflow();
        for (const auto& data_flow_node : graph.nodes()) {
            merged = DebugInfo::merge(merged, data_flow_node.debug_info());
        }
        for (const auto& memlet : graph.edges()) {
            merged = DebugInfo::merge(merged, memlet.debug_info());
        }
        break;
    }
    case ElementType_Sequence:
    case ElementType_IfElse:
    case ElementType_While:
    case ElementType_For:
    case ElementType_Map:
    case ElementType_Reduce:
        analysis::for_each_child(*node, take_child);
        break;
    case ElementType_AssignmentBlock:
    case ElementType_Break:
    case ElementType_Continue:
    case ElementType_Return:
        break;
    default:
        throw InvalidKRELException("Unsupported control flow node type");
    }
    node->set_debug_info(merged);
}

}  // namespace krel::passes
