#include "krel/passes/debug_info_propagation.h"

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
    case ElementType_Sequence: {
        auto& sequence = *static_cast<scf::Sequence*>(node);
        for (std::size_t i = 0; i < sequence.size(); ++i) {
            take_child(sequence.at(i));
        }
        break;
    }
    case ElementType_IfElse: {
        auto& if_else = *static_cast<scf::IfElse*>(node);
        for (std::size_t i = 0; i < if_else.size(); ++i) {
            take_child(if_else.at(i).first);
        }
        break;
    }
    case ElementType_While:
        take_child(static_cast<scf::While*>(node)->root());
        break;
    case ElementType_For:
    case ElementType_Map:
    case ElementType_Reduce:
        take_child(static_cast<scf::StructuredLoop*>(node)->root());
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
