// The one editing interface of a structured function: it owns or borrows the function, hands out
// element ids and creates, inserts, moves, converts and removes every control-flow node, keeping the
// parent links. Every refusal is checked before anything changes or an id is taken.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "krel/builder/function_builder.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/return.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/structured/while.h"

namespace krel::builder {

class StructuredKRELBuilder : public FunctionBuilder {
public:
    // Borrows the function.
    explicit StructuredKRELBuilder(StructuredKREL& function);
    // Takes the function out of the pointer, which is left empty.
    explicit StructuredKRELBuilder(std::unique_ptr<StructuredKREL>& function);
    // A new owned function returning Void.
    StructuredKRELBuilder(const std::string& name, StringEnum type);
    StructuredKRELBuilder(const std::string& name, StringEnum type, const types::IType& return_type);
    StructuredKRELBuilder(const StructuredKRELBuilder&) = delete;
    StructuredKRELBuilder& operator=(const StructuredKRELBuilder&) = delete;
    ~StructuredKRELBuilder() override;

    Function& function() const override;
    StructuredKREL& subject() const;
    // Hands the owned function out; a second call gives null. InvalidKRELException
    // "StructuredKRELBuilder: Cannot move a non-owned KREL" for a borrowed one.
    std::unique_ptr<StructuredKREL> move();

    // ---- Appending to a sequence ----
    structured_control_flow::Sequence& add_sequence(structured_control_flow::Sequence& parent,
                                                    const DebugInfo& debug_info = DebugInfo());
    structured_control_flow::Block& add_block(structured_control_flow::Sequence& parent,
                                              const DebugInfo& debug_info = DebugInfo());
    structured_control_flow::AssignmentBlock&
    add_assignments(structured_control_flow::Sequence& parent,
                    const structured_control_flow::Assignments& assignments,
                    const DebugInfo& debug_info = DebugInfo());
    structured_control_flow::IfElse& add_if_else(structured_control_flow::Sequence& parent,
                                                 const DebugInfo& debug_info = DebugInfo());
    // A new empty branch guarded by the condition, after the existing ones.
    structured_control_flow::Sequence& add_case(structured_control_flow::IfElse& if_else,
                                                symbolic::Condition condition,
                                                const DebugInfo& debug_info = DebugInfo());
    structured_control_flow::While& add_while(structured_control_flow::Sequence& parent,
                                              const DebugInfo& debug_info = DebugInfo());
    // The header in the order induction variable, condition, init, update.
    structured_control_flow::For& add_for(structured_control_flow::Sequence& parent, symbolic::Symbol indvar,
                                          symbolic::Condition condition, symbolic::Expression init,
                                          symbolic::Expression update,
                                          const DebugInfo& debug_info = DebugInfo());
    structured_control_flow::Map& add_map(structured_control_flow::Sequence& parent, symbolic::Symbol indvar,
                                          symbolic::Condition condition, symbolic::Expression init,
                                          symbolic::Expression update,
                                          const structured_control_flow::ScheduleType& schedule_type,
                                          const DebugInfo& debug_info = DebugInfo());
    structured_control_flow::Reduce&
    add_reduce(structured_control_flow::Sequence& parent, symbolic::Symbol indvar,
               symbolic::Condition condition, symbolic::Expression init, symbolic::Expression update,
               const std::vector<structured_control_flow::ReductionInfo>& reductions,
               const structured_control_flow::ScheduleType& schedule_type,
               const DebugInfo& debug_info = DebugInfo());
    structured_control_flow::Continue& add_continue(structured_control_flow::Sequence& parent,
                                                    const DebugInfo& debug_info = DebugInfo());
    structured_control_flow::Break& add_break(structured_control_flow::Sequence& parent,
                                              const DebugInfo& debug_info = DebugInfo());
    structured_control_flow::Return& add_return(structured_control_flow::Sequence& parent,
                                                const std::string& data,
                                                const DebugInfo& debug_info = DebugInfo());
    structured_control_flow::Return& add_constant_return(structured_control_flow::Sequence& parent,
                                                         const std::string& data, const types::IType& type,
                                                         const DebugInfo& debug_info = DebugInfo());

