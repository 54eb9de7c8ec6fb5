// The base of the tensor nodes that apply one scalar operation to every element of tensors of one
// symbolic shape. The result is written through the tensor at the first input connector (the target);
// the operands follow, the first tensor_input_count() inputs (target included) carrying tensors or
// scalars, the rest scalars, and the inputs from mandatory_input_count() on optional. There are no output
// connectors.
//
// expand (elementwise_expansion.cpp) lowers a node into a nest of sequential maps, one per dimension,
// whose innermost block reads each operand at the loop indices through its memlet's own tensor type (so
// strided, offset, reversed and broadcast views address what they describe) and writes the target
// element. The target may be an operand's own view, read element by element in place; an operand that
// may otherwise share bytes with the target is read through a copy made first (tensor_overlap.h). An
// operation supplies only the scalar body, through two hooks:
//   - expand_operation_result_type, asked before the replacement is granted: the element type the body
//     will produce from the operands' element types, or empty when it cannot build one (the node then
//     stays, unchanged). Every refusal of an operation belongs here, never in the second hook: once the
//     replacement is granted the node counts as expanded.
//   - expand_operation_dataflow, asked after it: builds the body in the given empty block, binds each
//     operand record it reads to a connector, and returns its producer. A body that does not match what
//     the first hook promised makes expand throw, and the expansion pass restores the node.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/data_flow/code_node.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/types/tensor.h"
#include "krel/library_nodes/tensor/tensor_node.h"

namespace krel::math::tensor {

class ElementWiseDataflowTensorNode : public TensorNode {
public:
    // One operand as the body sees it: its consumer and the consumer's input position, set by the hook
    // (node null: the operand is not read), and its element type.
    struct ElementInput {
        data_flow::CodeNode* node = nullptr;
        int index = -1;
        types::PrimitiveType type = types::PrimitiveType::Void;
    };
    // The body's result: its producer (null: no body was built), the producer's output position and the
    // element type produced.
    struct ElementOutput {
        data_flow::CodeNode* node = nullptr;
        int index = 0;
        types::PrimitiveType type = types::PrimitiveType::Void;
    };
    // An operand's element type and its layout; no layout for a scalar operand.
    using Operand = std::pair<types::PrimitiveType, const TensorLayout*>;
    // The loop nest over the shape: its innermost sequence and the loop indices, outermost first.
    struct EltwiseScope {
        structured_control_flow::Sequence* body;
        std::vector<symbolic::Symbol> indices;
    };

    ElementWiseDataflowTensorNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                                  data_flow::DataFlowGraph& parent, const StringEnum& code,
                                  const std::vector<symbolic::Expression>& shape, const std::string& target,
                                  const std::vector<std::string>& operands, types::PrimitiveType quantization,
                                  const StringEnum& implementation_type);

    // The target followed by the operands.
    static std::vector<std::string> build_input_conns(const std::string& target,
                                                      const std::vector<std::string>& operands);
    // The operands' connectors: every input connector after the target's.
    std::vector<std::string> operand_names() const;

    const std::vector<symbolic::Expression>& shape() const { return shape_; }
    // The element type fixed for the result; Void when none is.
    types::PrimitiveType fixed_quantization() const { return fixed_quantization_; }
    void set_fixed_quantization(types::PrimitiveType quantization) { fixed_quantization_ = quantization; }
    // The fixed quantization, or the memlets' common type without one.
    types::PrimitiveType quantization(const data_flow::DataFlowGraph& graph) const;
    // The memlets' common type when no other type is fixed; empty when the fixed one differs from it.
    std::optional<types::PrimitiveType> uniform_quantization(const data_flow::DataFlowGraph& graph) const;

    // The tensor-node checks, then validate_target_tensor, validate_all_input_tensors and
    // validate_non_tensor_inputs, in this order.
    void validate(const Function& function) const override;
    void replace(symbolic::Expression old_expression, symbolic::Expression new_expression) override;
    // All pairs at once, so that a map swapping two symbols swaps them.
    void replace(const symbolic::ExpressionMap& replacements) override;
    symbolic::SymbolSet symbols() const override;
    // The target full write-only, the other tensor inputs read-only, both of unstated extent and never
    // captured; nothing for the scalar inputs.
    data_flow::PointerAccessMetaHandle pointer_access_type(int input_index) const override;
    using LibraryNode::pointer_access_type;
    bool expand(passes::LibNodeExpander::ExpandContext& context,
                structured_control_flow::Block& block) override;

    virtual int tensor_input_count() const { return static_cast<int>(inputs().size()); }
    virtual int mandatory_input_count() const { return static_cast<int>(inputs().size()); }

    // "On libNode #<id>: input <target> is not connected"; "... input <target> must be a tensor, not <type>"
    // for a target memlet of any other type; then the shape check named "output tensor".
    void validate_target_tensor(const data_flow::DataFlowGraph& graph) const;
    // For each tensor operand: "... is not connected"; a scalar or a tensor of no dimensions passes; an
    // array, pointer or structure is refused with "... input <name> must be a tensor or a scalar, not
    // <type>"; any other tensor gets the shape check named "input <name>".
    void validate_all_input_tensors(const data_flow::DataFlowGraph& graph) const;
    // The scalar inputs: "... input <name> is not scalar" for a connected non-scalar, "... is not
    // connected" for an open mandatory one.
    virtual void validate_non_tensor_inputs(const data_flow::DataFlowGraph& graph) const;

