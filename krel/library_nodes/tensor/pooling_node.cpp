/*
 * Works out what the two tensors of a pooling must look like and refuses geometry that does not
 * fit together. The static functions take a plain Geometry, so lists can be tested before a node
 * exists, and the member functions pass them geometry(). geometry_fault is the gate: validate,
 * operand_shapes and flop go through it before they index the shape, while output_extents does not
 * and bounds its own loop. The constructor accepts any lists, so a node may be inconsistent until
 * validate has run. The serializer stores the mode as text and rebuilds the node through the same
 * names.
 */
#include "krel/library_nodes/tensor/pooling_node.h"

#include <sstream>

#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/pointer_access_meta.h"
#include "krel/ir/exceptions.h"
#include "krel/library_nodes/library_node_json.h"
#include "krel/serializer/json_reading.h"

namespace krel::math::tensor {

namespace {

// Compares list lengths only and returns the first mismatch. An empty strides, pads or dilations
// list passes, because output_extents fills in the defaults. For a 2-D kernel the accepted lengths
// are 0 or 2 for strides and dilations, 0 or 4 for pads, and exactly 4 for the shape.
std::optional<std::string> pooling_length_fault(const PoolingNode::Geometry& g) {
    const std::size_t n = g.kernel_shape.size();
    // Has to come first: with n = 0 the later comparisons would accept empty lists and a shape of
    // just batch and channel.
    if (n == 0) {
        return "PoolingNode kernel_shape cannot be empty";
    }
    if (!g.strides.empty() && g.strides.size() != n) {
        return "PoolingNode strides must match kernel spatial dimensions";
    }
    if (!g.pads.empty() && g.pads.size() != 2 * n) {
        return "PoolingNode pads must have 2 * spatial dimensions";
    }
    if (!g.dilations.empty() && g.dilations.size() != n) {
        return "PoolingNode dilations must match kernel spatial dimensions";
    }
    // The lowering reads the extent of every spatial axis, and the output shape follows from them all.
    if (g.shape.size() != n + 2) {
        return "PoolingNode shape must match kernel spatial dimensions + 2";
    }
    return std::nullopt;
}

// The output extents divide by the stride; only constants are judged.
std::optional<std::string> pooling_stride_fault(const PoolingNode::Geometry& g) {
    for (const symbolic::Expression& stride : g.strides) {
        // A symbolic stride passes here, since its sign cannot be read from the expression.
        // Constants 0 and -1 are refused.
        if (symcore::is_a<symcore::Integer>(*stride) &&
            !symcore::down_cast<const symcore::Integer&>(*stride).is_positive()) {
            return "PoolingNode strides must be at least 1, not " + stride->__str__();
        }
    }
    return std::nullopt;
}

// The tensor type of the memlet on the connector; null when nothing is connected there.
const types::Tensor* pooling_connected_tensor(const PoolingNode& node, std::size_t input) {
    // The position is turned into the connector name first, because edges are looked up by name. A
    // missing edge is left to the caller to skip, but an edge of a non-tensor type throws.
    const data_flow::Memlet* memlet = node.get_parent().in_edge_for_connector(node, node.input(input));
    if (memlet == nullptr) {
        return nullptr;
    }
    const auto* tensor = dynamic_cast<const types::Tensor*>(&memlet->base_type());
    if (tensor == nullptr) {
        throw InvalidKRELException("On libNode #" + std::to_string(node.element_id()) + ": input " +
                                   node.input(input) + " must be a tensor, not " +
                                   memlet->base_type().print());
    }
    return tensor;
}

}  // namespace

// The connector order Y, X must agree with input_Y = 0, input_X = 1 and the order of the array
// from operand_shapes, because validate_operands pairs them by position.
PoolingNode::PoolingNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                         data_flow::DataFlowGraph& parent, PoolingMode mode,
                         const std::vector<symbolic::Expression>& shape,
                         const std::vector<symbolic::Expression>& kernel_shape,
                         const std::vector<symbolic::Expression>& strides,
                         const std::vector<symbolic::Expression>& pads,
                         const std::vector<symbolic::Expression>& dilations,
                         types::PrimitiveType quantization, const StringEnum& implementation_type)
    : SpatialTensorNode(element_id, debug_info, vertex, parent, LibraryNodeType_Pooling, {}, {"Y", "X"},
                        implementation_type, quantization, shape, kernel_shape, strides, pads, dilations),
      mode_(mode) {}

