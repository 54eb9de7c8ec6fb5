// The lowering of an element-wise node (elementwise_node.h):
//
//   map _i0 < S0:  map _i1 < S1:  ...
//       C[_i0, _i1, ...] = body(A[_i0, _i1, ...], B[_i0, _i1, ...], s, ...)
//
// Every operand memlet keeps its tensor type, so the element each index list selects is the one its
// strides and offset describe (a broadcast axis has stride 0, a reversed one a negative stride); scalars
// and 0-d tensors are read without a subset. The body is a single block, its indices affine in the
// innermost one and nothing carried between iterations, so a vectorising schedule can take the innermost
// map as it is. The indices are fresh containers used only by this nest, so a parallel schedule on an
// outer map privatises them.
#include <stdexcept>

#include "krel/ir/data_flow/constant_node.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/structured/schedule_type.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/traced_exception.h"
#include "krel/ir/types/scalar.h"
#include "krel/library_nodes/tensor/elementwise_node.h"
#include "krel/library_nodes/tensor/tensor_overlap.h"

namespace krel::math::tensor {

namespace {

using Operand = ElementWiseDataflowTensorNode::Operand;

// What the lowering found before asking for the replacement: the target and every connected operand,
// in connector order, with the uses to declare.
struct ElementWiseFeeds {
    const data_flow::AccessNode* target_source = nullptr;
    const types::Tensor* target_type = nullptr;
    std::vector<const data_flow::AccessNode*> sources;
    std::vector<Operand> operands;
    std::vector<passes::LibNodeExpander::InputUse> uses;
};

// The operand an input memlet describes, or empty for a type the nest cannot index (an array, pointer or
// structure) or a memlet that already selects part of its container (it would be indexed twice).
std::optional<Operand> elementwise_operand(const data_flow::Memlet& memlet) {
    if (!memlet.subset().empty()) {
        return std::nullopt;
    }
    const types::IType& type = memlet.base_type();
    if (type.type_id() == types::TypeID::Scalar) {
        return Operand{type.primitive_type(), nullptr};
    }
    if (const auto* tensor = dynamic_cast<const types::Tensor*>(&type)) {
        return Operand{tensor->primitive_type(), &tensor->layout()};
    }
    return std::nullopt;
}

// Inspects the node's inputs only; empty when the lowering cannot start.
std::optional<ElementWiseFeeds> elementwise_feeds(const ElementWiseDataflowTensorNode& node) {
    const data_flow::DataFlowGraph& graph = node.get_parent();
    ElementWiseFeeds feeds;
    const data_flow::Memlet* target = graph.in_edge_for_connector(node, node.input(0));
    if (target == nullptr || !target->subset().empty()) {
        return std::nullopt;
    }
    feeds.target_type = dynamic_cast<const types::Tensor*>(&target->base_type());
    feeds.target_source = graph.find_standalone_entry(target);
    if (feeds.target_type == nullptr || feeds.target_source == nullptr) {
        return std::nullopt;
    }
    feeds.uses.push_back(input_use_write);
    for (std::size_t n = 1; n < node.inputs().size(); ++n) {
        const data_flow::Memlet* memlet = graph.in_edge_for_connector(node, node.input(n));
        if (memlet == nullptr) {
            if (static_cast<int>(n) < node.mandatory_input_count()) {
                return std::nullopt;
            }
            continue;
        }
        const data_flow::AccessNode* source = graph.find_standalone_entry(memlet);
        const std::optional<Operand> operand = elementwise_operand(*memlet);
        if (source == nullptr || !operand) {
            return std::nullopt;
        }
        feeds.sources.push_back(source);
        feeds.operands.push_back(*operand);
        feeds.uses.push_back(operand->second != nullptr ? input_use_read : input_use_scalar);
    }
    return feeds;
}

symbolic::Symbol elementwise_loop_index(builder::StructuredKRELBuilder& builder) {
    const std::string name = builder.find_new_name("_i");
    builder.add_container(name, types::Scalar(types::PrimitiveType::UInt64));
    return symbolic::symbol(name);
}

std::string elementwise_type_name(types::PrimitiveType type) {
    return types::primitive_type_to_string(type);
}

}  // namespace

bool ElementWiseDataflowTensorNode::expand(passes::LibNodeExpander::ExpandContext& context,
                                           structured_control_flow::Block& block) {
    const std::optional<ElementWiseFeeds> feeds = elementwise_feeds(*this);
    if (!feeds) {
        return context.unable();
    }
    // A mis-shaped operand, or a tensor on an input read as one value, would be read out of bounds:
    // refused as validation refuses it.
    validate_target_tensor(get_parent());
    validate_all_input_tensors(get_parent());
    validate_non_tensor_inputs(get_parent());
    std::vector<types::PrimitiveType> operand_types;
    for (const Operand& operand : feeds->operands) {
        operand_types.push_back(operand.first);
    }
    const types::PrimitiveType target_element = feeds->target_type->primitive_type();
    const std::optional<types::PrimitiveType> result =
        expand_operation_result_type(operand_types, target_element);
    if (!result) {
        return context.unable();
    }
    if (*result != target_element) {
        throw InvalidKRELException("On libNode #" + std::to_string(element_id()) +
                                   ": the result is provided as " + elementwise_type_name(*result) +
                                   " but the target requires " + elementwise_type_name(target_element));
    }
    if (const std::optional<bool> staged =
            expand_through_copies(*this, context, feeds->uses, SameViewReads::element_wise)) {
        return *staged;
    }
    std::unique_ptr<passes::LibNodeExpander::AccessNodeExpand> handle =
        context.replacement_requires_access_nodes(feeds->uses);
    if (handle == nullptr) {
        return context.unable();
    }

    // From here on the node counts as expanded: a failure throws, and the pass takes back the nest.
    builder::StructuredKRELBuilder& builder = handle->builder();
    structured_control_flow::Sequence& sequence = handle->replace_with_sequence();
    const EltwiseScope scope = add_eltwise_scope(builder, block.debug_info(), sequence, shape_);
    const std::vector<symbolic::Expression> indices(scope.indices.begin(), scope.indices.end());
    std::vector<ElementInput> inputs;
    for (const types::PrimitiveType type : operand_types) {
        inputs.push_back(ElementInput{nullptr, -1, type});
    }
    structured_control_flow::Block& body = builder.add_block(*scope.body);
    const ElementOutput output = expand_operation_dataflow(builder, body, inputs, target_element);
    if (output.node == nullptr) {
        throw Traced<std::logic_error>("On libNode #" + std::to_string(element_id()) +
                                       ": the element computation was not built");
    }
    std::unordered_map<const data_flow::AccessNode*, data_flow::AccessNode*> copies;
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        create_input(builder, body, *feeds->sources[k], feeds->operands[k], inputs[k], indices, copies);
    }
    create_output(builder, body, *feeds->target_source, *feeds->target_type, output, indices);
    return handle->successfully_expanded();
}

