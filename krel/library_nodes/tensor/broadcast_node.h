// The broadcast node: X repeated into the larger Y as np.broadcast_to does, along every axis of Y that X
// lacks and every axis where X has the extent 1 (the constant, never a symbol). With `padded` false
// (what the Python builder makes) the axes of X line up with the trailing axes of Y, as in NumPy; with
// `padded` true (the reader's default for documents without the key) each axis of X takes the next axis
// of Y from the left that it equals, or that it can be broadcast along when its extent is 1. A 0-d X
// gives every element of Y its one element. The lowering is one nest of "SEQUENTIAL" maps over Y with one
// assignment; each iteration writes its own element of Y.
//
// JSON form: {"code": "ml::Broadcast", "input_shape": ["1", "N"], "output_shape": ["M", "N"],
// "padded": false}.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "krel/library_nodes/tensor/tensor_node.h"
#include "krel/serializer/library_node_serializer.h"

namespace krel::math::tensor {

class BroadcastNode : public TensorNode {
public:
    BroadcastNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                  data_flow::DataFlowGraph& parent, const std::vector<symbolic::Expression>& input_shape,
                  const std::vector<symbolic::Expression>& output_shape, bool padded);
    static const StringEnum& node_code() { return LibraryNodeType_Broadcast; }

    const std::vector<symbolic::Expression>& input_shape() const { return input_shape_; }
    const std::vector<symbolic::Expression>& output_shape() const { return output_shape_; }
    bool padded() const { return padded_; }

    // For each axis of X the axis of Y whose index reads it, or none where X has the extent 1 and is read
    // at 0. InvalidKRELException "BroadcastNode: Could not resolve indvars for inputs" when the shapes do
    // not broadcast.
    std::vector<std::optional<std::size_t>> resolve_input_axes() const;

    // The tensor-node checks, then check_operands.
    void validate(const Function& function) const override;
    // One element type at every memlet, then for "X" (its shape skipped when it is 0-d) and "Y":
    // "BroadcastNode: No memlet connected at connector: <c>", "BroadcastNode: Expected tensor type at
    // connector '<c>' but got: <type>", and the shape messages of the node.
    void check_operands() const;

    void replace(symbolic::Expression old_expression, symbolic::Expression new_expression) override;
    void replace(const symbolic::ExpressionMap& replacements) override;
    std::unique_ptr<data_flow::DataFlowNode> clone(std::size_t element_id, graph::Vertex vertex,
                                                   data_flow::DataFlowGraph& parent) const override;
    symbolic::SymbolSet symbols() const override;
    data_flow::PointerAccessMetaHandle pointer_access_type(int input_index) const override;
    using LibraryNode::pointer_access_type;
    // A node not wired as two inputs and no output is left in place. Checks the operands and resolves the
    // axes before the grant: a refusal changes nothing. An empty output_shape gets its one copy in a new
    // sequence after the node's block.
    bool expand(passes::LibNodeExpander::ExpandContext& context,
                structured_control_flow::Block& block) override;
    bool supports_integer_types() const override { return true; }

private:
    std::vector<symbolic::Expression> input_shape_;
    std::vector<symbolic::Expression> output_shape_;
    bool padded_;
};

class BroadcastNodeSerializer : public serializer::LibraryNodeSerializer {
public:
    nlohmann::json serialize(const data_flow::LibraryNode& node) override;
    // "code" (a string, not compared), "input_shape", "output_shape" and "debug_info" are required;
    // "padded" is a boolean, true when absent.
    data_flow::LibraryNode& deserialize(const nlohmann::json& j, builder::StructuredKRELBuilder& builder,
                                        structured_control_flow::Block& block) override;
};

}  // namespace krel::math::tensor
