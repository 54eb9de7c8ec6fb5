/*
 * Removes data whose value nothing observes, in two stages. The first takes owned buffers that are
 * never read through their pointer and deletes the writes into them, then their allocation and
 * frees. The second, run only when full_ is set, uses the users and dependency analyses to delete
 * writes that reach no read and to find transient containers left without use. Both stages only
 * collect names in one shared set; the containers themselves go at the very end, once the nodes
 * naming them have been taken out.
 */
#include "krel/passes/dead_data_elimination.h"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/data_dependency_analysis.h"
#include "krel/analysis/users.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/structured/block.h"
#include "krel/library_nodes/offloading/data_offloading_node.h"
#include "krel/passes/memory_ownership_analysis.h"

namespace krel::passes {

namespace scf = structured_control_flow;

namespace dead_data_detail {

using Writes = decltype(IndirectMemoryAccessFinder::indirect_writes)::mapped_type;
using Kind = IndirectMemoryAccessFinder::IndirectWrite::Kind;

bool is_pointer(const StructuredKREL& function, const std::string& name) {
    return function.type(name).type_id() == types::TypeID::Pointer;
}

// Finds the offloading node a memlet ends at, but only when that node both copies back and frees;
// null for every other destination, including one that does just one of the two.
const offloading::DataOffloadingNode* copy_back_and_free(const data_flow::Memlet& memlet) {
    const auto* node = dynamic_cast<const offloading::DataOffloadingNode*>(&memlet.dst());
    return node != nullptr && node->is_d2h() && node->is_free() ? node : nullptr;
}

// The ends each write's removal relies on, checked before the first write of the buffer goes, so that
// a write of an unexpected shape fails the run with the buffer as it was.
void check_write_shapes(const std::string& container, const Writes& writes) {
    for (const auto& [memlet, write] : writes) {
        const bool needs_access_source =
            write.kind == Kind::LibraryNodeWrite && copy_back_and_free(*memlet) != nullptr;
        const bool needs_access_destination = write.kind == Kind::PointeeWrite;
        if ((needs_access_source && memlet->src().element_type() != ElementType_AccessNode) ||
            (needs_access_destination && memlet->dst().element_type() != ElementType_AccessNode)) {
            fail<InvalidKRELException>("DeadDataElimination: the write of memlet #" +
                                       std::to_string(memlet->element_id()) + " into " + container +
                                       " does not end at an access node");
        }
    }
}

// Removes one write into an owned buffer as the nodes allow; true when it went.
bool remove_write(builder::StructuredKRELBuilder& builder, const data_flow::Memlet& memlet,
                  const IndirectMemoryAccessFinder::IndirectWrite& write) {
    auto& block = const_cast<scf::Block&>(*write.block);
    if (write.kind == Kind::LibraryNodeWrite) {
        if (const auto* copy_back = copy_back_and_free(memlet)) {
            auto& node = const_cast<offloading::DataOffloadingNode&>(*copy_back);
            // Taken before the memlet goes, since the memlet cannot be asked for its source
            // afterwards.
            const data_flow::DataFlowNode& host = memlet.src();
            builder.remove_memlet(block, memlet);
            // The host pointer's node may feed others in the block; it goes only when nothing is left.
            if (block.dataflow().in_degree(host) == 0 && block.dataflow().out_degree(host) == 0) {
                builder.remove_node(block, host);
            }
            // Only the copy is dropped: the node stays in the block because it also performs the
            // free.
            node.remove_d2h();
            return true;
        }
        return builder.clear_ptr_borrow_edge(block, memlet) != 0;
    }
    if (write.kind == Kind::PointeeWrite) {
        return builder.clear_node(block, memlet.dst()) != 0;
    }
    // Any other kind of write is left in place, and that keeps the whole buffer alive.
    return false;
}

// The owned buffers nobody reads through: their writes, allocation and frees. True when something went.
bool remove_owned_buffers(builder::StructuredKRELBuilder& builder, const MemoryOwnershipAnalysis& ownership,
                          std::set<std::string>& removed) {
    const StructuredKREL& function = builder.subject();
    IndirectMemoryAccessFinder finder(ownership.owned_containers);
    builder.subject().root().accept(finder);
    std::vector<std::string> owned(ownership.owned_containers.begin(), ownership.owned_containers.end());
    std::sort(owned.begin(), owned.end());
    bool changed = false;
    for (const std::string& container : owned) {
        const auto reads = finder.indirect_reads.find(container);
        if (reads != finder.indirect_reads.end() && !reads->second.empty()) {
            continue;
        }
        // Stays true when the buffer has no recorded writes, so one that is only allocated and
        // freed goes as well.
        bool all_removed = true;
        const auto writes = finder.indirect_writes.find(container);
        if (writes != finder.indirect_writes.end()) {
            check_write_shapes(container, writes->second);
            for (const auto& [memlet, write] : writes->second) {
                if (remove_write(builder, *memlet, write)) {
                    changed = true;
                } else {
                    // The loop carries on: the remaining writes are just as unread and can go even
                    // though the buffer now has to stay.
                    all_removed = false;
                }
            }
        }
        // The allocation must outlive a write that is still in the program. With three writes of
        // which two went, `changed` is true but the allocation, the frees and the container are
        // untouched.
        if (!all_removed) {
            continue;
        }
        ownership.areas.at(container).remove_from(builder);
        // A container that is not transient loses its allocation and frees here but keeps its
        // declaration.
        if (function.is_transient(container)) {
            removed.insert(container);
        }
        changed = true;
    }
    return changed;
}

// The block holding a written access node; InvalidKRELException when its graph belongs to no block.
scf::Block& block_of(data_flow::AccessNode& node) {
    auto* block = dynamic_cast<scf::Block*>(node.get_parent().get_parent());
    if (block == nullptr) {
        fail<InvalidKRELException>("dyn_cast: element is not of the requested type");
    }
    return *block;
}

bool holds(scf::Block& block, const data_flow::AccessNode* node) {
    return block.dataflow().data_nodes().count(const_cast<data_flow::AccessNode*>(node)) > 0;
}

// The writes of the container whose value no read sees; true in `all_dead` when all of them went.
bool remove_dead_writes(builder::StructuredKRELBuilder& builder,
                        analysis::DataDependencyAnalysis& dependencies, const std::string& container,
                        const std::unordered_map<const data_flow::AccessNode*, scf::Block*>& blocks,
                        bool& all_dead) {
    bool changed = false;
    for (auto& [write, reads] : dependencies.definitions(container)) {
        if (!reads.empty() || dependencies.is_undefined_user(*write)) {
            continue;
        }
        Element* element = write->element();
        if (element != nullptr && element->element_type() == ElementType_AssignmentBlock) {
            // Only this container's entry goes; the block keeps its other assignments, and stays
            // even when none are left.
            static_cast<scf::AssignmentBlock*>(element)->assignments().erase(symbolic::symbol(container));
            changed = true;
            continue;
        }
        if (element == nullptr || element->element_type() != ElementType_AccessNode) {
            // A write made by some other element, or by none, cannot be deleted here, so the
            // container has to survive.
            all_dead = false;
            continue;
        }
        const auto* node = static_cast<const data_flow::AccessNode*>(element);
        // The lookup cannot miss: blocks_of_dead_writes recorded every access-node write without
        // reads, a superset of those that get here.
        scf::Block& block = *blocks.at(node);
        // An earlier clear in the block may have taken the node along already.
        if (!holds(block, node)) {
            continue;
        }
        if (builder.clear_node(block, *node) != 0) {
            changed = true;
        } else {
            all_dead = false;
        }
    }
    return changed;
}

// The blocks of every dead access-node write, found while all the nodes still exist.
std::unordered_map<const data_flow::AccessNode*, scf::Block*>
blocks_of_dead_writes(analysis::DataDependencyAnalysis& dependencies,
                      const std::vector<std::string>& containers) {
    std::unordered_map<const data_flow::AccessNode*, scf::Block*> blocks;
    for (const std::string& container : containers) {
        for (auto& [write, reads] : dependencies.definitions(container)) {
            Element* element = write->element();
            if (reads.empty() && element != nullptr && element->element_type() == ElementType_AccessNode) {
                auto& node = static_cast<data_flow::AccessNode&>(*element);
                blocks.emplace(&node, &block_of(node));
            }
        }
    }
    return blocks;
}

// Handles transient containers without views or moves. One with neither reads nor writes is
// dropped outright; otherwise a pointer is left alone, and anything else loses its unread writes.
// The analyses are fetched once and not refreshed in the loop: if `a` is read only to compute a
// dead write of `b`, clearing `b` leaves the read count of `a` at 1, and `a` waits for a later
// run.
bool remove_dead_definitions(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& manager,
                             std::set<std::string>& removed) {
    const StructuredKREL& function = builder.subject();
    auto& users = manager.get<analysis::Users>();
    auto& dependencies = manager.get<analysis::DataDependencyAnalysis>();
    std::vector<std::string> candidates;
    for (const auto& [name, type] : function.containers()) {
        if (function.is_transient(name) && users.num_views(name) == 0 && users.num_moves(name) == 0) {
            candidates.push_back(name);
        }
    }
    std::sort(candidates.begin(), candidates.end());
    std::vector<std::string> scalars;
    for (const std::string& name : candidates) {
        if (!is_pointer(function, name)) {
            scalars.push_back(name);
        }
    }
    const auto blocks = blocks_of_dead_writes(dependencies, scalars);

    bool changed = false;
    for (const std::string& name : candidates) {
        if (users.num_reads(name) == 0 && users.num_writes(name) == 0) {
            removed.insert(name);
            changed = true;
            continue;
        }
        if (is_pointer(function, name)) {
            continue;
        }
        // remove_dead_writes can only lower this flag. For x = 1; x = 2; y = x the first write
        // reaches no read and goes, but x has one read, so the flag starts false and the container
        // stays.
        bool all_dead = users.num_reads(name) == 0;
        changed = remove_dead_writes(builder, dependencies, name, blocks, all_dead) || changed;
        if (all_dead) {
            removed.insert(name);
        }
    }
    return changed;
}

}  // namespace dead_data_detail

bool DeadDataElimination::run_pass(builder::StructuredKRELBuilder& builder,
                                   analysis::AnalysisManager& analysis_manager) {
    MemoryOwnershipAnalysis ownership(builder.subject());
    ownership.run(analysis_manager);
    // A set, because a buffer dropped by the first stage may turn up unused in the second, and its
    // name should reach remove_container once.
    std::set<std::string> removed;
    bool changed = false;
    if (!ownership.owned_containers.empty()) {
        changed = dead_data_detail::remove_owned_buffers(builder, ownership, removed);
    }
    if (full_) {
        // The first stage has edited the program, so analyses cached earlier may still refer to
        // what it deleted; the second stage must get fresh ones.
        if (changed) {
            analysis_manager.invalidate_all();
        }
        // The call stands left of the `||` so that it runs even when the first stage already
        // changed something.
        changed = dead_data_detail::remove_dead_definitions(builder, analysis_manager, removed) || changed;
    }
    for (const std::string& name : removed) {
        builder.remove_container(name);
    }
    return changed;
}

}  // namespace krel::passes
