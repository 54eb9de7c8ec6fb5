// The mean reduction, lowered into other tensor nodes that the same expansion run lowers in turn: a sum
// into the output, the count of reduced elements (each reduced dimension once, as the sum reduces it)
// written into an Int64 container outside every map, and the division of the output by that count, read
// through a 0-d tensor of the output's element type. Integer element types are refused, as np.mean would
// return a float.
//
// The standard deviation (ddof 0) takes two passes: the mean m kept with the reduced dimensions, the
// deviations X - m through a stride-0 view of m, their squares in place, the mean of those into the
// output, its root in place. E[X^2] - E[X]^2 would cancel every digit of float data around 10^4 with unit
// spread and could go negative, so the root would give NaN where NumPy gives 0.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "krel/ir/traced_exception.h"

#include "krel/library_nodes/tensor/sum_max_min.h"

namespace krel::math::tensor {

// The heap buffers of a lowering into other tensor nodes. Each is a dense row-major tensor of its own
// shape, never the layout of the tensor it is computed from (a view would make the lowering write past
// the buffer). All are allocated in one block, which the constructor appends to the sequence so it comes
// first, and free_all appends one block that releases them. A 0-d temporary is a scalar container and
// needs neither.
class TensorTemporaries {
public:
    struct Temporary {
        std::string name;
        types::Tensor type;
    };

    TensorTemporaries(builder::StructuredKRELBuilder& builder, structured_control_flow::Sequence& sequence,
                      types::PrimitiveType element, const DebugInfo& debug_info);
    // The container find_new_name(prefix) and its Malloc of the shape's size.
    Temporary add(const std::string& prefix, const std::vector<symbolic::Expression>& shape);
    void free_all();

private:
    builder::StructuredKRELBuilder& builder_;
    structured_control_flow::Sequence& sequence_;
    types::Scalar element_;
    DebugInfo debug_info_;
    structured_control_flow::Block* allocations_ = nullptr;
    std::vector<std::string> allocated_;
};

// The reduced shape with extent 1 in every reduced position, and the view of a buffer of that shape as
// the full shape: stride 0 along the reduced axes, so every element of a slice reads its slice's value.
types::Tensor kept_reduction_type(types::PrimitiveType element,
                                  const std::vector<symbolic::Expression>& shape,
                                  const std::vector<std::int64_t>& axes);
types::Tensor broadcast_type(const types::Tensor& kept, const std::vector<symbolic::Expression>& shape,
                             const std::vector<std::int64_t>& axes);

// What the reductions that lower into other tensor nodes share: no loops of their own and no integer
// form. Node gives its class name for the message of the hook it never uses.
template <class Node> class ChainedReduceNodeOf : public ReduceNodeOf<Node> {
public:
    using ReduceNodeOf<Node>::ReduceNodeOf;
    bool supports_integer_types() const override { return false; }
    // Never called: the lowering builds no loops. Throws std::runtime_error.
    bool expand_reduction(passes::LibNodeExpander::AccessNodeExpand&, builder::StructuredKRELBuilder&,
                          structured_control_flow::Sequence&, const types::Tensor&, const types::Tensor&,
                          const std::vector<symbolic::Expression>&,
                          const std::vector<symbolic::Expression>&) override {
        throw Traced<std::runtime_error>(std::string(Node::class_name) +
                                         "::expand_reduction should not be called");
    }
};

class MeanNode : public ChainedReduceNodeOf<MeanNode> {
public:
    using ChainedReduceNodeOf::ChainedReduceNodeOf;
    static constexpr const char* class_name = "MeanNode";
    static const StringEnum& node_code() { return LibraryNodeType_Mean; }
    std::string identity(types::PrimitiveType) const override { return "0"; }
    bool expand_inner(passes::LibNodeExpander::AccessNodeExpand& expansion,
                      structured_control_flow::Block& block, const data_flow::Memlet* input,
                      const data_flow::Memlet* output, const std::vector<symbolic::Expression>& output_shape,
                      const std::vector<std::int64_t>& axes) override;
};

class StdNode : public ChainedReduceNodeOf<StdNode> {
public:
    using ChainedReduceNodeOf::ChainedReduceNodeOf;
    static constexpr const char* class_name = "StdNode";
    static const StringEnum& node_code() { return LibraryNodeType_Std; }
    // The mean and the deviations go into temporaries before the output is written.
    bool reads_input_before_writing() const override { return true; }
    std::string identity(types::PrimitiveType) const override { return "0"; }
    // Temporaries "_std_mean_x" (the kept-dimension mean) and "_std_x2" (the squared deviations).
    bool expand_inner(passes::LibNodeExpander::AccessNodeExpand& expansion,
                      structured_control_flow::Block& block, const data_flow::Memlet* input,
                      const data_flow::Memlet* output, const std::vector<symbolic::Expression>& output_shape,
                      const std::vector<std::int64_t>& axes) override;
};

}  // namespace krel::math::tensor
