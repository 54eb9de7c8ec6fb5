// The CUDA and ROCm expansions: before the generic library-node expansion, each block's convolution,
// batched matrix-product and concatenation nodes without an implementation type go to the GPU expander
// of their kind (conv_expander.h, batched_matmul_expander.h, concat_expander.h); a refused node stays for
// its own expansion. The pass result is true when any block changed.
//
// A block's library nodes are offered in topological_sort() order, and the block is left after its first
// accepted expansion: that expansion removes the block with everything in it (the expanders accept only
// a block that holds nothing else, so nothing is lost). On CUDA a softmax node without an implementation
// type that the CUDA softmax kernels serve (softmax_kernel_rules.h) is given "CUDAWithTransfers" first, so
// that its dispatcher emits it; one they refuse keeps its own expansion. ROCm has no softmax kernels.
#pragma once

#include "krel/ir/structured/block.h"
#include "krel/ir/visitor/structured_krel_visitor.h"

namespace krel::passes {

class CudaExpansion : public visitor::NonStoppingStructuredKRELVisitor {
public:
    CudaExpansion(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager);

    // True when the block was replaced or a softmax node of it given the CUDA type.
    bool accept(structured_control_flow::Block& block) override;
    using visitor::NonStoppingStructuredKRELVisitor::accept;
};

class RocmExpansion : public visitor::NonStoppingStructuredKRELVisitor {
public:
    RocmExpansion(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager);

    bool accept(structured_control_flow::Block& block) override;
    using visitor::NonStoppingStructuredKRELVisitor::accept;
};

}  // namespace krel::passes
