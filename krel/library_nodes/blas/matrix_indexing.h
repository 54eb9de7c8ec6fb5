// Where the elements of a BLAS matrix operand lie in its buffer. A matrix is passed as a pointer, a
// storage order and a leading dimension; its transposition says whether the operation reads it as it
// is stored or transposed. The lowerings of the matrix products index their operands through these
// formulas, and the pointer-access metadata of the nodes sizes the operands with them, so that both
// agree with what a CBLAS routine given the same arguments would touch.
#pragma once

#include <optional>

#include "krel/library_nodes/blas/blas_node.h"
#include "krel/symbolic/symbolic.h"

namespace krel::math::blas {

// The linear index of element (row, col) of a stored matrix: row * ld + col in row-major order,
// col * ld + row in column-major order. Built as mul(ld, outer), then add(that, inner). None for a
// layout outside the table.
std::optional<symbolic::Expression> stored_element_index(BLAS_Layout layout, symbolic::Expression row,
                                                         symbolic::Expression col, symbolic::Expression ld);

// The linear index of element (row, col) of op(X): X's own element for NoTrans, element (col, row) of
// the stored X for Trans. None for ConjTrans (no real lowering conjugates) and for values outside the
// tables.
std::optional<symbolic::Expression> operand_element_index(BLAS_Layout layout, BLAS_Transpose transpose,
                                                          symbolic::Expression row, symbolic::Expression col,
                                                          symbolic::Expression ld);

// The element count a stored operand spans when op(X) has `rows` rows and `cols` columns: rows * ld
// when exactly one of "the operand is not transposed" and "the layout is column-major" holds, otherwise
// cols * ld. Values outside the tables count as neither NoTrans nor ColMajor.
symbolic::Expression matrix_access_range(symbolic::Expression rows, symbolic::Expression cols,
                                         symbolic::Expression ld, BLAS_Transpose transpose, BLAS_Layout layout);

}  // namespace krel::math::blas
