#include "krel/passes/debug_info_propagation.h"

#include <utility>
#include <vector>

#include "krel/analysis/control_flow_children.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/exceptions.h"

namespace krel::passes {

namespace scf = structured_control_flow;

namespace {

// What the node itself and its data flow cover, before its children are merged in.
DebugInfo own_debug_info(scf::ControlFlowNode& node) {
    DebugInfo merged = node.debug_info();
    switch (node.element_type()) {
    case ElementType_Block: {
        const auto& graph = static_cast<const scf::Block&>(node).dataflow();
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
    case ElementType_AssignmentBlock:
    case ElementType_Break:
    case ElementType_Continue:
    case ElementType_Return:
        break;
    default:
        throw InvalidKRELException("Unsupported control flow node type");
    }
    return merged;
}

}  // namespace

bool DebugInfoPropagation::run_pass(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager&) {
    propagate(&builder.subject().root());
    return true;
}

// Children first, each merged into its parent in order, with a stack of its own instead of a recursion as
// deep as the tree: transformations may nest a program deeper than any reader accepts.
void DebugInfoPropagation::propagate(scf::ControlFlowNode* root) {
    struct Open {
        scf::ControlFlowNode* node;
        DebugInfo merged;
        std::vector<scf::ControlFlowNode*> children;
        std::size_t next = 0;
    };
    const auto open = [](scf::ControlFlowNode* node) {
        Open entry{node, own_debug_info(*node), {}, 0};
        analysis::for_each_child(*node,
                                 [&](scf::ControlFlowNode& child) { entry.children.push_back(&child); });
        return entry;
    };
    std::vector<Open> stack;
    stack.push_back(open(root));
    while (!stack.empty()) {
        Open& top = stack.back();
        if (top.next < top.children.size()) {
            scf::ControlFlowNode* child = top.children[top.next++];
            stack.push_back(open(child));
            continue;
        }
        scf::ControlFlowNode* node = top.node;
        node->set_debug_info(top.merged);
        stack.pop_back();
        if (!stack.empty()) {
            stack.back().merged = DebugInfo::merge(stack.back().merged, node->debug_info());
        }
    }
}

}  // namespace krel::passes
