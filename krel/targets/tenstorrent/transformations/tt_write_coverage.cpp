/*
 * Judges from the structure of the IR alone, without changing it, what one map does to one
 * container. Two of the queries walk the map's body in execution order and look at the access
 * nodes and memlets of its blocks; the third walks backwards over the elements that stand before
 * the map in its sequence. A write that does not have the one recognised form counts as no write,
 * so an unclear body gives the answer that has the buffer copied in or fetched.
 */
#include "krel/targets/tenstorrent/transformations/tt_write_coverage.h"

#include <cstddef>

#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/if_else.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/structured/while.h"
#include "krel/ir/types/pointer.h"
#include "krel/symbolic/symbolic.h"
#include "krel/targets/tenstorrent/tt_data_offloading_node.h"
#include "krel/transformations/loop_legality.h"

namespace krel::tenstorrent {

namespace {

namespace scf = structured_control_flow;

// One memlet of the block stores a scalar into container[indvar].
bool block_writes_indexed_element(const scf::Block& block, const symbolic::Symbol& indvar,
                                  const std::string& container) {
    for (const data_flow::Memlet& memlet : block.dataflow().edges()) {
        // With induction variable i, a store to A[i] passes. A[0], A[i][0] and A[i + 1] do not:
        // the last leaves the element at the map's first index untouched.
        if (memlet.type() != data_flow::MemletType::Computational ||
            memlet.dst().element_type() != ElementType_AccessNode ||
            static_cast<const data_flow::AccessNode&>(memlet.dst()).data() != container ||
            memlet.subset().size() != 1 || !symbolic::eq(memlet.subset().front(), indvar)) {
            continue;
        }
        // A pointer to a scalar: index i addresses element i of the buffer, not one byte of it or a row.
        const types::IType& base = memlet.base_type();
        if (base.type_id() == types::TypeID::Pointer) {
            const auto& pointer = static_cast<const types::Pointer&>(base);
            // The pointee is asked for only once it is known to exist, since a pointer may have
            // none.
            if (pointer.has_pointee_type() && pointer.pointee_type().type_id() == types::TypeID::Scalar) {
                return true;
            }
        }
    }
    return false;
}

// Only the blocks of the sequence and of sequences nested directly in it run on every pass.
bool sequence_writes_indexed_element(const scf::Sequence& sequence, const symbolic::Symbol& indvar,
                                     const std::string& container) {
    // One writing block is enough. Writes are not combined, so an if/else that stores A[i] in both
    // of its branches still does not count.
    for (std::size_t i = 0; i < sequence.size(); ++i) {
        const scf::ControlFlowNode& child = sequence.at(i);
        if (child.element_type() == ElementType_Block &&
            block_writes_indexed_element(static_cast<const scf::Block&>(child), indvar, container)) {
            return true;
        }
        if (child.element_type() == ElementType_Sequence &&
            sequence_writes_indexed_element(static_cast<const scf::Sequence&>(child), indvar, container)) {
            return true;
        }
    }
    return false;
}

// An outgoing edge is what makes an access node a read. A node that is only stored to has incoming
// edges alone, so a block that merely writes the container returns false.
bool block_reads(const scf::Block& block, const std::string& container) {
    const data_flow::DataFlowGraph& graph = block.dataflow();
    for (const data_flow::AccessNode* access : graph.data_nodes()) {
        if (access->data() == container && graph.out_degree(*access) > 0) {
            return true;
        }
    }
    return false;
}

// Asks whether a read is possible, not whether it happens: one branch or one nested loop body with
// a read is enough, even if that branch is not taken or that loop runs zero times.
bool subtree_reads(const scf::ControlFlowNode& node, const std::string& container) {
    switch (node.element_type()) {
    case ElementType_Block:
        return block_reads(static_cast<const scf::Block&>(node), container);
    case ElementType_Sequence: {
        const auto& sequence = static_cast<const scf::Sequence&>(node);
        for (std::size_t i = 0; i < sequence.size(); ++i) {
            if (subtree_reads(sequence.at(i), container)) {
                return true;
            }
        }
        return false;
    }
    case ElementType_IfElse: {
        const auto& branches = static_cast<const scf::IfElse&>(node);
        for (std::size_t i = 0; i < branches.size(); ++i) {
            if (subtree_reads(branches.at(i).first, container)) {
                return true;
            }
        }
        return false;
    }
    // These three kinds share the StructuredLoop base, so one cast reaches the body of each.
    case ElementType_For:
    case ElementType_Map:
    case ElementType_Reduce:
        return subtree_reads(static_cast<const scf::StructuredLoop&>(node).root(), container);
    case ElementType_While:
        return subtree_reads(static_cast<const scf::While&>(node).root(), container);
    default:
        return false;
    }
}

// Walks the sequence in order up to the block that writes container[indvar]; `written` tells whether it
// was met.
bool reads_first(const scf::Sequence& sequence, const symbolic::Symbol& indvar, const std::string& container,
                 bool& written) {
    // The flag is shared by reference with the recursive calls, so a write found in a nested
    // sequence also stops the walks around it. In {B0, {B1 writes A[i]}, B2 reads A} the walk ends
    // after B1 and B2 is not looked at.
    for (std::size_t i = 0; i < sequence.size() && !written; ++i) {
        const scf::ControlFlowNode& child = sequence.at(i);
        if (child.element_type() == ElementType_Block) {
            const auto& block = static_cast<const scf::Block&>(child);
            // The read test has to come before the write test. A block computing A[i] = A[i] + 1
            // does both and needs the old value, so it must answer true.
            if (block_reads(block, container)) {
                return true;
            }
            written = block_writes_indexed_element(block, indvar, container);
        } else if (child.element_type() == ElementType_Sequence) {
            if (reads_first(static_cast<const scf::Sequence&>(child), indvar, container, written)) {
                // A branch or loop is searched for reads only. A write inside it leaves the flag
                // unset, because it may not run, and the walk goes on behind it.
                return true;
            }
        } else if (subtree_reads(child, container)) {
            return true;
        }
    }
    return false;
}

// Each access node of the buffer in the block is the output of an allocation without a host copy and is
// read by nothing; `used` tells whether the block has one at all.
bool only_allocates(const scf::Block& block, const std::string& buffer, bool& used) {
    // Without an access node of the buffer the result is true but says nothing, so a caller has to
    // look at the flag before using it.
    const data_flow::DataFlowGraph& graph = block.dataflow();
    bool allocates = true;
    for (const data_flow::AccessNode* access : graph.data_nodes()) {
        if (access->data() != buffer) {
            continue;
        }
        used = true;
        const data_flow::Memlet* in = graph.in_edge_if_single(*access);
        const auto* transfer =
            in != nullptr ? dynamic_cast<const TTDataOffloadingNode*>(&in->src()) : nullptr;
        // One node that fails settles the whole block, as the result can only go from true to
        // false. The null test stands before the calls on the transfer node.
        allocates = allocates && transfer != nullptr && graph.out_degree(*access) == 0 &&
                    transfer->transfer_direction() == offloading::DataTransferDirection::NONE &&
                    transfer->buffer_lifecycle() == offloading::BufferLifecycle::ALLOC;
    }
    return allocates;
}

}  // namespace

bool writes_every_element(structured_control_flow::StructuredLoop& map, const std::string& container) {
    // Finding the writing block is not enough here: a break placed after the write would still
    // leave the elements of all later iterations unwritten.
    if (transformations::has_early_exit(map)) {
        return false;
    }
    return sequence_writes_indexed_element(map.root(), map.indvar(), container);
}

bool reads_before_writing(const structured_control_flow::StructuredLoop& map, const std::string& container) {
    bool written = false;
    // The walk must run before the flag is read, which the left-to-right evaluation of the
    // operator ensures. A map that never touches the container ends with the flag unset and so
    // gives true.
    return reads_first(map.root(), map.indvar(), container, written) || !written;
}

bool holds_only_its_allocation(const structured_control_flow::ControlFlowNode& map,
                               const std::string& buffer) {
    const scf::ControlFlowNode* parent = map.get_parent();
    if (parent == nullptr || parent->element_type() != ElementType_Sequence) {
        return false;
    }
    const auto& sequence = static_cast<const scf::Sequence&>(*parent);
    // The counter is signed so that a map at index 0 starts at -1 and skips the loop. A map at
    // index 2 looks at element 1, then 0.
    for (int k = sequence.index(map) - 1; k >= 0; --k) {
        const scf::ControlFlowNode& before = sequence.at(static_cast<std::size_t>(k));
        // A loop or branch might fill the buffer, and its inside is not examined, so the search
        // gives up here.
        if (before.element_type() != ElementType_Block) {
            return false;
        }
        bool used = false;
        const bool allocates = only_allocates(static_cast<const scf::Block&>(before), buffer, used);
        // The nearest use decides. With an allocation, then a copy into the buffer, then the map,
        // the copy is met first and the answer is false.
        if (used) {
            return allocates;
        }
    }
    return false;
}

}  // namespace krel::tenstorrent
