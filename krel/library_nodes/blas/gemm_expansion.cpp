// The lowering of a GEMM node into plain loops and tasklets (matrix_product.h builds the nest):
//
//   map _i < m:  map _j < n:
//       _sum = 0.0
//       for _k < k:  _sum = fma(A[index of op(A)(_i, _k)], B[index of op(B)(_k, _j)], _sum)
//       C[index of C(_i, _j)] = alpha · _sum + beta · C[index of C(_i, _j)]
//
// Every element index comes from stored_element_index, so row- and column-major nodes read the elements
// their CBLAS call and their pointer metadata describe. Alpha equal to the constant 1 skips its product;
// beta equal to the constant 0 does not read C at all, so whatever C held before (NaN included) is
// overwritten as CBLAS overwrites it.
#include <vector>

#include "krel/ir/structured/block.h"
#include "krel/ir/structured/sequence.h"
#include "krel/ir/types/scalar.h"
#include "krel/library_nodes/blas/gemm_node.h"
#include "krel/library_nodes/blas/matrix_product.h"

namespace krel::math::blas {

namespace {

// How the lowering uses each input, in connector order: the matrices through their pointers (C read
// and written), the scalars as values.
std::vector<passes::LibNodeExpander::InputUse> gemm_input_uses() {
    using passes::LibNodeExpander;
    return {static_cast<LibNodeExpander::InputUse>(2), static_cast<LibNodeExpander::InputUse>(2),
            static_cast<LibNodeExpander::InputUse>(4), static_cast<LibNodeExpander::InputUse>(1),
            static_cast<LibNodeExpander::InputUse>(1)};
}

}  // namespace

bool GEMMNode::expand(passes::LibNodeExpander::ExpandContext& context,
                      structured_control_flow::Block& block) {
    const std::optional<MatrixProductFeeds> feeds =
        matrix_product_lowering_feeds(*this, "GEMMNode", layout_, trans_a_, trans_b_);
    if (!feeds) {
        return context.unable();
    }
    std::unique_ptr<passes::LibNodeExpander::AccessNodeExpand> handle =
        context.replacement_requires_access_nodes(gemm_input_uses());
    if (handle == nullptr) {
        return context.unable();
    }
    // The memlets stay until the pass removes the node, after this returns.
    const symbolic::Expression none = symbolic::zero();
    add_matrix_product_nest(*handle, handle->replace_with_sequence(),
                            MatrixProduct{layout_, trans_a_, trans_b_, m_, n_, k_, lda_, ldb_, ldc_, none,
                                          none, none, *feeds, types::Scalar(scalar_primitive()),
                                          block.debug_info()});
    return handle->successfully_expanded();
}

}  // namespace krel::math::blas
