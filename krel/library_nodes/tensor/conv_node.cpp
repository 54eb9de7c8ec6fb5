/*
 * Answers what a convolution node's shapes are, whether its lists and group fit together, how much
 * work it does and whether its block has the form the expansion needs. Nearly everything starts
 * from a Geometry value, taken from the node by geometry() or passed in by a caller.
 * geometry_fault runs its rules over that value, and out_shape, operand_shapes and the counts go
 * on to index lists and divide by the group once it finds nothing. validate builds on the same
 * chain and then compares the connected tensors with the derived shapes. The serializer at the end
 * writes the node's own three values next to the shared spatial ones and rebuilds the node through
 * the builder.
 */
#include "krel/library_nodes/tensor/conv_node.h"

#include <optional>
#include <sstream>

#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/pointer_access_meta.h"
#include "krel/ir/exceptions.h"
#include "krel/library_nodes/library_node_json.h"
#include "krel/serializer/json_reading.h"
#include "krel/serializer/json_serializer.h"

namespace krel::math::tensor {

namespace {

// The order is fixed by input_Y to input_B: position 0 is "Y", 1 "X", 2 "W" and 3 "B".
// operand_shapes returns its shapes in the same order, so a change here has to be made there and
// in the constants too.
std::vector<std::string> conv_inputs(bool with_bias) {
    std::vector<std::string> inputs{"Y", "X", "W"};
    if (with_bias) {
        inputs.emplace_back("B");
    }
    return inputs;
}

// The value of an integer constant; empty for anything else. A constant past 64 bits fails with the
// symbolic library's range error.
std::optional<long> conv_constant(const symbolic::Expression& e) {
    if (!symcore::is_a<symcore::Integer>(*e)) {
        return std::nullopt;
    }
    return symcore::down_cast<const symcore::Integer&>(*e).as_int();
}

using Extents = std::vector<symbolic::Expression>;

// An empty list, checked in the lists' order.
std::optional<std::string> conv_empty_list_fault(const ConvNode::Geometry& g) {
    // Pointers keep the table from copying the five lists; they stay valid because g outlives the
    // call.
    const std::pair<const char*, const Extents*> lists[] = {{"shape", &g.shape},
                                                            {"kernel_shape", &g.kernel_shape},
                                                            {"strides", &g.strides},
                                                            {"pads", &g.pads},
                                                            {"dilations", &g.dilations}};
    for (const auto& [name, list] : lists) {
        if (list->empty()) {
            return std::string("ConvNode ") + name + " cannot be empty";
        }
    }
    return std::nullopt;
}

// Every length is measured against the kernel's rank n. With a 3 x 3 kernel, n is 2, so shape
// needs 4 entries (batch, channel, two axes), strides and dilations 2 each, and pads 4. This is
// what makes the indexing in out_shape and operand_shapes stay within the lists.
std::optional<std::string> conv_length_fault(const ConvNode::Geometry& g) {
    const std::size_t n = g.kernel_shape.size();
    if (g.shape.size() != n + 2) {
        return "ConvNode shape must match kernel spatial dimensions + 2";
    }
    if (g.strides.size() != n) {
        return "ConvNode strides must match kernel spatial dimensions";
    }
    if (g.pads.size() != 2 * n) {
        return "ConvNode pads must have 2 * spatial dimensions (start and end for each axis)";
    }
    if (g.dilations.size() != n) {
        return "ConvNode dilations must match kernel spatial dimensions";
    }
    return std::nullopt;
}

// A group of 0 or below would divide the channels by it; only constants are judged.
std::optional<std::string> conv_group_fault(const ConvNode::Geometry& g) {
    const std::optional<long> group = conv_constant(g.group);
    // A symbolic group passes without a look at the channels, since no remainder can be computed
    // for it here.
    if (!group) {
        return std::nullopt;
    }
    if (*group < 1) {
        return "ConvNode group must be at least 1, not " + std::to_string(*group);
    }
    // Reading shape[1] relies on the length rule having run first: with at least one kernel axis,
    // shape has three or more entries.
    const std::optional<long> input_channels = conv_constant(g.shape[1]);
    // The group is known to be 1 or more at this point, so the remainder is defined. 6 channels in
    // 3 groups leave 0 and pass; 6 channels in 4 groups leave 2 and are refused. Symbolic channel
    // counts are let through.
    if (input_channels && *input_channels % *group != 0) {
        return "ConvNode input channels must be divisible by groups";
    }
    const std::optional<long> output_channels = conv_constant(g.output_channels);
    if (output_channels && *output_channels % *group != 0) {
        return "ConvNode output channels must be divisible by groups";
    }
    return std::nullopt;
}

}  // namespace

ConvNode::ConvNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                   data_flow::DataFlowGraph& parent, const std::vector<symbolic::Expression>& shape,
                   const std::vector<symbolic::Expression>& kernel_shape,
                   const std::vector<symbolic::Expression>& strides,
                   const std::vector<symbolic::Expression>& pads,
                   const std::vector<symbolic::Expression>& dilations, symbolic::Expression output_channels,
                   symbolic::Expression group, bool with_bias, types::PrimitiveType quantization,
                   const StringEnum& implementation_type)
    : SpatialTensorNode(element_id, debug_info, vertex, parent, LibraryNodeType_Conv, {},
                        conv_inputs(with_bias), implementation_type, quantization, shape, kernel_shape,
                        strides, pads, dilations),
      output_channels_(std::move(output_channels)), group_(std::move(group)), with_bias_(with_bias) {}

