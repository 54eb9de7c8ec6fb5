// The direct children of a structured control-flow node in program order: a sequence's children, the
// branch sequences of an if/else, the body of a loop. The analyses' tree walks share this one list.
#pragma once

#include <cstddef>

#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/structured/while.h"

namespace krel::analysis {

// Calls visit(ControlFlowNode&) for each child; leaves (blocks, assignments, jumps, returns) have none.
template <class Visit> void for_each_child(structured_control_flow::ControlFlowNode& node, Visit visit) {
    namespace scf = structured_control_flow;
    switch (node.element_type()) {
    case ElementType_Sequence: {
        auto& sequence = static_cast<scf::Sequence&>(node);
        for (std::size_t i = 0; i < sequence.size(); ++i) {
            visit(sequence.at(i));
        }
        return;
    }
    case ElementType_IfElse: {
        auto& if_else = static_cast<scf::IfElse&>(node);
        for (std::size_t i = 0; i < if_else.size(); ++i) {
            visit(static_cast<scf::ControlFlowNode&>(if_else.at(i).first));
        }
        return;
    }
    case ElementType_While:
        visit(static_cast<scf::ControlFlowNode&>(static_cast<scf::While&>(node).root()));
        return;
    case ElementType_For:
    case ElementType_Map:
    case ElementType_Reduce:
        visit(static_cast<scf::ControlFlowNode&>(static_cast<scf::StructuredLoop&>(node).root()));
        return;
    default:
        return;
    }
}

}  // namespace krel::analysis
