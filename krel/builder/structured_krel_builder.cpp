/*
 * Builds and edits the tree of control flow nodes of one function, which subject_ points to. The
 * add functions work out a place and hand the constructor arguments to insert_node_internal, while
 * removing and moving work directly on the child lists. A child is owned by its parent's list and
 * points back through parent_, and both sides must change together. move_child and
 * transfer_children reserve room before they touch a pointer, so that a failed allocation cannot
 * lose a child. edit_children sweeps one sequence with the help of HeldChildren, and replace_loop
 * turns one kind of loop into another.
 */
#include "krel/builder/structured_krel_builder.h"

#include <algorithm>
#include <deque>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>

#include "krel/ir/exceptions.h"
#include "krel/ir/traced_exception.h"

namespace krel::builder {

namespace scf = structured_control_flow;

namespace {

// Returns its argument so that the check can sit in a constructor's initializer list: a bad name
// throws before a StructuredKREL is constructed from it. The reference is to the caller's own
// string.
const std::string& checked_function_name(const std::string& name) {
    check_function_name(name);
    return name;
}

}  // namespace

void check_argument_names(const symbolic::Symbol& indvar) {
    check_name(indvar->get_name(), "Induction variable");
}

void check_argument_names(const std::vector<scf::ReductionInfo>& reductions) {
    for (const auto& reduction : reductions) {
        check_name(reduction.container, "Reduction container");
    }
}

void check_argument_names(const scf::Assignments& assignments) {
    // Only the symbols assigned to are checked here; symbols inside the assigned values are not
    // looked at.
    for (const auto& [symbol, value] : assignments) {
        check_name(symbol->get_name(), "Assignment symbol");
    }
}

void check_connector_names(const data_flow::CodeNode& node) {
    for (const auto& connector : node.inputs()) {
        check_name(connector, "Connector");
    }
    for (const auto& connector : node.outputs()) {
        check_name(connector, "Connector");
    }
}

// Borrows the function: the caller keeps ownership and must keep it alive while the builder is
// used.
StructuredKRELBuilder::StructuredKRELBuilder(StructuredKREL& function) : owned_(false), subject_(&function) {}

// Takes the function out of the caller's pointer, which is empty afterwards. From then on the
// builder deletes it unless move() hands it out again.
StructuredKRELBuilder::StructuredKRELBuilder(std::unique_ptr<StructuredKREL>& function)
    : owned_(true), subject_(function.release()) {}

StructuredKRELBuilder::StructuredKRELBuilder(const std::string& name, StringEnum type)
    : owned_(true), subject_(new StructuredKREL(checked_function_name(name), std::move(type))) {}

StructuredKRELBuilder::StructuredKRELBuilder(const std::string& name, StringEnum type,
                                             const types::IType& return_type)
    : owned_(true), subject_(new StructuredKREL(checked_function_name(name), std::move(type), return_type)) {}

StructuredKRELBuilder::~StructuredKRELBuilder() {
    // After move() subject_ is null, and delete on null does nothing, so a function handed out is
    // not destroyed here.
    if (owned_) {
        delete subject_;
    }
}

Function& StructuredKRELBuilder::function() const {
    return *subject_;
}

StructuredKREL& StructuredKRELBuilder::subject() const {
    return *subject_;
}

std::unique_ptr<StructuredKREL> StructuredKRELBuilder::move() {
    if (!owned_) {
        throw InvalidKRELException("StructuredKRELBuilder: Cannot move a non-owned KREL");
    }
    // exchange empties subject_ while owned_ stays true. function() and subject() dereference the
    // pointer without a test, so after this call the builder is only good for destruction.
    return std::unique_ptr<StructuredKREL>(std::exchange(subject_, nullptr));
}

scf::Sequence& StructuredKRELBuilder::add_sequence(scf::Sequence& parent, const DebugInfo& debug_info) {
    return insert_node_internal<scf::Sequence>(parent, append_position, debug_info);
}

scf::Block& StructuredKRELBuilder::add_block(scf::Sequence& parent, const DebugInfo& debug_info) {
    return insert_node_internal<scf::Block>(parent, append_position, debug_info);
}

scf::AssignmentBlock& StructuredKRELBuilder::add_assignments(scf::Sequence& parent,
                                                             const scf::Assignments& assignments,
                                                             const DebugInfo& debug_info) {
    return insert_node_internal<scf::AssignmentBlock>(parent, append_position, debug_info, assignments);
}

scf::IfElse& StructuredKRELBuilder::add_if_else(scf::Sequence& parent, const DebugInfo& debug_info) {
    return insert_node_internal<scf::IfElse>(parent, append_position, debug_info);
}

scf::Sequence& StructuredKRELBuilder::add_case(scf::IfElse& if_else, symbolic::Condition condition,
                                               const DebugInfo& debug_info) {
    // Room is made in both lists before anything is pushed, so neither push_back has to allocate.
    // A failure between the two would leave a branch without a condition: cases_[i] and
    // conditions_[i] belong together.
    if_else.cases_.reserve(if_else.cases_.size() + 1);
    if_else.conditions_.reserve(if_else.conditions_.size() + 1);
    // The parent of a branch is the if-else itself and not a sequence, so remove_from_parent
    // refuses a branch; remove_case takes one out.
    auto branch = std::make_unique<scf::Sequence>(new_element_id(), debug_info, &if_else);
    scf::Sequence& result = *branch;
    if_else.cases_.push_back(std::move(branch));
    if_else.conditions_.push_back(std::move(condition));
    return result;
}

scf::While& StructuredKRELBuilder::add_while(scf::Sequence& parent, const DebugInfo& debug_info) {
    return insert_node_internal<scf::While>(parent, append_position, debug_info);
}

scf::For& StructuredKRELBuilder::add_for(scf::Sequence& parent, symbolic::Symbol indvar,
                                         symbolic::Condition condition, symbolic::Expression init,
                                         symbolic::Expression update, const DebugInfo& debug_info) {
    // The order changes here: callers give condition, init, update, while insert_node_internal is
    // given init, update, condition. Init and update have the same type, so swapping them would
    // still compile. The map and reduce functions, and those that take a place, reorder in the
    // same way.
    return insert_node_internal<scf::For>(parent, append_position, debug_info, std::move(indvar),
                                          std::move(init), std::move(update), std::move(condition));
}

scf::Map& StructuredKRELBuilder::add_map(scf::Sequence& parent, symbolic::Symbol indvar,
                                         symbolic::Condition condition, symbolic::Expression init,
                                         symbolic::Expression update, const scf::ScheduleType& schedule_type,
                                         const DebugInfo& debug_info) {
    return insert_node_internal<scf::Map>(parent, append_position, debug_info, std::move(indvar),
                                          std::move(init), std::move(update), std::move(condition),
                                          schedule_type);
}

scf::Reduce& StructuredKRELBuilder::add_reduce(scf::Sequence& parent, symbolic::Symbol indvar,
                                               symbolic::Condition condition, symbolic::Expression init,
                                               symbolic::Expression update,
                                               const std::vector<scf::ReductionInfo>& reductions,
                                               const scf::ScheduleType& schedule_type,
                                               const DebugInfo& debug_info) {
    return insert_node_internal<scf::Reduce>(parent, append_position, debug_info, std::move(indvar),
                                             std::move(init), std::move(update), std::move(condition),
                                             reductions, schedule_type);
}

scf::Continue& StructuredKRELBuilder::add_continue(scf::Sequence& parent, const DebugInfo& debug_info) {
    return insert_node_internal<scf::Continue>(parent, append_position, debug_info);
}

scf::Break& StructuredKRELBuilder::add_break(scf::Sequence& parent, const DebugInfo& debug_info) {
    return insert_node_internal<scf::Break>(parent, append_position, debug_info);
}

scf::Return& StructuredKRELBuilder::add_return(scf::Sequence& parent, const std::string& data,
                                               const DebugInfo& debug_info) {
    return insert_node_internal<scf::Return>(parent, append_position, debug_info, data);
}

scf::Return& StructuredKRELBuilder::add_constant_return(scf::Sequence& parent, const std::string& data,
                                                        const types::IType& type,
                                                        const DebugInfo& debug_info) {
    return insert_node_internal<scf::Return>(parent, append_position, debug_info, data, type);
}

// ---- Positions ----

int StructuredKRELBuilder::position_before(const scf::Sequence& parent, const scf::ControlFlowNode& child) {
    // The position is where the new node will stand, pushing the child back: in A B C the position
    // before B is 1, and inserting N there gives A N B C.
    const int index = parent.index(child);
    if (index < 0) {
        throw InvalidKRELException("StructuredKRELBuilder: Child not found");
    }
    return index;
}

int StructuredKRELBuilder::position_after(const scf::Sequence& parent, const scf::ControlFlowNode& child) {
    // For B in A B C this is 2, giving A B N C. After the last child it equals the size of the
    // parent, which check_position accepts as the end.
    return position_before(parent, child) + 1;
}

namespace {

std::string children_text(const scf::Sequence& sequence, std::size_t count) {
    return "sequence #" + std::to_string(sequence.element_id()) + " with " + std::to_string(count) +
           (count == 1 ? " child" : " children");
}

std::string child_index_error(const scf::Sequence& sequence, std::size_t index) {
    return "StructuredKRELBuilder: Index out of range: child " + std::to_string(index) + " of " +
           children_text(sequence, sequence.size());
}

// Position p of a sequence that holds count children (the moved one already taken out) is valid from
// 0 to count.
void check_move_position(const scf::Sequence& sequence, std::size_t position, std::size_t count) {
    // For a move inside sequence #4 with 3 children the count is 2, and position 3 is reported as
    // "position 3 in sequence #4 with 2 children besides the moved one".
    if (position > count) {
        throw InvalidKRELException("StructuredKRELBuilder: Index out of range: position " +
                                   std::to_string(position) + " in " + children_text(sequence, count) +
                                   (count == sequence.size() ? "" : " besides the moved one"));
    }
}

// Whether node is ancestor or one of its descendants.
bool lies_within(const scf::ControlFlowNode& node, const scf::ControlFlowNode& ancestor) {
    // Follows parent_ upward, so it costs the depth of node and relies on correct parent pointers.
    // The node itself is compared first, so a node lies within itself.
    for (const scf::ControlFlowNode* current = &node; current != nullptr; current = current->get_parent()) {
        if (current == &ancestor) {
            return true;
        }
    }
    return false;
}

}  // namespace

void StructuredKRELBuilder::check_position(const scf::Sequence& parent, int position) {
    // The end is a valid place, so a parent with 2 children takes 0, 1 and 2. The test for a
    // negative number comes before the cast, so the conversion keeps the value.
    if (position == append_position ||
        (position >= 0 && static_cast<std::size_t>(position) <= parent.size())) {
        return;
    }
    throw InvalidKRELException("StructuredKRELBuilder: Index out of range: position " +
                               std::to_string(position) + " in " + children_text(parent, parent.size()) +
                               " (0 to " + std::to_string(parent.size()) + ", or -10 to append)");
}

// ---- Inserting ----

scf::Sequence& StructuredKRELBuilder::add_sequence_before(scf::Sequence& parent,
                                                          const scf::ControlFlowNode& child,
                                                          const DebugInfo& debug_info) {
    // The place is computed before insert_node_internal is entered, so a child that is not in the
    // parent throws while the tree is still unchanged. The same goes for the other functions that
    // insert before or after a child.
    return insert_node_internal<scf::Sequence>(parent, position_before(parent, child), debug_info);
}

scf::Sequence& StructuredKRELBuilder::add_sequence_after(scf::Sequence& parent,
                                                         const scf::ControlFlowNode& child,
                                                         const DebugInfo& debug_info) {
    return insert_node_internal<scf::Sequence>(parent, position_after(parent, child), debug_info);
}

scf::Sequence& StructuredKRELBuilder::add_sequence_at(scf::Sequence& parent, int index,
                                                      const DebugInfo& debug_info) {
    return insert_node_internal<scf::Sequence>(parent, index, debug_info);
}

scf::AssignmentBlock& StructuredKRELBuilder::add_assignments_before(scf::Sequence& parent,
                                                                    const scf::ControlFlowNode& child,
                                                                    const scf::Assignments& assignments,
                                                                    const DebugInfo& debug_info) {
    return insert_node_internal<scf::AssignmentBlock>(parent, position_before(parent, child), debug_info,
                                                      assignments);
}

scf::AssignmentBlock& StructuredKRELBuilder::add_assignments_after(scf::Sequence& parent,
                                                                   const scf::ControlFlowNode& child,
                                                                   const scf::Assignments& assignments,
                                                                   const DebugInfo& debug_info) {
    return insert_node_internal<scf::AssignmentBlock>(parent, position_after(parent, child), debug_info,
                                                      assignments);
}

scf::AssignmentBlock& StructuredKRELBuilder::add_assignments_at(scf::Sequence& parent, int index,
                                                                const scf::Assignments& assignments,
                                                                const DebugInfo& debug_info) {
    return insert_node_internal<scf::AssignmentBlock>(parent, index, debug_info, assignments);
}

scf::IfElse& StructuredKRELBuilder::add_if_else_before(scf::Sequence& parent,
                                                       const scf::ControlFlowNode& child,
                                                       const DebugInfo& debug_info) {
    return insert_node_internal<scf::IfElse>(parent, position_before(parent, child), debug_info);
}

scf::IfElse& StructuredKRELBuilder::add_if_else_after(scf::Sequence& parent,
                                                      const scf::ControlFlowNode& child,
                                                      const DebugInfo& debug_info) {
    return insert_node_internal<scf::IfElse>(parent, position_after(parent, child), debug_info);
}

scf::For& StructuredKRELBuilder::add_for_before(scf::Sequence& parent, const scf::ControlFlowNode& child,
                                                symbolic::Symbol indvar, symbolic::Condition condition,
                                                symbolic::Expression init, symbolic::Expression update,
                                                const DebugInfo& debug_info) {
    return insert_node_internal<scf::For>(parent, position_before(parent, child), debug_info,
                                          std::move(indvar), std::move(init), std::move(update),
                                          std::move(condition));
}

scf::For& StructuredKRELBuilder::add_for_after(scf::Sequence& parent, const scf::ControlFlowNode& child,
                                               symbolic::Symbol indvar, symbolic::Condition condition,
                                               symbolic::Expression init, symbolic::Expression update,
                                               const DebugInfo& debug_info) {
    return insert_node_internal<scf::For>(parent, position_after(parent, child), debug_info,
                                          std::move(indvar), std::move(init), std::move(update),
                                          std::move(condition));
}

scf::For& StructuredKRELBuilder::add_for_at(scf::Sequence& parent, int index, symbolic::Symbol indvar,
                                            symbolic::Condition condition, symbolic::Expression init,
                                            symbolic::Expression update, const scf::ScheduleType&,
                                            const DebugInfo& debug_info) {
    return insert_node_internal<scf::For>(parent, index, debug_info, std::move(indvar), std::move(init),
                                          std::move(update), std::move(condition));
}

scf::Map& StructuredKRELBuilder::add_map_before(scf::Sequence& parent, const scf::ControlFlowNode& child,
                                                symbolic::Symbol indvar, symbolic::Condition condition,
                                                symbolic::Expression init, symbolic::Expression update,
                                                const scf::ScheduleType& schedule_type,
                                                const DebugInfo& debug_info) {
    // The symbolic handles are taken by value and moved on. position_before uses only parent and
    // child, so the order in which these arguments are evaluated does not matter.
    return insert_node_internal<scf::Map>(parent, position_before(parent, child), debug_info,
                                          std::move(indvar), std::move(init), std::move(update),
                                          std::move(condition), schedule_type);
}

scf::Map& StructuredKRELBuilder::add_map_after(scf::Sequence& parent, const scf::ControlFlowNode& child,
                                               symbolic::Symbol indvar, symbolic::Condition condition,
                                               symbolic::Expression init, symbolic::Expression update,
                                               const scf::ScheduleType& schedule_type,
                                               const DebugInfo& debug_info) {
    return insert_node_internal<scf::Map>(parent, position_after(parent, child), debug_info,
                                          std::move(indvar), std::move(init), std::move(update),
                                          std::move(condition), schedule_type);
}

scf::Map& StructuredKRELBuilder::add_map_at(scf::Sequence& parent, int index, symbolic::Symbol indvar,
                                            symbolic::Condition condition, symbolic::Expression init,
                                            symbolic::Expression update,
                                            const scf::ScheduleType& schedule_type,
                                            const DebugInfo& debug_info) {
    return insert_node_internal<scf::Map>(parent, index, debug_info, std::move(indvar), std::move(init),
                                          std::move(update), std::move(condition), schedule_type);
}

scf::Reduce& StructuredKRELBuilder::add_reduce_before(scf::Sequence& parent,
                                                      const scf::ControlFlowNode& child,
                                                      symbolic::Symbol indvar, symbolic::Condition condition,
                                                      symbolic::Expression init, symbolic::Expression update,
                                                      const std::vector<scf::ReductionInfo>& reductions,
                                                      const scf::ScheduleType& schedule_type,
                                                      const DebugInfo& debug_info) {
    return insert_node_internal<scf::Reduce>(parent, position_before(parent, child), debug_info,
                                             std::move(indvar), std::move(init), std::move(update),
                                             std::move(condition), reductions, schedule_type);
}

scf::Reduce& StructuredKRELBuilder::add_reduce_after(scf::Sequence& parent, const scf::ControlFlowNode& child,
                                                     symbolic::Symbol indvar, symbolic::Condition condition,
                                                     symbolic::Expression init, symbolic::Expression update,
                                                     const std::vector<scf::ReductionInfo>& reductions,
                                                     const scf::ScheduleType& schedule_type,
                                                     const DebugInfo& debug_info) {
    return insert_node_internal<scf::Reduce>(parent, position_after(parent, child), debug_info,
                                             std::move(indvar), std::move(init), std::move(update),
                                             std::move(condition), reductions, schedule_type);
}

// ---- Branches ----

void StructuredKRELBuilder::remove_case(scf::IfElse& if_else, std::size_t index, const DebugInfo&) {
    if (index >= if_else.cases_.size() || index >= if_else.conditions_.size()) {
        throw InvalidKRELException(
            "StructuredKRELBuilder: Index out of range: case " + std::to_string(index) + " of if-else #" +
            std::to_string(if_else.element_id()) + " with " + std::to_string(if_else.size()) +
            (if_else.size() == 1 ? " case" : " cases"));
    }
    // Taken out first, so that the branch is gone from the lists while its subtree is destroyed.
    std::unique_ptr<scf::Sequence> branch = std::move(if_else.cases_[index]);
    // Erasing the same index from both lists keeps each remaining condition with its branch:
    // removing 1 of c0, c1, c2 leaves c0 and c2. The branch is destroyed when the function
    // returns, and references into it end there.
    if_else.cases_.erase(if_else.cases_.begin() + static_cast<std::ptrdiff_t>(index));
    if_else.conditions_.erase(if_else.conditions_.begin() + static_cast<std::ptrdiff_t>(index));
}

void StructuredKRELBuilder::update_if_else_condition(scf::IfElse& if_else, std::size_t index,
                                                     symbolic::Condition condition) {
    if (index >= if_else.conditions_.size()) {
        throw InvalidKRELException("StructuredKRELBuilder: Index out of range");
    }
    if_else.conditions_[index] = std::move(condition);
}

// ---- Loops ----

void StructuredKRELBuilder::update_loop(scf::StructuredLoop& loop, symbolic::Symbol indvar,
                                        symbolic::Condition condition, symbolic::Expression init,
                                        symbolic::Expression update) {
    // Checked before the first assignment, so a bad name leaves the loop as it was. The body is
    // not rewritten: uses of the old induction variable in it keep their name.
    check_argument_names(indvar);
    loop.indvar_ = std::move(indvar);
    loop.condition_ = std::move(condition);
    loop.init_ = std::move(init);
    loop.update_ = std::move(update);
}

void StructuredKRELBuilder::update_schedule_type(scf::StructuredLoop& loop,
                                                 const scf::ScheduleType& schedule_type) {
    // Works for a For, Map or Reduce alike. It is also how a For gets another schedule after it is
    // made, since add_for passes none to the new node.
    loop.schedule_type_ = schedule_type;
}

// ---- Removing and moving ----

void StructuredKRELBuilder::remove_child(scf::Sequence& parent, std::size_t index) {
    if (index >= parent.size()) {
        throw InvalidKRELException(child_index_error(parent, index));
    }
    // The slot is erased before the child dies at the end of the function, so the list shows no
    // empty slot while the subtree is destroyed. References to the child or to anything under it
    // dangle afterwards.
    std::unique_ptr<scf::ControlFlowNode> child = std::move(parent.children_[index]);
    parent.children_.erase(parent.children_.begin() + static_cast<std::ptrdiff_t>(index));
}

void StructuredKRELBuilder::remove_children(scf::Sequence& parent) {
    // The children are destroyed one by one, first to last, after leaving the sequence; the
    // destructor of a vector promises no such order.
    std::vector<std::unique_ptr<scf::ControlFlowNode>> children = std::move(parent.children_);
    parent.children_.clear();
    for (auto& child : children) {
        child.reset();
    }
}

void StructuredKRELBuilder::remove_from_parent(scf::ControlFlowNode& node) {
    scf::ControlFlowNode* parent = node.get_parent();
    // Only a direct child of a sequence can be removed this way. The root has no parent, and the
    // parent of a branch is its if-else; both are refused.
    if (parent == nullptr || parent->element_type() != ElementType_Sequence) {
        throw InvalidKRELException("StructuredKRELBuilder: Child has no sequence parent: #" +
                                   std::to_string(node.element_id()));
    }
    auto& sequence = static_cast<scf::Sequence&>(*parent);
    const int index = sequence.index(node);
    if (index < 0) {
        throw InvalidKRELException("StructuredKRELBuilder: Child not found in parent");
    }
    remove_child(sequence, static_cast<std::size_t>(index));
}

void StructuredKRELBuilder::move_child(scf::Sequence& source, std::size_t i, scf::Sequence& destination,
                                       std::size_t j) {
    if (i >= source.size()) {
        throw Traced<std::out_of_range>(child_index_error(source, i));
    }
    scf::ControlFlowNode& child = *source.children_[i];
    const bool same = &source == &destination;
    // j counts among the children left once the moved one is out. In A B C D, moving child 0 to 2
    // first leaves B C D and then gives B C A D; the largest j is 3, which puts A at the end.
    check_move_position(destination, j, destination.size() - (same ? 1 : 0));
    // Moving a node into its own subtree would make it its own ancestor and cut both off from the
    // root.
    if (lies_within(destination, child)) {
        throw InvalidKRELException("StructuredKRELBuilder: Cannot move node #" +
                                   std::to_string(child.element_id()) + " into sequence #" +
                                   std::to_string(destination.element_id()) + ", which lies within it");
    }
    // Nothing after this needs to allocate. Within one sequence the erase frees the slot that the
    // insert fills, so room is only made when the sequences differ.
    if (!same) {
        destination.children_.reserve(destination.size() + 1);
    }
    std::unique_ptr<scf::ControlFlowNode> moved = std::move(source.children_[i]);
    source.children_.erase(source.children_.begin() + static_cast<std::ptrdiff_t>(i));
    // The node stays at its address and only its owner changes, so references to it remain valid.
    // parent_ must follow, or lies_within and remove_from_parent would climb the old path.
    moved->parent_ = &destination;
    destination.children_.insert(destination.children_.begin() + static_cast<std::ptrdiff_t>(j),
                                 std::move(moved));
}

void StructuredKRELBuilder::move_child(scf::Sequence& source, std::size_t i, scf::Sequence& destination) {
    if (i >= source.size()) {
        throw Traced<std::out_of_range>(child_index_error(source, i));
    }
    // The check above means that source is not empty, so the size less one cannot wrap around when
    // both are the same sequence. Child 0 of A B C gets position 2, and the result is B C A.
    move_child(source, i, destination, destination.size() - (&source == &destination ? 1 : 0));
}

void StructuredKRELBuilder::transfer_children(scf::Sequence& source, scf::Sequence& destination,
                                              std::size_t index) {
    // Makes no checks: callers must pass two different sequences and an index up to the size of
    // the destination. move_children tests this; replace_loop passes the body of a loop it has
    // just made.
    auto& from = source.children_;
    auto& to = destination.children_;
    // Reserved before any parent_ changes, so a failed allocation leaves both sequences as they
    // were; the insert below then stays within the capacity.
    to.reserve(to.size() + from.size());
    for (auto& child : from) {
        child->parent_ = &destination;
    }
    // The children go in as a block and keep their order: A B into X Y at 1 gives X A B Y. Moving
    // leaves null pointers in the source list, which clear() removes.
    to.insert(to.begin() + static_cast<std::ptrdiff_t>(index), std::make_move_iterator(from.begin()),
              std::make_move_iterator(from.end()));
    from.clear();
}

void StructuredKRELBuilder::move_children(scf::Sequence& source, scf::Sequence& destination,
                                          std::size_t index) {
    // Covers the same sequence and a destination deeper down, where one of the moved children
    // would contain the destination and end up inside itself.
    if (lies_within(destination, source)) {
        throw InvalidKRELException(&source == &destination
                                       ? "StructuredKRELBuilder: Cannot move the children of sequence #" +
                                             std::to_string(source.element_id()) + " into itself"
                                       : "StructuredKRELBuilder: Cannot move the children of sequence #" +
                                             std::to_string(source.element_id()) + " into sequence #" +
                                             std::to_string(destination.element_id()) +
                                             ", which lies within them");
    }
    check_move_position(destination, index, destination.size());
    transfer_children(source, destination, index);
}

void StructuredKRELBuilder::move_children(scf::Sequence& source, scf::Sequence& destination) {
    move_children(source, destination, destination.size());
}

// Puts a new sequence above the root, with the old root as its only child. The old root keeps its
// id and address and now has a sequence as parent, so nodes can be placed beside it.
scf::Sequence& StructuredKRELBuilder::hoist_root() {
    std::unique_ptr<scf::Sequence>& root = subject_->root_;
    auto hoisted = std::make_unique<scf::Sequence>(new_element_id(), root->debug_info(), nullptr);
    // Room for the one child is made before the old root is touched; a push_back that failed after
    // the parent change would leave the old root pointing at a destroyed sequence.
    hoisted->children_.reserve(1);
    root->parent_ = hoisted.get();
    hoisted->children_.push_back(std::move(root));
    root = std::move(hoisted);
    return *root;
}

// ---- Editing in one sweep ----

namespace {

using OwnedChildren = std::vector<std::unique_ptr<scf::ControlFlowNode>>;

// Room for `needed` children without a new allocation, grown geometrically: putting the held children
// back must not be able to fail.
void reserve_children(OwnedChildren& children, std::size_t needed) {
    // An exact reserve could move the list again each time a sweep adds a child. With capacity 8,
    // a need of 9 gives 16 and a need of 40 gives 40.
    if (children.capacity() < needed) {
        children.reserve(std::max(needed, 2 * children.capacity()));
    }
}

// The children of a sweep not decided yet, the next one last. On every way out, an exception included,
// they go back behind the kept ones in their order.
class HeldChildren {
public:
    explicit HeldChildren(OwnedChildren& kept) : kept_(kept), held_(std::move(kept)) {
        kept_.clear();
        // Reversed, so the next child is at the back, where taking it or putting spliced children
        // ahead of the rest shifts nothing.
        std::reverse(held_.begin(), held_.end());
        kept_.reserve(held_.size());
        // The children are taken from the back; next() asks for the one the distance further on.
        for (std::size_t i = 1; i <= held_.size() && i <= scf::Sequence::kPrefetchDistance; ++i) {
            __builtin_prefetch(held_[held_.size() - i].get());
        }
    }
    HeldChildren(const HeldChildren&) = delete;
    HeldChildren& operator=(const HeldChildren&) = delete;
    ~HeldChildren() {
        // push_back must not allocate here, because an exception leaving a destructor ends the
        // program; make_room and reserve_more provide the capacity beforehand.
        while (!held_.empty()) {
            kept_.push_back(std::move(held_.back()));
            held_.pop_back();
        }
    }

