/*
 * Gives tensor nodes their shared checks and lookups. The central rule is that the memlets on both
 * sides of a node agree on one element type: primitive_type derives it from the edges on each
 * call, and validate builds on that to refuse integer data where the operation does not support
 * it. The type-class tests compare enumerator positions, so they and the JSON reader at the end
 * depend on the order of types::PrimitiveType.
 */
#include "krel/library_nodes/tensor/tensor_node.h"

#include <cstdint>

#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/exceptions.h"
#include "krel/library_nodes/library_node_json.h"
#include "krel/serializer/json_reading.h"

namespace krel::math::tensor {

namespace {

// Upper bound for a type number read from JSON. An enumerator placed after PPC_FP128 would lie
// beyond it.
constexpr std::uint64_t last_primitive_type = static_cast<std::uint64_t>(types::PrimitiveType::PPC_FP128);

std::string tensor_node_prefix(const TensorNode& node) {
    return "On libNode #" + std::to_string(node.element_id()) + ": ";
}

// Folds one memlet's element type into the running one; `direction` names the side in the message.
void merge_memlet_primitive_type(const data_flow::Memlet& memlet, const char* direction, bool& found,
                                 types::PrimitiveType& running) {
    const types::PrimitiveType type = memlet.base_type().primitive_type();
    // A separate flag marks the first memlet, because Void in `running` could also be a memlet's
    // real type.
    if (!found) {
        found = true;
        running = type;
        return;
    }
    // `running` carries over from the inputs to the outputs, so an output that disagrees with the
    // inputs is reported as a fault among the output memlets.
    if (type != running) {
        throw InvalidKRELException(std::string("TensorNode: All ") + direction +
                                   " memlets must have the same primitive type. Found " +
                                   types::primitive_type_to_string(running) + " and " +
                                   types::primitive_type_to_string(type));
    }
}

}  // namespace

bool is_integer_type(types::PrimitiveType type) {
    // Bool counts as an integer here, so validate refuses it too for operations without integer
    // support.
    return type >= types::PrimitiveType::Bool && type <= types::PrimitiveType::UInt128;
}

bool is_signed_integer_type(types::PrimitiveType type) {
    // Relies on the signed types standing together from Int8 to Int128 in the enumeration.
    return type >= types::PrimitiveType::Int8 && type <= types::PrimitiveType::Int128;
}

bool is_floating_type(types::PrimitiveType type) {
    return type >= types::PrimitiveType::Half && type <= types::PrimitiveType::PPC_FP128;
}

// The side-effect flag is set for each tensor node. A node such as the copy has no outgoing edge
// and writes through an input connector, so its outgoing edges alone would not show that it does
// anything.
TensorNode::TensorNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                       data_flow::DataFlowGraph& parent, const StringEnum& code,
                       const std::vector<std::string>& outputs, const std::vector<std::string>& inputs,
                       const StringEnum& implementation_type)
    : MathNode(element_id, debug_info, vertex, parent, code, outputs, inputs, implementation_type,
               /*side_effect=*/true) {}

types::PrimitiveType TensorNode::primitive_type(const data_flow::DataFlowGraph& graph) const {
    bool found = false;
    types::PrimitiveType running = types::PrimitiveType::Void;
    for (const data_flow::Memlet& memlet : graph.in_edges(*this)) {
        merge_memlet_primitive_type(memlet, "input", found, running);
    }
    for (const data_flow::Memlet& memlet : graph.out_edges(*this)) {
        merge_memlet_primitive_type(memlet, "output", found, running);
    }
    if (!found) {
        throw InvalidKRELException("TensorNode: No edges found to determine primitive type");
    }
    return running;
}

void TensorNode::validate(const Function& function) const {
    CodeNode::validate(function);
    // Runs even for operations that accept integers, so mixed element types and a node without
    // edges are refused there as well.
    const types::PrimitiveType type = primitive_type(get_parent());
    if (!supports_integer_types() && is_integer_type(type)) {
        throw InvalidKRELException("TensorNode: This operation does not support integer types. Found type: " +
                                   std::string(types::primitive_type_to_string(type)));
    }
}

void TensorNode::validate_shape_matches(const std::vector<symbolic::Expression>& shape,
                                        const TensorLayout& layout, const std::string& name) const {
    const std::vector<symbolic::Expression>& given = layout.shape();
    // The ranks are compared first because the loop below indexes both shapes with one counter.
    // Strides and offset are not looked at.
    if (given.size() != shape.size()) {
        throw InvalidKRELException(
            tensor_node_prefix(*this) + name + " tensor shape must match node shape dims: Given: " +
            std::to_string(given.size()) + " Required: " + std::to_string(shape.size()));
    }
    for (std::size_t d = 0; d < shape.size(); ++d) {
        // Extents are compared symbolically and the first difference is reported: [N, 4] given for
        // [N, 3] throws at d = 1 with 4 and 3 in the message.
        if (!symbolic::eq(given[d], shape[d])) {
            throw InvalidKRELException(tensor_node_prefix(*this) + name +
                                       " tensor shape must match shape: Given: " + given[d]->__str__() +
                                       " Expected shape: " + shape[d]->__str__());
        }
    }
}

const types::Tensor* TensorNode::input_tensor(std::size_t input) const {
    // The parameter hides the method of the same name, hence this->input.
    const data_flow::Memlet* memlet = get_parent().in_edge_for_connector(*this, this->input(input));
    // An unconnected operand yields null, while a connected one of another type throws, so callers
    // must be ready for null. The returned pointer refers to the memlet's own type and must not be
    // kept beyond it.
    if (memlet == nullptr) {
        return nullptr;
    }
    const auto* tensor = dynamic_cast<const types::Tensor*>(&memlet->base_type());
    if (tensor == nullptr) {
        throw InvalidKRELException(tensor_node_prefix(*this) + "input " + this->input(input) +
                                   " must be a tensor, not " + memlet->base_type().print());
    }
    return tensor;
}

void TensorNode::rebind_operand_layout(std::size_t, const TensorLayout&) {}

data_flow::TaskletCode TensorNode::get_integer_minmax_tasklet(types::PrimitiveType type, bool is_max) {
    // Signedness changes the result: the 8-bit pattern 0xFF against 1 has maximum 1 when signed
    // (-1 and 1) and 255 when unsigned. A type that is not a signed integer, floating ones
    // included, gets the unsigned code, so callers have to pass an integer type.
    if (is_signed_integer_type(type)) {
        return is_max ? data_flow::TaskletCode::int_smax : data_flow::TaskletCode::int_smin;
    }
    return is_max ? data_flow::TaskletCode::int_umax : data_flow::TaskletCode::int_umin;
}

types::PrimitiveType deserialize_quantization(const nlohmann::json& j, const std::string& key,
                                              types::PrimitiveType default_value) {
    // The default covers only an absent key or a j that is no object. A key that is present goes
    // through the checked reader and does not fall back to the default.
    if (!j.is_object() || !j.contains(key)) {
        return default_value;
    }
    return static_cast<types::PrimitiveType>(serializer::json_reading::unsigned_member(
        j, key.c_str(), serializer::library_node_element(j), last_primitive_type));
}

}  // namespace krel::math::tensor
