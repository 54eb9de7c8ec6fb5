/*
 * Builds the arithmetic for one element of a GELU tensor node inside a block supplied by the
 * caller. expand_operation_dataflow picks one of two formulations, and each wraps the builder,
 * block and element type in a GeluBody. The operand copy has to come first, because it redirects
 * the caller's input entry to a new tasklet and yields the temporary that the formula reads.
 * Further temporaries are then chained, and the last multiplication is handed back without a
 * store. Operand types that are not floating are turned down in expand_operation_result_type.
 */
#include "krel/library_nodes/tensor/gelu_node.h"

#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/types/scalar.h"
#include "krel/library_nodes/cmath/cmath_node.h"

namespace krel::math::tensor {

namespace {

using data_flow::TaskletCode;

// Builds one formulation: every node, constant and memlet carries the GELU node's debug information.
struct GeluBody {
    // Borrowed references: a GeluBody lives on the stack of one expansion call and must not
    // outlive it.
    const ElementWiseDataflowTensorNode& node;
    builder::StructuredKRELBuilder& builder;
    structured_control_flow::Block& block;
    // Constants, temporaries and math calls all take this one type, which both formulations read
    // from the first input.
    types::PrimitiveType type;

    // The literal stays decimal text up to the builder, so no C++ floating-point value rounds it
    // on the way.
    data_flow::AccessNode& constant(const char* literal) const {
        return builder.add_constant(block, literal, types::Scalar(type), node.debug_info());
    }
    // A fresh temporary from `name` that a two-input tasklet computes from the two sources.
    data_flow::AccessNode& tasklet(TaskletCode code, data_flow::AccessNode& first,
                                   data_flow::AccessNode& second, const std::string& name) const {
        auto& computation = builder.add_tasklet(block, code, "_out", {"_in1", "_in2"}, node.debug_info());
        // Both sources may be the same access node, as for x * x: each still gets a connection of
        // its own, to input 0 and input 1.
        node.feed_element(builder, block, first, computation, 0, type, node.debug_info());
        node.feed_element(builder, block, second, computation, 1, type, node.debug_info());
        return node.store_in_tmp(builder, block, computation, name, type, node.debug_info());
    }
    // A fresh temporary from `name` that a one-argument C-math call computes.
    data_flow::AccessNode& call(cmath::CMathFunction function, data_flow::AccessNode& argument,
                                const std::string& name) const {
        // Only input 0 is fed, so the function must take a single argument, as erf and tanh do.
        auto& computation =
            builder.add_library_node<cmath::CMathNode>(block, node.debug_info(), function, type);
        node.feed_element(builder, block, argument, computation, 0, type, node.debug_info());
        return node.store_in_tmp(builder, block, computation, name, type, node.debug_info());
    }
    // The copy of the operand every later step reads.
    data_flow::AccessNode& operand(std::vector<ElementWiseDataflowTensorNode::ElementInput>& inputs) const {
        // Changes the caller's list: the consumer of the X element becomes input 0 of this assign
        // tasklet. The formula can then read x several times from the temporary while the element
        // itself is connected once.
        auto& copy = builder.add_tasklet(block, TaskletCode::assign, "_out", {"_in"}, node.debug_info());
        inputs.at(0).node = &copy;
        inputs.at(0).index = 0;
        return node.store_in_tmp(builder, block, copy, "tmp_gelu_x_", type, node.debug_info());
    }
    // The last multiplication, which the lowering stores into the target element.
    ElementWiseDataflowTensorNode::ElementOutput result(data_flow::AccessNode& first,
                                                        data_flow::AccessNode& second) const {
        // Left without a store on purpose: the returned triple names the tasklet, its output 0 and
        // the value type. A temporary here would only add a second copy.
        auto& product =
            builder.add_tasklet(block, TaskletCode::fp_mul, "_out", {"_in1", "_in2"}, node.debug_info());
        node.feed_element(builder, block, first, product, 0, type, node.debug_info());
        node.feed_element(builder, block, second, product, 1, type, node.debug_info());
        return {&product, 0, type};
    }
};

}  // namespace

GELUNode::GELUNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                   data_flow::DataFlowGraph& parent, const std::vector<symbolic::Expression>& shape,
                   bool tanh_approx, types::PrimitiveType quantization, const StringEnum& implementation_type)
    : ElementWiseDataflowTensorNode(element_id, debug_info, vertex, parent, LibraryNodeType_GELU, shape, "Y",
                                    {"X"}, quantization, implementation_type),
      tanh_approx_(tanh_approx) {}

std::unique_ptr<data_flow::DataFlowNode> GELUNode::clone(std::size_t element_id, graph::Vertex vertex,
                                                         data_flow::DataFlowGraph& parent) const {
    // tanh_approx_ is the one field this class adds to its base, so it has to be handed on here or
    // the copy could expand to the other formula.
    return std::make_unique<GELUNode>(element_id, debug_info(), vertex, parent, shape(), tanh_approx_,
                                      fixed_quantization(), implementation_type());
}

