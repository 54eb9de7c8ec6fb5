/*
 * Converts the assert node to and from JSON by hand, because its parameter is a string and not a
 * symbolic expression.
 */
#include "krel/library_nodes/stdlib/stdlib_serializers.h"

namespace krel::stdlib {

nlohmann::json AssertNodeSerializer::serialize(const data_flow::LibraryNode& library_node) {
    // The cast to a reference throws std::bad_cast if the node is of another class.
    const auto& node = dynamic_cast<const AssertNode&>(library_node);
    nlohmann::json j;
    j["code"] = node.code().value();
    j["message"] = node.message();
    return j;
}

data_flow::LibraryNode& AssertNodeSerializer::deserialize(const nlohmann::json& j,
                                                          builder::StructuredKRELBuilder& builder,
                                                          structured_control_flow::Block& block) {
    // The code is checked before other members are read, so an object of another node kind is
    // refused for its code.
    serializer::require_library_node_code(j, LibraryNodeType_Assert);
    const DebugInfo debug_info = serializer::library_node_debug_info(j);
    std::string message =
        serializer::json_reading::string_member(j, "message", serializer::library_node_element(j));
    return builder.add_library_node<AssertNode>(block, debug_info, std::move(message));
}

}  // namespace krel::stdlib
