/*
 * Applies a single tasklet code to every element of its operand tensors. Connector 0 names the
 * target tensor and the operands follow it, which is why counts and loops here leave out the first
 * input. validate checks the operand count and then the operand types against the code; expansion
 * repeats the type check in expand_operation_result_type, and expand_operation_dataflow puts the
 * tasklet into a block. Both type checks go through validate_operand_classes, so they cannot drift
 * apart.
 */
#include "krel/library_nodes/tensor/tasklet_tensor_node.h"

#include <cstdint>

#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/exceptions.h"

namespace krel::math::tensor {

namespace {

std::string tasklet_tensor_prefix(const TaskletTensorNode& node) {
    return "TaskletTensorNode #" + std::to_string(node.element_id()) +
           ": (Code: " + std::to_string(static_cast<std::uint32_t>(node.tasklet_code())) + "): ";
}

// A code of the vocabulary that is neither assign nor floating, which leaves the integer codes.
bool is_integer_tasklet_code(data_flow::TaskletCode code) {
    // assign counts as neither integer nor floating, so validate_operand_classes lets it take
    // operands of any type.
    if (code == data_flow::TaskletCode::assign || data_flow::is_floating_code(code)) {
        return false;
    }
    // Used only as a membership test: arity throws for a value outside the vocabulary, and its
    // result is dropped. Without this, an unknown number would pass for an integer code.
    try {
        data_flow::arity(code);
    } catch (const InvalidKRELException&) {
        return false;
    }
    return true;
}

}  // namespace

// Any code and any number of operands are accepted here; validate compares the two.
TaskletTensorNode::TaskletTensorNode(std::size_t element_id, const DebugInfo& debug_info,
                                     graph::Vertex vertex, data_flow::DataFlowGraph& parent,
                                     data_flow::TaskletCode tasklet_code, const std::string& target,
                                     const std::vector<std::string>& operands,
                                     const std::vector<symbolic::Expression>& shape,
                                     types::PrimitiveType quantization, const StringEnum& implementation_type)
    : ElementWiseDataflowTensorNode(element_id, debug_info, vertex, parent, LibraryNodeType_Tasklet, shape,
                                    target, operands, quantization, implementation_type),
      tasklet_code_(tasklet_code) {}

void TaskletTensorNode::validate(const Function& function) const {
    const data_flow::DataFlowGraph& graph = get_parent();
    validate_target_tensor(graph);
    validate_all_input_tensors(graph);
    validate_non_tensor_inputs(graph);
    // Throws by itself for a code outside the vocabulary, so the checks below deal with known
    // codes only.
    const std::size_t arity = data_flow::arity(tasklet_code_);
    // Leaves out the target: three connectors are two operands, which fits a binary code such as
    // int_add.
    const std::size_t operands = inputs().size() - 1;
    if (operands != arity) {
        throw InvalidKRELException(tasklet_tensor_prefix(*this) + "Invalid number of inputs. Expected " +
                                   std::to_string(arity) + ", got " + std::to_string(operands));
    }
    std::vector<types::PrimitiveType> operand_types;
    // Starts at 1 to skip the target, whose type is not held against the code's class here.
    for (int n = 1; n < tensor_input_count(); ++n) {
        const data_flow::Memlet* memlet =
            graph.in_edge_for_connector(*this, input(static_cast<std::size_t>(n)));
        // A connector without an edge adds no type, so this list may be shorter than the arity.
        // The count check above uses the connectors and is not affected.
        if (memlet != nullptr) {
            operand_types.push_back(memlet->result_type(function)->primitive_type());
        }
    }
    validate_operand_classes(operand_types);
}

// Throws at the first operand that does not fit: int_add over Int32 and Float passes the first and
// fails on the second. An empty list passes.
void TaskletTensorNode::validate_operand_classes(
    const std::vector<types::PrimitiveType>& operand_types) const {
    const bool integer_code = is_integer_tasklet_code(tasklet_code_);
    const bool floating_code = data_flow::is_floating_code(tasklet_code_);
    for (const types::PrimitiveType type : operand_types) {
        if (integer_code && !is_integer_type(type)) {
            throw InvalidKRELException(tasklet_tensor_prefix(*this) +
                                       "Integer operation with non-integer input type");
        }
        if (floating_code && !is_floating_type(type)) {
            throw InvalidKRELException(tasklet_tensor_prefix(*this) +
                                       "Floating point operation with integer input type");
        }
    }
}

std::unique_ptr<data_flow::DataFlowNode> TaskletTensorNode::clone(std::size_t element_id,
                                                                  graph::Vertex vertex,
                                                                  data_flow::DataFlowGraph& parent) const {
    // Connector 0 goes back in as the target and the remaining names as operands, so the copy has
    // the same connectors in the same order.
    return std::make_unique<TaskletTensorNode>(element_id, debug_info(), vertex, parent, tasklet_code_,
                                               input(0), operand_names(), shape(), fixed_quantization(),
                                               implementation_type());
}

// The tasklet code appears as its number, as in the error prefix, so even a value outside the
// vocabulary can be printed.
std::string TaskletTensorNode::toStr() const {
    return code().value() + ": " + std::to_string(static_cast<std::uint32_t>(tasklet_code_)) + ", [" +
           shape_text(shape()) + "]";
}

bool TaskletTensorNode::supports_integer_types() const {
    return is_integer_tasklet_code(tasklet_code_);
}

std::optional<types::PrimitiveType>
TaskletTensorNode::expand_operation_result_type(const std::vector<types::PrimitiveType>& operand_types,
                                                types::PrimitiveType target_type) const {
    // A wrong operand count is answered with an empty result, whereas a wrong operand type throws
    // from the check below.
    if (operand_types.size() != data_flow::arity(tasklet_code_)) {
        return std::nullopt;
    }
    validate_operand_classes(operand_types);
    // The operands' types are checked but do not shape the result; the target's type decides it.
    return target_type;
}

ElementWiseDataflowTensorNode::ElementOutput TaskletTensorNode::expand_operation_dataflow(
    builder::StructuredKRELBuilder& builder, structured_control_flow::Block& block,
    std::vector<ElementInput>& inputs, types::PrimitiveType result_type) {
    const std::size_t arity = data_flow::arity(tasklet_code_);
    if (inputs.size() < arity) {
        // Too few inputs are signalled by a null node and index -1, before anything has been added
        // to the block. Callers must test for this before using the output.
        return ElementOutput{nullptr, -1, result_type};
    }
    std::vector<std::string> connectors = operand_names();
    // The tasklet must get exactly as many connectors as its code takes, so surplus names are cut
    // off.
    connectors.resize(arity);
    auto& tasklet = builder.add_tasklet(block, tasklet_code_, "_out", connectors, debug_info());
    // Uses the same arity as the connector list, so each input bound has a connector on the
    // tasklet.
    bind_operands(tasklet, inputs, arity);
    // Output index 0 is "_out", the tasklet's single output.
    return ElementOutput{&tasklet, 0, result_type};
}

}  // namespace krel::math::tensor
