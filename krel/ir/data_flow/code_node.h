// A node that computes: it reads its inputs through named input connectors and writes its results
// through named output connectors. Memlets name these connectors at the code node's end.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "krel/ir/data_flow/data_flow_node.h"

namespace krel::data_flow {

class CodeNode : public DataFlowNode {
public:
    // Outputs come first.
    CodeNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex, DataFlowGraph& parent,
             const std::vector<std::string>& outputs, const std::vector<std::string>& inputs);

    // Each container is read through at most one access node and written through at most one.
    void validate(const Function& function) const override;

    const std::vector<std::string>& outputs() const { return outputs_; }
    std::vector<std::string>& outputs() { return outputs_; }
    const std::vector<std::string>& inputs() const { return inputs_; }
    std::vector<std::string>& inputs() { return inputs_; }
    // std::out_of_range past the end.
    const std::string& output(std::size_t index) const { return outputs_.at(index); }
    const std::string& input(std::size_t index) const { return inputs_.at(index); }

    // Input `index` is fed by a constant node. The index is checked (std::out_of_range) only when the
    // node has incoming memlets.
    bool has_constant_input(std::size_t index) const;

private:
    std::vector<std::string> outputs_;
    std::vector<std::string> inputs_;
};

}  // namespace krel::data_flow
