/*
 * Holds a matrix product's shape, layout and transposes, and answers questions about them: its
 * symbols, its operation count, and how much memory it touches through each pointer. The six size
 * expressions are the node's only symbolic state, so substitution, printing and symbol collection
 * all walk the same list in the same order. Wiring checks and the access kind of C are delegated
 * to helpers of the matrix product header. The free functions at the end build a node together
 * with its five input memlets.
 */
#include "krel/library_nodes/blas/gemm_node.h"

#include <utility>

#include "krel/ir/data_flow/data_flow_graph.h"
#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/exceptions.h"
#include "krel/ir/types/pointer.h"
#include "krel/ir/types/scalar.h"
#include "krel/library_nodes/blas/matrix_product.h"
#include "krel/library_nodes/vocabulary.h"

namespace krel::math::blas {

namespace {

// Throws for a null expression handle with a message such as "GEMMNode #7: lda has no expression".
void require_gemm_expression(const symbolic::Expression& expression, const char* field,
                             std::size_t element_id) {
    if (expression.is_null()) {
        throw InvalidKRELException("GEMMNode #" + std::to_string(element_id) + ": " + field +
                                   " has no expression");
    }
}

}  // namespace

// The empty list is the output connectors and the next one the five inputs. The null checks in the
// body read the members, not the parameters, because the parameters have been moved from by then.
GEMMNode::GEMMNode(std::size_t element_id, const DebugInfo& debug_info, graph::Vertex vertex,
                   data_flow::DataFlowGraph& parent, const StringEnum& implementation_type,
                   const BLAS_Precision& precision, const BLAS_Layout& layout, const BLAS_Transpose& trans_a,
                   const BLAS_Transpose& trans_b, symbolic::Expression m, symbolic::Expression n,
                   symbolic::Expression k, symbolic::Expression lda, symbolic::Expression ldb,
                   symbolic::Expression ldc)
    : BLASNode(element_id, debug_info, vertex, parent, LibraryNodeType_GEMM, {},
               {input_names().begin(), input_names().end()}, implementation_type, precision),
      layout_(layout), trans_a_(trans_a), trans_b_(trans_b), m_(std::move(m)), n_(std::move(n)),
      k_(std::move(k)), lda_(std::move(lda)), ldb_(std::move(ldb)), ldc_(std::move(ldc)) {
    // Symbols, substitution and printing read every expression; a missing one is refused while the
    // builder can still take the node back whole.
    require_gemm_expression(m_, "m", element_id);
    require_gemm_expression(n_, "n", element_id);
    require_gemm_expression(k_, "k", element_id);
    require_gemm_expression(lda_, "lda", element_id);
    require_gemm_expression(ldb_, "ldb", element_id);
    require_gemm_expression(ldc_, "ldc", element_id);
}

// The general checks run first; the matrix product helper then judges the memlets, using the name
// given here in its messages.
void GEMMNode::validate(const Function& function) const {
    BLASNode::validate(function);
    validate_matrix_product_inputs(*this, "GEMMNode", function);
}

// Substitutes one pair, field by field. A new expression member has to join this list and those in
// the map overload, toStr and symbols, or it would keep stale symbols after a substitution.
void GEMMNode::replace(symbolic::Expression old_expression, symbolic::Expression new_expression) {
    for (symbolic::Expression* field : {&m_, &n_, &k_, &lda_, &ldb_, &ldc_}) {
        *field = symbolic::subs(*field, old_expression, new_expression);
    }
}

void GEMMNode::replace(const symbolic::ExpressionMap& replacements) {
    // The results come back in the order of the list, so the indices below must match it. With m =
    // M and n = N, the map {M→N, N→M} gives m = N and n = M; two calls of the single-pair overload
    // would turn both into N and then both into M. Nothing is assigned until the whole
    // substitution has succeeded.
    const std::vector<symbolic::Expression> replaced =
        symbolic::substitute({m_, n_, k_, lda_, ldb_, ldc_}, replacements);
    m_ = replaced[0];
    n_ = replaced[1];
    k_ = replaced[2];
    lda_ = replaced[3];
    ldb_ = replaced[4];
    ldc_ = replaced[5];
}

// Goes through the constructor, so the copy shares no field with this node and repeats the null
// checks. Memlets are not copied; the new node has to be connected in its own graph.
std::unique_ptr<data_flow::DataFlowNode> GEMMNode::clone(std::size_t element_id, graph::Vertex vertex,
                                                         data_flow::DataFlowGraph& parent) const {
    return std::make_unique<GEMMNode>(element_id, debug_info(), vertex, parent, implementation_type(),
                                      precision(), layout_, trans_a_, trans_b_, m_, n_, k_, lda_, ldb_, ldc_);
}

std::string GEMMNode::toStr() const {
    const std::string_view layout = layout_description(layout_);
    const std::string_view trans_a = transpose_description(trans_a_);
    const std::string_view trans_b = transpose_description(trans_b_);
    // The two transposes are joined without a separator: N and T appear as "NT".
    std::string text = LibraryNode::toStr() + "(" + precision_letter(precision()) + ", " +
                       std::string(layout) + ", " + std::string(trans_a) + std::string(trans_b);
    for (const symbolic::Expression* field : {&m_, &n_, &k_, &lda_, &ldb_, &ldc_}) {
        text += ", " + (*field)->__str__();
    }
    return text + ")";
}

// Covers the size expressions only; the containers behind the matrices, alpha and beta reach the
// node through memlets and are not reported here. A symbol used in several fields, such as K for
// both k and lda, appears once.
symbolic::SymbolSet GEMMNode::symbols() const {
    symbolic::SymbolSet result;
    for (const symbolic::Expression* field : {&m_, &n_, &k_, &lda_, &ldb_, &ldc_}) {
        result.merge(symbolic::atoms(*field));
    }
    return result;
}

symbolic::Expression GEMMNode::flops(symbolic::Condition c1, symbolic::Condition c2, symbolic::Condition c3,
                                     symbolic::Condition c4) const {
    namespace sym = symbolic;
    // Each element of C costs k products and k − 1 sums, plus one product for alpha, one for beta
    // and one sum to add the beta part. For m = 2, n = 3, k = 4 with all conditions true that is
    // 24 + 18 + 6 + 6 + 6 = 60; with c3 false both beta terms vanish and 48 remain.
    const sym::Expression mn = sym::mul(m_, n_);
    const sym::Expression products = sym::mul(sym::mul(mn, k_), c1);
    const sym::Expression sums = sym::mul(sym::mul(mn, sym::sub(k_, sym::one())), c1);
    const sym::Expression alpha_scaling = sym::mul(mn, sym::And(c2, c1));
    const sym::Expression beta_scaling = sym::mul(mn, sym::And(c4, c3));
    const sym::Expression beta_sum = sym::mul(mn, c3);
    return sym::add(sym::add(products, sym::add(alpha_scaling, beta_scaling)), sym::add(sums, beta_sum));
}

// With every gate open the terms add up to 2·m·n·(k + 1).
symbolic::Expression GEMMNode::flop() const {
    return flops(symbolic::__true__(), symbolic::__true__(), symbolic::__true__(), symbolic::__true__());
}

symbolic::Expression GEMMNode::calc_matrix_access_range(const symbolic::Expression& rows,
                                                        const symbolic::Expression& cols,
                                                        const symbolic::Expression& ld, BLAS_Transpose trans,
                                                        BLAS_Layout layout) {
    // A stored line is a row in row-major and a column in column-major layout, and a transpose
    // swaps which dimension of op(X) the lines follow; two swaps cancel. For op(A) of 2 × 3 with
    // ld 5 in row-major layout, NoTrans has 2 lines and spans 10 elements, Trans has 3 and spans
    // 15. ConjTrans counts like Trans. The last line is counted with its full ld, padding
    // included.
    const bool lines_are_rows = (trans == BLAS_Transpose::NoTrans) != (layout == BLAS_Layout::ColMajor);
    return symbolic::mul(lines_are_rows ? rows : cols, ld);
}

// The dimensions passed are those of op(X): m × k for A, k × n for B. C has no transpose of its
// own, so it is measured as NoTrans.
data_flow::PointerAccessMetaHandle GEMMNode::pointer_access_type(int input_index) const {
    using data_flow::PointerAccessMeta;
    switch (input_index) {
    case static_cast<int>(input_A):
        return PointerAccessMeta::create_read_only(calc_matrix_access_range(m_, k_, lda_, trans_a_, layout_),
                                                   true);
    case static_cast<int>(input_B):
        return PointerAccessMeta::create_read_only(calc_matrix_access_range(k_, n_, ldb_, trans_b_, layout_),
                                                   true);
    case static_cast<int>(input_C):
        // Whether C's lines are dense is worked out separately from its range, because the range
        // is the same lines times ldc either way; density only decides how the access is
        // classified.
        return matrix_product_c_access(
            *this, matrix_product_c_lines_dense(layout_, m_, n_, ldc_),
            calc_matrix_access_range(m_, n_, ldc_, BLAS_Transpose::NoTrans, layout_));
    // Alpha, beta and indices outside the connectors, negative ones included, get an empty handle,
    // which callers must be ready for.
    default:
        return data_flow::PointerAccessMetaHandle();
    }
}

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
              DebugInfo c_memlet_debug_info, StringEnum implementation_type) {
    // The node is created before the access nodes, so a null expression refused by its constructor
    // ends the call before any of them is added.
    GEMMNode& node =
        builder.add_library_node<GEMMNode>(block, node_debug_info, implementation_type, precision, layout,
                                           trans_a, trans_b, m, n, k, lda, ldb, ldc);
    // Each matrix gets an access node of its own, even when two of the names are the same
    // container.
    data_flow::AccessNode& a_node = builder.add_access(block, a, a_debug_info);
    data_flow::AccessNode& b_node = builder.add_access(block, b, b_debug_info);
    data_flow::AccessNode& c_node = builder.add_access(block, c, c_debug_info);
    const auto& names = GEMMNode::input_names();
    builder.add_computational_memlet(block, a_node, node, names[GEMMNode::input_A], {}, type_a,
                                     a_memlet_debug_info);
    builder.add_computational_memlet(block, b_node, node, names[GEMMNode::input_B], {}, type_b,
                                     b_memlet_debug_info);
    builder.add_computational_memlet(block, c_node, node, names[GEMMNode::input_C], {}, type_c,
                                     c_memlet_debug_info);
    // Alpha and beta come from nodes the caller already owns in the block, so no access node is
    // created for them; their memlets carry the node's debug information.
    builder.add_computational_memlet(block, alpha, node, names[GEMMNode::input_alpha], {}, scalar_type,
                                     node_debug_info);
    builder.add_computational_memlet(block, beta, node, names[GEMMNode::input_beta], {}, scalar_type,
                                     node_debug_info);
    return node;
}

GEMMNode& add_gemm_node(builder::StructuredKRELBuilder& builder, structured_control_flow::Block& block,
                        const std::string& a, const std::string& b, const std::string& c,
                        data_flow::AccessNode& alpha, data_flow::AccessNode& beta,
                        const BLAS_Precision& precision, const BLAS_Layout& layout,
                        const BLAS_Transpose& trans_a, const BLAS_Transpose& trans_b,
                        const symbolic::Expression& m, const symbolic::Expression& n,
                        const symbolic::Expression& k, const symbolic::Expression& lda,
                        const symbolic::Expression& ldb, const symbolic::Expression& ldc,
                        const types::IType& matrix_type, const types::IType& scalar_type,
                        DebugInfo debug_info, StringEnum implementation_type) {
    // The matrix type is passed three times and the debug information seven times, matching the
    // longer overload's parameter order.
    return add_gemm_node(builder, block, a, b, c, alpha, beta, precision, layout, trans_a, trans_b, m, n, k,
                         lda, ldb, ldc, matrix_type, matrix_type, matrix_type, scalar_type, debug_info,
                         debug_info, debug_info, debug_info, debug_info, debug_info, debug_info,
                         std::move(implementation_type));
}

}  // namespace krel::math::blas
