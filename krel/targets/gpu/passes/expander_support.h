// What the GPU expanders of tensor nodes share: where a node's block stands, whether the block holds
// nothing but the node and the access nodes that feed it (an expansion removes the whole block), and the
// removal of the node and its block once the replacement stands in front of it.
#pragma once

#include <cstddef>
#include <optional>

#include "krel/analysis/analysis_manager.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/library_node.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/sequence.h"

namespace krel::offloading {

struct NodePlace {
    structured_control_flow::Block* block = nullptr;
    structured_control_flow::Sequence* sequence = nullptr;
    std::size_t index = 0;
};

// The block of the node's graph and its place in the parent sequence; empty when the graph is not a
// block's or the block is no child of a sequence.
std::optional<NodePlace> node_place(const data_flow::LibraryNode& node);

// Every other node of the graph is an access node of a container (no literal) whose only memlets lead
// into the node, and the node has no outgoing memlet.
bool node_alone_with_its_inputs(const data_flow::LibraryNode& node);

// Removes the node with the access nodes only it used, then its block, which now stands right after the
// sequence inserted before it, and drops the manager's results: a pass that expands several nodes never
// reads analyses of the IR before the change.
void remove_node_block(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& manager,
                       const NodePlace& place, const data_flow::LibraryNode& node);

}  // namespace krel::offloading
