// A device family of the tests only: a transfer node with the data-offloading base's behaviour and
// nothing added, for the tests of the base itself and of the passes and plans that recognise transfers.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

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

}  // namespace krel::testing
