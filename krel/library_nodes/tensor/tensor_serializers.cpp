#include "krel/library_nodes/tensor/tensor_serializers.h"

#include <cstdint>
#include <string>

#include "krel/library_nodes/tensor/elementwise_node.h"
#include "krel/serializer/json_reading.h"
#include "krel/serializer/json_serializer.h"

namespace krel::math::tensor {

nlohmann::json
BaseElementWiseDataflowTensorNodeSerializer::serialize(const data_flow::LibraryNode& library_node) {
    const auto& node = dynamic_cast<const ElementWiseDataflowTensorNode&>(library_node);
    nlohmann::json j;
    j["code"] = node.code().value();
    j["shape"] = nlohmann::json::array();
    for (const symbolic::Expression& extent : node.shape()) {
        j["shape"].push_back(serializer::JSONSerializer::expression(extent));
    }
    j["result_quant"] = static_cast<std::int64_t>(node.fixed_quantization());
    return j;
}

BaseElementWiseDataflowTensorNodeSerializer::BaseDeser
BaseElementWiseDataflowTensorNodeSerializer::deserialize_base_values(const nlohmann::json& j) const {
    namespace reading = serializer::json_reading;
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

}  // namespace krel::math::tensor
