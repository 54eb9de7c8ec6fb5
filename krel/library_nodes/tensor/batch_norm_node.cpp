/*
 * Lowers a batch normalisation node to nested maps around one block of scalar arithmetic, and
 * carries the node through checking, symbol replacement, cloning and JSON. The expansion does its
 * refusing before it replaces the node, then builds maps over the layout's shape and hands their
 * index variables to BatchNormBody, which wires the formula from tasklets and a square root. The
 * layout is the state most methods share: it gives the map bounds, the expected operand shapes and
 * the symbols. Connector indices tie the name list, the list of uses and the access metadata
 * together, so the order of all three must agree.
 */
#include "krel/library_nodes/tensor/batch_norm_node.h"

#include <sstream>
#include <utility>
#include <vector>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/data_flow/pointer_access_meta.h"
#include "krel/ir/data_flow/tasklet.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/types/scalar.h"
#include "krel/library_nodes/cmath/cmath_node.h"
#include "krel/library_nodes/library_node_json.h"
#include "krel/library_nodes/tensor/connected_tensor.h"
#include "krel/library_nodes/tensor/norm_helpers.h"
#include "krel/library_nodes/tensor/tensor_overlap.h"
#include "krel/serializer/json_reading.h"

namespace krel::math::tensor {

namespace {

namespace scf = structured_control_flow;

// A name's position is its connector index, so this order has to match the input_ constants of the
// class: "epsilon" stands at 5 and "B_out" at 6. The list is built on the first call and shared by
// reference afterwards.
const std::vector<std::string>& batch_norm_inputs() {
    static const std::vector<std::string> inputs{"Batch", "Var", "E", "Gamma", "Beta", "epsilon", "B_out"};
    return inputs;
}

// The connectors that carry tensors. epsilon is left out because it is a scalar, with neither a
// shape to compare nor a subset to add, so the loops over this array must not meet it.
constexpr std::size_t batch_norm_tensors[] = {BatchNormNode::input_Batch, BatchNormNode::input_Var,
                                              BatchNormNode::input_E,     BatchNormNode::input_Gamma,
                                              BatchNormNode::input_Beta,  BatchNormNode::input_B_out};

// The element computation of one block: each step's memlets, then its temporary.
struct BatchNormBody {
    // These references are borrowed from expand, so a body must not outlive that call. The object
    // is filled by position there, which makes the order of the fields part of its use.
    const BatchNormNode& node;
    passes::LibNodeExpander::AccessNodeExpand& handle;
    builder::StructuredKRELBuilder& builder;
    scf::Block& block;
    types::Scalar element;
    std::vector<symbolic::Expression> at_element;  // the indices of every axis
    // Used for Var, E, Gamma and Beta, which have one axis of length C. For element [n, c, h, w]
    // it holds just c, while at_element holds all four indices.
    std::vector<symbolic::Expression> at_channel;  // the channel index alone

    // Takes the type from the operand's own memlet, so its strides and offset apply to the new
    // access. The edge is dereferenced untested: expand has already found every connector fed, and
    // the node's in-edges must last until build returns.
    const types::IType& type_of(std::size_t input) const {
        return node.get_parent().in_edge_for_connector(node, node.input(input))->base_type();
    }
    // A fresh "_batchn_tmp_<index>" and its access node.
    data_flow::AccessNode& temporary(int index) const {
        return builder.add_access(block, create_temp_var(builder, "_batchn_tmp", index, element),
                                  DebugInfo());
    }
    data_flow::Tasklet& tasklet(data_flow::TaskletCode code, const std::vector<std::string>& inputs,
                                const DebugInfo& debug_info) const {
        return builder.add_tasklet(block, code, "_out", inputs, debug_info);
    }
    void read(data_flow::AccessNode& source, data_flow::CodeNode& target, const std::string& connector,
              const std::vector<symbolic::Expression>& subset, const types::IType& type) const {
        builder.add_computational_memlet(block, source, target, connector, subset, type, DebugInfo());
    }
    // Accepts any code node whose output connector is "_out", which lets the square root share it
    // with the tasklets.
    void write(data_flow::CodeNode& source, data_flow::AccessNode& target,
               const std::vector<symbolic::Expression>& subset, const types::IType& type) const {
        builder.add_computational_memlet(block, source, "_out", target, subset, type, DebugInfo());
    }
    // The tasklet's result in a new temporary.
    data_flow::AccessNode& into_temporary(data_flow::Tasklet& tasklet, int index) const {
        data_flow::AccessNode& result = temporary(index);
        write(tasklet, result, {}, element);
        return result;
    }