    bool empty() const { return held_.empty(); }
    scf::ControlFlowNode& next() const {
        // For a distance of 4 and 6 children held, the next child is at index 5 and the one
        // fetched ahead is at index 1.
        if (held_.size() > scf::Sequence::kPrefetchDistance) {
            __builtin_prefetch(held_[held_.size() - 1 - scf::Sequence::kPrefetchDistance].get());
        }
        return *held_.back();
    }
    // Makes sure the held children fit behind the kept ones, whatever was appended meanwhile.
    void make_room() { reserve_children(kept_, kept_.size() + held_.size()); }
    void keep() {
        kept_.push_back(std::move(held_.back()));
        held_.pop_back();
    }
    std::unique_ptr<scf::ControlFlowNode> take() {
        std::unique_ptr<scf::ControlFlowNode> next = std::move(held_.back());
        held_.pop_back();
        return next;
    }
    // Room for `count` more held children, so that holding them cannot fail once the first is moved.
    void reserve_more(std::size_t count) {
        // held_ needs room for the pushes to come, kept_ for all held children in case they have
        // to go back. With 3 kept, 2 held and 4 more, held_ gets room for 6 and kept_ for 9.
        held_.reserve(held_.size() + count);
        reserve_children(kept_, kept_.size() + held_.size() + count);
    }
    // Becomes the next child to look at; reserve_more first.
    void hold(std::unique_ptr<scf::ControlFlowNode> child) { held_.push_back(std::move(child)); }
    // Destroys the held children first to last; true when there were any.
    bool drop_all() {
        const bool any = !held_.empty();
        while (!held_.empty()) {
            held_.pop_back();
        }
        return any;
    }

private:
    OwnedChildren& kept_;
    OwnedChildren held_;
};

}  // namespace

bool StructuredKRELBuilder::edit_children(scf::Sequence& sequence, const ChildDecision& decide) {
    // While the sweep runs, sequence.children_ holds only what is already kept. decide therefore
    // sees a sequence without the child it is asked about and must not look that child up in it.
    HeldChildren held(sequence.children_);
    bool changed = false;
    while (!held.empty()) {
        // Before decide, so that an exception from it finds the room to put the held children
        // back.
        held.make_room();
        scf::ControlFlowNode& child = held.next();
        const ChildEdit edit = decide(child);
        // decide may have appended to the sequence. Such nodes stand after the kept children and
        // before the current one, and are not passed to decide themselves; the room they used is
        // made up here.
        held.make_room();
        switch (edit.kind) {
        case ChildEdit::Kind::Keep:
            held.keep();
            break;
        case ChildEdit::Kind::Remove:
            held.take().reset();
            changed = true;
            break;
        case ChildEdit::Kind::Splice: {
            // The source may be the child itself or a sequence at any depth below it. The test
            // comes before the child is taken, so when this throws, the child goes back with the
            // rest.
            if (edit.source == nullptr || !lies_within(*edit.source, child)) {
                throw InvalidKRELException("StructuredKRELBuilder: Cannot splice into sequence #" +
                                           std::to_string(sequence.element_id()) +
                                           " the children of a sequence outside its child #" +
                                           std::to_string(child.element_id()));
            }
            OwnedChildren& spliced = edit.source->children_;
            held.reserve_more(spliced.size());
            // Keeps the replaced child alive to the end of this case, because spliced is a list
            // inside its subtree. It is destroyed there with whatever was not spliced.
            const std::unique_ptr<scf::ControlFlowNode> replaced = held.take();
            // Pushed last to first, so the first spliced child comes next. With A B C and B
            // holding X Y, held_ goes from C B to C, then C Y, then C Y X. X and Y are put to
            // decide in turn and, if all are kept, the result is A X Y C.
            for (auto next = spliced.rbegin(); next != spliced.rend(); ++next) {
                (*next)->parent_ = &sequence;
                held.hold(std::move(*next));
            }
            spliced.clear();
            changed = true;
            break;
        }
        case ChildEdit::Kind::KeepLast:
            held.keep();
            // KeepLast on B in A B C D leaves A B. On the last child nothing is dropped, and
            // changed stays as it was.
            changed |= held.drop_all();
            break;
        }
    }
    // Tells only of removals and splices made here, not of what decide did itself; for an empty
    // sequence it is false.
    return changed;
}

// ---- Conversions ----

template <class Loop, class Old, class... Args>
Loop& StructuredKRELBuilder::replace_loop(scf::Sequence& parent, Old& loop, Args&&... args) {
    // The old loop is removed last, because the arguments and the debug info may refer into it. In
    // A L B, L has index 1; the new loop N goes to 2, giving A L N B, and removing 1 leaves A N B.
    const int index = position_before(parent, loop);
    Loop& converted =
        insert_node_internal<Loop>(parent, index + 1, loop.debug_info(), std::forward<Args>(args)...);
    // The children of the body move over as the same objects, so references to them stay valid,
    // while those to the old loop and its root end with the removal.
    transfer_children(loop.root(), converted.root(), converted.root().size());
    remove_child(parent, static_cast<std::size_t>(index));
    return converted;
}

scf::For& StructuredKRELBuilder::convert_while(scf::Sequence& parent, scf::While& loop,
                                               symbolic::Symbol indvar, symbolic::Condition condition,
                                               symbolic::Expression init, symbolic::Expression update) {
    // The caller supplies all four parts of the loop header. The body is moved unchanged:
    // statements in it that step the variable or leave the loop are not removed here.
    return replace_loop<scf::For>(parent, loop, std::move(indvar), std::move(init), std::move(update),
                                  std::move(condition));
}

scf::Map& StructuredKRELBuilder::convert_for(scf::Sequence& parent, scf::For& loop) {
    // The Map starts sequential, whatever schedule the For had; update_schedule_type can change it
    // afterwards.
    return replace_loop<scf::Map>(parent, loop, loop.indvar(), loop.init(), loop.update(), loop.condition(),
                                  scf::ScheduleType_Sequential::create());
}

scf::Reduce& StructuredKRELBuilder::convert_for_to_reduce(scf::Sequence& parent, scf::For& loop,
                                                          const std::vector<scf::ReductionInfo>& reductions) {
    return replace_loop<scf::Reduce>(parent, loop, loop.indvar(), loop.init(), loop.update(),
                                     loop.condition(), reductions, scf::ScheduleType_Sequential::create());
}

// ---- Finding ----

Element* StructuredKRELBuilder::find_element_by_id(const std::size_t& element_id) const {
    // Breadth first from the root, which is itself a candidate, so nodes near the top are found
    // sooner. An unknown id visits the whole tree and gives null.
    std::deque<Element*> queue{&subject_->root()};
    while (!queue.empty()) {
        Element* element = queue.front();
        queue.pop_front();
        if (element->element_id() == element_id) {
            return element;
        }
        switch (element->element_type()) {
        case ElementType_Sequence:
            for (auto& child : static_cast<scf::Sequence*>(element)->children_) {
                queue.push_back(child.get());
            }
            break;
        case ElementType_IfElse:
            for (auto& branch : static_cast<scf::IfElse*>(element)->cases_) {
                queue.push_back(branch.get());
            }
            break;
        case ElementType_For:
        case ElementType_Map:
        case ElementType_Reduce:
            // The three kinds share the base StructuredLoop, so one cast serves them. The body
            // sequence is queued itself and can be found by its own id.
            queue.push_back(&static_cast<scf::StructuredLoop*>(element)->root());
            break;
        case ElementType_While:
            queue.push_back(&static_cast<scf::While*>(element)->root());
            break;
        case ElementType_Block: {
            data_flow::DataFlowGraph& graph = static_cast<scf::Block*>(element)->dataflow();
            // Graph nodes and memlets carry ids as well, which is why the result is an Element and
            // not a control flow node.
            for (data_flow::DataFlowNode& node : graph.nodes()) {
                queue.push_back(&node);
            }
            for (data_flow::Memlet& memlet : graph.edges()) {
                queue.push_back(&memlet);
            }
            break;
        }
        default:
            break;
        }
    }
    return nullptr;
}

}  // namespace krel::builder
