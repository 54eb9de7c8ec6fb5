/*
 * Tests the five registry pointers of a plug-in context in a fixed order and throws at the first
 * null one, so the message names a single registry even when several are absent. The context is
 * only read; a normal return means that all five are set.
 */
#include "krel/targets/gpu/gpu_plugin_rows.h"

#include "krel/ir/exceptions.h"

namespace krel::gpu {

void require_plugin_registries(const plugins::Context& context, const std::string& entry_point) {
    const auto refuse = [&](const char* registry) {
        throw InvalidKRELException(entry_point + ": the plugin context has no " + registry);
    };
    if (context.library_node_serializer_registry == nullptr) {
        refuse("library-node serializer registry");
    }
    if (context.map_dispatcher_registry == nullptr) {
        refuse("map-dispatcher registry");
    }
    if (context.reduce_dispatcher_registry == nullptr) {
        refuse("reduce-dispatcher registry");
    }
    if (context.library_node_dispatcher_registry == nullptr) {
        refuse("library-node dispatcher registry");
    }
    if (context.loop_scheduler_registry == nullptr) {
        refuse("loop-scheduler registry");
    }
}

}  // namespace krel::gpu
