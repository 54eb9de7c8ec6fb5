/*
 * Fills the dispatcher and serializer registries for the core nodes through two small templates,
 * one per registry. Each template turns a class into a factory: nothing is built at registration,
 * and an object comes into being when a registry's user calls the stored function. Dispatcher
 * factories are keyed by node code plus implementation type, serializer factories by node code
 * alone.
 */
#include "krel/library_nodes/core/core_nodes.h"

#include <memory>

#include "krel/codegen/dispatcher_registries.h"
#include "krel/library_nodes/core/barrier_local_node.h"
#include "krel/library_nodes/core/call_node.h"
#include "krel/library_nodes/core/invoke_node.h"
#include "krel/library_nodes/core/load_const_node.h"
#include "krel/library_nodes/core/metadata_node.h"

namespace krel::data_flow {

namespace {

// A factory handed a node of another class fails with std::bad_cast.
template <class Node, class Dispatcher> void register_core_dispatcher(const StringEnum& code) {
    // The lambda captures nothing; Node and Dispatcher are fixed by the template arguments, so the
    // stored factory stays valid after this function returns.
    codegen::LibraryNodeDispatcherRegistry::instance().register_library_node_dispatcher(
        codegen::library_node_key(code.value(), ImplementationType_NONE.value()),
        [](codegen::LanguageExtension& language_extension, const Function& function, const DataFlowGraph& graph,
           const LibraryNode& node) -> std::unique_ptr<codegen::LibraryNodeDispatcher> {
            // The registry hands over a plain LibraryNode, while the dispatcher's constructor
            // wants the concrete class.
            return std::make_unique<Dispatcher>(language_extension, function, graph, dynamic_cast<const Node&>(node));
        });
}

template <class Serializer> void register_core_serializer(const StringEnum& code) {
    serializer::LibraryNodeSerializerRegistry::instance().register_library_node_serializer(
        code.value(), [] { return std::make_unique<Serializer>(); });
}

}  // namespace

void register_core_dispatchers() {
    // A dispatcher whose constructor does not accept the node class beside it fails to compile. A
    // wrong code compiles and shows up only when a node is dispatched.
    register_core_dispatcher<BarrierLocalNode, BarrierLocalNodeDispatcher>(LibraryNodeType_BarrierLocal);
    register_core_dispatcher<CallNode, CallNodeDispatcher>(LibraryNodeType_Call);
    register_core_dispatcher<InvokeNode, InvokeNodeDispatcher>(LibraryNodeType_Invoke);
    register_core_dispatcher<LoadConstNode, LoadConstNodeDispatcher>(LibraryNodeType_LoadConst);
    register_core_dispatcher<MetadataNode, MetadataDispatcher>(LibraryNodeType_Metadata);
}

void register_core_serializers() {
    register_core_serializer<MetadataNodeSerializer>(LibraryNodeType_Metadata);
    register_core_serializer<BarrierLocalNodeSerializer>(LibraryNodeType_BarrierLocal);
    register_core_serializer<CallNodeSerializer>(LibraryNodeType_Call);
    register_core_serializer<InvokeNodeSerializer>(LibraryNodeType_Invoke);
    register_core_serializer<LoadConstNodeSerializer>(LibraryNodeType_LoadConst);
}

}  // namespace krel::data_flow
