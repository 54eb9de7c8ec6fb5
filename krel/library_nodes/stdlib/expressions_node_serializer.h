// The JSON form of a standard-library node whose parameters are expressions: "code" and one key per
// expression, each the expression's text. Reading checks the code and the debug information and parses
// every key before the node is added, so a bad object leaves the block as it was.
#pragma once

#include <array>
#include <cstddef>
#include <utility>

#include <nlohmann/json.hpp>

#include "krel/builder/structured_krel_builder.h"
#include "krel/library_nodes/library_node_json.h"
#include "krel/serializer/json_reading.h"
#include "krel/serializer/json_serializer.h"
#include "krel/serializer/library_node_serializer.h"

namespace krel::stdlib {

// Node names its code (Node::code_constant()) and the JSON key of each expression, in the order of the
// node's expressions (Node::json_keys).
template <class Node> class ExpressionsNodeSerializer : public serializer::LibraryNodeSerializer {
public:
    nlohmann::json serialize(const data_flow::LibraryNode& library_node) override {
        const auto& node = dynamic_cast<const Node&>(library_node);
        nlohmann::json j;
        j["code"] = node.code().value();
        for (std::size_t i = 0; i < Node::json_keys.size(); ++i) {
            j[Node::json_keys[i]] = serializer::JSONSerializer::expression(node.expressions()[i]);
        }
        return j;
    }

    data_flow::LibraryNode& deserialize(const nlohmann::json& j, builder::StructuredKRELBuilder& builder,
                                        structured_control_flow::Block& block) override {
        serializer::require_library_node_code(j, Node::code_constant());
        const DebugInfo debug_info = serializer::library_node_debug_info(j);
        const std::string element = serializer::library_node_element(j);
        typename Node::Expressions expressions;
        for (std::size_t i = 0; i < Node::json_keys.size(); ++i) {
            expressions[i] = serializer::json_reading::expression_member(j, Node::json_keys[i], element);
        }
        return std::apply(
            [&](auto&... parameters) -> data_flow::LibraryNode& {
                return builder.add_library_node<Node>(block, debug_info, std::move(parameters)...);
            },
            expressions);
    }
};

}  // namespace krel::stdlib
