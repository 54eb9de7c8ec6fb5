// What the matrix-product nodes (GEMM and batched GEMM) share: their five inputs and the checks of their
// wiring, where an element of a stored operand lies, and the loop nest into which both lower one product
// C = alpha * op(A) * op(B) + beta * C, element by element: sequential maps over the rows and columns of
// C and a For over the inner index that accumulates the dot product in a scalar temporary, then the
// write-back that scales the sum by alpha (unless alpha is the constant 1) and adds beta times the old
// element (unless beta is the constant 0, when C is not read). Each operand is indexed by the node's
// layout and transpositions at a fixed offset, so the nest serves a single product and one entry of a
// strided batch alike, and reads the elements a CBLAS call with the same arguments reads.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>

#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/data_flow/pointer_access_meta.h"
#include "krel/ir/debug_info.h"
#include "krel/ir/function.h"
#include "krel/ir/types/scalar.h"
#include "krel/library_nodes/blas/blas_node.h"
#include "krel/passes/library_node_expander.h"
#include "krel/symbolic/symbolic.h"

namespace krel::structured_control_flow {
class Sequence;
}

namespace krel::math::blas {

// The inputs of a matrix-product node, and so of the access nodes its expansion handle holds.
inline constexpr std::size_t matrix_product_input_A = 0;
inline constexpr std::size_t matrix_product_input_B = 1;
inline constexpr std::size_t matrix_product_input_C = 2;
inline constexpr std::size_t matrix_product_input_alpha = 3;
inline constexpr std::size_t matrix_product_input_beta = 4;
// "__A", "__B", "__C", "__alpha", "__beta".
const std::array<std::string, 5>& matrix_product_input_names();
// The index of the connector among them, none for another name.
std::optional<std::size_t> matrix_product_input_index(const std::string& connector);

using MatrixProductFeeds = std::array<const data_flow::Memlet*, 5>;

// Where element (row, col) of op(X) lies in the storage of X, counted in elements from X's first one:
// ld · r + c in row-major and r + ld · c in column-major order, with (r, c) = (row, col) for NoTrans and
// (col, row) for Trans and ConjTrans (conjugation changes values, not positions). Null for a layout or a
// transpose outside their tables. Batched products index each matrix of a batch with the same formula.
symbolic::Expression stored_element_index(BLAS_Layout layout, BLAS_Transpose trans,
                                          const symbolic::Expression& row, const symbolic::Expression& col,
                                          const symbolic::Expression& ld);

// The elements a stored operand spans from its first one: the index of op(X)'s last element (rows − 1,
// cols − 1) plus one, 0 when a dimension is 0. rows and cols are those of op(X). A dimension that is no
// constant at least 1 enters as a factor max(0, min(1, d)), so that an empty operand computed at run time
// spans nothing (a negative one too, which the libraries refuse). Null for a layout or transpose outside
// their tables. The device copies of GPU matrix products move this extent.
symbolic::Expression stored_matrix_extent(BLAS_Layout layout, BLAS_Transpose trans,
                                          const symbolic::Expression& rows, const symbolic::Expression& cols,
                                          const symbolic::Expression& ld);

// The elements a strided batch of `batch` matrices spans from its first one, each `stride` elements after
// the one before and `extent` elements long: (batch − 1)·stride + extent, 0 for an empty batch. A batch
// that is no constant at least 1 enters as a factor max(0, min(1, batch)). A stride of 0 (one matrix
// shared by the batch) spans one extent.
symbolic::Expression strided_batch_extent(const symbolic::Expression& batch,
                                          const symbolic::Expression& stride,
                                          const symbolic::Expression& extent);

// Whether the stored lines of C follow each other without gaps: ldc is the stored line, n in row-major
// and m in column-major order (false for a layout outside the table).
bool matrix_product_c_lines_dense(BLAS_Layout layout, const symbolic::Expression& m,
                                  const symbolic::Expression& n, const symbolic::Expression& ldc);

// How a matrix-product node reaches C over `span` elements: written whole and not read when beta is the
// constant 0 and the written elements fill the span (`fills_span`); otherwise read (beta times C, or the
// elements between the written ones keep their values) and written over the span, one pattern serving both.
data_flow::PointerAccessMetaHandle matrix_product_c_access(const BLASNode& node, bool fills_span,
                                                           const symbolic::Expression& span);

// The wiring checks of a matrix-product node, after the code-node checks, as InvalidKRELException whose
// text begins with the class name: "<class> has unexpected input: <connector>" for a memlet on another
// connector; "<class> #<id>: ..." for an input fed twice or not at all, a memlet leaving the node, or a
// type that does not fit: "__A", "__B" and "__C" receive pointers to the precision's element type,
// "__alpha" and "__beta" scalars of it. The complex precisions and values outside the table have no
// element type: only pointer and scalar are checked for them.
void validate_matrix_product_inputs(const BLASNode& node, const std::string& class_name,
                                    const Function& function);

// What both lowerings check before they ask for a replacement: the feeding memlet of each input when the
// nest can be built, none when the node must be refused (a conjugate transposition, a precision without
// a real element type, a layout or transposition outside the tables, an input unfed or fed with a subset,
// which the nest would index a second time). "<class> has unexpected input: <connector>" as
// InvalidKRELException for a memlet on another connector, before anything changes.
std::optional<MatrixProductFeeds> matrix_product_lowering_feeds(const BLASNode& node,
                                                                const std::string& class_name,
                                                                BLAS_Layout layout, BLAS_Transpose trans_a,
                                                                BLAS_Transpose trans_b);

struct MatrixProduct {
    BLAS_Layout layout;
    BLAS_Transpose trans_a;
    BLAS_Transpose trans_b;
    symbolic::Expression m, n, k;
    symbolic::Expression lda, ldb, ldc;
    // Added to every index of the operand.
    symbolic::Expression offset_a, offset_b, offset_c;
    // The node's incoming memlets, whose base types and debug information the element memlets take.
    MatrixProductFeeds feeds;
    // The type of the temporaries.
    types::Scalar element;
    // What the loops, blocks, tasklets and temporaries carry: the node's block's.
    DebugInfo debug_info;
};

// Appends the nest to `parent` through the handle of a granted replacement whose inputs are those above,
// for a product that matrix_product_lowering_feeds accepted. Containers "_sum", "_i", "_j", "_k" and,
// when needed, "scaled_sum_temp" and "scaled_input_temp" get fresh names.
void add_matrix_product_nest(passes::LibNodeExpander::AccessNodeExpand& handle,
                             structured_control_flow::Sequence& parent, const MatrixProduct& product);

}  // namespace krel::math::blas
