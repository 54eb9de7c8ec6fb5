// The batched matrix-product expander of the CUDA and ROCm expansions: one "ml::MatMul" node alone in its
// block, with plainly laid out operands, becomes a sequence holding one batched GEMM that computes
// Y = 1.0 · op(A) · op(B) + 0.0 · Y for every batch, with the implementation type that picks the vendor
// library with transfers ("CUDAWithTransfers", "ROCMWithTransfers").
//
// Refused (false, the IR untouched): a node with other than three incoming memlets or any outgoing one; a
// block holding anything besides the node and its operand access nodes; fewer than three dimensions, or
// B of another rank; batch extents of A and B that are not the same expressions; A or B neither row-major
// nor transposed without padding, or at a non-zero offset (the call reads each from its first element);
// a Y that is not a dense row-major tensor from offset 0 (the call writes m × n matrices packed); an
// element type other than Float and Double, or none shared by the operands.
#pragma once

#include "krel/analysis/analysis_manager.h"
#include "krel/builder/structured_krel_builder.h"
#include "krel/library_nodes/tensor/matmul_node.h"

namespace krel::offloading {

class CudaBatchedMatMulExpander {
public:
    explicit CudaBatchedMatMulExpander(math::tensor::MatMulNode& node) : node_(node) {}

    bool expand(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager);

private:
    math::tensor::MatMulNode& node_;
};

class RocmBatchedMatMulExpander {
public:
    explicit RocmBatchedMatMulExpander(math::tensor::MatMulNode& node) : node_(node) {}

    bool expand(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& analysis_manager);

private:
    math::tensor::MatMulNode& node_;
};

}  // namespace krel::offloading