blas::BLAS_Precision ConvNode::get_blas_precision(const types::Scalar& type) {
    switch (type.primitive_type()) {
    case types::PrimitiveType::Half:
        return blas::BLAS_Precision::h;
    case types::PrimitiveType::Float:
        return blas::BLAS_Precision::s;
    case types::PrimitiveType::Double:
        return blas::BLAS_Precision::d;
    default:
        return static_cast<blas::BLAS_Precision>(0);
    }
}

// The values fill Geometry by position, in the order its members are declared. The five lists
// share one type, as do the two expressions, so a swapped pair would still compile and give wrong
// shapes.
ConvNode::Geometry ConvNode::geometry() const {
    return {shape(), kernel_shape(), strides(), pads(), dilations(), output_channels_, group_};
}

std::optional<std::string> ConvNode::geometry_fault(const Geometry& geometry) {
    // The order is part of the rules' safety as well as of the messages: the group rule indexes
    // shape, which the two rules before it have shown to be long enough. The first fault ends the
    // search.
    for (const auto& rule : {conv_empty_list_fault, conv_length_fault, conv_group_fault}) {
        if (std::optional<std::string> fault = rule(geometry)) {
            return fault;
        }
    }
    return std::nullopt;
}

void ConvNode::validate_geometry() const {
    if (const std::optional<std::string> fault = geometry_fault(geometry())) {
        throw InvalidKRELException(*fault);
    }
}

// Works through one spatial axis at a time. For an input of 32, kernel 3, pads 1 and 1, dilation 1
// and stride 2: 32 + 2 = 34, less 1 * (3 - 1) gives 32, less 1 gives 31, and 31 / 2 + 1 = 16.
std::vector<symbolic::Expression> ConvNode::out_shape(const Geometry& g) {
    if (const std::optional<std::string> fault = geometry_fault(g)) {
        throw InvalidKRELException(*fault);
    }
    const std::size_t n = g.kernel_shape.size();
    std::vector<symbolic::Expression> result;
    for (std::size_t i = 0; i < n; ++i) {
        const symbolic::Expression& k = g.kernel_shape[i];
        // Spatial axis i sits at i + 2 in shape, behind batch and channel. pads holds all starts
        // and then all ends, so with two axes the pair for axis 0 is pads[0] and pads[2].
        symbolic::Expression t = symbolic::add(g.shape[i + 2], symbolic::add(g.pads[i], g.pads[i + n]));
        // A dilated kernel covers d * (k - 1) + 1 input elements: 3 taps at dilation 2 span 5.
        // This line takes off the first part and the next one the remaining 1.
        t = symbolic::sub(t, symbolic::mul(g.dilations[i], symbolic::sub(k, symbolic::one())));
        t = symbolic::sub(t, symbolic::one());
        result.push_back(symbolic::add(symbolic::div(t, g.strides[i]), symbolic::one()));
    }
    return result;
}

