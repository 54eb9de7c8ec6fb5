/*
 * Finds the containers whose heap memory stays with the function: a single malloc fills the
 * pointer, nothing else overwrites it, and it escapes nowhere except into its frees and into
 * library calls that do not capture it. One walk fills tables keyed by container: the areas with
 * their allocation and frees, a count of the frees met, and the blockers that the escape and
 * overwrite analysers report. Ownership is judged after that walk, because a blocker may turn up
 * later than the allocation. An area can then take its malloc and frees out of the program. A
 * separate finder collects, for a given set of containers, the memlets that access the memory
 * behind the pointer.
 */
#include "krel/passes/memory_ownership_analysis.h"

#include <vector>

#include "krel/ir/data_flow/code_node.h"
#include "krel/ir/data_flow/pointer_access_meta.h"
#include "krel/ir/exceptions.h"
#include "krel/library_nodes/stdlib/allocation_nodes.h"
#include "krel/library_nodes/vocabulary.h"

namespace krel::passes {

namespace scf = structured_control_flow;

// Records without judging: the allocation and the frees are themselves reported as blockers, and
// the element kept here is what later lets is_owned recognise and excuse them.
void BlockerListPolicy::on_escape(const std::string& container, const scf::ControlFlowNode*,
                                  const Element* element) {
    blockers[container].emplace(element, BlockerType::Escape);
}

void BlockerListPolicy::on_overwrite(const std::string& container, const scf::ControlFlowNode*,
                                     const Element* element) {
    blockers[container].emplace(element, BlockerType::Overwrite);
}

// Both analysers receive this object as their policy, so their reports land in the same blockers
// table.
MemoryOwnershipAnalysis::MemoryOwnershipAnalysis(StructuredKREL& function)
    : analysis::PointerEscapeAnalyzer<BlockerListPolicy>(function, *this),
      analysis::PointerOverwriteAnalyzer<BlockerListPolicy>(function, *this), function_(function) {}

void MemoryOwnershipAnalysis::run(analysis::AnalysisManager&) {
    function_.root().accept(*this);
    for (const auto& [container, area] : areas) {
        if (is_owned(container, area)) {
            owned_containers.insert(container);
        }
    }
}

// An area without blockers is owned even when it has no free at all; otherwise a single unexcused
// blocker is enough to refuse it.
bool MemoryOwnershipAnalysis::is_owned(const std::string& container, const OwnedArea& area) const {
    if (area.invalidated || area.size == nullptr) {
        return false;
    }
    const auto seen = frees_seen_.find(container);
    // A free met before the allocation was recorded is counted but not attached to the area. For
    // the walk order free(p), p = malloc, free(p) the count is 2 and the area holds 1, so p is
    // refused: removing the area would leave the first free behind.
    if (seen != frees_seen_.end() && seen->second != area.frees.size()) {
        return false;
    }
    const auto found = blockers.find(container);
    if (found == blockers.end()) {
        return true;
    }
    for (const auto& [element, kind] : found->second) {
        if (kind == BlockerType::Escape && !excusedEscape(element, area)) {
            return false;
        }
        if (kind == BlockerType::Overwrite && !excusedOverwrite(element, area)) {
            return false;
        }
    }
    return true;
}

bool MemoryOwnershipAnalysis::visit(scf::Block& block) {
    // Allocations first: a free in the same block as its allocation then belongs to the area whatever
    // order the graph's node set comes in.
    std::vector<const data_flow::LibraryNode*> frees;
    for (const data_flow::LibraryNode* node : block.dataflow().library_nodes()) {
        if (node->code() == stdlib::LibraryNodeType_Malloc) {
            record_allocation(block, *node);
        } else if (node->code() == stdlib::LibraryNodeType_Free) {
            frees.push_back(node);
        }
    }
    for (const data_flow::LibraryNode* node : frees) {
        record_free(block, *node);
    }
    // The base visit reports the block's uses to the hooks below, which is where the blockers come
    // from; without it every area would look unblocked.
    return analysis::BaseUserVisitor::visit(block);
}

void MemoryOwnershipAnalysis::record_allocation(scf::Block& block, const data_flow::LibraryNode& node) {
    const auto* allocation = dynamic_cast<const stdlib::MallocNode*>(&node);
    if (allocation == nullptr || node.outputs().empty()) {
        return;
    }
    const std::string& output = node.output(0);
    for (const data_flow::Memlet& memlet : block.dataflow().out_edges(node)) {
        // One malloc output may feed several edges; those that write the access node's container
        // itself are taken, each being a candidate area of its own.
        if (memlet.src_conn() != output || memlet.dst().element_type() != ElementType_AccessNode ||
            !memlet.is_dst_write()) {
            continue;
        }
        const std::string& container = static_cast<const data_flow::AccessNode&>(memlet.dst()).data();
        // An external container gets no area, so it can't end up owned.
        if (function_.is_external(container)) {
            continue;
        }
        const auto [entry, inserted] =
            areas.try_emplace(container, OwnedArea{&memlet, &block, allocation->size(), false, {}});
        // A second allocation into the same container makes it unclear which memory a free or an
        // access refers to. The entry stays, marked invalid, so that a third allocation can't
        // start a fresh area; its pointers are cleared because they would describe just the first
        // allocation.
        if (!inserted) {
            entry->second.invalidated = true;
            entry->second.alloc_memlet = nullptr;
            entry->second.alloc_block = nullptr;
            entry->second.size = nullptr;
        }
    }
}

void MemoryOwnershipAnalysis::record_free(scf::Block& block, const data_flow::LibraryNode& node) {
    if (node.inputs().empty()) {
        return;
    }
    const data_flow::Memlet* memlet = block.dataflow().in_edge_for_connector(node, node.input(0));
    if (memlet == nullptr || memlet->src().element_type() != ElementType_AccessNode) {
        return;
    }
    const std::string& container = static_cast<const data_flow::AccessNode&>(memlet->src()).data();
    if (!analysis::is_pointer_container(function_, container)) {
        return;
    }
    // Counted before the area is looked up, so that a free without a recorded allocation still
    // shows up as a mismatch in is_owned.
    ++frees_seen_[container];
    const auto area = areas.find(container);
    if (area != areas.end()) {
        area->second.frees.emplace_back(&block, memlet, &node);
    }
}

// This and the next four overrides settle which of the two base analysers handles a use: writes of
// the pointer go to the overwrite analyser, reads and returns to the escape analyser. A use that
// is not forwarded leaves no blocker, and its container could then wrongly pass as owned.
void MemoryOwnershipAnalysis::use_as_symbol_write(const symbolic::Symbol& symbol,
                                                  const scf::ControlFlowNode* node, const Element* element,
                                                  SymbolWriteLocation location) {
    analysis::PointerOverwriteAnalyzer<BlockerListPolicy>::use_as_symbol_write(symbol, node, element,
                                                                               location);
}

void MemoryOwnershipAnalysis::use_as_symbol_read(const std::string& container,
                                                 const scf::ControlFlowNode* node, const Element* element,
                                                 SymbolReadLocation location, int index,
                                                 symbolic::Expression expression) {
    analysis::PointerEscapeAnalyzer<BlockerListPolicy>::use_as_symbol_read(container, node, element, location,
                                                                           index, expression);
}

void MemoryOwnershipAnalysis::use_as_src_node(const std::string& container, const data_flow::AccessNode& node,
                                              const data_flow::Memlet& memlet, const scf::Block& block) {
    analysis::PointerEscapeAnalyzer<BlockerListPolicy>::use_as_src_node(container, node, memlet, block);
}

void MemoryOwnershipAnalysis::use_as_dst_node(const std::string& container, const data_flow::AccessNode& node,
                                              const data_flow::Memlet& memlet, const scf::Block& block) {
    analysis::PointerOverwriteAnalyzer<BlockerListPolicy>::use_as_dst_node(container, node, memlet, block);
}

void MemoryOwnershipAnalysis::use_as_return_src(const std::string& container, const scf::Return& node) {
    analysis::PointerEscapeAnalyzer<BlockerListPolicy>::use_as_return_src(container, node);
}

namespace {

// The metadata of the library input the memlet feeds; empty for any other destination.
data_flow::PointerAccessMetaHandle library_input_meta(const data_flow::Memlet& memlet) {
    if (memlet.dst().element_type() != ElementType_LibraryNode) {
        return {};
    }
    return static_cast<const data_flow::LibraryNode&>(memlet.dst()).pointer_access_type(memlet);
}

}  // namespace

// Matches by identity: the escape must be the very memlet that feeds one of the area's frees, or a
// library input whose metadata promises not to keep the pointer. A missing element or missing
// metadata proves nothing, so the escape stands.
bool MemoryOwnershipAnalysis::excusedEscape(const Element* element, const OwnedArea& area) {
    if (element == nullptr) {
        return false;
    }
    for (const auto& free : area.frees) {
        if (std::get<1>(free) == element) {
            return true;
        }
    }
    const auto* memlet = dynamic_cast<const data_flow::Memlet*>(element);
    if (memlet == nullptr) {
        return false;
    }
    const data_flow::PointerAccessMetaHandle meta = library_input_meta(*memlet);
    return meta && meta->no_capture();
}

// The null test matters because an invalidated area has a null alloc_memlet, which a blocker
// without an element would otherwise equal.
bool MemoryOwnershipAnalysis::excusedOverwrite(const Element* element, const OwnedArea& area) {
    return element != nullptr && element == area.alloc_memlet;
}

// Needs an area that was not invalidated, since alloc_memlet and alloc_block are dereferenced
// unchecked. The source node is checked before the first edit, so a failure leaves the program as
// it was.
void MemoryOwnershipAnalysis::OwnedArea::remove_from(builder::StructuredKRELBuilder& builder) const {
    const auto* allocation = dynamic_cast<const data_flow::CodeNode*>(&alloc_memlet->src());
    if (allocation == nullptr) {
        fail<InvalidKRELException>("MemoryOwnershipAnalysis: the allocation of memlet #" +
                                   std::to_string(alloc_memlet->element_id()) + " is no code node");
    }
    builder.clear_code_node_legacy(*alloc_block, *allocation);
    for (const auto& [block, memlet, node] : frees) {
        builder.clear_code_node_legacy(*block, *node);
    }
}

IndirectMemoryAccessFinder::IndirectMemoryAccessFinder(const std::unordered_set<std::string>& containers)
    : containers_(containers) {}

void IndirectMemoryAccessFinder::use_as_dst_node(const std::string& container, const data_flow::AccessNode&,
                                                 const data_flow::Memlet& memlet, const scf::Block& block) {
    if (containers_.count(container) == 0) {
        return;
    }
    // The memlet is the key, so meeting it again replaces its entry instead of adding a second
    // one.
    if (memlet.is_dst_pointed_to_write()) {
        indirect_writes[container].insert_or_assign(&memlet,
                                                    IndirectWrite{&block, IndirectWrite::Kind::PointeeWrite});
    }
}

void IndirectMemoryAccessFinder::use_as_src_node(const std::string& container, const data_flow::AccessNode&,
                                                 const data_flow::Memlet& memlet, const scf::Block& block) {
    if (containers_.count(container) == 0) {
        return;
    }
    if (memlet.is_src_pointed_to_read()) {
        indirect_reads[container].insert(&memlet);
    }
    // From here on the pointer value itself is handed over, and the access behind it happens
    // inside the library node. Its metadata is the sole evidence of that access; inputs without
    // metadata, or whose pointer may be captured, are not listed.
    if (!memlet.is_src_read()) {
        return;
    }
    const data_flow::PointerAccessMetaHandle meta = library_input_meta(memlet);
    if (!meta || !meta->no_capture()) {
        return;
    }
    if (meta->may_contain_reads()) {
        indirect_reads[container].insert(&memlet);
    } else if (meta->may_contain_writes()) {
        indirect_writes[container].insert_or_assign(
            &memlet, IndirectWrite{&block, IndirectWrite::Kind::LibraryNodeWrite});
    }
}

}  // namespace krel::passes
