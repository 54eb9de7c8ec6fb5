/*
 * Generates the HIP code of Memset nodes whose pointer goes through a staged fill, and enters the
 * Memcpy and Memset dispatchers of both ROCm implementation types in the library-node registry.
 * Only the staged Memset has a class body here; the other three are instances of a GPU template,
 * bound to the same kHIPRuntime description. Registration has to precede the code generation that
 * looks these keys up.
 */
#include "krel/targets/rocm/rocm_memory_dispatchers.h"

#include "krel/codegen/language_extensions/language_extension.h"
#include "krel/library_nodes/registration.h"
#include "krel/library_nodes/vocabulary.h"

namespace krel::rocm {

namespace stdlib {

MemsetNodeDispatcher_ROCMWithTransfers::MemsetNodeDispatcher_ROCMWithTransfers(
    codegen::LanguageExtension& language_extension, const Function& function,
    const data_flow::DataFlowGraph& data_flow_graph, const krel::stdlib::MemsetNode& node)
    : LibraryNodeDispatcher(language_extension, function, data_flow_graph, node) {}

// The unnamed second printer stays unused: the one global this node needs goes through the factory
// instead.
void MemsetNodeDispatcher_ROCMWithTransfers::dispatch_code(codegen::PrettyPrinter& main,
                                                           codegen::PrettyPrinter&,
                                                           codegen::CodeSnippetFactory& factory) {
    // The cast needs no run-time check because the constructor accepts nothing but a MemsetNode.
    const auto& node = static_cast<const krel::stdlib::MemsetNode&>(node_);
    factory.add_global(kHIPRuntime.include_line);
    const gpu::GPUMemoryStatements statements{main, language_extension_, kHIPRuntime};
    // Input 0 names the connector, and so the local that the base has already filled with the
    // pointer; value and count are spelled in the host language before they are handed over.
    statements.staged_memset(node.input(0), language_extension_.expression(node.value()),
                             language_extension_.expression(node.num()));
}

}  // namespace stdlib

void register_rocm_memory_dispatchers() {
    using krel::stdlib::LibraryNodeType_Memcpy;
    using krel::stdlib::LibraryNodeType_Memset;
    using krel::stdlib::MemcpyNode;
    using krel::stdlib::MemsetNode;
    // Each key pairs a node type with an implementation type, so the staged and the device variant
    // of one node type stand side by side.
    codegen::register_library_node_dispatcher<MemcpyNode, stdlib::MemcpyNodeDispatcher_ROCMWithTransfers>(
        LibraryNodeType_Memcpy, ImplementationType_ROCMWithTransfers);
    codegen::register_library_node_dispatcher<MemcpyNode, stdlib::MemcpyNodeDispatcher_ROCMWithoutTransfers>(
        LibraryNodeType_Memcpy, ImplementationType_ROCMWithoutTransfers);
    codegen::register_library_node_dispatcher<MemsetNode, stdlib::MemsetNodeDispatcher_ROCMWithTransfers>(
        LibraryNodeType_Memset, ImplementationType_ROCMWithTransfers);
    codegen::register_library_node_dispatcher<MemsetNode, stdlib::MemsetNodeDispatcher_ROCMWithoutTransfers>(
        LibraryNodeType_Memset, ImplementationType_ROCMWithoutTransfers);
}

}  // namespace krel::rocm
