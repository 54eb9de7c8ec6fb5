// Moves small blocks out of the construct that holds them when they do not depend on it: a move (one
// memlet into "deref"), a view (one memlet into "ref") or a single memory or transfer library node with
// its access nodes. The first block of a map body goes in front of the map, the last block of a
// sequential map's body (library blocks only) behind it; the first block that every branch of a complete
// if/else starts with goes in front of it, the last library block they all end with behind it. The walk
// meets the construct again after a block was put in front of it, so hoisting repeats until nothing more
// qualifies. Runs as VisitorPass<BlockHoisting>, named "BlockHoisting".
//
// The block's shape and the loop variable are not enough to leave a map: a block is hoisted only when
// nothing else in the body writes what it reads or writes (containers and the symbols of its subsets and
// node), it does not feed itself, and, for the back, the rest of the body reads nothing it writes. A
// block leaves a map only when the map provably runs at least once, or, for a move or view, when what it
// writes is used nowhere outside the map. Out of an if/else, a block must not write what the conditions
// read, and a branch's device buffer is renamed to the first branch's only when nothing outside that
// branch uses it.
#pragma once

#include <set>
#include <string>
#include <unordered_map>

#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/library_node.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/visitor/structured_krel_visitor.h"
#include "krel/library_nodes/offloading/data_offloading_node.h"
#include "krel/symbolic/symbolic.h"

namespace krel::passes {

class BlockHoisting : public visitor::NonStoppingStructuredKRELVisitor {
public:
    BlockHoisting(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager);

    // Front then back; true when either moved a block.
    bool accept(structured_control_flow::IfElse& node) override;
    bool accept(structured_control_flow::Map& map) override;
    using visitor::NonStoppingStructuredKRELVisitor::accept;

    // Alloca, memcpy, memmove, memset and every data-offloading node.
    virtual bool is_libnode_allowed(structured_control_flow::Sequence& scope, data_flow::DataFlowGraph& graph,
                                    data_flow::LibraryNode* node);
    // The same library block: equal memlets and node, or two offloading nodes that may differ in their
    // device buffers.
    virtual bool equal_libnodes(structured_control_flow::Block& first,
                                structured_control_flow::Block& second);
    // Each returns whether it hoisted; false, with nothing changed, when a device buffer cannot be renamed.
    virtual bool if_else_extract_invariant_libnode_front(structured_control_flow::Sequence& parent,
                                                         structured_control_flow::IfElse& node);
    virtual bool if_else_extract_invariant_libnode_back(structured_control_flow::Sequence& parent,
                                                        structured_control_flow::IfElse& node);

    // ---- Shapes and invariance; a null indvar skips the loop-variable tests ----
    static bool is_move_block(const data_flow::DataFlowGraph& graph);
    static bool is_view_block(const data_flow::DataFlowGraph& graph);
    // One library node, no tasklet, one access node per connector; the node itself is not judged.
    static bool has_library_block_shape(const data_flow::DataFlowGraph& graph);
    bool is_invariant_move(structured_control_flow::Sequence& scope, data_flow::DataFlowGraph& graph,
                           const symbolic::Symbol& indvar);
    bool is_invariant_view(structured_control_flow::Sequence& scope, data_flow::DataFlowGraph& graph,
                           const symbolic::Symbol& indvar);
    bool is_invariant_libnode(structured_control_flow::Sequence& scope, data_flow::DataFlowGraph& graph,
                              const symbolic::Symbol& indvar);

    // ---- Maps ----
    bool map_invariant_move(structured_control_flow::Sequence& parent, structured_control_flow::Map& map,
                            structured_control_flow::Block& block);
    bool map_invariant_view(structured_control_flow::Sequence& parent, structured_control_flow::Map& map,
                            structured_control_flow::Block& block);
    bool map_invariant_libnode_front(structured_control_flow::Sequence& parent,
                                     structured_control_flow::Map& map,
                                     structured_control_flow::Block& block);
    bool map_invariant_libnode_back(structured_control_flow::Sequence& parent,
                                    structured_control_flow::Map& map, structured_control_flow::Block& block);
    bool map_invariant_front(structured_control_flow::Sequence& parent, structured_control_flow::Map& map);
    bool map_invariant_back(structured_control_flow::Sequence& parent, structured_control_flow::Map& map);

    // ---- If/else ----
    bool if_else_invariant_front(structured_control_flow::Sequence& parent,
                                 structured_control_flow::IfElse& node);
    bool if_else_invariant_back(structured_control_flow::Sequence& parent,
                                structured_control_flow::IfElse& node);
    bool equal_moves(structured_control_flow::Block& first, structured_control_flow::Block& second);
    bool equal_views(structured_control_flow::Block& first, structured_control_flow::Block& second);
    bool equal_lib_blocks(structured_control_flow::Block& first, structured_control_flow::Block& second);
    bool equal_libnodes(data_flow::LibraryNode* first, data_flow::LibraryNode* second);
    bool equal_offloading_nodes(structured_control_flow::Block& first,
                                offloading::DataOffloadingNode* off_first,
                                structured_control_flow::Block& second,
                                offloading::DataOffloadingNode* off_second);
    void if_else_extract_invariant_front(structured_control_flow::Sequence& parent,
                                         structured_control_flow::IfElse& node);
    void if_else_extract_invariant_back(structured_control_flow::Sequence& parent,
                                        structured_control_flow::IfElse& node);

private:
    // The node's index in the parent sequence.
    std::size_t position_of(structured_control_flow::Sequence& parent,
                            const structured_control_flow::ControlFlowNode& node);
    // Whether the block may leave the map at the front or the back: the mends over the shape tests.
    bool independent_of_map(structured_control_flow::Map& map, structured_control_flow::Block& block,
                            bool back);
    bool runs_at_least_once(structured_control_flow::Map& map);
    // The block writes nothing that a case condition reads.
    static bool keeps_conditions(const Function& function, const structured_control_flow::IfElse& node,
                                 const structured_control_flow::Block& block);
    // Renames each further case's device buffer to the first case's, front (first blocks) or back (last
    // blocks); false, with nothing renamed, when some renaming would not be sound.
    bool unify_device_buffers(structured_control_flow::IfElse& node, bool front);

    // Per sequence, where the walk last found a construct; a cache of positions, nothing the IR depends on.
    std::unordered_map<const structured_control_flow::Sequence*, std::size_t> cursors_;
};

}  // namespace krel::passes
