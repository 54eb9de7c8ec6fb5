// The one editing interface of a structured function: it owns or borrows the function, hands out
// element ids and creates, inserts, moves, converts and removes every control-flow node, keeping the
// parent links; it also fills and prunes the blocks' data-flow graphs, keeping one node per vertex and
// one memlet per edge. Every refusal is checked before anything changes or an id is taken.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "krel/builder/function_builder.h"
#include "krel/ir/data_flow/code_node.h"
#include "krel/ir/data_flow/constant_node.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/return.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/structured/while.h"
#include "krel/ir/unstructured/krel.h"

namespace krel::builder {

// The names a control-flow node brings into generated code, checked with check_name before anything is
// made: induction variables, reduction containers and assignment symbols. Other arguments carry none.
template <class T> void check_argument_names(const T&) {}
void check_argument_names(const symbolic::Symbol& indvar);
void check_argument_names(const std::vector<structured_control_flow::ReductionInfo>& reductions);
void check_argument_names(const structured_control_flow::Assignments& assignments);
// The input and output connectors of a tasklet or library node.
void check_connector_names(const data_flow::CodeNode& node);

class StructuredKRELBuilder : public FunctionBuilder {
public:
    // Borrows the function.
    explicit StructuredKRELBuilder(StructuredKREL& function);
    // Takes the function out of the pointer, which is left empty.
    explicit StructuredKRELBuilder(std::unique_ptr<StructuredKREL>& function);
    // A new owned function returning Void.
    StructuredKRELBuilder(const std::string& name, StringEnum type);
    StructuredKRELBuilder(const std::string& name, StringEnum type, const types::IType& return_type);
    // A new owned function with the unstructured one's name, types, containers, structures and
    // assumptions, whose body is the state machine turned into loops and branches.
    // UnstructuredControlFlowException when the state machine has no such form, InvalidKRELException
    // "Start state not set" without a start state; the unstructured function is left unchanged.
    explicit StructuredKRELBuilder(KREL& unstructured);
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

    // ---- Editing every child of a sequence in one sweep ----
    // What becomes of the child a sweep looks at.
    struct ChildEdit {
        enum class Kind { Keep, Remove, Splice, KeepLast };
        Kind kind = Kind::Keep;
        structured_control_flow::Sequence* source = nullptr;

        static ChildEdit keep() { return {}; }
        // The child goes with its subtree.
        static ChildEdit remove() { return {Kind::Remove, nullptr}; }
        // The children of `source`, the child itself or a sequence inside it, take the child's place, in
        // order, and are looked at next; the child then goes with what is left of its subtree.
        static ChildEdit splice(structured_control_flow::Sequence& source) { return {Kind::Splice, &source}; }
        // The child stays and every child after it goes.
        static ChildEdit keep_last() { return {Kind::KeepLast, nullptr}; }
    };
    using ChildDecision = std::function<ChildEdit(structured_control_flow::ControlFlowNode& child)>;
    // Walks the children first to last, children brought in by a splice included, and does with each
    // what `decide` answers: removing or splicing k of n children costs O(n + k) in all, where each
    // remove_child and move_children shifts every later child. While `decide` runs, the sequence holds
    // the children kept so far (the last of them is the current child's left neighbour) and the others are
    // held aside: whatever `decide` appends to the sequence lands in front of the current child, and it
    // must not look for the current or a later child in the sequence. Order and ids come out as the same
    // edits made one child at a time would leave them. True when a child was removed or spliced. When
    // `decide` throws, or a splice names a source outside the child (InvalidKRELException), the child and
    // every later one go back behind the kept ones, in order, and the exception passes on.
    bool edit_children(structured_control_flow::Sequence& sequence, const ChildDecision& decide);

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
    // ---- Data flow ----
    // Every node, memlet and block made here takes one fresh element id when it is made. Nodes and
    // memlets passed in must belong to the block's graph (InvalidKRELException otherwise): a memlet between
    // two graphs, or a removal from the wrong one, would leave dangling handles.

    // Renames the container and then every use of its symbol in the tree.
    void rename_container(const std::string& old_name, const std::string& new_name) const override;
    // The function's types and structures, then the whole tree.
    void replace_symbols(symbolic::Expression old_expression, symbolic::Expression new_expression) override;
    void replace_symbols(const symbolic::ExpressionMap& replacements) override;

