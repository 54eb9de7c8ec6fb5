// A tasklet operation (tasklet.h) applied element by element: Y = op(X1, ..., Xn) on a target connector
// and one operand connector per operand of the code, all names the caller's; the body is one tasklet
// whose inputs take the operand connectors' names. The integer codes need integer or Bool operands, the
// floating codes floating ones, assign any; the result is stored into the target's element type (a
// comparison into a Bool target). The JSON form adds "inputs" (every connector, the target first) and
// "tasklet_code" (the code's number) to the element-wise keys; a stored number outside the vocabulary is
// read, and refused by validation.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "krel/ir/data_flow/tasklet.h"
#include "krel/library_nodes/tensor/elementwise_node.h"

namespace krel::math::tensor {

class TaskletTensorNode : public ElementWiseDataflowTensorNode {
public:
    TaskletTensorNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                      data_flow::DataFlowGraph& parent, data_flow::TaskletCode tasklet_code,
                      const std::string& target, const std::vector<std::string>& operands,
                      const std::vector<symbolic::Expression>& shape, types::PrimitiveType quantization,
                      const StringEnum& implementation_type);

    data_flow::TaskletCode tasklet_code() const { return tasklet_code_; }

    // The element-wise checks, then InvalidKRELException "Invalid tasklet code", "TaskletTensorNode #<id>:
    // (Code: <n>): Invalid number of inputs. Expected <a>, got <operands>", and for the first operand of
    // the wrong class "... Integer operation with non-integer input type" or "... Floating point operation
    // with integer input type".
    void validate(const Function& function) const override;
    std::unique_ptr<data_flow::DataFlowNode> clone(std::size_t element_id, graph::Vertex vertex,
                                                   data_flow::DataFlowGraph& parent) const override;
    // "ml::Tasklet: 2, [N, 4]".
    std::string toStr() const override;
    // True for the integer codes, int_add to int_abs.
    bool supports_integer_types() const override;
    // Empty for an operand count other than the code's; the validation's messages for an invalid code or
    // an operand of the wrong class; else the target's element type.
    std::optional<types::PrimitiveType>
    expand_operation_result_type(const std::vector<types::PrimitiveType>& operand_types,
                                 types::PrimitiveType target_type) const override;
    ElementOutput expand_operation_dataflow(builder::StructuredKRELBuilder& builder,
                                            structured_control_flow::Block& block,
                                            std::vector<ElementInput>& inputs,
                                            types::PrimitiveType result_type) override;

private:
    // The operands' element types against the code's type class, in connector order.
    void validate_operand_classes(const std::vector<types::PrimitiveType>& operand_types) const;

    data_flow::TaskletCode tasklet_code_;
};

}  // namespace krel::math::tensor
