#include "krel/library_nodes/tensor/mean_std.h"

#include <algorithm>
#include <stdexcept>

#include "krel/ir/traced_exception.h"
#include "krel/ir/types/scalar.h"
#include "krel/library_nodes/tensor/binary_ops.h"

namespace krel::math::tensor {

bool MeanNode::expand_reduction(passes::LibNodeExpander::AccessNodeExpand&, builder::StructuredKRELBuilder&,
                                structured_control_flow::Sequence&, const types::Tensor&,
                                const types::Tensor&, const std::vector<symbolic::Expression>&,
                                const std::vector<symbolic::Expression>&) {
    throw Traced<std::runtime_error>("MeanNode::expand_reduction should not be called");
}

bool MeanNode::expand_inner(passes::LibNodeExpander::AccessNodeExpand& expansion,
                            structured_control_flow::Block&, const data_flow::Memlet* input,
                            const data_flow::Memlet* output,
                            const std::vector<symbolic::Expression>& output_shape,
                            const std::vector<std::int64_t>& axes) {
    const types::IType& input_type = input->base_type();
    const types::IType& output_type = output->base_type();
    structured_control_flow::Sequence& sequence = expansion.replace_with_sequence();
    builder::StructuredKRELBuilder& builder = expansion.builder();

    structured_control_flow::Block& sum_block = builder.add_block(sequence, debug_info());
    auto& sum = builder.add_library_node<SumNode>(sum_block, debug_info(), shape(), this->axes(), keepdims());
    data_flow::AccessNode& result = expansion.add_scalar_input_access(sum_block, 0);
    data_flow::AccessNode& source =
        reads_output_container() ? result : expansion.add_scalar_input_access(sum_block, 1);
    builder.add_computational_memlet(sum_block, source, sum, "X", {}, input_type, debug_info());
    builder.add_computational_memlet(sum_block, result, sum, "Y", {}, output_type, debug_info());

    // The normalised axes with each dimension once: a repeated axis is summed once, so counted once.
    std::vector<std::int64_t> reduced = axes;
    reduced.erase(std::unique(reduced.begin(), reduced.end()), reduced.end());
    symbolic::Expression count = symbolic::one();
    for (const std::int64_t axis : reduced) {
        count = symbolic::mul(count, shape()[static_cast<std::size_t>(axis)]);
    }
    const std::string count_name = builder.find_new_name("_mean_count");
    builder.add_container(count_name, types::Scalar(types::PrimitiveType::Int64), false, false);
    builder.add_assignments(sequence, {{symbolic::symbol(count_name), count}}, debug_info());

    structured_control_flow::Block& division = builder.add_block(sequence, debug_info());
    auto& divide = builder.add_library_node<DivNode>(
        division, debug_info(), output_shape, types::PrimitiveType::Void, data_flow::ImplementationType_NONE);
    data_flow::AccessNode& mean = expansion.add_scalar_input_access(division, 0);
    data_flow::AccessNode& counted = builder.add_access(division, count_name, debug_info());
    builder.add_computational_memlet(division, mean, divide, "A", {}, output_type, debug_info());
    builder.add_computational_memlet(division, counted, divide, "B", {},
                                     types::Tensor(types::Scalar(output_type.primitive_type()), {}),
                                     debug_info());
    builder.add_computational_memlet(division, mean, divide, "C", {}, output_type, debug_info());
    return expansion.successfully_expanded();
}

}  // namespace krel::math::tensor