std::vector<symbolic::Expression> ConvNode::get_out_shape() const {
    return out_shape(geometry());
}

// For shape [8, 6, 32, 32], 12 output channels, 3 groups and a 3 x 3 kernel, W is [12, 2, 3, 3], B
// is [12] and Y starts with [8, 12]. The call to out_shape comes first because it checks the
// geometry, which the accesses to shape and the division by the group depend on.
std::array<std::vector<symbolic::Expression>, 4> ConvNode::operand_shapes(const Geometry& g) {
    const std::vector<symbolic::Expression> out = out_shape(g);
    std::vector<symbolic::Expression> weights{g.output_channels, symbolic::div(g.shape[1], g.group)};
    weights.insert(weights.end(), g.kernel_shape.begin(), g.kernel_shape.end());
    std::vector<symbolic::Expression> output{g.shape[0], g.output_channels};
    output.insert(output.end(), out.begin(), out.end());
    // The bias shape is filled in even for a node without bias; validate_operands stops at the
    // number of inputs and so doesn't reach it then.
    return {output, g.shape, weights, {g.output_channels}};
}

symbolic::Expression ConvNode::num_output_elements() const {
    // Has to precede the access to shape()[0], which would read past an empty list.
    validate_geometry();
    return symbolic::mul(symbolic::mul(shape()[0], output_channels_), output_spatial_volume());
}

// The multiplications behind one output element. 6 input channels in 3 groups with a 3 x 3 kernel
// give 2 * 9 = 18.
symbolic::Expression ConvNode::kernel_iteration_count() const {
    validate_geometry();
    return symbolic::mul(symbolic::div(shape()[1], group_), kernel_volume());
}

symbolic::Expression ConvNode::flop() const {
    // Testing for a fault here turns a misfit geometry into a null result, where the two calls
    // below would throw.
    if (geometry_fault(geometry())) {
        return symbolic::Expression();
    }
    const symbolic::Expression a = num_output_elements();
    const symbolic::Expression b = kernel_iteration_count();
    // With a = 100 output elements and b = 18 products each, this is 1800 multiplications and 1700
    // additions, 3500 in total.
    return symbolic::add(symbolic::mul(a, b), symbolic::mul(a, symbolic::sub(b, symbolic::one())));
}

