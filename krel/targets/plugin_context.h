// The record through which plug-ins reach the process-wide registries: library-node serializers, the
// four dispatcher registries, loop schedulers, and the target records by name. Native plug-ins outside
// the module receive its address and use the fields directly, so their order and types are a binary
// interface: add nothing in between, reorder nothing. The context owns only its map of targets.
#pragma once

#include <string>
#include <unordered_map>

namespace krel::serializer {
class LibraryNodeSerializerRegistry;
}
namespace krel::codegen {
class NodeDispatcherRegistry;
class MapDispatcherRegistry;
class ReduceDispatcherRegistry;
class LibraryNodeDispatcherRegistry;
}  // namespace krel::codegen
namespace krel::passes::scheduler {
class LoopSchedulerRegistry;
}
namespace vexo::target {
class VexoTarget;
}

namespace krel::plugins {

struct Context {
    serializer::LibraryNodeSerializerRegistry* library_node_serializer_registry;
    codegen::NodeDispatcherRegistry* node_dispatcher_registry;
    codegen::MapDispatcherRegistry* map_dispatcher_registry;
    codegen::ReduceDispatcherRegistry* reduce_dispatcher_registry;
    codegen::LibraryNodeDispatcherRegistry* library_node_dispatcher_registry;
    passes::scheduler::LoopSchedulerRegistry* loop_scheduler_registry;
    // Static records, not owned.
    std::unordered_map<std::string, const vexo::target::VexoTarget*> targets;
};

// The context of this process, made on first use over the process-wide registries with no targets; the
// module's start-up fills it before any program reaches Python.
Context& global_plugin_context();

}  // namespace krel::plugins