    // ---- Inserting before or after a child, or at a position ----
    // The child must be a direct child of the sequence, else InvalidKRELException
    // "StructuredKRELBuilder: Child not found". Positions run from 0 to the number of children; -10
    // appends as well.
    structured_control_flow::Sequence&
    add_sequence_before(structured_control_flow::Sequence& parent,
                        const structured_control_flow::ControlFlowNode& child,
                        const DebugInfo& debug_info = DebugInfo());
    structured_control_flow::Sequence&
    add_sequence_after(structured_control_flow::Sequence& parent,
                       const structured_control_flow::ControlFlowNode& child,
                       const DebugInfo& debug_info = DebugInfo());
    structured_control_flow::Sequence& add_sequence_at(structured_control_flow::Sequence& parent, int index,
                                                       const DebugInfo& debug_info = DebugInfo());
    structured_control_flow::AssignmentBlock& add_assignments_before(
        structured_control_flow::Sequence& parent, const structured_control_flow::ControlFlowNode& child,
        const structured_control_flow::Assignments& assignments, const DebugInfo& debug_info = DebugInfo());
    structured_control_flow::AssignmentBlock& add_assignments_after(
        structured_control_flow::Sequence& parent, const structured_control_flow::ControlFlowNode& child,
        const structured_control_flow::Assignments& assignments, const DebugInfo& debug_info = DebugInfo());
    structured_control_flow::AssignmentBlock&
    add_assignments_at(structured_control_flow::Sequence& parent, int index,
                       const structured_control_flow::Assignments& assignments,
                       const DebugInfo& debug_info = DebugInfo());
    structured_control_flow::IfElse& add_if_else_before(structured_control_flow::Sequence& parent,
                                                        const structured_control_flow::ControlFlowNode& child,
                                                        const DebugInfo& debug_info = DebugInfo());
    structured_control_flow::IfElse& add_if_else_after(structured_control_flow::Sequence& parent,
                                                       const structured_control_flow::ControlFlowNode& child,
                                                       const DebugInfo& debug_info = DebugInfo());
    structured_control_flow::For& add_for_before(structured_control_flow::Sequence& parent,
                                                 const structured_control_flow::ControlFlowNode& child,
                                                 symbolic::Symbol indvar, symbolic::Condition condition,
                                                 symbolic::Expression init, symbolic::Expression update,
                                                 const DebugInfo& debug_info = DebugInfo());
    structured_control_flow::For& add_for_after(structured_control_flow::Sequence& parent,
                                                const structured_control_flow::ControlFlowNode& child,
                                                symbolic::Symbol indvar, symbolic::Condition condition,
                                                symbolic::Expression init, symbolic::Expression update,
                                                const DebugInfo& debug_info = DebugInfo());
    // The schedule is ignored: a For is always sequential.
    structured_control_flow::For& add_for_at(structured_control_flow::Sequence& parent, int index,
                                             symbolic::Symbol indvar, symbolic::Condition condition,
                                             symbolic::Expression init, symbolic::Expression update,
                                             const structured_control_flow::ScheduleType& schedule_type,
                                             const DebugInfo& debug_info = DebugInfo());
    structured_control_flow::Map& add_map_before(structured_control_flow::Sequence& parent,
                                                 const structured_control_flow::ControlFlowNode& child,
                                                 symbolic::Symbol indvar, symbolic::Condition condition,
                                                 symbolic::Expression init, symbolic::Expression update,
                                                 const structured_control_flow::ScheduleType& schedule_type,
                                                 const DebugInfo& debug_info = DebugInfo());
    structured_control_flow::Map& add_map_after(structured_control_flow::Sequence& parent,
                                                const structured_control_flow::ControlFlowNode& child,
                                                symbolic::Symbol indvar, symbolic::Condition condition,
                                                symbolic::Expression init, symbolic::Expression update,
                                                const structured_control_flow::ScheduleType& schedule_type,
                                                const DebugInfo& debug_info = DebugInfo());
    structured_control_flow::Map& add_map_at(structured_control_flow::Sequence& parent, int index,
                                             symbolic::Symbol indvar, symbolic::Condition condition,
                                             symbolic::Expression init, symbolic::Expression update,
                                             const structured_control_flow::ScheduleType& schedule_type,
                                             const DebugInfo& debug_info = DebugInfo());
    structured_control_flow::Reduce&
    add_reduce_before(structured_control_flow::Sequence& parent,
                      const structured_control_flow::ControlFlowNode& child, symbolic::Symbol indvar,
                      symbolic::Condition condition, symbolic::Expression init, symbolic::Expression update,
                      const std::vector<structured_control_flow::ReductionInfo>& reductions,
                      const structured_control_flow::ScheduleType& schedule_type,
                      const DebugInfo& debug_info = DebugInfo());
    structured_control_flow::Reduce&
    add_reduce_after(structured_control_flow::Sequence& parent,
                     const structured_control_flow::ControlFlowNode& child, symbolic::Symbol indvar,
                     symbolic::Condition condition, symbolic::Expression init, symbolic::Expression update,
                     const std::vector<structured_control_flow::ReductionInfo>& reductions,
                     const structured_control_flow::ScheduleType& schedule_type,
                     const DebugInfo& debug_info = DebugInfo());

