/*
 * Answers whether an einsum node is wired simply enough to be replaced, and takes the node out
 * once its replacement stands. read_einsum_wiring matches memlets to inputs by connector name and
 * hands back pointers into the live graph, so its result has to be used before remove_einsum_node
 * deletes those memlets. The other predicates look at element types and containers and change
 * nothing.
 */
#include "krel/transformations/einsum_conversion_checks.h"

#include <map>
#include <string>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/constant_node.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/structured/block.h"
#include "krel/library_nodes/tensor/einsum_node.h"

namespace krel::transformations {

// The wiring may be partly filled when the result is false, so callers may read it only after
// true.
bool read_einsum_wiring(const math::tensor::EinsumNode& node, EinsumWiring& wiring) {
    const data_flow::DataFlowGraph& graph = node.get_parent();
    if (dynamic_cast<const structured_control_flow::Block*>(graph.get_parent()) == nullptr) {
        return false;
    }
    std::map<std::string, const data_flow::Memlet*> by_connector;
    for (const data_flow::Memlet& memlet : graph.in_edges(node)) {
        // emplace fails on a connector already seen, which refuses two memlets into one input.
        if (dynamic_cast<const data_flow::AccessNode*>(&memlet.src()) == nullptr ||
            !by_connector.emplace(memlet.dst_conn(), &memlet).second) {
            return false;
        }
    }
    // Equal counts here, together with the lookup by name below, rule out both an unfed input and
    // a memlet on a connector the node does not list.
    if (by_connector.size() != node.inputs().size()) {
        return false;
    }
    wiring.inputs.clear();
    for (const std::string& input : node.inputs()) {
        const auto found = by_connector.find(input);
        if (found == by_connector.end()) {
            return false;
        }
        wiring.inputs.push_back(found->second);
    }
    // This has to precede the dereference of begin() below, which needs an existing edge.
    if (graph.out_degree(node) != 1) {
        return false;
    }
    wiring.output = &*graph.out_edges(node).begin();
    const auto* written = dynamic_cast<const data_flow::AccessNode*>(&wiring.output->dst());
    // A constant node also passes the access node cast, so it needs its own test; a constant
    // cannot be written.
    if (wiring.output->src_conn() != node.output(0) || written == nullptr ||
        dynamic_cast<const data_flow::ConstantNode*>(written) != nullptr) {
        return false;
    }
    // The static_cast below relies on the first loop, which has refused sources that are not
    // access nodes.
    const data_flow::Memlet& accumulator = *wiring.inputs.back();
    return dynamic_cast<const data_flow::ConstantNode*>(&accumulator.src()) == nullptr &&
           static_cast<const data_flow::AccessNode&>(accumulator.src()).data() == written->data();
}

bool einsum_blas_element(types::PrimitiveType element) {
    return element == types::PrimitiveType::Float || element == types::PrimitiveType::Double;
}

// A node without incoming memlets gives true.
bool einsum_inputs_of_element(const math::tensor::EinsumNode& node, types::PrimitiveType element) {
    for (const data_flow::Memlet& memlet : node.get_parent().in_edges(node)) {
        if (memlet.base_type().primitive_type() != element) {
            return false;
        }
    }
    return true;
}

bool einsum_same_container(const data_flow::DataFlowNode& first, const data_flow::DataFlowNode& second) {
    const auto* a = dynamic_cast<const data_flow::AccessNode*>(&first);
    const auto* b = dynamic_cast<const data_flow::AccessNode*>(&second);
    return a != nullptr && b != nullptr && dynamic_cast<const data_flow::ConstantNode*>(a) == nullptr &&
           dynamic_cast<const data_flow::ConstantNode*>(b) == nullptr && a->data() == b->data();
}

void remove_einsum_node(builder::StructuredKRELBuilder& builder, structured_control_flow::Block& block,
                        const math::tensor::EinsumNode& node,
                        std::initializer_list<const data_flow::DataFlowNode*> also) {
    data_flow::DataFlowGraph& graph = block.dataflow();
    // Takes the first edge afresh in each round, since removing a memlet changes the range an
    // iterator would walk.
    while (graph.in_degree(node) > 0) {
        builder.remove_memlet(block, *graph.in_edges(node).begin());
    }
    while (graph.out_degree(node) > 0) {
        builder.remove_memlet(block, *graph.out_edges(node).begin());
    }
    builder.remove_node(block, node);
    for (const data_flow::DataFlowNode* other : also) {
        // A node that the replacement still reads or writes has memlets left and stays in the
        // graph.
        if (graph.in_degree(*other) == 0 && graph.out_degree(*other) == 0) {
            builder.remove_node(block, *other);
        }
    }
}

}  // namespace krel::transformations
