// A function of the C math library (cmath_function.h) applied element by element: Y = f(X1, ..., Xn) on
// a target connector and one operand connector per argument, all names the caller's. The body is one
// C-math call of the first operand's element type, so the operands share one floating type; the result
// goes into the target, of that type too, or of an integer type for lround, llround, lrint and llrint.
// frexp and modf are refused: their second argument is a pointer. The JSON form adds "inputs" (every
// connector, the target first) and "cmath_function" (the C name) to the element-wise keys.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "krel/library_nodes/cmath/cmath_function.h"
#include "krel/library_nodes/tensor/elementwise_node.h"

namespace krel::math::tensor {

class CMathTensorNode : public ElementWiseDataflowTensorNode {
public:
    CMathTensorNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                    data_flow::DataFlowGraph& parent, cmath::CMathFunction function,
                    const std::string& target, const std::vector<std::string>& operands,
                    const std::vector<symbolic::Expression>& shape, types::PrimitiveType quantization,
                    const StringEnum& implementation_type);

    cmath::CMathFunction cmath_function() const { return function_; }

    // The target and operand checks, then InvalidKRELException "CMathTensorNode (Code: <name>): Invalid
    // number of inputs. Expected <arity>, got <operands>", then the refusal of frexp and modf.
    void validate(const Function& function) const override;
    std::unique_ptr<data_flow::DataFlowNode> clone(std::size_t element_id, graph::Vertex vertex,
                                                   data_flow::DataFlowGraph& parent) const override;
    // "ml::CMath(expf)" after the target's element type; without a target the plain C name, "ml::CMath(exp)".
    std::string toStr() const override;
    // True for the four functions with an integer result.
    bool supports_integer_types() const override;
    // Empty for an operand count other than the arity. InvalidKRELException for frexp and modf (the
    // validation message) and for operands of another type than the first or of no floating type.
    std::optional<types::PrimitiveType>
    expand_operation_result_type(const std::vector<types::PrimitiveType>& operand_types,
                                 types::PrimitiveType target_type) const override;
    ElementOutput expand_operation_dataflow(builder::StructuredKRELBuilder& builder,
                                            structured_control_flow::Block& block,
                                            std::vector<ElementInput>& inputs,
                                            types::PrimitiveType result_type) override;

private:
    cmath::CMathFunction function_;
};

}  // namespace krel::math::tensor
