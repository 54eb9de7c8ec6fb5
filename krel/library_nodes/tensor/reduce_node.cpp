/*
 * Holds the checks and shape arithmetic that reductions share, used both by validation and by the
 * lowering. Axes are stored as given; normalized_axes turns them into the sorted, non-negative
 * form that reduced_shape needs, and the result is compared with the tensor behind Y. Y and X are
 * both inputs, found by connector name, and reduce_operands throws unless both are connected
 * tensors. A separate check keeps the result from overwriting elements of X that are still to be
 * read.
 */
#include "krel/library_nodes/tensor/reduce_node.h"

#include <algorithm>
#include <sstream>

#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/pointer_access_meta.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/types/tensor_layout.h"
#include "krel/library_nodes/tensor/tensor_overlap.h"

namespace krel::math::tensor {

namespace {

// Sets memlet as well as returning the tensor, so the caller gets the edge and its type from one
// lookup. The returned tensor belongs to the memlet and lives no longer than it does.
const types::Tensor* reduce_connector_tensor(const ReduceNode& node, const std::string& connector,
                                             const data_flow::Memlet*& memlet) {
    memlet = node.get_parent().in_edge_for_connector(node, connector);
    const std::string prefix = "On libNode #" + std::to_string(node.element_id()) + ": input " + connector;
    if (memlet == nullptr) {
        throw InvalidKRELException(prefix + " is not connected");
    }
    const auto* tensor = dynamic_cast<const types::Tensor*>(&memlet->base_type());
    if (tensor == nullptr) {
        throw InvalidKRELException(prefix + " must be a tensor, not " + memlet->base_type().print());
    }
    return tensor;
}

}  // namespace

ReduceNode::ReduceNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                       data_flow::DataFlowGraph& parent, const StringEnum& code,
                       const std::vector<symbolic::Expression>& shape, const std::vector<std::int64_t>& axes,
                       bool keepdims)
    : TensorNode(element_id, debug_info, vertex, parent, code, {}, {"Y", "X"},
                 data_flow::ImplementationType_NONE),
      shape_(shape), axes_(axes), keepdims_(keepdims) {}

// For rank 3, axes [-1, 0] become [0, 2]. An axis below -3 or above 2 throws, and with rank 0 any
// axis does. Duplicates stay: [1, -2] gives [1, 1], which the membership tests in reduced_shape
// and expand_inner treat as one axis.
std::vector<std::int64_t> ReduceNode::normalized_axes() const {
    const auto n = static_cast<std::int64_t>(shape_.size());
    std::vector<std::int64_t> axes;
    for (std::int64_t axis : axes_) {
        if (axis < 0) {
            axis += n;
        }
        if (axis < 0 || axis >= n) {
            throw InvalidKRELException(
                "Library Node: Axis value out of bounds. Axis: " + std::to_string(axis) +
                " Shape size: " + std::to_string(shape_.size()));
        }
        axes.push_back(axis);
    }
    std::sort(axes.begin(), axes.end());
    return axes;
}

// Shape [2, 3, 4] reduced over axis 1 gives [2, 4], or [2, 1, 4] with keepdims. The axes must be
// normalized: a negative one would match no dimension, and its extent would be kept.
std::vector<symbolic::Expression> ReduceNode::reduced_shape(const std::vector<std::int64_t>& axes) const {
    std::vector<symbolic::Expression> result;
    for (std::size_t d = 0; d < shape_.size(); ++d) {
        if (std::find(axes.begin(), axes.end(), static_cast<std::int64_t>(d)) == axes.end()) {
            result.push_back(shape_[d]);
        } else if (keepdims_) {
            result.push_back(symbolic::one());
        }
    }
    return result;
}

ReduceNode::ReduceOperands ReduceNode::reduce_operands() const {
    ReduceOperands operands;
    operands.output_type = reduce_connector_tensor(*this, input(0), operands.output);
    operands.input_type = reduce_connector_tensor(*this, input(1), operands.input);
    return operands;
}

