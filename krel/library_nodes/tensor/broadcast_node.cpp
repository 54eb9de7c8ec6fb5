/*
 * Turns a broadcast node into a map nest that copies elements of X into Y, and converts the node
 * to and from JSON. The two stored shapes and the padded flag decide everything: input_axes
 * derives from them which index of the nest reads each axis of X, and expand builds its source
 * subset from that answer. The connectors are checked by check_operands, which validate and expand
 * both call, so a node that reaches expansion unvalidated still gets the same checks. The
 * serializer stores the shapes and the flag, never the derived axes.
 */
#include "krel/library_nodes/tensor/broadcast_node.h"

#include <string>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/structured/block.h"
#include "krel/library_nodes/library_node_json.h"
#include "krel/library_nodes/tensor/connected_tensor.h"
#include "krel/library_nodes/tensor/map_nest.h"
#include "krel/library_nodes/tensor/tensor_overlap.h"
#include "krel/serializer/json_reading.h"

namespace krel::math::tensor {

namespace scf = structured_control_flow;

// Y is listed among the inputs although it is written, and the node has no outputs. The order
// matters: Y is input 0 and X is input 1, and expand uses these positions for its access list and
// its access nodes.
BroadcastNode::BroadcastNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                             data_flow::DataFlowGraph& parent,
                             const std::vector<symbolic::Expression>& input_shape,
                             const std::vector<symbolic::Expression>& output_shape, bool padded)
    : TensorNode(element_id, debug_info, vertex, parent, LibraryNodeType_Broadcast, {}, {"Y", "X"},
                 data_flow::ImplementationType_NONE),
      input_shape_(input_shape), output_shape_(output_shape), padded_(padded) {}

// Yields one entry per axis of X, in order, or nullopt when the shapes do not fit. An empty
// input_shape gives an empty list under both rules, which is a success and not a failure.
std::optional<std::vector<std::optional<std::size_t>>>
BroadcastNode::input_axes(const std::vector<symbolic::Expression>& input_shape,
                          const std::vector<symbolic::Expression>& output_shape, bool padded) {
    const std::size_t n_in = input_shape.size();
    const std::size_t n_out = output_shape.size();
    std::vector<std::optional<std::size_t>> axes;
    if (!padded) {
        if (n_out < n_in) {
            return std::nullopt;
        }
        // k is the number of leading axes of Y that X lacks. For X {N} and Y {M, N}, k is 1, so
        // axis 0 of X is compared with axis 1 of Y and the result is {1}.
        const std::size_t k = n_out - n_in;
        for (std::size_t v = 0; v < n_in; ++v) {
            // Equality is tested before the extent 1, so 1 against 1 yields an axis of Y. That
            // index only takes the value 0 there, the same element the other branch would read.
            if (symbolic::eq(output_shape[k + v], input_shape[v])) {
                axes.emplace_back(k + v);
            } else if (symbolic::eq(input_shape[v], symbolic::one())) {
                axes.emplace_back(std::nullopt);
            } else {
                return std::nullopt;
            }
        }
        return axes;
    }
    // Each axis of Y is offered once to the first axis of X still unplaced, whose number is
    // axes.size(). The second loop condition keeps that number inside input_shape. An axis of Y
    // that does not fit is passed over, and the match is greedy: X {N} in Y {N, N} takes axis 0,
    // while the unpadded rule takes axis 1.
    for (std::size_t u = 0; u < n_out && axes.size() < n_in; ++u) {
        const symbolic::Expression& extent = input_shape[axes.size()];
        if (symbolic::eq(output_shape[u], extent)) {
            axes.emplace_back(u);
        } else if (symbolic::eq(extent, symbolic::one())) {
            // An extent of 1 uses up this axis of Y as well. X {1, N} in Y {M, N} gives {none, 1},
            // but in Y {N} the 1 takes the only axis, N stays unplaced and the result is nullopt.
            axes.emplace_back(std::nullopt);
        }
    }
    if (axes.size() < n_in) {
        return std::nullopt;
    }
    return axes;
}

std::vector<std::optional<std::size_t>> BroadcastNode::resolve_input_axes() const {
    std::optional<std::vector<std::optional<std::size_t>>> axes =
        input_axes(input_shape_, output_shape_, padded_);
    if (!axes) {
        throw InvalidKRELException("BroadcastNode: Could not resolve indvars for inputs");
    }
    return *axes;
}

