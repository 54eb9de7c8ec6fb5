/*
 * Resolves a node's connector to the memlet, and then to the tensor type, that the operand checks
 * work on, and converts layouts to and from JSON. The tensor lookup goes through the memlet
 * lookup, so an unconnected connector is reported before a wrong type. The lookups return
 * references to what the graph holds, not copies, and failures carry the caller's owner name as
 * prefix.
 */
#include "krel/library_nodes/tensor/connected_tensor.h"

#include <stdexcept>

#include "krel/ir/data_flow/code_node.h"
#include "krel/ir/exceptions.h"
#include "krel/serializer/json_reading.h"

namespace krel::math::tensor {

const data_flow::Memlet& connected_memlet(const data_flow::CodeNode& node, const std::string& connector,
                                          const std::string& owner) {
    const data_flow::Memlet* memlet = node.get_parent().in_edge_for_connector(node, connector);
    if (memlet == nullptr) {
        throw InvalidKRELException(owner + ": No memlet connected at connector: " + connector);
    }
    return *memlet;
}

const types::Tensor& connected_tensor(const data_flow::CodeNode& node, const std::string& connector,
                                      const std::string& owner) {
    const data_flow::Memlet& memlet = connected_memlet(node, connector, owner);
    const auto* tensor = dynamic_cast<const types::Tensor*>(&memlet.base_type());
    if (tensor == nullptr) {
        throw InvalidKRELException(owner + ": Expected tensor type at connector '" + connector +
                                   "' but got: " + memlet.base_type().print());
    }
    return *tensor;
}

data_flow::PointerAccessMetaHandle result_then_source_access(int input_index) {
    if (input_index == 0) {
        return data_flow::PointerAccessMeta::create_full_write_only(symbolic::__nullptr__(), true);
    }
    if (input_index == 1) {
        return data_flow::PointerAccessMeta::create_read_only(symbolic::__nullptr__(), true);
    }
    // An index other than 0 or 1 gets a default-constructed handle, which makes no statement about
    // the pointer's use.
    return data_flow::PointerAccessMetaHandle();
}

nlohmann::json layout_to_json(const TensorLayout& layout) {
    nlohmann::json j = nlohmann::json::object();
    layout.serialize_to_json(j);
    return j;
}

TensorLayout layout_member(const nlohmann::json& j, const char* key, const std::string& element) {
    // This read stands outside the try, so its own errors keep their wording; only a
    // std::invalid_argument from building the layout is reworded with the key.
    const nlohmann::json& layout = serializer::json_reading::object_member(j, key, element);
    try {
        return TensorLayout::deserialize_from_json(layout);
    } catch (const std::invalid_argument& error) {
        // A stride list of another length than the shape.
        serializer::json_reading::fail(element, std::string("\"") + key + "\": " + error.what());
    }
}

}  // namespace krel::math::tensor