ElementWiseDataflowTensorNode::EltwiseScope ElementWiseDataflowTensorNode::add_eltwise_scope(
    builder::StructuredKRELBuilder& builder, const DebugInfo& debug_info,
    structured_control_flow::Sequence& sequence, const std::vector<symbolic::Expression>& shape) {
    EltwiseScope scope{&sequence, {}};
    for (const symbolic::Expression& extent : shape) {
        const symbolic::Symbol index = elementwise_loop_index(builder);
        auto& map = builder.add_map(*scope.body, index, symbolic::Lt(index, extent), symbolic::zero(),
                                    symbolic::add(index, symbolic::one()),
                                    structured_control_flow::ScheduleType_Sequential::create(), debug_info);
        scope.body = &map.root();
        scope.indices.push_back(index);
    }
    return scope;
}

bool ElementWiseDataflowTensorNode::create_input(
    builder::StructuredKRELBuilder& builder, structured_control_flow::Block& block,
    const data_flow::AccessNode& source, const Operand& operand, const ElementInput& input,
    const std::vector<symbolic::Expression>& indices,
    std::unordered_map<const data_flow::AccessNode*, data_flow::AccessNode*>& copies) {
    if (input.node == nullptr) {
        return false;
    }
    if (input.type != operand.first) {
        throw InvalidKRELException("Input " + std::to_string(input.index) + " on node #" +
                                   std::to_string(input.node->element_id()) + " is required as " +
                                   elementwise_type_name(input.type) + " but provided as " +
                                   elementwise_type_name(operand.first));
    }
    data_flow::AccessNode*& copy = copies[&source];
    if (copy == nullptr) {
        copy = source.is_constant()
                   ? &builder.add_constant(block, source.data(), types::Scalar(operand.first))
                   : &builder.add_access(block, source.data());
    }
    const bool has_axes = operand.second != nullptr && !operand.second->is_scalar();
    builder.add_computational_memlet(
        block, *copy, *input.node, input.node->input(static_cast<std::size_t>(input.index)),
        has_axes ? indices : std::vector<symbolic::Expression>{}, *access_type(operand));
    return true;
}

void ElementWiseDataflowTensorNode::create_output(builder::StructuredKRELBuilder& builder,
                                                  structured_control_flow::Block& block,
                                                  const data_flow::AccessNode& target_source,
                                                  const types::Tensor& target_type,
                                                  const ElementOutput& output,
                                                  const std::vector<symbolic::Expression>& indices) {
    if (output.type != target_type.primitive_type()) {
        throw InvalidKRELException("Output " + std::to_string(output.index) + " on node #" +
                                   std::to_string(output.node->element_id()) + " is provided as " +
                                   elementwise_type_name(output.type) + " but required as " +
                                   elementwise_type_name(target_type.primitive_type()));
    }
    auto& target = builder.add_access(block, target_source.data());
    builder.add_computational_memlet(block, *output.node,
                                     output.node->output(static_cast<std::size_t>(output.index)), target,
                                     indices, target_type);
}

std::unique_ptr<types::IType> ElementWiseDataflowTensorNode::access_type(const Operand& operand) {
    const types::Scalar element(operand.first);
    if (operand.second != nullptr) {
        return std::make_unique<types::Tensor>(element, *operand.second);
    }
    return std::make_unique<types::Scalar>(element);
}

}  // namespace krel::math::tensor
