/*
 * Keeps an element-wise node's shape and fixed element type, checks the connected memlets against
 * them, and gives operations small helpers for building their scalar bodies. The input connectors
 * fall into three consecutive ranges: position 0 for the target, then the tensor operands up to
 * tensor_input_count(), then the scalar inputs. Validation and the pointer access answers both go
 * by these positions. expand runs the same three input checks before it builds the nest, so they
 * also guard the indexing done there. The replace overloads rewrite the shape that these checks
 * and the loop bounds read.
 */
#include "krel/library_nodes/tensor/elementwise_node.h"

#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/data_flow/pointer_access_meta.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/types/scalar.h"

namespace krel::math::tensor {

namespace {

// Ends right after the connector name, so each caller's text starts with its own space: "On
// libNode #7: input A" + " is not connected".
std::string elementwise_input_prefix(const ElementWiseDataflowTensorNode& node, std::size_t n) {
    return "On libNode #" + std::to_string(node.element_id()) + ": input " + node.input(n);
}

}  // namespace

ElementWiseDataflowTensorNode::ElementWiseDataflowTensorNode(
    std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
    data_flow::DataFlowGraph& parent, const StringEnum& code, const std::vector<symbolic::Expression>& shape,
    const std::string& target, const std::vector<std::string>& operands, types::PrimitiveType quantization,
    const StringEnum& implementation_type)
    : TensorNode(element_id, debug_info, vertex, parent, code, {}, build_input_conns(target, operands),
                 implementation_type),
      fixed_quantization_(quantization), shape_(shape) {}

// The order fixes the positions used everywhere else: target "C" with operands "A" and "B" gives
// C, A, B, so input(0) is the target and input(1) is "A".
std::vector<std::string>
ElementWiseDataflowTensorNode::build_input_conns(const std::string& target,
                                                 const std::vector<std::string>& operands) {
    std::vector<std::string> connectors{target};
    connectors.insert(connectors.end(), operands.begin(), operands.end());
    return connectors;
}

// Skipping one connector stays within range even for a node without operands, since
// build_input_conns always puts the target first.
std::vector<std::string> ElementWiseDataflowTensorNode::operand_names() const {
    return {inputs().begin() + 1, inputs().end()};
}

// With a fixed type the graph is not consulted at all.
types::PrimitiveType
ElementWiseDataflowTensorNode::quantization(const data_flow::DataFlowGraph& graph) const {
    return fixed_quantization_ != types::PrimitiveType::Void ? fixed_quantization_ : primitive_type(graph);
}

// Looks up the memlets' type even when a type is fixed, unlike quantization. With UInt64 memlets,
// a fixed Void or UInt64 gives UInt64, and any other fixed type gives an empty result.
std::optional<types::PrimitiveType>
ElementWiseDataflowTensorNode::uniform_quantization(const data_flow::DataFlowGraph& graph) const {
    const types::PrimitiveType common = primitive_type(graph);
    if (fixed_quantization_ == types::PrimitiveType::Void || fixed_quantization_ == common) {
        return common;
    }
    return std::nullopt;
}

void ElementWiseDataflowTensorNode::validate(const Function& function) const {
    TensorNode::validate(function);
    const data_flow::DataFlowGraph& graph = get_parent();
    validate_target_tensor(graph);
    validate_all_input_tensors(graph);
    validate_non_tensor_inputs(graph);
}

// A target of no dimensions gets no exemption from the shape check, unlike an operand, because
// create_output writes with one index per extent of shape_.
void ElementWiseDataflowTensorNode::validate_target_tensor(const data_flow::DataFlowGraph& graph) const {
    const data_flow::Memlet* memlet = graph.in_edge_for_connector(*this, input(0));
    if (memlet == nullptr) {
        throw InvalidKRELException(elementwise_input_prefix(*this, 0) + " is not connected");
    }
    const auto* tensor = dynamic_cast<const types::Tensor*>(&memlet->base_type());
    if (tensor == nullptr) {
        throw InvalidKRELException(elementwise_input_prefix(*this, 0) + " must be a tensor, not " +
                                   memlet->base_type().print());
    }
    validate_shape_matches(shape_, tensor->layout(), "output tensor");
}

void ElementWiseDataflowTensorNode::validate_all_input_tensors(const data_flow::DataFlowGraph& graph) const {
    // Starts past the target, which the count includes: for inputs C, A, B, s and a count of 3,
    // positions 1 and 2 are checked here and 3 is left to validate_non_tensor_inputs.
    for (int n = 1; n < tensor_input_count(); ++n) {
        const auto position = static_cast<std::size_t>(n);
        const data_flow::Memlet* memlet = graph.in_edge_for_connector(*this, input(position));
        if (memlet == nullptr) {
            throw InvalidKRELException(elementwise_input_prefix(*this, position) + " is not connected");
        }
        const types::IType& type = memlet->base_type();
        // A scalar is read without a subset for every element, so it has no extents to compare.
        if (type.type_id() == types::TypeID::Scalar) {
            continue;
        }
        const auto* tensor = dynamic_cast<const types::Tensor*>(&type);
        // Only a tensor describes how its elements lie: an array, a pointer or a structure has no layout
        // to read the operand through.
        if (tensor == nullptr) {
            throw InvalidKRELException(elementwise_input_prefix(*this, position) +
                                       " must be a tensor or a scalar, not " + type.print());
        }
        // create_input gives a tensor of no dimensions no indices, so it may stand beside any
        // shape.
        if (!tensor->is_scalar()) {
            validate_shape_matches(shape_, tensor->layout(), "input " + input(position));
        }
    }
}

void ElementWiseDataflowTensorNode::validate_non_tensor_inputs(const data_flow::DataFlowGraph& graph) const {
    // With the default tensor_input_count() this range is empty and nothing is checked.
    for (std::size_t n = static_cast<std::size_t>(tensor_input_count()); n < inputs().size(); ++n) {
        const data_flow::Memlet* memlet = graph.in_edge_for_connector(*this, input(n));
        // Being optional excuses an input only from being connected; once connected, it must be
        // scalar too.
        if (memlet != nullptr && memlet->base_type().type_id() != types::TypeID::Scalar) {
            throw InvalidKRELException(elementwise_input_prefix(*this, n) + " is not scalar");
        }
        if (memlet == nullptr && static_cast<int>(n) < mandatory_input_count()) {
            throw InvalidKRELException(elementwise_input_prefix(*this, n) + " is not connected");
        }
    }
}

void ElementWiseDataflowTensorNode::replace(symbolic::Expression old_expression,
                                            symbolic::Expression new_expression) {
    for (symbolic::Expression& extent : shape_) {
        extent = symbolic::subs(extent, old_expression, new_expression);
    }
}

void ElementWiseDataflowTensorNode::replace(const symbolic::ExpressionMap& replacements) {
    // Substituting pair by pair would feed one result into the next: for the shape N, M and the
    // swap of N and M, that would end in N, N instead of M, N.
    shape_ = symbolic::substitute(shape_, replacements);
}

// A symbol used in several extents appears once, and an empty shape gives an empty set.
symbolic::SymbolSet ElementWiseDataflowTensorNode::symbols() const {
    symbolic::SymbolSet result;
    for (const symbolic::Expression& extent : shape_) {
        result.merge(symbolic::atoms(extent));
    }
    return result;
}

// Decides by position alone, so a tensor operand position that is fed by a scalar still answers
// read-only.
data_flow::PointerAccessMetaHandle ElementWiseDataflowTensorNode::pointer_access_type(int input_index) const {
    if (input_index == 0) {
        return data_flow::PointerAccessMeta::create_full_write_only(symbolic::__nullptr__(), true);
    }
    if (input_index < tensor_input_count()) {
        return data_flow::PointerAccessMeta::create_read_only(symbolic::__nullptr__(), true);
    }
    return data_flow::PointerAccessMetaHandle();
}

data_flow::AccessNode& ElementWiseDataflowTensorNode::create_tmp_access_node(
    builder::StructuredKRELBuilder& builder, structured_control_flow::Block& block, const std::string& name,
    const types::IType& type) const {
    // The container and its access node must both use the fresh name; with the requested one, two
    // temporaries of the same name in a body would collide.
    const std::string fresh = builder.find_new_name(name);
    builder.add_container(fresh, type);
    return builder.add_access(block, fresh);
}

// The producer needs at least one output, as its first is the one stored. The returned node can
// then be passed to feed_element as the source for a later step of the body.
data_flow::AccessNode& ElementWiseDataflowTensorNode::store_in_tmp(builder::StructuredKRELBuilder& builder,
                                                                   structured_control_flow::Block& block,
                                                                   data_flow::CodeNode& producer,
                                                                   const std::string& name,
                                                                   types::PrimitiveType type,
                                                                   const DebugInfo& debug_info) const {
    const types::Scalar element(type);
    data_flow::AccessNode& tmp = create_tmp_access_node(builder, block, name, element);
    builder.add_computational_memlet(block, producer, producer.output(0), tmp, {}, element, debug_info);
    return tmp;
}

// Records from `count` on keep their null node, which create_input takes as not read: with three
// records and a count of 2, inputs 0 and 1 are bound and the third gets no memlet.
void ElementWiseDataflowTensorNode::bind_operands(data_flow::CodeNode& consumer,
                                                  std::vector<ElementInput>& inputs, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) {
        // The checked access throws std::out_of_range when count exceeds the records, which also
        // covers the unchecked access below.
        inputs.at(k).node = &consumer;
        inputs[k].index = static_cast<int>(k);
    }
}

void ElementWiseDataflowTensorNode::feed_element(builder::StructuredKRELBuilder& builder,
                                                 structured_control_flow::Block& block,
                                                 data_flow::AccessNode& source, data_flow::CodeNode& consumer,
                                                 std::size_t input_index, types::PrimitiveType type,
                                                 const DebugInfo& debug_info) {
    builder.add_computational_memlet(block, source, consumer, consumer.input(input_index), {},
                                     types::Scalar(type), debug_info);
}

std::string shape_text(const std::vector<symbolic::Expression>& shape) {
    std::string text;
    for (const symbolic::Expression& extent : shape) {
        // The separator depends on the text so far, so none leads: N gives "N", then 4 gives "N,
        // 4". An empty shape gives an empty text.
        text += (text.empty() ? "" : ", ") + extent->__str__();
    }
    return text;
}

}  // namespace krel::math::tensor
