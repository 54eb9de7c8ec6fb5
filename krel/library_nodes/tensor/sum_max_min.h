// The reductions that lower through the base loop scheme of reduce_node.h unchanged: sum (neutral 0,
// combined with an add tasklet), max and min (neutral the type's lowest or highest value, combined with
// the integer min/max tasklets or, over floating types, the C-math fmax/fmin, which skip a NaN that
// np.max would propagate).
#pragma once

#include <memory>

#include "krel/library_nodes/tensor/reduce_node.h"

namespace krel::math::tensor {

// The constructor (id, debug info, vertex, graph, shape, axes, keepdims) and clone of a reduction class;
// Node gives node_code() as a static function.
template <class Node> class ReduceNodeOf : public ReduceNode {
public:
    ReduceNodeOf(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                 data_flow::DataFlowGraph& parent, const std::vector<symbolic::Expression>& shape,
                 const std::vector<std::int64_t>& axes, bool keepdims)
        : ReduceNode(element_id, debug_info, vertex, parent, Node::node_code(), shape, axes, keepdims) {}

    std::unique_ptr<data_flow::DataFlowNode> clone(std::size_t element_id, graph::Vertex vertex,
                                                   data_flow::DataFlowGraph& parent) const override {
        return std::make_unique<Node>(element_id, debug_info(), vertex, parent, shape(), axes(), keepdims());
    }
};

class SumNode : public ReduceNodeOf<SumNode> {
public:
    using ReduceNodeOf::ReduceNodeOf;
    static const StringEnum& node_code() { return LibraryNodeType_Sum; }
    bool supports_integer_types() const override { return true; }
    // "0" for integers, "0.0" for every other type.
    std::string identity(types::PrimitiveType type) const override;
    std::optional<structured_control_flow::ReductionOperation> reduction_operation() const override {
        return structured_control_flow::ReductionOperation_Add;
    }
    bool expand_reduction(passes::LibNodeExpander::AccessNodeExpand& expansion,
                          builder::StructuredKRELBuilder& builder, structured_control_flow::Sequence& body,
                          const types::Tensor& input_type, const types::Tensor& output_type,
                          const std::vector<symbolic::Expression>& input_subset,
                          const std::vector<symbolic::Expression>& output_subset) override;
};

// What max and min share; is_max tells them apart.
class ExtremumReduceNode : public ReduceNode {
public:
    using ReduceNode::ReduceNode;
    virtual bool is_max() const = 0;
    bool supports_integer_types() const override { return true; }
    // The limit macros of the fixed-width integer header ("INT32_MIN"), "0", "false"/"true" for Bool,
    // "-INFINITY"/"INFINITY" for floating types; INT128_MIN, INT128_MAX and UINT128_MAX, which generated
    // code composes of two 64-bit halves.
    std::string identity(types::PrimitiveType type) const override;
    std::optional<structured_control_flow::ReductionOperation> reduction_operation() const override {
        return is_max() ? structured_control_flow::ReductionOperation_Max
                        : structured_control_flow::ReductionOperation_Min;
    }
    bool expand_reduction(passes::LibNodeExpander::AccessNodeExpand& expansion,
                          builder::StructuredKRELBuilder& builder, structured_control_flow::Sequence& body,
                          const types::Tensor& input_type, const types::Tensor& output_type,
                          const std::vector<symbolic::Expression>& input_subset,
                          const std::vector<symbolic::Expression>& output_subset) override;
};

template <class Node, bool Max> class ExtremumReduceNodeOf : public ExtremumReduceNode {
public:
    ExtremumReduceNodeOf(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                         data_flow::DataFlowGraph& parent, const std::vector<symbolic::Expression>& shape,
                         const std::vector<std::int64_t>& axes, bool keepdims)
        : ExtremumReduceNode(element_id, debug_info, vertex, parent, Node::node_code(), shape, axes,
                             keepdims) {}
    bool is_max() const override { return Max; }
    std::unique_ptr<data_flow::DataFlowNode> clone(std::size_t element_id, graph::Vertex vertex,
                                                   data_flow::DataFlowGraph& parent) const override {
        return std::make_unique<Node>(element_id, debug_info(), vertex, parent, shape(), axes(), keepdims());
    }
};

class MaxNode : public ExtremumReduceNodeOf<MaxNode, true> {
public:
    using ExtremumReduceNodeOf::ExtremumReduceNodeOf;
    static const StringEnum& node_code() { return LibraryNodeType_Max; }
};

class MinNode : public ExtremumReduceNodeOf<MinNode, false> {
public:
    using ExtremumReduceNodeOf::ExtremumReduceNodeOf;
    static const StringEnum& node_code() { return LibraryNodeType_Min; }
};

}  // namespace krel::math::tensor
