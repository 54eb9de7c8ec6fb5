// Nodes that guard or end a path: an assertion on the value at "_arg" with a message of any bytes, the
// trap built-in, and the promise that control never gets here.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>

#include "krel/library_nodes/stdlib/stdlib_node.h"

namespace krel::stdlib {

class AssertNode : public StdlibNode {
public:
    AssertNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
               data_flow::DataFlowGraph& parent, std::string message);

    const std::string& message() const { return message_; }
    std::string& message() { return message_; }

    // The node holds no expression: substitution changes nothing.
    void replace(symbolic::Expression old_expression, symbolic::Expression new_expression) override;
    void replace(const symbolic::ExpressionMap& replacements) override;
    symbolic::SymbolSet symbols() const override;
    std::unique_ptr<data_flow::DataFlowNode> clone(std::size_t element_id, graph::Vertex vertex,
                                                   data_flow::DataFlowGraph& parent) const override;
    // "assert(_arg)", or "assert(_arg && " the message as it is ")".
    std::string toStr() const override;

private:
    std::string message_;
};

class TrapNode : public ExpressionsNode<TrapNode, 0> {
public:
    static const StringEnum& code_constant() { return LibraryNodeType_Trap; }
    static constexpr std::array<const char*, 0> json_keys{};

    TrapNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
             data_flow::DataFlowGraph& parent);
};

class UnreachableNode : public ExpressionsNode<UnreachableNode, 0> {
public:
    static const StringEnum& code_constant() { return LibraryNodeType_Unreachable; }
    static constexpr std::array<const char*, 0> json_keys{};

    UnreachableNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                    data_flow::DataFlowGraph& parent);
};

}  // namespace krel::stdlib
