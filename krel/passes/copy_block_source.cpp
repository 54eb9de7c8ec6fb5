/*
 * Recognises a block that is one plain copy out of a named container and hands back the container
 * it lands in, judging by the graph's shape alone.
 */
#include "krel/passes/copy_block_source.h"

#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/memlet.h"

namespace krel::passes {

std::string copy_block_source(const structured_control_flow::Block& block, const std::string& name) {
    const data_flow::DataFlowGraph& graph = block.dataflow();
    if (graph.nodes().size() != 2 || graph.edges().size() != 1) {
        return "";
    }
    const data_flow::Memlet& memlet = *graph.edges().begin();
    const auto* source = dynamic_cast<const data_flow::AccessNode*>(&memlet.src());
    const auto* destination = dynamic_cast<const data_flow::AccessNode*>(&memlet.dst());
    // A constant is no container to copy from or into.
    if (source == nullptr || destination == nullptr || source->is_constant() || destination->is_constant() ||
        source->data() != name) {
        return "";
    }
    // A copy of `name` onto itself passes every check too, and yields `name` again.
    return destination->data();
}

}  // namespace krel::passes