    // ---- Editing branches ----
    // Destroys case `index` with its subtree and its condition; later cases move up. The debug
    // information is not used. InvalidKRELException for an index that is no case.
    void remove_case(structured_control_flow::IfElse& if_else, std::size_t index,
                     const DebugInfo& debug_info = DebugInfo());
    // InvalidKRELException "StructuredKRELBuilder: Index out of range" for an index that is no case.
    void update_if_else_condition(structured_control_flow::IfElse& if_else, std::size_t index,
                                  symbolic::Condition condition);

    // ---- Updating loops in place (node, id, body and debug information stay) ----
    void update_loop(structured_control_flow::StructuredLoop& loop, symbolic::Symbol indvar,
                     symbolic::Condition condition, symbolic::Expression init, symbolic::Expression update);
    // The loop's schedule becomes a copy: value, category and exactly the given properties.
    void update_schedule_type(structured_control_flow::StructuredLoop& loop,
                              const structured_control_flow::ScheduleType& schedule_type);

    // ---- Removing and moving children ----
    // Destroys child `index` with its subtree; later children move up. InvalidKRELException for an
    // index that is no child.
    void remove_child(structured_control_flow::Sequence& parent, std::size_t index);
    // Destroys every child, first to last.
    void remove_children(structured_control_flow::Sequence& parent);
    // Removes the node from the sequence that holds it. InvalidKRELException "StructuredKRELBuilder:
    // Child has no sequence parent: #<id>" for a root, a case or a body.
    void remove_from_parent(structured_control_flow::ControlFlowNode& node);
    // Moves child i of the source in front of position j of the destination, the same object with its
    // id; within one sequence j counts the positions left once the child is taken out. std::out_of_range
    // for a source index that is no child; InvalidKRELException for a position out of range and for a
    // destination inside the moved child.
    void move_child(structured_control_flow::Sequence& source, std::size_t i,
                    structured_control_flow::Sequence& destination, std::size_t j);
    // The same, to the end of the destination.
    void move_child(structured_control_flow::Sequence& source, std::size_t i,
                    structured_control_flow::Sequence& destination);
    // Moves every child of the source, in order, in front of the position of the destination; the
    // source is left empty. InvalidKRELException for a position out of range and for a destination that
    // is the source or lies below it.
    void move_children(structured_control_flow::Sequence& source,
                       structured_control_flow::Sequence& destination, std::size_t index);
    void move_children(structured_control_flow::Sequence& source,
                       structured_control_flow::Sequence& destination);
    // Puts a new root above the old one, which becomes its only child and keeps its id.
    structured_control_flow::Sequence& hoist_root();

