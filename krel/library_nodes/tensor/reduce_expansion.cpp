// The lowering of a reduction (reduce_node.h). For X of shape [A, B, C] reduced over axis 1:
//
//   map _i_init < A:  map _i_init0 < C:   Y[_i_init, _i_init0] = identity
//   map _i < A:  map _i0 < C:  reduce(op, Y) _k < B:   Y[_i, _i0] = combine(X[_i, _k, _i0], Y[_i, _i0])
//
// X and Y are addressed through their memlets' own tensor types, so views read and write what they
// describe. The kept axes are walked outside, in input order; the reduced ones inside, ascending.
#include <algorithm>
#include <string>

#include "krel/ir/data_flow/constant_node.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/types/scalar.h"
#include "krel/library_nodes/tensor/reduce_node.h"

namespace krel::math::tensor {

namespace {

// The container is registered before the next name is looked up, so loops that share a prefix
// still get distinct indices.
symbolic::Symbol reduce_loop_index(builder::StructuredKRELBuilder& builder, const std::string& prefix) {
    const std::string name = builder.find_new_name(prefix);
    builder.add_container(name, types::Scalar(types::PrimitiveType::Int64));
    return symbolic::symbol(name);
}

// Counts from 0 to extent - 1 in steps of 1 and returns the body of the new map, so that the
// caller can nest the next loop inside it. An extent of 0 gives a map that runs no iteration.
structured_control_flow::Sequence& add_reduce_map(builder::StructuredKRELBuilder& builder,
                                                  structured_control_flow::Sequence& parent,
                                                  const symbolic::Symbol& index,
                                                  const symbolic::Expression& extent,
                                                  const DebugInfo& debug_info) {
    return builder
        .add_map(parent, index, symbolic::Lt(index, extent), symbolic::zero(),
                 symbolic::add(index, symbolic::one()),
                 structured_control_flow::ScheduleType_Sequential::create(), debug_info)
        .root();
}

}  // namespace

// Checks everything first and rewrites only in expand_inner. Some misfits are declined through
// unable(), while tensors or axes that contradict the node throw.
bool ReduceNode::expand(passes::LibNodeExpander::ExpandContext& context,
                        structured_control_flow::Block& block) {
    // Tested before reduce_operands, which throws for a connector without an edge; a node with a
    // missing operand is declined instead.
    if (get_parent().in_degree(*this) != 2) {
        return context.unable();
    }
    const ReduceOperands operands = reduce_operands();
    // Tensors that do not match the node would be read or written past their ends: refused as
    // validation refuses them, before anything changes.
    const std::vector<std::int64_t> axes = normalized_axes();
    const std::vector<symbolic::Expression> output_shape = reduced_shape(axes);
    validate_reduction(output_shape);
    check_result_apart_from_input();
    // The lowering builds its indices from zero in the tensor's own axes and does not add a subset
    // already on the memlet, so an operand that starts at an offset is declined.
    if (!operands.input->subset().empty() || !operands.output->subset().empty()) {
        return context.unable();
    }
    (void)identity(operands.output_type->primitive_type());
    // The order is that of the connectors, Y then X. Y is requested for reading as well, because
    // the accumulation combines each element with the value already stored there.
    std::unique_ptr<passes::LibNodeExpander::AccessNodeExpand> expansion =
        context.replacement_requires_access_nodes({input_use_read_write, input_use_read});
    if (expansion == nullptr) {
        return context.unable();
    }
    return expand_inner(*expansion, block, operands.input, operands.output, output_shape, axes);
}

// Emits two sibling loop nests, one that fills Y with the identity and one that accumulates into
// it. It expects operands that expand has checked, output_shape from reduced_shape and axes from
// normalized_axes.
bool ReduceNode::expand_inner(passes::LibNodeExpander::AccessNodeExpand& expansion,
                              structured_control_flow::Block& block, const data_flow::Memlet* input,
                              const data_flow::Memlet* output,
                              const std::vector<symbolic::Expression>& output_shape,
                              const std::vector<std::int64_t>& axes) {
    const DebugInfo& debug_info = block.debug_info();
    const auto& input_type = dynamic_cast<const types::Tensor&>(input->base_type());
    const auto& output_type = dynamic_cast<const types::Tensor&>(output->base_type());
    const types::Scalar element(output_type.primitive_type());
    // From here on the block is being replaced, so no refusal may follow.
    structured_control_flow::Sequence& sequence = expansion.replace_with_sequence();
    builder::StructuredKRELBuilder& builder = expansion.builder();

    structured_control_flow::Sequence* current = &sequence;
    std::vector<symbolic::Expression> init_indices;
    // Reducing every axis without keepdims leaves output_shape empty: no map is made and a single
    // assignment with an empty subset initialises the scalar result. With keepdims the shape is
    // all ones, and each axis gets a map of one iteration.
    for (const symbolic::Expression& extent : output_shape) {
        const symbolic::Symbol index = reduce_loop_index(builder, "_i_init");
        current = &add_reduce_map(builder, *current, index, extent, debug_info);
        init_indices.push_back(index);
    }
    structured_control_flow::Block& init = builder.add_block(*current, debug_info);
    data_flow::Tasklet& assign =
        builder.add_tasklet(init, data_flow::TaskletCode::assign, "_out", {"_in"}, debug_info);
    data_flow::ConstantNode& neutral =
        builder.add_constant(init, identity(element.primitive_type()), element, debug_info);
    // The 0 is the position of Y in the access list that expand requested.
    data_flow::AccessNode& written = expansion.add_indirect_write_access(init, 0);
    // The constant is read as a tensor of rank 0, which is why its subset is empty.
    builder.add_computational_memlet(init, neutral, assign, "_in", {}, types::Tensor(element, {}),
                                     debug_info);
    builder.add_computational_memlet(init, assign, "_out", written, init_indices, output_type, debug_info);
    const std::string output_container = written.data();

    const std::size_t n = shape().size();
    // Works on non-negative axes only; a repeated axis still counts as one, as this merely asks
    // for membership.
    auto reduced = [&axes](std::size_t d) {
        return std::find(axes.begin(), axes.end(), static_cast<std::int64_t>(d)) != axes.end();
    };
    // One slot per input axis, filled in two passes: kept axes first, reduced ones after. X can
    // then be addressed in its own axis order although the loops nest differently; for rank 3
    // reduced over axis 1 the slots end as _i, _k, _i0.
    std::vector<symbolic::Expression> index_of(n);
    // Back to the outer sequence, so the second nest follows the first and all of Y holds the
    // identity before anything is accumulated.
    current = &sequence;
    for (std::size_t d = 0; d < n; ++d) {
        if (!reduced(d)) {
            const symbolic::Symbol index = reduce_loop_index(builder, "_i");
            current = &add_reduce_map(builder, *current, index, shape()[d], debug_info);
            index_of[d] = index;
        }
    }
    const std::optional<structured_control_flow::ReductionOperation> operation = reduction_operation();
    for (std::size_t d = 0; d < n; ++d) {
        if (!reduced(d)) {
            continue;
        }
        const symbolic::Symbol index = reduce_loop_index(builder, "_k");
        const symbolic::Condition condition = symbolic::Lt(index, shape()[d]);
        const symbolic::Expression step = symbolic::add(index, symbolic::one());
        // With a known operation each loop over a reduced axis declares that it reduces into Y's
        // container. Without one a plain for loop is used, which makes no such statement.
        if (operation) {
            current = &builder
                           .add_reduce(*current, index, condition, symbolic::zero(), step,
                                       {{*operation, output_container}},
                                       structured_control_flow::ScheduleType_Sequential::create(), debug_info)
                           .root();
        } else {
            current = &builder.add_for(*current, index, condition, symbolic::zero(), step, debug_info).root();
        }
        index_of[d] = index;
    }
    // A reduced axis kept by keepdims has extent 1, so 0 is its only index. Rank 3 reduced over
    // axis 1 writes [_i, 0, _i0] with keepdims and [_i, _i0] without.
    std::vector<symbolic::Expression> output_subset;
    for (std::size_t d = 0; d < n; ++d) {
        if (!reduced(d)) {
            output_subset.push_back(index_of[d]);
        } else if (keepdims()) {
            output_subset.push_back(symbolic::zero());
        }
    }
    // The body goes into the innermost loop. If no axis is reduced that is the last map, and each
    // element is combined once with the identity.
    expand_reduction(expansion, builder, *current, input_type, output_type, index_of, output_subset);
    return expansion.successfully_expanded();
}

}  // namespace krel::math::tensor
