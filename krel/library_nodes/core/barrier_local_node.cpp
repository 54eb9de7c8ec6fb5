/*
 * Implements a barrier node that carries no data, together with the dispatcher that prints it and
 * the serializer that stores it. The node has neither connectors nor expressions, so most of its
 * overrides have nothing to do, and its code is all that is stored. Whether it can be printed
 * depends on the language extension handed to the dispatcher, which is found out by casts at the
 * time of printing.
 */
#include "krel/library_nodes/core/barrier_local_node.h"

#include <stdexcept>

#include "krel/builder/structured_krel_builder.h"
#include "krel/codegen/language_extensions/c_language_extension.h"
#include "krel/codegen/language_extensions/cpp_language_extension.h"
#include "krel/codegen/language_extensions/device_language_extension.h"
#include "krel/ir/traced_exception.h"
#include "krel/library_nodes/library_node_json.h"
#include "krel/serializer/json_reading.h"
#include "krel/text/pretty_printer.h"

namespace krel::data_flow {

// The two empty lists are the outputs and inputs: with no connectors, a barrier has no place where
// a memlet could attach.
BarrierLocalNode::BarrierLocalNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                                   DataFlowGraph& parent)
    : LibraryNode(element_id, debug_info, vertex, parent, LibraryNodeType_BarrierLocal, {}, {}, true,
                  ImplementationType_NONE) {}

void BarrierLocalNode::validate(const Function& function) const {
    LibraryNode::validate(function);
}

// Nothing in the node refers to a symbol, so both forms of replace leave it unchanged, and
// symbols() returns an empty set to match.
void BarrierLocalNode::replace(symbolic::Expression, symbolic::Expression) {}

void BarrierLocalNode::replace(const symbolic::ExpressionMap&) {}

std::unique_ptr<DataFlowNode> BarrierLocalNode::clone(std::size_t element_id, graph::Vertex vertex,
                                                      DataFlowGraph& graph) const {
    return std::make_unique<BarrierLocalNode>(element_id, debug_info(), vertex, graph);
}

symbolic::SymbolSet BarrierLocalNode::symbols() const {
    return {};
}

BarrierLocalNodeDispatcher::BarrierLocalNodeDispatcher(codegen::LanguageExtension& language_extension,
                                                       const Function& function,
                                                       const DataFlowGraph& data_flow_graph,
                                                       const BarrierLocalNode& node)
    : LibraryNodeDispatcher(language_extension, function, data_flow_graph, node) {}

void BarrierLocalNodeDispatcher::dispatch(codegen::PrettyPrinter& main, codegen::PrettyPrinter&,
                                          codegen::CodeSnippetFactory&) {
    // Casting a pointer yields nullptr on a mismatch, where casting the reference would throw
    // std::bad_cast; the chain of tests below relies on this to go on to the next candidate.
    codegen::LanguageExtension* extension = &language_extension_;
    // The device extensions are tested first, so they are served even if their classes should
    // derive from one of the host extensions refused below.
    if (dynamic_cast<codegen::CUDALanguageExtension*>(extension) != nullptr ||
        dynamic_cast<codegen::ROCMLanguageExtension*>(extension) != nullptr) {
        main << "__syncthreads();" << std::endl;
        return;
    }
    if (dynamic_cast<codegen::CLanguageExtension*>(extension) != nullptr) {
        throw Traced<std::runtime_error>(
            "ThreadBarrierDispatcher is not supported for C language extension. Use CUDA "
            "or ROCM language extension instead.");
    }
    if (dynamic_cast<codegen::CPPLanguageExtension*>(extension) != nullptr) {
        throw Traced<std::runtime_error>(
            "ThreadBarrierDispatcher is not supported for C++ language extension. Use "
            "CUDA or ROCM language extension instead.");
    }
    throw Traced<std::runtime_error>("Unsupported language extension for ThreadBarrierDispatcher");
}

nlohmann::json BarrierLocalNodeSerializer::serialize(const LibraryNode& node) {
    if (!(node.code() == LibraryNodeType_BarrierLocal)) {
        throw Traced<std::runtime_error>("Invalid library node code");
    }
    // The code alone restores the node, since it has no connectors or settings to store.
    return {{"code", node.code().value()}};
}

LibraryNode& BarrierLocalNodeSerializer::deserialize(const nlohmann::json& j,
                                                     builder::StructuredKRELBuilder& builder,
                                                     structured_control_flow::Block& block) {
    // The last argument selects std::runtime_error for a wrong code, the same type serialize
    // throws. The check comes before the builder call, so a mismatch adds no node.
    serializer::require_library_node_code(j, LibraryNodeType_BarrierLocal,
                                          serializer::CodeMismatch::runtime_error);
    return builder.add_library_node<BarrierLocalNode>(block, DebugInfo());
}

}  // namespace krel::data_flow
