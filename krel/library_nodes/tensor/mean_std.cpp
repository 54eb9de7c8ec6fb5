/*
 * Replaces mean and standard-deviation nodes with sequences of blocks that each hold a simpler
 * tensor node. The standard deviation emits two mean nodes, one into a temporary and one into the
 * output, so the mean's lowering serves both. In both lowerings access slot 0 stands for the
 * output and slot 1 for the input. Blocks run in the order they are appended, so the order of the
 * add_block calls is the order of the computation, and heap temporaries have to be added before
 * the first block that touches them and freed after the last.
 */
#include "krel/library_nodes/tensor/mean_std.h"

#include <algorithm>
#include <utility>

#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/library_nodes/stdlib/stdlib_builders.h"
#include "krel/library_nodes/tensor/binary_ops.h"
#include "krel/library_nodes/tensor/unary_ops.h"

namespace krel::math::tensor {

// Appends nothing yet: the allocation block appears with the first add that has a non-empty shape.
// The builder and the sequence are held by reference and must outlive this object.
TensorTemporaries::TensorTemporaries(builder::StructuredKRELBuilder& builder,
                                     structured_control_flow::Sequence& sequence,
                                     types::PrimitiveType element, const DebugInfo& debug_info)
    : builder_(builder), sequence_(sequence), element_(element), debug_info_(debug_info) {}

TensorTemporaries::Temporary TensorTemporaries::add(const std::string& prefix,
                                                    const std::vector<symbolic::Expression>& shape) {
    const std::string name = builder_.find_new_name(prefix);
    types::Tensor type(element_, shape);
    if (shape.empty()) {
        builder_.add_container(name, element_, false, false);
        return {name, std::move(type)};
    }
    const types::Pointer pointer(element_);
    builder_.add_container(name, pointer, false, false);
    // The first heap temporary fixes the block's place at the current end of the sequence, so that
    // call must come before any block that uses a buffer. Later calls put their Malloc into this
    // same block, however far the sequence has grown.
    if (allocations_ == nullptr) {
        allocations_ = &builder_.add_block(sequence_, debug_info_);
    }
    stdlib::add_malloc_node(builder_, *allocations_, name, type.total_size(), pointer, debug_info_);
    allocated_.push_back(name);
    return {name, std::move(type)};
}

// Call this once, after the last block that uses a temporary: the frees go to the current end of
// the sequence, and the names are not cleared, so a second call would release the same buffers
// again. Without heap temporaries no block is added.
void TensorTemporaries::free_all() {
    if (allocated_.empty()) {
        return;
    }
    structured_control_flow::Block& frees = builder_.add_block(sequence_, debug_info_);
    for (const std::string& name : allocated_) {
        stdlib::add_free_node(builder_, frees, name, types::Pointer(element_), debug_info_);
    }
}

// The axes index the shape directly, so they must be non-negative and below the rank; a repeated
// axis just writes 1 again. Shape [4, 5, 6] with axes {1} gives [4, 1, 6], and the unchanged rank
// keeps axis numbers valid for broadcast_type.
types::Tensor kept_reduction_type(types::PrimitiveType element,
                                  const std::vector<symbolic::Expression>& shape,
                                  const std::vector<std::int64_t>& axes) {
    std::vector<symbolic::Expression> kept = shape;
    for (const std::int64_t axis : axes) {
        kept[static_cast<std::size_t>(axis)] = symbolic::one();
    }
    return types::Tensor(types::Scalar(element), kept);
}

// For shape [4, 5, 6] and axes {1}, a dense kept buffer has strides [6, 6, 1] and the view [6, 0,
// 1]: element (2, 3, 4) reads offset 2·6 + 3·0 + 4 = 16, as does every other middle index. Use the
// view only for reading, since many indices share one element.
types::Tensor broadcast_type(const types::Tensor& kept, const std::vector<symbolic::Expression>& shape,
                             const std::vector<std::int64_t>& axes) {
    std::vector<symbolic::Expression> strides = kept.strides();
    for (const std::int64_t axis : axes) {
        strides[static_cast<std::size_t>(axis)] = symbolic::zero();
    }
    return types::Tensor(kept.element_type(), shape, strides, symbolic::zero());
}

// The output doubles as the accumulator, so no temporary is needed, but it holds the plain sum
// until the division block has run.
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
    // If the input is the output container, one access node feeds both X and Y and slot 1 is not
    // requested.
    data_flow::AccessNode& result = expansion.add_scalar_input_access(sum_block, 0);
    data_flow::AccessNode& source =
        reads_output_container() ? result : expansion.add_scalar_input_access(sum_block, 1);
    builder.add_computational_memlet(sum_block, source, sum, "X", {}, input_type, debug_info());
    builder.add_computational_memlet(sum_block, result, sum, "Y", {}, output_type, debug_info());

    // The normalised axes with each dimension once: a repeated axis is summed once, so counted once.
    std::vector<std::int64_t> reduced = axes;
    // std::unique drops only neighbouring repeats, so equal axes have to arrive side by side. With
    // shape [4, 5, 6], axes {0, 2, 2} become {0, 2} and the count is 4·6 = 24; with no axes it
    // stays 1.
    reduced.erase(std::unique(reduced.begin(), reduced.end()), reduced.end());
    symbolic::Expression count = symbolic::one();
    for (const std::int64_t axis : reduced) {
        count = symbolic::mul(count, shape()[static_cast<std::size_t>(axis)]);
    }
    const std::string count_name = builder.find_new_name("_mean_count");
    builder.add_container(count_name, types::Scalar(types::PrimitiveType::Int64), false, false);
    // Extents can be symbolic, so the count is assigned when the lowered code runs, and it must be
    // set before the division block reads it.
    builder.add_assignments(sequence, {{symbolic::symbol(count_name), count}}, debug_info());

