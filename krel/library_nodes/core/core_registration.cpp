/*
 * Enters the core nodes in the codegen and serializer registries by way of the shared registration
 * templates. Each dispatcher entry ties a node class, its dispatcher and its code together under
 * one implementation type, and each serializer entry ties a serializer to a code.
 */
#include "krel/library_nodes/core/core_registration.h"

#include "krel/library_nodes/core/barrier_local_node.h"
#include "krel/library_nodes/core/call_node.h"
#include "krel/library_nodes/core/invoke_node.h"
#include "krel/library_nodes/core/load_const_node.h"
#include "krel/library_nodes/core/metadata_node.h"
#include "krel/library_nodes/registration.h"

namespace krel::data_flow {

void register_core_dispatchers() {
    using codegen::register_library_node_dispatcher;
    // Every dispatcher below is filed under this one implementation type, the same one that
    // InvokeNode and LoadConstNode pass to their base class.
    const StringEnum& host = ImplementationType_NONE;
    register_library_node_dispatcher<CallNode, CallNodeDispatcher>(LibraryNodeType_Call, host);
    register_library_node_dispatcher<InvokeNode, InvokeNodeDispatcher>(LibraryNodeType_Invoke, host);
    register_library_node_dispatcher<BarrierLocalNode, BarrierLocalNodeDispatcher>(
        LibraryNodeType_BarrierLocal, host);
    register_library_node_dispatcher<MetadataNode, MetadataDispatcher>(LibraryNodeType_Metadata, host);
    register_library_node_dispatcher<LoadConstNode, LoadConstNodeDispatcher>(LibraryNodeType_LoadConst, host);
}

void register_core_serializers() {
    using serializer::register_library_node_serializer;
    // The code given here has to be the one the serializer itself expects: the invoke and
    // load-constant readers check the object's code against these same constants.
    register_library_node_serializer<MetadataNodeSerializer>(LibraryNodeType_Metadata);
    register_library_node_serializer<BarrierLocalNodeSerializer>(LibraryNodeType_BarrierLocal);
    register_library_node_serializer<CallNodeSerializer>(LibraryNodeType_Call);
    register_library_node_serializer<InvokeNodeSerializer>(LibraryNodeType_Invoke);
    register_library_node_serializer<LoadConstNodeSerializer>(LibraryNodeType_LoadConst);
}

}  // namespace krel::data_flow
