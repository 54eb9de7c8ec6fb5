/*
 * Builds the scalar steps that compute one element of each unary operation, and decides which
 * operand types they accept. A lowering hook adds its tasklets, C-math calls and constants to the
 * block it is given, records in the first input which node and input index take the operand, and
 * returns the node, output index and type of the result. Operations of several steps hand values
 * on through temporaries in the same block. Four activations have no steps here: both of their
 * hooks throw.
 */
#include "krel/library_nodes/tensor/unary_ops.h"

#include <string>

#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/traced_exception.h"
#include "krel/ir/types/scalar.h"
#include "krel/library_nodes/cmath/cmath_node.h"

namespace krel::math::tensor {

namespace {

using data_flow::TaskletCode;
using ElementInput = ElementWiseDataflowTensorNode::ElementInput;
using ElementOutput = ElementWiseDataflowTensorNode::ElementOutput;

// The data operand feeds the body's first input; the body's result is of the operand's type.
ElementOutput bind_unary_body(data_flow::CodeNode& body, std::vector<ElementInput>& inputs) {
    // The caller's entry is changed in place; that is how it learns where the operand has to be
    // connected. An empty list throws at this line, so the plain index below is in range.
    inputs.at(0).node = &body;
    inputs.at(0).index = 0;
    return ElementOutput{&body, 0, inputs[0].type};
}

// Binds input 0 of the call only. A function of two arguments needs its input 1 fed by the caller,
// as the rectifier does with its zero for fmax.
ElementOutput unary_cmath_body(builder::StructuredKRELBuilder& builder, structured_control_flow::Block& block,
                               std::vector<ElementInput>& inputs, cmath::CMathFunction function,
                               const DebugInfo& debug_info) {
    auto& call = builder.add_library_node<cmath::CMathNode>(block, debug_info, function, inputs.at(0).type);
    return bind_unary_body(call, inputs);
}

}  // namespace

// Looks at the first operand alone; further ones such as "alpha" have no say. With {Int64} the
// answer is empty when `integers` is false and Int64 when it is true.
std::optional<types::PrimitiveType> unary_result_type(const std::vector<types::PrimitiveType>& operand_types,
                                                      bool integers) {
    // The empty test has to come first, since the other two read element 0.
    if (operand_types.empty() || operand_types[0] == types::PrimitiveType::Void ||
        (!integers && is_integer_type(operand_types[0]))) {
        return std::nullopt;
    }
    return operand_types[0];
}

// The result has the operand's type, so the result type passed in is not used.
ElementWiseDataflowTensorNode::ElementOutput
AbsNode::expand_operation_dataflow(builder::StructuredKRELBuilder& builder,
                                   structured_control_flow::Block& block, std::vector<ElementInput>& inputs,
                                   types::PrimitiveType) {
    // Integers stay out of the floating call: a double cannot hold every 64-bit integer exactly,
    // so large values could change on the way through fabs.
    if (is_integer_type(inputs.at(0).type)) {
        auto& tasklet = builder.add_tasklet(block, TaskletCode::int_abs, "_out", {"_in"});
        return bind_unary_body(tasklet, inputs);
    }
    return unary_cmath_body(builder, block, inputs, cmath::CMathFunction::fabs, debug_info());
}

// A single call both takes the operand and gives the result, so no temporary is needed; the square
// root and the hyperbolic tangent below work the same way.
ElementWiseDataflowTensorNode::ElementOutput
ExpNode::expand_operation_dataflow(builder::StructuredKRELBuilder& builder,
                                   structured_control_flow::Block& block, std::vector<ElementInput>& inputs,
                                   types::PrimitiveType) {
    return unary_cmath_body(builder, block, inputs, cmath::CMathFunction::exp, debug_info());
}

ElementWiseDataflowTensorNode::ElementOutput
SqrtNode::expand_operation_dataflow(builder::StructuredKRELBuilder& builder,
                                    structured_control_flow::Block& block, std::vector<ElementInput>& inputs,
                                    types::PrimitiveType) {
    return unary_cmath_body(builder, block, inputs, cmath::CMathFunction::sqrt, debug_info());
}

ElementWiseDataflowTensorNode::ElementOutput
TanhNode::expand_operation_dataflow(builder::StructuredKRELBuilder& builder,
                                    structured_control_flow::Block& block, std::vector<ElementInput>& inputs,
                                    types::PrimitiveType) {
    return unary_cmath_body(builder, block, inputs, cmath::CMathFunction::tanh, debug_info());
}

// Computes in two steps: for x = 4 the call gives 2 and the division 1.0 / 2 = 0.5. No guard for
// zero is added, so the division then has a zero divisor.
ElementWiseDataflowTensorNode::ElementOutput
RsqrtNode::expand_operation_dataflow(builder::StructuredKRELBuilder& builder,
                                     structured_control_flow::Block& block, std::vector<ElementInput>& inputs,
                                     types::PrimitiveType) {
    const types::PrimitiveType t = inputs.at(0).type;
    auto& root =
        builder.add_library_node<cmath::CMathNode>(block, block.debug_info(), cmath::CMathFunction::sqrt, t);
    // The operand enters at the square root, the first node of the chain, while the returned
    // output is the division, the last one.
    inputs[0].node = &root;
    inputs[0].index = 0;
    data_flow::AccessNode& tmp = store_in_tmp(builder, block, root, "tmp_rsqrt_sqrt_", t, DebugInfo());
    data_flow::AccessNode& one = builder.add_constant(block, "1.0", types::Scalar(t));
    auto& quotient = builder.add_tasklet(block, TaskletCode::fp_div, "_out", {"_in1", "_in2"});
    // Index 0 is the dividend and index 1 the divisor. Exchanged, the two would give sqrt(x) /
    // 1.0, the plain square root.
    feed_element(builder, block, one, quotient, 0, t, DebugInfo());
    feed_element(builder, block, tmp, quotient, 1, t, DebugInfo());
    return ElementOutput{&quotient, 0, t};
}

// Chains negation, exponential, sum and quotient, with a temporary after each of the first three.
// For x = 0 the values are 0, 1, 1 + 1 = 2 and 1 / 2 = 0.5.
ElementWiseDataflowTensorNode::ElementOutput
SigmoidNode::expand_operation_dataflow(builder::StructuredKRELBuilder& builder,
                                       structured_control_flow::Block& block,
                                       std::vector<ElementInput>& inputs, types::PrimitiveType) {
    const types::PrimitiveType t = inputs.at(0).type;
    const DebugInfo none;
    auto& negation = builder.add_tasklet(block, TaskletCode::fp_neg, "_out", {"_in"});
    inputs[0].node = &negation;
    inputs[0].index = 0;
    data_flow::AccessNode& negated = store_in_tmp(builder, block, negation, "tmp_sgmd_ng_", t, none);
    auto& exponential =
        builder.add_library_node<cmath::CMathNode>(block, block.debug_info(), cmath::CMathFunction::exp, t);
    feed_element(builder, block, negated, exponential, 0, t, none);
    data_flow::AccessNode& power = store_in_tmp(builder, block, exponential, "tmp_sgmd_exp_", t, none);
    // One constant node serves twice, as a summand and later as the dividend.
    data_flow::AccessNode& one = builder.add_constant(block, "1.0", types::Scalar(t));
    auto& sum = builder.add_tasklet(block, TaskletCode::fp_add, "_out", {"_in1", "_in2"});
    feed_element(builder, block, one, sum, 0, t, none);
    feed_element(builder, block, power, sum, 1, t, none);
    data_flow::AccessNode& denominator = store_in_tmp(builder, block, sum, "tmp_sgmd_add_", t, none);
    auto& quotient = builder.add_tasklet(block, TaskletCode::fp_div, "_out", {"_in1", "_in2"});
    // The constant must be input 0 here; the sum would not mind the order, the quotient does.
    feed_element(builder, block, one, quotient, 0, t, none);
    feed_element(builder, block, denominator, quotient, 1, t, none);
    return ElementOutput{&quotient, 0, t};
}

// An element of -3 becomes fmax(-3, 0.0) = 0 and one of 2 stays 2. C's fmax prefers a number to a
// NaN, so a NaN element comes out as 0.
ElementWiseDataflowTensorNode::ElementOutput
ReLUNode::expand_operation_dataflow(builder::StructuredKRELBuilder& builder,
                                    structured_control_flow::Block& block, std::vector<ElementInput>& inputs,
                                    types::PrimitiveType) {
    const types::PrimitiveType t = inputs.at(0).type;
    data_flow::AccessNode& zero = builder.add_constant(block, "0.0", types::Scalar(t));
    ElementOutput output = unary_cmath_body(builder, block, inputs, cmath::CMathFunction::fmax, debug_info());
    // The helper has bound only input 0 of the call. The returned output refers to that same call,
    // which is how the zero reaches its input 1.
    feed_element(builder, block, zero, *output.node, 1, t, DebugInfo());
    return output;
}

// The inherited validate is not called, so a check added there does not reach this node unless it
// is added here too.
void LogicalNotNode::validate(const Function&) const {
    const data_flow::DataFlowGraph& graph = get_parent();
    validate_target_tensor(graph);
    validate_all_input_tensors(graph);
    validate_non_tensor_inputs(graph);
}

// An empty operand list gives an empty answer, while an unsupported type throws. The target type
// passed in is ignored.
std::optional<types::PrimitiveType>
LogicalNotNode::expand_operation_result_type(const std::vector<types::PrimitiveType>& operand_types,
                                             types::PrimitiveType) const {
    if (operand_types.empty()) {
        return std::nullopt;
    }
    if (!is_integer_type(operand_types[0]) && !is_floating_type(operand_types[0])) {
        throw InvalidKRELException(
            "LogicalNotNode: Unsupported expected type for expand_operation_dataflow: " +
            std::string(types::primitive_type_to_string(operand_types[0])));
    }
    return types::PrimitiveType::Bool;
}

ElementWiseDataflowTensorNode::ElementOutput LogicalNotNode::expand_operation_dataflow(
    builder::StructuredKRELBuilder& builder, structured_control_flow::Block& block,
    std::vector<ElementInput>& inputs, types::PrimitiveType result_type) {
    const types::PrimitiveType t = inputs.at(0).type;
    const std::vector<types::PrimitiveType> operand_types{t};
    // Called for its exception alone; the answer is dropped. An unsupported operand type thus
    // fails before the constant or the tasklet is added to the block.
    expand_operation_result_type(operand_types, result_type);
    // A floating literal needs its point: "0" is an integer literal only.
    const bool integer = is_integer_type(t);
    data_flow::AccessNode& zero =
        builder.add_constant(block, integer ? "0" : "0.0", types::Scalar(t), debug_info());
    // An element of 0 gives true and one of 7 false. The floating comparison is an ordered one, so
    // a NaN is not equal to zero and gives false.
    auto& comparison = builder.add_tasklet(block, integer ? TaskletCode::int_eq : TaskletCode::fp_oeq, "_out",
                                           {"_in0", "_in1"}, debug_info());
    feed_element(builder, block, zero, comparison, 1, t, debug_info());
    // The operand takes input 0, which the zero fed to input 1 has left free.
    inputs[0].node = &comparison;
    inputs[0].index = 0;
    return ElementOutput{&comparison, 0, types::PrimitiveType::Bool};
}

// Overrides the shared answer, which for a floating operand would return its type and let the
// expansion go on.
std::optional<types::PrimitiveType>
EluNode::expand_operation_result_type(const std::vector<types::PrimitiveType>&, types::PrimitiveType) const {
    krel::fail("Elu: untested expand");
}

// Throws as well, so a direct call that skips the result type cannot leave a half-built body; the
// block is not touched.
ElementWiseDataflowTensorNode::ElementOutput
EluNode::expand_operation_dataflow(builder::StructuredKRELBuilder&, structured_control_flow::Block&,
                                   std::vector<ElementInput>&, types::PrimitiveType) {
    krel::fail("Elu: untested expand");
}

std::optional<types::PrimitiveType>
ErfNode::expand_operation_result_type(const std::vector<types::PrimitiveType>&, types::PrimitiveType) const {
    krel::fail("Erf: untested expand");
}

ElementWiseDataflowTensorNode::ElementOutput
ErfNode::expand_operation_dataflow(builder::StructuredKRELBuilder&, structured_control_flow::Block&,
                                   std::vector<ElementInput>&, types::PrimitiveType) {
    krel::fail("Erf: untested expand");
}

// The message says "Hardsigmoid", not the class name, whereas the leaky ReLU message carries its
// class name in full. Code that matches these texts depends on the difference.
std::optional<types::PrimitiveType>
HardSigmoidNode::expand_operation_result_type(const std::vector<types::PrimitiveType>&,
                                              types::PrimitiveType) const {
    krel::fail("Hardsigmoid: untested expand");
}

ElementWiseDataflowTensorNode::ElementOutput
HardSigmoidNode::expand_operation_dataflow(builder::StructuredKRELBuilder&, structured_control_flow::Block&,
                                           std::vector<ElementInput>&, types::PrimitiveType) {
    krel::fail("Hardsigmoid: untested expand");
}

std::optional<types::PrimitiveType>
LeakyReLUNode::expand_operation_result_type(const std::vector<types::PrimitiveType>&,
                                            types::PrimitiveType) const {
    krel::fail("LeakyReLUNode: untested expand");
}

ElementWiseDataflowTensorNode::ElementOutput
LeakyReLUNode::expand_operation_dataflow(builder::StructuredKRELBuilder&, structured_control_flow::Block&,
                                         std::vector<ElementInput>&, types::PrimitiveType) {
    krel::fail("LeakyReLUNode: untested expand");
}

}  // namespace krel::math::tensor
