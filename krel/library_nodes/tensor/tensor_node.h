// The base of every tensor library node ("ml::" codes, vocabulary.h): the one element type that all of a
// node's memlets share, the refusal of integer element types by operations that have no integer form,
// and the check of a connected tensor's shape against the node's own. Tensor nodes write their result
// through the tensor that reaches their first input; they have side effects and lower themselves through
// MathNode::expand.
//
// For the tensor items that follow: a node class derives from TensorNode (or from the element-wise base,
// elementwise_node.h), gets its code from vocabulary.h, its serializer row in tensor_registration.cpp, and
// declares how its lowering uses each input with the use codes below, never with a cast.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/types/primitive_type.h"
#include "krel/ir/types/tensor.h"
#include "krel/ir/types/tensor_layout.h"
#include "krel/library_nodes/math_node.h"
#include "krel/library_nodes/vocabulary.h"
#include "krel/passes/library_node_expander.h"

namespace krel::math::tensor {

// How a lowering uses each input connector, one code per connector in connector order, for
// replacement_requires_access_nodes (the context tells only 0 from the rest).
inline constexpr passes::LibNodeExpander::InputUse input_use_unused =
    passes::LibNodeExpander::InputUse_Unused;
inline constexpr auto input_use_scalar = static_cast<passes::LibNodeExpander::InputUse>(1);
inline constexpr auto input_use_read = static_cast<passes::LibNodeExpander::InputUse>(2);
inline constexpr auto input_use_write = static_cast<passes::LibNodeExpander::InputUse>(3);
inline constexpr auto input_use_read_write = static_cast<passes::LibNodeExpander::InputUse>(4);

// Bool and the signed and unsigned integers (enumerator values 1 to 11); Bool counts as unsigned.
bool is_integer_type(types::PrimitiveType type);
// Int8 to Int128.
bool is_signed_integer_type(types::PrimitiveType type);
// Half to PPC_FP128 (12 to 18).
bool is_floating_type(types::PrimitiveType type);

class TensorNode : public MathNode {
public:
    TensorNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
               data_flow::DataFlowGraph& parent, const StringEnum& code,
               const std::vector<std::string>& outputs, const std::vector<std::string>& inputs,
               const StringEnum& implementation_type);

    // The element type of every memlet at the node, incoming ones first, in edge order.
    // InvalidKRELException "TensorNode: All input memlets must have the same primitive type. Found <a> and
    // <b>" (or "All output memlets" for a disagreement found at an outgoing memlet), or "TensorNode: No
    // edges found to determine primitive type".
    types::PrimitiveType primitive_type(const data_flow::DataFlowGraph& graph) const;

    // The code-node checks, the common element type, then "TensorNode: This operation does not support
    // integer types. Found type: <type>" when supports_integer_types() says no.
    void validate(const Function& function) const override;

    // InvalidKRELException "On libNode #<id>: <name> tensor shape must match node shape dims: Given: <n>
    // Required: <m>", or "... tensor shape must match shape: Given: <extent> Expected shape: <extent>" at the
    // first extent that is not symbolically equal.
    void validate_shape_matches(const std::vector<symbolic::Expression>& shape, const TensorLayout& layout,
                                const std::string& name) const;
    // The tensor type of the memlet into the input; null when nothing is connected there.
    // InvalidKRELException "On libNode #<id>: input <c> must be a tensor, not <type>" for another type.
    const types::Tensor* input_tensor(std::size_t input) const;

    // int_smin/int_smax for Int8 to Int128, int_umin/int_umax for every other type (floating ones too).
    static data_flow::TaskletCode get_integer_minmax_tasklet(types::PrimitiveType type, bool is_max);

    virtual bool supports_integer_types() const = 0;

    // A node that keeps the layout of the operand at `input` among its attributes (the matrix product,
    // the concatenation, the conditional copy) takes `layout` in its place: the copy of the node that
    // reads a dense buffer instead of an overlapping view (tensor_overlap.h). The base keeps none.
    virtual void rebind_operand_layout(std::size_t input, const TensorLayout& layout);
};

// The optional element-type member `key` of a node's JSON object: its enumerator value (14 for Float).
// The default when j is no object or lacks the key; a member that is no number in 0..18 fails through the
// checked reader, naming the node.
types::PrimitiveType deserialize_quantization(const nlohmann::json& j, const std::string& key,
                                              types::PrimitiveType default_value);

}  // namespace krel::math::tensor