bool ConvNode::check_expandable(const data_flow::DataFlowGraph& graph, ConvExpandPrerequisits& out) const {
    std::size_t nodes = 0;
    std::size_t memlets = 0;
    for ([[maybe_unused]] const auto& node : graph.nodes()) {
        ++nodes;
    }
    for ([[maybe_unused]] const auto& memlet : graph.edges()) {
        ++memlets;
    }
    // The convolution with three or four access nodes, one memlet each. An access node shared by
    // two inputs, such as X and W, leaves 3 nodes for 3 memlets and is refused. A node with bias
    // whose "B" is unconnected still passes as 4 and 3, with bias_connected false.
    if (!((nodes == 4 && memlets == 3) || (nodes == 5 && memlets == 4))) {
        return false;
    }
    out.x_memlet = graph.in_edge_for_connector(*this, input(input_X));
    out.w_memlet = graph.in_edge_for_connector(*this, input(input_W));
    out.y_memlet = graph.in_edge_for_connector(*this, input(input_Y));
    // Without bias the input list ends at position 2, so position 3 must not be looked up.
    out.b_memlet = with_bias_ ? graph.in_edge_for_connector(*this, input(input_B)) : nullptr;
    if (out.x_memlet == nullptr || out.w_memlet == nullptr || out.y_memlet == nullptr) {
        return false;
    }
    out.bias_connected = out.b_memlet != nullptr;
    // A literal also passes this cast, because constant nodes are access nodes;
    // operands_addressable is the test that turns literals away.
    const auto source = [](const data_flow::Memlet* memlet) {
        return memlet == nullptr ? nullptr : dynamic_cast<const data_flow::AccessNode*>(&memlet->src());
    };
    out.x_access = source(out.x_memlet);
    out.w_access = source(out.w_memlet);
    out.y_access = source(out.y_memlet);
    out.b_access = out.bias_connected ? source(out.b_memlet) : nullptr;
    if (out.x_access == nullptr || out.w_access == nullptr || out.y_access == nullptr ||
        (out.bias_connected && out.b_access == nullptr)) {
        return false;
    }
    // The graph's parent is an Element; only a block inside a sequence can be replaced.
    out.block = dynamic_cast<structured_control_flow::Block*>(const_cast<Element*>(graph.get_parent()));
    if (out.block == nullptr) {
        return false;
    }
    out.parent_sequence = dynamic_cast<structured_control_flow::Sequence*>(out.block->get_parent());
    if (out.parent_sequence == nullptr) {
        return false;
    }
    out.block_index = out.parent_sequence->index(*out.block);
    // A negative index becomes a huge unsigned number in the cast, -1 for instance 2^64 - 1, so
    // this one comparison refuses it along with an index past the end.
    return static_cast<std::uint64_t>(out.block_index) < out.parent_sequence->size();
}

// Expects operands from a successful check_expandable: there a memlet that is set has its access
// node set as well, which the unguarded call to is_constant needs. The bias pair is null when no
// bias is connected and is skipped.
bool ConvNode::operands_addressable(const ConvExpandPrerequisits& operands) {
    const std::pair<const data_flow::Memlet*, const data_flow::AccessNode*> feeds[] = {
        {operands.x_memlet, operands.x_access},
        {operands.w_memlet, operands.w_access},
        {operands.y_memlet, operands.y_access},
        {operands.b_memlet, operands.b_access}};
    for (const auto& [memlet, access] : feeds) {
        if (memlet != nullptr && (!memlet->subset().empty() || access->is_constant())) {
            return false;
        }
    }
    return true;
}

void ConvNode::validate(const Function& function) const {
    TensorNode::validate(function);
    for (const std::size_t input : {input_X, input_W}) {
        if (get_parent().in_edge_for_connector(*this, this->input(input)) == nullptr) {
            throw InvalidKRELException("ConvNode: Required input '" + this->input(input) +
                                       "' is not connected");
        }
    }
    validate_geometry();
    validate_operands();
}

// Compares by position, so expected and the node's inputs must keep the same order. An input for
// which input_tensor gives null is passed over. operand_shapes throws first if the geometry itself
// doesn't fit.
void ConvNode::validate_operands() const {
    const std::array<std::vector<symbolic::Expression>, 4> expected = operand_shapes(geometry());
    for (std::size_t input = 0; input < inputs().size(); ++input) {
        if (const types::Tensor* tensor = input_tensor(input)) {
            validate_shape_matches(expected[input], tensor->layout(), this->input(input));
        }
    }
}

// The channel count and group are kept outside the base class, so a symbol that occurs just in
// them would be missing from the base's set. replace must cover the same two expressions for the
// same reason.
symbolic::SymbolSet ConvNode::symbols() const {
    symbolic::SymbolSet result = SpatialTensorNode::symbols();
    result.merge(symbolic::atoms(output_channels_));
    result.merge(symbolic::atoms(group_));
    return result;
}

