// A barrier across one GPU thread block: every thread of the block waits until all have reached it. It
// exists only in kernel code; host code cannot print it.
#pragma once

#include <cstddef>
#include <memory>

#include <nlohmann/json.hpp>

#include "krel/codegen/library_node_dispatcher.h"
#include "krel/ir/data_flow/library_node.h"
#include "krel/library_nodes/vocabulary.h"
#include "krel/serializer/library_node_serializer.h"

namespace krel::data_flow {

class BarrierLocalNode : public LibraryNode {
public:
    BarrierLocalNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                     DataFlowGraph& parent);

    void validate(const Function& function) const override;
    void replace(symbolic::Expression old_expression, symbolic::Expression new_expression) override;
    void replace(const symbolic::ExpressionMap& replacements) override;
    std::unique_ptr<DataFlowNode> clone(std::size_t element_id, graph::Vertex vertex,
                                        DataFlowGraph& graph) const override;
    symbolic::SymbolSet symbols() const override;
};

class BarrierLocalNodeDispatcher : public codegen::LibraryNodeDispatcher {
public:
    BarrierLocalNodeDispatcher(codegen::LanguageExtension& language_extension, const Function& function,
                               const DataFlowGraph& data_flow_graph, const BarrierLocalNode& node);

    // One "__syncthreads();" line for the CUDA and HIP extensions, without braces; std::runtime_error for
    // every other extension, before anything is printed.
    void dispatch(codegen::PrettyPrinter& main, codegen::PrettyPrinter& globals,
                  codegen::CodeSnippetFactory& factory) override;
};

class BarrierLocalNodeSerializer : public serializer::LibraryNodeSerializer {
public:
    nlohmann::json serialize(const LibraryNode& node) override;
    // The stored debug information is not read: a barrier reads back without one.
    LibraryNode& deserialize(const nlohmann::json& j, builder::StructuredKRELBuilder& builder,
                             structured_control_flow::Block& block) override;
};

}  // namespace krel::data_flow
