// How a library-node family files its classes into the process-wide registries: a dispatcher under its
// code and implementation type, a serializer under its code. The first registration of a key wins, so a
// family registers from the start-up functions only and a plug-in cannot replace a default entry.
#pragma once

#include <memory>

#include "krel/codegen/dispatcher_registries.h"
#include "krel/codegen/library_node_dispatcher.h"
#include "krel/ir/data_flow/library_node.h"
#include "krel/ir/function.h"
#include "krel/serializer/library_node_serializer.h"

namespace krel::codegen {

// The factory hands the dispatcher the node as a Node; a node of another class under the same key is a
// std::bad_cast, not a dispatcher reading the wrong fields.
// A plug-in passes the registry its context points to; the start-up functions take the process-wide one.
template <class Node, class Dispatcher>
void register_library_node_dispatcher(LibraryNodeDispatcherRegistry& registry, const StringEnum& code,
                                      const StringEnum& implementation_type) {
    registry.register_library_node_dispatcher(
        library_node_key(code.value(), implementation_type.value()),
        [](LanguageExtension& language_extension, const Function& function,
           const data_flow::DataFlowGraph& graph,
           const data_flow::LibraryNode& node) -> std::unique_ptr<LibraryNodeDispatcher> {
            return std::make_unique<Dispatcher>(language_extension, function, graph,
                                                dynamic_cast<const Node&>(node));
        });
}

template <class Node, class Dispatcher>
void register_library_node_dispatcher(const StringEnum& code, const StringEnum& implementation_type) {
    register_library_node_dispatcher<Node, Dispatcher>(LibraryNodeDispatcherRegistry::instance(), code,
                                                       implementation_type);
}

}  // namespace krel::codegen

namespace krel::serializer {

template <class Serializer>
void register_library_node_serializer(LibraryNodeSerializerRegistry& registry, const StringEnum& code) {
    registry.register_library_node_serializer(code.value(), []() -> std::unique_ptr<LibraryNodeSerializer> {
        return std::make_unique<Serializer>();
    });
}

template <class Serializer> void register_library_node_serializer(const StringEnum& code) {
    register_library_node_serializer<Serializer>(LibraryNodeSerializerRegistry::instance(), code);
}

}  // namespace krel::serializer
