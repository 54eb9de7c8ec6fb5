// The general matrix product C = alpha · op(A) · op(B) + beta · C as one library node. op(A) is m × k,
// op(B) k × n and C m × n; all three are stored in the node's layout with their leading dimensions. The
// matrices arrive as pointer values on "__A", "__B" and "__C", the scalars as values on "__alpha" and
// "__beta"; the node has no output connector: writing C through its pointer is its side effect. With
// the empty implementation type it lowers itself into a loop nest of tasklets (gemm_expansion.cpp);
// with "BLAS" it is printed as one CBLAS call (gemm_dispatcher.h).
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "krel/builder/structured_krel_builder.h"
#include "krel/ir/data_flow/access_node.h"
#include "krel/ir/debug_info.h"
#include "krel/ir/structured/block.h"
#include "krel/ir/types/type.h"
#include "krel/library_nodes/blas/blas_node.h"
#include "krel/library_nodes/blas/matrix_product.h"
#include "krel/symbolic/symbolic.h"

namespace krel::math::blas {

class GEMMNode : public BLASNode {
public:
    // The input connectors, in this order (matrix_product.h).
    static constexpr std::size_t input_A = matrix_product_input_A;
    static constexpr std::size_t input_B = matrix_product_input_B;
    static constexpr std::size_t input_C = matrix_product_input_C;
    static constexpr std::size_t input_alpha = matrix_product_input_alpha;
    static constexpr std::size_t input_beta = matrix_product_input_beta;
    static const std::array<std::string, 5>& input_names() { return matrix_product_input_names(); }

    // Every expression must be present: InvalidKRELException otherwise, before the node exists.
    GEMMNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
             data_flow::DataFlowGraph& parent, const StringEnum& implementation_type,
             const BLAS_Precision& precision, const BLAS_Layout& layout, const BLAS_Transpose& trans_a,
             const BLAS_Transpose& trans_b, symbolic::Expression m, symbolic::Expression n,
             symbolic::Expression k, symbolic::Expression lda, symbolic::Expression ldb,
             symbolic::Expression ldc);

    BLAS_Layout layout() const { return layout_; }
    BLAS_Transpose trans_a() const { return trans_a_; }
    BLAS_Transpose trans_b() const { return trans_b_; }
    const symbolic::Expression& m() const { return m_; }
    const symbolic::Expression& n() const { return n_; }
    const symbolic::Expression& k() const { return k_; }
    const symbolic::Expression& lda() const { return lda_; }
    const symbolic::Expression& ldb() const { return ldb_; }
    const symbolic::Expression& ldc() const { return ldc_; }

    // The code-node checks, then the node's own wiring (InvalidKRELException naming the node):
    // "GEMMNode has unexpected input: <connector>" for a memlet on another connector; each of the five
    // inputs fed by exactly one memlet and no memlet leaving the node; "__A", "__B" and "__C" receive
    // pointers to the precision's element type, "__alpha" and "__beta" scalars of it. The complex
    // precisions and values outside the table have no element type here: only pointer and scalar are
    // checked for them.
    void validate(const Function& function) const override;
    // m, n, k, lda, ldb and ldc.
    void replace(symbolic::Expression old_expression, symbolic::Expression new_expression) override;
    // All pairs at once, so that a map swapping two symbols swaps them.
    void replace(const symbolic::ExpressionMap& replacements) override;
    std::unique_ptr<data_flow::DataFlowNode> clone(std::size_t element_id, graph::Vertex vertex,
                                                   data_flow::DataFlowGraph& parent) const override;
    // "GEMM(d, RowM, NT, M, N, K, K, K, N)": precision letter, layout, the two transposes, the six
    // expressions. std::runtime_error "Invalid BLAS_Layout value" or "Invalid BLAS_Transpose value" for a
    // value outside the tables, the layout tested first.
    std::string toStr() const override;
    symbolic::SymbolSet symbols() const override;
    // flops() with every condition true.
    symbolic::Expression flop() const override;
    // The operation count gated by four conditions: c1 the product (m·n·k multiplications, m·n·(k−1)
    // additions), c2 with c1 the scaling by alpha, c3 the beta part (m·n additions), c4 with c3 the
    // scaling of C by beta. Each condition stays a factor of its terms, unfolded.
    symbolic::Expression flops(symbolic::Condition c1, symbolic::Condition c2, symbolic::Condition c3,
                               symbolic::Condition c4) const;
    // "__A" and "__B" are read, "__C" written in full when its rows are contiguous (ldc equal to n), read
    // and written otherwise; never captured. No metadata for the scalars or any other index.
    data_flow::PointerAccessMetaHandle pointer_access_type(int input_index) const override;
    using LibraryNode::pointer_access_type;

