// One host/device step of a GPU runtime (CUDA or HIP) as a library node: allocating a device buffer,
// copying host data to it or back, freeing it, or an allowed combination, on a device named by an
// expression. CUDA and ROCm differ only in their code and class name, so validation, substitution,
// symbols, the comparisons the transfer passes ask for, and the JSON form are written here once.
//
// What validation refuses beyond the two contradictory combinations: a node that does nothing (it has no
// device pointer to print), an allocation or copy without a size, a size whose symbols name no container
// (the size is printed into host code), and a device other than 0 (the generated code selects no device,
// so any other id would silently work on device 0).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "krel/library_nodes/offloading/data_offloading_node.h"
#include "krel/symbolic/symbolic.h"

namespace krel::offloading {

class GPUDataOffloadingNode : public DataOffloadingNode {
public:
    // A null device id is taken as 0, so that substitution and JSON always have one.
    GPUDataOffloadingNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                          data_flow::DataFlowGraph& parent, StringEnum code,
                          DataTransferDirection transfer_direction, BufferLifecycle buffer_lifecycle,
                          symbolic::Expression size, symbolic::Expression device_id);

    // "CUDADataOffloadingNode", "ROCMDataOffloadingNode": the start of every validation message.
    virtual const char* class_name() const = 0;

    const symbolic::Expression& device_id() const { return device_id_; }

    // InvalidKRELException "<class>: " + one of, in this order: "Combination copy-in and free is not
    // allowed", "Combination copy-out and alloc is not allowed", "Combination no transfer and no lifecycle
    // change is not allowed", "size required" (an allocation or copy without a size), "size names no
    // container: " + symbol, "only device 0 is supported". The node's memlets are not looked at.
    void validate(const Function& function) const override;
    // In the size, then in the device id.
    void replace(symbolic::Expression old_expression, symbolic::Expression new_expression) override;
    using DataOffloadingNode::replace;
    // The size's and the device id's.
    symbolic::SymbolSet symbols() const override;
    // The base's rules, then equal device ids.
    bool redundant_with(const DataOffloadingNode& other) const override;
    bool equal_with(const DataOffloadingNode& other) const override;
    // The runtime calls return when the copy is done.
    bool blocking() const override { return true; }

    // InvalidKRELException "<class>: size names no container: " + the first symbol of the size (in the
    // set's order) that is no container of `function`; a null size passes.
    static void require_container_size(const Function& function, const char* class_name,
                                       const symbolic::Expression& size);

protected:
    // Device ids equal, for another node of this family.
    bool same_device(const DataOffloadingNode& other) const;

private:
    symbolic::Expression device_id_;
};

// What each target's node class adds to the family, written once: `Self` names its code (`code()`) and
// its class (`name`), and is cloned and recognised as itself.
template <class Self> class GPUDataOffloadingNodeOf : public GPUDataOffloadingNode {
public:
    // A null device id is taken as 0.
    GPUDataOffloadingNodeOf(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                            data_flow::DataFlowGraph& parent, DataTransferDirection transfer_direction,
                            BufferLifecycle buffer_lifecycle, symbolic::Expression size,
                            symbolic::Expression device_id)
        : GPUDataOffloadingNode(element_id, debug_info, vertex, parent, Self::code(), transfer_direction,
                                buffer_lifecycle, std::move(size), std::move(device_id)) {}

    const char* class_name() const override { return Self::name; }
    // Debug information, direction, lifecycle, size and device id (shared expressions) under the new id.
    std::unique_ptr<data_flow::DataFlowNode> clone(std::size_t element_id, graph::Vertex vertex,
                                                   data_flow::DataFlowGraph& graph) const override {
        return std::make_unique<Self>(element_id, debug_info(), vertex, graph, transfer_direction(),
                                      buffer_lifecycle(), size(), device_id());
    }
    // `other` is a node of the same target.
    bool is_same_target(const DataOffloadingNode& other) const override {
        return dynamic_cast<const Self*>(&other) != nullptr;
    }
};

// The base's members and "device_id", the device id's expression text.
class GPUDataOffloadingNodeSerializer : public DataOffloadingNodeSerializer {
public:
    nlohmann::json serialize(const data_flow::LibraryNode& node) override;

protected:
    // "code" must be `code` (std::runtime_error "Invalid library node code" otherwise); the shared members
    // and "device_id" (a string, read with the one expression reader) are read, and a size naming no
    // container of the builder's function is refused, before the node is added.
    template <class Node, class Builder>
    static Node& deserialize_gpu_offload(const nlohmann::json& j, Builder& builder,
                                         structured_control_flow::Block& block, const StringEnum& code,
                                         const char* class_name);

private:
    // The device id after the code check; throws as deserialize_gpu_offload says.
    static symbolic::Expression read_device_id(const nlohmann::json& j, const StringEnum& code);
};

template <class Node, class Builder>
Node& GPUDataOffloadingNodeSerializer::deserialize_gpu_offload(const nlohmann::json& j, Builder& builder,
                                                               structured_control_flow::Block& block,
                                                               const StringEnum& code,
                                                               const char* class_name) {
    symbolic::Expression device_id = read_device_id(j, code);
    SharedFields fields = read_shared_fields(j);
    GPUDataOffloadingNode::require_container_size(builder.function(), class_name, fields.size);
    return builder.template add_library_node<Node>(block, fields.debug_info, fields.transfer_direction,
                                                   fields.buffer_lifecycle, std::move(fields.size),
                                                   std::move(device_id));
}

}  // namespace krel::offloading