    // Wires Batch to B_out through six temporaries, each written once. With Batch 5, Var 3.75,
    // epsilon 0.25, E 1, Gamma 3 and Beta 1: t0 = 4, t1 = 2, t2 = 0.5, t3 = 4, t4 = 2, t5 = 6, and
    // B_out receives 7.
    void build() const {
        using data_flow::TaskletCode;
        const DebugInfo& info = node.debug_info();
        data_flow::AccessNode& batch = handle.add_indirect_read_access(block, BatchNormNode::input_Batch);
        data_flow::AccessNode& var = handle.add_indirect_read_access(block, BatchNormNode::input_Var);
        data_flow::AccessNode& epsilon = handle.add_scalar_input_access(block, BatchNormNode::input_epsilon);
        data_flow::AccessNode& mean = handle.add_indirect_read_access(block, BatchNormNode::input_E);
        data_flow::AccessNode& gamma = handle.add_indirect_read_access(block, BatchNormNode::input_Gamma);
        data_flow::AccessNode& beta = handle.add_indirect_read_access(block, BatchNormNode::input_Beta);
        data_flow::AccessNode& out = handle.add_indirect_write_access(block, BatchNormNode::input_B_out);

        // epsilon goes in under the root, so a channel of variance 0 still has a divisor: with
        // epsilon 0.0001 the root is 0.01 and its inverse 100.
        data_flow::Tasklet& shifted_var = tasklet(TaskletCode::fp_add, {"_in1", "_in2"}, info);
        read(var, shifted_var, "_in1", at_channel, type_of(BatchNormNode::input_Var));
        read(epsilon, shifted_var, "_in2", {}, element);
        data_flow::AccessNode& t0 = into_temporary(shifted_var, 0);

        // The root is a library node, not a tasklet, so into_temporary cannot take it and its
        // result is connected by hand.
        data_flow::AccessNode& t1 = temporary(1);
        auto& root = builder.add_library_node<cmath::CMathNode>(block, info, cmath::CMathFunction::sqrt,
                                                                element.primitive_type());
        read(t0, root, "_in1", {}, element);
        write(root, t1, {}, element);

        data_flow::AccessNode& one = builder.add_constant(block, "1.0", element, DebugInfo());
        // The inverse is formed first and multiplied in later, which rounds twice where one direct
        // division would round once; results may differ in the last bit from a direct quotient.
        data_flow::Tasklet& inverse = tasklet(TaskletCode::fp_div, {"_in1", "_in2"}, DebugInfo());
        read(one, inverse, "_in1", {}, element);
        read(t1, inverse, "_in2", {}, element);
        data_flow::AccessNode& t2 = into_temporary(inverse, 2);

        data_flow::Tasklet& centred = tasklet(TaskletCode::fp_sub, {"_in1", "_in2"}, info);
        read(batch, centred, "_in1", at_element, type_of(BatchNormNode::input_Batch));
        read(mean, centred, "_in2", at_channel, type_of(BatchNormNode::input_E));
        data_flow::AccessNode& t3 = into_temporary(centred, 3);

        data_flow::Tasklet& normalised = tasklet(TaskletCode::fp_mul, {"_in1", "_in2"}, info);
        read(t3, normalised, "_in1", {}, element);
        read(t2, normalised, "_in2", {}, element);
        data_flow::AccessNode& t4 = into_temporary(normalised, 4);

        data_flow::Tasklet& scaled = tasklet(TaskletCode::fp_mul, {"_in1", "_in2"}, info);
        read(t4, scaled, "_in1", {}, element);
        read(gamma, scaled, "_in2", at_channel, type_of(BatchNormNode::input_Gamma));
        data_flow::AccessNode& t5 = into_temporary(scaled, 5);

        data_flow::Tasklet& shifted = tasklet(TaskletCode::fp_add, {"_in1", "_in2"}, info);
        read(t5, shifted, "_in1", {}, element);
        read(beta, shifted, "_in2", at_channel, type_of(BatchNormNode::input_Beta));
        // The only write that leaves the block. It uses every index and B_out's own tensor type,
        // so the output may be laid out differently from Batch.
        write(shifted, out, at_element, type_of(BatchNormNode::input_B_out));
    }
};

}  // namespace

BatchNormNode::BatchNormNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                             data_flow::DataFlowGraph& parent, TensorLayout layout,
                             types::PrimitiveType quantization, const StringEnum& implementation_type)
    : TensorNode(element_id, debug_info, vertex, parent, LibraryNodeType_BatchNorm, {}, batch_norm_inputs(),
                 implementation_type),
      layout_(std::move(layout)), quantization_(quantization) {}

