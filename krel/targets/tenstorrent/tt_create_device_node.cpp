#include "krel/targets/tenstorrent/tt_create_device_node.h"

#include <utility>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/exceptions.h"
#include "krel/library_nodes/library_node_json.h"
#include "krel/serializer/json_reading.h"
#include "krel/serializer/json_serializer.h"
#include "krel/targets/tenstorrent/tenstorrent_vocabulary.h"
#include "krel/targets/tenstorrent/tt_node_validation.h"

namespace krel::tenstorrent {

namespace reading = serializer::json_reading;

TTCreateDevice::TTCreateDevice(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                               data_flow::DataFlowGraph& parent, const std::vector<std::string>& outputs,
                               symbolic::Expression device_id)
    : LibraryNode(element_id, debug_info, vertex, parent, LibraryNodeType_Tenstorrent_CreateDevice, outputs,
                  {}, true, data_flow::ImplementationType_NONE),
      device_id_(std::move(device_id)) {}

void TTCreateDevice::validate(const Function& function) const {
    const std::string self = "TTCreateDevice #" + std::to_string(element_id());
    if (device_id_.is_null()) {
        throw InvalidKRELException(self + ": no device number");
    }
    require_container_symbols(function, device_id_, self, "the device number");
    LibraryNode::validate(function);
}

void TTCreateDevice::replace(symbolic::Expression old_expression, symbolic::Expression new_expression) {
    if (!device_id_.is_null()) {
        device_id_ = symbolic::subs(device_id_, old_expression, new_expression);
    }
}

std::unique_ptr<data_flow::DataFlowNode> TTCreateDevice::clone(std::size_t element_id, graph::Vertex vertex,
                                                               data_flow::DataFlowGraph& graph) const {
    return std::make_unique<TTCreateDevice>(element_id, debug_info(), vertex, graph, outputs(), device_id_);
}

symbolic::SymbolSet TTCreateDevice::symbols() const {
    return device_id_.is_null() ? symbolic::SymbolSet() : symbolic::atoms(device_id_);
}

nlohmann::json TTCreateDeviceSerializer::serialize(const data_flow::LibraryNode& library_node) {
    const auto& node = dynamic_cast<const TTCreateDevice&>(library_node);
    return {{"code", node.code().value()},
            {"outputs", node.outputs()},
            {"device_id", serializer::JSONSerializer::expression(node.device_id())}};
}

data_flow::LibraryNode& TTCreateDeviceSerializer::deserialize(const nlohmann::json& j,
                                                              builder::StructuredKRELBuilder& builder,
                                                              structured_control_flow::Block& block) {
    serializer::require_library_node_code(j, LibraryNodeType_Tenstorrent_CreateDevice,
                                          serializer::CodeMismatch::runtime_error);
    const std::string element = reading::element_name("TTCreateDevice node", j);
    const DebugInfo debug_info = serializer::library_node_debug_info(j);
    std::vector<std::string> outputs = reading::string_list_member(j, "outputs", element);
    symbolic::Expression device_id = reading::expression_member(j, "device_id", element);
    return builder.add_library_node<TTCreateDevice>(block, debug_info, std::move(outputs),
                                                    std::move(device_id));
}

}  // namespace krel::tenstorrent
