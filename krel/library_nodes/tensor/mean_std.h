// The mean reduction, lowered into other tensor nodes that the same expansion run lowers in turn: a sum
// into the output, the count of reduced elements (each reduced dimension once, as the sum reduces it)
// written into an Int64 container outside every map, and the division of the output by that count, read
// through a 0-d tensor of the output's element type. Integer element types are refused, as np.mean would
// return a float.
#pragma once

#include "krel/library_nodes/tensor/sum_max_min.h"

namespace krel::math::tensor {

class MeanNode : public ReduceNodeOf<MeanNode> {
public:
    using ReduceNodeOf::ReduceNodeOf;
    static const StringEnum& node_code() { return LibraryNodeType_Mean; }
    bool supports_integer_types() const override { return false; }
    std::string identity(types::PrimitiveType) const override { return "0"; }
    // Never called: expand_inner builds no loops. Throws std::runtime_error.
    bool expand_reduction(passes::LibNodeExpander::AccessNodeExpand& expansion,
                          builder::StructuredKRELBuilder& builder, structured_control_flow::Sequence& body,
                          const types::Tensor& input_type, const types::Tensor& output_type,
                          const std::vector<symbolic::Expression>& input_subset,
                          const std::vector<symbolic::Expression>& output_subset) override;
    bool expand_inner(passes::LibNodeExpander::AccessNodeExpand& expansion,
                      structured_control_flow::Block& block, const data_flow::Memlet* input,
                      const data_flow::Memlet* output, const std::vector<symbolic::Expression>& output_shape,
                      const std::vector<std::int64_t>& axes) override;
};

}  // namespace krel::math::tensor
