// Duplicates a subtree of structured control flow inside its own function, so that loop peeling, loop
// split and loop fusion can run one body twice: every node is rebuilt through the builder as a new child
// of a target sequence, with fresh element ids, the same symbolic values, a clone of each block's graph
// and the same containers, and a table from every source node to its copy comes back.
//
// What the table holds: every copied node, the children of sequences, each if/else and each of its case
// sequences, each loop and everything inside the loops' bodies; the body sequences of loops themselves
// are not entered (their children are). A For is made with the default sequential schedule, so marks
// such as "unroll" stay with the source; a Map or Reduce keeps its schedule and reductions.
#pragma once

#include <unordered_map>

#include "krel/builder/structured_krel_builder.h"

namespace krel::deepcopy {

class StructuredKRELDeepCopy {
public:
    using NodeTable = std::unordered_map<const structured_control_flow::ControlFlowNode*,
                                         const structured_control_flow::ControlFlowNode*>;

    // Keeps the three references; nothing is copied yet.
    StructuredKRELDeepCopy(builder::StructuredKRELBuilder& builder, structured_control_flow::Sequence& target,
                           structured_control_flow::ControlFlowNode& source);

    // The source node itself becomes the new last child of the target; the table starts afresh.
    NodeTable copy();
    // The children of the source, which must be a sequence, become new last children of the target, in
    // order; the source sequence is neither copied nor entered. std::runtime_error "Source node must be a
    // sequence" otherwise, before anything changes.
    NodeTable insert();

    // Both entry points refuse, before anything is copied, a target that is the source or lies inside it
    // (the copy would walk what it appends): std::runtime_error "Deep copy target lies inside the source".
    // A node of a kind the copy does not know fails with std::runtime_error "Deep copy not implemented";
    // the copies made before it stay in the target, so callers copy into a sequence they have just made
    // and drop it on failure. Builder failures pass through unchanged.

    // The steps, which add to the table without clearing it: one node with its subtree as the new last
    // child of `target`, and each child of `source` in order.
    void insert(structured_control_flow::Sequence& target, structured_control_flow::ControlFlowNode& node);
    void append(structured_control_flow::Sequence& target, structured_control_flow::Sequence& source);

private:
    // std::runtime_error when the target is the source or one of its descendants.
    void check_target_outside_source() const;

    builder::StructuredKRELBuilder& builder_;
    structured_control_flow::Sequence& target_;
    structured_control_flow::ControlFlowNode& source_;
    NodeTable node_table_;
};

}  // namespace krel::deepcopy
