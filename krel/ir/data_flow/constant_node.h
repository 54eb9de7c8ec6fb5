// A literal feeding code nodes: the text that generated code spells the value with, and its type. The
// text ends up verbatim in generated C++, so validation accepts only whole literals of the type's kind
// and nothing that could carry code.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/types/type.h"

namespace krel::data_flow {

class ConstantNode : public AccessNode {
public:
    // Keeps a clone of the type.
    ConstantNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                 DataFlowGraph& parent, const std::string& data, const types::IType& type);

    ElementType element_type() const override { return ElementType_ConstantNode; }
    // No container may share the literal's name, nothing may write the constant, and the literal must be
    // one of the forms accepted for its type (see constant_node.cpp).
    void validate(const Function& function) const override;
    bool side_effect() const override { return false; }
    std::unique_ptr<DataFlowNode> clone(std::size_t element_id, graph::Vertex vertex,
                                        DataFlowGraph& graph) const override;
    bool is_constant() const override { return true; }

    const types::IType& type() const { return *type_; }

private:
    std::unique_ptr<types::IType> type_;
};

}  // namespace krel::data_flow