    // The elements a stored matrix spans: the number of its stored lines times ld. rows and cols are those
    // of op(X).
    static symbolic::Expression calc_matrix_access_range(const symbolic::Expression& rows,
                                                         const symbolic::Expression& cols,
                                                         const symbolic::Expression& ld, BLAS_Transpose trans,
                                                         BLAS_Layout layout);

    // A map over rows and one over columns of C, sequential, a For over k inside: each element of C gets
    // its dot product in a scalar, then alpha · sum (+ beta · C). Refused (the context's unable(), nothing
    // changed) for ConjTrans, for a precision without element type, for a layout or transpose outside the
    // tables, for an input that arrives with a subset or not from an access node nothing writes.
    // InvalidKRELException "GEMMNode has unexpected input: <connector>", before anything changes, for a
    // memlet on another connector.
    bool expand(passes::LibNodeExpander::ExpandContext& context,
                structured_control_flow::Block& block) override;

private:
    BLAS_Layout layout_;
    BLAS_Transpose trans_a_;
    BLAS_Transpose trans_b_;
    symbolic::Expression m_;
    symbolic::Expression n_;
    symbolic::Expression k_;
    symbolic::Expression lda_;
    symbolic::Expression ldb_;
    symbolic::Expression ldc_;
};

// A GEMM node in `block` with fresh access nodes of the containers A, B and C feeding "__A", "__B" and
// "__C" (empty subsets, the given base types) and the caller's alpha and beta access nodes feeding
// "__alpha" and "__beta" (scalar_type). The seven debug-information values go to the node (and the
// alpha and beta memlets), the access nodes of A, B and C, and the memlets of A, B and C. Containers are
// not looked up: validation judges them.
GEMMNode&
add_gemm_node(builder::StructuredKRELBuilder& builder, structured_control_flow::Block& block,
              const std::string& a, const std::string& b, const std::string& c, data_flow::AccessNode& alpha,
              data_flow::AccessNode& beta, const BLAS_Precision& precision, const BLAS_Layout& layout,
              const BLAS_Transpose& trans_a, const BLAS_Transpose& trans_b, const symbolic::Expression& m,
              const symbolic::Expression& n, const symbolic::Expression& k, const symbolic::Expression& lda,
              const symbolic::Expression& ldb, const symbolic::Expression& ldc, const types::IType& type_a,
              const types::IType& type_b, const types::IType& type_c, const types::IType& scalar_type,
              DebugInfo node_debug_info, DebugInfo a_debug_info, DebugInfo b_debug_info,
              DebugInfo c_debug_info, DebugInfo a_memlet_debug_info, DebugInfo b_memlet_debug_info,
              DebugInfo c_memlet_debug_info, StringEnum implementation_type);

// One matrix type for A, B and C and one debug information for everything.
GEMMNode& add_gemm_node(builder::StructuredKRELBuilder& builder, structured_control_flow::Block& block,
                        const std::string& a, const std::string& b, const std::string& c,
                        data_flow::AccessNode& alpha, data_flow::AccessNode& beta,
                        const BLAS_Precision& precision, const BLAS_Layout& layout,
                        const BLAS_Transpose& trans_a, const BLAS_Transpose& trans_b,
                        const symbolic::Expression& m, const symbolic::Expression& n,
                        const symbolic::Expression& k, const symbolic::Expression& lda,
                        const symbolic::Expression& ldb, const symbolic::Expression& ldc,
                        const types::IType& matrix_type, const types::IType& scalar_type,
                        DebugInfo debug_info, StringEnum implementation_type);

}  // namespace krel::math::blas
