// The range node: fills the tensor (or pointer) at "_out" over the node's shape with start + step * i0,
// where i0 is the index along the first axis. Along the other axes it repeats that value, so a 2-D range
// holds equal rows' worth of each first index, not np.arange's flat count. "_start", "_end" and "_step"
// are scalars; "_end" is carried for the front end and never read. The lowering is a nest of sequential
// maps with an fma over a cast of i0 (floating output) or an integer multiply and add. A range of empty
// shape has no index to fill by and is refused.
//
// JSON form: {"code": "ml::Arange", "shape": ["N"]} beside the keys every library node has.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "krel/library_nodes/tensor/tensor_node.h"
#include "krel/serializer/library_node_serializer.h"

namespace krel::math::tensor {

class ArangeNode : public TensorNode {
public:
    ArangeNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
               data_flow::DataFlowGraph& parent, const std::vector<symbolic::Expression>& shape,
               const StringEnum& implementation_type);
    static const StringEnum& node_code() { return LibraryNodeType_Arange; }

    const std::vector<symbolic::Expression>& shape() const { return shape_; }

    // The tensor-node checks; "_out" a tensor or pointer, the other three scalars ("ArangeNode: _start
    // input must be of scalar type. Found type: <type>"); the shape not empty.
    void validate(const Function& function) const override;
    void replace(symbolic::Expression old_expression, symbolic::Expression new_expression) override;
    void replace(const symbolic::ExpressionMap& replacements) override;
    std::unique_ptr<data_flow::DataFlowNode> clone(std::size_t element_id, graph::Vertex vertex,
                                                   data_flow::DataFlowGraph& parent) const override;
    symbolic::SymbolSet symbols() const override;
    // "_out" full write-only, the scalars read-only.
    data_flow::PointerAccessMetaHandle pointer_access_type(int input_index) const override;
    using LibraryNode::pointer_access_type;
    bool expand(passes::LibNodeExpander::ExpandContext& context,
                structured_control_flow::Block& block) override;
    bool supports_integer_types() const override { return true; }

private:
    std::vector<symbolic::Expression> shape_;
};

class ArangeNodeSerializer : public serializer::LibraryNodeSerializer {
public:
    nlohmann::json serialize(const data_flow::LibraryNode& node) override;
    // "shape" and "debug_info" are required; InvalidKRELException "Invalid library node code" for an
    // object of another code.
    data_flow::LibraryNode& deserialize(const nlohmann::json& j, builder::StructuredKRELBuilder& builder,
                                        structured_control_flow::Block& block) override;
};

}  // namespace krel::math::tensor
