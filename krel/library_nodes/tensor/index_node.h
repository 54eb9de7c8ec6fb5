// The gather node: NumPy's advanced indexing of one block of consecutive dimensions. n index tensors
// I0 ... I(n-1) of one shape (the index shape) replace the n dimensions of X from dim_offset on, so Y has
// X's extents before the block, the index shape, then X's extents after it:
//   Y[p..., q..., s...] = X[p..., I0[q...], ..., I(n-1)[q...], s...].
// Index values are used as read: a negative one does not count from the end and none is bounds-checked.
// X, Y and the index tensors may have different element types (no common-type check); validation
// compares each connected tensor with its shape. The lowering is a nest of "SEQUENTIAL" maps over Y whose
// body loads the indices into Int64 containers ("_idx<k>") and then copies the element.
//
// JSON form: {"code": "ml::Index", "input_shape": [...], "index_shape": [...], "dim_offset": 1,
// "num_indices": 1}.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "krel/library_nodes/tensor/tensor_node.h"
#include "krel/serializer/library_node_serializer.h"

namespace krel::math::tensor {

class IndexNode : public TensorNode {
public:
    // Inputs "Y", "X", then "I0" ... "I<n-1>".
    IndexNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
              data_flow::DataFlowGraph& parent, const std::vector<symbolic::Expression>& input_shape,
              const std::vector<symbolic::Expression>& index_shape, std::int64_t dim_offset,
              std::int64_t num_indices, const StringEnum& implementation_type);
    static const StringEnum& node_code() { return LibraryNodeType_Index; }

    const std::vector<symbolic::Expression>& input_shape() const { return input_shape_; }
    const std::vector<symbolic::Expression>& index_shape() const { return index_shape_; }
    std::int64_t dim_offset() const { return dim_offset_; }
    std::int64_t num_indices() const { return num_indices_; }
    // Call only on a node whose numbers passed check_index.
    std::vector<symbolic::Expression> output_shape() const;
    static std::vector<symbolic::Expression>
    output_shape(const std::vector<symbolic::Expression>& input_shape,
                 const std::vector<symbolic::Expression>& index_shape, std::int64_t dim_offset,
                 std::int64_t num_indices);
    // The first of check_index's messages about the numbers alone, or empty: what a front end checks
    // before it adds a node.
    static std::optional<std::string> block_fault(const std::vector<symbolic::Expression>& input_shape,
                                                  const std::vector<symbolic::Expression>& index_shape,
                                                  std::int64_t dim_offset, std::int64_t num_indices);

    // "IndexNode: expected at least one index tensor but got <n>", "IndexNode: index_shape must not be
    // empty", "IndexNode: indexed dimension block out of range. dim_offset: <d> num_indices: <n> rank:
    // <r>", then the shapes of the connected tensors.
    void check_index() const;
    void validate(const Function& function) const override;
    void replace(symbolic::Expression old_expression, symbolic::Expression new_expression) override;
    void replace(const symbolic::ExpressionMap& replacements) override;
    std::unique_ptr<data_flow::DataFlowNode> clone(std::size_t element_id, graph::Vertex vertex,
                                                   data_flow::DataFlowGraph& parent) const override;
    symbolic::SymbolSet symbols() const override;
    data_flow::PointerAccessMetaHandle pointer_access_type(int input_index) const override;
    using LibraryNode::pointer_access_type;
    // Checks as check_index before the grant.
    bool expand(passes::LibNodeExpander::ExpandContext& context,
                structured_control_flow::Block& block) override;
    bool supports_integer_types() const override { return true; }

private:
    std::vector<symbolic::Expression> input_shape_, index_shape_;
    std::int64_t dim_offset_, num_indices_;
};

class IndexNodeSerializer : public serializer::LibraryNodeSerializer {
public:
    nlohmann::json serialize(const data_flow::LibraryNode& node) override;
    // Every key is required; "num_indices" must lie in [1, 1024]. InvalidKRELException "Invalid library
    // node code" for another code.
    data_flow::LibraryNode& deserialize(const nlohmann::json& j, builder::StructuredKRELBuilder& builder,
                                        structured_control_flow::Block& block) override;
};

}  // namespace krel::math::tensor
