// A call of a function from a data-flow graph: the inputs are the arguments in call order, a first output
// named "_ret" receives the result, and one optional item of pointer-access metadata per argument tells the
// analyses what the callee does with a pointer it is passed. The callee is an external of function type
// (called by name) or a pointer container (called through its value).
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

class CallNode : public LibraryNode {
public:
    // InvalidKRELException when the callee name could not stand as an identifier in generated code.
    CallNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex, DataFlowGraph& parent,
             const std::string& callee_name, const std::vector<std::string>& outputs,
             const std::vector<std::string>& inputs,
             std::vector<PointerAccessMetaHandle> pointer_access_meta);

    void validate(const Function& function) const override;
    void replace(symbolic::Expression old_expression, symbolic::Expression new_expression) override;
    void replace(const symbolic::ExpressionMap& replacements) override;
    std::unique_ptr<DataFlowNode> clone(std::size_t element_id, graph::Vertex vertex,
                                        DataFlowGraph& graph) const override;
    // "Call('f')".
    std::string toStr() const override;
    // The callee's symbol.
    symbolic::SymbolSet symbols() const override;
    // A borrowed handle to the argument's metadata; empty outside the list and for an empty entry.
    PointerAccessMetaHandle pointer_access_type(int input_index) const override;
    using LibraryNode::pointer_access_type;

    const std::string& callee_name() const { return callee_name_; }
    // No result unless the first output is "_ret".
    bool is_void(const Function& function) const;
    bool is_indirect_call(const Function& function) const;
    const std::vector<PointerAccessMetaHandle>& pointer_access_meta() const { return pointer_access_meta_; }

private:
    std::string callee_name_;
    std::vector<PointerAccessMetaHandle> pointer_access_meta_;
};

class CallNodeDispatcher : public codegen::LibraryNodeDispatcher {
public:
    CallNodeDispatcher(codegen::LanguageExtension& language_extension, const Function& function,
                       const DataFlowGraph& data_flow_graph, const CallNode& node);

    // "_ret = " (non-void), the callee and the argument expressions as they reach the inputs.
    void dispatch_code_with_edges(codegen::CodegenOutput& output, std::vector<codegen::DispatchInput>& inputs,
                                  std::vector<codegen::DispatchOutput>& outputs) override;
};

class CallNodeSerializer : public serializer::LibraryNodeSerializer {
public:
    nlohmann::json serialize(const LibraryNode& node) override;
    // Every member is checked before the node is added.
    LibraryNode& deserialize(const nlohmann::json& j, builder::StructuredKRELBuilder& builder,
                             structured_control_flow::Block& block) override;
};

}  // namespace krel::data_flow
