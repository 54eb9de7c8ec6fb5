/*
 * Builds the symbolic index and size formulas of a single matrix operand, without any state. A
 * transposed read is reduced to a stored one by exchanging row and column, which leaves the layout
 * arithmetic in one function.
 */
#include "krel/library_nodes/blas/matrix_indexing.h"

namespace krel::math::blas {

std::optional<symbolic::Expression> stored_element_index(BLAS_Layout layout, symbolic::Expression row,
                                                         symbolic::Expression col, symbolic::Expression ld) {
    // With ld 10, element (2, 3) lies at 10 * 2 + 3 = 23 in row-major and at 10 * 3 + 2 = 32 in
    // column-major order.
    switch (layout) {
        case BLAS_Layout::RowMajor:
            return symbolic::add(symbolic::mul(ld, row), col);
        case BLAS_Layout::ColMajor:
            return symbolic::add(symbolic::mul(ld, col), row);
    }
    return std::nullopt;
}

std::optional<symbolic::Expression> operand_element_index(BLAS_Layout layout, BLAS_Transpose transpose,
                                                          symbolic::Expression row, symbolic::Expression col,
                                                          symbolic::Expression ld) {
    switch (transpose) {
        case BLAS_Transpose::NoTrans:
            return stored_element_index(layout, row, col, ld);
        case BLAS_Transpose::Trans:
            return stored_element_index(layout, col, row, ld);
        case BLAS_Transpose::ConjTrans:
            break;
    }
    return std::nullopt;
}

symbolic::Expression matrix_access_range(symbolic::Expression rows, symbolic::Expression cols,
                                         symbolic::Expression ld, BLAS_Transpose transpose, BLAS_Layout layout) {
    const bool as_stored = transpose == BLAS_Transpose::NoTrans;
    const bool column_major = layout == BLAS_Layout::ColMajor;
    // Counts whole stored lines, padding included. For a 4 x 6 op(X) with ld 10 in row-major
    // order, NoTrans gives 4 * 10 = 40; Trans means that 6 lines are stored and gives 60.
    return symbolic::mul(as_stored != column_major ? rows : cols, ld);
}

}  // namespace krel::math::blas