void BroadcastNode::validate(const Function& function) const {
    TensorNode::validate(function);
    check_operands();
}

void BroadcastNode::check_operands() const {
    // Called for its check alone; the returned type is not needed here.
    primitive_type(get_parent());
    const types::Tensor& x = connected_tensor(*this, "X", "BroadcastNode");
    const types::Tensor& y = connected_tensor(*this, "Y", "BroadcastNode");
    if (const std::optional<std::string> fault = shapes_fault(x, y, input_shape_, output_shape_)) {
        throw InvalidKRELException(*fault);
    }
}

// Returns the message of the first mismatch, X before Y, and leaves the throwing to the caller.
// Ranks are compared before extents, so the loops never index past the end of a tensor's shape.
// Each tensor is compared only with its own stored shape; whether the two shapes broadcast is
// decided by input_axes.
std::optional<std::string>
BroadcastNode::shapes_fault(const types::Tensor& x, const types::Tensor& y,
                            const std::vector<symbolic::Expression>& input_shape,
                            const std::vector<symbolic::Expression>& output_shape) {
    if (!x.is_scalar()) {
        if (x.shape().size() != input_shape.size()) {
            return "Library Node: Tensor shape must match node shape. Tensor shape: " +
                   std::to_string(x.shape().size()) + " Node shape: " + std::to_string(input_shape.size());
        }
        for (std::size_t i = 0; i < input_shape.size(); ++i) {
            if (!symbolic::eq(x.shape()[i], input_shape[i])) {
                return "Library Node: Tensor shape does not match expected shape. Tensor shape: " +
                       x.shape()[i]->__str__() + " Expected shape: " + input_shape[i]->__str__();
            }
        }
    }
    if (y.shape().size() != output_shape.size()) {
        return "Library Node: Output tensor shape must match node shape. Output tensor shape: " +
               std::to_string(y.shape().size()) + " Node shape: " + std::to_string(output_shape.size());
    }
    for (std::size_t i = 0; i < output_shape.size(); ++i) {
        if (!symbolic::eq(y.shape()[i], output_shape[i])) {
            return "Library Node: Output tensor shape does not match expected shape. Output tensor shape: " +
                   y.shape()[i]->__str__() + " Expected shape: " + output_shape[i]->__str__();
        }
    }
    return std::nullopt;
}

void BroadcastNode::replace(symbolic::Expression old_expression, symbolic::Expression new_expression) {
    // Iterating over pointers makes the substitution change the members themselves. Both shapes
    // must follow a renamed symbol, or they would stop matching the tensor types and each other.
    for (std::vector<symbolic::Expression>* shape : {&input_shape_, &output_shape_}) {
        for (symbolic::Expression& extent : *shape) {
            extent = symbolic::subs(extent, old_expression, new_expression);
        }
    }
}

void BroadcastNode::replace(const symbolic::ExpressionMap& replacements) {
    input_shape_ = symbolic::substitute(input_shape_, replacements);
    output_shape_ = symbolic::substitute(output_shape_, replacements);
}

std::unique_ptr<data_flow::DataFlowNode> BroadcastNode::clone(std::size_t element_id, graph::Vertex vertex,
                                                              data_flow::DataFlowGraph& parent) const {
    // The flag has to travel with the shapes, since the same shapes can resolve to other axes
    // under the other rule.
    return std::make_unique<BroadcastNode>(element_id, debug_info(), vertex, parent, input_shape_,
                                           output_shape_, padded_);
}

symbolic::SymbolSet BroadcastNode::symbols() const {
    symbolic::SymbolSet result;
    for (const std::vector<symbolic::Expression>* shape : {&input_shape_, &output_shape_}) {
        for (const symbolic::Expression& extent : *shape) {
            result.merge(symbolic::atoms(extent));
        }
    }
    return result;
}

data_flow::PointerAccessMetaHandle BroadcastNode::pointer_access_type(int input_index) const {
    return result_then_source_access(input_index);
}