    structured_control_flow::Block& division = builder.add_block(sequence, debug_info());
    auto& divide = builder.add_library_node<DivNode>(
        division, debug_info(), output_shape, types::PrimitiveType::Void, data_flow::ImplementationType_NONE);
    // A and C share this access node, so each quotient overwrites its own sum.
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

namespace krel::math::tensor {

// Traced on the slice [1, 5]: the mean is 3, the deviations are -2 and 2, their squares 4 and 4,
// the mean of those 4, and the root 2.
bool StdNode::expand_inner(passes::LibNodeExpander::AccessNodeExpand& expansion,
                           structured_control_flow::Block&, const data_flow::Memlet* input,
                           const data_flow::Memlet* output,
                           const std::vector<symbolic::Expression>& output_shape,
                           const std::vector<std::int64_t>& axes) {
    const types::IType& input_type = input->base_type();
    const types::IType& output_type = output->base_type();
    const types::PrimitiveType element = output_type.primitive_type();
    structured_control_flow::Sequence& sequence = expansion.replace_with_sequence();
    builder::StructuredKRELBuilder& builder = expansion.builder();
    const DebugInfo& info = debug_info();

    TensorTemporaries temporaries(builder, sequence, element, info);
    // Only the shape of the kept type is used here; add builds its own tensor type from it. Both
    // temporaries are requested before mean_block is appended, which puts their allocation ahead
    // of every use.
    const TensorTemporaries::Temporary mean =
        temporaries.add("_std_mean_x", kept_reduction_type(element, shape(), axes).shape());
    const TensorTemporaries::Temporary squares = temporaries.add("_std_x2", shape());
    const types::Tensor mean_everywhere = broadcast_type(mean.type, shape(), axes);

    structured_control_flow::Block& mean_block = builder.add_block(sequence, info);
    // Dimensions are kept here whatever this node's own keepdims says, because the result must
    // have the rank of mean.type and of the view derived from it.
    auto& mean_node = builder.add_library_node<MeanNode>(mean_block, info, shape(), this->axes(), true);
    builder.add_computational_memlet(mean_block, expansion.add_scalar_input_access(mean_block, 1), mean_node,
                                     "X", {}, input_type, info);
    builder.add_computational_memlet(mean_block, builder.add_access(mean_block, mean.name, info), mean_node,
                                     "Y", {}, mean.type, info);

    structured_control_flow::Block& deviation_block = builder.add_block(sequence, info);
    auto& deviation = builder.add_library_node<SubNode>(
        deviation_block, info, shape(), types::PrimitiveType::Void, data_flow::ImplementationType_NONE);
    // This is the last read of the input. The output is first written in variance_block, so the
    // two may share a container as long as no later step goes back to the input.
    builder.add_computational_memlet(deviation_block, expansion.add_scalar_input_access(deviation_block, 1),
                                     deviation, "A", {}, input_type, info);
    builder.add_computational_memlet(deviation_block, builder.add_access(deviation_block, mean.name, info),
                                     deviation, "B", {}, mean_everywhere, info);
    builder.add_computational_memlet(deviation_block, builder.add_access(deviation_block, squares.name, info),
                                     deviation, "C", {}, squares.type, info);

    structured_control_flow::Block& square_block = builder.add_block(sequence, info);
    auto& square = builder.add_library_node<MulNode>(square_block, info, shape(), types::PrimitiveType::Void,
                                                     data_flow::ImplementationType_NONE);
    data_flow::AccessNode& squared = builder.add_access(square_block, squares.name, info);
    // Both factors and the product are the same buffer: each element is multiplied by itself and
    // replaced, which saves a third temporary.
    for (const char* connector : {"A", "B", "C"}) {
        builder.add_computational_memlet(square_block, squared, square, connector, {}, squares.type, info);
    }

    structured_control_flow::Block& variance_block = builder.add_block(sequence, info);
    // This node's own axes and keepdims apply again, so the result has the output's layout. Until
    // root_block runs, the output holds the variance.
    auto& variance =
        builder.add_library_node<MeanNode>(variance_block, info, shape(), this->axes(), keepdims());
    builder.add_computational_memlet(variance_block, builder.add_access(variance_block, squares.name, info),
                                     variance, "X", {}, squares.type, info);
    builder.add_computational_memlet(variance_block, expansion.add_scalar_input_access(variance_block, 0),
                                     variance, "Y", {}, output_type, info);

    structured_control_flow::Block& root_block = builder.add_block(sequence, info);
    auto& root = builder.add_library_node<SqrtNode>(
        root_block, info, output_shape, types::PrimitiveType::Void, data_flow::ImplementationType_NONE);
    data_flow::AccessNode& result = expansion.add_scalar_input_access(root_block, 0);
    builder.add_computational_memlet(root_block, result, root, "X", {}, output_type, info);
    builder.add_computational_memlet(root_block, result, root, "Y", {}, output_type, info);

    // The squares are last read in variance_block, so the frees must be appended after it.
    temporaries.free_all();
    return expansion.successfully_expanded();
}

}  // namespace krel::math::tensor
