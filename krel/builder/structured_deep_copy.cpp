/*
 * Rebuilds control flow nodes one by one through the builder and records the copies in
 * node_table_. copy() and the insert() without arguments check the target, empty the table and
 * then enter a recursion: the other insert switches on the kind of one node and makes its
 * counterpart at the end of the target, and append runs it over the children of a sequence.
 * Children keep their order because copies are added at the end.
 */
#include "krel/builder/structured_deep_copy.h"

#include <stdexcept>

#include "krel/ir/structured/block.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/return.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/structured/while.h"
#include "krel/ir/traced_exception.h"

namespace krel::deepcopy {

namespace scf = structured_control_flow;

StructuredKRELDeepCopy::StructuredKRELDeepCopy(builder::StructuredKRELBuilder& builder, scf::Sequence& target,
                                               scf::ControlFlowNode& source)
    : builder_(builder), target_(target), source_(source) {}

StructuredKRELDeepCopy::NodeTable StructuredKRELDeepCopy::copy() {
    check_target_outside_source();
    // Cleared only after the check, so a refused call leaves the table of the previous one in
    // place.
    node_table_.clear();
    insert(target_, source_);
    return node_table_;
}

StructuredKRELDeepCopy::NodeTable StructuredKRELDeepCopy::insert() {
    if (source_.element_type() != ElementType_Sequence) {
        fail("Source node must be a sequence");
    }
    check_target_outside_source();
    node_table_.clear();
    append(target_, static_cast<scf::Sequence&>(source_));
    return node_table_;
}

void StructuredKRELDeepCopy::check_target_outside_source() const {
    // Climbs from the target to the root of the tree, so the cost depends on the depth of the
    // target and not on the size of the source.
    for (const scf::ControlFlowNode* node = &target_; node != nullptr; node = node->get_parent()) {
        if (node == &source_) {
            fail("Deep copy target lies inside the source");
        }
    }
}

void StructuredKRELDeepCopy::append(scf::Sequence& target, scf::Sequence& source) {
    // size() is read again on each pass, so a source that is also the target would never end: with
    // one child, the first pass makes it two, the second three.
    for (std::size_t i = 0; i < source.size(); ++i) {
        insert(target, source.at(i));
    }
}

void StructuredKRELDeepCopy::insert(scf::Sequence& target, scf::ControlFlowNode& node) {
    const DebugInfo& debug_info = node.debug_info();
    switch (node.element_type()) {
    case ElementType_Block: {
        const auto& block = static_cast<const scf::Block&>(node);
        // The right side of an assignment is evaluated first, so when the builder throws, the
        // table gets no entry for this node.
        node_table_[&node] = &builder_.add_block(target, block.dataflow(), debug_info);
        return;
    }
    case ElementType_AssignmentBlock: {
        const auto& assignments = static_cast<const scf::AssignmentBlock&>(node).assignments();
        node_table_[&node] = &builder_.add_assignments(target, assignments, debug_info);
        return;
    }
    case ElementType_Sequence: {
        scf::Sequence& copy = builder_.add_sequence(target, debug_info);
        // The reference to the copy stays good while its children are added, since a sequence
        // holds its children by pointer.
        node_table_[&node] = &copy;
        append(copy, static_cast<scf::Sequence&>(node));
        return;
    }
    case ElementType_IfElse: {
        auto& source = static_cast<scf::IfElse&>(node);
        scf::IfElse& copy = builder_.add_if_else(target, debug_info);
        node_table_[&node] = &copy;
        for (std::size_t c = 0; c < source.size(); ++c) {
            // The pair holds a reference to the branch, so &branch is the address of the source's
            // own sequence and can serve as its key in the table.
            const auto [branch, condition] = source.at(c);
            scf::Sequence& copied = builder_.add_case(copy, condition, branch.debug_info());
            node_table_[&branch] = &copied;
            append(copied, branch);
        }
        return;
    }
    case ElementType_While: {
        auto& source = static_cast<scf::While&>(node);
        scf::While& copy = builder_.add_while(target, debug_info);
        node_table_[&node] = &copy;
        append(copy.root(), source.root());
        return;
    }
    case ElementType_For: {
        auto& source = static_cast<scf::For&>(node);
        // A new For always runs sequentially: the source's schedule and its marks are not carried over.
        scf::For& copy = builder_.add_for(target, source.indvar(), source.condition(), source.init(),
                                          source.update(), debug_info);
        node_table_[&node] = &copy;
        append(copy.root(), source.root());
        return;
    }
    case ElementType_Map: {
        auto& source = static_cast<scf::Map&>(node);
        scf::Map& copy = builder_.add_map(target, source.indvar(), source.condition(), source.init(),
                                          source.update(), source.schedule_type(), debug_info);
        node_table_[&node] = &copy;
        append(copy.root(), source.root());
        return;
    }
    case ElementType_Reduce: {
        auto& source = static_cast<scf::Reduce&>(node);
        scf::Reduce& copy =
            builder_.add_reduce(target, source.indvar(), source.condition(), source.init(), source.update(),
                                source.reductions(), source.schedule_type(), debug_info);
        node_table_[&node] = &copy;
        append(copy.root(), source.root());
        return;
    }
    case ElementType_Continue:
        node_table_[&node] = &builder_.add_continue(target, debug_info);
        return;
    case ElementType_Break:
        node_table_[&node] = &builder_.add_break(target, debug_info);
        return;
    case ElementType_Return: {
        const auto& source = static_cast<const scf::Return&>(node);
        // type() is dereferenced only for a constant return; a return of data is rebuilt from
        // data() alone.
        node_table_[&node] = source.is_data() ? &builder_.add_return(target, source.data(), debug_info)
                                              : &builder_.add_constant_return(target, source.data(),
                                                                              *source.type(), debug_info);
        return;
    }
    default:
        fail("Deep copy not implemented");
    }
}

}  // namespace krel::deepcopy
