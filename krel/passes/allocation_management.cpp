/*
 * Turns allocation and free library nodes into storage settings on the type of the pointer they
 * serve. For one block, accept lists the library nodes in element order and puts each through a
 * check and, where that passes, the matching rewrite. The checks draw on the users and dominance
 * analyses; the rewrites give the container a new type through the builder and then clear the
 * node. Order matters between the two kinds: a free is accepted only when the container's type
 * already says Managed allocation, which is what an earlier allocation rewrite leaves behind.
 */
#include "krel/passes/allocation_management.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/structured/structured_krel.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/storage_type.h"
#include "krel/library_nodes/stdlib/allocation_nodes.h"
#include "krel/library_nodes/vocabulary.h"
#include "krel/symbolic/symbolic.h"

namespace krel::passes {

namespace allocation_management_detail {

// The pointer type with another storage, everything else kept.
std::unique_ptr<types::Pointer> with_storage(const types::Pointer& pointer,
                                             const types::StorageType& storage) {
    // An opaque pointer has no pointee to ask for, so it takes the constructor without one.
    if (pointer.has_pointee_type()) {
        return std::make_unique<types::Pointer>(storage, pointer.alignment(), pointer.initializer(),
                                                pointer.pointee_type());
    }
    return std::make_unique<types::Pointer>(storage, pointer.alignment(), pointer.initializer());
}

// The access node the allocation writes its pointer into, when it is the node's only effect.
data_flow::AccessNode* allocated_node(data_flow::DataFlowGraph& graph, data_flow::LibraryNode& node) {
    if (graph.out_degree(node) == 0 || graph.in_degree(node) != 0) {
        return nullptr;
    }
    auto* target = dynamic_cast<data_flow::AccessNode*>(&graph.out_edges(node).begin()->dst());
    // Nothing else in this graph may write or read the target. The access node is cleared later,
    // so a reader beside it, say a view taken from the fresh pointer, would lose its source.
    if (target == nullptr || target->is_constant() || graph.out_degree(*target) != 0 ||
        graph.in_degree(*target) != 1) {
        return nullptr;
    }
    return target;
}

// The access node the free reads its pointer from.
data_flow::AccessNode* freed_node(data_flow::DataFlowGraph& graph, data_flow::LibraryNode& node) {
    if (node.inputs().empty()) {
        return nullptr;
    }
    // The pointer arrives at the first connector. With no memlet attached there is no container to
    // mark, and the free stays where it is.
    const data_flow::Memlet* in = graph.in_edge_for_connector(node, node.input(0));
    if (in == nullptr) {
        return nullptr;
    }
    auto* source = dynamic_cast<data_flow::AccessNode*>(&const_cast<data_flow::Memlet*>(in)->src());
    return source == nullptr || source->is_constant() ? nullptr : source;
}

// The node's code and its class must agree before the size is read. The result points into the
// node, so it must be used before the node is cleared; null means a node that is no allocation for
// this pass.
const symbolic::Expression* allocation_size(const data_flow::LibraryNode& node) {
    if (node.code() == stdlib::LibraryNodeType_Alloca) {
        const auto* alloca = dynamic_cast<const stdlib::AllocaNode*>(&node);
        return alloca == nullptr ? nullptr : &alloca->size();
    }
    if (node.code() == stdlib::LibraryNodeType_Malloc) {
        const auto* malloc = dynamic_cast<const stdlib::MallocNode*>(&node);
        return malloc == nullptr ? nullptr : &malloc->size();
    }
    return nullptr;
}

}  // namespace allocation_management_detail

namespace detail = allocation_management_detail;

AllocationManagement::AllocationManagement(builder::StructuredKRELBuilder& builder,
                                           analysis::AnalysisManager& analysis_manager)
    : visitor::NonStoppingStructuredKRELVisitor(builder, analysis_manager) {}

analysis::Users& AllocationManagement::users() {
    return analysis_manager_.get<analysis::Users>();
}

analysis::DominanceAnalysis& AllocationManagement::dominance() {
    return analysis_manager_.get<analysis::DominanceAnalysis>();
}

// The graph's block must sit directly in the root sequence. A block in a loop or a branch has that
// construct's sequence as its parent and fails: its allocation could run many times or not at all.
bool AllocationManagement::at_top_level(const data_flow::DataFlowGraph& graph) const {
    const auto* block = dynamic_cast<const structured_control_flow::Block*>(graph.get_parent());
    return block != nullptr && block->get_parent() == &builder_.subject().root();
}

bool AllocationManagement::accept(structured_control_flow::Block& block) {
    data_flow::DataFlowGraph& graph = block.dataflow();
    // The nodes are copied out first because a rewrite changes the graph. Sorting by element id
    // fixes the order of rewrites, so that an allocation with a lower id has marked its container
    // before a free with a higher one is tested.
    std::vector<data_flow::LibraryNode*> nodes;
    for (data_flow::LibraryNode* node : graph.library_nodes()) {
        nodes.push_back(node);
    }
    std::sort(nodes.begin(), nodes.end(),
              [](const auto* a, const auto* b) { return a->element_id() < b->element_id(); });
    bool applied = false;
    for (data_flow::LibraryNode* node : nodes) {
        // An earlier application may have taken the node along.
        if (graph.library_nodes().count(node) == 0) {
            continue;
        }
        // A Free has no allocation size, so it falls through to the second check. A Malloc or
        // Alloca refused here is refused there too, because of its code.
        if (can_be_applied_allocation(graph, *node)) {
            apply_allocation(graph, *node);
            applied = true;
        } else if (can_be_applied_deallocation(graph, *node)) {
            apply_deallocation(graph, *node);
            applied = true;
        }
    }
    return applied;
}

bool AllocationManagement::can_be_applied_allocation(data_flow::DataFlowGraph& graph,
                                                     data_flow::LibraryNode& node) {
    const symbolic::Expression* size = detail::allocation_size(node);
    data_flow::AccessNode* target = detail::allocated_node(graph, node);
    if (size == nullptr || size->is_null() || target == nullptr || !at_top_level(graph)) {
        return false;
    }
    const StructuredKREL& function = builder_.subject();
    const std::string& container = target->data();
    if (!function.exists(container) || function.type(container).type_id() != types::TypeID::Pointer) {
        return false;
    }
    // The size is taken at entry: an argument reassigned before the allocation would size it wrongly.
    for (const symbolic::Symbol& atom : symbolic::atoms(*size)) {
        // For a size of 8*n the only atom is n, which passes if it is an argument that nothing
        // writes. A local symbol fails, as it has no computed value at entry yet. A constant size
        // has no atoms and passes.
        const std::string& name = atom->get_name();
        if (!function.is_argument(name) || users().num_writes(name) > 0) {
            return false;
        }
    }
    if (!users().has_user(container, target, analysis::Use::WRITE)) {
        return false;
    }
    // The allocating write must dominate every other use. If an earlier block already reads the
    // container, the write does not dominate that read and the node stays, since an allocation at
    // entry would change what the read sees.
    analysis::User* write = users().get_user(container, target, analysis::Use::WRITE);
    for (analysis::User* use : users().uses(container)) {
        if (use != write && !dominance().dominates(*write, *use)) {
            return false;
        }
    }
    return true;
}

void AllocationManagement::apply_allocation(data_flow::DataFlowGraph& graph, data_flow::LibraryNode& node) {
    // Relies on can_be_applied_allocation having returned true: neither the target nor the size is
    // tested for null again.
    data_flow::AccessNode& target = *detail::allocated_node(graph, node);
    const std::string container = target.data();
    const auto& pointer = static_cast<const types::Pointer&>(builder_.subject().type(container));
    const std::string storage = node.code() == stdlib::LibraryNodeType_Alloca ? "CPU_Stack" : "CPU_Heap";
    // Storage, size and allocation kind are new, while the deallocation setting already on the
    // type is carried over.
    const types::StorageType managed(storage, *detail::allocation_size(node), types::AllocationType::Managed,
                                     pointer.storage_type().deallocation(), symbolic::Expression());
    // The new type is complete before change_type runs, because pointer refers to the type the
    // function holds up to then.
    const std::unique_ptr<types::Pointer> changed = detail::with_storage(pointer, managed);
    builder_.change_type(container, *changed);
    auto& block = static_cast<structured_control_flow::Block&>(*graph.get_parent());
    // From here on the storage type stands for the allocation. A node left in the graph would
    // allocate a second time and overwrite the pointer.
    builder_.clear_access_node_legacy(block, target);
}

bool AllocationManagement::can_be_applied_deallocation(data_flow::DataFlowGraph& graph,
                                                       data_flow::LibraryNode& node) {
    if (node.code() != stdlib::LibraryNodeType_Free || dynamic_cast<stdlib::FreeNode*>(&node) == nullptr ||
        !at_top_level(graph)) {
        return false;
    }
    data_flow::AccessNode* source = detail::freed_node(graph, node);
    const StructuredKREL& function = builder_.subject();
    if (source == nullptr || !function.exists(source->data()) ||
        function.type(source->data()).type_id() != types::TypeID::Pointer) {
        return false;
    }
    // Generated code frees at every return, also at one taken before a Malloc node would have run: only a
    // container allocated at entry may be freed there.
    const std::string& container = source->data();
    if (function.type(container).storage_type().allocation() != types::AllocationType::Managed) {
        return false;
    }
    if (!users().has_user(container, source, analysis::Use::READ)) {
        return false;
    }
    // The free's read must post-dominate every other use. A use behind the free, or on a path that
    // never reaches it, keeps the node in place.
    analysis::User* read = users().get_user(container, source, analysis::Use::READ);
    for (analysis::User* use : users().uses(container)) {
        if (use != read && !dominance().post_dominates(*read, *use)) {
            return false;
        }
    }
    return true;
}

void AllocationManagement::apply_deallocation(data_flow::DataFlowGraph& graph, data_flow::LibraryNode& node) {
    const std::string container = detail::freed_node(graph, node)->data();
    const auto& pointer = static_cast<const types::Pointer&>(builder_.subject().type(container));
    const types::StorageType before = pointer.storage_type();
    // Size and allocation kind stay, only the deallocation side turns Managed: a container marked
    // (CPU_Heap, n, Managed) by a Malloc becomes (CPU_Heap, n, Managed, Managed).
    const types::StorageType freed("CPU_Heap", before.allocation_size(), before.allocation(),
                                   types::AllocationType::Managed, symbolic::Expression());
    const std::unique_ptr<types::Pointer> changed = detail::with_storage(pointer, freed);
    builder_.change_type(container, *changed);
    auto& block = static_cast<structured_control_flow::Block&>(*graph.get_parent());
    // The type now carries the free, so the node has to go, or the memory would be released twice.
    builder_.clear_code_node_legacy(block, node);
}

}  // namespace krel::passes
