// The loop nest into which the matrix-product nodes lower one product C = alpha * op(A) * op(B) +
// beta * C, element by element: sequential maps over the rows and columns of C and a For over the inner
// index that accumulates the dot product in a scalar temporary, then the write-back that scales the sum
// by alpha (unless alpha is the constant 1) and adds beta times the old element (unless beta is the
// constant 0, when C is not read). The operands are indexed by the node's layout and transpositions, at
// a fixed offset each, so the nest serves a single product and one entry of a strided batch alike.
#pragma once

#include "krel/ir/data_flow/memlet.h"
#include "krel/ir/debug_info.h"
#include "krel/ir/types/scalar.h"
#include "krel/library_nodes/blas/blas_node.h"
#include "krel/passes/library_node_expander.h"
#include "krel/symbolic/symbolic.h"

namespace krel::structured_control_flow {
class Sequence;
}

namespace krel::math::blas {

// Input positions of a matrix-product node, and so of the access nodes the expansion handle holds.
enum MatrixProductInput : std::size_t {
    MatrixProductInput_A = 0,
    MatrixProductInput_B = 1,
    MatrixProductInput_C = 2,
    MatrixProductInput_Alpha = 3,
    MatrixProductInput_Beta = 4,
};

struct MatrixProduct {
    BLAS_Layout layout;
    BLAS_Transpose trans_a;
    BLAS_Transpose trans_b;
    symbolic::Expression m, n, k;
    symbolic::Expression lda, ldb, ldc;
    // Added to every index of the operand.
    symbolic::Expression offset_a, offset_b, offset_c;
    // The node's incoming memlets, whose base types and debug information the element memlets take.
    const data_flow::Memlet* a;
    const data_flow::Memlet* b;
    const data_flow::Memlet* c;
    const data_flow::Memlet* alpha;
    const data_flow::Memlet* beta;
    // The type of the temporaries.
    types::Scalar element;
    // What the loops, blocks, tasklets and temporaries carry: the node's block's.
    DebugInfo debug_info;
};

// Whether the nest can index the operands: the layout and both transpositions lie in the tables, and
// neither transposition conjugates.
bool matrix_product_indexable(BLAS_Layout layout, BLAS_Transpose trans_a, BLAS_Transpose trans_b);

// Appends the nest to `parent` through the handle of a granted replacement whose inputs are those of
// MatrixProductInput. The product must be indexable. Containers "_sum", "_i", "_j", "_k" and, when
// needed, "scaled_sum_temp" and "scaled_input_temp" get fresh names.
void add_matrix_product_nest(passes::LibNodeExpander::AccessNodeExpand& handle,
                             structured_control_flow::Sequence& parent, const MatrixProduct& product);

}  // namespace krel::math::blas
