#include "krel/library_nodes/tensor/connected_tensor.h"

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

bool same_shape(const std::vector<symbolic::Expression>& a, const std::vector<symbolic::Expression>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t d = 0; d < a.size(); ++d) {
        if (!symbolic::eq(a[d], b[d])) {
            return false;
        }
    }
    return true;
}

data_flow::PointerAccessMetaHandle result_then_source_access(int input_index) {
    if (input_index == 0) {
        return data_flow::PointerAccessMeta::create_full_write_only(symbolic::__nullptr__(), true);
    }
    if (input_index == 1) {
        return data_flow::PointerAccessMeta::create_read_only(symbolic::__nullptr__(), true);
    }
    return data_flow::PointerAccessMetaHandle();
}

nlohmann::json layout_to_json(const TensorLayout& layout) {
    nlohmann::json j = nlohmann::json::object();
    layout.serialize_to_json(j);
    return j;
}

TensorLayout layout_member(const nlohmann::json& j, const char* key, const std::string& element) {
    return TensorLayout::deserialize_from_json(serializer::json_reading::object_member(j, key, element));
}

}  // namespace krel::math::tensor
