// The slice node: copies X[..., start:end:step, ...] along one dimension into Y, as NumPy's basic slicing
// does on one axis, with integer bounds (0 <= start <= end) and a positive step; only the extents are
// symbolic. Y has X's shape with (end - start + step - 1) / step at the sliced dimension. Validation
// compares both tensors with those shapes and refuses an end beyond a constant extent; a symbolic extent
// is trusted, not clamped. The lowering is a nest of "SEQUENTIAL" maps over Y with one assignment.
//
// JSON form: {"code": "ml::Slice", "input_shape": ["N", "8"], "dim": 1, "start": 2, "end": 7, "step": 2}.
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

class SliceNode : public TensorNode {
public:
    SliceNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
              data_flow::DataFlowGraph& parent, const std::vector<symbolic::Expression>& input_shape,
              std::int64_t dim, std::int64_t start, std::int64_t end, std::int64_t step,
              const StringEnum& implementation_type);
    static const StringEnum& node_code() { return LibraryNodeType_Slice; }

    const std::vector<symbolic::Expression>& input_shape() const { return input_shape_; }
    std::int64_t dim() const { return dim_; }
    std::int64_t start() const { return start_; }
    std::int64_t end() const { return end_; }
    std::int64_t step() const { return step_; }
    // input_shape with the slice's count at dim; call only on a node whose bounds passed check_slice.
    std::vector<symbolic::Expression> output_shape() const;
    static std::vector<symbolic::Expression> output_shape(std::vector<symbolic::Expression> input_shape,
                                                          std::int64_t dim, std::int64_t start,
                                                          std::int64_t end, std::int64_t step);
    // The first of check_slice's messages about the bounds, or empty: what a front end checks before it
    // adds a node.
    static std::optional<std::string> bounds_fault(const std::vector<symbolic::Expression>& input_shape,
                                                   std::int64_t dim, std::int64_t start, std::int64_t end,
                                                   std::int64_t step);

    // "SliceNode: dim out of range. dim: <d> rank: <r>", "SliceNode: step must be positive but got <s>",
    // "SliceNode: expected 0 <= start <= end but got start: <a> end: <b>", "SliceNode: end <b> is beyond
    // the extent <x> of dimension <d>", then the shapes of the connected X and Y.
    void check_slice() const;
    void validate(const Function& function) const override;
    void replace(symbolic::Expression old_expression, symbolic::Expression new_expression) override;
    void replace(const symbolic::ExpressionMap& replacements) override;
    std::unique_ptr<data_flow::DataFlowNode> clone(std::size_t element_id, graph::Vertex vertex,
                                                   data_flow::DataFlowGraph& parent) const override;
    symbolic::SymbolSet symbols() const override;
    data_flow::PointerAccessMetaHandle pointer_access_type(int input_index) const override;
    using LibraryNode::pointer_access_type;
    // Checks as check_slice before the grant.
    bool expand(passes::LibNodeExpander::ExpandContext& context,
                structured_control_flow::Block& block) override;
    bool supports_integer_types() const override { return true; }

private:
    std::vector<symbolic::Expression> input_shape_;
    std::int64_t dim_, start_, end_, step_;
};

class SliceNodeSerializer : public serializer::LibraryNodeSerializer {
public:
    nlohmann::json serialize(const data_flow::LibraryNode& node) override;
    // Every key is required; InvalidKRELException "Invalid library node code" for another code.
    data_flow::LibraryNode& deserialize(const nlohmann::json& j, builder::StructuredKRELBuilder& builder,
                                        structured_control_flow::Block& block) override;
};

}  // namespace krel::math::tensor
