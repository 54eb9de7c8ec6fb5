// Every control-flow node, map, reduction and library node is printed by a dispatcher chosen at run time
// from one of four process-wide registries of factories, so that the core generator names no concrete
// dispatcher and a target adds its schedule types and library-node implementations by registering. All
// registries keep the first registration of a key. Registration and lookup both take the registry's
// mutex, since a native plug-in that reaches a registry through the plugin context may register while a
// build-pool worker generates code.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace krel {
class Function;
class StructuredKREL;
namespace analysis {
class AnalysisManager;
}
namespace structured_control_flow {
class ControlFlowNode;
class Map;
class Reduce;
class Sequence;
}  // namespace structured_control_flow
namespace data_flow {
class DataFlowGraph;
class LibraryNode;
}  // namespace data_flow
}  // namespace krel

namespace krel::codegen {

class LanguageExtension;
class NodeDispatcher;
class LibraryNodeDispatcher;
class InstrumentationPlan;
class ArgCapturePlan;
class PrettyPrinter;
class CodeSnippetFactory;

using NodeDispatcherFactory = std::function<std::unique_ptr<NodeDispatcher>(
    LanguageExtension&, StructuredKREL&, analysis::AnalysisManager&,
    structured_control_flow::ControlFlowNode&, InstrumentationPlan&, ArgCapturePlan&)>;
using MapDispatcherFactory = std::function<std::unique_ptr<NodeDispatcher>(
    LanguageExtension&, StructuredKREL&, analysis::AnalysisManager&, structured_control_flow::Map&,
    InstrumentationPlan&, ArgCapturePlan&)>;
using ReduceDispatcherFactory = std::function<std::unique_ptr<NodeDispatcher>(
    LanguageExtension&, StructuredKREL&, analysis::AnalysisManager&, structured_control_flow::Reduce&,
    InstrumentationPlan&, ArgCapturePlan&)>;
using LibraryNodeDispatcherFactory = std::function<std::unique_ptr<LibraryNodeDispatcher>(
    LanguageExtension&, const Function&, const data_flow::DataFlowGraph&, const data_flow::LibraryNode&)>;

// Prints children of a sequence together, from the one at `first` on (an OpenMP parallel region around
// several work-sharing loops), and answers how many it printed: 0 when it takes none, and then prints
// nothing.
using SequenceRunDispatcher = std::function<std::size_t(
    LanguageExtension&, StructuredKREL&, analysis::AnalysisManager&, structured_control_flow::Sequence&,
    std::size_t first, InstrumentationPlan&, ArgCapturePlan&, PrettyPrinter& main, PrettyPrinter& globals,
    CodeSnippetFactory&)>;

// The two members of every registry, in the order plug-ins rely on: the mutex, then the map.
template <class Key, class Factory> class FirstWinsRegistry {
public:
    void insert(Key key, Factory factory) {
        const std::lock_guard<std::mutex> lock(mutex_);
        factories_.try_emplace(std::move(key), std::move(factory));
    }
    // A copy of the stored factory, or an empty function for an absent key.
    Factory find(const Key& key) {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto it = factories_.find(key);
        return it == factories_.end() ? Factory() : it->second;
    }

private:
    std::mutex mutex_;
    std::unordered_map<Key, Factory> factories_;
};

// Keyed by the exact run-time class of a node: a subclass needs a registration of its own.
class NodeDispatcherRegistry {
public:
    static NodeDispatcherRegistry& instance();
    void register_dispatcher(std::type_index type, NodeDispatcherFactory factory);
    NodeDispatcherFactory get_dispatcher(std::type_index type);

private:
    NodeDispatcherRegistry() = default;
    FirstWinsRegistry<std::type_index, NodeDispatcherFactory> registry_;
};

// Keyed by the value text of a map's schedule type, compared exactly.
class MapDispatcherRegistry {
public:
    static MapDispatcherRegistry& instance();
    void register_map_dispatcher(std::string schedule, MapDispatcherFactory factory);
    MapDispatcherFactory get_map_dispatcher(const std::string& schedule);

private:
    MapDispatcherRegistry() = default;
    FirstWinsRegistry<std::string, MapDispatcherFactory> registry_;
};

// Keyed by the value text of a reduction's schedule type, compared exactly.
class ReduceDispatcherRegistry {
public:
    static ReduceDispatcherRegistry& instance();
    void register_reduce_dispatcher(std::string schedule, ReduceDispatcherFactory factory);
    ReduceDispatcherFactory get_reduce_dispatcher(const std::string& schedule);

private:
    ReduceDispatcherRegistry() = default;
    FirstWinsRegistry<std::string, ReduceDispatcherFactory> registry_;
};

// Keyed by the node's code, "::" and its implementation type (library_node_key).
class LibraryNodeDispatcherRegistry {
public:
    static LibraryNodeDispatcherRegistry& instance();
    void register_library_node_dispatcher(std::string key, LibraryNodeDispatcherFactory factory);
    LibraryNodeDispatcherFactory get_library_node_dispatcher(const std::string& key);

private:
    LibraryNodeDispatcherRegistry() = default;
    FirstWinsRegistry<std::string, LibraryNodeDispatcherFactory> registry_;
};

// Keyed by a name of the printer's own; a sequence asks them in name order at each child.
class SequenceRunDispatcherRegistry {
public:
    static SequenceRunDispatcherRegistry& instance();
    void register_run_dispatcher(std::string name, SequenceRunDispatcher dispatcher);
    // The printers in name order.
    std::vector<SequenceRunDispatcher> run_dispatchers();

private:
    SequenceRunDispatcherRegistry() = default;
    std::mutex mutex_;
    std::map<std::string, SequenceRunDispatcher> dispatchers_;
};

// code + "::" + implementation type; the default implementation type is empty, so its keys end in "::".
std::string library_node_key(const std::string& code, const std::string& implementation_type);

// The dispatcher registered for the node's run-time class, built from the six arguments as they are.
// std::runtime_error "Unsupported control flow node: " and the class's implementation name when there is
// none (or its factory is empty).
std::unique_ptr<NodeDispatcher> create_dispatcher(LanguageExtension& language_extension, StructuredKREL& ir,
                                                  analysis::AnalysisManager& analysis_manager,
                                                  structured_control_flow::ControlFlowNode& node,
                                                  InstrumentationPlan& instrumentation_plan,
                                                  ArgCapturePlan& capture_plan);

}  // namespace krel::codegen
