/*
 * Supplies the per-element computation of the two-operand tensor nodes: each one picks an
 * operation from the element type and adds a single tasklet or C-math call to the given block. The
 * helpers then record in the caller's inputs which connector of that node takes each operand, and
 * return where the result comes out. The first operand's type decides for both, which fits
 * binary_result_type accepting only equal types.
 */
#include "krel/library_nodes/tensor/binary_ops.h"

#include "krel/ir/data_flow/tasklet.h"
#include "krel/library_nodes/cmath/cmath_node.h"

namespace krel::math::tensor {

namespace {

using data_flow::TaskletCode;
using ElementInput = ElementWiseDataflowTensorNode::ElementInput;
using ElementOutput = ElementWiseDataflowTensorNode::ElementOutput;

// Fills in the caller's inputs in place: operand 0 goes to the body's first input connector and
// operand 1 to its second. The order matters for subtraction, division and power. Fewer than two
// inputs make at() throw std::out_of_range; the result has the type of operand 0.
ElementOutput bind_binary_body(data_flow::CodeNode& body, std::vector<ElementInput>& inputs) {
    inputs.at(0).node = &body;
    inputs.at(0).index = 0;
    inputs.at(1).node = &body;
    inputs.at(1).index = 1;
    return ElementOutput{&body, 0, inputs[0].type};
}

// The connector names are listed in operand order, so index 0 set by the binding means "_in1" and
// index 1 means "_in2": for 7 - 2, "_in1" takes the 7.
ElementOutput binary_tasklet_body(builder::StructuredKRELBuilder& builder,
                                  structured_control_flow::Block& block, std::vector<ElementInput>& inputs,
                                  TaskletCode code) {
    auto& tasklet = builder.add_tasklet(block, code, "_out", {"_in1", "_in2"});
    return bind_binary_body(tasklet, inputs);
}

ElementOutput binary_cmath_body(builder::StructuredKRELBuilder& builder,
                                structured_control_flow::Block& block, std::vector<ElementInput>& inputs,
                                cmath::CMathFunction function, const DebugInfo& debug_info) {
    auto& call = builder.add_library_node<cmath::CMathNode>(block, debug_info, function, inputs.at(0).type);
    return bind_binary_body(call, inputs);
}

}  // namespace

// No promotion takes place: two equal floating types give that type, while a 32-bit and a 64-bit
// float give nullopt. With integers false, two equal integer types are refused as well. The size
// is tested first, so the indexing that follows stays within the vector.
std::optional<types::PrimitiveType> binary_result_type(const std::vector<types::PrimitiveType>& operand_types,
                                                       bool integers) {
    if (operand_types.size() != 2 || operand_types[0] != operand_types[1] ||
        operand_types[0] == types::PrimitiveType::Void || (!integers && is_integer_type(operand_types[0]))) {
        return std::nullopt;
    }
    return operand_types[0];
}

ElementWiseDataflowTensorNode::ElementOutput
AddNode::expand_operation_dataflow(builder::StructuredKRELBuilder& builder,
                                   structured_control_flow::Block& block, std::vector<ElementInput>& inputs,
                                   types::PrimitiveType) {
    // One integer code serves signed and unsigned alike, because two's complement addition yields
    // the same bits for both; the same holds for subtraction and multiplication below.
    return binary_tasklet_body(builder, block, inputs,
                               is_integer_type(inputs.at(0).type) ? TaskletCode::int_add
                                                                  : TaskletCode::fp_add);
}

ElementWiseDataflowTensorNode::ElementOutput
SubNode::expand_operation_dataflow(builder::StructuredKRELBuilder& builder,
                                   structured_control_flow::Block& block, std::vector<ElementInput>& inputs,
                                   types::PrimitiveType) {
    return binary_tasklet_body(builder, block, inputs,
                               is_integer_type(inputs.at(0).type) ? TaskletCode::int_sub
                                                                  : TaskletCode::fp_sub);
}

ElementWiseDataflowTensorNode::ElementOutput
MulNode::expand_operation_dataflow(builder::StructuredKRELBuilder& builder,
                                   structured_control_flow::Block& block, std::vector<ElementInput>& inputs,
                                   types::PrimitiveType) {
    return binary_tasklet_body(builder, block, inputs,
                               is_integer_type(inputs.at(0).type) ? TaskletCode::int_mul
                                                                  : TaskletCode::fp_mul);
}

ElementWiseDataflowTensorNode::ElementOutput
DivNode::expand_operation_dataflow(builder::StructuredKRELBuilder& builder,
                                   structured_control_flow::Block& block, std::vector<ElementInput>& inputs,
                                   types::PrimitiveType) {
    const types::PrimitiveType type = inputs.at(0).type;
    // Division does depend on the sign: the 8-bit pattern 0xF8 divided by 2 is -4 when signed (-8
    // / 2) and 124 when unsigned (248 / 2). The signed test has to come first, since the general
    // integer test would catch signed types too.
    const TaskletCode code = is_signed_integer_type(type) ? TaskletCode::int_sdiv
                             : is_integer_type(type)      ? TaskletCode::int_udiv
                                                          : TaskletCode::fp_div;
    return binary_tasklet_body(builder, block, inputs, code);
}

ElementWiseDataflowTensorNode::ElementOutput
PowNode::expand_operation_dataflow(builder::StructuredKRELBuilder& builder,
                                   structured_control_flow::Block& block, std::vector<ElementInput>& inputs,
                                   types::PrimitiveType) {
    // There is no integer branch here: whatever the element type, the body is a pow call created
    // with the first operand's type.
    return binary_cmath_body(builder, block, inputs, cmath::CMathFunction::pow, debug_info());
}

ElementWiseDataflowTensorNode::ElementOutput
MaximumNode::expand_operation_dataflow(builder::StructuredKRELBuilder& builder,
                                       structured_control_flow::Block& block,
                                       std::vector<ElementInput>& inputs, types::PrimitiveType) {
    const types::PrimitiveType type = inputs.at(0).type;
    if (is_integer_type(type)) {
        // The type is passed along because the larger value depends on signedness: of the 8-bit
        // patterns 0xFF and 0x01, the maximum is 0x01 when signed and 0xFF when unsigned.
        return binary_tasklet_body(builder, block, inputs, get_integer_minmax_tasklet(type, /*is_max=*/true));
    }
    // C's fmax returns the other operand when one is NaN, so the maximum of NaN and 2 is 2; a
    // comparison put in its place would have to keep that.
    return binary_cmath_body(builder, block, inputs, cmath::CMathFunction::fmax, debug_info());
}

ElementWiseDataflowTensorNode::ElementOutput
MinimumNode::expand_operation_dataflow(builder::StructuredKRELBuilder& builder,
                                       structured_control_flow::Block& block,
                                       std::vector<ElementInput>& inputs, types::PrimitiveType) {
    // Mirrors MaximumNode, with the flag turned to false and fmin for floating types, so a change
    // to how one of them chooses its body normally belongs in both.
    const types::PrimitiveType type = inputs.at(0).type;
    if (is_integer_type(type)) {
        return binary_tasklet_body(builder, block, inputs,
                                   get_integer_minmax_tasklet(type, /*is_max=*/false));
    }
    return binary_cmath_body(builder, block, inputs, cmath::CMathFunction::fmin, debug_info());
}

}  // namespace krel::math::tensor
