// A data node naming one container of the function: memlets into it write the container, memlets out
// of it read it. Constant nodes are access nodes too (they reuse the name as their literal), so every
// query over data nodes sees both.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "krel/ir/data_flow/data_flow_node.h"
#include "krel/ir/types/type.h"

namespace krel::data_flow {

class AccessNode : public DataFlowNode {
public:
    AccessNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
               DataFlowGraph& parent, const std::string& data);

    ElementType element_type() const override { return ElementType_AccessNode; }
    // The container must exist, all memlets on one side of the node must be of one memlet type, and at a
    // scalar container each computational memlet passes Memlet::check_scalar_end.
    void validate(const Function& function) const override;
    // Renames the container when old is a plain symbol of that name and new is a plain symbol.
    void replace(symbolic::Expression old_expression, symbolic::Expression new_expression) override;
    using Element::replace;

    // True exactly when something writes the container here.
    bool side_effect() const override;
    std::unique_ptr<DataFlowNode> clone(std::size_t element_id, graph::Vertex vertex,
                                        DataFlowGraph& graph) const override;
    EdgeRemovalVerdict can_remove_out_edge(const DataFlowGraph& graph, const Memlet* memlet) const override;
    // Removing the only reason for a node that nobody reads removes the node as well.
    EdgeRemovalVerdict can_remove_in_edge(const DataFlowGraph& graph, const Memlet* memlet) const override;

    virtual bool is_constant() const { return false; }

    const std::string& data() const { return data_; }
    // No check: a name that is no container shows at validation.
    void data(std::string data) { data_ = std::move(data); }

    static bool identicalBackingData(const AccessNode& a, const AccessNode& b);

private:
    std::string data_;
};

}  // namespace krel::data_flow
