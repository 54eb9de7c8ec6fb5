/*
 * Classifies how each array subset in a loop's body moves with the loop's variable and combines
 * the answers into one verdict. access_stride judges a single subset; is_unit_stride feeds it the
 * reads and writes in the loop and stops at the first that moves in any other way than by one
 * element.
 */
#include "krel/passes/scheduler/unit_stride.h"

#include <vector>

#include "krel/analysis/analysis_manager.h"
#include "krel/analysis/users.h"
#include "krel/analysis/users_view.h"
#include "krel/ir/structured/structured_loop.h"
#include "krel/symbolic/polynomials.h"

namespace krel::passes::scheduler {

namespace sym = symbolic;

namespace unit_stride {

enum class AccessStride { none, unit, other };

// For the variable j, A[i][j] gives unit, A[k][i] gives none, and A[j][i] gives other because j
// stands in an index before the last.
AccessStride access_stride(const std::vector<sym::Expression>& subset, const sym::Symbol& indvar) {
    if (subset.empty()) {
        return AccessStride::none;
    }
    for (std::size_t k = 0; k + 1 < subset.size(); ++k) {
        if (sym::uses(subset[k], indvar)) {
            return AccessStride::other;
        }
    }
    const sym::Expression& last = subset.back();
    if (!sym::uses(last, indvar)) {
        return AccessStride::none;
    }
    // An index that is not affine in the variable counts as other, and so does any coefficient but
    // one, as in A[i][2*j].
    const sym::AffineDecomposition affine = sym::affine_decomposition(last, indvar);
    return affine.success && sym::eq(affine.coefficient, sym::one()) ? AccessStride::unit
                                                                     : AccessStride::other;
}

}  // namespace unit_stride

using unit_stride::AccessStride;

bool is_unit_stride(analysis::AnalysisManager& analysis_manager,
                    structured_control_flow::StructuredLoop& loop) {
    const analysis::UsersView view(analysis_manager.get<analysis::Users>(), loop);
    bool moves = false;
    for (const std::vector<analysis::User*>& users : {view.reads(), view.writes()}) {
        for (const analysis::User* user : users) {
            for (const std::vector<sym::Expression>& subset : user->subsets()) {
                const AccessStride stride = unit_stride::access_stride(subset, loop.indvar());
                if (stride == AccessStride::other) {
                    return false;
                }
                moves = moves || stride == AccessStride::unit;
            }
        }
    }
    // False when no access moves, so a loop that touches only scalars or fixed elements does not
    // pass.
    return moves;
}

}  // namespace krel::passes::scheduler