    // Nodes. Names, literals and connectors are stored unchecked; validation judges them.
    data_flow::AccessNode& add_access(structured_control_flow::Block& block, const std::string& data,
                                      const DebugInfo& debug_info = DebugInfo());
    data_flow::ConstantNode& add_constant(structured_control_flow::Block& block, const std::string& data,
                                          const types::IType& type,
                                          const DebugInfo& debug_info = DebugInfo());
    data_flow::Tasklet& add_tasklet(structured_control_flow::Block& block, data_flow::TaskletCode code,
                                    const std::string& output, const std::vector<std::string>& inputs,
                                    const DebugInfo& debug_info = DebugInfo());
    // T is built from the fresh id, the debug information, its vertex, the graph and then args.
    template <class T, class... Args>
    T& add_library_node(structured_control_flow::Block& block, const DebugInfo& debug_info, Args&&... args);

    // Blocks, optionally holding a copy of a graph. Positions as for every other node: -10 appends, p
    // inserts in front of child p; InvalidKRELException "StructuredKRELBuilder: Child not found" for a
    // child that is not a direct one, "StructuredKRELBuilder: Index out of range" outside -10 and
    // 0..size(); no id is taken then.
    structured_control_flow::Block& add_block(structured_control_flow::Sequence& parent,
                                              const data_flow::DataFlowGraph& graph,
                                              const DebugInfo& debug_info = DebugInfo());
    structured_control_flow::Block& add_block_before(structured_control_flow::Sequence& parent,
                                                     const structured_control_flow::ControlFlowNode& child,
                                                     const DebugInfo& debug_info = DebugInfo());
    structured_control_flow::Block& add_block_before(structured_control_flow::Sequence& parent,
                                                     const structured_control_flow::ControlFlowNode& child,
                                                     const data_flow::DataFlowGraph& graph,
                                                     const DebugInfo& debug_info = DebugInfo());
    structured_control_flow::Block& add_block_after(structured_control_flow::Sequence& parent,
                                                    const structured_control_flow::ControlFlowNode& child,
                                                    const DebugInfo& debug_info = DebugInfo());
    structured_control_flow::Block& add_block_after(structured_control_flow::Sequence& parent,
                                                    const structured_control_flow::ControlFlowNode& child,
                                                    const data_flow::DataFlowGraph& graph,
                                                    const DebugInfo& debug_info = DebugInfo());
    structured_control_flow::Block& add_block_at(structured_control_flow::Sequence& parent, int index,
                                                 const DebugInfo& debug_info = DebugInfo());
    // Copies every node of the source, then every memlet, into the block's graph with fresh ids; the
    // source is left as it was (it may be the block's own graph).
    void add_dataflow(const data_flow::DataFlowGraph& source, structured_control_flow::Block& block);
    // A copy of the node (of any graph) in the block's graph with a fresh id and no memlets.
    data_flow::DataFlowNode& copy_node(structured_control_flow::Block& block,
                                       const data_flow::DataFlowNode& node);

    // Memlets. Connectors and subsets are not checked against the nodes; validation does that.
    data_flow::Memlet& add_memlet(structured_control_flow::Block& block, data_flow::DataFlowNode& src,
                                  const std::string& src_conn, data_flow::DataFlowNode& dst,
                                  const std::string& dst_conn,
                                  const std::vector<symbolic::Expression>& subset,
                                  const types::IType& base_type, const DebugInfo& debug_info = DebugInfo());
    // Between a container and a code-node connector ("void" on the data side).
    data_flow::Memlet& add_computational_memlet(structured_control_flow::Block& block,
                                                data_flow::AccessNode& src, data_flow::CodeNode& dst,
                                                const std::string& dst_conn,
                                                const std::vector<symbolic::Expression>& subset,
                                                const types::IType& base_type,
                                                const DebugInfo& debug_info = DebugInfo());
    data_flow::Memlet& add_computational_memlet(structured_control_flow::Block& block,
                                                data_flow::CodeNode& src, const std::string& src_conn,
                                                data_flow::AccessNode& dst,
                                                const std::vector<symbolic::Expression>& subset,
                                                const types::IType& base_type,
                                                const DebugInfo& debug_info = DebugInfo());
    // Into and out of a tasklet the base type is the container's (a constant's own type): what the subset
    // selects of it must be a scalar, else InvalidKRELException "Computational memlet must have a scalar
    // type"; a missing container fails as Function::type does. Nothing is added then.
    data_flow::Memlet& add_computational_memlet(structured_control_flow::Block& block,
                                                data_flow::AccessNode& src, data_flow::Tasklet& dst,
                                                const std::string& dst_conn,
                                                const std::vector<symbolic::Expression>& subset,
                                                const DebugInfo& debug_info = DebugInfo());
    data_flow::Memlet& add_computational_memlet(structured_control_flow::Block& block,
                                                data_flow::Tasklet& src, const std::string& src_conn,
                                                data_flow::AccessNode& dst,
                                                const std::vector<symbolic::Expression>& subset,
                                                const DebugInfo& debug_info = DebugInfo());
    // The destination pointer takes the address of what the subset selects ("void" to "ref").
    data_flow::Memlet& add_reference_memlet(structured_control_flow::Block& block, data_flow::AccessNode& src,
                                            data_flow::AccessNode& dst,
                                            const std::vector<symbolic::Expression>& subset,
                                            const types::IType& base_type,
                                            const DebugInfo& debug_info = DebugInfo());
    // A load through the source pointer (derefs_src) or a store through the destination pointer; the
    // subset is [0].
    data_flow::Memlet& add_dereference_memlet(structured_control_flow::Block& block,
                                              data_flow::AccessNode& src, data_flow::AccessNode& dst,
                                              bool derefs_src, const types::IType& base_type,
                                              const DebugInfo& debug_info = DebugInfo());