    // See the opening of this file. operand_types: one per connected operand, in connector order.
    virtual std::optional<types::PrimitiveType>
    expand_operation_result_type(const std::vector<types::PrimitiveType>& operand_types,
                                 types::PrimitiveType target_type) const = 0;
    // inputs: one record per connected operand, in connector order (the target excluded), node null and
    // index -1; result_type: the target's element type. Adds no access node of an operand or the target.
    virtual ElementOutput expand_operation_dataflow(builder::StructuredKRELBuilder& builder,
                                                    structured_control_flow::Block& block,
                                                    std::vector<ElementInput>& inputs,
                                                    types::PrimitiveType result_type) = 0;

    // A new transient container named from `name` (the first free variant) and an access node of it in
    // `block`: the bodies' intermediate scalars.
    data_flow::AccessNode& create_tmp_access_node(builder::StructuredKRELBuilder& builder,
                                                  structured_control_flow::Block& block,
                                                  const std::string& name, const types::IType& type) const;
    // A temporary from `name` of the element type `type` that the producer's "_out" writes, through a
    // memlet of the given debug information (the temporary's access node has none).
    data_flow::AccessNode& store_in_tmp(builder::StructuredKRELBuilder& builder,
                                        structured_control_flow::Block& block, data_flow::CodeNode& producer,
                                        const std::string& name, types::PrimitiveType type,
                                        const DebugInfo& debug_info) const;
    // The first `count` operand records read by the consumer's inputs 0 to count - 1.
    static void bind_operands(data_flow::CodeNode& consumer, std::vector<ElementInput>& inputs,
                              std::size_t count);
    // A memlet without subset that carries one element of `type` from source to the consumer's input.
    static void feed_element(builder::StructuredKRELBuilder& builder, structured_control_flow::Block& block,
                             data_flow::AccessNode& source, data_flow::CodeNode& consumer,
                             std::size_t input_index, types::PrimitiveType type, const DebugInfo& debug_info);

    // One "SEQUENTIAL" map per dimension, outermost first, over fresh UInt64 indices "_i<n>"; with an empty
    // shape no map and the given sequence.
    static EltwiseScope add_eltwise_scope(builder::StructuredKRELBuilder& builder,
                                          const DebugInfo& debug_info,
                                          structured_control_flow::Sequence& sequence,
                                          const std::vector<symbolic::Expression>& shape);
    // Feeds one operand to its consumer at the indices (no subset for a scalar or a 0-d tensor), through
    // one copy of the source per source in `copies`. False, adding nothing, when the record's node is null.
    // InvalidKRELException "Input <index> on node #<id> is required as <a> but provided as <b>".
    static bool
    create_input(builder::StructuredKRELBuilder& builder, structured_control_flow::Block& block,
                 const data_flow::AccessNode& source, const Operand& operand, const ElementInput& input,
                 const std::vector<symbolic::Expression>& indices,
                 std::unordered_map<const data_flow::AccessNode*, data_flow::AccessNode*>& copies);
    // Writes the result into the target at the indices, through the target memlet's own tensor type.
    // InvalidKRELException "Output <index> on node #<id> is provided as <a> but required as <b>".
    static void create_output(builder::StructuredKRELBuilder& builder, structured_control_flow::Block& block,
                              const data_flow::AccessNode& target_source, const types::Tensor& target_type,
                              const ElementOutput& output, const std::vector<symbolic::Expression>& indices);
    // A tensor of the operand's element type and layout, or a scalar of it.
    static std::unique_ptr<types::IType> access_type(const Operand& operand);

private:
    types::PrimitiveType fixed_quantization_;
    std::vector<symbolic::Expression> shape_;
};

// The extents' texts separated by ", " ("N, 4"), as the nodes' text forms print a shape.
std::string shape_text(const std::vector<symbolic::Expression>& shape);

// The clone of an element-wise operation whose constructor takes (id, debug info, vertex, graph, shape,
// quantization, implementation type), as each operation's clone returns it.
template <class Node>
std::unique_ptr<data_flow::DataFlowNode> clone_elementwise_node(const Node& node, std::size_t element_id,
                                                                graph::Vertex vertex,
                                                                data_flow::DataFlowGraph& parent) {
    return std::make_unique<Node>(element_id, node.debug_info(), vertex, parent, node.shape(),
                                  node.fixed_quantization(), node.implementation_type());
}

// What the operations of fixed connectors share: the constructor (id, debug info, vertex, graph, shape,
// quantization, implementation type) and clone. Node gives node_code(), target_connector() and
// operand_connectors() as static functions.
template <class Node> class FixedElementWiseNode : public ElementWiseDataflowTensorNode {
public:
    FixedElementWiseNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                         data_flow::DataFlowGraph& parent, const std::vector<symbolic::Expression>& shape,
                         types::PrimitiveType quantization, const StringEnum& implementation_type)
        : ElementWiseDataflowTensorNode(element_id, debug_info, vertex, parent, Node::node_code(), shape,
                                        Node::target_connector(), Node::operand_connectors(), quantization,
                                        implementation_type) {}

    std::unique_ptr<data_flow::DataFlowNode> clone(std::size_t element_id, graph::Vertex vertex,
                                                   data_flow::DataFlowGraph& parent) const override {
        return clone_elementwise_node(static_cast<const Node&>(*this), element_id, vertex, parent);
    }
};

}  // namespace krel::math::tensor