// The axis count is tested first because the channel length is read from shape()[1] below. Only
// Batch has to be connected here; another tensor for which input_tensor gives null is passed over.
void BatchNormNode::validate_operands() const {
    if (layout_.shape().size() < 2) {
        throw InvalidKRELException("BatchNormNode: the layout needs a batch and a channel axis, not " +
                                   layout_.toStr());
    }
    if (get_parent().in_edge_for_connector(*this, input(input_Batch)) == nullptr) {
        throw InvalidKRELException("BatchNormNode: Required input 'Batch' is not connected");
    }
    const std::vector<symbolic::Expression> channels{layout_.shape()[1]};
    for (const std::size_t tensor : batch_norm_tensors) {
        if (const types::Tensor* type = input_tensor(tensor)) {
            // Batch and B_out span the whole layout, the others the channel axis alone: for a
            // layout [2, 3, 4, 5] they must have the shapes [2, 3, 4, 5] and [3].
            const bool whole = tensor == input_Batch || tensor == input_B_out;
            validate_shape_matches(whole ? layout_.shape() : channels, type->layout(), input(tensor));
        }
    }
}

void BatchNormNode::validate(const Function& function) const {
    TensorNode::validate(function);
    validate_operands();
}

// The layout is the only member that holds expressions, so collecting from it and replacing in it
// covers the node.
symbolic::SymbolSet BatchNormNode::symbols() const {
    symbolic::SymbolSet result;
    layout_.collect_symbols(result);
    return result;
}

void BatchNormNode::replace(symbolic::Expression old_expression, symbolic::Expression new_expression) {
    layout_.replace_symbols(old_expression, new_expression);
}

void BatchNormNode::replace(const symbolic::ExpressionMap& replacements) {
    layout_.replace_symbols(replacements);
}

std::unique_ptr<data_flow::DataFlowNode> BatchNormNode::clone(std::size_t element_id, graph::Vertex vertex,
                                                              data_flow::DataFlowGraph& parent) const {
    return std::make_unique<BatchNormNode>(element_id, debug_info(), vertex, parent, layout_, quantization_,
                                           implementation_type());
}

std::string BatchNormNode::toStr() const {
    return "BatchNorm(" + layout_.toStr() + ")";
}

symbolic::Expression BatchNormNode::flop() const {
    const std::vector<symbolic::Expression>& s = layout_.shape();
    const std::size_t r = s.size();
    // Without this guard r - 2 would wrap around, being unsigned, and index outside the shape. For
    // [2, 3, 4, 5] the result is (4 * 20 + 3) * 6 = 498.
    if (r < 2) {
        return symbolic::Expression();
    }
    const symbolic::Expression per_channel = symbolic::add(
        symbolic::mul(symbolic::integer(4), symbolic::mul(s[r - 1], s[r - 2])), symbolic::integer(3));
    return symbolic::mul(per_channel, symbolic::mul(s[0], s[1]));
}

data_flow::PointerAccessMetaHandle BatchNormNode::pointer_access_type(int input_index) const {
    if (input_index == static_cast<int>(input_B_out)) {
        return data_flow::PointerAccessMeta::create_full_write_only(symbolic::__nullptr__(), true);
    }
    // Relies on the five tensors that are read standing before epsilon. Index 5 and negative
    // values fall through to the empty handle.
    if (input_index >= 0 && input_index < static_cast<int>(input_epsilon)) {
        return data_flow::PointerAccessMeta::create_read_only(symbolic::__nullptr__(), true);
    }
    return data_flow::PointerAccessMetaHandle();
}

