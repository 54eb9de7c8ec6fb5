/*
 * Supplies the checks and the one-element bodies of the cast and fill nodes. Both bodies are the
 * same assignment, built by assignment_body, and differ only in the element type they report for
 * the result. That helper adds no memlets: it records in the operand's entry which tasklet and
 * input take the value, and the returned ElementOutput names the tasklet and output that deliver
 * it.
 */
#include "krel/library_nodes/tensor/cast_fill.h"

#include <string>

#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/exceptions.h"

namespace krel::math::tensor {

namespace {

using ElementInput = ElementWiseDataflowTensorNode::ElementInput;
using ElementOutput = ElementWiseDataflowTensorNode::ElementOutput;

// One assignment reading the operand.
data_flow::Tasklet& assignment_body(builder::StructuredKRELBuilder& builder,
                                    structured_control_flow::Block& block,
                                    std::vector<ElementInput>& inputs) {
    auto& tasklet = builder.add_tasklet(block, data_flow::TaskletCode::assign, "_out", {"_in"});
    inputs.at(0).node = &tasklet;
    // The index is the position in the tasklet's input list, where "_in" is the only entry.
    inputs.at(0).index = 0;
    return tasklet;
}

}  // namespace

void CastNode::validate(const Function& function) const {
    // Calls CodeNode directly, so a validate of a class in between does not run; the checks a cast
    // needs follow one by one.
    CodeNode::validate(function);
    const data_flow::DataFlowGraph& graph = get_parent();
    validate_all_input_tensors(graph);
    const data_flow::Memlet* target = graph.in_edge_for_connector(*this, input(0));
    // A smaller target would be written past its end.
    if (target != nullptr) {
        validate_target_tensor(graph);
    }
    // With no destination type recorded, a target of whatever element type is accepted, and so is
    // a missing one.
    if (fixed_quantization() == types::PrimitiveType::Void) {
        return;
    }
    const std::string id = std::to_string(element_id());
    if (target == nullptr) {
        throw InvalidKRELException("CastNode # " + id + ": result tensor is not connected");
    }
    const types::PrimitiveType actual = target->base_type().primitive_type();
    if (actual != fixed_quantization()) {
        throw InvalidKRELException("CastNode #" + id + ": result tensor has wrong primitive type. Expected " +
                                   types::primitive_type_to_string(fixed_quantization()) + ", got " +
                                   types::primitive_type_to_string(actual));
    }
}

std::optional<types::PrimitiveType>
CastNode::expand_operation_result_type(const std::vector<types::PrimitiveType>& operand_types,
                                       types::PrimitiveType target_type) const {
    // The operand's type only has to be known; it never influences the result. A recorded
    // destination wins over target_type, which serves as the fallback.
    if (operand_types.empty() || operand_types[0] == types::PrimitiveType::Void) {
        return std::nullopt;
    }
    return fixed_quantization() != types::PrimitiveType::Void ? fixed_quantization() : target_type;
}

ElementWiseDataflowTensorNode::ElementOutput
CastNode::expand_operation_dataflow(builder::StructuredKRELBuilder& builder,
                                    structured_control_flow::Block& block, std::vector<ElementInput>& inputs,
                                    types::PrimitiveType result_type) {
    return ElementOutput{&assignment_body(builder, block, inputs), 0, result_type};
}

void FillNode::validate_non_tensor_inputs(const data_flow::DataFlowGraph& graph) const {
    // Connector 0 is the target, so the value sits at input(1), whereas the body finds the same
    // operand at inputs.at(0).
    const data_flow::Memlet* value = graph.in_edge_for_connector(*this, input(1));
    if (value != nullptr && value->base_type().type_id() != types::TypeID::Scalar) {
        throw InvalidKRELException("FillNode: Input memlet must be of scalar type. Found type: " +
                                   value->base_type().print());
    }
}

ElementWiseDataflowTensorNode::ElementOutput
FillNode::expand_operation_dataflow(builder::StructuredKRELBuilder& builder,
                                    structured_control_flow::Block& block, std::vector<ElementInput>& inputs,
                                    types::PrimitiveType) {
    // Reports the value's own type instead of the unnamed result type. The helper changes only
    // node and index, so the type read after it is still the operand's.
    return ElementOutput{&assignment_body(builder, block, inputs), 0, inputs.at(0).type};
}

}  // namespace krel::math::tensor
