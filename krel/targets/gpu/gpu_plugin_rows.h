// How the CUDA and ROCm plug-ins file their rows: always into the registries of the context they are
// handed, never into the process-wide instances behind its back, so that a native plug-in's own context
// is honoured. Every factory captures nothing, and every registry keeps the first factory of a key, so a
// row whose key is taken is dropped without a word.
#pragma once

#include <memory>
#include <string>

#include "krel/codegen/dispatcher_registries.h"
#include "krel/library_nodes/registration.h"
#include "krel/passes/scheduler/loop_scheduler_registry.h"
#include "krel/targets/plugin_context.h"

namespace krel::gpu {

// InvalidKRELException "<entry_point>: the plugin context has no <registry>" for the first of the five
// registries the device plug-ins fill that the context leaves null; called before the first row, so a
// refused context gets nothing registered.
void require_plugin_registries(const plugins::Context& context, const std::string& entry_point);

template <class Dispatcher> void register_map_row(plugins::Context& context, const std::string& schedule) {
    context.map_dispatcher_registry->register_map_dispatcher(
        schedule,
        [](codegen::LanguageExtension& language, StructuredKREL& function, analysis::AnalysisManager& manager,
           structured_control_flow::Map& map, codegen::InstrumentationPlan& instrumentation,
           codegen::ArgCapturePlan& capture) -> std::unique_ptr<codegen::NodeDispatcher> {
            return std::make_unique<Dispatcher>(language, function, manager, map, instrumentation, capture);
        });
}

template <class Dispatcher> void register_reduce_row(plugins::Context& context, const std::string& schedule) {
    context.reduce_dispatcher_registry->register_reduce_dispatcher(
        schedule,
        [](codegen::LanguageExtension& language, StructuredKREL& function, analysis::AnalysisManager& manager,
           structured_control_flow::Reduce& reduce, codegen::InstrumentationPlan& instrumentation,
           codegen::ArgCapturePlan& capture) -> std::unique_ptr<codegen::NodeDispatcher> {
            return std::make_unique<Dispatcher>(language, function, manager, reduce, instrumentation,
                                                capture);
        });
}

// Node = data_flow::LibraryNode for the offloading rows, whose dispatchers take any library node.
template <class Node, class Dispatcher>
void register_library_node_row(plugins::Context& context, const StringEnum& code,
                               const StringEnum& implementation_type) {
    codegen::register_library_node_dispatcher<Node, Dispatcher>(*context.library_node_dispatcher_registry,
                                                                code, implementation_type);
}

template <class Serializer> void register_serializer_row(plugins::Context& context, const StringEnum& code) {
    serializer::register_library_node_serializer<Serializer>(*context.library_node_serializer_registry, code);
}

// One scheduler object per name: a name taken before keeps its scheduler, and the one offered here is
// destroyed unused.
template <class Scheduler> void register_scheduler_row(plugins::Context& context, const std::string& name) {
    context.loop_scheduler_registry->register_loop_scheduler(name, std::make_unique<Scheduler>());
}

}  // namespace krel::gpu