// Compares container names rather than nodes, since two access nodes may stand for the same
// container. A missing edge, or a source that is not an access node, counts as not shared.
bool ReduceNode::reads_output_container() const {
    const data_flow::Memlet* output = get_parent().in_edge_for_connector(*this, input(0));
    const data_flow::Memlet* read = get_parent().in_edge_for_connector(*this, input(1));
    const auto* output_source =
        output == nullptr ? nullptr : dynamic_cast<const data_flow::AccessNode*>(&output->src());
    const auto* input_source =
        read == nullptr ? nullptr : dynamic_cast<const data_flow::AccessNode*>(&read->src());
    return output_source != nullptr && input_source != nullptr &&
           output_source->data() == input_source->data();
}

// Takes the output shape as an argument because expand needs the same list afterwards for its
// loops.
void ReduceNode::validate_reduction(const std::vector<symbolic::Expression>& output_shape) const {
    const types::PrimitiveType type = primitive_type(get_parent());
    if (!supports_integer_types() && is_integer_type(type)) {
        throw InvalidKRELException("TensorNode: This operation does not support integer types. Found type: " +
                                   std::string(types::primitive_type_to_string(type)));
    }
    const ReduceOperands operands = reduce_operands();
    validate_shape_matches(shape_, operands.input_type->layout(), "input");
    validate_shape_matches(output_shape, operands.output_type->layout(), "output");
}

// Sharing a container is allowed as long as the two views cannot overlap. It matters because the
// lowering fills all of Y with the identity before it reads X, which would wipe out any common
// element. Reductions that read X first are exempt.
void ReduceNode::check_result_apart_from_input() const {
    if (reads_input_before_writing() || !reads_output_container()) {
        return;
    }
    const ReduceOperands operands = reduce_operands();
    if (views_may_overlap(*operands.output_type, *operands.input_type)) {
        // The cast holds because reads_output_container has already found an access node at the
        // source of X.
        const auto& container = dynamic_cast<const data_flow::AccessNode&>(operands.input->src()).data();
        throw InvalidKRELException("On libNode #" + std::to_string(element_id()) + ": " + code().value() +
                                   " writes its result Y over its input X in the container " + container +
                                   ", before it has read X; reduce into another container");
    }
}

void ReduceNode::validate(const Function& function) const {
    TensorNode::validate(function);
    // normalized_axes throws on an axis out of range before any shape is compared.
    validate_reduction(reduced_shape(normalized_axes()));
    check_result_apart_from_input();
}

// The shape is the only symbolic member; axes and keepdims are plain values. A new symbolic member
// would have to be added to both replace overloads and to symbols().
void ReduceNode::replace(symbolic::Expression old_expression, symbolic::Expression new_expression) {
    for (symbolic::Expression& extent : shape_) {
        extent = symbolic::subs(extent, old_expression, new_expression);
    }
}

void ReduceNode::replace(const symbolic::ExpressionMap& replacements) {
    shape_ = symbolic::substitute(shape_, replacements);
}

symbolic::SymbolSet ReduceNode::symbols() const {
    symbolic::SymbolSet result;
    for (const symbolic::Expression& extent : shape_) {
        result.merge(symbolic::atoms(extent));
    }
    return result;
}

// Prints the axes as they were given, so -1 appears as -1 and not as the dimension it resolves to.
std::string ReduceNode::toStr() const {
    std::ostringstream text;
    text << code().value() << "(shape=";
    TensorLayout::emit_symbolic_list(text, shape_);
    text << ", axes=" << axes_ << ", keep=" << (keepdims_ ? 1 : 0) << ")";
    return text.str();
}

data_flow::PointerAccessMetaHandle ReduceNode::pointer_access_type(int input_index) const {
    // Full, because the initialising maps cover the whole output shape; the accumulation reads
    // back only what the node itself wrote, so earlier contents of Y do not matter.
    if (input_index == 0) {
        return data_flow::PointerAccessMeta::create_full_write_only(symbolic::__nullptr__(), true);
    }
    if (input_index == 1) {
        return data_flow::PointerAccessMeta::create_read_only(symbolic::__nullptr__(), true);
    }
    return data_flow::PointerAccessMetaHandle();
}

// An empty list prints as "[]".
std::ostream& operator<<(std::ostream& stream, const std::vector<std::int64_t>& values) {
    stream << "[";
    for (std::size_t k = 0; k < values.size(); ++k) {
        stream << (k == 0 ? "" : ", ") << values[k];
    }
    return stream << "]";
}

}  // namespace krel::math::tensor
