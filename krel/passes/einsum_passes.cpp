/*
 * Lowers einsum and dot nodes block by block: each visitor lists the matching library nodes of a
 * block, and returns as soon as one has been lowered. Returning at once matters, because lowering
 * rewrites the graph the list was taken from; the other nodes wait for a later walk. The visitors
 * differ in which nodes they select and in what a refusal means: two go on to the next candidate,
 * one throws.
 */
#include "krel/passes/einsum_passes.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "krel/ir/data_flow/library_node.h"
#include "krel/ir/exceptions.h"
#include "krel/library_nodes/math_node.h"
#include "krel/library_nodes/tensor/einsum_node.h"
#include "krel/library_nodes/vocabulary.h"
#include "krel/passes/visitor_pass.h"

namespace krel::passes {

namespace {

// The block's library nodes that pass the filter, in element-id order.
template <class Filter>
std::vector<data_flow::LibraryNode*> library_nodes_in_order(structured_control_flow::Block& block,
                                                            Filter filter) {
    std::vector<data_flow::LibraryNode*> nodes;
    for (data_flow::LibraryNode* node : block.dataflow().library_nodes()) {
        if (filter(*node)) {
            nodes.push_back(node);
        }
    }
    std::sort(nodes.begin(), nodes.end(),
              [](const auto* a, const auto* b) { return a->element_id() < b->element_id(); });
    return nodes;
}

}  // namespace

EinsumExpansion::EinsumExpansion(builder::StructuredKRELBuilder& builder,
                                 analysis::AnalysisManager& analysis_manager)
    : StructuredKRELVisitor(builder, analysis_manager) {}

bool EinsumExpansion::accept(structured_control_flow::Block& block) {
    const auto candidates = library_nodes_in_order(block, [](const data_flow::LibraryNode& node) {
        return node.implementation_type() == data_flow::ImplementationType_NONE &&
               node.code() == math::tensor::LibraryNodeType_Einsum;
    });
    for (data_flow::LibraryNode* node : candidates) {
        // The filter went by the node's code, not its class, so the cast is checked and a node of
        // another class is passed over.
        auto* einsum = dynamic_cast<math::tensor::EinsumNode*>(node);
        if (einsum != nullptr && einsum->expand(builder_, analysis_manager_)) {
            return true;
        }
    }
    // Also reached when every candidate refused. Reporting no change for refused nodes is what
    // lets a repeating pipeline come to an end.
    return false;
}

EinsumLower::EinsumLower(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager)
    : StructuredKRELVisitor(builder, analysis_manager) {}

bool EinsumLower::accept(structured_control_flow::Block& block) {
    const auto candidates = library_nodes_in_order(block, [](const data_flow::LibraryNode& node) {
        return dynamic_cast<const math::tensor::EinsumNode*>(&node) != nullptr;
    });
    if (candidates.empty()) {
        return false;
    }
    // Only the front candidate is tried: if nodes 7 and 9 are listed and 7 refuses, this throws
    // without asking 9. The unchecked cast holds because the filter admitted nodes by their class.
    if (!static_cast<math::tensor::EinsumNode*>(candidates.front())->expand(builder_, analysis_manager_)) {
        throw InvalidKRELException("EinsumLower: Could not lower einsum node");
    }
    return true;
}

DotExpansion::DotExpansion(builder::StructuredKRELBuilder& builder,
                           analysis::AnalysisManager& analysis_manager, bool empty_type_only)
    : NonStoppingStructuredKRELVisitor(builder, analysis_manager), empty_type_only_(empty_type_only) {}

bool DotExpansion::accept(structured_control_flow::Block& block) {
    const auto candidates = library_nodes_in_order(block, [this](const data_flow::LibraryNode& node) {
        // With the flag unset any implementation type passes. With it set, a "BLAS" dot node gives
        // false on both sides of the "or" and is left out.
        return node.code() == math::blas::LibraryNodeType_DOT &&
               (!empty_type_only_ || node.implementation_type() == data_flow::ImplementationType_NONE);
    });
    for (data_flow::LibraryNode* node : candidates) {
        // Expanding the node may remove the block: nothing of it is touched afterwards.
        if (expansion::expand_single_math_node(builder_, block, *node).has_value()) {
            return true;
        }
    }
    return false;
}

bool DotExpansionPass::run_pass(builder::StructuredKRELBuilder& builder,
                                analysis::AnalysisManager& analysis_manager) {
    // A visitor is built for each run, which is how the flag reaches it; the constructor's default
    // would select every dot node.
    DotExpansion visitor(builder, analysis_manager, empty_type_only_);
    return visitor.visit();
}

Pipeline einsum_expansion_pipeline() {
    Pipeline pipeline("EinsumExpansion");
    // With a single pass, one round is one walk: three lowerable einsum nodes take three changing
    // walks and a fourth that finds nothing, provided that no lowering adds a new one.
    pipeline.add_pass<VisitorPass<EinsumExpansion>>();
    return pipeline;
}

}  // namespace krel::passes