bool BroadcastNode::expand(passes::LibNodeExpander::ExpandContext& context, scf::Block&) {
    const data_flow::DataFlowGraph& graph = get_parent();
    if (graph.in_degree(*this) != 2 || graph.out_degree(*this) != 0) {
        return context.unable();
    }
    check_operands();
    const std::vector<std::optional<std::size_t>> axes = resolve_input_axes();
    const data_flow::Memlet& y = connected_memlet(*this, "Y", "BroadcastNode");
    const data_flow::Memlet& x = connected_memlet(*this, "X", "BroadcastNode");
    // One use per input in connector order: Y is written, X is read.
    const std::vector<passes::LibNodeExpander::InputUse> uses{input_use_write, input_use_read};
    // An engaged result means the helper has already settled the expansion, whether true or false,
    // so it is returned as it stands. Only an empty result goes on to the direct lowering below.
    if (const std::optional<bool> staged =
            expand_through_copies(*this, context, uses, SameViewReads::element_wise)) {
        return *staged;
    }
    std::unique_ptr<passes::LibNodeExpander::AccessNodeExpand> expansion =
        context.replacement_requires_access_nodes(uses);
    if (expansion == nullptr) {
        return context.unable();
    }
    builder::StructuredKRELBuilder& builder = expansion->builder();
    MapNest nest;
    // Without axes there is no map to build and nest.indices stays empty, so the target subset is
    // empty too. The resolved axes are then also empty, because an X with axes cannot fit a Y
    // without them.
    if (output_shape_.empty()) {
        nest.body = &expansion->replace_with_sequence();
    } else {
        nest = add_map_nest(*expansion, output_shape_, debug_info());
    }
    scf::Block& block = builder.add_block(*nest.body, debug_info());
    data_flow::AccessNode& source = expansion->add_indirect_read_access(block, 1);
    data_flow::AccessNode& target = expansion->add_indirect_write_access(block, 0);
    std::vector<symbolic::Expression> source_subset;
    // A 0-d X has no axes to index even when input_shape_ lists some, since shapes_fault skips its
    // shape. Its subset must therefore stay empty.
    if (!dynamic_cast<const types::Tensor&>(x.base_type()).is_scalar()) {
        for (const std::optional<std::size_t>& axis : axes) {
            // For X {1, N} and Y {M, N} the axes are {none, 1}, so the iteration (i, j) reads X at
            // {0, j} and writes Y at {i, j}.
            source_subset.push_back(axis ? nest.indices[*axis] : symbolic::zero());
        }
    }
    auto& assign = builder.add_tasklet(block, data_flow::TaskletCode::assign, "_out", {"_in"}, debug_info());
    builder.add_computational_memlet(block, source, assign, "_in", source_subset, x.base_type(),
                                     debug_info());
    builder.add_computational_memlet(block, assign, "_out", target, nest.indices, y.base_type(),
                                     debug_info());
    return expansion->successfully_expanded();
}

nlohmann::json BroadcastNodeSerializer::serialize(const data_flow::LibraryNode& node) {
    const auto& broadcast = dynamic_cast<const BroadcastNode&>(node);
    nlohmann::json j;
    j["code"] = broadcast.code().value();
    j["input_shape"] = shape_to_json(broadcast.input_shape());
    j["output_shape"] = shape_to_json(broadcast.output_shape());
    // Always written, because a reader takes a missing key as true and would align an unpadded
    // node from the left.
    j["padded"] = broadcast.padded();
    return j;
}

data_flow::LibraryNode& BroadcastNodeSerializer::deserialize(const nlohmann::json& j,
                                                             builder::StructuredKRELBuilder& builder,
                                                             scf::Block& block) {
    namespace reading = serializer::json_reading;
    const std::string element = serializer::library_node_element(j);
    // The registry chose this reader by the code; it must still be there, as a string.
    reading::string_member(j, "code", element);
    const std::vector<symbolic::Expression> input_shape = shape_from_json(j, "input_shape", element);
    const std::vector<symbolic::Expression> output_shape = shape_from_json(j, "output_shape", element);
    // The key is looked up before it is read, so only a present value goes through bool_member.
    const bool padded = !j.contains("padded") || reading::bool_member(j, "padded", element);
    const DebugInfo debug_info = serializer::library_node_debug_info(j);
    return builder.add_library_node<BroadcastNode>(block, debug_info, input_shape, output_shape, padded);
}

}  // namespace krel::math::tensor
