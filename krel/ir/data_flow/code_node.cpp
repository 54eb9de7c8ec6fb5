#include "krel/ir/data_flow/code_node.h"

#include <unordered_map>

#include "krel/ir/data_flow/constant_node.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/exceptions.h"

namespace krel::data_flow {

namespace {

// A container reached through two access nodes on one side would give the node two unrelated views of
// the same data. Constants are no containers; memlets to other code nodes are left to memlet
// validation, which runs after the nodes.
template <class Range, class Far>
void check_one_access_node_per_container(const Range& memlets, Far far_end, const std::string& message) {
    std::unordered_map<std::string, const AccessNode*> seen;
    for (const Memlet& memlet : memlets) {
        const DataFlowNode& node = far_end(memlet);
        if (dynamic_cast<const ConstantNode*>(&node) != nullptr) {
            continue;
        }
        const auto* access = dynamic_cast<const AccessNode*>(&node);
        if (access == nullptr) {
            continue;
        }
        const auto [entry, inserted] = seen.emplace(access->data(), access);
        if (!inserted && entry->second != access) {
            throw InvalidKRELException(message + access->data());
        }
    }
}

}  // namespace

CodeNode::CodeNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                   DataFlowGraph& parent, const std::vector<std::string>& outputs,
                   const std::vector<std::string>& inputs)
    : DataFlowNode(element_id, debug_info, vertex, parent), outputs_(outputs), inputs_(inputs) {}

void CodeNode::validate(const Function&) const {
    const DataFlowGraph& graph = get_parent();
    check_one_access_node_per_container(
        graph.in_edges(*this), [](const Memlet& memlet) -> const DataFlowNode& { return memlet.src(); },
        "Two access nodes with the same data as iedge: ");
    check_one_access_node_per_container(
        graph.out_edges(*this), [](const Memlet& memlet) -> const DataFlowNode& { return memlet.dst(); },
        "Two access nodes with the same data as oedge: ");
}

bool CodeNode::has_constant_input(std::size_t index) const {
    for (const Memlet& memlet : get_parent().in_edges(*this)) {
        if (memlet.dst_conn() == inputs_.at(index) &&
            dynamic_cast<const ConstantNode*>(&memlet.src()) != nullptr) {
            return true;
        }
    }
    return false;
}

}  // namespace krel::data_flow
