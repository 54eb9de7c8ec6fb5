// String key/value pairs carried through a data-flow graph, with connectors chosen by whoever makes the
// node. It computes nothing, and code generation refuses it: a graph that still holds one cannot be
// compiled.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "krel/codegen/library_node_dispatcher.h"
#include "krel/ir/data_flow/library_node.h"
#include "krel/library_nodes/vocabulary.h"
#include "krel/serializer/library_node_serializer.h"

namespace krel::data_flow {

class MetadataNode : public LibraryNode {
public:
    MetadataNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                 DataFlowGraph& parent, const std::vector<std::string>& outputs,
                 const std::vector<std::string>& inputs,
                 std::unordered_map<std::string, std::string> metadata);

    void validate(const Function& function) const override;
    void replace(symbolic::Expression old_expression, symbolic::Expression new_expression) override;
    void replace(const symbolic::ExpressionMap& replacements) override;
    std::unique_ptr<DataFlowNode> clone(std::size_t element_id, graph::Vertex vertex,
                                        DataFlowGraph& graph) const override;
    symbolic::SymbolSet symbols() const override;

    const std::unordered_map<std::string, std::string>& metadata() const { return metadata_; }

private:
    std::unordered_map<std::string, std::string> metadata_;
};

class MetadataDispatcher : public codegen::LibraryNodeDispatcher {
public:
    MetadataDispatcher(codegen::LanguageExtension& language_extension, const Function& function,
                       const DataFlowGraph& data_flow_graph, const MetadataNode& node);

    // std::runtime_error "MetadataNode is not supported"; nothing is printed.
    void dispatch(codegen::PrettyPrinter& main, codegen::PrettyPrinter& globals,
                  codegen::CodeSnippetFactory& factory) override;
};

class MetadataNodeSerializer : public serializer::LibraryNodeSerializer {
public:
    nlohmann::json serialize(const LibraryNode& node) override;
    // "side_effect" is not read: every metadata node has none.
    LibraryNode& deserialize(const nlohmann::json& j, builder::StructuredKRELBuilder& builder,
                             structured_control_flow::Block& block) override;
};

}  // namespace krel::data_flow
