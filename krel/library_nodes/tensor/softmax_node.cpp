/*
 * Lowers softmax to a sequence of five blocks, each holding one simpler tensor node: maximum,
 * subtraction, exponential, sum and division. Four temporaries carry the values from block to
 * block, so the order of the blocks is the order of the data. Along the axes [1, 3] becomes [-2,
 * 0] after subtracting the maximum, then about [0.135, 1] with the sum 1.135, and finally about
 * [0.119, 0.881].
 */
#include "krel/library_nodes/tensor/softmax_node.h"

#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/exceptions.h"
#include "krel/library_nodes/tensor/binary_ops.h"
#include "krel/library_nodes/tensor/unary_ops.h"

namespace krel::math::tensor {

SoftmaxNode::SoftmaxNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                         data_flow::DataFlowGraph& parent, const std::vector<symbolic::Expression>& shape,
                         const std::vector<std::int64_t>& axes, bool keepdims)
    : ChainedReduceNodeOf(element_id, debug_info, vertex, parent, shape, axes, keepdims) {
    // The result has the full shape of X, so there is no reduced dimension to keep. The inner
    // reductions set their own keepdims.
    if (keepdims) {
        throw InvalidKRELException("Unsupported attribute on library node: softmax");
    }
}

// Calls TensorNode::validate directly because Y must have the full shape here, not the reduced
// one. normalized_axes is called only for its exception on an axis out of bounds.
void SoftmaxNode::validate(const Function& function) const {
    TensorNode::validate(function);
    (void)normalized_axes();
    validate_reduction(shape());
}

bool SoftmaxNode::expand(passes::LibNodeExpander::ExpandContext& context, structured_control_flow::Block&) {
    if (get_parent().in_degree(*this) != 2) {
        return context.unable();
    }
    // These three calls may throw, so they run before the replacement is requested.
    const ReduceOperands operands = reduce_operands();
    const std::vector<std::int64_t> axes = normalized_axes();
    validate_reduction(shape());
    // The operands are handed to the inner nodes with empty subsets, as whole tensors, so a memlet
    // that carries a subset cannot be passed on.
    if (!operands.input->subset().empty() || !operands.output->subset().empty()) {
        return context.unable();
    }
    std::unique_ptr<passes::LibNodeExpander::AccessNodeExpand> expansion =
        context.replacement_requires_access_nodes({input_use_read_write, input_use_read});
    if (expansion == nullptr) {
        return context.unable();
    }
    const types::IType& input_type = operands.input->base_type();
    const types::IType& output_type = operands.output->base_type();
    const types::PrimitiveType element = output_type.primitive_type();
    structured_control_flow::Sequence& sequence = expansion->replace_with_sequence();
    builder::StructuredKRELBuilder& builder = expansion->builder();
    const DebugInfo& info = debug_info();
    // Appends one block per call to the sequence, so the calls below must stay in the order in
    // which the temporaries are filled and read.
    const auto add_node_block = [&](auto make) {
        structured_control_flow::Block& target = builder.add_block(sequence, info);
        make(target);
    };
    const types::PrimitiveType untyped = types::PrimitiveType::Void;

    TensorTemporaries temporaries(builder, sequence, element, info);
    // For the shape [N, 8] and the axis 1 this is [N, 1]: the maximum and the sum hold one value
    // per reduced group, while the other two temporaries have the full shape.
    const std::vector<symbolic::Expression> kept = kept_reduction_type(element, shape(), axes).shape();
    const TensorTemporaries::Temporary maximum = temporaries.add("_softmax_max", kept);
    const TensorTemporaries::Temporary shifted = temporaries.add("_softmax_sub", shape());
    const TensorTemporaries::Temporary exponential = temporaries.add("_softmax_exp", shape());
    const TensorTemporaries::Temporary total = temporaries.add("_softmax_sum", kept);

    add_node_block([&](structured_control_flow::Block& target) {
        // Keepdims is true so that the node's result has the shape of the temporary. It gets the
        // axes as the creator gave them and normalises them itself.
        auto& node = builder.add_library_node<MaxNode>(target, info, shape(), this->axes(), true);
        builder.add_computational_memlet(target, expansion->add_scalar_input_access(target, 1), node, "X", {},
                                         input_type, info);
        builder.add_computational_memlet(target, builder.add_access(target, maximum.name, info), node, "Y",
                                         {}, maximum.type, info);
    });
    add_node_block([&](structured_control_flow::Block& target) {
        auto& node = builder.add_library_node<SubNode>(target, info, shape(), untyped,
                                                       data_flow::ImplementationType_NONE);
        builder.add_computational_memlet(target, expansion->add_scalar_input_access(target, 1), node, "A", {},
                                         input_type, info);
        // Presents the [N, 1] maximum under the full shape [N, 8], so the element-wise node reads
        // the same value all along the reduced axis.
        builder.add_computational_memlet(target, builder.add_access(target, maximum.name, info), node, "B",
                                         {}, broadcast_type(maximum.type, shape(), axes), info);
        builder.add_computational_memlet(target, builder.add_access(target, shifted.name, info), node, "C",
                                         {}, shifted.type, info);
    });
    // For finite input the shifted values are at most 0, so the exponentials do not overflow. The
    // maximum itself gives 1, which keeps the sum below from being 0.
    add_node_block([&](structured_control_flow::Block& target) {
        auto& node = builder.add_library_node<ExpNode>(target, info, shape(), untyped,
                                                       data_flow::ImplementationType_NONE);
        builder.add_computational_memlet(target, builder.add_access(target, shifted.name, info), node, "X",
                                         {}, shifted.type, info);
        builder.add_computational_memlet(target, builder.add_access(target, exponential.name, info), node,
                                         "Y", {}, exponential.type, info);
    });
    add_node_block([&](structured_control_flow::Block& target) {
        auto& node = builder.add_library_node<SumNode>(target, info, shape(), this->axes(), true);
        builder.add_computational_memlet(target, builder.add_access(target, exponential.name, info), node,
                                         "X", {}, exponential.type, info);
        builder.add_computational_memlet(target, builder.add_access(target, total.name, info), node, "Y", {},
                                         total.type, info);
    });
    // The only block that writes Y. X was last read by the subtraction, so the result may lie in
    // X's own storage.
    add_node_block([&](structured_control_flow::Block& target) {
        auto& node = builder.add_library_node<DivNode>(target, info, shape(), untyped,
                                                       data_flow::ImplementationType_NONE);
        builder.add_computational_memlet(target, builder.add_access(target, exponential.name, info), node,
                                         "A", {}, exponential.type, info);
        builder.add_computational_memlet(target, builder.add_access(target, total.name, info), node, "B", {},
                                         broadcast_type(total.type, shape(), axes), info);
        builder.add_computational_memlet(target, expansion->add_scalar_input_access(target, 0), node, "C", {},
                                         output_type, info);
    });
    // Comes after the division, which is the last to read the exponentials and the sum.
    temporaries.free_all();
    return expansion->successfully_expanded();
}

}  // namespace krel::math::tensor
