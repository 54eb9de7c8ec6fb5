/*
 * Turns element-wise tensor nodes into JSON and back. The base serializer handles what they share,
 * the code, shape and result quantization, and the GELU, CMath and Tasklet serializers call it
 * first and then add their own members. Reading mirrors this: check the code, read the base
 * values, read the extra members, and only then add the node to the block, so a member that is
 * refused leaves the block as it was. The implementation type is not written, and these three
 * readers create their nodes with ImplementationType_NONE.
 */
#include "krel/library_nodes/tensor/tensor_serializers.h"

#include <cstdint>
#include <string>

#include "krel/library_nodes/cmath/cmath_function.h"
#include "krel/library_nodes/tensor/cmath_tensor_node.h"
#include "krel/library_nodes/tensor/elementwise_node.h"
#include "krel/library_nodes/tensor/gelu_node.h"
#include "krel/library_nodes/tensor/tasklet_tensor_node.h"
#include "krel/serializer/json_reading.h"
#include "krel/serializer/json_serializer.h"

namespace krel::math::tensor {

namespace {

namespace reading = serializer::json_reading;

// The connector names, the target first.
nlohmann::json connector_list(const data_flow::CodeNode& node) {
    // Starts as an explicit array because a default-constructed json value is null, which is what
    // a node without connectors would otherwise write.
    nlohmann::json names = nlohmann::json::array();
    for (const std::string& connector : node.inputs()) {
        names.push_back(connector);
    }
    return names;
}

// "inputs": the target and then the operands; refused when empty, before anything is added.
struct ConnectorNames {
    std::string target;
    std::vector<std::string> operands;
};

ConnectorNames connector_list_member(const nlohmann::json& j) {
    const std::string element = serializer::library_node_element(j);
    std::vector<std::string> names = reading::string_list_member(j, "inputs", element);
    if (names.empty()) {
        reading::fail(element, "\"inputs\" is empty: it must name the target connector first");
    }
    // ["Y", "A", "B"] gives target Y and operands A and B; a single name gives a target without
    // operands. The begin() + 1 relies on the empty list having been refused above.
    return {names.front(), {names.begin() + 1, names.end()}};
}

}  // namespace

nlohmann::json
BaseElementWiseDataflowTensorNodeSerializer::serialize(const data_flow::LibraryNode& library_node) {
    // The cast is to a reference, so a node of another class ends in std::bad_cast rather than in
    // a half-filled object.
    const auto& node = dynamic_cast<const ElementWiseDataflowTensorNode&>(library_node);
    nlohmann::json j;
    j["code"] = node.code().value();
    // Set to an array before the loop so that a node without extents writes [] and not null.
    j["shape"] = nlohmann::json::array();
    for (const symbolic::Expression& extent : node.shape()) {
        j["shape"].push_back(serializer::JSONSerializer::expression(extent));
    }
    j["result_quant"] = static_cast<std::int64_t>(node.fixed_quantization());
    return j;
}

// Reads the members common to the element-wise nodes without touching a builder. Both are
// optional: a missing shape gives no extents and a missing result_quant gives Void, so
// {"result_quant": 14} yields an empty shape with Float.
BaseElementWiseDataflowTensorNodeSerializer::BaseDeser
BaseElementWiseDataflowTensorNodeSerializer::deserialize_base_values(const nlohmann::json& j) const {
    const std::string element = serializer::library_node_element(j);
    BaseDeser values{{}, types::PrimitiveType::Void, serializer::library_node_debug_info(j)};
    if (j.contains("shape")) {
        for (const nlohmann::json& entry : reading::array_member(j, "shape", element)) {
            values.shape.push_back(reading::expression_entry(entry, "shape", element));
        }
    }
    values.quantization = deserialize_quantization(j, "result_quant", types::PrimitiveType::Void);
    return values;
}

nlohmann::json GELUNodeSerializer::serialize(const data_flow::LibraryNode& library_node) {
    nlohmann::json j = BaseElementWiseDataflowTensorNodeSerializer::serialize(library_node);
    j["tanh_approx"] = dynamic_cast<const GELUNode&>(library_node).tanh_approx();
    return j;
}

data_flow::LibraryNode& GELUNodeSerializer::deserialize(const nlohmann::json& j,
                                                        builder::StructuredKRELBuilder& builder,
                                                        structured_control_flow::Block& block) {
    serializer::require_library_node_code(j, LibraryNodeType_GELU);
    const BaseDeser values = deserialize_base_values(j);
    // Unlike the shape and the quantization, the flag is read without a default.
    const bool tanh_approx = reading::bool_member(j, "tanh_approx", serializer::library_node_element(j));
    return builder.add_library_node<GELUNode>(block, values.debug_info, values.shape, tanh_approx,
                                              values.quantization, data_flow::ImplementationType_NONE);
}

nlohmann::json CMathTensorNodeSerializer::serialize(const data_flow::LibraryNode& library_node) {
    const auto& node = dynamic_cast<const CMathTensorNode&>(library_node);
    nlohmann::json j = BaseElementWiseDataflowTensorNodeSerializer::serialize(node);
    j["inputs"] = connector_list(node);
    // The function is stored by name, so its text form and string_to_cmath_function have to stay
    // inverse to each other for saved nodes to load.
    j["cmath_function"] = cmath::cmath_function_to_string(node.cmath_function());
    return j;
}

data_flow::LibraryNode& CMathTensorNodeSerializer::deserialize(const nlohmann::json& j,
                                                               builder::StructuredKRELBuilder& builder,
                                                               structured_control_flow::Block& block) {
    serializer::require_library_node_code(j, LibraryNodeType_CMath);
    const BaseDeser values = deserialize_base_values(j);
    // The order of the list carries meaning: serialize writes the node's inputs in connector
    // order, and the first one comes back as the target.
    const ConnectorNames connectors = connector_list_member(j);
    const cmath::CMathFunction function = cmath::string_to_cmath_function(
        reading::string_member(j, "cmath_function", serializer::library_node_element(j)));
    return builder.add_library_node<CMathTensorNode>(block, values.debug_info, function, connectors.target,
                                                     connectors.operands, values.shape, values.quantization,
                                                     data_flow::ImplementationType_NONE);
}

nlohmann::json TaskletTensorNodeSerializer::serialize(const data_flow::LibraryNode& library_node) {
    const auto& node = dynamic_cast<const TaskletTensorNode&>(library_node);
    nlohmann::json j = BaseElementWiseDataflowTensorNodeSerializer::serialize(node);
    j["inputs"] = connector_list(node);
    // Stored as the enumerator's number, not its name, so renumbering TaskletCode would change
    // what already saved nodes mean.
    j["tasklet_code"] = static_cast<std::uint32_t>(node.tasklet_code());
    return j;
}

data_flow::LibraryNode& TaskletTensorNodeSerializer::deserialize(const nlohmann::json& j,
                                                                 builder::StructuredKRELBuilder& builder,
                                                                 structured_control_flow::Block& block) {
    serializer::require_library_node_code(j, LibraryNodeType_Tasklet);
    const BaseDeser values = deserialize_base_values(j);
    const ConnectorNames connectors = connector_list_member(j);
    // The upper bound matches the uint32_t that serialize writes, so the number fits that width
    // before it is cast back to the enumeration.
    const auto code = static_cast<data_flow::TaskletCode>(
        reading::unsigned_member(j, "tasklet_code", serializer::library_node_element(j), UINT32_MAX));
    return builder.add_library_node<TaskletTensorNode>(block, values.debug_info, code, connectors.target,
                                                       connectors.operands, values.shape, values.quantization,
                                                       data_flow::ImplementationType_NONE);
}

}  // namespace krel::math::tensor
