/*
 * Finds where a tensor node's block stands, tests that the block holds nothing but the node and
 * its inputs, and erases the block after an expansion. The place has to be taken before the
 * replacement is inserted, because the removal counts on exactly one new child in front of the
 * block.
 */
#include "krel/targets/gpu/passes/expander_support.h"

#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/data_flow_graph.h"

namespace krel::offloading {

std::optional<NodePlace> node_place(const data_flow::LibraryNode& node) {
    auto* block =
        dynamic_cast<structured_control_flow::Block*>(const_cast<Element*>(node.get_parent().get_parent()));
    if (block == nullptr) {
        return std::nullopt;
    }
    auto* sequence = dynamic_cast<structured_control_flow::Sequence*>(block->get_parent());
    if (sequence == nullptr) {
        return std::nullopt;
    }
    const int index = sequence->index(*block);
    if (index < 0) {
        return std::nullopt;
    }
    return NodePlace{block, sequence, static_cast<std::size_t>(index)};
}

bool node_alone_with_its_inputs(const data_flow::LibraryNode& node) {
    const data_flow::DataFlowGraph& graph = node.get_parent();
    if (graph.out_degree(node) != 0) {
        return false;
    }
    for (const data_flow::DataFlowNode& other : graph.nodes()) {
        if (&other == &node) {
            continue;
        }
        const auto* access = dynamic_cast<const data_flow::AccessNode*>(&other);
        // A container node without outgoing memlets fails as well: it does not feed the node, yet
        // it would vanish with the block.
        if (access == nullptr || access->is_constant() || graph.in_degree(other) != 0 ||
            graph.out_degree(other) == 0) {
            return false;
        }
        for (const data_flow::Memlet& memlet : graph.out_edges(other)) {
            if (&memlet.dst() != &node) {
                return false;
            }
        }
    }
    return true;
}

void remove_node_block(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& manager,
                       const NodePlace& place, const data_flow::LibraryNode& node) {
    builder.clear_code_node_legacy(*place.block, node);
    // The index dates from before the insertion: a block found at 2 stands at 3 once its
    // replacement has taken 2.
    builder.remove_child(*place.sequence, place.index + 1);
    manager.invalidate_all();
}

}  // namespace krel::offloading
