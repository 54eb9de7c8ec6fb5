/*
 * Joins tensors along one axis by lowering to a loop nest over the result in which a chain of
 * cases picks the source of each element. The node keeps its own copy of the layouts beside those
 * on the connected memlets, and check_operands requires the two to agree before validation passes
 * or expansion builds anything. The shape rules sit in layouts_fault, which needs no node.
 * Connector positions tie the parts together: tensor i, layout i, use i and access i are the same
 * operand, and the result comes after the last tensor. The serializer writes and reads the same
 * constructor arguments, leaving the semantic checks to check_operands.
 */
#include "krel/library_nodes/tensor/concat_node.h"

#include <sstream>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/if_else.h"
#include "krel/library_nodes/library_node_json.h"
#include "krel/library_nodes/tensor/connected_tensor.h"
#include "krel/library_nodes/tensor/map_nest.h"
#include "krel/library_nodes/tensor/tensor_overlap.h"
#include "krel/serializer/json_reading.h"

namespace krel::math::tensor {

namespace scf = structured_control_flow;

namespace {

// The result goes last. result(), tensors() and the access index n in expand depend on that
// position.
std::vector<std::string> concat_connectors(std::vector<std::string> tensors, const std::string& result) {
    tensors.push_back(result);
    return tensors;
}

// "[4,6]".
std::string concat_shape_text(const TensorLayout& layout) {
    std::string text = "[";
    for (std::size_t d = 0; d < layout.shape().size(); ++d) {
        text += (d == 0 ? "" : ",") + layout.shape()[d]->__str__();
    }
    return text + "]";
}

}  // namespace

// The result is passed among the input connectors and the output list stays empty, which is why
// check_operands refuses a node with outgoing edges.
ConcatNode::ConcatNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                       data_flow::DataFlowGraph& parent, const std::string& result,
                       const TensorLayout& result_layout, const std::vector<std::string>& tensors,
                       const std::vector<TensorLayout>& tensor_layouts, std::int64_t dim,
                       const StringEnum& implementation_type)
    : TensorNode(element_id, debug_info, vertex, parent, LibraryNodeType_Concat, {},
                 concat_connectors(tensors, result), implementation_type),
      result_layout_(result_layout), tensor_layouts_(tensor_layouts), dim_(dim) {}

std::vector<std::string> ConcatNode::tensors() const {
    // The constructor puts the result into the connector list even when there are no tensors, so
    // the list has a last element to leave out.
    return std::vector<std::string>(inputs().begin(), inputs().end() - 1);
}

void ConcatNode::validate(const Function& function) const {
    TensorNode::validate(function);
    check_operands();
}

// Runs from validate and again from expand. The count check has to precede the loop over the
// inputs, which indexes connectors and layouts with the same i.
void ConcatNode::check_operands() const {
    primitive_type(get_parent());
    const std::size_t n = inputs().size() - 1;
    if (tensor_layouts_.size() != n) {
        throw InvalidKRELException(
            "ConcatNode: Number of input tensors does not match the number of tensor layouts: " +
            std::to_string(n) + " != " + std::to_string(tensor_layouts_.size()));
    }
    const data_flow::DataFlowGraph& graph = get_parent();
    if (graph.out_degree(*this) != 0) {
        throw InvalidKRELException("ConcatNode: Expected no outputs but got: " +
                                   std::to_string(graph.out_degree(*this)));
    }
    const auto check_connector = [&](const std::string& connector, const TensorLayout& layout) {
        const types::Tensor& tensor = connected_tensor(*this, connector, "ConcatNode");
        // Whole layouts are compared here, while layouts_fault looks at shapes alone.
        if (!(tensor.layout() == layout)) {
            throw InvalidKRELException("ConcatNode: Provided tensor layout does not match the tensor type on "
                                       "the edge for connector '" +
                                       connector + "': " + tensor.layout().toStr() + " != " + layout.toStr());
        }
    };
    check_connector(result(), result_layout_);
    for (std::size_t i = 0; i < n; ++i) {
        check_connector(input(i), tensor_layouts_[i]);
    }
    // The stored layouts can stand in for those on the edges from here on, because the checks
    // above have found them equal.
    if (const std::optional<std::string> fault = layouts_fault(result_layout_, tensor_layouts_, dim_)) {
        throw InvalidKRELException(*fault);
    }
}

