// The accumulating step of a reduction: a data-flow node that combines a running value with another by one
// associative operation, and the memlet by which it reads the running value. Reduction detection and the
// partial-sum rule read updates the same way.
#pragma once

#include <optional>
#include <string>

#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/structured/structured_loop.h"

namespace krel::analysis {

// The operation an update node applies and, for the fused multiply-add forms, the connector at which the
// running value must enter.
struct ReductionUpdate {
    structured_control_flow::ReductionOperation op;
    std::optional<std::string> accumulator;
};

// No value: the node cannot accumulate (also a fused multiply-add without a third input, which only
// unvalidated IR has).
std::optional<ReductionUpdate> reduction_update_of(const data_flow::DataFlowNode& node);

// The memlet by which the update reads the running value of `container`: the only one from the container
// without an accumulator connector (a second would read the value twice), else the one into it; null when
// there is none of the kind.
const data_flow::Memlet* reduction_read(const data_flow::DataFlowGraph& graph,
                                        const data_flow::DataFlowNode& update, const std::string& container,
                                        const ReductionUpdate& operation);

}  // namespace krel::analysis
