// The convolution expander of the CUDA and ROCm expansions: replaces one "ml::Conv" node that stands alone
// in its block by structured control flow before code generation, in one of two lowerings.
//
// im2row (ungrouped Float and Double convolutions with a dense row-major W from offset 0): a sequence of
// seven children in place of the node's block,
//   malloc _patches (T × V elements), malloc _tmp_Y (M × T elements),
//   map _n < N, _o.. < O_d, _c < C, _k.. < K_d:
//       _patches[b, o.., c, k..] = window inside X ? X[b, c, h..] : 0.0
//   GEMM "BLAS": _tmp_Y (M × T) = 1.0 · W (M × V) · _patches^T + 0.0
//   map _n < N, _l < M, _o.. < O_d: Y[b, m, u..] = _tmp_Y[m, b, u..] (+ B[m])
//   free _patches, free _tmp_Y
// with T = N · Π O_d, V = C · Π K_d and h_d = o_d · s_d - p_d + k_d · e_d. The whole of X is gathered
// before Y is written, so X and Y may share a buffer.
//
// The direct nest (every other expandable convolution, any floating element type): one accumulator per
// output element,
//   map _n < N, _l < M, _o.. < O_d: _conv_accum = 0.0
//       for _c < C / G, _k.. < K_d: [if every h_d lies in X]
//           _conv_accum = X[b, g · C/G + c, h..] · W[m, c, k..] + _conv_accum
//       Y[b, m, o..] = _conv_accum (+ B[m])
// with g = m / (M / G). It writes Y while later windows still read X, so it refuses a node whose X and Y
// are one container or one buffer by a pointer set from the other (the node is left to its own expansion).
//
// Every map is sequential. Both lowerings take every decision before the first change: a refusal returns
// false and an invalid node throws the validation's exception, in both cases with the IR untouched. After
// a true result the node, its access nodes and its block are gone, and the analysis manager's results are
// dropped.
#pragma once

#include "krel/analysis/analysis_manager.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/library_nodes/tensor/conv_node.h"

namespace krel::offloading {

class CudaConvExpander {
public:
    explicit CudaConvExpander(math::tensor::ConvNode& node) : node_(node) {}

    bool expand(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager);

    // im2row first, then the direct nest.
    static bool expand_conv(builder::StructuredKRELBuilder& builder,
                            analysis::AnalysisManager& analysis_manager, math::tensor::ConvNode& node);
    // Refuses a group that is not the integer 1, an element type other than Float and Double (no BLAS
    // routine prints another) and a W that is not dense row-major from offset 0 (the GEMM reads it whole).
    static bool expand_conv_im2row(builder::StructuredKRELBuilder& builder,
                                   analysis::AnalysisManager& analysis_manager, math::tensor::ConvNode& node);
    // Refuses X and Y in one container, or one of them a pointer set from the other.
    static bool expand_conv_naive(builder::StructuredKRELBuilder& builder,
                                  analysis::AnalysisManager& analysis_manager, math::tensor::ConvNode& node);

private:
    math::tensor::ConvNode& node_;
};

// The ROCm target lowers convolutions exactly as the CUDA target does.
class RocmConvExpander {
public:
    explicit RocmConvExpander(math::tensor::ConvNode& node) : node_(node) {}

    bool expand(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager);

private:
    math::tensor::ConvNode& node_;
};

}  // namespace krel::offloading
