// A batch of equally shaped matrix products C = alpha * op(A) * op(B) + beta * C whose matrices lie a
// fixed number of elements apart in their buffers (a strided batch). C is read and written through its
// pointer input, so the node has no outputs. With a device implementation type a device library prints
// it; with the empty one it is lowered into a sequential loop nest (batched_gemm_expansion.cpp).
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "krel/library_nodes/blas/blas_node.h"
#include "krel/serializer/library_node_serializer.h"
#include "krel/symbolic/symbolic.h"

namespace krel::math::blas {

class BatchedGEMMNode : public BLASNode {
public:
    // The ten sizes in constructor order: batch_count, m, n, k, lda, ldb, ldc, stride_a, stride_b, stride_c.
    using Sizes = std::array<symbolic::Expression, 10>;

    // Inputs "__A", "__B", "__C" (the matrix pointers), "__alpha", "__beta" (the scalars).
    // InvalidKRELException for a size without an expression, while the builder can still take the node back.
    BatchedGEMMNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                    data_flow::DataFlowGraph& parent, const StringEnum& implementation_type,
                    const BLAS_Precision& precision, const BLAS_Layout& layout, const BLAS_Transpose& trans_a,
                    const BLAS_Transpose& trans_b, symbolic::Expression batch_count, symbolic::Expression m,
                    symbolic::Expression n, symbolic::Expression k, symbolic::Expression lda,
                    symbolic::Expression ldb, symbolic::Expression ldc, symbolic::Expression stride_a,
                    symbolic::Expression stride_b, symbolic::Expression stride_c);

    // As stored, possibly outside the tables after reading JSON.
    BLAS_Layout layout() const { return layout_; }
    BLAS_Transpose trans_a() const { return trans_a_; }
    BLAS_Transpose trans_b() const { return trans_b_; }

    const Sizes& sizes() const { return sizes_; }
    const symbolic::Expression& batch_count() const { return sizes_[0]; }
    const symbolic::Expression& m() const { return sizes_[1]; }
    const symbolic::Expression& n() const { return sizes_[2]; }
    const symbolic::Expression& k() const { return sizes_[3]; }
    const symbolic::Expression& lda() const { return sizes_[4]; }
    const symbolic::Expression& ldb() const { return sizes_[5]; }
    const symbolic::Expression& ldc() const { return sizes_[6]; }
    // Elements from one matrix of the batch to the next.
    const symbolic::Expression& stride_a() const { return sizes_[7]; }
    const symbolic::Expression& stride_b() const { return sizes_[8]; }
    const symbolic::Expression& stride_c() const { return sizes_[9]; }

    // The code-node checks, then the wiring and types of the five inputs, as for GEMM
    // (validate_matrix_product_inputs, with "BatchedGEMMNode" naming the node).
    void validate(const Function& function) const override;
    void replace(symbolic::Expression old_expression, symbolic::Expression new_expression) override;
    // All pairs at once, so that a map swapping two symbols swaps them.
    void replace(const symbolic::ExpressionMap& replacements) override;
    std::unique_ptr<data_flow::DataFlowNode> clone(std::size_t element_id, graph::Vertex vertex,
                                                   data_flow::DataFlowGraph& parent) const override;

    // "BatchedGEMM(s, RowM, NN, batch=B, M, N, K, lda=K, ldb=N, ldc=N, strA=SA, strB=SB, strC=SC)";
    // std::runtime_error for a layout or transposition outside the tables.
    std::string toStr() const override;
    symbolic::SymbolSet symbols() const override;
    // batch_count * (m * n * k + m * n * (k - 1)): one multiplication and one addition per inner step,
    // one addition less per element of C; the scaling by alpha and beta is not counted.
    symbolic::Expression flop() const override;
    // A and B read-only, over batch_count matrices each; none of the pointers is kept. C is written in
    // full, and not read, only when every element of its batch is stored (ldc is the length of a stored
    // row or column, the matrices follow each other without a gap) and beta is the constant 0; otherwise
    // it may be read and written over the batch. No metadata for the scalars and for other indices.
    data_flow::PointerAccessMetaHandle pointer_access_type(int input_index) const override;
    using LibraryNode::pointer_access_type;

    // Lowers the node into a sequential nest: a map over the batch, maps over the rows and columns of C,
    // and a For over the inner index accumulating in a temporary, then C = alpha * sum + beta * C.
    // Refuses through unable(), changing nothing, for a conjugate transposition, a precision without a
    // real element type, a layout or transposition outside the tables, an input fed with a subset, and
    // inputs the context cannot hand over; InvalidKRELException "BatchedGEMMNode has unexpected input:
    // <connector>", before anything changes, for a memlet on another connector.
    bool expand(passes::LibNodeExpander::ExpandContext& context,
                structured_control_flow::Block& block) override;

private:
    BLAS_Layout layout_;
    BLAS_Transpose trans_a_;
    BLAS_Transpose trans_b_;
    Sizes sizes_;
};

// "code", the four enumerations as integers, the ten sizes as expression texts. Reading checks every
// key before the node is added, so a bad object leaves the block as it was.
class BatchedGEMMNodeSerializer : public serializer::LibraryNodeSerializer {
public:
    nlohmann::json serialize(const data_flow::LibraryNode& library_node) override;
    // std::runtime_error "Invalid library node code" for another code.
    data_flow::LibraryNode& deserialize(const nlohmann::json& j, builder::StructuredKRELBuilder& builder,
                                        structured_control_flow::Block& block) override;
};

}  // namespace krel::math::blas
