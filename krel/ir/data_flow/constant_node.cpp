/*
 * Validates and copies the literal nodes, which own a private clone of their type.
 */
#include "krel/ir/data_flow/constant_node.h"

#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/literal.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/function.h"

namespace krel::data_flow {

ConstantNode::ConstantNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                           DataFlowGraph& parent, const std::string& data, const types::IType& type)
    : AccessNode(element_id, debug_info, vertex, parent, data), type_(type.clone()) {}

void ConstantNode::validate(const Function& function) const {
    const std::string& literal = data();
    // AccessNode::validate is deliberately not called: it requires a container of this name, which
    // is exactly what is refused here.
    if (function.exists(literal)) {
        throw InvalidKRELException("ConstantNode " + literal + " uses variable");
    }
    if (get_parent().in_degree(*this) > 0) {
        throw InvalidKRELException("ConstantNode " + literal + " has incoming edges");
    }
    // Types without a literal form are left to the code generator, which refuses to write them.
    if (has_literal_form(*type_)) {
        // An empty string means the literal is accepted. Otherwise the text is appended directly
        // to the literal in the message, so it has to bring its own separator.
        const std::string problem = literal_problem(literal, *type_);
        if (!problem.empty()) {
            throw InvalidKRELException("ConstantNode " + literal + problem);
        }
    }
}

// The constructor clones the type it is given, so the copy does not depend on the lifetime of this
// node.
std::unique_ptr<DataFlowNode> ConstantNode::clone(std::size_t element_id, graph::Vertex vertex,
                                                  DataFlowGraph& graph) const {
    return std::make_unique<ConstantNode>(element_id, debug_info(), vertex, graph, data(), *type_);
}

}  // namespace krel::data_flow