    // Removal. A node must have lost all its memlets first: InvalidKRELException otherwise.
    void remove_memlet(structured_control_flow::Block& block, const data_flow::Memlet& memlet);
    void remove_node(structured_control_flow::Block& block, const data_flow::DataFlowNode& node);

    // Removes the writers of the node and, transitively, every node left without use, as the nodes'
    // edge-removal verdicts allow; returns the number of nodes removed. A node that still has readers
    // stays. When an access node that is to go still has readers the call fails with std::runtime_error
    // "Not yet supported: RemoveNodeAfter with more than 1 edge: #<id>" and the graph stays as it was.
    std::size_t clear_node(structured_control_flow::Block& block, const data_flow::DataFlowNode& node);
    // The same with the set of nodes that are to go even though they have side effects.
    std::size_t clear_node(structured_control_flow::Block& block, const data_flow::DataFlowNode& node,
                           const std::unordered_set<const data_flow::DataFlowNode*>& requested);
    // Removes one memlet as its destination allows: 1 when only the memlet went, what clear_node of the
    // destination removed plus 1 when the destination is to go too, 0 otherwise.
    std::size_t clear_ptr_borrow_edge(structured_control_flow::Block& block, const data_flow::Memlet& memlet);
    // Removes the code node, all its memlets and the neighbours left without any; no verdicts asked.
    void clear_code_node_legacy(structured_control_flow::Block& block, const data_flow::CodeNode& node);
    // Removes the producers of the access node and, upstream, whatever is left without memlets; the node
    // itself goes unless it has readers. InvalidKRELException before anything changes when a producer
    // would still feed other nodes.
    void clear_access_node_legacy(structured_control_flow::Block& block, const data_flow::AccessNode& node);

    // Afterwards each container has at most one sink access node in the block, written by all the
    // writers of the duplicates.
    void merge_sinks(structured_control_flow::Block& block);
    // Moves onto this node the reads of the code nodes it feeds and the writes of the library nodes that
    // write it, where they went through other access nodes of the same container (which stay).
    // InvalidKRELException "Parent of user graph must be a block!" outside a block.
    void merge_siblings(data_flow::AccessNode& node);
    // The memlet's source becomes a new constant node (removed when it is left without memlets); returns
    // the new memlet, whose base type is the constant's type.
    data_flow::Memlet& replace_memlet_src_with_constant(structured_control_flow::Block& block,
                                                        data_flow::Memlet& memlet, const std::string& data,
                                                        const types::IType& type);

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

    // Graph-level primitives of the data-flow operations, also used on scratch copies.
    struct ClearStep;
    template <class T, class... Args>
    T& add_node(data_flow::DataFlowGraph& graph, const DebugInfo& debug_info, Args&&... args);
    data_flow::Memlet& insert_memlet(data_flow::DataFlowGraph& graph, data_flow::DataFlowNode& src,
                                     const std::string& src_conn, data_flow::DataFlowNode& dst,
                                     const std::string& dst_conn,
                                     const std::vector<symbolic::Expression>& subset,
                                     const types::IType& base_type, const DebugInfo& debug_info);
    // A new memlet between src and dst with everything else of memlet, which goes.
    void reattach_memlet(data_flow::DataFlowGraph& graph, const data_flow::Memlet& memlet,
                         data_flow::DataFlowNode& src, data_flow::DataFlowNode& dst);
    static void erase_memlet(data_flow::DataFlowGraph& graph, const data_flow::Memlet& memlet);
    static void erase_node(data_flow::DataFlowGraph& graph, const data_flow::DataFlowNode& node);
    static std::size_t clear_node_walk(data_flow::DataFlowGraph& graph, data_flow::DataFlowNode& start,
                                       const std::unordered_set<const data_flow::DataFlowNode*>& requested,
                                       std::vector<ClearStep>* steps);
    structured_control_flow::Block& insert_block_internal(structured_control_flow::Sequence& parent,
                                                          int position, const data_flow::DataFlowGraph* graph,
                                                          const DebugInfo& debug_info);

