// The concatenation expander of the CUDA and ROCm expansions: one "ml::Concat" node alone in its block
// becomes one copy nest per input tensor, in input order, in a sequence where the block stood:
//   map _i.. < shape_t: Y[_i.., with _i_dim + offset_t] = X_t[_i..]     offset_t = Σ earlier extents at dim
// Every map is sequential, so that a GPU scheduler can offload the nests one by one. An input that is a
// view of the result's own container and may share a byte with the result (the CPU expansion's test) is
// first copied by a nest of its own into a dense heap buffer, which its nest then reads: the result is
// NumPy's, every input read before anything is written. The buffers are allocated ahead of the nests and
// freed after them.
//
// Before the first change: false for a node whose block is not a sequence's child or holds anything
// besides the node and its input access nodes; "ConcatNode: Cannot get in edge for connector: <c>" for a
// connector without memlet, then the node's validation (a bad dim raises "ConcatNode: Cat dimension must
// be in [0, ...]"). The IR is unchanged in each case.
#pragma once

#include "krel/analysis/analysis_manager.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/library_nodes/tensor/concat_node.h"

namespace krel::offloading {

class CudaConcatExpander {
public:
    explicit CudaConcatExpander(math::tensor::ConcatNode& node) : node_(node) {}

    bool expand(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager);

    // The analysis manager is only told that the IR changed.
    static bool expand_concat_separately(builder::StructuredKRELBuilder& builder,
                                         analysis::AnalysisManager& analysis_manager,
                                         math::tensor::ConcatNode& node);

private:
    math::tensor::ConcatNode& node_;
};

// The ROCm target lowers concatenations exactly as the CUDA target does.
class RocmConcatExpander {
public:
    explicit RocmConcatExpander(math::tensor::ConcatNode& node) : node_(node) {}

    bool expand(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager);

private:
    math::tensor::ConcatNode& node_;
};

}  // namespace krel::offloading
