#include "krel/codegen/dispatcher_registries.h"

#include <stdexcept>
#include <typeinfo>

#include "krel/codegen/dispatchers/node_dispatcher.h"
#include "krel/ir/structured/control_flow_node.h"
#include "krel/ir/traced_exception.h"

namespace krel::codegen {

NodeDispatcherRegistry& NodeDispatcherRegistry::instance() {
    static NodeDispatcherRegistry registry;
    return registry;
}

void NodeDispatcherRegistry::register_dispatcher(std::type_index type, NodeDispatcherFactory factory) {
    registry_.insert(type, std::move(factory));
}

NodeDispatcherFactory NodeDispatcherRegistry::get_dispatcher(std::type_index type) {
    return registry_.find(type);
}

MapDispatcherRegistry& MapDispatcherRegistry::instance() {
    static MapDispatcherRegistry registry;
    return registry;
}

void MapDispatcherRegistry::register_map_dispatcher(std::string schedule, MapDispatcherFactory factory) {
    registry_.insert(std::move(schedule), std::move(factory));
}

MapDispatcherFactory MapDispatcherRegistry::get_map_dispatcher(const std::string& schedule) {
    return registry_.find(schedule);
}

ReduceDispatcherRegistry& ReduceDispatcherRegistry::instance() {
    static ReduceDispatcherRegistry registry;
    return registry;
}

void ReduceDispatcherRegistry::register_reduce_dispatcher(std::string schedule,
                                                          ReduceDispatcherFactory factory) {
    registry_.insert(std::move(schedule), std::move(factory));
}

ReduceDispatcherFactory ReduceDispatcherRegistry::get_reduce_dispatcher(const std::string& schedule) {
    return registry_.find(schedule);
}

LibraryNodeDispatcherRegistry& LibraryNodeDispatcherRegistry::instance() {
    static LibraryNodeDispatcherRegistry registry;
    return registry;
}

void LibraryNodeDispatcherRegistry::register_library_node_dispatcher(std::string key,
                                                                     LibraryNodeDispatcherFactory factory) {
    registry_.insert(std::move(key), std::move(factory));
}

LibraryNodeDispatcherFactory
LibraryNodeDispatcherRegistry::get_library_node_dispatcher(const std::string& key) {
    return registry_.find(key);
}

SequenceRunDispatcherRegistry& SequenceRunDispatcherRegistry::instance() {
    static SequenceRunDispatcherRegistry registry;
    return registry;
}

void SequenceRunDispatcherRegistry::register_run_dispatcher(std::string name,
                                                            SequenceRunDispatcher dispatcher) {
    const std::lock_guard<std::mutex> lock(mutex_);
    dispatchers_.try_emplace(std::move(name), std::move(dispatcher));
}

std::vector<SequenceRunDispatcher> SequenceRunDispatcherRegistry::run_dispatchers() {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::vector<SequenceRunDispatcher> found;
    for (const auto& [name, dispatcher] : dispatchers_) {
        found.push_back(dispatcher);
    }
    return found;
}

std::string library_node_key(const std::string& code, const std::string& implementation_type) {
    return code + "::" + implementation_type;
}

std::unique_ptr<NodeDispatcher> create_dispatcher(LanguageExtension& language_extension, StructuredKREL& ir,
                                                  analysis::AnalysisManager& analysis_manager,
                                                  structured_control_flow::ControlFlowNode& node,
                                                  InstrumentationPlan& instrumentation_plan,
                                                  ArgCapturePlan& capture_plan) {
    const std::type_info& type = typeid(node);
    const NodeDispatcherFactory factory =
        NodeDispatcherRegistry::instance().get_dispatcher(std::type_index(type));
    if (!factory) {
        const char* name = type.name();
        if (*name == '*') {
            ++name;
        }
        throw Traced<std::runtime_error>(std::string("Unsupported control flow node: ") + name);
    }
    return factory(language_extension, ir, analysis_manager, node, instrumentation_plan, capture_plan);
}

}  // namespace krel::codegen
