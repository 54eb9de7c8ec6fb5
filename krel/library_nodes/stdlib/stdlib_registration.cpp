/*
 * Ties each standard-library node code to the class that prints its call and to the class that
 * converts it to and from JSON. Dispatchers are filed under a code and an implementation type,
 * serializers under the code alone. The two functions do not call each other, so a new node needs
 * an entry in both.
 */
#include "krel/library_nodes/stdlib/stdlib_registration.h"

#include "krel/library_nodes/registration.h"
#include "krel/library_nodes/stdlib/allocation_dispatchers.h"
#include "krel/library_nodes/stdlib/assertion_dispatchers.h"
#include "krel/library_nodes/stdlib/memory_dispatchers.h"
#include "krel/library_nodes/stdlib/stdlib_serializers.h"

namespace krel::stdlib {

void register_stdlib_dispatchers() {
    using codegen::register_library_node_dispatcher;
    // Nodes built on ExpressionsNode receive this same implementation type in their constructor,
    // so the key filed here agrees with the one they carry.
    const StringEnum& host = data_flow::ImplementationType_NONE;
    // Node class, dispatcher and code have to belong together in each entry: the dispatcher's
    // constructor takes a reference to that node class, and the code is what a node of that class
    // reports.
    register_library_node_dispatcher<AllocaNode, AllocaNodeDispatcher>(LibraryNodeType_Alloca, host);
    register_library_node_dispatcher<AssertNode, AssertNodeDispatcher>(LibraryNodeType_Assert, host);
    register_library_node_dispatcher<CallocNode, CallocNodeDispatcher>(LibraryNodeType_Calloc, host);
    register_library_node_dispatcher<FreeNode, FreeNodeDispatcher>(LibraryNodeType_Free, host);
    register_library_node_dispatcher<MallocNode, MallocNodeDispatcher>(LibraryNodeType_Malloc, host);
    register_library_node_dispatcher<MemcpyNode, MemcpyNodeDispatcher>(LibraryNodeType_Memcpy, host);
    register_library_node_dispatcher<MemmoveNode, MemmoveNodeDispatcher>(LibraryNodeType_Memmove, host);
    register_library_node_dispatcher<MemsetNode, MemsetNodeDispatcher>(LibraryNodeType_Memset, host);
    register_library_node_dispatcher<TrapNode, TrapNodeDispatcher>(LibraryNodeType_Trap, host);
    register_library_node_dispatcher<UnreachableNode, UnreachableNodeDispatcher>(LibraryNodeType_Unreachable,
                                                                                 host);
}

void register_stdlib_serializers() {
    using serializer::register_library_node_serializer;
    register_library_node_serializer<AllocaNodeSerializer>(LibraryNodeType_Alloca);
    // Assert is the one entry with a serializer written by hand; the others come from the
    // ExpressionsNodeSerializer template.
    register_library_node_serializer<AssertNodeSerializer>(LibraryNodeType_Assert);
    register_library_node_serializer<CallocNodeSerializer>(LibraryNodeType_Calloc);
    register_library_node_serializer<FreeNodeSerializer>(LibraryNodeType_Free);
    register_library_node_serializer<MallocNodeSerializer>(LibraryNodeType_Malloc);
    register_library_node_serializer<MemcpyNodeSerializer>(LibraryNodeType_Memcpy);
    register_library_node_serializer<MemmoveNodeSerializer>(LibraryNodeType_Memmove);
    register_library_node_serializer<MemsetNodeSerializer>(LibraryNodeType_Memset);
    register_library_node_serializer<TrapNodeSerializer>(LibraryNodeType_Trap);
    register_library_node_serializer<UnreachableNodeSerializer>(LibraryNodeType_Unreachable);
}

}  // namespace krel::stdlib
