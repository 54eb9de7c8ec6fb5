/*
 * Answers where a use sits by climbing parent links from its anchor, the control-flow node that
 * stands for it, towards a region or the root. common_region, unconditional_in and loops_between
 * share that climb and differ in what they note on the way. written and has_jumps instead descend
 * into a subtree and cache the answer under the node's address, so an object must not outlive a
 * change to the tree it has answered for.
 */
#include "krel/analysis/use_regions.h"

#include "krel/analysis/control_flow_children.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/while.h"

namespace krel::analysis {

namespace scf = structured_control_flow;

namespace {

constexpr std::uint64_t region_data_flow_kinds = ElementType_AccessNode | ElementType_ConstantNode |
                                                 ElementType_Tasklet | ElementType_LibraryNode |
                                                 ElementType_Memlet;

bool is_counted_loop(const scf::ControlFlowNode& node) {
    const std::uint64_t kind = node.element_type();
    return kind == ElementType_For || kind == ElementType_Map || kind == ElementType_Reduce;
}

void collect_written(const scf::ControlFlowNode& node, std::unordered_set<std::string>& names) {
    switch (node.element_type()) {
    case ElementType_For:
    case ElementType_Map:
    case ElementType_Reduce:
        names.insert(static_cast<const scf::StructuredLoop&>(node).indvar()->get_name());
        // Leaves the switch instead of returning, so that the descent below also takes in the
        // loop's body.
        break;
    case ElementType_AssignmentBlock:
        for (const auto& [symbol, value] : static_cast<const scf::AssignmentBlock&>(node).assignments()) {
            names.insert(symbol->get_name());
        }
        return;
    case ElementType_Block: {
        const data_flow::DataFlowGraph& graph = static_cast<const scf::Block&>(node).dataflow();
        for (const data_flow::AccessNode* access : graph.data_nodes()) {
            if (graph.in_degree(*access) > 0) {
                names.insert(access->data());
            }
        }
        return;
    }
    default:
        break;
    }
    for_each_child(const_cast<scf::ControlFlowNode&>(node),
                   [&](scf::ControlFlowNode& child) { collect_written(child, names); });
}

// Tells whether a break or continue below the node would leave it. A body holding an if with a
// break gives true; one whose only break sits in a nested while gives false. Returns are not
// counted.
bool leaves_with_jump(const scf::ControlFlowNode& node) {
    const std::uint64_t kind = node.element_type();
    if (kind == ElementType_Break || kind == ElementType_Continue) {
        return true;
    }
    // The jumps inside a loop belong to it.
    if (is_counted_loop(node) || kind == ElementType_While) {
        return false;
    }
    bool jumps = false;
    for_each_child(const_cast<scf::ControlFlowNode&>(node),
                   [&](scf::ControlFlowNode& child) { jumps = jumps || leaves_with_jump(child); });
    return jumps;
}

}  // namespace

UseRegions::UseRegions(const scf::Sequence& root) : root_(root) {}

// Data-flow elements stand for their owning block. An assignment block stands for itself here,
// whereas Users::scope would give its parent. A use without an element has no anchor:
// common_region then falls back to the root, unconditional_in says false and loops_between is
// empty.
const scf::ControlFlowNode* UseRegions::anchor(const User& use) const {
    Element* element = use.element();
    if (element == nullptr) {
        return nullptr;
    }
    if ((element->element_type() & region_data_flow_kinds) != 0) {
        return Users::scope(&use);
    }
    const auto* node = dynamic_cast<const scf::ControlFlowNode*>(element);
    if (const auto* header = dynamic_cast<const ForUser*>(&use); header != nullptr && header->is_update()) {
        // The update runs after the body, in the iteration that the body started.
        return &static_cast<const scf::StructuredLoop&>(*node).root();
    }
    return node;
}

// A sequence placed directly in another runs as part of it and is no region of its own, unless it
// is the analysed root.
bool UseRegions::is_region(const scf::Sequence& sequence) const {
    const scf::ControlFlowNode* parent = sequence.get_parent();
    return &sequence == &root_ || parent == nullptr || parent->element_type() != ElementType_Sequence;
}

const scf::Sequence& UseRegions::common_region(const User& a, const User& b) const {
    std::unordered_set<const scf::ControlFlowNode*, AddressHash> regions_of_a;
    for (const scf::ControlFlowNode* node = anchor(a); node != nullptr; node = node->get_parent()) {
        if (node->element_type() == ElementType_Sequence &&
            is_region(static_cast<const scf::Sequence&>(*node))) {
            regions_of_a.insert(node);
        }
        if (node == &root_) {
            break;
        }
    }
    // The first hit while climbing from b is the innermost shared region. With a in a branch
    // inside a loop body and b later in that body, a's regions are the branch, the body and those
    // further out, and b's climb first meets the body.
    for (const scf::ControlFlowNode* node = anchor(b); node != nullptr; node = node->get_parent()) {
        if (regions_of_a.count(node) > 0) {
            return static_cast<const scf::Sequence&>(*node);
        }
        if (node == &root_) {
            break;
        }
    }
    return root_;
}

// Climbs from the use to `region` and gives up at the first branch or while body, or at any loop
// body unless `through_loops` is set. For a use in loop j inside loop i, seen from the root,
// `passed` collects j, i and `loops` receives i, j; on false `loops` is left untouched. Iteration
// counts and jumps ahead of the use are not looked at; has_jumps answers for the latter.
bool UseRegions::unconditional_in(const User& use, const scf::Sequence& region, bool through_loops,
                                  std::vector<const scf::StructuredLoop*>* loops) const {
    std::vector<const scf::StructuredLoop*> passed;
    const scf::ControlFlowNode* node = anchor(use);
    while (node != nullptr && node != &region) {
        if (node == &root_) {
            return false;
        }
        const scf::ControlFlowNode* parent = node->get_parent();
        if (parent != nullptr && node->element_type() == ElementType_Sequence &&
            parent->element_type() != ElementType_Sequence) {
            // A body or a branch: only a counted loop's body, where allowed, runs whenever its parent does.
            if (!through_loops || !is_counted_loop(*parent)) {
                return false;
            }
            passed.push_back(static_cast<const scf::StructuredLoop*>(parent));
        }
        node = parent;
    }
    if (node == nullptr) {
        return false;
    }
    if (loops != nullptr) {
        loops->assign(passed.rbegin(), passed.rend());
    }
    return true;
}

// Unlike unconditional_in, this climbs on through branches and while bodies without listing them:
// a use in loop j, under an if in loop i, still yields i, j.
std::vector<const scf::StructuredLoop*> UseRegions::loops_between(const User& use,
                                                                  const scf::Sequence& region) const {
    std::vector<const scf::StructuredLoop*> loops;
    for (const scf::ControlFlowNode* node = anchor(use); node != nullptr && node != &region;
         node = node->get_parent()) {
        const scf::ControlFlowNode* parent = node->get_parent();
        if (parent != nullptr && node->element_type() == ElementType_Sequence && is_counted_loop(*parent)) {
            loops.push_back(static_cast<const scf::StructuredLoop*>(parent));
        }
        if (node == &root_) {
            break;
        }
    }
    return {loops.rbegin(), loops.rend()};
}

const std::unordered_set<std::string>& UseRegions::written(const scf::ControlFlowNode& subtree) {
    const auto found = written_.find(&subtree);
    if (found != written_.end()) {
        return found->second;
    }
    // The reference stays valid while later calls add entries, since an unordered_map does not
    // move its elements when it grows.
    std::unordered_set<std::string>& names = written_[&subtree];
    collect_written(subtree, names);
    return names;
}

// One ending child is enough for a sequence, because what follows it is dead. Loops fall to the
// default and count as continuing, even with a return inside, which agrees with the users analysis
// giving each loop an exit.
bool UseRegions::ends_control(const scf::ControlFlowNode& node) {
    switch (node.element_type()) {
    case ElementType_Return:
    case ElementType_Break:
    case ElementType_Continue:
        return true;
    case ElementType_Sequence: {
        const auto& sequence = static_cast<const scf::Sequence&>(node);
        for (std::size_t i = 0; i < sequence.size(); ++i) {
            if (ends_control(sequence.at(i))) {
                return true;
            }
        }
        return false;
    }
    case ElementType_IfElse: {
        const auto& if_else = static_cast<const scf::IfElse&>(node);
        // Without a branch that is surely taken, control can pass by the whole node. An if that
        // returns with an else that breaks ends control; the same if without the else does not.
        if (!if_else.is_surely_complete()) {
            return false;
        }
        for (std::size_t i = 0; i < if_else.size(); ++i) {
            if (!ends_control(if_else.at(i).first)) {
                return false;
            }
        }
        return true;
    }
    default:
        return false;
    }
}

bool UseRegions::has_jumps(const scf::Sequence& sequence) {
    const auto found = jumps_.find(&sequence);
    if (found != jumps_.end()) {
        return found->second;
    }
    const bool jumps = leaves_with_jump(sequence);
    jumps_.emplace(&sequence, jumps);
    return jumps;
}

}  // namespace krel::analysis