std::string GELUNode::toStr() const {
    return "GELU(shape: [" + shape_text(shape()) + "], tanh_approx: " + (tanh_approx_ ? "1" : "0") +
           ", quant: " + types::primitive_type_to_string(fixed_quantization()) + ")";
}

std::optional<types::PrimitiveType>
GELUNode::expand_operation_result_type(const std::vector<types::PrimitiveType>& operand_types,
                                       types::PrimitiveType) const {
    // Only the first operand decides, and the proposed target type is ignored. An Int64 operand
    // gives no result type, while a floating one is returned unchanged.
    if (operand_types.empty() || !is_floating_type(operand_types[0])) {
        return std::nullopt;
    }
    return operand_types[0];
}

ElementWiseDataflowTensorNode::ElementOutput
GELUNode::expand_operation_dataflow(builder::StructuredKRELBuilder& builder,
                                    structured_control_flow::Block& block, std::vector<ElementInput>& inputs,
                                    types::PrimitiveType result_type) {
    // Both formulations ignore result_type and work in the type of inputs[0].
    return tanh_approx_ ? expand_operation_dataflow_tanh_approx(builder, block, inputs, result_type)
                        : expand_operation_dataflow_precise(builder, block, inputs, result_type);
}

ElementWiseDataflowTensorNode::ElementOutput
GELUNode::expand_operation_dataflow_precise(builder::StructuredKRELBuilder& builder,
                                            structured_control_flow::Block& block,
                                            std::vector<ElementInput>& inputs, types::PrimitiveType) {
    const GeluBody b{*this, builder, block, inputs.at(0).type};
    data_flow::AccessNode& x = b.operand(inputs);
    // With x = 1: scaled is 0.7071, erf gives 0.6827, sum is 1.6827, half is 0.5 and the product
    // is 0.8413.
    data_flow::AccessNode& scaled =
        b.tasklet(TaskletCode::fp_mul, x, b.constant("0.70710678118654752440"), "tmp_gelu_div1_");
    data_flow::AccessNode& erf = b.call(cmath::CMathFunction::erf, scaled, "tmp_gelu_erf_");
    data_flow::AccessNode& sum = b.tasklet(TaskletCode::fp_add, b.constant("1.0"), erf, "tmp_gelu_add_");
    // The factor 0.5 goes to x and not to the sum, which leaves exactly one multiplication for
    // result to return.
    data_flow::AccessNode& half = b.tasklet(TaskletCode::fp_mul, x, b.constant("0.5"), "tmp_gelu_div2_");
    return b.result(half, sum);
}

ElementWiseDataflowTensorNode::ElementOutput
GELUNode::expand_operation_dataflow_tanh_approx(builder::StructuredKRELBuilder& builder,
                                                structured_control_flow::Block& block,
                                                std::vector<ElementInput>& inputs, types::PrimitiveType) {
    const GeluBody b{*this, builder, block, inputs.at(0).type};
    data_flow::AccessNode& x = b.operand(inputs);
    // The cubic term is split as (0.044715 * x) * (x * x), so plain multiplications suffice and no
    // power call is needed.
    data_flow::AccessNode& mul1 = b.tasklet(TaskletCode::fp_mul, b.constant("0.044715"), x, "tmp_gelu_mul1_");
    data_flow::AccessNode& mul2 = b.tasklet(TaskletCode::fp_mul, x, x, "tmp_gelu_mul2_");
    data_flow::AccessNode& mul3 = b.tasklet(TaskletCode::fp_mul, mul1, mul2, "tmp_gelu_mul3_");
    data_flow::AccessNode& add1 = b.tasklet(TaskletCode::fp_add, x, mul3, "tmp_gelu_add1_");
    // With x = 1: add1 is 1.044715, mul4 is 0.83356, tanh gives 0.68239, add2 is 1.68239 and the
    // result is 0.84119, close to the 0.84134 of the exact form.
    data_flow::AccessNode& mul4 =
        b.tasklet(TaskletCode::fp_mul, b.constant("0.797884560802865"), add1, "tmp_gelu_mul4_");
    data_flow::AccessNode& tanh = b.call(cmath::CMathFunction::tanh, mul4, "tmp_gelu_tanh_");
    data_flow::AccessNode& add2 = b.tasklet(TaskletCode::fp_add, b.constant("1.0"), tanh, "tmp_gelu_add2_");
    data_flow::AccessNode& half = b.tasklet(TaskletCode::fp_mul, x, b.constant("0.5"), "tmp_gelu_div_");
    return b.result(half, add2);
}

}  // namespace krel::math::tensor
