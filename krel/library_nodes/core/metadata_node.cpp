/*
 * Keeps a map of strings on a library node and carries it through cloning and through JSON in both
 * directions. The serializer writes the map as a JSON object; reading checks the code, the
 * connectors and each value before the node is added through the builder. Since the pairs are
 * plain text and not symbolic expressions, symbol queries come back empty and substitutions do
 * nothing. The dispatcher throws, so such nodes have to be gone from a graph before code is
 * generated for it.
 */
#include "krel/library_nodes/core/metadata_node.h"

#include <stdexcept>
#include <utility>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/traced_exception.h"
#include "krel/library_nodes/library_node_json.h"
#include "krel/serializer/json_reading.h"

namespace krel::data_flow {

namespace reading = serializer::json_reading;

MetadataNode::MetadataNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                           DataFlowGraph& parent, const std::vector<std::string>& outputs,
                           const std::vector<std::string>& inputs,
                           std::unordered_map<std::string, std::string> metadata)
    : LibraryNode(element_id, debug_info, vertex, parent, LibraryNodeType_Metadata, outputs, inputs, false,
                  ImplementationType_NONE),
      metadata_(std::move(metadata)) {}

void MetadataNode::validate(const Function& function) const {
    LibraryNode::validate(function);
}

// Has to agree with symbols(), which reports none: a symbol reported there but not substituted
// here would keep its old name.
void MetadataNode::replace(symbolic::Expression, symbolic::Expression) {}

void MetadataNode::replace(const symbolic::ExpressionMap&) {}

std::unique_ptr<DataFlowNode> MetadataNode::clone(std::size_t element_id, graph::Vertex vertex,
                                                  DataFlowGraph& graph) const {
    // The constructor takes the map by value, so the clone owns its own pairs and shares none with
    // this node.
    return std::make_unique<MetadataNode>(element_id, debug_info(), vertex, graph, outputs(), inputs(),
                                          metadata_);
}

symbolic::SymbolSet MetadataNode::symbols() const {
    return {};
}

MetadataDispatcher::MetadataDispatcher(codegen::LanguageExtension& language_extension,
                                       const Function& function, const DataFlowGraph& data_flow_graph,
                                       const MetadataNode& node)
    : LibraryNodeDispatcher(language_extension, function, data_flow_graph, node) {}

void MetadataDispatcher::dispatch(codegen::PrettyPrinter&, codegen::PrettyPrinter&,
                                  codegen::CodeSnippetFactory&) {
    throw Traced<std::runtime_error>("MetadataNode is not supported");
}

nlohmann::json MetadataNodeSerializer::serialize(const LibraryNode& library_node) {
    // The cast to a reference throws std::bad_cast for a node of another type.
    const auto& node = dynamic_cast<const MetadataNode&>(library_node);
    // Starts as an object because a default json value is null: a node without pairs must write
    // {}, which deserialize reads back as an empty map.
    nlohmann::json metadata = nlohmann::json::object();
    for (const auto& [key, value] : node.metadata()) {
        metadata[key] = value;
    }
    return {{"code", node.code().value()},
            {"outputs", node.outputs()},
            {"inputs", node.inputs()},
            {"side_effect", node.side_effect()},
            {"metadata", std::move(metadata)}};
}

LibraryNode& MetadataNodeSerializer::deserialize(const nlohmann::json& j,
                                                 builder::StructuredKRELBuilder& builder,
                                                 structured_control_flow::Block& block) {
    const std::string element = serializer::library_node_element(j);
    serializer::require_library_node_code(j, LibraryNodeType_Metadata,
                                          serializer::CodeMismatch::runtime_error);
    // serialize does not write "debug_info", so its result needs that member added before it can
    // be read back here.
    const DebugInfo debug_info = serializer::library_node_debug_info(j);
    const std::vector<std::string> outputs = reading::string_list_member(j, "outputs", element);
    const std::vector<std::string> inputs = reading::string_list_member(j, "inputs", element);
    std::unordered_map<std::string, std::string> metadata;
    for (const auto& [key, value] : reading::object_member(j, "metadata", element).items()) {
        // The map holds strings only: {"width": 4} fails here with an error naming the node, while
        // {"width": "4"} is accepted.
        if (!value.is_string()) {
            reading::fail(element,
                          "values of \"metadata\" must be strings, found " + reading::kind_of(value));
        }
        metadata.emplace(key, value.get<std::string>());
    }
    return builder.add_library_node<MetadataNode>(block, debug_info, outputs, inputs, std::move(metadata));
}

}  // namespace krel::data_flow