std::string PoolingNode::mode_to_string(PoolingMode mode) {
    switch (mode) {
    case PoolingMode::max:
        return "max";
    case PoolingMode::sum:
        return "sum";
    case PoolingMode::avg:
        return "avg";
    }
    return "unknown";
}

PoolingMode PoolingNode::string_to_mode(const std::string& text) {
    // Searching through mode_to_string keeps a single table of names for both directions. The
    // fallback text "unknown" is not among the three candidates, so reading it back throws.
    for (const PoolingMode mode : {PoolingMode::max, PoolingMode::sum, PoolingMode::avg}) {
        if (text == mode_to_string(mode)) {
            return mode;
        }
    }
    throw InvalidKRELException("Unknown pooling mode: " + text);
}

PoolingNode::Geometry PoolingNode::geometry() const {
    return {shape(), kernel_shape(), strides(), pads(), dilations()};
}

std::optional<std::string> PoolingNode::geometry_fault(const Geometry& geometry) {
    // Lengths are judged before stride values, so a geometry with both faults reports the length.
    if (std::optional<std::string> fault = pooling_length_fault(geometry)) {
        return fault;
    }
    return pooling_stride_fault(geometry);
}

// Worked example for one axis: extent 5, pads 1 and 1, kernel 3, stride 2, dilation 1 gives a
// window of 3 and (7 - 3) / 2 + 1 = 3 outputs. With dilation 2 the window grows to 5 and the
// result is (7 - 5) / 2 + 1 = 2.
std::vector<symbolic::Expression> PoolingNode::output_extents(const Geometry& g) {
    const std::size_t n = g.kernel_shape.size();
    const auto entry = [](const std::vector<symbolic::Expression>& list, std::size_t i,
                          const symbolic::Expression& otherwise) {
        return i < list.size() ? list[i] : otherwise;
    };
    std::vector<symbolic::Expression> extents;
    // Written as i + 2 < size rather than i < size - 2, which would wrap around for a shape of
    // fewer than two entries. A short shape therefore yields fewer extents instead of a read past
    // its end.
    for (std::size_t i = 0; i < n && i + 2 < g.shape.size(); ++i) {
        const symbolic::Expression s = entry(g.strides, i, symbolic::one());
        const symbolic::Expression d = entry(g.dilations, i, symbolic::one());
        const symbolic::Expression pb = entry(g.pads, i, symbolic::zero());
        // The pads hold all n leading values first and then the n trailing ones: in two
        // dimensions, axis 0 uses entries 0 and 2, axis 1 entries 1 and 3.
        const symbolic::Expression pe = entry(g.pads, i + n, symbolic::zero());
        // The grouping of the spatial base, so that both give the same expression.
        const symbolic::Expression window = symbolic::add(
            symbolic::mul(d, symbolic::sub(g.kernel_shape[i], symbolic::one())), symbolic::one());
        extents.push_back(symbolic::add(
            symbolic::div(symbolic::sub(symbolic::add(symbolic::add(g.shape[i + 2], pb), pe), window), s),
            symbolic::one()));
    }
    return extents;
}

std::array<std::vector<symbolic::Expression>, 2> PoolingNode::operand_shapes(const Geometry& g) {
    // Must precede the reads of shape[0] and shape[1]. Once it passes, the shape has n + 2 entries
    // with n at least 1, so output_extents covers every spatial axis and the output has the rank
    // of the input.
    if (const std::optional<std::string> fault = geometry_fault(g)) {
        throw InvalidKRELException(*fault);
    }
    std::vector<symbolic::Expression> output{g.shape[0], g.shape[1]};
    for (const symbolic::Expression& extent : output_extents(g)) {
        output.push_back(extent);
    }
    return {output, g.shape};
}

