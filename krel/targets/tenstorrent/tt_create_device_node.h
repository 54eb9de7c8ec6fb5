// Opening a Tenstorrent device of a given number as a library node. No pass makes one: the Tenstorrent
// pipeline opens its device through the device lookup of the generated entry function, so a node of this
// class enters an IR only from JSON (or as a clone of such a node). The device number is printed into
// host code, so every symbol of it must be a container of the function.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "krel/ir/data_flow/library_node.h"
#include "krel/serializer/library_node_serializer.h"
#include "krel/symbolic/symbolic.h"

namespace krel::tenstorrent {

class TTCreateDevice : public data_flow::LibraryNode {
public:
    // Outputs as given, no inputs, a side effect, the empty implementation type.
    TTCreateDevice(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                   data_flow::DataFlowGraph& parent, const std::vector<std::string>& outputs,
                   symbolic::Expression device_id);

    // InvalidKRELException "TTCreateDevice #<id>: ..." for a missing device number or one that uses a
    // symbol that is not a container of `function`.
    void validate(const Function& function) const override;
    void replace(symbolic::Expression old_expression, symbolic::Expression new_expression) override;
    using data_flow::LibraryNode::replace;
    std::unique_ptr<data_flow::DataFlowNode> clone(std::size_t element_id, graph::Vertex vertex,
                                                   data_flow::DataFlowGraph& graph) const override;
    symbolic::SymbolSet symbols() const override;

    const symbolic::Expression& device_id() const { return device_id_; }

private:
    symbolic::Expression device_id_;
};

// "code", "outputs" (the output connectors in order) and "device_id" (an expression text).
class TTCreateDeviceSerializer : public serializer::LibraryNodeSerializer {
public:
    nlohmann::json serialize(const data_flow::LibraryNode& node) override;
    // std::runtime_error "Invalid library node code" for another code; every other member is read through
    // the checked readers, "device_id" with the checked expression parser, before the node is added.
    data_flow::LibraryNode& deserialize(const nlohmann::json& j, builder::StructuredKRELBuilder& builder,
                                        structured_control_flow::Block& block) override;
};

}  // namespace krel::tenstorrent
