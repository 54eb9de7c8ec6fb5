// The base of the tensor reductions (sum, max, min, mean, std, softmax): a node that reads the tensor at
// "X" over the node's symbolic shape, reduces it over a list of axes and writes the result through the
// tensor at "Y" (same element type). The axes are kept as the creator gave them (negative ones count from
// the end, unsorted, repeated); validation and lowering work on a normalised, sorted copy, and a repeated
// axis reduces its dimension once. With keepdims a reduced dimension stays with extent 1.
//
// expand (reduce_expansion.cpp) checks the wiring, both tensors' shapes and the axes before the
// replacement is granted, so a refused node leaves the IR unchanged, then calls expand_inner. The base
// expand_inner builds two sibling nests in the new sequence: maps over the output that store identity(),
// then maps over the kept input axes around loops over the reduced ones (Reduce loops naming the output
// when reduction_operation() has a value), whose innermost block expand_reduction builds. Every loop is
// "SEQUENTIAL"; a Reduce has no parallel form, so only the outer maps of the main nest may be made
// parallel, and each of their iterations writes output elements of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/ir/types/tensor.h"
#include "krel/library_nodes/tensor/tensor_node.h"

namespace krel::math::tensor {

class ReduceNode : public TensorNode {
public:
    // The memlets entering "X" and "Y" and their tensor types.
    struct ReduceOperands {
        const data_flow::Memlet* input = nullptr;
        const data_flow::Memlet* output = nullptr;
        const types::Tensor* input_type = nullptr;
        const types::Tensor* output_type = nullptr;
    };

    ReduceNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
               data_flow::DataFlowGraph& parent, const StringEnum& code,
               const std::vector<symbolic::Expression>& shape, const std::vector<std::int64_t>& axes,
               bool keepdims);

    const std::vector<symbolic::Expression>& shape() const { return shape_; }
    const std::vector<std::int64_t>& axes() const { return axes_; }
    bool keepdims() const { return keepdims_; }

    // The tensor-node checks, then the shape of "X", the axes, the reduced shape of "Y", and
    // check_result_apart_from_input.
    void validate(const Function& function) const override;
    void replace(symbolic::Expression old_expression, symbolic::Expression new_expression) override;
    void replace(const symbolic::ExpressionMap& replacements) override;
    symbolic::SymbolSet symbols() const override;
    // "ml::Sum(shape=[N, 8], axes=[-1], keep=1)".
    std::string toStr() const override;
    // "Y" full write-only, "X" read-only, both of unstated extent and never captured.
    data_flow::PointerAccessMetaHandle pointer_access_type(int input_index) const override;
    using LibraryNode::pointer_access_type;
    bool expand(passes::LibNodeExpander::ExpandContext& context,
                structured_control_flow::Block& block) override;

    // The axes made non-negative and sorted ascending, repetitions kept. InvalidKRELException "Library
    // Node: Axis value out of bounds. Axis: <a> Shape size: <n>" at the first axis outside the shape (a
    // after adding n to a negative one).
    std::vector<std::int64_t> normalized_axes() const;
    // The shape without the given (normalised) axes, or with extent 1 in their place under keepdims.
    std::vector<symbolic::Expression> reduced_shape(const std::vector<std::int64_t>& axes) const;
    // InvalidKRELException "On libNode #<id>: input <X|Y> is not connected" or "... must be a tensor, not
    // <type>".
    ReduceOperands reduce_operands() const;
    // What validate checks beyond the code-node rules, on the graph alone (expand runs it before the
    // grant): element types, the shape of "X" as the node's, of "Y" as `output_shape`.
    void validate_reduction(const std::vector<symbolic::Expression>& output_shape) const;

    // Whether "X" and "Y" come from access nodes of one container.
    bool reads_output_container() const;
    // Whether the lowering has read all of X before it writes Y, so that Y may lie anywhere in X's
    // container. The base lowering stores the neutral element into Y first.
    virtual bool reads_input_before_writing() const { return false; }
    // Unless reads_input_before_writing: InvalidKRELException "On libNode #<id>: <code> writes its result
    // Y over its input X in the container <name>, before it has read X; reduce into another container"
    // when X and Y are views of one container that may share an element (tensor_overlap.h).
    void check_result_apart_from_input() const;

    // The neutral element's text, a literal of the element type. May throw for a type without one; expand
    // asks for it before the grant.
    virtual std::string identity(types::PrimitiveType type) const = 0;
    virtual std::optional<structured_control_flow::ReductionOperation> reduction_operation() const {
        return std::nullopt;
    }
    // Builds, at the end of `body`, the blocks that combine X at input_subset into Y at output_subset.
    virtual bool expand_reduction(passes::LibNodeExpander::AccessNodeExpand& expansion,
                                  builder::StructuredKRELBuilder& builder,
                                  structured_control_flow::Sequence& body, const types::Tensor& input_type,
                                  const types::Tensor& output_type,
                                  const std::vector<symbolic::Expression>& input_subset,
                                  const std::vector<symbolic::Expression>& output_subset) = 0;
    // Called after the grant with the memlets of "X" and "Y", the reduced shape and the normalised axes.
    virtual bool expand_inner(passes::LibNodeExpander::AccessNodeExpand& expansion,
                              structured_control_flow::Block& block, const data_flow::Memlet* input,
                              const data_flow::Memlet* output,
                              const std::vector<symbolic::Expression>& output_shape,
                              const std::vector<std::int64_t>& axes);

private:
    std::vector<symbolic::Expression> shape_;
    std::vector<std::int64_t> axes_;
    bool keepdims_;
};

// "[1, -2]"; "[]" for none.
std::ostream& operator<<(std::ostream& stream, const std::vector<std::int64_t>& values);

}  // namespace krel::math::tensor
