// A tensor contraction over an explicit iteration space: for every point of the dimensions' loop
// variables, out[out_indices] += in_0[in_indices_0] * in_1[in_indices_1] * ... The output is an
// accumulator, read through the last input "__einsum_out" and written through the only output of that
// name; the node never initialises it. Matrix, batched, dot and outer products and traces are all of
// this form, which is why the einsum transformations meet here.
//
// The node has no dispatcher, and the generic library-node expansion leaves it alone: it is lowered by
// its own expand(builder, manager) (einsum_lowering.cpp), called by the einsum passes, into a loop nest
// whose innermost block holds scalar multiply-accumulate tasklets. Its loop variables become containers
// and loop variables of generated code, so every one of them passes the name check of the builder when
// the node is made (constructor, reader, builder binding) and nothing is added otherwise.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/structured/block.h"
#include "krel/library_nodes/math_node.h"
#include "krel/library_nodes/vocabulary.h"
#include "krel/serializer/library_node_serializer.h"
#include "krel/symbolic/symbolic.h"

namespace krel::analysis {
class AnalysisManager;
}

namespace krel::math::tensor {

// One loop of the iteration space: indvar runs from init while indvar < bound, in steps of 1.
struct EinsumDimension {
    symbolic::Symbol indvar;
    symbolic::Expression init;
    symbolic::Expression bound;
};

class EinsumNode : public MathNode {
public:
    // The accumulator's connector: the last input and the only output.
    static inline const std::string accumulator = "__einsum_out";

    // inputs and in_indices without the accumulator; the constructor appends "__einsum_out" and a copy
    // of out_indices. With unique_indvars every loop variable v becomes "_einsum_node_<id>_v" in the
    // dimensions and every expression, so two nodes of a function never share a loop variable.
    // InvalidKRELException "EinsumNode: Number of input containers != number of input indices" when
    // the lists disagree, and the name check's message for a loop variable that cannot be a name in
    // generated code.
    EinsumNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
               data_flow::DataFlowGraph& parent, const std::vector<std::string>& inputs,
               const std::vector<EinsumDimension>& dims, const std::vector<symbolic::Expression>& out_indices,
               const std::vector<std::vector<symbolic::Expression>>& in_indices, bool unique_indvars);

    // The indexed accessors throw std::out_of_range for an index not below the size.
    const std::vector<EinsumDimension>& dims() const { return dims_; }
    const EinsumDimension& dim(std::size_t i) const { return dims_.at(i); }
    const symbolic::Symbol& indvar(std::size_t i) const { return dims_.at(i).indvar; }
    const symbolic::Expression& init(std::size_t i) const { return dims_.at(i).init; }
    const symbolic::Expression& bound(std::size_t i) const { return dims_.at(i).bound; }
    const std::vector<symbolic::Expression>& out_indices() const { return out_indices_; }
    const symbolic::Expression& out_index(std::size_t i) const { return out_indices_.at(i); }
    // The accumulator's list last.
    const std::vector<std::vector<symbolic::Expression>>& in_indices() const { return in_indices_; }
    const std::vector<symbolic::Expression>& in_indices(std::size_t i) const { return in_indices_.at(i); }
    const symbolic::Expression& in_index(std::size_t i, std::size_t j) const {
        return in_indices_.at(i).at(j);
    }

    // InvalidKRELException "EinsumNode: ..." at the first fault: inputs and the accumulator's place,
    // the accumulator's indices against out_indices, every memlet joining an access node and an
    // outgoing one existing, the accumulator read from the container it writes, and every loop variable
    // used by some index. The code-node checks of the base are not run: one container may feed two
    // operands through two access nodes.
    void validate(const Function& function) const override;
    // Only first values and bounds change; a loop variable given as `old` changes nothing.
    void replace(symbolic::Expression old_expression, symbolic::Expression new_expression) override;
    // The entries keyed by a loop variable are dropped; the rest apply at once to firsts and bounds.
    void replace(const symbolic::ExpressionMap& replacements) override;
    std::unique_ptr<data_flow::DataFlowNode> clone(std::size_t element_id, graph::Vertex vertex,
                                                   data_flow::DataFlowGraph& parent) const override;
    // "__einsum_out[i][j] = A[i][k] * B[k][j] + __einsum_out[i][j] for i = 0 : N for j = 0 : M ..."
    std::string toStr() const override;
    // The symbols of first values and bounds that are not loop variables of the node.
    symbolic::SymbolSet symbols() const override;
    // The loop variables.
    symbolic::SymbolSet internal_symbols() const;
    // The product of the extents, a bound over an outer loop variable counting it at half its range,
    // times (inputs - 1).
    symbolic::Expression flop() const override;

    // The generic expansion does not apply: the einsum passes lower the node.
    bool expand(passes::LibNodeExpander::ExpandContext& context,
                structured_control_flow::Block& block) override;
    // Lowers the node into a loop nest between the two halves of its block (einsum_lowering.cpp). False,
    // with the IR unchanged, when the node cannot be lowered; every such test comes before the first
    // edit. The manager is not used.
    bool expand(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager);

private:
    void rename_indvars();

    std::vector<EinsumDimension> dims_;
    std::vector<symbolic::Expression> out_indices_;
    std::vector<std::vector<symbolic::Expression>> in_indices_;
};

// The JSON form: "type", "code", "side_effect", "output", "inputs", "dims" (objects of "indvar",
// "init" and "bound"), "out_indices" and "in_indices", expressions as their texts. The reader takes
// every key through the checked readers and refuses a document in the order of the keys above; the
// node it adds has no debug information and keeps the loop-variable names of the document.
class EinsumSerializer : public serializer::LibraryNodeSerializer {
public:
    nlohmann::json serialize(const data_flow::LibraryNode& node) override;
    data_flow::LibraryNode& deserialize(const nlohmann::json& j, builder::StructuredKRELBuilder& builder,
                                        structured_control_flow::Block& block) override;
};

}  // namespace krel::math::tensor