    // ---- Structuring of a state machine ----
    using TransitionSet = std::unordered_set<const control_flow::InterstateEdge*>;
    using StateSet = std::unordered_set<const control_flow::State*>;

    void traverse(KREL& unstructured);
    // Turns the states from entry up to (not including) exit into nodes appended to target; exit null
    // runs until every path has ended.
    void structure_region(KREL& unstructured, structured_control_flow::Sequence& target,
                          const control_flow::State* entry, const control_flow::State* exit,
                          const TransitionSet& continues, const TransitionSet& breaks,
                          const KREL::StateMap& post_dominators, StateSet& visited, bool loop_body);
    // Structures the loop of the header into a While appended to target, within a region that ends at
    // region_exit; returns the state at which control goes on after the loop.
    const control_flow::State* structure_loop(KREL& unstructured, structured_control_flow::Sequence& target,
                                              const control_flow::State& header,
                                              const control_flow::State* region_exit,
                                              const TransitionSet& continues, const TransitionSet& breaks,
                                              const KREL::StateMap& post_dominators, const StateSet& visited);
    // The states of the loop that the back edge from latch to header closes.
    StateSet determine_loop_nodes(const KREL& unstructured, const control_flow::State& latch,
                                  const control_flow::State& header) const;
    // Appends Continue for a back edge and Break for a transition out of the loop, and then answers true;
    // false for any other transition. Either jump needs a While under construction.
    bool add_jump(structured_control_flow::Sequence& target, const control_flow::InterstateEdge& edge,
                  const TransitionSet& continues, const TransitionSet& breaks);
    // A block with a copy of the state's graph, when it has nodes.
    void add_state_block(structured_control_flow::Sequence& target, const control_flow::State& state);

    bool owned_;
    StructuredKREL* subject_;
    // The innermost While whose body the structuring is building: Continue and Break need one.
    structured_control_flow::While* current_while_ = nullptr;
};

// True when a equals b or lies on b's chain of immediate post-dominators. std::out_of_range when b or
// a state of the chain has no entry in the map.
bool post_dominates(const control_flow::State* a, const control_flow::State* b,
                    const KREL::StateMap& post_dominators);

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
    (check_argument_names(args), ...);
    constexpr std::size_t ids = std::is_base_of_v<structured_control_flow::StructuredLoop, Node> ||
                                        std::is_same_v<Node, structured_control_flow::While>
                                    ? 2
                                    : 1;
    return place(
        parent, position,
        std::make_unique<Node>(new_element_id_batch(ids), debug_info, &parent, std::forward<Args>(args)...));
}

template <class T, class... Args>
T& StructuredKRELBuilder::add_library_node(structured_control_flow::Block& block, const DebugInfo& debug_info,
                                           Args&&... args) {
    static_assert(std::is_base_of_v<data_flow::LibraryNode, T>, "add_library_node makes library nodes");
    return add_node<T>(block.dataflow(), debug_info, std::forward<Args>(args)...);
}

template <class T, class... Args>
T& StructuredKRELBuilder::add_node(data_flow::DataFlowGraph& graph, const DebugInfo& debug_info,
                                   Args&&... args) {
    const std::size_t counter = function().element_counter();
    const graph::Vertex vertex = boost::add_vertex(graph.graph_);
    std::unique_ptr<T> node;
    try {
        node = std::make_unique<T>(new_element_id(), debug_info, vertex, graph, std::forward<Args>(args)...);
        if constexpr (std::is_base_of_v<data_flow::CodeNode, T>) {
            check_connector_names(*node);
        }
    } catch (...) {
        // A node that is refused leaves neither a vertex without a node nor a used id behind.
        node.reset();
        boost::remove_vertex(vertex, graph.graph_);
        set_element_counter(counter);
        throw;
    }
    T& result = *node;
    graph.nodes_.emplace(vertex, std::move(node));
    return result;
}

}  // namespace krel::builder
