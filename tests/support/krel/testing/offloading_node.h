// A device family of the tests only: a transfer node with the data-offloading base's behaviour and
// nothing added, for the tests of the base itself and of the passes and plans that recognise transfers,
// and its serializer (the base's shared members only), which a test registers to read such IRs back.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "krel/builder/structured_krel_builder.h"
#include "krel/library_nodes/offloading/data_offloading_node.h"

namespace krel::testing {

inline const StringEnum kTestOffloadingCode("TestOffloading");

class TestOffloadingNode final : public offloading::DataOffloadingNode {
public:
    TestOffloadingNode(std::size_t id, const DebugInfo& info, graph::Vertex vertex,
                       data_flow::DataFlowGraph& graph, offloading::DataTransferDirection direction,
                       offloading::BufferLifecycle lifecycle, symbolic::Expression size,
                       StringEnum code = kTestOffloadingCode)
        : DataOffloadingNode(id, info, vertex, graph, std::move(code), direction, lifecycle,
                             std::move(size)) {}
    std::unique_ptr<data_flow::DataFlowNode> clone(std::size_t id, graph::Vertex vertex,
                                                   data_flow::DataFlowGraph& graph) const override {
        return std::make_unique<TestOffloadingNode>(id, debug_info(), vertex, graph, transfer_direction(),
                                                    buffer_lifecycle(), size(), code());
    }
    bool is_same_target(const DataOffloadingNode& other) const override {
        return dynamic_cast<const TestOffloadingNode*>(&other) != nullptr;
    }
    bool blocking() const override { return true; }
};

class TestOffloadingNodeSerializer final : public offloading::DataOffloadingNodeSerializer {
public:
    data_flow::LibraryNode& deserialize(const nlohmann::json& j, builder::StructuredKRELBuilder& builder,
                                        structured_control_flow::Block& block) override {
        return deserialize_generic_offload<TestOffloadingNode>(j, builder, block);
    }
};

}  // namespace krel::testing
