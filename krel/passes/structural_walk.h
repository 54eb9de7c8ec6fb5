// The level-by-level sweep of the control-flow tree that the structural passes share: a node is treated
// when it is taken from the front of the list, and what lies below it is appended at the back, so deep
// trees cost list entries rather than stack depth.
#pragma once

#include <deque>

#include "krel/ir/structured/control_flow_node.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/structured/while.h"

namespace krel::passes {

using StructuralWorkList = std::deque<structured_control_flow::ControlFlowNode*>;

// Takes the node at the front of the list. On a large function the nodes of one level lie far apart
// (see Sequence::prefetch_ahead): it asks for the node a few places behind, for the list of children of
// the sequence half as far, whose own line was asked for earlier, and for the first children of the one
// a quarter as far.
inline structured_control_flow::ControlFlowNode* take_front(StructuralWorkList& work) {
    namespace scf = structured_control_flow;
    scf::ControlFlowNode* node = work.front();
    work.pop_front();
    constexpr std::size_t distance = scf::Sequence::kPrefetchDistance;
    const auto sequence_at = [&work](std::size_t place) -> const scf::Sequence* {
        const scf::ControlFlowNode* waiting = place < work.size() ? work[place] : nullptr;
        return waiting != nullptr && waiting->element_type() == ElementType_Sequence
                   ? static_cast<const scf::Sequence*>(waiting)
                   : nullptr;
    };
    if (work.size() > distance) {
        __builtin_prefetch(work[distance]);
    }
    if (const scf::Sequence* nearer = sequence_at(distance / 2)) {
        nearer->prefetch_children();
    }
    if (const scf::Sequence* next = sequence_at(distance / 4)) {
        next->prefetch_ahead(0);
    }
    return node;
}

// Whether the node holds no sequence: taken from the list, it adds nothing to it.
inline bool is_structural_leaf(const structured_control_flow::ControlFlowNode& node) {
    switch (node.element_type()) {
    case ElementType_Sequence:
    case ElementType_IfElse:
    case ElementType_While:
    case ElementType_For:
    case ElementType_Map:
    case ElementType_Reduce:
        return false;
    default:
        return true;
    }
}

// Appends the sequences directly below a node: every child of a sequence (without `leaves`, only the
// children that are not leaves), the branch of every case of an if/else, the body of a loop; leaves add
// nothing.
inline void append_nested(structured_control_flow::ControlFlowNode& node, StructuralWorkList& work,
                          bool leaves = true) {
    namespace scf = structured_control_flow;
    switch (node.element_type()) {
    case ElementType_Sequence: {
        auto& sequence = static_cast<scf::Sequence&>(node);
        for (std::size_t i = 0; i < sequence.size(); ++i) {
            sequence.prefetch_ahead(i);
            scf::ControlFlowNode& child = sequence.at(i);
            if (leaves || !is_structural_leaf(child)) {
                work.push_back(&child);
            }
        }
        break;
    }
    case ElementType_IfElse: {
        auto& if_else = static_cast<scf::IfElse&>(node);
        for (std::size_t i = 0; i < if_else.size(); ++i) {
            work.push_back(&if_else.at(i).first);
        }
        break;
    }
    case ElementType_While:
        work.push_back(&static_cast<scf::While&>(node).root());
        break;
    case ElementType_For:
    case ElementType_Map:
    case ElementType_Reduce:
        work.push_back(&static_cast<scf::StructuredLoop&>(node).root());
        break;
    default:
        break;
    }
}

// Whether a break or a continue, and with `returns` also a return, lies in the node, looking through
// sequences and branches but not into loops, whose jumps are their own.
inline bool has_jump_outside_loops(const structured_control_flow::ControlFlowNode& node, bool returns) {
    namespace scf = structured_control_flow;
    std::deque<const scf::ControlFlowNode*> work{&node};
    while (!work.empty()) {
        const scf::ControlFlowNode* next = work.front();
        work.pop_front();
        switch (next->element_type()) {
        case ElementType_Break:
        case ElementType_Continue:
            return true;
        case ElementType_Return:
            if (returns) {
                return true;
            }
            break;
        case ElementType_Sequence: {
            const auto& sequence = static_cast<const scf::Sequence&>(*next);
            for (std::size_t i = 0; i < sequence.size(); ++i) {
                work.push_back(&sequence.at(i));
            }
            break;
        }
        case ElementType_IfElse: {
            const auto& if_else = static_cast<const scf::IfElse&>(*next);
            for (std::size_t i = 0; i < if_else.size(); ++i) {
                work.push_back(&if_else.at(i).first);
            }
            break;
        }
        default:
            break;
        }
    }
    return false;
}

// Hands every sequence of the tree to `visit` (a callable taking Sequence& and returning bool), level by
// level from the root; what lies below a sequence is appended after the call, so the call's edits are
// walked too. True when some call returned true.
template <class Visit> bool sweep_sequences(structured_control_flow::Sequence& root, Visit&& visit) {
    bool changed = false;
    StructuralWorkList work{&root};
    while (!work.empty()) {
        structured_control_flow::ControlFlowNode* node = take_front(work);
        if (node == nullptr) {
            continue;
        }
        if (node->element_type() == ElementType_Sequence) {
            changed |= visit(static_cast<structured_control_flow::Sequence&>(*node));
        }
        // A leaf would only be taken off the list again, after the whole level: at 10^4 blocks its
        // cache line is gone by then. Its kind is read now, while the visit has just touched it.
        append_nested(*node, work, false);
    }
    return changed;
}

}  // namespace krel::passes
