// Library nodes are an open family whose fields the data-flow writer and reader cannot know: each code
// ("GEMM", "ml::Softmax", ...) has a stateless serializer, made on demand by a factory kept in one
// process-wide registry. The registry is filled during module import; lookups lock too, since a native
// plug-in may register late.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace krel::builder {
class StructuredKRELBuilder;
}
namespace krel::structured_control_flow {
class Block;
}
namespace krel::data_flow {
class LibraryNode;
}

namespace krel::serializer {

class LibraryNodeSerializer {
public:
    virtual ~LibraryNodeSerializer() = default;

    // The node's own fields, its "code" among them; merged into the node's object by the data-flow
    // writer.
    virtual nlohmann::json serialize(const data_flow::LibraryNode& node) = 0;
    // Creates the node described by j in the block's graph through the builder; the graph owns it.
    virtual data_flow::LibraryNode& deserialize(const nlohmann::json& j,
                                                builder::StructuredKRELBuilder& builder,
                                                structured_control_flow::Block& block) = 0;
};

using LibraryNodeSerializerFactory = std::function<std::unique_ptr<LibraryNodeSerializer>()>;

class LibraryNodeSerializerRegistry {
public:
    static LibraryNodeSerializerRegistry& instance();

    // The first registration of a code wins; later ones are ignored.
    void register_library_node_serializer(std::string code, LibraryNodeSerializerFactory factory);
    // An empty function for a code never registered (codes compare as exact, case-sensitive text).
    LibraryNodeSerializerFactory get_library_node_serializer(std::string code);
    std::size_t size() const;

private:
    LibraryNodeSerializerRegistry();

    mutable std::mutex mutex_;
    std::unordered_map<std::string, LibraryNodeSerializerFactory> factories_;
};

// Registers the serializers of the built-in library nodes; called once at module start-up.
void register_default_serializers();

}  // namespace krel::serializer