void PoolingNode::validate(const Function& function) const {
    TensorNode::validate(function);
    if (const std::optional<std::string> fault = geometry_fault(geometry())) {
        throw InvalidKRELException(*fault);
    }
    // Runs last because operand_shapes needs a consistent geometry to compute the expected shapes.
    validate_operands();
}

void PoolingNode::validate_operands() const {
    const std::array<std::vector<symbolic::Expression>, 2> expected = operand_shapes(geometry());
    for (std::size_t input = 0; input < expected.size(); ++input) {
        // An unconnected operand is passed over here, not reported.
        if (const types::Tensor* tensor = pooling_connected_tensor(*this, input)) {
            validate_shape_matches(expected[input], tensor->layout(), this->input(input));
        }
    }
}

std::unique_ptr<data_flow::DataFlowNode> PoolingNode::clone(std::size_t element_id, graph::Vertex vertex,
                                                            data_flow::DataFlowGraph& parent) const {
    // Passes on the fixed quantization rather than an effective type derived from the operands, so
    // a copy still follows its own connections where the original did.
    return std::make_unique<PoolingNode>(element_id, debug_info(), vertex, parent, mode_, shape(),
                                         kernel_shape(), strides(), pads(), dilations(), fixed_quantization(),
                                         implementation_type());
}

std::string PoolingNode::toStr() const {
    std::ostringstream text;
    text << "Pooling(mode=" << mode_to_string(mode_) << ", " << *this << ")";
    return text.str();
}

symbolic::Expression PoolingNode::flop() const {
    // Guards the reads of shape()[0] and shape()[1] below. The count of an inconsistent geometry
    // is unknown, and asking for it does not throw.
    if (geometry_fault(geometry())) {
        return symbolic::Expression();
    }
    const symbolic::Expression outputs =
        symbolic::mul(symbolic::mul(shape()[0], shape()[1]), output_spatial_volume());
    const symbolic::Expression volume = kernel_volume();
    // With N = 1, C = 3, an output volume of 4 and a kernel volume of 4 there are 12 outputs: max
    // and sum count 12 · 3 = 36, avg counts 12 · 4 = 48, the extra one per output being the
    // division.
    switch (mode_) {
    case PoolingMode::max:
    case PoolingMode::sum:
        return symbolic::mul(outputs, symbolic::sub(volume, symbolic::one()));
    case PoolingMode::avg:
        return symbolic::mul(outputs, volume);
    }
    return symbolic::symbol("UnknownFlops_Pool_n" + std::to_string(element_id()));
}

// The two positions are those of the connector list in the constructor; a change of order there
// must be followed here.
data_flow::PointerAccessMetaHandle PoolingNode::pointer_access_type(int input_index) const {
    if (input_index == static_cast<int>(input_Y)) {
        return data_flow::PointerAccessMeta::create_full_write_only(symbolic::__nullptr__(), true);
    }
    if (input_index == static_cast<int>(input_X)) {
        return data_flow::PointerAccessMeta::create_read_only(symbolic::__nullptr__(), true);
    }
    return data_flow::PointerAccessMetaHandle();
}

nlohmann::json PoolingNodeSerializer::serialize(const data_flow::LibraryNode& library_node) {
    // The reference cast throws std::bad_cast if the node is of another type.
    const auto& node = dynamic_cast<const PoolingNode&>(library_node);
    nlohmann::json j;
    j["mode"] = PoolingNode::mode_to_string(node.mode());
    fill_base_values(node, j);
    return j;
}

data_flow::LibraryNode& PoolingNodeSerializer::deserialize(const nlohmann::json& j,
                                                           builder::StructuredKRELBuilder& builder,
                                                           structured_control_flow::Block& block) {
    const BaseDeser values = deserialize_base_values(j);
    const PoolingMode mode = PoolingNode::string_to_mode(
        serializer::json_reading::string_member(j, "mode", serializer::library_node_element(j)));
    // The node is created with ImplementationType_NONE, whatever implementation the serialized one
    // had.
    return builder.add_library_node<PoolingNode>(
        block, values.debug_info, mode, values.shape, values.kernel_shape, values.strides, values.pads,
        values.dilations, values.quantization, data_flow::ImplementationType_NONE);
}

}  // namespace krel::math::tensor