void ConvNode::replace(symbolic::Expression old_expression, symbolic::Expression new_expression) {
    SpatialTensorNode::replace(old_expression, new_expression);
    output_channels_ = symbolic::subs(output_channels_, old_expression, new_expression);
    group_ = symbolic::subs(group_, old_expression, new_expression);
}

void ConvNode::replace(const symbolic::ExpressionMap& replacements) {
    SpatialTensorNode::replace(replacements);
    // The results come back in the order passed in: output channels first, then the group.
    const std::vector<symbolic::Expression> own =
        symbolic::substitute({output_channels_, group_}, replacements);
    output_channels_ = own[0];
    group_ = own[1];
}

// The id, vertex and graph are the new node's own; the rest is taken from this one. Passing
// with_bias_ on lets the constructor rebuild the same input list.
std::unique_ptr<data_flow::DataFlowNode> ConvNode::clone(std::size_t element_id, graph::Vertex vertex,
                                                         data_flow::DataFlowGraph& parent) const {
    return std::make_unique<ConvNode>(element_id, debug_info(), vertex, parent, shape(), kernel_shape(),
                                      strides(), pads(), dilations(), output_channels_, group_, with_bias_,
                                      fixed_quantization(), implementation_type());
}

std::string ConvNode::toStr() const {
    std::ostringstream text;
    text << "Conv(" << *this << ", output_channels=" << output_channels_->__str__()
         << ", group=" << group_->__str__() << ")";
    return text.str();
}

data_flow::PointerAccessMetaHandle ConvNode::pointer_access_type(int input_index) const {
    if (input_index == static_cast<int>(input_Y)) {
        return data_flow::PointerAccessMeta::create_full_write_only(symbolic::__nullptr__(), true);
    }
    // Position 3 is valid just for a node with bias. Negative positions and those past the inputs
    // fall through to the empty handle.
    if (input_index > 0 && static_cast<std::size_t>(input_index) < inputs().size()) {
        return data_flow::PointerAccessMeta::create_read_only(symbolic::__nullptr__(), true);
    }
    return data_flow::PointerAccessMetaHandle();
}

nlohmann::json ConvNodeSerializer::serialize(const data_flow::LibraryNode& library_node) {
    // The reference cast throws std::bad_cast for any other kind of library node.
    const auto& node = dynamic_cast<const ConvNode&>(library_node);
    nlohmann::json j;
    j["output_channels"] = serializer::JSONSerializer::expression(node.output_channels());
    j["group"] = serializer::JSONSerializer::expression(node.group());
    j["with_bias"] = node.has_bias();
    fill_base_values(node, j);
    return j;
}

data_flow::LibraryNode& ConvNodeSerializer::deserialize(const nlohmann::json& j,
                                                        builder::StructuredKRELBuilder& builder,
                                                        structured_control_flow::Block& block) {
    namespace reading = serializer::json_reading;
    // Comes before the other reads, so JSON for a different node is refused by its code and not by
    // some key it lacks.
    serializer::require_library_node_code(j, LibraryNodeType_Conv);
    const BaseDeser values = deserialize_base_values(j);
    const std::string element = serializer::library_node_element(j);
    const bool with_bias = j.contains("with_bias") && reading::bool_member(j, "with_bias", element);
    const symbolic::Expression output_channels =
        j.contains("output_channels") ? reading::expression_member(j, "output_channels", element)
                                      : symbolic::one();
    const symbolic::Expression group =
        j.contains("group") ? reading::expression_member(j, "group", element) : symbolic::one();
    // The builder is first used here, after all values have been read, so a failed read leaves the
    // block unchanged. The node starts with ImplementationType_NONE whatever the JSON holds.
    return builder.add_library_node<ConvNode>(block, values.debug_info, values.shape, values.kernel_shape,
                                              values.strides, values.pads, values.dilations, output_channels,
                                              group, with_bias, values.quantization,
                                              data_flow::ImplementationType_NONE);
}

}  // namespace krel::math::tensor
