/*
 * Builds the single plug-in context on the first call and hands out the same object by reference
 * on later calls.
 */
#include "krel/targets/plugin_context.h"

#include "krel/codegen/dispatcher_registries.h"
#include "krel/passes/scheduler/loop_scheduler_registry.h"
#include "krel/serializer/library_node_serializer.h"

namespace krel::plugins {

Context& global_plugin_context() {
    // C++ runs this initialisation once even when threads race here; the initialisers follow the
    // field order of the struct.
    static Context context{&serializer::LibraryNodeSerializerRegistry::instance(),
                           &codegen::NodeDispatcherRegistry::instance(),
                           &codegen::MapDispatcherRegistry::instance(),
                           &codegen::ReduceDispatcherRegistry::instance(),
                           &codegen::LibraryNodeDispatcherRegistry::instance(),
                           &passes::scheduler::LoopSchedulerRegistry::instance(),
                           {}};
    return context;
}

}  // namespace krel::plugins
