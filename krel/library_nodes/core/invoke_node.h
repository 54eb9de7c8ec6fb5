// A call that may throw: printed inside a try block whose catch-all handler sets the last output,
// "_unwind", to true (false when the call returned). Callee, arguments and result are those of a call
// node; an invoke carries no pointer-access metadata.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "krel/codegen/library_node_dispatcher.h"
#include "krel/ir/data_flow/library_node.h"
#include "krel/library_nodes/vocabulary.h"
#include "krel/serializer/library_node_serializer.h"

namespace krel::data_flow {

class InvokeNode : public LibraryNode {
public:
    // "_unwind" is appended to the outputs unless they already end with it. InvalidKRELException when the
    // callee name could not stand as an identifier in generated code, or "_unwind" is an earlier output.
    InvokeNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
               DataFlowGraph& parent, const std::string& callee_name, const std::vector<std::string>& outputs,
               const std::vector<std::string>& inputs);

    void validate(const Function& function) const override;
    void replace(symbolic::Expression old_expression, symbolic::Expression new_expression) override;
    void replace(const symbolic::ExpressionMap& replacements) override;
    std::unique_ptr<DataFlowNode> clone(std::size_t element_id, graph::Vertex vertex,
                                        DataFlowGraph& graph) const override;
    symbolic::SymbolSet symbols() const override;

    const std::string& callee_name() const { return callee_name_; }
    // No result when "_unwind" is the only output or the first one is not "_ret".
    bool is_void(const Function& function) const;
    bool is_indirect_call(const Function& function) const;

private:
    std::string callee_name_;
};

class InvokeNodeDispatcher : public codegen::LibraryNodeDispatcher {
public:
    InvokeNodeDispatcher(codegen::LanguageExtension& language_extension, const Function& function,
                         const DataFlowGraph& data_flow_graph, const InvokeNode& node);

    // The default, except that "_unwind" is declared as a bool when nothing reads it, since the handler
    // assigns it in any case.
    void dispatch_code_with_edges(codegen::CodegenOutput& output, std::vector<codegen::DispatchInput>& inputs,
                                  std::vector<codegen::DispatchOutput>& outputs) override;
    // The try block over the call of the input locals.
    void dispatch_code(codegen::PrettyPrinter& main, codegen::PrettyPrinter& globals,
                       codegen::CodeSnippetFactory& factory) override;
};

class InvokeNodeSerializer : public serializer::LibraryNodeSerializer {
public:
    nlohmann::json serialize(const LibraryNode& node) override;
    // Every member is checked before the node is added.
    LibraryNode& deserialize(const nlohmann::json& j, builder::StructuredKRELBuilder& builder,
                             structured_control_flow::Block& block) override;
};

}  // namespace krel::data_flow