std::optional<std::string> ConcatNode::layouts_fault(const TensorLayout& result_layout,
                                                     const std::vector<TensorLayout>& tensor_layouts,
                                                     std::int64_t dim) {
    const auto rank = static_cast<std::int64_t>(result_layout.shape().size());
    // A negative axis is refused, not counted from the end. A result of rank 0 has no axis, so no
    // value of dim passes.
    if (dim < 0 || dim >= rank) {
        return "ConcatNode: Cat dimension must be in [0, " + std::to_string(rank - 1) +
               "] but got: " + std::to_string(dim);
    }
    const auto axis = static_cast<std::size_t>(dim);
    // For inputs [4,2] and [4,4] joined along dim 1 into [4,6], the sum goes 0, 2, 6 and must
    // equal the result's 6, while position 0 compares 4 with 4 for each input.
    symbolic::Expression sum = symbolic::zero();
    for (const TensorLayout& layout : tensor_layouts) {
        // Equal ranks are needed before the loop below, which uses p as an index into both shapes.
        if (layout.shape().size() != result_layout.shape().size()) {
            return "ConcatNode: Tensor layouts have different dimensions: " + layout.toStr() +
                   " != " + result_layout.toStr();
        }
        for (std::size_t p = 0; p < layout.shape().size(); ++p) {
            if (p == axis) {
                sum = symbolic::add(sum, layout.shape()[p]);
            } else if (!symbolic::eq(layout.shape()[p], result_layout.shape()[p])) {
                return "ConcatNode: Shapes do not match at position " + std::to_string(p) + ": " +
                       layout.toStr() + " != " + result_layout.toStr();
            }
        }
    }
    // With no tensors the sum is still zero, so the result must then have extent zero along the
    // axis.
    if (!symbolic::eq(sum, result_layout.shape()[axis])) {
        return "ConcatNode: Cat dimension does not match with the sum of tensor dimensions: " +
               sum->__str__() + " != " + result_layout.shape()[axis]->__str__();
    }
    return std::nullopt;
}

// Rewrites the layouts held by the node and leaves the memlet types alone. Those need the same
// replacement, or check_operands finds the two sides different.
void ConcatNode::replace(symbolic::Expression old_expression, symbolic::Expression new_expression) {
    result_layout_.replace_symbols(old_expression, new_expression);
    for (TensorLayout& layout : tensor_layouts_) {
        layout.replace_symbols(old_expression, new_expression);
    }
}

void ConcatNode::replace(const symbolic::ExpressionMap& replacements) {
    result_layout_.replace_symbols(replacements);
    for (TensorLayout& layout : tensor_layouts_) {
        layout.replace_symbols(replacements);
    }
}

std::unique_ptr<data_flow::DataFlowNode> ConcatNode::clone(std::size_t element_id, graph::Vertex vertex,
                                                           data_flow::DataFlowGraph& parent) const {
    // tensors() leaves out the result and the constructor appends it again, so the copy has the
    // same connector order.
    return std::make_unique<ConcatNode>(element_id, debug_info(), vertex, parent, result(), result_layout_,
                                        tensors(), tensor_layouts_, dim_, implementation_type());
}

std::string ConcatNode::toStr() const {
    std::string text = "ConcatNode(" + result() + ": " + concat_shape_text(result_layout_) + ", {";
    // Names by the layouts' positions; a connector list of another length is refused by validation.
    for (std::size_t i = 0; i < tensor_layouts_.size(); ++i) {
        // The bound i + 1 keeps the result from being printed as a tensor: with connectors X0 and
        // Y but two layouts, the second layout is shown under "?".
        text += (i == 0 ? "" : ", ") + (i + 1 < inputs().size() ? input(i) : std::string("?")) + ": " +
                concat_shape_text(tensor_layouts_[i]);
    }
    return text + "}, dim: " + std::to_string(dim_) + ")";
}

// The axis is a plain integer, so the layouts are the node's own source of symbols. A symbol
// shared by several layouts appears once in the set.
symbolic::SymbolSet ConcatNode::symbols() const {
    symbolic::SymbolSet result;
    result_layout_.collect_symbols(result);
    for (const TensorLayout& layout : tensor_layouts_) {
        layout.collect_symbols(result);
    }
    return result;
}

void ConcatNode::rebind_operand_layout(std::size_t input, const TensorLayout& layout) {
    // An index at or past the number of tensors, the result's position included, is ignored
    // without an error.
    if (input < tensor_layouts_.size()) {
        tensor_layouts_[input] = layout;
    }
}

// Elements are copied without arithmetic.
symbolic::Expression ConcatNode::flop() const {
    return symbolic::zero();
}

