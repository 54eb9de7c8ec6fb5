/*
 * Walks the structured tree and replaces library nodes with what an expander builds for them. The
 * pass sends a visitor over the root, the visitor picks out the blocks of each sequence it meets,
 * and each eligible node gets one attempt in expand_in. The outcome travels back as an optional:
 * empty for not lowered, false for lowered with the block still in place, true for lowered with
 * the block gone. A caller with one node in hand enters at the same helper, through
 * expand_single_node.
 */
#include "krel/passes/library_node_expansion_pass.h"

#include <algorithm>
#include <vector>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/library_node.h"
#include "krel/ir/exceptions.h"
#include "krel/passes/expansion/lib_node_expansion_context.h"

namespace krel::passes {

namespace scf = structured_control_flow;

namespace {

// One attempt: the handler lowers the node through a fresh context, which then removes the node, or
// undoes the insertions when the lowering threw.
std::optional<bool> expand_in(builder::StructuredKRELBuilder& builder, scf::Sequence& parent,
                              std::size_t index, scf::Block& block, data_flow::LibraryNode& node,
                              const LibNodeExpander& expander) {
    const LibNodeExpander* handler = expander.for_lib_node(node);
    // A node without a handler leaves here before a context exists, so there is nothing to undo.
    if (handler == nullptr) {
        return std::nullopt;
    }
    expansion::LibNodeExpansionContext context(builder, parent, index, block, node);
    try {
        handler->handle_expand(context, block, node);
    } catch (...) {
        context.rollback();
        throw;
    }
    // A handler refuses by returning without having expanded; callers see the same empty result as
    // for a missing handler.
    if (!context.expanded()) {
        return std::nullopt;
    }
    context.cleanup();
    return context.block_removed();
}

}  // namespace

LibraryNodeExpansionPass::LibraryNodeExpansionPass(std::shared_ptr<LibNodeExpander> expander)
    : expander_(std::move(expander)) {}

bool LibraryNodeExpansionPass::run_pass(builder::StructuredKRELBuilder& builder,
                                        analysis::AnalysisManager& analysis_manager) {
    // The visitor is made anew for each run, so applied() speaks of this run alone. The expander
    // is dereferenced here without a test and must not be null.
    LibNodeExpansionVisitor visitor(builder, analysis_manager, *expander_);
    builder.subject().root().accept(visitor);
    return visitor.applied();
}

LibNodeExpansionVisitor::LibNodeExpansionVisitor(builder::StructuredKRELBuilder& builder,
                                                 analysis::AnalysisManager& analysis_manager,
                                                 LibNodeExpander& expander)
    : builder_(builder), analysis_manager_(analysis_manager), expander_(expander) {}

bool LibNodeExpansionVisitor::visit(scf::Sequence& sequence) {
    std::size_t i = 0;
    // The size is read again on each round because handle_block can insert into and remove from
    // this very sequence.
    while (i < sequence.size()) {
        scf::ControlFlowNode& child = sequence.at(i);
        if (child.element_type() == ElementType_Block) {
            // A removed block's place is taken by its replacement, which is walked next.
            if (!handle_block(sequence, i, static_cast<scf::Block&>(child))) {
                // If the block at index 2 stays, its replacement lies at 3 and this step leads to
                // it; if the block was removed, the replacement has moved to 2 and i must stand
                // still.
                ++i;
            }
            continue;
        }
        child.accept(*this);
        ++i;
    }
    return true;
}

bool LibNodeExpansionVisitor::handle_block(scf::Sequence& parent, std::size_t index, scf::Block& block) {
    // The highest id tried so far. With ids 4, 7 and 9, a refusal of 4 and a lowering of 7 leave
    // it at 7, so the next reading takes 9 and newer nodes but not 4 again.
    std::uint64_t bound = 0;
    bool lowered = false;
    // Each pass over the candidates ends either with a lowering, after which the graph is read afresh, or
    // with every candidate refused; then only nodes made meanwhile (with greater ids) are left to try.
    for (;;) {
        std::vector<data_flow::LibraryNode*> candidates;
        for (data_flow::LibraryNode* node : block.dataflow().library_nodes()) {
            if (node->implementation_type() == data_flow::ImplementationType_NONE &&
                node->element_id() > bound) {
                candidates.push_back(node);
            }
        }
        if (candidates.empty()) {
            break;
        }
        // The bound relies on ascending order: if 9 were tried before 4, node 4 would fall below
        // the bound and be skipped.
        std::sort(candidates.begin(), candidates.end(),
                  [](const auto* a, const auto* b) { return a->element_id() < b->element_id(); });
        for (data_flow::LibraryNode* node : candidates) {
            bound = node->element_id();
            const std::optional<bool> result = try_expand(parent, index, block, *node);
            if (!result.has_value()) {
                continue;
            }
            // The block is no longer in the parent, so its graph must not be read again; applied_
            // is set here because the code after the loop is not reached.
            if (*result) {
                applied_ = true;
                return true;
            }
            lowered = true;
            // The lowered node is gone from the graph, so the remaining pointers are dropped and
            // collected again.
            break;
        }
    }
    if (lowered) {
        applied_ = true;
    }
    return false;
}

std::optional<bool> LibNodeExpansionVisitor::try_expand(scf::Sequence& parent, std::size_t index,
                                                        scf::Block& block, data_flow::LibraryNode& node) {
    return expand_in(builder_, parent, index, block, node, expander_);
}

namespace expansion {

std::optional<bool> expand_single_node(builder::StructuredKRELBuilder& builder, scf::Block& block,
                                       data_flow::LibraryNode& node, const LibNodeExpander& expander) {
    // Both checks come before expand_in, so a throw from them leaves the program unchanged. The
    // second also makes the cast to Sequence below valid.
    if (&node.get_parent() != &block.dataflow()) {
        throw InvalidKRELException("expand_single_node: library node #" + std::to_string(node.element_id()) +
                                   " is not in block #" + std::to_string(block.element_id()));
    }
    scf::ControlFlowNode* parent = block.get_parent();
    if (parent == nullptr || parent->element_type() != ElementType_Sequence) {
        throw InvalidKRELException("expand_single_node: block #" + std::to_string(block.element_id()) +
                                   " does not lie directly in a sequence");
    }
    auto& sequence = static_cast<scf::Sequence&>(*parent);
    return expand_in(builder, sequence, static_cast<std::size_t>(sequence.index(block)), block, node,
                     expander);
}

}  // namespace expansion

}  // namespace krel::passes
