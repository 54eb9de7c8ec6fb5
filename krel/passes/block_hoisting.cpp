/*
 * Moves blocks that do the same work in each iteration of a map, or in each case of an if/else,
 * out into the enclosing sequence. Both accept methods try the front of the body or branches, then
 * the back. Shape tests sort a block into pointer move, view or single library node. For a map,
 * independent_of_map then compares what the block reads and writes with the rest of the body; for
 * an if/else, the blocks of the other cases are compared with that of case 0. The tree changes
 * only once these tests have passed, with positions taken from the shared cursors_.
 */
#include "krel/passes/block_hoisting.h"

#include <cstddef>
#include <map>
#include <vector>

#include "krel/analysis/control_flow_children.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/constant_node.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/data_flow/pointer_access_meta.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/function.h"
#include "krel/ir/structured/return.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/type.h"
#include "krel/library_nodes/stdlib/allocation_nodes.h"
#include "krel/library_nodes/stdlib/memory_nodes.h"
#include "krel/passes/structural_walk.h"
#include "krel/passes/symbolic_facts.h"

namespace krel::passes {

namespace scf = structured_control_flow;

namespace block_hoisting_detail {

using Names = std::set<std::string>;

// An access node that names a container; constants name none.
const data_flow::AccessNode* container_node(const data_flow::DataFlowNode& node) {
    // A constant node also passes the cast to AccessNode, so it has to be ruled out separately.
    const auto* access = dynamic_cast<const data_flow::AccessNode*>(&node);
    if (access == nullptr || dynamic_cast<const data_flow::ConstantNode*>(access) != nullptr) {
        return nullptr;
    }
    return access;
}

// A null expression adds nothing, so callers can hand over a bound or condition without testing
// it.
void add_atoms(const symbolic::Expression& expression, Names& names) {
    if (expression.is_null()) {
        return;
    }
    for (const symbolic::Symbol& atom : symbolic::atoms(expression)) {
        names.insert(atom->get_name());
    }
}

// Whether the library node may write, or may read, through the pointer the memlet passes; a pointer
// whose use is not described may do both.
bool may_write_through(const data_flow::LibraryNode& node, const data_flow::Memlet& memlet) {
    const data_flow::PointerAccessMetaHandle access = node.pointer_access_type(memlet);
    return access == nullptr || access->may_contain_writes();
}
bool may_read_through(const data_flow::LibraryNode& node, const data_flow::Memlet& memlet) {
    const data_flow::PointerAccessMetaHandle access = node.pointer_access_type(memlet);
    return access == nullptr || access->may_contain_reads();
}

// Everything a subtree names, and what it may change, on two levels: the value of a container (a
// scalar, a symbol, where a pointer points) and the memory behind it (the elements of a pointer or an
// array). A library node may write behind every pointer it is given unless its metadata says otherwise;
// with `count_escapes`, memory whose address is taken into another pointer counts as written, since it
// may be written through that pointer.
struct Traffic {
    // Each name mentioned goes into names, whether read, written or used in an index. For a
    // pointer p, setting p to another address is a value write of p, while storing to p[0] is a
    // content write of p.
    Names names;
    Names value_writes;
    Names content_writes;
    Names content_reads;
};

// Only adds to traffic and never clears it, so one Traffic can gather the graphs of a whole
// subtree.
void add_graph_traffic(const data_flow::DataFlowGraph& graph, bool count_escapes, Traffic& traffic) {
    for (const data_flow::DataFlowNode& node : graph.nodes()) {
        if (const data_flow::AccessNode* access = container_node(node)) {
            traffic.names.insert(access->data());
        } else if (const auto* library = dynamic_cast<const data_flow::LibraryNode*>(&node)) {
            // Symbols held by the library node itself, such as those of an allocation size, need
            // not appear in a memlet, so they are asked for here.
            for (const symbolic::Symbol& symbol : library->symbols()) {
                traffic.names.insert(symbol->get_name());
            }
        }
    }
    for (const data_flow::Memlet& memlet : graph.edges()) {
        for (const symbolic::Expression& index : memlet.subset()) {
            add_atoms(index, traffic.names);
        }
        if (const data_flow::AccessNode* target = container_node(memlet.dst())) {
            if (memlet.is_dst_write()) {
                traffic.value_writes.insert(target->data());
            }
            if (memlet.is_dst_pointed_to_write()) {
                traffic.content_writes.insert(target->data());
            }
        }
        // From here on only memlets that leave a container matter; tasklets, library nodes and
        // constants as sources have no name to record.
        const data_flow::AccessNode* source = container_node(memlet.src());
        if (source == nullptr) {
            continue;
        }
        if (memlet.is_src_pointed_to_read()) {
            traffic.content_reads.insert(source->data());
        }
        if (memlet.type() == data_flow::MemletType::Reference) {
            // After p = &a[i], a store through p changes a without naming it. Counting a as
            // written where its address is taken is what makes such a store visible.
            if (count_escapes) {
                traffic.content_writes.insert(source->data());
            }
        } else if (const auto* library = dynamic_cast<const data_flow::LibraryNode*>(&memlet.dst())) {
            if (may_write_through(*library, memlet)) {
                traffic.content_writes.insert(source->data());
            }
            if (may_read_through(*library, memlet)) {
                traffic.content_reads.insert(source->data());
            }
        }
    }
}

// Walks the subtree in depth. The node skip is recognised by address and left out with everything
// beneath it; a null skip leaves out nothing.
void add_traffic(const scf::ControlFlowNode& node, const scf::ControlFlowNode* skip, Traffic& traffic) {
    if (&node == skip) {
        return;
    }
    switch (node.element_type()) {
    case ElementType_Block:
        add_graph_traffic(static_cast<const scf::Block&>(node).dataflow(), true, traffic);
        return;
    case ElementType_AssignmentBlock:
        // For i = j + 1, the name i goes into names and value_writes, and j into names only.
        for (const auto& [symbol, value] : static_cast<const scf::AssignmentBlock&>(node).assignments()) {
            traffic.names.insert(symbol->get_name());
            traffic.value_writes.insert(symbol->get_name());
            add_atoms(value, traffic.names);
        }
        return;
    case ElementType_Return:
        // The returned container counts as used, so a result set inside a map and returned after
        // it is seen as needed outside.
        traffic.names.insert(static_cast<const scf::Return&>(node).data());
        return;
    case ElementType_For:
    case ElementType_Map:
    case ElementType_Reduce: {
        // The loop itself writes its variable and reads its bounds, which no block inside shows.
        // The break, unlike the return of the leaf cases above, leads on to the walk over the
        // children.
        const auto& loop = static_cast<const scf::StructuredLoop&>(node);
        traffic.names.insert(loop.indvar()->get_name());
        traffic.value_writes.insert(loop.indvar()->get_name());
        add_atoms(loop.init(), traffic.names);
        add_atoms(loop.update(), traffic.names);
        add_atoms(loop.condition(), traffic.names);
        break;
    }
    case ElementType_IfElse: {
        const auto& branch = static_cast<const scf::IfElse&>(node);
        // The conditions belong to the if/else and appear in none of its blocks, so they are added
        // before the branches are walked.
        for (std::size_t k = 0; k < branch.size(); ++k) {
            add_atoms(branch.at(k).second, traffic.names);
        }
        break;
    }
    default:
        break;
    }
    // The cast only satisfies the parameter type of for_each_child; the walk changes nothing but
    // traffic.
    analysis::for_each_child(const_cast<scf::ControlFlowNode&>(node),
                             [&](scf::ControlFlowNode& child) { add_traffic(child, skip, traffic); });
}

// What the block to hoist depends on and changes, and whether it feeds itself: a container it writes
// that it also reads through another memlet (a pointer advanced from itself, a copy within one buffer),
// so that running it twice differs from running it once.
struct BlockTraffic {
    // Reads are split like writes because different changes disturb them: a pointer set elsewhere
    // spoils value_reads, a store to the memory behind it spoils content_reads.
    Traffic writes;
    Names value_reads;
    Names content_reads;
    bool feeds_itself = false;
};

BlockTraffic block_traffic(const Function& function, const scf::Block& block) {
    const data_flow::DataFlowGraph& graph = block.dataflow();
    BlockTraffic result;
    // Escapes are not counted for the block itself: taking an address does not change the memory,
    // and a view would otherwise look like a writer of its source.
    add_graph_traffic(graph, false, result.writes);
    // The memlets are kept and not just their names, since the test at the end has to know whether
    // a read and a write are one and the same memlet.
    std::map<std::string, std::vector<const data_flow::Memlet*>> read_at, written_at;
    for (const data_flow::Memlet& memlet : graph.edges()) {
        for (const symbolic::Expression& index : memlet.subset()) {
            add_atoms(index, result.value_reads);
        }
        if (const data_flow::AccessNode* target = container_node(memlet.dst())) {
            written_at[target->data()].push_back(&memlet);
        }
        const data_flow::AccessNode* source = container_node(memlet.src());
        if (source == nullptr) {
            continue;
        }
        const std::string& name = source->data();
        read_at[name].push_back(&memlet);
        const auto* library = dynamic_cast<const data_flow::LibraryNode*>(&memlet.dst());
        if (library != nullptr) {
            // The pointer itself, and what lies behind it as far as the node may read it.
            result.value_reads.insert(name);
            if (may_read_through(*library, memlet)) {
                result.content_reads.insert(name);
            }
            // A library node can write through a pointer it receives as an input. Such an incoming
            // memlet then stands in both maps.
            if (may_write_through(*library, memlet)) {
                written_at[name].push_back(&memlet);
            }
        } else if (memlet.type() == data_flow::MemletType::Reference) {
            // The address of an array's element is fixed; a pointer's depends on where it points.
            if (function.exists(name) && function.type(name).type_id() == types::TypeID::Pointer) {
                result.value_reads.insert(name);
            }
        } else {
            // Any other memlet reads the container's value, and when it also reads through the
            // pointer, the memory behind it as well.
            result.value_reads.insert(name);
            if (memlet.is_src_pointed_to_read()) {
                result.content_reads.insert(name);
            }
        }
    }
    for (const data_flow::DataFlowNode& node : graph.nodes()) {
        if (const auto* library = dynamic_cast<const data_flow::LibraryNode*>(&node)) {
            for (const symbolic::Symbol& symbol : library->symbols()) {
                result.value_reads.insert(symbol->get_name());
            }
        }
    }
    for (const auto& [name, writers] : written_at) {
        const auto readers = read_at.find(name);
        if (readers == read_at.end()) {
            continue;
        }
        // For p = &p[1] the single memlet is in both lists and ends at a container, so the block
        // feeds itself. A copy from one part of a buffer to another uses two memlets of the same
        // name and counts as well.
        for (const data_flow::Memlet* writer : writers) {
            for (const data_flow::Memlet* reader : readers->second) {
                // A pointer that a library node reads and writes through is one use; a move or view from
                // a container into itself is not.
                const bool same_pointer = writer == reader && container_node(writer->dst()) == nullptr;
                // One such pair is enough: once raised, the flag stays raised whatever later pairs
                // show.
                result.feeds_itself = result.feeds_itself || !same_pointer;
            }
        }
    }
    return result;
}

bool intersects(const Names& first, const Names& second) {
    for (const std::string& name : first) {
        if (second.count(name) > 0) {
            return true;
        }
    }
    return false;
}

// What the memory behind a pointer holds, for telling apart pointers that cannot reach the same memory:
// the generated code is compiled with type-based aliasing, under which a store of one type does not
// change an object of another. Empty for a container that is no pointer; "*" for one that may point at
// anything (opaque, or bytes).
std::string pointee_key(const Function& function, const std::string& name) {
    // A name the function does not declare is handled like a non-pointer, and its type is never
    // asked for.
    if (!function.exists(name) || function.type(name).type_id() != types::TypeID::Pointer) {
        return "";
    }
    const auto& pointer = static_cast<const types::Pointer&>(function.type(name));
    if (!pointer.has_pointee_type()) {
        return "*";
    }
    const types::IType& pointee = pointer.pointee_type();
    const types::PrimitiveType element = pointee.primitive_type();
    // C and C++ let character types access any object, so type-based aliasing cannot keep a byte
    // pointer apart from the others.
    if (element == types::PrimitiveType::Int8 || element == types::PrimitiveType::UInt8) {
        return "*";
    }
    // Kind and element type of the pointee are joined as two numbers, so two keys are equal only
    // when both parts are.
    return std::to_string(static_cast<int>(pointee.type_id())) + ":" +
           std::to_string(static_cast<int>(element));
}

// Memory behind two names may be the same: the same container, or two pointers of overlapping pointee
// types, which nothing here tells apart (a pointer set to &res[0] outside a map reaches what the body
// writes as res).
bool may_overlap(const Function& function, const Names& first, const Names& second) {
    if (intersects(first, second)) {
        return true;
    }
    // If first holds an opaque pointer, any becomes true and every pointer in second overlaps. If
    // it holds just a pointer to float, second overlaps through another pointer to float or one
    // with key "*", but not through a pointer to int.
    std::set<std::string> keys;
    bool any = false;
    for (const std::string& name : first) {
        const std::string key = pointee_key(function, name);
        if (!key.empty()) {
            keys.insert(key);
            any = any || key == "*";
        }
    }
    // Without a pointer in first, only a shared name could have matched, and that was tested
    // above.
    if (keys.empty()) {
        return false;
    }
    for (const std::string& name : second) {
        const std::string key = pointee_key(function, name);
        if (!key.empty() && (any || key == "*" || keys.count(key) > 0)) {
            return true;
        }
    }
    return false;
}

// No index of the memlet's subset names the variable; any memlet is free of a null one.
bool free_of(const data_flow::Memlet& memlet, const symbolic::Symbol& indvar) {
    // The if/else methods pass a null symbol, as their branches have no loop variable to depend
    // on.
    if (indvar.is_null()) {
        return true;
    }
    for (const symbolic::Expression& index : memlet.subset()) {
        if (symbolic::uses(index, indvar)) {
            return false;
        }
    }
    return true;
}

bool is_plain_block(const scf::ControlFlowNode& node) {
    return node.element_type() == ElementType_Block;
}

// The only library node of a library-shaped graph.
data_flow::LibraryNode* only_library_node(data_flow::DataFlowGraph& graph) {
    // Null when there is no library node or more than one, so that callers can tell that the shape
    // does not hold.
    const auto nodes = graph.library_nodes();
    return nodes.size() == 1 ? *nodes.begin() : nullptr;
}

// The graph must have a memlet, as the first edge is read without a test. Callers make sure of it
// through is_move_block or is_view_block.
const data_flow::Memlet& only_memlet(const data_flow::DataFlowGraph& graph) {
    return *graph.edges().begin();
}

// The cast is not checked, so the node must be an access node.
const std::string& container_at(const data_flow::DataFlowNode& node) {
    return static_cast<const data_flow::AccessNode&>(node).data();
}

// A node that is no access node equals nothing, not even another of its kind.
bool same_container(const data_flow::DataFlowNode& first, const data_flow::DataFlowNode& second) {
    const auto* a = dynamic_cast<const data_flow::AccessNode*>(&first);
    const auto* b = dynamic_cast<const data_flow::AccessNode*>(&second);
    return a != nullptr && b != nullptr && data_flow::AccessNode::identicalBackingData(*a, *b);
}

// Whether anything outside `inside` names the container: the function's own walk with that subtree left
// out. Arguments and externals are used by the caller as well.
bool used_outside(const StructuredKREL& function, const scf::ControlFlowNode& inside,
                  const std::string& name) {
    if (!function.is_transient(name)) {
        return true;
    }
    // Each call walks the whole function apart from the one subtree. A name that occurs only in an
    // index or a condition counts as a use too.
    Traffic traffic;
    add_traffic(function.root(), &inside, traffic);
    return traffic.names.count(name) > 0;
}

}  // namespace block_hoisting_detail

namespace bh = block_hoisting_detail;

BlockHoisting::BlockHoisting(builder::StructuredKRELBuilder& builder,
                             analysis::AnalysisManager& analysis_manager)
    : visitor::NonStoppingStructuredKRELVisitor(builder, analysis_manager) {}

// ---- Shapes ----

bool BlockHoisting::is_move_block(const data_flow::DataFlowGraph& graph) {
    // Two nodes and one memlet leave one source and one destination, and the memlet's type alone
    // tells a move from a view. The counts must be tested first, because only_memlet needs an edge
    // to exist.
    return graph.nodes().size() == 2 && graph.edges().size() == 1 &&
           bh::only_memlet(graph).type() == data_flow::MemletType::Dereference_Src;
}

bool BlockHoisting::is_view_block(const data_flow::DataFlowGraph& graph) {
    return graph.nodes().size() == 2 && graph.edges().size() == 1 &&
           bh::only_memlet(graph).type() == data_flow::MemletType::Reference;
}

bool BlockHoisting::has_library_block_shape(const data_flow::DataFlowGraph& graph) {
    const auto libraries = graph.library_nodes();
    if (libraries.size() != 1 || !graph.tasklets().empty()) {
        return false;
    }
    // Each connector needs an access node of its own: a node with one input and two outputs must
    // come with three data nodes. A container node shared by two connectors makes the count too
    // small and the block is refused.
    const data_flow::LibraryNode& node = **libraries.begin();
    return graph.data_nodes().size() == node.inputs().size() + node.outputs().size();
}

bool BlockHoisting::is_libnode_allowed(scf::Sequence&, data_flow::DataFlowGraph&,
                                       data_flow::LibraryNode* node) {
    // Only these kinds may leave their place; a MallocNode, for one, is not among them. The
    // sequence and the graph play no part in the answer.
    return node != nullptr && (dynamic_cast<stdlib::AllocaNode*>(node) != nullptr ||
                               dynamic_cast<stdlib::MemcpyNode*>(node) != nullptr ||
                               dynamic_cast<stdlib::MemmoveNode*>(node) != nullptr ||
                               dynamic_cast<stdlib::MemsetNode*>(node) != nullptr ||
                               dynamic_cast<offloading::DataOffloadingNode*>(node) != nullptr);
}

// A move is judged as a view is: one whose subset names the loop variable stays.
bool BlockHoisting::is_invariant_move(scf::Sequence&, data_flow::DataFlowGraph& graph,
                                      const symbolic::Symbol& indvar) {
    return is_move_block(graph) && bh::free_of(bh::only_memlet(graph), indvar);
}

bool BlockHoisting::is_invariant_view(scf::Sequence&, data_flow::DataFlowGraph& graph,
                                      const symbolic::Symbol& indvar) {
    return is_view_block(graph) && bh::free_of(bh::only_memlet(graph), indvar);
}

bool BlockHoisting::is_invariant_libnode(scf::Sequence& scope, data_flow::DataFlowGraph& graph,
                                         const symbolic::Symbol& indvar) {
    if (!has_library_block_shape(graph)) {
        return false;
    }
    // The shape test has ensured that there is one library node and no tasklet, so this node is
    // all the block computes.
    data_flow::LibraryNode* node = bh::only_library_node(graph);
    if (!is_libnode_allowed(scope, graph, node)) {
        return false;
    }
    // Without a loop variable, shape and kind settle the question.
    if (indvar.is_null()) {
        return true;
    }
    // The variable can sit in the node itself, as in a byte count of n - i, or in an index on
    // either side of it. Either would make the work differ between iterations.
    if (node->symbols().count(indvar) > 0) {
        return false;
    }
    for (const data_flow::Memlet& memlet : graph.in_edges(*node)) {
        if (!bh::free_of(memlet, indvar)) {
            return false;
        }
    }
    for (const data_flow::Memlet& memlet : graph.out_edges(*node)) {
        if (!bh::free_of(memlet, indvar)) {
            return false;
        }
    }
    return true;
}

// The walk meets a sequence's children left to right, so the construct lies at or after the last one found
// in the same sequence: a forward look from there, where the sequence's own search would rescan every child
// whose remembered position a hoist in front of it has shifted.
std::size_t BlockHoisting::position_of(scf::Sequence& parent, const scf::ControlFlowNode& node) {
    // A sequence seen for the first time starts at 0. If a map was found at 3 and a hoist in front
    // of it pushed it to 4, the next lookup starts at 3 and finds it one step later.
    std::size_t& cursor = cursors_[&parent];
    for (std::size_t k = cursor; k < parent.size(); ++k) {
        if (&parent.at(k) == &node) {
            cursor = k;
            return k;
        }
    }
    // Reached when the node lies before the cursor: the full search finds it, and the cursor is
    // set back to that place.
    cursor = static_cast<std::size_t>(parent.index(node));
    return cursor;
}

// ---- Maps ----

bool BlockHoisting::runs_at_least_once(scf::Map& map) {
    const symbolic::Expression iterations = map.num_iterations();
    // An unknown iteration count proves nothing, so the map is taken as one that may not run.
    if (iterations.is_null()) {
        return false;
    }
    // A constant count is decided directly: 5 passes and 0 fails.
    if (symcore::is_a<symcore::Integer>(*iterations)) {
        return symbolic::is_true(symbolic::Ge(iterations, symbolic::one()));
    }
    // For a count such as n, what is known about n at the map has to prove 0 < n. Without such
    // facts the answer is false.
    const symbolic::Assumptions facts =
        facts_at(analysis_manager_, builder_.subject(), map, symbolic::atoms(iterations));
    return provably_holds(symbolic::Lt(symbolic::zero(), iterations), facts);
}

// Shared by all map hoists. With back set, the block is the last child of the body and goes behind
// the map; otherwise it is the first child and goes in front.
bool BlockHoisting::independent_of_map(scf::Map& map, scf::Block& block, bool back) {
    const bh::BlockTraffic own = bh::block_traffic(builder_.subject(), block);
    // A block with p = &p[1] moves p on in every iteration, while a hoisted copy would do so once.
    if (own.feeds_itself) {
        return false;
    }
    // The header runs before the hoisted block would: it must not read what the block writes.
    bh::Names header{map.indvar()->get_name()};
    // For a map that runs while i < n, the header holds i and n, so a block that sets n stays
    // inside.
    bh::add_atoms(map.init(), header);
    bh::add_atoms(map.update(), header);
    bh::add_atoms(map.condition(), header);
    if (bh::intersects(own.writes.value_writes, header)) {
        return false;
    }
    // Nothing else in the body may change what the block reads or writes, on either level.
    bh::Traffic rest;
    // The block is skipped so that it does not clash with its own accesses. The loop variable is
    // added by hand, because the walk starts at the body and never meets the map's own header.
    bh::add_traffic(map.root(), &block, rest);
    rest.value_writes.insert(map.indvar()->get_name());
    const Function& function = builder_.subject();
    // Values are compared by name. Memory goes through may_overlap, because two differently named
    // pointers can lead to the same place.
    if (bh::intersects(rest.value_writes, own.value_reads) ||
        bh::intersects(rest.value_writes, own.writes.value_writes) ||
        bh::may_overlap(function, rest.content_writes, own.content_reads) ||
        bh::may_overlap(function, rest.content_writes, own.writes.content_writes)) {
        return false;
    }
    // Even a read of the result in the body stops this move. In a body that reads t and then sets
    // it, the second iteration reads what the first one set, and that would be gone with the block
    // behind the map. There is also no exception for maps that may run zero times.
    if (back) {
        // Behind the map, the block's result is no longer there for the next iteration to read.
        return !bh::intersects(rest.names, own.writes.value_writes) &&
               !bh::intersects(rest.names, own.writes.content_writes) &&
               !bh::may_overlap(function, rest.content_reads, own.writes.content_writes) &&
               !has_jump_outside_loops(map.root(), true) && runs_at_least_once(map);
    }
    // When one iteration is certain, the block would have run in any case, so running it once
    // ahead of the map adds no new effect.
    if (runs_at_least_once(map)) {
        return true;
    }
    // A map that may run zero times: a move or view whose pointer nothing outside reads may still go.
    const data_flow::DataFlowGraph& graph = block.dataflow();
    // A library node such as a memset would change memory that a map with no iterations leaves
    // alone, so it needs the proof above.
    if (!is_move_block(graph) && !is_view_block(graph)) {
        return false;
    }
    return !bh::used_outside(builder_.subject(), map, bh::container_at(bh::only_memlet(graph).dst()));
}

bool BlockHoisting::map_invariant_move(scf::Sequence& parent, scf::Map& map, scf::Block& block) {
    if (!is_invariant_move(map.root(), block.dataflow(), map.indvar()) ||
        !independent_of_map(map, block, false)) {
        return false;
    }
    // The index 0 relies on the block being the first child of the body, which is how
    // map_invariant_front picks it. Inserting at the map's own position places the block directly
    // in front of the map.
    builder_.move_child(map.root(), 0, parent, position_of(parent, map));
    return true;
}

bool BlockHoisting::map_invariant_view(scf::Sequence& parent, scf::Map& map, scf::Block& block) {
    if (!is_invariant_view(map.root(), block.dataflow(), map.indvar()) ||
        !independent_of_map(map, block, false)) {
        return false;
    }
    builder_.move_child(map.root(), 0, parent, position_of(parent, map));
    return true;
}

bool BlockHoisting::map_invariant_libnode_front(scf::Sequence& parent, scf::Map& map, scf::Block& block) {
    // Library nodes leave only maps with the SEQUENTIAL schedule, while moves and views are
    // hoisted whatever the schedule. The cheap tests stand ahead of the walk over the body.
    if (map.schedule_type().value() != "SEQUENTIAL" ||
        !is_invariant_libnode(map.root(), block.dataflow(), map.indvar()) ||
        !independent_of_map(map, block, false)) {
        return false;
    }
    builder_.move_child(map.root(), 0, parent, position_of(parent, map));
    return true;
}

bool BlockHoisting::map_invariant_libnode_back(scf::Sequence& parent, scf::Map& map, scf::Block& block) {
    if (map.schedule_type().value() != "SEQUENTIAL" ||
        !is_invariant_libnode(map.root(), block.dataflow(), map.indvar()) ||
        !independent_of_map(map, block, true)) {
        return false;
    }
    // One past the map's position is the slot right behind it: with the map at 2, the block lands
    // at 3.
    builder_.move_child(map.root(), map.root().size() - 1, parent, position_of(parent, map) + 1);
    return true;
}

bool BlockHoisting::map_invariant_front(scf::Sequence& parent, scf::Map& map) {
    scf::Sequence& body = map.root();
    if (body.size() == 0 || !bh::is_plain_block(body.at(0))) {
        return false;
    }
    auto& block = static_cast<scf::Block&>(body.at(0));
    const data_flow::DataFlowGraph& graph = block.dataflow();
    // The shapes exclude each other, so a move or view that may not leave is not tried again as a
    // library block.
    if (is_move_block(graph)) {
        return map_invariant_move(parent, map, block);
    }
    if (is_view_block(graph)) {
        return map_invariant_view(parent, map, block);
    }
    return map_invariant_libnode_front(parent, map, block);
}

bool BlockHoisting::map_invariant_back(scf::Sequence& parent, scf::Map& map) {
    scf::Sequence& body = map.root();
    if (body.size() == 0 || !bh::is_plain_block(body.at(body.size() - 1))) {
        return false;
    }
    // Only library blocks leave at the back. A move or view in last place has no library node and
    // fails the shape test.
    return map_invariant_libnode_back(parent, map, static_cast<scf::Block&>(body.at(body.size() - 1)));
}

bool BlockHoisting::accept(scf::Map& map) {
    // Without an enclosing sequence there is no place to move a block to.
    auto* parent = dynamic_cast<scf::Sequence*>(map.get_parent());
    if (parent == nullptr) {
        return false;
    }
    // The two results are kept apart so that a success at the front does not skip the back. The
    // front goes first: if it takes the only block, the body is empty and the back returns false.
    const bool front = map_invariant_front(*parent, map);
    const bool back = map_invariant_back(*parent, map);
    return front || back;
}

// ---- If/else ----

bool BlockHoisting::keeps_conditions(const Function& function, const scf::IfElse& node,
                                     const scf::Block& block) {
    // The conditions are evaluated before any case runs. If one of them tests n > 0 and the block
    // sets n, running the block ahead of the if/else could select another case.
    bh::Names read;
    for (std::size_t k = 0; k < node.size(); ++k) {
        bh::add_atoms(node.at(k).second, read);
    }
    return !bh::intersects(bh::block_traffic(function, block).writes.value_writes, read);
}

bool BlockHoisting::accept(scf::IfElse& node) {
    // An undecidable disjunction counts as incomplete: no case might run.
    if (node.size() == 0 || !node.is_surely_complete()) {
        return false;
    }
    auto* parent = dynamic_cast<scf::Sequence*>(node.get_parent());
    if (parent == nullptr) {
        return false;
    }
    // As with maps, both ends are tried, and the back works on the branches as the front has left
    // them.
    const bool front = if_else_invariant_front(*parent, node);
    const bool back = if_else_invariant_back(*parent, node);
    return front || back;
}

bool BlockHoisting::if_else_invariant_front(scf::Sequence& parent, scf::IfElse& node) {
    std::vector<scf::Block*> firsts;
    for (std::size_t k = 0; k < node.size(); ++k) {
        scf::Sequence& branch = node.at(k).first;
        // One case without a leading plain block ends the attempt, since hoisting would add work
        // to a path that did not have it.
        if (branch.size() == 0 || !bh::is_plain_block(branch.at(0))) {
            return false;
        }
        firsts.push_back(&static_cast<scf::Block&>(branch.at(0)));
    }
    // Case 0 is the model: its block is the one that would be moved, so the others have to equal
    // it.
    scf::Block& b0 = *firsts.front();
    if (!keeps_conditions(builder_.subject(), node, b0)) {
        return false;
    }
    scf::Sequence& scope = node.at(0).first;
    // Comparison starts at case 1. An if/else with a single complete case therefore matches with
    // nothing to compare.
    const auto all_match = [&](auto&& same) {
        for (std::size_t k = 1; k < firsts.size(); ++k) {
            if (!same(*firsts[k])) {
                return false;
            }
        }
        return true;
    };
    if (is_invariant_move(scope, b0.dataflow(), symbolic::Symbol())) {
        // The shape of the other block is tested before the comparison, because equal_moves takes
        // the only memlet of each graph without checking.
        if (!all_match([&](scf::Block& bk) { return is_move_block(bk.dataflow()) && equal_moves(b0, bk); })) {
            return false;
        }
        if_else_extract_invariant_front(parent, node);
        return true;
    }
    if (is_invariant_view(scope, b0.dataflow(), symbolic::Symbol())) {
        if (!all_match([&](scf::Block& bk) { return is_view_block(bk.dataflow()) && equal_views(b0, bk); })) {
            return false;
        }
        if_else_extract_invariant_front(parent, node);
        return true;
    }
    if (is_invariant_libnode(scope, b0.dataflow(), symbolic::Symbol())) {
        if (!all_match([&](scf::Block& bk) {
                return is_invariant_libnode(node.at(0).first, bk.dataflow(), symbolic::Symbol()) &&
                       equal_libnodes(b0, bk);
            })) {
            return false;
        }
        // This can still return false when the cases use device buffers that cannot be made one;
        // the blocks then remain in their branches.
        return if_else_extract_invariant_libnode_front(parent, node);
    }
    return false;
}

bool BlockHoisting::if_else_invariant_back(scf::Sequence& parent, scf::IfElse& node) {
    std::vector<scf::Block*> lasts;
    for (std::size_t k = 0; k < node.size(); ++k) {
        scf::Sequence& branch = node.at(k).first;
        if (branch.size() == 0 || !bh::is_plain_block(branch.at(branch.size() - 1))) {
            return false;
        }
        // A branch with a single block offers that block here as well, provided the front has not
        // already taken it.
        lasts.push_back(&static_cast<scf::Block&>(branch.at(branch.size() - 1)));
    }
    scf::Block& b0 = *lasts.front();
    if (!keeps_conditions(builder_.subject(), node, b0) ||
        !is_invariant_libnode(node.at(0).first, b0.dataflow(), symbolic::Symbol())) {
        return false;
    }
    // All cases are compared before anything is moved, so a mismatch in the last one leaves the
    // earlier branches whole.
    for (std::size_t k = 1; k < lasts.size(); ++k) {
        if (!is_invariant_libnode(node.at(k).first, lasts[k]->dataflow(), symbolic::Symbol()) ||
            !equal_libnodes(b0, *lasts[k])) {
            return false;
        }
    }
    return if_else_extract_invariant_libnode_back(parent, node);
}

bool BlockHoisting::equal_views(scf::Block& first, scf::Block& second) {
    const data_flow::Memlet& m1 = bh::only_memlet(first.dataflow());
    const data_flow::Memlet& m2 = bh::only_memlet(second.dataflow());
    // Index and containers both count: p = &a[i] in one case and p = &a[i + 1] in another are
    // different views.
    return m1.type() == m2.type() && symbolic::all_eq(m1.subset(), m2.subset()) &&
           bh::same_container(m1.src(), m2.src()) && bh::same_container(m1.dst(), m2.dst());
}

bool BlockHoisting::equal_moves(scf::Block& first, scf::Block& second) {
    const data_flow::Memlet& m1 = bh::only_memlet(first.dataflow());
    const data_flow::Memlet& m2 = bh::only_memlet(second.dataflow());
    // A move must also agree on the connectors at both ends, which equal_views does not look at.
    return equal_views(first, second) && m1.src_conn() == m2.src_conn() && m1.dst_conn() == m2.dst_conn();
}

bool BlockHoisting::equal_lib_blocks(scf::Block& first, scf::Block& second) {
    data_flow::DataFlowGraph& g1 = first.dataflow();
    data_flow::DataFlowGraph& g2 = second.dataflow();
    data_flow::LibraryNode* lib_a = bh::only_library_node(g1);
    data_flow::LibraryNode* lib_b = bh::only_library_node(g2);
    if (lib_a == nullptr || lib_b == nullptr) {
        return false;
    }
    // Memlets by connector, the first one found counting; `far` picks the access node at the other end.
    using Index = std::map<std::string, const data_flow::Memlet*>;
    // Looking up by connector name makes the order of the edges irrelevant. Equal sizes together
    // with a partner for each connector of a mean that both sides have the same connectors.
    const auto same_memlets = [](const Index& a, const Index& b, bool incoming) {
        if (a.size() != b.size()) {
            return false;
        }
        for (const auto& [connector, ma] : a) {
            const auto found = b.find(connector);
            if (found == b.end()) {
                return false;
            }
            const data_flow::Memlet& mb = *found->second;
            if (ma->type() != mb.type() || !symbolic::all_eq(ma->subset(), mb.subset()) ||
                !(incoming ? bh::same_container(ma->src(), mb.src())
                           : bh::same_container(ma->dst(), mb.dst()))) {
                return false;
            }
        }
        return true;
    };
    Index in_a, in_b, out_a, out_b;
    for (const data_flow::Memlet& memlet : g1.in_edges(*lib_a)) {
        in_a.emplace(memlet.dst_conn(), &memlet);
    }
    for (const data_flow::Memlet& memlet : g2.in_edges(*lib_b)) {
        in_b.emplace(memlet.dst_conn(), &memlet);
    }
    for (const data_flow::Memlet& memlet : g1.out_edges(*lib_a)) {
        out_a.emplace(memlet.src_conn(), &memlet);
    }
    for (const data_flow::Memlet& memlet : g2.out_edges(*lib_b)) {
        out_b.emplace(memlet.src_conn(), &memlet);
    }
    // Equal memlets do not settle it, since sizes, counts and fill values live in the nodes: two
    // memsets on one buffer with the values 0 and 1 are different.
    return same_memlets(in_a, in_b, true) && same_memlets(out_a, out_b, false) &&
           equal_libnodes(lib_a, lib_b);
}

bool BlockHoisting::equal_libnodes(data_flow::LibraryNode* first, data_flow::LibraryNode* second) {
    if (first == nullptr || second == nullptr) {
        return false;
    }
    // Only the parameters of the nodes are compared here; the containers are the business of
    // equal_lib_blocks. Two nodes of different classes fail at the second cast.
    if (const auto* a = dynamic_cast<const stdlib::AllocaNode*>(first)) {
        const auto* b = dynamic_cast<const stdlib::AllocaNode*>(second);
        return b != nullptr && symbolic::eq(a->size(), b->size());
    }
    if (const auto* a = dynamic_cast<const stdlib::MemcpyNode*>(first)) {
        const auto* b = dynamic_cast<const stdlib::MemcpyNode*>(second);
        return b != nullptr && symbolic::eq(a->count(), b->count());
    }
    if (const auto* a = dynamic_cast<const stdlib::MemmoveNode*>(first)) {
        const auto* b = dynamic_cast<const stdlib::MemmoveNode*>(second);
        return b != nullptr && symbolic::eq(a->count(), b->count());
    }
    if (const auto* a = dynamic_cast<const stdlib::MemsetNode*>(first)) {
        const auto* b = dynamic_cast<const stdlib::MemsetNode*>(second);
        return b != nullptr && symbolic::eq(a->value(), b->value()) && symbolic::eq(a->num(), b->num());
    }
    // A kind not listed above is never equal by this function. Offloading nodes are compared by
    // equal_offloading_nodes instead.
    return false;
}

bool BlockHoisting::equal_libnodes(scf::Block& first, scf::Block& second) {
    // The strict comparison asks for the same containers throughout. Offloading nodes get a second
    // chance that tolerates different device buffers, because unify_device_buffers can make them
    // one before the move.
    if (equal_lib_blocks(first, second)) {
        return true;
    }
    auto* off_a = dynamic_cast<offloading::DataOffloadingNode*>(bh::only_library_node(first.dataflow()));
    auto* off_b = dynamic_cast<offloading::DataOffloadingNode*>(bh::only_library_node(second.dataflow()));
    return off_a != nullptr && off_b != nullptr && equal_offloading_nodes(first, off_a, second, off_b);
}

bool BlockHoisting::equal_offloading_nodes(scf::Block& first, offloading::DataOffloadingNode* off_a,
                                           scf::Block& second, offloading::DataOffloadingNode* off_b) {
    const data_flow::DataFlowGraph& g1 = first.dataflow();
    const data_flow::DataFlowGraph& g2 = second.dataflow();
    if (!off_a->equal_with(*off_b) || g1.in_degree(*off_a) != g2.in_degree(*off_b) ||
        g1.out_degree(*off_a) != g2.out_degree(*off_b)) {
        return false;
    }
    // equal_with makes the connector lists alike, so the k-th connectors correspond.
    if (off_a->inputs().size() != off_b->inputs().size() ||
        off_a->outputs().size() != off_b->outputs().size()) {
        return false;
    }
    for (std::size_t k = 0; k < off_a->inputs().size(); ++k) {
        const data_flow::Memlet* ma = g1.in_edge_for_connector(*off_a, off_a->input(k));
        const data_flow::Memlet* mb = g2.in_edge_for_connector(*off_b, off_b->input(k));
        // A connector without a memlet on either side makes the blocks unequal, even if it is
        // missing on both.
        if (ma == nullptr || mb == nullptr || ma->type() != mb->type() ||
            !symbolic::all_eq(ma->subset(), mb->subset())) {
            return false;
        }
        // The host side must name the same container in both cases, as nothing renames it later.
        if (static_cast<int>(k) == off_a->host_ptr_input_idx() && !bh::same_container(ma->src(), mb->src())) {
            return false;
        }
    }
    for (std::size_t k = 0; k < off_a->outputs().size(); ++k) {
        const auto la = g1.out_edges_for_connector(*off_a, off_a->output(k));
        const auto lb = g2.out_edges_for_connector(*off_b, off_b->output(k));
        if (la.size() != lb.size()) {
            return false;
        }
        // The memlets of a connector are paired by position, so the same ones in another order
        // count as different and the blocks stay.
        for (std::size_t m = 0; m < la.size(); ++m) {
            if (la[m]->type() != lb[m]->type() || !symbolic::all_eq(la[m]->subset(), lb[m]->subset())) {
                return false;
            }
        }
    }
    return true;
}

void BlockHoisting::if_else_extract_invariant_front(scf::Sequence& parent, scf::IfElse& node) {
    // The block of case 0 is the copy that survives, placed right in front of the if/else. Nothing
    // is tested here: callers must have shown that each case starts with an equal block.
    builder_.move_child(node.at(0).first, 0, parent, position_of(parent, node));
    for (std::size_t k = 1; k < node.size(); ++k) {
        builder_.remove_child(node.at(k).first, 0);
    }
}

void BlockHoisting::if_else_extract_invariant_back(scf::Sequence& parent, scf::IfElse& node) {
    scf::Sequence& first = node.at(0).first;
    // The last index is taken from each branch separately, since the branches may differ in
    // length.
    builder_.move_child(first, first.size() - 1, parent, position_of(parent, node) + 1);
    for (std::size_t k = 1; k < node.size(); ++k) {
        scf::Sequence& branch = node.at(k).first;
        builder_.remove_child(branch, branch.size() - 1);
    }
}

// Makes all cases use the device buffer of case 0, as only that case's block survives the hoist.
// The flag front tells whether the blocks are the first or the last of their branches. When it
// returns false, no branch has been changed.
bool BlockHoisting::unify_device_buffers(scf::IfElse& node, bool front) {
    const auto block_of = [&](std::size_t k) -> scf::Block& {
        scf::Sequence& branch = node.at(k).first;
        return static_cast<scf::Block&>(branch.at(front ? 0 : branch.size() - 1));
    };
    const auto offloading_of = [&](std::size_t k) {
        return dynamic_cast<offloading::DataOffloadingNode*>(bh::only_library_node(block_of(k).dataflow()));
    };
    offloading::DataOffloadingNode* off_0 = offloading_of(0);
    // Other library nodes have already been found to use the same containers, so there is nothing
    // to rename.
    if (off_0 == nullptr) {
        return true;
    }
    // The device buffer of case k: at the source of its device input, or else at the destination of the
    // first memlet leaving its device output; empty when the node has no memlet there.
    const bool from_input = off_0->dev_ptr_input_idx() >= 0;
    // Case 0 decides for all cases which side is looked at. With no device pointer on either side,
    // no buffer needs a new name.
    if (!from_input && off_0->dev_ptr_output_idx() < 0) {
        return true;
    }
    const auto device_buffer = [&](std::size_t k) -> std::string {
        const data_flow::DataFlowGraph& graph = block_of(k).dataflow();
        // The pointer is used without a test because callers have compared each case with case 0,
        // and a node that is no offloading node would not have equalled one that is.
        offloading::DataOffloadingNode* off = offloading_of(k);
        if (from_input) {
            const data_flow::Memlet* memlet = graph.in_edge_for_connector(*off, off->dev_in_conn());
            return memlet == nullptr ? std::string() : bh::container_at(memlet->src());
        }
        const auto leaving = graph.out_edges_for_connector(*off, off->dev_out_conn());
        return leaving.empty() ? std::string() : bh::container_at(leaving.front()->dst());
    };
    const std::string d_0 = device_buffer(0);
    std::vector<std::pair<std::size_t, std::string>> renames;
    for (std::size_t k = 1; k < node.size(); ++k) {
        const std::string d_k = device_buffer(k);
        // A node without a memlet at its device pointer leaves its branch as it is.
        if (d_0.empty() || d_k.empty() || d_k == d_0) {
            continue;
        }
        // After the if/else d_k would no longer receive the transfer, and d_0 already used in the branch
        // would merge two buffers.
        scf::Sequence& branch = node.at(k).first;
        if (bh::used_outside(builder_.subject(), branch, d_k)) {
            return false;
        }
        // The whole branch is searched, including the transfer block itself, for any mention of
        // the buffer of case 0.
        bh::Traffic inside;
        bh::add_traffic(branch, nullptr, inside);
        if (inside.names.count(d_0) > 0) {
            return false;
        }
        // Renames are only noted here and carried out after the loop, so a refusal at case 2
        // leaves case 1 as it was.
        renames.emplace_back(k, d_k);
    }
    for (const auto& [k, d_k] : renames) {
        // The rename covers the whole branch and not just the block. If case 0 uses buf_a and case
        // 1 uses buf_b, the rest of case 1 must switch to buf_a, because the transfer that remains
        // names only that one.
        node.at(k).first.replace(symbolic::symbol(d_k), symbolic::symbol(d_0));
    }
    return true;
}

bool BlockHoisting::if_else_extract_invariant_libnode_front(scf::Sequence& parent, scf::IfElse& node) {
    // Unifying has to come first: it finds the blocks by their place in the branches, and the
    // extraction takes them away.
    if (!unify_device_buffers(node, true)) {
        return false;
    }
    if_else_extract_invariant_front(parent, node);
    return true;
}

bool BlockHoisting::if_else_extract_invariant_libnode_back(scf::Sequence& parent, scf::IfElse& node) {
    // The flag false makes it look at the last block of each branch, the same ones the extraction
    // below removes.
    if (!unify_device_buffers(node, false)) {
        return false;
    }
    if_else_extract_invariant_back(parent, node);
    return true;
}

}  // namespace krel::passes
