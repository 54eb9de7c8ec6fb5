// Where the uses of the users analysis sit in the control-flow tree, for the reaching-definition analyses:
// the regions they share (the analysed sequence, loop bodies and branches, each run afresh by the
// analyses), whether a use runs every time its region runs to the point after it (only sequences, and
// optionally counted loops, between them), the loops around a use and what a subtree writes. A
// definition can only be trusted to have replaced an older value when it surely ran; these answers
// decide that.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "krel/analysis/users.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/return.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/structured/while.h"

namespace krel::analysis {

// Hands each child of the sequence, by its class, to the overload of `visit` that takes it (Block,
// AssignmentBlock, StructuredLoop for For, Map and Reduce, IfElse, While, Return, Sequence); breaks and
// continues are passed over. Stops after a child that ends control: what follows it never runs.
template <class Visit> void for_each_region_child(structured_control_flow::Sequence& sequence, Visit&& visit);

class UseRegions {
public:
    // The tree below `root`; the answers hold for uses inside it.
    explicit UseRegions(const structured_control_flow::Sequence& root);

    // The innermost region that holds both uses: the root, a loop or while body, or a branch. A loop's
    // update uses count as inside its body, its other header uses as outside.
    const structured_control_flow::Sequence& common_region(const User& a, const User& b) const;

    // The use lies below `region` with only sequences between them, and counted loops where
    // `through_loops` (stored outermost first into `loops` when given). False when it lies elsewhere.
    bool unconditional_in(const User& use, const structured_control_flow::Sequence& region,
                          bool through_loops,
                          std::vector<const structured_control_flow::StructuredLoop*>* loops = nullptr) const;

    // The counted loops between `region` and the use whose bodies hold the use, outermost first.
    std::vector<const structured_control_flow::StructuredLoop*>
    loops_between(const User& use, const structured_control_flow::Sequence& region) const;

    // Every container or symbol that something inside the subtree writes or re-points: assignments,
    // induction variables, access nodes with incoming memlets.
    const std::unordered_set<std::string>& written(const structured_control_flow::ControlFlowNode& subtree);

    // A break or continue inside the sequence that leaves it (one not inside a loop of its own).
    bool has_jumps(const structured_control_flow::Sequence& sequence);

    // Control never continues after the node: it returns or jumps on every way through it. What follows
    // it in its sequence is dead, and the users analysis makes no uses there.
    static bool ends_control(const structured_control_flow::ControlFlowNode& node);

private:
    const structured_control_flow::ControlFlowNode* anchor(const User& use) const;
    bool is_region(const structured_control_flow::Sequence& sequence) const;

    const structured_control_flow::Sequence& root_;
    std::unordered_map<const structured_control_flow::ControlFlowNode*, std::unordered_set<std::string>,
                       AddressHash>
        written_;
    std::unordered_map<const structured_control_flow::Sequence*, bool, AddressHash> jumps_;
};

template <class Visit>
void for_each_region_child(structured_control_flow::Sequence& sequence, Visit&& visit) {
    namespace scf = structured_control_flow;
    for (std::size_t i = 0; i < sequence.size(); ++i) {
        scf::ControlFlowNode& child = sequence.at(i);
        switch (child.element_type()) {
        case ElementType_Block:
            visit(static_cast<scf::Block&>(child));
            break;
        case ElementType_AssignmentBlock:
            visit(static_cast<scf::AssignmentBlock&>(child));
            break;
        case ElementType_For:
        case ElementType_Map:
        case ElementType_Reduce:
            visit(static_cast<scf::StructuredLoop&>(child));
            break;
        case ElementType_IfElse:
            visit(static_cast<scf::IfElse&>(child));
            break;
        case ElementType_While:
            visit(static_cast<scf::While&>(child));
            break;
        case ElementType_Return:
            visit(static_cast<scf::Return&>(child));
            break;
        case ElementType_Sequence:
            visit(static_cast<scf::Sequence&>(child));
            break;
        default:
            break;
        }
        if (UseRegions::ends_control(child)) {
            return;
        }
    }
}

}  // namespace krel::analysis
