/*
 * Turns a batched tensor matrix product into one batched GEMM for CUDA or ROCm. Both expander
 * classes hand their node to batched_expand and differ only in the implementation type they pass.
 * That function finishes its checks first, then builds the new sequence ahead of the old block,
 * and removes the old block last, since it reads from the node until then.
 */
#include "krel/targets/gpu/passes/batched_matmul_expander.h"

#include <optional>
#include <vector>

#include "krel/ir/data_flow/constant_node.h"
#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/ir/types/tensor.h"
#include "krel/library_nodes/blas/batched_gemm_node.h"
#include "krel/library_nodes/blas/gemm_node.h"
#include "krel/library_nodes/vocabulary.h"
#include "krel/targets/gpu/passes/expander_support.h"

namespace krel::offloading {

namespace batched_matmul_expander_detail {

namespace sym = symbolic;
namespace blas = math::blas;
using math::tensor::MatMulNode;
using math::tensor::TensorLayout;

// Read from its first element, row-major or transposed, without gaps.
bool batched_operand_plain(const TensorLayout& layout) {
    // The two accepted layouts are the ones a GEMM can express, as NoTrans and Trans. The offset
    // must be 0 because the call gets the container's pointer without a subset.
    return (layout.has_linear_accesses_no_padding() || layout.has_transposed_strides_no_padding()) &&
           sym::eq(layout.offset(), sym::zero());
}

// Y's layout is taken from its memlet's type; a type that is not a tensor is refused.
bool batched_output_dense(const data_flow::Memlet& memlet) {
    const auto* tensor = dynamic_cast<const types::Tensor*>(&memlet.base_type());
    return tensor != nullptr && tensor->layout().has_linear_accesses_no_padding() &&
           sym::eq(tensor->layout().offset(), sym::zero());
}

bool batched_expand(builder::StructuredKRELBuilder& builder, analysis::AnalysisManager& manager,
                    MatMulNode& node, const StringEnum& implementation_type) {
    const data_flow::DataFlowGraph& graph = node.get_parent();
    const std::optional<NodePlace> place = node_place(node);
    // The three inputs are A, B and Y. Y comes in as a pointer that is written through, so there
    // is no outgoing memlet.
    if (graph.in_degree(node) != 3 || graph.out_degree(node) != 0 || !place ||
        !node_alone_with_its_inputs(node)) {
        return false;
    }
    const TensorLayout& a = node.layout_a();
    const TensorLayout& b = node.layout_b();
    const std::size_t rank = a.shape().size();
    // Two dimensions or fewer leave no batch dimension.
    if (rank <= 2 || b.shape().size() != rank) {
        return false;
    }
    // Compares the extents before the last two. There is no broadcasting: shapes {5, 2, 3} and {1,
    // 3, 4} are refused, because one fixed stride per operand could not repeat B's extent of 1 in
    // general.
    for (std::size_t i = 0; i + 2 < rank; ++i) {
        if (!sym::eq(a.shape()[i], b.shape()[i])) {
            return false;
        }
    }
    if (!batched_operand_plain(a) || !batched_operand_plain(b)) {
        return false;
    }
    const std::optional<types::PrimitiveType> element = node.uniform_quantization(graph);
    // The precision chosen below is only s or d, so other element types have no match.
    if (!element || (*element != types::PrimitiveType::Float && *element != types::PrimitiveType::Double)) {
        return false;
    }
    const std::vector<const data_flow::Memlet*> memlets = graph.in_edges_by_connector(node);
    const data_flow::Memlet* y = memlets[MatMulNode::input_Y];
    if (y == nullptr || memlets[MatMulNode::input_A] == nullptr || memlets[MatMulNode::input_B] == nullptr ||
        !batched_output_dense(*y)) {
        return false;
    }
    // A transposed operand is stored with its last two dimensions swapped in memory, and Trans
    // makes the GEMM read it back in the node's order. The row-major test decides if a layout
    // passes both.
    const blas::BLAS_Transpose trans_a =
        a.has_linear_accesses_no_padding() ? blas::BLAS_Transpose::NoTrans : blas::BLAS_Transpose::Trans;
    const blas::BLAS_Transpose trans_b =
        b.has_linear_accesses_no_padding() ? blas::BLAS_Transpose::NoTrans : blas::BLAS_Transpose::Trans;
    const sym::Expression m = node.m(), n = node.n(), k = node.k();
    sym::Expression batch_count = sym::one();
    // Shape {4, 3, 2, 5} gives 4 * 3 = 12 batches of 2 × 5 matrices.
    for (std::size_t i = 0; i + 2 < rank; ++i) {
        batch_count = sym::mul(batch_count, a.shape()[i]);
    }
    // The leading dimension is the larger step within a matrix. A 2 × 3 row-major matrix has
    // strides {3, 1}, so position 1 from the inside gives 3; stored transposed it has {1, 2}, so
    // position 0 gives 2.
    const sym::Expression lda = a.get_stride_innermost(trans_a == blas::BLAS_Transpose::NoTrans ? 1 : 0);
    const sym::Expression ldb = b.get_stride_innermost(trans_b == blas::BLAS_Transpose::NoTrans ? 1 : 0);
    const types::Scalar scalar(*element);
    const types::Pointer pointer(scalar);
    const blas::BLAS_Precision precision =
        *element == types::PrimitiveType::Float ? blas::BLAS_Precision::s : blas::BLAS_Precision::d;
    const std::string& a_container =
        static_cast<const data_flow::AccessNode&>(memlets[MatMulNode::input_A]->src()).data();
    const std::string& b_container =
        static_cast<const data_flow::AccessNode&>(memlets[MatMulNode::input_B]->src()).data();
    const std::string& y_container = static_cast<const data_flow::AccessNode&>(y->src()).data();
    // Copied, so the names do not depend on the old access nodes.
    const std::string names[3] = {a_container, b_container, y_container};
    // A copy, unlike info below, which refers to the node and is valid only until the node is
    // removed.
    const DebugInfo block_info = place->block->debug_info();
    const DebugInfo& info = node.debug_info();

    structured_control_flow::Sequence& sequence =
        builder.add_sequence_before(*place->sequence, *place->block, block_info);
    structured_control_flow::Block& block = builder.add_block(sequence, block_info);
    // The matrices lie packed, so each stride is a matrix's element count, transposed or not: m =
    // 2, k = 3 and n = 4 give 6 for A, 12 for B and 8 for Y. Y is dense and row-major, so its
    // leading dimension is n.
    auto& gemm = builder.add_library_node<blas::BatchedGEMMNode>(
        block, info, implementation_type, precision, blas::BLAS_Layout::RowMajor, trans_a, trans_b,
        batch_count, m, n, k, lda, ldb, n, sym::mul(m, k), sym::mul(k, n), sym::mul(m, n));
    data_flow::AccessNode& a_node = builder.add_access(block, names[0], info);
    data_flow::AccessNode& b_node = builder.add_access(block, names[1], info);
    data_flow::AccessNode& y_node = builder.add_access(block, names[2], info);
    data_flow::ConstantNode& alpha = builder.add_constant(block, "1.0", scalar, info);
    // With beta 0, BLAS does not use Y's old contents, so Y need not be initialised.
    data_flow::ConstantNode& beta = builder.add_constant(block, "0.0", scalar, info);
    const auto& inputs = blas::GEMMNode::input_names();
    // Empty subsets pass the pointers themselves; alpha and beta go in as scalars.
    builder.add_computational_memlet(block, a_node, gemm, inputs[blas::GEMMNode::input_A], {}, pointer, info);
    builder.add_computational_memlet(block, b_node, gemm, inputs[blas::GEMMNode::input_B], {}, pointer, info);
    builder.add_computational_memlet(block, y_node, gemm, inputs[blas::GEMMNode::input_C], {}, pointer, info);
    builder.add_computational_memlet(block, alpha, gemm, inputs[blas::GEMMNode::input_alpha], {}, scalar,
                                     info);
    builder.add_computational_memlet(block, beta, gemm, inputs[blas::GEMMNode::input_beta], {}, scalar, info);
    // Must stay last: node and info are read up to here. Until this call, the old block and the
    // new sequence both stand in the IR.
    remove_node_block(builder, manager, *place, node);
    return true;
}

}  // namespace batched_matmul_expander_detail

// Returns false if the node does not qualify, so the caller can choose another expansion.
bool CudaBatchedMatMulExpander::expand(builder::StructuredKRELBuilder& builder,
                                       analysis::AnalysisManager& analysis_manager) {
    return batched_matmul_expander_detail::batched_expand(builder, analysis_manager, node_,
                                                          cuda::ImplementationType_CUDAWithTransfers);
}

// Accepts and refuses the same nodes as the CUDA variant.
bool RocmBatchedMatMulExpander::expand(builder::StructuredKRELBuilder& builder,
                                       analysis::AnalysisManager& analysis_manager) {
    return batched_matmul_expander_detail::batched_expand(builder, analysis_manager, node_,
                                                          rocm::ImplementationType_ROCMWithTransfers);
}

}  // namespace krel::offloading
