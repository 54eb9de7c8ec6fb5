/*
 * Holds what GPU transfer nodes share whatever their runtime: validation, substitution, comparison
 * and the JSON form, with the device id handled beside the members of the base class. Most methods
 * let the base do its part and then add the device id. The container check on the size serves both
 * validate() and deserialization, where it runs before a node exists.
 */
#include "krel/library_nodes/offloading/gpu_data_offloading_node.h"

#include <utility>

#include "krel/ir/exceptions.h"
#include "krel/ir/function.h"
#include "krel/ir/traced_exception.h"
#include "krel/serializer/json_reading.h"
#include "krel/serializer/json_serializer.h"

namespace krel::offloading {

namespace reading = serializer::json_reading;

GPUDataOffloadingNode::GPUDataOffloadingNode(std::size_t element_id, const DebugInfo& debug_info,
                                             graph::Vertex vertex, data_flow::DataFlowGraph& parent,
                                             StringEnum code, DataTransferDirection transfer_direction,
                                             BufferLifecycle buffer_lifecycle, symbolic::Expression size,
                                             symbolic::Expression device_id)
    : DataOffloadingNode(element_id, debug_info, vertex, parent, std::move(code), transfer_direction,
                         buffer_lifecycle, std::move(size)),
      device_id_(device_id.is_null() ? symbolic::zero() : std::move(device_id)) {}

// Static and given the class name, since deserialization calls it without a node. A constant size
// has no symbols and passes.
void GPUDataOffloadingNode::require_container_size(const Function& function, const char* class_name,
                                                   const symbolic::Expression& size) {
    if (size.is_null()) {
        return;
    }
    for (const symbolic::Symbol& symbol : symbolic::atoms(size)) {
        if (!function.exists(symbol->get_name())) {
            throw InvalidKRELException(std::string(class_name) +
                                       ": size names no container: " + symbol->get_name());
        }
    }
}

void GPUDataOffloadingNode::validate(const Function& function) const {
    const std::string name = class_name();
    // Always throws, so each later check may assume that the earlier ones passed, and the first
    // problem found is the one reported.
    const auto refuse = [&name](const char* problem) {
        throw InvalidKRELException(name + ": " + problem);
    };
    if (is_h2d() && is_free()) {
        refuse("Combination copy-in and free is not allowed");
    }
    if (is_d2h() && is_alloc()) {
        refuse("Combination copy-out and alloc is not allowed");
    }
    if (!has_transfer() && buffer_lifecycle() == BufferLifecycle::NO_CHANGE) {
        refuse("Combination no transfer and no lifecycle change is not allowed");
    }
    // A lone free is the one step that may come without a size; the container check below lets its
    // null size through.
    if ((is_alloc() || has_transfer()) && size().is_null()) {
        refuse("size required");
    }
    require_container_size(function, class_name(), size());
    if (!symbolic::eq(device_id_, symbolic::zero())) {
        refuse("only device 0 is supported");
    }
}

void GPUDataOffloadingNode::replace(symbolic::Expression old_expression,
                                    symbolic::Expression new_expression) {
    // Both calls get the same pair, so a symbol used in size and device id is renamed in both.
    // Leaving one out would keep a stale symbol that symbols() still reports.
    DataOffloadingNode::replace(old_expression, new_expression);
    device_id_ = symbolic::subs(device_id_, old_expression, new_expression);
}

symbolic::SymbolSet GPUDataOffloadingNode::symbols() const {
    symbolic::SymbolSet symbols = DataOffloadingNode::symbols();
    const symbolic::SymbolSet device = symbolic::atoms(device_id_);
    symbols.insert(device.begin(), device.end());
    return symbols;
}

// False for a node outside the GPU family. The runtime is not compared here: two GPU nodes of
// different classes with equal device ids pass.
bool GPUDataOffloadingNode::same_device(const DataOffloadingNode& other) const {
    const auto* gpu = dynamic_cast<const GPUDataOffloadingNode*>(&other);
    return gpu != nullptr && symbolic::null_safe_eq(device_id_, gpu->device_id_);
}

bool GPUDataOffloadingNode::redundant_with(const DataOffloadingNode& other) const {
    return DataOffloadingNode::redundant_with(other) && same_device(other);
}

bool GPUDataOffloadingNode::equal_with(const DataOffloadingNode& other) const {
    return DataOffloadingNode::equal_with(other) && same_device(other);
}

nlohmann::json GPUDataOffloadingNodeSerializer::serialize(const data_flow::LibraryNode& library_node) {
    nlohmann::json j = DataOffloadingNodeSerializer::serialize(library_node);
    j["device_id"] = serializer::JSONSerializer::expression(
        static_cast<const GPUDataOffloadingNode&>(library_node).device_id());
    return j;
}

symbolic::Expression GPUDataOffloadingNodeSerializer::read_device_id(const nlohmann::json& j,
                                                                     const StringEnum& code) {
    const std::string element = reading::element_name("data-offloading node", j);
    // The code is checked before the device id is read, so a node of another kind is reported as
    // such and not as one lacking "device_id".
    if (reading::string_member(j, "code", element) != code.value()) {
        throw Traced<std::runtime_error>("Invalid library node code");
    }
    return reading::expression_member(j, "device_id", element);
}

}  // namespace krel::offloading