    // ---- Converting loops ----
    // Each puts the new loop where the old one was, moves the body's children across (same objects,
    // same ids) and destroys the old loop. InvalidKRELException "StructuredKRELBuilder: Child not found"
    // when the loop is no child of the sequence.
    structured_control_flow::For& convert_while(structured_control_flow::Sequence& parent,
                                                structured_control_flow::While& loop, symbolic::Symbol indvar,
                                                symbolic::Condition condition, symbolic::Expression init,
                                                symbolic::Expression update);
    // A Map with the For's header and the sequential schedule.
    structured_control_flow::Map& convert_for(structured_control_flow::Sequence& parent,
                                              structured_control_flow::For& loop);
    structured_control_flow::Reduce&
    convert_for_to_reduce(structured_control_flow::Sequence& parent, structured_control_flow::For& loop,
                          const std::vector<structured_control_flow::ReductionInfo>& reductions);

    // ---- Finding elements ----
    // The control-flow node, data-flow node or memlet with that id, or null.
    Element* find_element_by_id(const std::size_t& element_id) const;

private:
    // The position that appends after the last child (-1 is what Sequence::index answers for "none").
    static constexpr int append_position = -10;

    // The child's index (before) or the one after it (after); "Child not found" otherwise.
    static int position_before(const structured_control_flow::Sequence& parent,
                               const structured_control_flow::ControlFlowNode& child);
    static int position_after(const structured_control_flow::Sequence& parent,
                              const structured_control_flow::ControlFlowNode& child);
    // InvalidKRELException unless the position is 0 to the number of children, or append_position.
    static void check_position(const structured_control_flow::Sequence& parent, int position);
    // Puts an owned node at a checked position and returns it.
    template <class Node>
    static Node& place(structured_control_flow::Sequence& parent, int position, std::unique_ptr<Node> node);
    // The common path of every insertion: the position is checked first, then the node takes its ids
    // (two for a loop, whose body takes the second) and is placed with the sequence as parent.
    template <class Node, class... Args>
    Node& insert_node_internal(structured_control_flow::Sequence& parent, int position,
                               const DebugInfo& debug_info, Args&&... args);
    // Moves every child of the source in front of the position; nothing is checked.
    static void transfer_children(structured_control_flow::Sequence& source,
                                  structured_control_flow::Sequence& destination, std::size_t index);
    // Creates the new loop behind the old one, moves the body across and erases the old loop.
    template <class Loop, class Old, class... Args>
    Loop& replace_loop(structured_control_flow::Sequence& parent, Old& loop, Args&&... args);

    bool owned_;
    StructuredKREL* subject_;
    // The innermost While whose body the structuring is building: Continue and Break need one.
    structured_control_flow::While* current_while_ = nullptr;
};

template <class Node>
Node& StructuredKRELBuilder::place(structured_control_flow::Sequence& parent, int position,
                                   std::unique_ptr<Node> node) {
    Node& result = *node;
    auto& children = parent.children_;
    const auto at = position == append_position ? children.end() : children.begin() + position;
    children.insert(at, std::move(node));
    return result;
}

template <class Node, class... Args>
Node& StructuredKRELBuilder::insert_node_internal(structured_control_flow::Sequence& parent, int position,
                                                  const DebugInfo& debug_info, Args&&... args) {
    check_position(parent, position);
    constexpr std::size_t ids = std::is_base_of_v<structured_control_flow::StructuredLoop, Node> ||
                                        std::is_same_v<Node, structured_control_flow::While>
                                    ? 2
                                    : 1;
    return place(
        parent, position,
        std::make_unique<Node>(new_element_id_batch(ids), debug_info, &parent, std::forward<Args>(args)...));
}

}  // namespace krel::builder
