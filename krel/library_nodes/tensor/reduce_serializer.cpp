/*
 * Converts the attributes shared by the reductions to JSON and back. The reader only fills a
 * ReduceValues; the ReduceNodeSerializer template then adds a node of its own type from it.
 */
#include "krel/library_nodes/tensor/reduce_serializer.h"

#include <string>

#include "krel/serializer/json_reading.h"
#include "krel/serializer/json_serializer.h"

namespace krel::math::tensor {

nlohmann::json serialize_reduce_node(const ReduceNode& node) {
    nlohmann::json j;
    j["code"] = node.code().value();
    // Made an array before the loop, so that an empty shape is written as [] instead of leaving
    // out a key the reader requires.
    j["shape"] = nlohmann::json::array();
    for (const symbolic::Expression& extent : node.shape()) {
        j["shape"].push_back(serializer::JSONSerializer::expression(extent));
    }
    j["axes"] = nlohmann::json::array();
    for (const std::int64_t axis : node.axes()) {
        j["axes"].push_back(axis);
    }
    j["keepdims"] = node.keepdims();
    return j;
}

ReduceValues deserialize_reduce_values(const nlohmann::json& j, const StringEnum& code) {
    namespace reading = serializer::json_reading;
    serializer::require_library_node_code(j, code);
    const std::string element = serializer::library_node_element(j);
    ReduceValues values;
    for (const nlohmann::json& entry : reading::array_member(j, "shape", element)) {
        values.shape.push_back(reading::expression_entry(entry, "shape", element));
    }
    for (const nlohmann::json& entry : reading::array_member(j, "axes", element)) {
        // A non-negative number is parsed as unsigned, and get<std::int64_t> converts without a
        // range check: 9223372036854775808 would become a negative axis.
        if (!entry.is_number_integer() ||
            (entry.is_number_unsigned() && entry.get<std::uint64_t>() > INT64_MAX)) {
            reading::fail(element, "\"axes\" must hold 64-bit integers, not " + reading::kind_of(entry));
        }
        values.axes.push_back(entry.get<std::int64_t>());
    }
    values.keepdims = reading::bool_member(j, "keepdims", element);
    values.debug_info = serializer::library_node_debug_info(j);
    return values;
}

}  // namespace krel::math::tensor