bool BatchNormNode::expand(passes::LibNodeExpander::ExpandContext& context, structured_control_flow::Block&) {
    const data_flow::DataFlowGraph& graph = get_parent();
    // Stricter than validate_operands, which insists on Batch alone: the lowering reads a memlet
    // from every connector, so a single unconnected one makes it decline.
    for (std::size_t k = 0; k < inputs().size(); ++k) {
        if (graph.in_edge_for_connector(*this, input(k)) == nullptr) {
            return context.unable();
        }
    }
    const types::PrimitiveType element = primitive_type(graph);
    if (!is_floating_type(element)) {
        return context.unable();
    }
    // Throws instead of declining, and does so while the graph is still untouched. It also
    // establishes the second axis that maps[1] depends on below.
    validate_operands();
    // The lowering adds its own element subsets: a memlet that already selects part of its container,
    // or a literal standing for a tensor, cannot take them.
    for (const std::size_t tensor : batch_norm_tensors) {
        const data_flow::Memlet* memlet = graph.in_edge_for_connector(*this, input(tensor));
        if (!memlet->subset().empty() ||
            dynamic_cast<const data_flow::AccessNode&>(memlet->src()).is_constant()) {
            return context.unable();
        }
    }
    // One entry per connector, in index order: five reads, the scalar epsilon, then the written
    // B_out.
    const std::vector<passes::LibNodeExpander::InputUse> uses{
        input_use_read, input_use_read,   input_use_read, input_use_read,
        input_use_read, input_use_scalar, input_use_write};
    // A result that holds a value is final, even when that value is false; only an empty one lets
    // the direct lowering below go ahead.
    if (const std::optional<bool> staged =
            expand_through_copies(*this, context, uses, SameViewReads::any_order)) {
        return *staged;
    }
    std::unique_ptr<passes::LibNodeExpander::AccessNodeExpand> handle =
        context.replacement_requires_access_nodes(uses);
    if (handle == nullptr) {
        return context.unable();
    }

    builder::StructuredKRELBuilder& builder = handle->builder();
    // The graph changes from here on, so every check that can decline has to stay above this line.
    scf::Sequence& sequence = handle->replace_with_sequence();
    const std::vector<MapDimension> maps = create_maps(builder, layout_.shape(), sequence);
    std::vector<symbolic::Expression> indices;
    for (const MapDimension& map : maps) {
        indices.push_back(map.indvar);
    }
    scf::Block& body = builder.add_block(*maps.back().body, DebugInfo());
    // The block sits in the innermost map, where all the index variables are in scope. The channel
    // index is that of the second map, since the maps follow the order of the axes.
    BatchNormBody{*this, *handle, builder, body, types::Scalar(element), indices, {maps[1].indvar}}.build();
    return handle->successfully_expanded();
}

// The implementation type is not written, and deserialize sets it to NONE. The debug information
// is not written here either, though deserialize needs it in the same object.
nlohmann::json BatchNormNodeSerializer::serialize(const data_flow::LibraryNode& library_node) {
    const auto& node = dynamic_cast<const BatchNormNode&>(library_node);
    nlohmann::json j;
    j["code"] = node.code().value();
    j["batch_layout"] = layout_to_json(node.layout());
    // Stored as the enumerator's number, so renumbering PrimitiveType would change what existing
    // JSON means.
    j["batch_quant"] = static_cast<std::uint64_t>(node.quantization());
    return j;
}

data_flow::LibraryNode& BatchNormNodeSerializer::deserialize(const nlohmann::json& j,
                                                             builder::StructuredKRELBuilder& builder,
                                                             structured_control_flow::Block& block) {
    namespace reading = serializer::json_reading;
    // The code and every member are read before add_library_node runs, so an object that is
    // refused leaves the block as it was.
    serializer::require_library_node_code(j, LibraryNodeType_BatchNorm);
    const std::string element = serializer::library_node_element(j);
    TensorLayout layout = layout_member(j, "batch_layout", element);
    const auto quantization = static_cast<types::PrimitiveType>(reading::unsigned_member(
        j, "batch_quant", element, static_cast<std::uint64_t>(types::PrimitiveType::PPC_FP128)));
    const DebugInfo debug_info = serializer::library_node_debug_info(j);
    return builder.add_library_node<BatchNormNode>(block, debug_info, std::move(layout), quantization,
                                                   data_flow::ImplementationType_NONE);
}

}  // namespace krel::math::tensor