// Refusals come first, then the attempt through copies, then the direct lowering. In the direct
// lowering each result element is written by the one case whose range holds its position along the
// axis.
bool ConcatNode::expand(passes::LibNodeExpander::ExpandContext& context, scf::Block&) {
    check_operands();
    const std::size_t n = tensor_layouts_.size();
    // The uses follow the connector order, n reads and then the write of the result. The access
    // calls below index the operands in the same way.
    std::vector<passes::LibNodeExpander::InputUse> uses(n, input_use_read);
    uses.push_back(input_use_write);
    // A value here, true or false, is the final answer of the expansion. An empty optional means
    // that the direct lowering below goes ahead.
    if (const std::optional<bool> staged =
            expand_through_copies(*this, context, uses, SameViewReads::element_wise)) {
        return *staged;
    }
    std::unique_ptr<passes::LibNodeExpander::AccessNodeExpand> expansion =
        context.replacement_requires_access_nodes(uses);
    // Without a grant there is no builder to work with, and this method has added nothing of its
    // own yet.
    if (expansion == nullptr) {
        return context.unable();
    }
    builder::StructuredKRELBuilder& builder = expansion->builder();
    scf::Sequence& target = expansion->replace_with_sequence();
    const MapNest nest = add_sequence_map_nest(builder, target, result_layout_.shape(), debug_info());
    scf::IfElse& branches = builder.add_if_else(*nest.body, debug_info());
    const auto axis = static_cast<std::size_t>(dim_);
    const symbolic::Expression& x = nest.indices[axis];
    // The node's own memlets are still read here and in the loop, so the node and its edges must
    // outlive the creation of the sequence.
    const data_flow::Memlet& out = connected_memlet(*this, result(), "ConcatNode");
    symbolic::Expression offset = symbolic::zero();
    for (std::size_t i = 0; i < n; ++i) {
        // The ranges are half-open and adjoin. For extents 2 and 4 the first case takes 0 <= x < 2
        // and the second 2 <= x < 6, and the sum check in layouts_fault makes the last end equal
        // the result's extent.
        const symbolic::Expression end = symbolic::add(offset, tensor_layouts_[i].shape()[axis]);
        scf::Sequence& branch = builder.add_case(
            branches, symbolic::And(symbolic::Ge(x, offset), symbolic::Lt(x, end)), debug_info());
        std::vector<symbolic::Expression> subset = nest.indices;
        // Only the position along the axis is shifted into the input's own range: in the second
        // case above, x = 5 reads position 5 - 2 = 3. The write keeps the unshifted indices.
        subset[axis] = symbolic::sub(x, offset);
        scf::Block& block = builder.add_block(branch, debug_info());
        data_flow::AccessNode& source = expansion->add_scalar_input_access(block, i);
        data_flow::AccessNode& destination = expansion->add_scalar_input_access(block, n);
        auto& assign =
            builder.add_tasklet(block, data_flow::TaskletCode::assign, "_out", {"_in"}, debug_info());
        const data_flow::Memlet& in = connected_memlet(*this, input(i), "ConcatNode");
        builder.add_computational_memlet(block, source, assign, "_in", subset, in.base_type(),
                                         in.debug_info());
        builder.add_computational_memlet(block, assign, "_out", destination, nest.indices, out.base_type(),
                                         out.debug_info());
        // The offset moves on last, since the condition and the subset of this case both need its
        // old value.
        offset = end;
    }
    return expansion->successfully_expanded();
}

nlohmann::json ConcatNodeSerializer::serialize(const data_flow::LibraryNode& node) {
    // The cast is to a reference, so a node of another class raises std::bad_cast.
    const auto& concat = dynamic_cast<const ConcatNode&>(node);
    nlohmann::json j;
    j["code"] = concat.code().value();
    j["result"] = concat.result();
    j["result_layout"] = layout_to_json(concat.result_layout());
    j["tensors"] = concat.tensors();
    nlohmann::json layouts = nlohmann::json::array();
    for (const TensorLayout& layout : concat.tensor_layouts()) {
        layouts.push_back(layout_to_json(layout));
    }
    j["tensor_layouts"] = layouts;
    j["dim"] = concat.dim();
    return j;
}

data_flow::LibraryNode& ConcatNodeSerializer::deserialize(const nlohmann::json& j,
                                                          builder::StructuredKRELBuilder& builder,
                                                          scf::Block& block) {
    namespace reading = serializer::json_reading;
    const std::string element = serializer::library_node_element(j);
    // The registry chose this reader by the code; it must still be there, as a string.
    reading::string_member(j, "code", element);
    const std::string result = reading::string_member(j, "result", element);
    const TensorLayout result_layout = layout_member(j, "result_layout", element);
    const std::vector<std::string> tensors = reading::string_list_member(j, "tensors", element);
    // The number of layouts is not compared with the number of tensors while reading;
    // check_operands does that.
    std::vector<TensorLayout> tensor_layouts;
    for (const nlohmann::json& entry : reading::array_member(j, "tensor_layouts", element)) {
        // The kind of each entry is tested first so that the error names the element and the key.
        if (!entry.is_object()) {
            reading::fail(element,
                          "\"tensor_layouts\" holds a " + reading::kind_of(entry) + ", not an object");
        }
        tensor_layouts.push_back(TensorLayout::deserialize_from_json(entry));
    }
    // The full 64-bit range is accepted here. Whether the axis exists in the result is decided by
    // layouts_fault.
    const std::int64_t dim = reading::integer_member(j, "dim", element, INT64_MIN, INT64_MAX);
    const DebugInfo debug_info = serializer::library_node_debug_info(j);
    // The connector names reach generated code: the builder's name rule judges them as the node is added.
    return builder.add_library_node<ConcatNode>(block, debug_info, result, result_layout, tensors,
                                                tensor_layouts, dim, data_flow::ImplementationType_NONE);
}

}  // namespace krel::math::tensor
