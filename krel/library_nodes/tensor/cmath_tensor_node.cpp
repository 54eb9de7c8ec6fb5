/*
 * Applies one C math function to tensors element by element, supplying the checks, the result type
 * and the body for one element on top of the element-wise base class. validate compares the
 * connectors with the function's arity, and both expansion hooks test the same arity before they
 * index their operands. expand_operation_result_type decides which operand types are accepted and
 * what type the result has. expand_operation_dataflow takes such a type as given and puts a
 * CMathNode into the block.
 */
#include "krel/library_nodes/tensor/cmath_tensor_node.h"

#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/exceptions.h"
#include "krel/library_nodes/cmath/cmath_node.h"

namespace krel::math::tensor {

CMathTensorNode::CMathTensorNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                                 data_flow::DataFlowGraph& parent, cmath::CMathFunction function,
                                 const std::string& target, const std::vector<std::string>& operands,
                                 const std::vector<symbolic::Expression>& shape,
                                 types::PrimitiveType quantization, const StringEnum& implementation_type)
    : ElementWiseDataflowTensorNode(element_id, debug_info, vertex, parent, LibraryNodeType_CMath, shape,
                                    target, operands, quantization, implementation_type),
      function_(function) {}

void CMathTensorNode::validate(const Function&) const {
    const data_flow::DataFlowGraph& graph = get_parent();
    validate_target_tensor(graph);
    validate_all_input_tensors(graph);
    const std::size_t arity = cmath::cmath_function_arity(function_);
    // The target is one of the inputs and is taken off first: a two-argument function needs three
    // connectors, 3 - 1 = 2.
    const std::size_t operands = inputs().size() - 1;
    if (operands != arity) {
        throw InvalidKRELException(std::string("CMathTensorNode (Code: ") +
                                   cmath::cmath_function_to_string(function_) +
                                   "): Invalid number of inputs. Expected " + std::to_string(arity) +
                                   ", got " + std::to_string(operands));
    }
    if (const std::string refusal = cmath::cmath_pointer_argument_refusal("CMathTensorNode", function_);
        !refusal.empty()) {
        throw InvalidKRELException(refusal);
    }
}

std::unique_ptr<data_flow::DataFlowNode> CMathTensorNode::clone(std::size_t element_id, graph::Vertex vertex,
                                                                data_flow::DataFlowGraph& parent) const {
    // input(0) is the target and operand_names() are the arguments, so the copy gets its
    // connectors in the same order.
    return std::make_unique<CMathTensorNode>(element_id, debug_info(), vertex, parent, function_, input(0),
                                             operand_names(), shape(), fixed_quantization(),
                                             implementation_type());
}

std::string CMathTensorNode::toStr() const {
    // Without a memlet on the target there is no element type to choose the intrinsic name by,
    // hence the null test before base_type().
    const data_flow::Memlet* target = get_parent().in_edge_for_connector(*this, input(0));
    const std::string name =
        target == nullptr ? std::string(cmath::cmath_function_to_string(function_))
                          : cmath::get_cmath_intrinsic_name(function_, target->base_type().primitive_type());
    return code().value() + "(" + name + ")";
}

// The same predicate picks the integer result in expand_operation_result_type, so the two answers
// agree.
bool CMathTensorNode::supports_integer_types() const {
    return cmath::cmath_function_returns_integer(function_);
}

std::optional<types::PrimitiveType>
CMathTensorNode::expand_operation_result_type(const std::vector<types::PrimitiveType>& operand_types,
                                              types::PrimitiveType target_type) const {
    // This test comes before operand_types[0] is read. A wrong count gives an empty result, while
    // wrong types further down throw.
    if (operand_types.size() != cmath::cmath_function_arity(function_)) {
        return std::nullopt;
    }
    if (const std::string refusal = cmath::cmath_pointer_argument_refusal("CMathTensorNode", function_);
        !refusal.empty()) {
        throw InvalidKRELException(refusal);
    }
    // The call is of the first operand's type and takes every argument of that type.
    const types::PrimitiveType type = operand_types[0];
    const std::string prefix = "On libNode #" + std::to_string(element_id()) + ": " +
                               cmath::cmath_function_to_string(function_) + " takes ";
    // Testing the first operand is enough, since the loop below requires the others to equal it.
    if (!is_floating_type(type)) {
        throw InvalidKRELException(prefix + "floating-point operands, not " +
                                   types::primitive_type_to_string(type));
    }
    for (const types::PrimitiveType operand : operand_types) {
        if (operand != type) {
            throw InvalidKRELException(prefix + "operands of one type, got " +
                                       types::primitive_type_to_string(type) + " and " +
                                       types::primitive_type_to_string(operand));
        }
    }
    // With lround, a 32-bit integer target keeps its own type, and a floating target gives Int64.
    if (cmath::cmath_function_returns_integer(function_)) {
        // The C result is a long or long long, which the assignment converts to the target's integer type.
        return is_integer_type(target_type) ? target_type : types::PrimitiveType::Int64;
    }
    return type;
}

ElementWiseDataflowTensorNode::ElementOutput CMathTensorNode::expand_operation_dataflow(
    builder::StructuredKRELBuilder& builder, structured_control_flow::Block& block,
    std::vector<ElementInput>& inputs, types::PrimitiveType result_type) {
    const std::size_t arity = cmath::cmath_function_arity(function_);
    // Too few operands end here with a null node and output index -1, before inputs[0] is read and
    // before the block is changed.
    if (inputs.size() < arity) {
        return ElementOutput{nullptr, -1, result_type};
    }
    // The call is typed by its first operand, not by result_type: for lround the operand is
    // floating and result_type is an integer.
    auto& call = builder.add_library_node<cmath::CMathNode>(block, debug_info(), function_, inputs[0].type);
    bind_operands(call, inputs, arity);
    return ElementOutput{&call, 0, result_type};
}

}  // namespace krel::math::tensor
